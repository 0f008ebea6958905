// Parses arbitrary bytes, writes every form, checks that the compact form reads back to the
// same value and runs a record reader over the result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace {

struct Item {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::vector<std::uint8_t>> tags;
  double weight = 0;
  bool on = false;
};

// The name list has to match the reads below it, since deny_unknown is set. The results of the
// single reads are not looked at here; finish() gives the status for the whole record.
json::ReadStatus from_json(const json::Value& v, Item& out) {
  json::RecordReader r(v, "Item", {"name", "size", "tags", "weight", "on"},
                       {.allow_array = true, .deny_unknown = true});
  r.required("name", out.name);
  r.required("size", out.size);
  r.optional("tags", out.tags);
  r.defaulted("weight", out.weight);
  r.defaulted("on", out.on);
  return r.finish();
}

// Arguments are evaluated even when ok is true, so a caller may only call error() on a result that
// failed, hence the conditionals at some calls. Because a failure aborts, code after a has_value()
// check can dereference the result.
void check(bool ok, const char* what, const std::string& a, const std::string& b) {
  if (ok) return;
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = json::parse(text);
  json::ParseOptions keep;
  keep.keep_source_order = true;
  auto ordered = json::parse(text, keep);
  // This comes first because the branch below tests only plain and then uses ordered in the same
  // state.
  check(plain.has_value() == ordered.has_value(), "source order changed acceptance", std::string(text), "");
  if (!plain) {
    check(plain.error().to_string() == ordered.error().to_string(), "source order changed the error",
          plain.error().to_string(), ordered.error().to_string());
    return 0;
  }
  // Key order must not count in equality: {"b":1,"a":2} keeps b first in ordered but has a first
  // in plain.
  check(*plain == *ordered, "source order changed the value", json::to_string(*plain), json::to_string(*ordered));

  const std::string compact = json::to_string(*plain);
  const std::string pretty = json::to_pretty_string(*plain);
  const std::string canonical = json::to_canonical_string(*plain);
  check(compact == canonical, "parsed objects are sorted, so compact is canonical", compact, canonical);

  auto again = json::parse(compact);
  check(again.has_value(), "compact output does not parse", compact, again ? "" : again.error().to_string());
  check(*again == *plain, "compact output reads back differently", compact, json::to_string(*again));
  // Equal values need not print alike, so the text is compared as well.
  check(json::to_string(*again) == compact, "compact output is not stable", compact, json::to_string(*again));
  auto from_pretty = json::parse(pretty);
  // The && keeps a failed parse from being dereferenced.
  check(from_pretty.has_value() && *from_pretty == *plain, "pretty output reads back differently", pretty, compact);

  const json::Value sorted = ordered->sorted();
  check(sorted == *plain, "sorted copy differs", json::to_string(sorted), compact);

  // The reader gets the source-ordered value here and the sorted one as a list below. Results are
  // dropped because arbitrary JSON need not fit an Item; the calls only have to return.
  Item item;
  (void)from_json(*ordered, item);
  (void)json::read_as<std::vector<Item>>(*plain);
  (void)json::describe_unexpected(*plain);
  return 0;
}
