#include "ostrel/core/naming.hpp"

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/text.hpp"

namespace ostrel::core::naming {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ImportCopyName, Table) {
  struct Case {
    std::string name;
    std::string base;
    std::vector<std::string> existing;
    std::size_t limit;
    std::optional<std::string> expected;  // nullopt: the limit error
  };
  const std::string b80 = repeat("x", 80);
  const std::string k80 = repeat("語", 80);
  const std::vector<Case> cases = {
      {"free", "API", {}, 120, "API"},
      {"case-insensitive clash", "API", {"api"}, 120, "API (Copy 1)"},
      {"first free counter", "Demo", {"Demo", "demo (copy 1)"}, 80, "Demo (Copy 2)"},
      {"no trim, no case change", " Demo ", {"Demo"}, 80, " Demo "},
      {"non-ASCII letters compare exactly", "Ärger", {"ärger"}, 80, "Ärger"},
      {"ASCII letters fold inside non-ASCII text", "Ärger", {"ÄRGER"}, 80, "Ärger (Copy 1)"},
      {"exactly at the limit", b80, {b80}, 80, repeat("x", 71) + " (Copy 1)"},
      {"multi-byte at the limit", k80, {k80}, 80, repeat("語", 71) + " (Copy 1)"},
      {"wider counter takes more room",
       b80,
       {b80, repeat("x", 71) + " (Copy 1)", repeat("x", 71) + " (Copy 2)", repeat("x", 71) + " (Copy 3)",
        repeat("x", 71) + " (Copy 4)", repeat("x", 71) + " (Copy 5)", repeat("x", 71) + " (Copy 6)",
        repeat("x", 71) + " (Copy 7)", repeat("x", 71) + " (Copy 8)", repeat("x", 71) + " (Copy 9)"},
       80,
       repeat("x", 70) + " (Copy 10)"},
      {"short base is not cut", "ab", {"AB"}, 11, "ab (Copy 1)"},
      {"short base is cut only as needed", "abc", {"ABC"}, 11, "ab (Copy 1)"},
      {"base over the limit", repeat("x", 81), {}, 80, std::nullopt},
      {"multi-byte base over the limit", repeat("é", 81), {}, 80, std::nullopt},
      {"multi-byte base within the limit", repeat("é", 80), {}, 80, repeat("é", 80)},
      {"suffix longer than the limit", "abc", {"abc"}, 5, std::nullopt},
      {"suffix exactly the limit", "abc", {"abc"}, 9, " (Copy 1)"},
      {"suffix outgrows the limit",
       "a",
       {"a", " (Copy 1)", " (Copy 2)", " (Copy 3)", " (Copy 4)", " (Copy 5)", " (Copy 6)", " (Copy 7)", " (Copy 8)",
        " (Copy 9)"},
       9,
       std::nullopt},
      {"empty base", "", {""}, 80, " (Copy 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> names(c.existing.begin(), c.existing.end());
    auto r = import_copy_name(c.base, names, c.limit);
    if (!c.expected) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(r.error().text(), "name must be " + std::to_string(c.limit) + " characters or fewer");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
      EXPECT_LE(text::char_count(*r), c.limit);
    }
  }
}

TEST(ImportCopyName, TruncationNeverSplitsACharacter) {
  // 80 characters of mixed widths; the cut lands after 71 whole characters.
  std::string base = repeat("a😀é", 26) + "zz";
  ASSERT_EQ(text::char_count(base), 80u);
  auto r = import_copy_name(base, std::vector<std::string_view>{base}, 80);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(text::is_valid_utf8(*r));
  EXPECT_EQ(text::char_count(*r), 80u);
  EXPECT_EQ(*r, std::string(text::truncate_chars(base, 71)) + " (Copy 1)");
}

TEST(ImportCopyName, GenericOverItemRanges) {
  struct Collection {
    std::string id;
    std::string name;
  };
  std::list<Collection> collections = {{"1", "Orders"}, {"2", "orders (Copy 1)"}};
  auto r = import_copy_name("Orders", collections, 120, &Collection::name);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Orders (Copy 2)");

  std::vector<std::string> owned = {"env"};
  EXPECT_EQ(import_copy_name("ENV", owned, 80).value(), "ENV (Copy 1)");
  std::vector<std::string_view> views = {"env"};
  EXPECT_EQ(import_copy_name("ENV", views, 80).value(), "ENV (Copy 1)");
}

TEST(ImportCopyName, ManyClashesStayLinear) {
  std::vector<std::string> existing = {"Base"};
  for (int i = 1; i <= 20'000; ++i) existing.push_back("base (copy " + std::to_string(i) + ")");
  auto r = import_copy_name("Base", existing, 80);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Base (Copy 20001)");
}

}  // namespace
}  // namespace ostrel::core::naming
