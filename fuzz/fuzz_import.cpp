// Collection import over arbitrary bytes: the decoder, and both foreign readers on whatever
// JSON or YAML value the bytes hold (so they run without the format's marker). A decoded tree
// must pass validation again and come back unchanged through the native document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/postman.hpp"
#include "exchange/readers.hpp"
#include "ostrel/http/exchange.hpp"

namespace exchange = ostrel::http::exchange;

namespace {

void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = exchange::parse_document(text)) {
    std::vector<std::string> warnings;
    std::vector<std::string> variables;
    (void)ostrel::http::postman::decode(*doc, warnings, variables);
  }
  std::vector<std::string> openapi_warnings;
  (void)ostrel::http::openapi_import::parse_import(text, openapi_warnings);

  auto decoded = exchange::decode(text);
  if (!decoded) return 0;
  const exchange::NormalizedCollection& tree = decoded->collection;
  std::vector<std::string> warnings;
  auto valid = exchange::validate(tree, warnings);
  check(valid.has_value(), "a decoded tree fails validation", valid ? "" : valid.error().text());

  auto native = exchange::write_native_document(tree);
  check(native.has_value(), "the native document cannot be written", native ? "" : native.error().text());
  auto again = exchange::decode(*native);
  check(again.has_value(), "the native document does not decode", again ? *native : again.error().text());
  check(again->collection == tree, "the native document reads back differently", *native);
  check(again->preview.folder_count == decoded->preview.folder_count &&
            again->preview.request_count == decoded->preview.request_count &&
            again->preview.script_count == decoded->preview.script_count,
        "the counts differ after the native round trip", *native);
  return 0;
}
