#include <fmt/format.h>

#include <utility>

#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::http::script_runtime {

namespace json = core::json;
using core::models::json_or_null;
using core::models::to_json_array;
using json::RecordReader;
using json::Value;

std::string_view wire_name(ScriptPhase phase) noexcept {
  return phase == ScriptPhase::PreRequest ? "preRequest" : "postResponse";
}

Value to_json(ScriptPhase phase) { return Value(wire_name(phase)); }

Value to_json(const ScriptRequestContext& r) {
  Value o = Value::ordered_object();
  o.insert("method", r.method);
  o.insert("url", r.url);
  o.insert("headers", to_json_array(r.headers));
  o.insert("bodyRaw", json_or_null(r.body_raw));
  return o;
}

json::ReadStatus from_json(const Value& v, ScriptRequestContext& out) {
  RecordReader r(v, "ScriptRequestContext", {"method", "url", "headers", "bodyRaw"});
  ScriptRequestContext staged;
  r.required("method", staged.method);
  r.required("url", staged.url);
  r.required("headers", staged.headers);
  r.optional("bodyRaw", staged.body_raw);
  return core::models::finish_record(r, staged, out);
}

ScriptResponseContext ScriptResponseContext::create(std::uint16_t code, std::string status,
                                                    std::uint64_t response_time_ms, std::vector<KeyValue> headers,
                                                    std::string_view body) {
  ScriptResponseContext r;
  r.code = code;
  r.status = std::move(status);
  r.response_time = response_time_ms;
  r.headers = std::move(headers);
  if (body.size() > kMaxResponseBodyBytes) {
    r.body_error = fmt::format("Response body exceeds the {} byte script limit", kMaxResponseBodyBytes);
  } else {
    r.body = std::string(body);
  }
  return r;
}

Value to_json(const ScriptResponseContext& r) {
  Value o = Value::ordered_object();
  o.insert("code", static_cast<unsigned>(r.code));
  o.insert("status", r.status);
  o.insert("responseTime", r.response_time);
  o.insert("headers", to_json_array(r.headers));
  o.insert("body", json_or_null(r.body));
  o.insert("bodyError", json_or_null(r.body_error));
  return o;
}

Value to_json(const ScriptRunInput& in) {
  Value o = Value::ordered_object();
  o.insert("phase", to_json(in.phase));
  o.insert("request", to_json(in.request));
  o.insert("response", json_or_null(in.response));
  o.insert("environment", to_json_array(in.environment));
  o.insert("variables", to_json_array(in.variables));
  o.insert("hasEnvironment", in.has_environment);
  json::Array redactions;
  redactions.reserve(in.redactions.size());
  for (const std::string& r : in.redactions) redactions.push_back(Value(r));
  o.insert("redactions", Value(std::move(redactions)));
  return o;
}

json::ReadStatus from_json(const Value& v, RawScriptOutput& out) {
  RecordReader r(v, "RawScriptOutput",
                 {"request", "environment", "variables", "environmentChanged", "console", "tests"});
  RawScriptOutput staged;
  r.required("request", staged.request);
  r.required("environment", staged.environment);
  r.required("variables", staged.variables);
  r.required("environmentChanged", staged.environment_changed);
  r.required("console", staged.console);
  r.required("tests", staged.tests);
  return core::models::finish_record(r, staged, out);
}

core::Result<RawScriptOutput> read_raw_script_output(std::string_view text) {
  auto r = core::models::from_json_text<RawScriptOutput>(text);
  if (!r) return core::fail(core::AppError::serialization(std::move(r.error().message)));
  return std::move(*r);
}

std::optional<std::string> validate_output(const RawScriptOutput& output) {
  using core::text::is_blank;
  if (is_blank(output.request.method)) return "pre-request script produced an empty HTTP method";
  if (is_blank(output.request.url)) return "pre-request script produced an empty URL";
  for (const KeyValue& h : output.request.headers) {
    if (is_blank(h.key)) return "pre-request script produced an empty header name";
  }
  for (const auto* list : {&output.environment, &output.variables}) {
    for (const ScriptVariable& v : *list) {
      if (is_blank(v.key)) return "script produced an empty variable name";
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::http::script_runtime
