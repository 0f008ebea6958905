// YAML text into the JSON value model, for the collection importers.
//
// Scalars resolve by the YAML 1.2 core schema: plain null/~/empty → null, true/false (three
// casings) → boolean, decimal, 0x, 0o and 0b integers → integer numbers, decimal floats →
// numbers, .inf/.nan → null (JSON has no such numbers); quoted scalars, scalars tagged !!str
// or "!" and everything else stay strings. Mapping keys are scalars kept as their source
// text; each object keeps its source key order (repeats included) for the record readers.
// Exactly one document. Nesting deeper than kMaxImportDepth, more than kMaxCopiedNodes nodes
// or kMaxCopiedBytes bytes of scalar and key text copied through anchors and aliases together
// (each anchored value is copied once when it ends and once per alias; the budget is charged
// before the copy is made), an alias of an anchor not yet complete, a non-scalar key or a
// parse error all give nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::http::exchange {

// Nesting of arrays and objects for import documents, JSON and YAML alike: deep enough for
// 65 levels of Postman folders (two levels each), shallow enough for the recursive destructor.
inline constexpr std::size_t kMaxImportDepth = 256;
inline constexpr std::size_t kMaxCopiedNodes = 1'000'000;
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{32} << 20;

std::optional<core::json::Value> parse_yaml(std::string_view text);

// Why a text did not read: the nesting limit (with the keys and indices of the containers
// open where it was met), the budget of copies through aliases, or anything else.
struct YamlFailure {
  enum class Cause : std::uint8_t { Other, TooDeep, AliasExpansion };
  Cause cause = Cause::Other;
  std::vector<std::string> place;
};
// The same; on failure `failure` says why.
std::optional<core::json::Value> parse_yaml(std::string_view text, YamlFailure& failure);

}  // namespace ostrel::http::exchange
