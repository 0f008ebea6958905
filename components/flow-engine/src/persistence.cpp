// The secret list a run collects and the scrubbed text every stored run is written as.
#include <algorithm>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/storage.hpp"

namespace ostrel::flow {

// The list sits behind a shared_ptr, which is why extend can be const and still add to it; both
// methods below take the mutex stored beside it.
FlowPersistenceContext::FlowPersistenceContext() : state_(std::make_shared<State>()) {}

// Adds each value that is neither empty nor listed yet, in order of first appearance: extending an
// empty list with "a", "", "b", "a" leaves "a", "b". Search and push share one lock, so two
// threads cannot both add the same text.
void FlowPersistenceContext::extend(std::span<const std::string> values) const {
  core::MutexLock lock(state_->mutex);
  std::vector<std::string>& list = state_->values;
  for (const std::string& value : values) {
    if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) continue;
    list.push_back(value);
  }
}

// Returns a copy made under the lock, so the caller can walk it while another thread extends the
// list.
std::vector<std::string> FlowPersistenceContext::values() const {
  core::MutexLock lock(state_->mutex);
  return state_->values;
}

}  // namespace ostrel::flow

namespace ostrel::flow::storage {

namespace {

constexpr std::string_view kRedacted = core::redaction::kRedacted;

// Members in ascending key order, also for objects that keep insertion order.
std::vector<const json::Member*> members_by_key(const json::Object& object) {
  // The pointers lead into `object`, so the result is usable only while that object lives and its
  // members stay in place.
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& member : object) members.push_back(&member);
  if (object.ordered()) {
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  }
  return members;
}

// Replaces matches from left to right and goes on behind each one, so an inserted marker is not
// searched again in the same call. `secret` must not be empty: find would match at `from` each
// time, `from` would not advance and the loop would not end.
void replace_all(std::string& text, std::string_view secret) {
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + secret.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Longest first, equal lengths in byte order, each text once.
void sort_secrets(std::vector<std::string>& secrets) {
  // scrub_values applies the secrets one after another, so a secret that contains another must go
  // first: with "abc" ahead of "abcdef", the text "abcdef" would become the marker followed by
  // "def".
  std::stable_sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  // unique drops only equal neighbours, which the sort has brought together.
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
}

// Has static lifetime because member_or_null returns a reference to it.
const json::Value kNull;

// The levels of nesting the run reader takes, the run object itself being the first.
constexpr std::size_t kReadableDepth = json::ParseOptions{}.max_depth;

// Whether the value nests at most `levels` levels of arrays and objects (a scalar: none).
bool fits(const json::Value& value, std::size_t levels) {
  if (value.is_array()) {
    // An empty array uses up a level too. Stopping at zero also bounds the recursion by `levels`,
    // however deep the value is: [[1]] with one level fails at the inner array.
    if (levels == 0) return false;
    for (const json::Value& element : value.as_array())
      if (!fits(element, levels - 1)) return false;
  } else if (value.is_object()) {
    if (levels == 0) return false;
    for (const json::Member& member : value.as_object())
      if (!fits(member.value, levels - 1)) return false;
  }
  return true;
}

// Has to come after scrubbing: the JSON text escapes quotes and backslashes, so a secret that
// contains one would no longer match in it.
void store_as_text(json::Value& value) { value = json::Value(json::to_string(value)); }

template <class F>
void for_each_child(json::Value& value, F&& f) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) f(element);
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) f(member.value);
  }
}

// `holder` is a free-form value of the run at `level`: each of its members or elements
// that would nest past the reader's limit is stored as its compact JSON text.
void keep_members_readable(json::Value* holder, std::size_t level) {
  if (holder == nullptr) return;
  // The levels left for a child, which itself starts at level + 1: with a limit of 10 and a holder
  // at level 6, a child may fill levels 7 to 10, so 4. `level` must not exceed the limit, since
  // the subtraction is unsigned.
  const std::size_t room = kReadableDepth - level;
  for_each_child(*holder, [&](json::Value& child) {
    if (!fits(child, room)) store_as_text(child);
  });
}

// Anything else too deep (a definition's arguments, say) is cut at the deepest level the
// reader takes; `value` is a container at `level`.
void cut_too_deep(json::Value& value, std::size_t level) {
  for_each_child(value, [&](json::Value& child) {
    if (!child.is_array() && !child.is_object()) return;
    // Containers below the deepest level become text; above it the walk enters only children that
    // do not fit, so branches within the limit keep their structure.
    if (level == kReadableDepth) {
      store_as_text(child);
    } else if (!fits(child, kReadableDepth - level)) {
      cut_too_deep(child, level + 1);
    }
  });
}

// Makes the stored run readable whatever its outputs and inputs hold: the run adds its own
// levels around them (an attempt's output sits six levels down).
void keep_readable(json::Value& run) {
  if (fits(run, kReadableDepth)) return;
  // Levels count from the run object: run 1, context 2, inputs 3. In the same way a step is at
  // level 3, its output at 4, an attempt at 5 and the attempt's input and output at 6.
  if (json::Value* context = run.find("context")) keep_members_readable(context->find("inputs"), 3);
  if (json::Value* resources = run.find("resources")) {
    for_each_child(*resources, [](json::Value& resource) { keep_members_readable(&resource, 3); });
  }
  if (json::Value* steps = run.find("steps"); steps != nullptr && steps->is_array()) {
    for (json::Value& step : steps->as_array()) {
      keep_members_readable(step.find("output"), 4);
      json::Value* attempts = step.find("attempts");
      if (attempts == nullptr || !attempts->is_array()) continue;
      for (json::Value& attempt : attempts->as_array()) {
        keep_members_readable(attempt.find("input"), 6);
        keep_members_readable(attempt.find("output"), 6);
      }
    }
  }
  if (!fits(run, kReadableDepth)) cut_too_deep(run, 1);
}

const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : kNull;
}

}  // namespace

// Takes every non-null scalar below `value` as a secret, whatever its key. Empty texts and
// duplicates may get in; sort_secrets removes the duplicates and scrub_values skips the empty
// ones.
void collect_secret_leaves(const json::Value& value, std::vector<std::string>& secrets) {
  switch (value.type()) {
    case json::Type::Null:
      return;
    case json::Type::Array:
      for (const json::Value& element : value.as_array()) collect_secret_leaves(element, secrets);
      return;
    case json::Type::Object:
      for (const json::Member* member : members_by_key(value.as_object()))
        collect_secret_leaves(member->value, secrets);
      return;
    default:
      secrets.push_back(expression::text_value(value));
      return;
  }
}

// Searches for values marked as secret by their surroundings and hands those to
// collect_secret_leaves; a plain scalar adds nothing by itself.
void collect_secrets(const json::Value& value, std::vector<std::string>& secrets) {
  switch (value.type()) {
    case json::Type::String: {
      // A string may hold a whole JSON document, such as a response body, so it is parsed and
      // searched like a nested value. Text that does not parse, or parses to a scalar, is passed
      // over.
      auto parsed = json::parse(value.as_string());
      if (parsed && (parsed->is_array() || parsed->is_object())) collect_secrets(*parsed, secrets);
      return;
    }
    case json::Type::Array:
      for (const json::Value& element : value.as_array()) collect_secrets(element, secrets);
      return;
    case json::Type::Object: {
      // Here the entry as a whole decides, not the name of the member "value". The loop below
      // visits that member again, which at worst adds duplicates.
      if (expression::is_key_value_entry(value)) {
        if (const json::Value* entry_value = value.find("value")) collect_secret_leaves(*entry_value, secrets);
      }
      for (const json::Member* member : members_by_key(value.as_object())) {
        if (expression::is_secret_member(member->key, member->value)) {
          collect_secret_leaves(member->value, secrets);
        } else {
          collect_secrets(member->value, secrets);
        }
      }
      return;
    }
    default:
      return;
  }
}

void scrub_values(json::Value& value, std::span<const std::string> secrets) {
  switch (value.type()) {
    case json::Type::Null:
      return;
    case json::Type::Bool:
    case json::Type::Number: {
      // Numbers and booleans are compared whole: the secret "12" leaves the number 3128 alone,
      // while the string "3128" would have its middle replaced. A match turns the value into a
      // string.
      std::string text = json::to_string(value);
      if (std::find(secrets.begin(), secrets.end(), text) != secrets.end()) value = json::Value(kRedacted);
      return;
    }
    case json::Type::String:
      for (const std::string& secret : secrets) {
        // replace_all cannot take an empty secret, and replacing the marker with itself would
        // change nothing.
        if (secret.empty() || secret == kRedacted) continue;
        replace_all(value.as_string(), secret);
      }
      return;
    case json::Type::Array:
      for (json::Value& element : value.as_array()) scrub_values(element, secrets);
      return;
    case json::Type::Object:
      for (json::Member& member : value.as_object()) scrub_values(member.value, secrets);
      return;
  }
}

// Works on a JSON copy, leaving `run` untouched: collect the secrets, redact by structure, scrub
// the collected texts wherever they recur, then limit the nesting.
core::Result<std::string> safe_run(const core::models::flow::FlowRun& run, std::span<const std::string> extra_secrets) {
  json::Value value = run.to_value();
  if (!value.is_object()) return core::fail(core::AppError::serialization("a flow run must be a JSON object"));
  json::Value& context = value["context"];
  // Inputs that are not an object have no names to check against the secret ones, so they are
  // replaced as a whole.
  if (!run.context.inputs.is_object()) context["inputs"] = json::Value(kRedacted);
  // Input names are never taken for secrets.
  json::Value secret_input_names = std::exchange(context["secretInputNames"], json::Value());

  std::vector<std::string> secrets(extra_secrets.begin(), extra_secrets.end());
  // Collecting must come before redact_inner and the marker inserts below, which overwrite the
  // values it reads.
  collect_secrets(context, secrets);
  collect_secrets(member_or_null(value, "resources"), secrets);
  collect_secrets(member_or_null(value, "steps"), secrets);
  if (run.context.inputs.is_object()) {
    for (const std::string& name : run.context.secret_input_names) {
      const json::Value* input = run.context.inputs.find(name);
      if (input == nullptr) continue;
      // The leaves join the list as well, so that a step output repeating this input is scrubbed
      // too. They are read from `run`, not from the copy being changed.
      collect_secret_leaves(*input, secrets);
      context["inputs"].insert(name, json::Value(kRedacted));
    }
  }

  // Input declarations (names, secret flags, descriptions) stay as written.
  json::Value& definition = value["definition"];
  json::Value declared_inputs = std::exchange(definition["inputs"], json::Value());
  // Sorted only once the list is complete, because scrub_values relies on the order.
  sort_secrets(secrets);
  expression::redact_inner(value, false);
  value["definition"]["inputs"] = std::move(declared_inputs);
  value["context"]["secretInputNames"] = std::move(secret_input_names);

  // This pass covers just the free-form values; step ids and statuses are not handed to it, so a
  // secret that happens to equal a step id does not change that id here.
  scrub_values(value["context"]["inputs"], secrets);
  if (json::Value* resources = value.find("resources")) scrub_values(*resources, secrets);
  if (json::Value* steps = value.find("steps"); steps != nullptr && steps->is_array()) {
    for (json::Value& step : steps->as_array()) {
      if (json::Value* output = step.find("output")) scrub_values(*output, secrets);
      json::Value* attempts = step.find("attempts");
      if (attempts == nullptr || !attempts->is_array()) continue;
      for (json::Value& attempt : attempts->as_array()) {
        if (json::Value* input = attempt.find("input")) scrub_values(*input, secrets);
        if (json::Value* output = attempt.find("output")) scrub_values(*output, secrets);
      }
    }
  }
  keep_readable(value);
  return json::to_string(value);
}

}  // namespace ostrel::flow::storage
