// What a flow action's arguments may hold, and the pure helpers the executor uses on them.
#include "flow/flow_authoring.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/queries.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/storage.hpp"

namespace ostrel::bus::flow_authoring {

namespace json = core::json;
using flow::expression::invalid;

namespace {

// Wraps a code in the error form shared with the expression code, so that the checks below can
// return it in one step.
core::Status fail_code(std::string_view code) { return core::fail(invalid(code)); }

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A valid reference object passes when references are allowed; an invalid one fails.
core::Result<bool> allowed_reference(const json::Value& value, bool allow_references) {
  // With references refused, a "$ref" object is not an error at this point. It counts as an
  // ordinary value and is then turned down by the caller's type check, as a text argument with
  // FLOW_API_ARGUMENT_TYPE, for example.
  if (!allow_references) return false;
  return api_reference(value);
}

// One element of headers, query, headersPatch or queryPatch.
core::Status validate_pair(const json::Value& element, bool patch, bool query, bool allow_references) {
  // The reference test comes first because a whole element may be a reference, and such an object
  // has none of the fields required further down.
  bool reference = false;
  OSTREL_TRY_ASSIGN(reference, allowed_reference(element, allow_references));
  if (reference) return {};
  if (!element.is_object() || element.as_object().empty()) return fail_code("FLOW_API_PAIRS_REQUIRED");
  const json::Object& pair = element.as_object();
  // Only patches are held to a closed set of members. An element of a full headers or query list
  // may carry further members, which pass unchecked.
  if (patch) {
    for (const json::Member& member : pair) {
      bool known = is_one_of(member.key, {"key", "value", "enabled"}) || (query && member.key == "occurrence");
      if (!known) return fail_code("FLOW_API_PAIRS_REQUIRED");
    }
    if (query) {
      // occurrence is optional, but when present it has to be a number; unlike the three fields
      // below it cannot be given as a reference.
      const json::Value* occurrence = pair.find("occurrence");
      if (occurrence != nullptr && !(occurrence->is_number() && occurrence->as_u64())) {
        return fail_code("FLOW_API_PAIRS_REQUIRED");
      }
    }
  }
  // Yields false for a missing field or a wrong type, and an error for a malformed reference, so
  // the caller sees FLOW_INVALID_REFERENCE there and not the general pairs code.
  const auto field_ok = [&](std::string_view name, json::Type type) -> core::Result<bool> {
    const json::Value* field = pair.find(name);
    if (field == nullptr) return false;
    bool field_reference = false;
    OSTREL_TRY_ASSIGN(field_reference, allowed_reference(*field, allow_references));
    return field_reference || field->type() == type;
  };
  for (auto [name, type] : {std::pair<std::string_view, json::Type>{"key", json::Type::String},
                            {"value", json::Type::String},
                            {"enabled", json::Type::Bool}}) {
    bool ok = false;
    OSTREL_TRY_ASSIGN(ok, field_ok(name, type));
    if (!ok) return fail_code("FLOW_API_PAIRS_REQUIRED");
  }
  if (patch) {
    // The loop above has proved that key exists, so the pointer can be dereferenced. A key given
    // as a reference has no text yet and skips the blank test.
    const json::Value& key = *pair.find("key");
    if (key.is_string() && core::text::trim(key.as_string()).empty()) return fail_code("FLOW_API_PATCH_KEY_REQUIRED");
  }
  return {};
}

// Checks a full list and its patch list by the same steps. Giving both is refused even if one is
// empty, because one replaces the request's list and the other edits it. A reference in place of a
// whole list passes without a look at its elements.
core::Status validate_pairs(const json::Object& arguments, std::string_view list_key, std::string_view patch_key,
                            bool query, bool allow_references) {
  if (arguments.contains(list_key) && arguments.contains(patch_key)) {
    return fail_code("FLOW_API_REPLACE_PATCH_CONFLICT");
  }
  for (std::string_view key : {list_key, patch_key}) {
    const json::Value* list = arguments.find(key);
    if (list == nullptr) continue;
    bool reference = false;
    OSTREL_TRY_ASSIGN(reference, allowed_reference(*list, allow_references));
    if (reference) continue;
    if (!list->is_array()) return fail_code("FLOW_API_PAIRS_REQUIRED");
    for (const json::Value& element : list->as_array()) {
      OSTREL_TRY(validate_pair(element, key == patch_key, query, allow_references));
    }
  }
  return {};
}

core::Status validate_text_argument(const json::Object& arguments, std::string_view key, bool null_allowed,
                                    bool allow_references) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr) return {};
  bool reference = false;
  OSTREL_TRY_ASSIGN(reference, allowed_reference(*value, allow_references));
  if (reference || value->is_string() || (null_allowed && value->is_null())) return {};
  return fail_code("FLOW_API_ARGUMENT_TYPE");
}

// One validated entry of headersPatch or queryPatch. An enabled patch sets the entry, a disabled
// one removes it. occurrence is used for query only and counts entries with the same key from 0.
struct Patch {
  std::string key;
  std::string value;
  bool enabled = false;
  std::optional<std::uint64_t> occurrence;
};

// Read from arguments that passed validation with references refused.
std::vector<Patch> read_patches(const json::Value& list) {
  // The lookups are dereferenced without a null test. That holds only after validate_api_arguments
  // has run with references refused, which proves key, value and enabled present and of the right
  // type.
  std::vector<Patch> patches;
  for (const json::Value& element : list.as_array()) {
    Patch patch{element.find("key")->as_string(), element.find("value")->as_string(),
                element.find("enabled")->as_bool(), std::nullopt};
    if (const json::Value* occurrence = element.find("occurrence")) patch.occurrence = occurrence->as_u64();
    patches.push_back(std::move(patch));
  }
  return patches;
}

json::Value pair_value(const Patch& patch) {
  json::Value entry = json::Value::object();
  entry.insert("key", patch.key);
  entry.insert("value", patch.value);
  entry.insert("enabled", patch.enabled);
  return entry;
}

bool entry_key_is(const json::Value& entry, std::string_view key) {
  const json::Value* entry_key = entry.find("key");
  return entry_key != nullptr && entry_key->is_string() && entry_key->as_string() == key;
}

// Header names match without regard to ASCII case. A patch first drops every entry of that name
// and then, if enabled, appends one at the end, so "accept" replaces both "Accept" and "ACCEPT".
// Patches run in order on the result of the one before: of two for the same name, the last
// decides.
void apply_header_patches(json::Array& headers, const std::vector<Patch>& patches) {
  for (const Patch& patch : patches) {
    json::Array kept;
    for (json::Value& entry : headers) {
      const json::Value* key = entry.find("key");
      // Decided before entry is moved from, since key points into it.
      bool matches = key != nullptr && key->is_string() && core::text::ascii_iequals(key->as_string(), patch.key);
      if (!matches) kept.push_back(std::move(entry));
    }
    headers = std::move(kept);
    if (patch.enabled) headers.push_back(pair_value(patch));
  }
}

// Positions refer to the list as it was before the first patch; removals wait until the end.
void apply_query_patches(json::Array& query, const std::vector<Patch>& patches) {
  // Matching looks at this copy, so a key that an earlier patch wrote or appended is not found by
  // a later one.
  const json::Array snapshot = query;
  std::vector<std::size_t> claimed;
  std::vector<std::size_t> removals;
  const auto is_claimed = [&](std::size_t position) {
    return std::find(claimed.begin(), claimed.end(), position) != claimed.end();
  };
  for (const Patch& patch : patches) {
    std::optional<std::size_t> found;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < snapshot.size() && !found; ++i) {
      if (!entry_key_is(snapshot[i], patch.key)) continue;
      // Without occurrence a patch takes the first matching entry no earlier patch has claimed: on
      // a=1, a=2 the patches a=9 and a=8 give a=9, a=8, and a third would append. With occurrence
      // it takes that match even if claimed; for occurrence 1 the first match compares 0 and the
      // second compares 1.
      if (patch.occurrence ? seen++ == *patch.occurrence : !is_claimed(i)) found = i;
    }
    if (found) {
      claimed.push_back(*found);
      if (patch.enabled) {
        // A later enabled patch on the same position cancels an earlier removal, so the last patch
        // for a position wins.
        std::erase(removals, *found);
        query[*found] = pair_value(patch);
      } else {
        // Removing the entry now would shift those behind it, and positions found in snapshot
        // would no longer fit query.
        removals.push_back(*found);
      }
    } else if (patch.enabled) {
      // Nothing matched, so an enabled patch adds an entry at the end, where it moves no existing
      // position. A disabled patch without a match does nothing.
      claimed.push_back(query.size());
      query.push_back(pair_value(patch));
    }
  }
  // Sorting has to come first: unique drops only neighbouring duplicates, which arise when two
  // patches remove the same occurrence, and binary_search below needs sorted input.
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  if (removals.empty()) return;
  json::Array kept;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::binary_search(removals.begin(), removals.end(), i)) kept.push_back(std::move(query[i]));
  }
  query = std::move(kept);
}

core::Status apply_patches(json::Value& request, const json::Value& arguments, std::string_view list_key,
                           std::string_view patch_key, bool query) {
  const json::Value* patch_list = arguments.find(patch_key);
  if (patch_list == nullptr) return {};
  std::vector<Patch> patches = read_patches(*patch_list);
  json::Object& fields = request.as_object();
  json::Value* list = fields.find(list_key);
  if (list == nullptr) list = &fields.insert(std::string(list_key), json::Value());
  if (!list->is_array()) return fail_code("FLOW_API_PAIRS_REQUIRED");
  if (query) {
    apply_query_patches(list->as_array(), patches);
  } else {
    apply_header_patches(list->as_array(), patches);
  }
  return {};
}

// The names of a pointer that say what it points at: every segment but the leading empty
// one and, under "/steps/", the word "steps".
bool sensitive_pointer(std::string_view pointer) {
  const bool steps = pointer.starts_with("/steps/");
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = pointer.find('/', start);
    std::string_view segment =
        pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Skips the empty segment before the first slash and, for steps, the word itself.
    // "/steps/login/token" tests "login" and "token", while "/inputs/token" tests "inputs" and
    // "token".
    if (index > (steps ? 1u : 0u)) {
      std::string name;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '1') {
          name += '/';
          ++i;
        } else {
          name += segment[i];
        }
      }
      // A JSON pointer writes "/" as "~1" and "~" as "~0". The "~0" pass has to come second: "~01"
      // then yields "~1", whereas the reverse order would turn it into "/".
      std::string unescaped;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '~' && i + 1 < name.size() && name[i + 1] == '0') {
          unescaped += '~';
          ++i;
        } else {
          unescaped += name[i];
        }
      }
      if (flow::expression::names_secret(unescaped)) return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
    ++index;
  }
}

// secret must not be empty: find would match at from again and again and the loop would never end.
// The caller filters empty secrets out.
void replace_all(std::string& text, std::string_view secret) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += core::redaction::kRedacted;
    from = at + secret.size();
  }
  // A match moves from past a non-empty secret, so 0 here means there was none and text can stay
  // as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

core::Result<bool> api_reference(const json::Value& value) {
  const json::Value* ref = value.find("$ref");
  if (ref == nullptr) return false;
  // "$ref" has to be the only member, so an object that mixes it with other fields is an error and
  // not a plain value.
  if (value.as_object().size() != 1 || !ref->is_string()) return core::fail(invalid("FLOW_INVALID_REFERENCE"));
  std::string_view pointer = ref->as_string();
  if (pointer.starts_with("/inputs/") || pointer.starts_with("/steps/")) return true;
  return core::fail(invalid("FLOW_INVALID_REFERENCE"));
}

// Checks keys first, then types, and stops at the first failure. Only body may be null. With
// references allowed it suits a stored definition, whose values are still open;
// apply_api_arguments refuses them because by then they must be resolved.
core::Status validate_api_arguments(const json::Value& arguments, bool allow_references) {
  if (!arguments.is_object()) return fail_code("FLOW_ARGUMENTS_OBJECT_REQUIRED");
  const json::Object& fields = arguments.as_object();
  for (const json::Member& member : fields) {
    if (std::find(kApiArgumentKeys.begin(), kApiArgumentKeys.end(), member.key) == kApiArgumentKeys.end()) {
      return fail_code("FLOW_UNKNOWN_ARGUMENT");
    }
  }
  OSTREL_TRY(validate_text_argument(fields, "url", false, allow_references));
  OSTREL_TRY(validate_text_argument(fields, "body", true, allow_references));
  OSTREL_TRY(validate_pairs(fields, "headers", "headersPatch", false, allow_references));
  return validate_pairs(fields, "query", "queryPatch", true, allow_references);
}

core::Status apply_api_arguments(json::Value& request, const json::Value& arguments) {
  OSTREL_TRY(validate_api_arguments(arguments, false));
  // Whole values go in before the patches. An absent key leaves the request's own value, while a
  // null body is present and so is copied. As a list and its patch cannot come together, a patch
  // edits the list the request already had.
  for (std::string_view key : {"url", "body", "headers", "query"}) {
    if (const json::Value* value = arguments.find(key)) request.insert(std::string(key), *value);
  }
  OSTREL_TRY(apply_patches(request, arguments, "headers", "headersPatch", false));
  return apply_patches(request, arguments, "query", "queryPatch", true);
}

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  // Static because the function returns a reference, which has to stay valid after the call. A
  // reference to a found member lives only as long as object.
  static const json::Value kNull;
  const json::Value* found = object.find(key);
  return found != nullptr ? *found : kNull;
}

// Only the JSON value true counts; the text "true" or the number 1 reads as false.
bool uses_workspace_defaults(const json::Value& arguments) {
  const json::Value* flag = arguments.find("workspaceDefaults");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

core::Status validate_sql_argument(const json::Value& arguments, std::string_view driver) {
  const json::Value* sql = arguments.find("sql");
  if (sql == nullptr) return fail_code("FLOW_SQL_REQUIRED");
  if (const json::Value* ref = sql->find("$ref"); ref != nullptr && ref->is_string()) return {};
  if (!sql->is_string() || core::text::is_blank(sql->as_string())) return fail_code("FLOW_SQL_REQUIRED");
  std::string_view text = sql->as_string();
  std::string checked;
  std::size_t from = 0;
  for (auto found = flow::expression::next_interpolation(text, 0); found;
       found = flow::expression::next_interpolation(text, from)) {
    // This test has to precede the arithmetic below: npos + 1 wraps to 0 and the scan would start
    // over.
    if (found->close == std::string_view::npos) return fail_code("FLOW_INVALID_INTERPOLATION");
    checked.append(text.substr(from, found->open - from));
    // A literal stands in for the interpolation so that the statement can be checked before its
    // values are known: "id = ${/inputs/id}" is checked as "id = 1".
    checked += '1';
    from = found->close + 1;
  }
  checked.append(text.substr(from));
  return db::queries::validate_single_statement(checked, driver);
}

core::Result<FlowTextMap> ssh_inputs(const json::Value& arguments, std::span<const std::string> declared_inputs,
                                     const FlowTextMap& workspace_defaults, bool allow_references) {
  static const json::Value kNoInputs = json::Value::object();
  const json::Value* inputs = arguments.find("inputs");
  if (inputs == nullptr) inputs = &kNoInputs;
  // The whole map is a reference, so its names are unknown and the check for required inputs is
  // skipped.
  if (allow_references && inputs->find("$ref") != nullptr) return FlowTextMap{};
  if (!inputs->is_object()) return core::fail(invalid("FLOW_INPUTS_OBJECT_REQUIRED"));
  FlowTextMap map;
  // Defaults are looked up by lower-case name but stored under the declared spelling. They go in
  // first so that the given inputs override them. An input that comes out blank still replaces its
  // default and then fails the last check. Inputs that were not declared stay in the map.
  for (const std::string& name : declared_inputs) {
    auto found = workspace_defaults.find(core::text::to_lower_unicode(name));
    if (found != workspace_defaults.end()) map.insert_or_assign(name, found->second);
  }
  for (const json::Member& member : inputs->as_object()) {
    map.insert_or_assign(member.key, flow::expression::text_value(member.value));
  }
  for (const std::string& name : declared_inputs) {
    auto found = map.find(name);
    if (found == map.end() || core::text::is_blank(found->second)) {
      return core::fail(invalid("FLOW_SSH_INPUT_REQUIRED"));
    }
  }
  return map;
}

bool sensitive_binding(const json::Value& value) {
  if (value.is_string()) {
    std::string_view text = value.as_string();
    std::size_t from = 0;
    for (std::size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", from)) {
      std::size_t close = text.find('}', open + 2);
      if (close == std::string_view::npos) return false;
      // Cuts out what lies between the braces: for "${/inputs/a}" open is 0 and close is 11, which
      // leaves the 9 characters of "/inputs/a". One sensitive pointer is enough for the whole
      // text.
      if (sensitive_pointer(text.substr(open + 2, close - open - 2))) return true;
      from = close + 1;
    }
    return false;
  }
  const json::Value* ref = value.find("$ref");
  return ref != nullptr && ref->is_string() && sensitive_pointer(ref->as_string());
}

void secret_leaves(const json::Value& value, std::vector<std::string>& out) {
  flow::storage::collect_secret_leaves(value, out);
}

void scrub_diagnostics(json::Value& value, std::span<const std::string> secrets) {
  // Walks arrays and objects down to their texts and edits them in place. Numbers, booleans and
  // null stay as they are, and so do member names.
  switch (value.type()) {
    case json::Type::String:
      for (const std::string& secret : secrets) {
        if (!secret.empty()) replace_all(value.as_string(), secret);
      }
      break;
    case json::Type::Array:
      for (json::Value& element : value.as_array()) scrub_diagnostics(element, secrets);
      break;
    case json::Type::Object:
      for (json::Member& member : value.as_object()) scrub_diagnostics(member.value, secrets);
      break;
    default:
      break;
  }
}

}  // namespace ostrel::bus::flow_authoring
