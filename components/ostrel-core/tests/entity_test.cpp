#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace sample {

struct Reply {
#define OSTREL_ENTITY_MEMBERS reply
#include "entities/swatch.def"
};

struct Row {
#define OSTREL_ENTITY_MEMBERS row
#include "entities/swatch.def"
};

struct Config {
#define OSTREL_ENTITY_MEMBERS config
#include "entities/swatch.def"
};

#define OSTREL_ENTITY_COPY row, Row, reply, Reply, copy_fields
#include "entities/swatch.def"
#define OSTREL_ENTITY_COPY config, Config, reply, Reply, copy_fields
#include "entities/swatch.def"
#define OSTREL_ENTITY_COPY reply, Reply, row, Row, copy_fields
#include "entities/swatch.def"

constexpr std::string_view kRowColumns =
#define OSTREL_ENTITY_COLUMNS row, kind_column, "c.", "sub."
#include "entities/swatch.def"
    ;

template <auto... Members>
struct List {};
template <auto, auto... Members>
using ListAfter = List<Members...>;
#define OSTREL_ENTITY_MEMBER_LIST mcp_update, Reply, ListAfter, Tagged
#include "entities/swatch.def"
// The members of the lines that list the view, in the file's order.
static_assert(std::is_same_v<Tagged, List<&Reply::id, &Reply::label>>);

#define OSTREL_ENTITY_DESCRIPTION config, Config, "Config", ::ostrel::core::record::Forms::Json
#include "entities/swatch.def"

}  // namespace sample

// The same entity with an optional field added to it.
namespace grown {
#define OSTREL_SWATCH_GROWN
struct Config {
#define OSTREL_ENTITY_MEMBERS config
#include "entities/swatch.def"
};
#define OSTREL_ENTITY_DESCRIPTION config, Config, "Config", ::ostrel::core::record::Forms::Json
#include "entities/swatch.def"
#undef OSTREL_SWATCH_GROWN
}  // namespace grown

namespace {

sample::Row filled_row() {
  return sample::Row{.id = "c1", .port = 2222, .label = "lab", .shared = std::make_shared<int>(7), .method = "key"};
}

// A copy sets the members of the lines that list both views, whatever their refinements, and
// leaves the rest: a member of another type in each view (two lines), a member of one view.
TEST(EntityCopy, CarriesTheLinesOfBothViewsOnly) {
  const sample::Row row = filled_row();
  sample::Reply reply{.port = 80, .kind = "kept", .path = "p"};
  sample::copy_fields(row, reply);
  EXPECT_EQ(reply.id, "c1");
  EXPECT_EQ(reply.label, "lab");
  EXPECT_EQ(reply.shared, row.shared);
  EXPECT_EQ(reply.port, 80);
  EXPECT_EQ(reply.kind, "kept");
  EXPECT_EQ(reply.path, "p");

  sample::copy_fields(sample::Config{.label = std::nullopt, .path = "key.pem"}, reply);
  EXPECT_EQ(reply.label, std::nullopt);
  EXPECT_EQ(reply.path, "key.pem");
  EXPECT_EQ(reply.id, "c1");

  sample::Row back{.port = 9, .method = "none"};
  sample::copy_fields(reply, back);
  EXPECT_EQ(back.id, "c1");
  EXPECT_EQ(back.shared, row.shared);
  EXPECT_EQ(back.port, 9);
  EXPECT_EQ(back.method, "none");
}

// An lvalue is copied from and stays as it was; an rvalue is moved from.
TEST(EntityCopy, MovesFromAnRvalue) {
  sample::Row row = filled_row();
  sample::Reply copied;
  sample::copy_fields(row, copied);
  EXPECT_EQ(row.shared.use_count(), 2);

  sample::Reply moved;
  sample::copy_fields(std::move(row), moved);
  EXPECT_EQ(row.shared, nullptr);  // NOLINT(bugprone-use-after-move): a moved-from shared_ptr is empty
  EXPECT_EQ(moved.shared, copied.shared);
  EXPECT_EQ(*moved.shared, 7);
}

}  // namespace

namespace {

// The columns of a view: its lines in the file's order, the tagged ones after the second alias.
TEST(EntityColumns, ListTheViewsLinesWithTheirTables) {
  EXPECT_EQ(sample::kRowColumns, "c.id, c.port, c.label, c.shared, sub.method");
}

}  // namespace

namespace {

// An optional field added to an entity is left out while absent, so every record written
// before it (its payloads, goldens, bundles) stays byte for byte what it was; the lines marked
// `(null)` keep writing null.
TEST(EntityOptionalField, AnAddedOneLeavesTheOthersOutputAsItWas) {
  using ostrel::core::json::to_string;
  using ostrel::core::record::write_json;
  for (const auto& [label, path] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"lab", std::nullopt}, {std::nullopt, "key.pem"}, {std::nullopt, std::nullopt}}) {
    const std::string before = to_string(write_json(sample::Config{.label = label, .path = path}));
    EXPECT_EQ(to_string(write_json(grown::Config{.label = label, .path = path})), before);
  }
  EXPECT_EQ(to_string(write_json(sample::Config{})), R"({"label":null,"path":null})");
  EXPECT_EQ(to_string(write_json(grown::Config{.label = "lab", .note = "n"})),
            R"({"label":"lab","note":"n","path":null})");
}

// The array form, read by position, keeps the length it had: the added field is read only
// from an object, so an array written before reads as it did and a longer one still fails.
TEST(EntityOptionalField, AnAddedOneLeavesTheArrayFormAsItWas) {
  using ostrel::core::json::parse;
  using ostrel::core::record::read_json;
  for (const std::string_view text : {R"(["lab","key.pem"])", R"([null,null])", R"(["lab"])", R"([])",
                                      R"(["lab","key.pem","n"])", R"({"label":"lab","path":"key.pem"})"}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    sample::Config before;
    grown::Config after;
    const auto read_before = read_json(*v, before);
    const auto read_after = read_json(*v, after);
    ASSERT_EQ(read_after.has_value(), read_before.has_value());
    if (read_before) {
      EXPECT_EQ(after.label, before.label);
      EXPECT_EQ(after.path, before.path);
      EXPECT_EQ(after.note, std::nullopt);
    } else {
      EXPECT_EQ(read_after.error().message, read_before.error().message);
    }
  }
  grown::Config read;
  auto object = parse(R"({"label":"lab","note":"n","path":null})");
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(read_json(*object, read).has_value());
  EXPECT_EQ(read.note, "n");
}

}  // namespace
