// The request-script sandbox: the records that cross its boundary and the run of one
// pre-request or post-response script in a fresh JavaScript runtime.
//
// A run sees a copy of the request, the response (post-response runs), the environment
// and the temporary variables through the script API that the embedded prelude defines
// (pm, console). It has no host access: no files, network, timers or modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/http/script_config.hpp"

namespace ostrel::http::script_runtime {

using core::models::KeyValue;
using core::models::ScriptConsoleEntry;
using core::models::ScriptError;
using core::models::ScriptErrorKind;
using core::models::ScriptExecutionStatus;
using core::models::ScriptTestResult;
using core::models::ScriptVariable;

// Limits of one run; none is a setting.
inline constexpr std::size_t kMaxInputBytes = 2097152;
inline constexpr std::size_t kMaxOutputBytes = 524288;
inline constexpr std::size_t kMaxHeapBytes = 33554432;
inline constexpr std::size_t kMaxStackBytes = 524288;
inline constexpr std::uint64_t kTimeLimitMs = 1000;
inline constexpr std::size_t kMaxResponseBodyBytes = 1048576;

// ------------------------------------------------------------------ exchange records

enum class ScriptPhase : std::uint8_t { PreRequest, PostResponse };

// "preRequest" / "postResponse".
std::string_view wire_name(ScriptPhase phase) noexcept;
core::json::Value to_json(ScriptPhase phase);

// The request as scripts see and change it.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/script_request_context.def", reply, ScriptRequestContext, core::record::Forms::Json
#include "ostrel/core/entity_record.inc"

// {"method","url","headers","bodyRaw"} in this order; bodyRaw null when absent.
core::json::Value to_json(const ScriptRequestContext& r);
// method, url and headers required; bodyRaw absent or null gives none; unknown keys skipped.
core::json::ReadStatus from_json(const core::json::Value& v, ScriptRequestContext& out);

// The response that post-response scripts see. Exactly one of body and body_error is set.
// create withholds a body longer than 1048576 bytes: no body and the body_error
// "Response body exceeds the 1048576 byte script limit".
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/script_response_context.def", reply, ScriptResponseContext, core::record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY                                                                             \
  static ScriptResponseContext create(std::uint16_t code, std::string status, std::uint64_t response_time_ms, \
                                      std::vector<KeyValue> headers, std::string_view body);
#include "ostrel/core/entity_record.inc"

// {"code","status","responseTime","headers","body","bodyError"}, all always written.
core::json::Value to_json(const ScriptResponseContext& r);

// The whole input of one run.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/script_run_input.def", reply, ScriptRunInput, core::record::Forms::Write
#include "ostrel/core/entity_record.inc"

// {"phase","request","response","environment","variables","hasEnvironment","redactions"}.
core::json::Value to_json(const ScriptRunInput& in);

// What the prelude's result collector returns.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/raw_script_output.def", reply, RawScriptOutput, core::record::Forms::Read
#include "ostrel/core/entity_record.inc"

// All six keys required (or an array of the six values); unknown keys skipped; type errors
// name "struct RawScriptOutput".
core::json::ReadStatus from_json(const core::json::Value& v, RawScriptOutput& out);
// Reads the collector's text; a failure is a Serialization error carrying the reader's text.
core::Result<RawScriptOutput> read_raw_script_output(std::string_view text);

// The host's check of a result: the text of the first broken rule, in this order:
// "pre-request script produced an empty HTTP method" (method blank after trimming),
// "pre-request script produced an empty URL", "pre-request script produced an empty header
// name" (any header, enabled or not), "script produced an empty variable name" (any
// environment entry, then any temporary variable).
std::optional<std::string> validate_output(const RawScriptOutput& output);

// ------------------------------------------------------------------ runs

struct ScriptRunOutcome {
  // The request after the script, or the input's request when no readable result exists.
  ScriptRequestContext request;
  // Whole milliseconds from the start of the engine work to its end; 0 when it did not run.
  std::uint64_t duration_ms = 0;
  std::vector<ScriptConsoleEntry> console;
  std::vector<ScriptTestResult> tests;
  std::optional<ScriptError> error;
  ScriptExecutionStatus status = ScriptExecutionStatus::Skipped;
  std::vector<ScriptVariable> environment;
  std::vector<ScriptVariable> variables;
  // True when the script called pm.environment.set or unset successfully at least once.
  bool environment_changed = false;
};

// The outcome of a run without a readable result: status timeout for kind Timeout, else
// failed; empty console and tests; environment_changed false.
ScriptRunOutcome failed_outcome(ScriptRequestContext request, std::vector<ScriptVariable> environment,
                                std::vector<ScriptVariable> variables, ScriptErrorKind kind, std::string_view code,
                                std::string message, std::uint64_t duration_ms);

// Replaces every occurrence of each non-empty redaction (in list order, exact, left to
// right) by "[REDACTED]"; then, when the ASCII-lower-cased text holds "authorization:",
// "authorization=", "cookie:", "cookie=", "password:", "password=" or one of the quoted
// words "password", "token", "secret", "private_key", "api_key" (with their double quotes),
// the whole text becomes "Script error contained sensitive data and was redacted".
std::string redact_message(std::string_view message, const std::vector<std::string>& redactions);

// Runs one script. A script blank after trimming Unicode white space is skipped (duration
// 0); over 65536 bytes gives SCRIPT_LENGTH_LIMIT; an input document over 2097152 bytes
// SCRIPT_INPUT_LIMIT. Otherwise the script runs (on the calling thread when at least 4 MiB of
// its stack are left, else on a thread of its own with 8 MiB) in a fresh runtime (32 MiB
// heap, 512 KiB stack) and context, under a 1 s deadline counted from the
// start of the engine work (runtime creation and prelude included): SCRIPT_TIMEOUT,
// SCRIPT_RUNTIME_ERROR (the exception text after redact_message), SCRIPT_OUTPUT_LIMIT
// (result over 524288 bytes), SCRIPT_OUTPUT_INVALID (validate_output) or
// SCRIPT_OUTPUT_ERROR (the collector failed). Pending jobs never run.
//
// Host faults are errors: Config "script worker failed: ", "cannot create script runtime: ",
// "cannot create script context: ", "cannot inject script context: ", "cannot initialize
// script sandbox: ", "cannot isolate script result collector: " followed by the cause;
// Serialization when the result cannot be read.
//
// `cancel`, when given, stops the engine at its next interrupt check once it is cancelled;
// the run then returns ApiCancelled "cancelled by user" (also when the token is already
// cancelled before the engine starts).
core::Result<ScriptRunOutcome> run_script(const ScriptRunInput& input, std::string_view script,
                                          const core::CancelToken* cancel = nullptr);

// The engine work of run_script on the calling thread, given the input's JSON document.
// The calling thread needs well over 512 KiB of stack.
core::Result<ScriptRunOutcome> execute_sync(std::string_view script, std::string_view document,
                                            const ScriptRunInput& input, const core::CancelToken* cancel = nullptr);

// The embedded prelude's source text (for benchmarks and tests).
std::string_view prelude_source() noexcept;

}  // namespace ostrel::http::script_runtime
