#include <fmt/format.h>

#include <utility>

#include "core_names.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::http::script_runtime {

using json::Value;

std::string_view wire_name(ScriptPhase phase) noexcept {
  return phase == ScriptPhase::PreRequest ? "preRequest" : "postResponse";
}

Value to_json(ScriptPhase phase) { return Value(wire_name(phase)); }

Value to_json(const ScriptRequestContext& r) { return core::record::write_json(r); }

json::ReadStatus from_json(const Value& v, ScriptRequestContext& out) { return core::record::read_json(v, out); }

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

Value to_json(const ScriptResponseContext& r) { return core::record::write_json(r); }

Value to_json(const ScriptRunInput& in) { return core::record::write_json(in); }

json::ReadStatus from_json(const Value& v, RawScriptOutput& out) { return core::record::read_json(v, out); }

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
