#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace json = ostrel::core::json;
namespace record = ostrel::core::record;

// A kind declared where no JSON form of it is: a record field of it is read and written
// only by the functions the field names.
namespace kinds {
enum class Shade : std::uint8_t { Light, Dark };
}  // namespace kinds

namespace sample {

using kinds::Shade;

json::ReadStatus read_shade(const json::Value& v, Shade& out) {
  if (v.is_string() && v.as_string() == "light") {
    out = Shade::Light;
  } else if (v.is_string() && v.as_string() == "dark") {
    out = Shade::Dark;
  } else {
    return std::unexpected(json::Error{"unknown shade"});
  }
  return {};
}
json::Value write_shade(const Shade& s) { return json::Value(s == Shade::Light ? "light" : "dark"); }

struct Swatch {
  std::string name;
  Shade shade = Shade::Light;
  Shade border = Shade::Dark;

  friend bool operator==(const Swatch&, const Swatch&) = default;
};
constexpr auto record_description(std::type_identity<Swatch>) {
  using R = Swatch;
  using record::field;
  return record::describe<R>("Swatch", record::Forms::Json, field("name", &R::name),
                             field("shade", &R::shade).reader(read_shade).writer(write_shade),
                             field("border", &R::border).reader(read_shade).writer(write_shade).defaulted());
}

}  // namespace sample

namespace {

using sample::Shade;
using sample::Swatch;

TEST(RecordReader, FieldWithItsOwnReaderNeedsNoReaderOfItsType) {
  struct Case {
    const char* text;
    bool ok;
    Swatch want;  // the read record, or what `out` keeps when the read fails
  };
  const Swatch before{"before", Shade::Dark, Shade::Light};
  const Case cases[] = {
      {R"({"name":"a","shade":"dark","border":"light"})", true, {"a", Shade::Dark, Shade::Light}},
      // An absent defaulted field keeps the staged value.
      {R"({"name":"b","shade":"light"})", true, {"b", Shade::Light, Shade::Dark}},
      // The field's reader decides what it accepts.
      {R"({"name":"c","shade":"grey"})", false, before},
      {R"({"name":"d","shade":1})", false, before},
      {R"({"name":"e","shade":"dark","border":"grey"})", false, before},
      // A required field with its own reader is still required.
      {R"({"name":"f"})", false, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    Swatch out = before;
    auto status = record::read_json(*v, out);
    EXPECT_EQ(static_cast<bool>(status), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(RecordReader, FieldWithItsOwnWriterRoundTrips) {
  const Swatch s{"a", Shade::Dark, Shade::Light};
  const json::Value written = record::write_json(s);
  EXPECT_EQ(json::to_string(written), R"({"name":"a","shade":"dark","border":"light"})");
  Swatch back;
  ASSERT_TRUE(record::read_json(written, back));
  EXPECT_EQ(back, s);
}

}  // namespace
