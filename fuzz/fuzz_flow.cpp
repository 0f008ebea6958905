// Reads arbitrary bytes as every flow record, both from text (keys in text order, repeats
// reported) and from an in-memory value. Whatever reads must write back to text that reads
// to an equal record and prints byte for byte the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/flow.hpp"

namespace json = ostrel::core::json;
namespace flow = ostrel::core::models::flow;

namespace {

void check(bool ok, const char* what, const std::string& a, const std::string& b = {}) {
  if (ok) return;
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

template <class T>
std::string text_of(const T& record) {
  return json::to_string(to_json(record));
}

template <class T>
std::string text_of(const std::vector<T>& records) {
  return json::to_string(ostrel::core::models::to_json_array(records));
}

template <class T>
json::Value value_of(const T& record) {
  return to_json(record).sorted();
}

template <class T>
json::Value value_of(const std::vector<T>& records) {
  return ostrel::core::models::to_json_array(records).sorted();
}

// A record read from either form writes compact text that reads back equal, and its
// in-memory value reads back equal too.
template <class T>
void round_trip(const json::Value& ordered, const json::Value& plain) {
  auto from_text = json::read_as<T>(ordered);
  auto from_value = json::read_as<T>(plain);
  if (from_text) {
    // Repeated keys are the only thing the value form cannot see.
    check(from_value.has_value(), "text form reads but value form fails", json::to_string(plain),
          from_value ? "" : from_value.error().message);
  }
  if (!from_value) return;
  const std::string written = text_of(*from_value);
  auto reparsed = ostrel::core::models::from_json_text<T>(written);
  check(reparsed.has_value(), "written text does not read back", written, reparsed ? "" : reparsed.error().message);
  check(*reparsed == *from_value, "written text reads back different", written, text_of(*reparsed));
  check(text_of(*reparsed) == written, "written text is not stable", written, text_of(*reparsed));
  auto from_sorted = json::read_as<T>(value_of(*from_value));
  check(from_sorted.has_value() && *from_sorted == *from_value, "value form reads back different", written);
  if (from_text) check(*from_text == *from_value, "text and value forms read different records", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions keep;
  keep.keep_source_order = true;
  auto ordered = json::parse(text, keep);
  if (!ordered) return 0;
  auto plain = json::parse(text);
  check(plain.has_value(), "source order changed acceptance", std::string(text));

  round_trip<flow::FlowDefinition>(*ordered, *plain);
  round_trip<flow::FlowStep>(*ordered, *plain);
  round_trip<flow::FlowNode>(*ordered, *plain);
  round_trip<flow::FlowAction>(*ordered, *plain);
  round_trip<flow::FlowPredicate>(*ordered, *plain);
  round_trip<flow::FlowInputDefinition>(*ordered, *plain);
  round_trip<flow::FlowRunInput>(*ordered, *plain);
  round_trip<flow::FlowRun>(*ordered, *plain);
  round_trip<std::vector<flow::FlowStep>>(*ordered, *plain);

  std::vector<flow::FlowInputDefinition> inputs;
  if (flow::deserialize_inputs(*ordered, inputs)) {
    const std::string written = text_of(inputs);
    auto back = ostrel::core::models::from_json_text<std::vector<flow::FlowInputDefinition>>(written);
    check(back.has_value() && *back == inputs, "inputs do not read back as full definitions", written);
  }
  return 0;
}
