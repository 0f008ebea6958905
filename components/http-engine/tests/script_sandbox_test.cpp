// Script runs in the sandbox: limits, outcomes, the script API and what a script cannot
// reach.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::http::script_runtime {
namespace {

using core::models::ScriptConsoleLevel;
using Status = ScriptExecutionStatus;
using Clock = std::chrono::steady_clock;

// A pre-request input with one enabled and one disabled environment variable, one temporary
// variable and one secret to redact. Tests call it again to get an untouched copy to compare with,
// so it must return the same values on each call.
ScriptRunInput base_input() {
  ScriptRunInput in;
  in.request = {"GET", "https://api.example.test/items", {{"Accept", "application/json", true}}, std::nullopt};
  in.environment = {{"host", "api.example.test", true}, {"off", "x", false}};
  in.variables = {{"temp", "1", true}};
  in.has_environment = true;
  in.redactions = {"sup3r-s3cret"};
  return in;
}

// A failing script still yields an outcome, with the failure inside it; an error result from
// run_script means there is no outcome at all. In that case the test is marked as failed and a
// default outcome is returned, so callers may read it without a check. The message is built just
// on failure, because the macro evaluates its streamed part there.
ScriptRunOutcome run(const std::string& script, const ScriptRunInput& in = base_input()) {
  auto r = run_script(in, script);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : ScriptRunOutcome{};
}

// An outcome without an error gives an empty string, so a comparison with an expected code fails
// cleanly instead of reading an empty optional.
std::string error_code(const ScriptRunOutcome& o) { return o.error ? o.error->code : ""; }
std::string error_message(const ScriptRunOutcome& o) { return o.error ? o.error->message : ""; }

// The value of a temporary variable after the run ("<absent>" when there is none).
std::string variable(const ScriptRunOutcome& o, const std::string& key) {
  for (const auto& v : o.variables)
    if (v.key == key) return v.value;
  return "<absent>";
}

// Runs a script that records one expression per variable: pm.variables.set(name, expr).
void expect_values(const std::vector<std::pair<std::string, std::string>>& cases, const ScriptRunInput& in) {
  // One script evaluates all the expressions, each in its own try, so a throw becomes that
  // variable's text and the later expressions still run. For example, a failing first expression
  // leaves v0 = "throws TypeError: ..." and v1 is set as usual.
  std::string script;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The expression is pasted in as an argument of String(), so one with a comma needs its own
    // parentheses: String(x = 1, 'assigned') would convert the 1 and ignore the text.
    script += "pm.variables.set('v" + std::to_string(i) + "', (() => { try { return String(" + cases[i].first +
              "); } catch (e) { return 'throws ' + e.name + ': ' + e.message; } })());\n";
  }
  auto out = run(script, in);
  // In a helper, ASSERT returns from the helper and not from the calling test, so the caller goes
  // on after a failure here.
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(variable(out, "v" + std::to_string(i)), cases[i].second) << cases[i].first;
  }
}

// Called after a run that hit a limit, to show that hitting it doesn't spoil the run that follows.
void expect_next_run_works() {
  auto next = run("pm.variables.set('after', 'ok');");
  EXPECT_EQ(next.status, Status::Success) << error_message(next);
  EXPECT_EQ(variable(next, "after"), "ok");
}

// ------------------------------------------------------------------ size limits

TEST(ScriptSandbox, BlankScriptIsSkipped) {
  // At more than 70000 bytes this is over the script limit, yet the result is Skipped and not a
  // length error: the blank check has to come first.
  const std::string blank = std::string(70000, ' ') + "\n\t\u3000\n";
  auto out = run(blank);
  EXPECT_EQ(out.status, Status::Skipped);
  EXPECT_EQ(out.duration_ms, 0u);
  EXPECT_FALSE(out.error);
  // A skipped run hands back the request and environment it was given.
  EXPECT_EQ(out.request, base_input().request);
  EXPECT_EQ(out.environment, base_input().environment);
}

TEST(ScriptSandbox, ScriptLengthLimitCountsUtf8Bytes) {
  // "é" is two bytes: a comment of them padded to exactly 65536 bytes.
  std::string script = "pm.variables.set('ran', 'yes'); //";
  while (script.size() + 2 <= kMaxScriptBytes) script += "\u00e9";
  while (script.size() < kMaxScriptBytes) script += "x";
  // Guards the padding above: should the prefix or the limit change, this fails before the run can
  // test the wrong size.
  ASSERT_EQ(script.size(), kMaxScriptBytes);
  auto at_limit = run(script);
  EXPECT_EQ(at_limit.status, Status::Success) << error_message(at_limit);
  EXPECT_EQ(variable(at_limit, "ran"), "yes");

  // The extra byte lands in the comment, so the script's meaning is unchanged and size alone
  // decides.
  auto over = run(script + "x");
  EXPECT_EQ(over.status, Status::Failed);
  EXPECT_EQ(error_code(over), "SCRIPT_LENGTH_LIMIT");
  EXPECT_EQ(error_message(over), "Script exceeds the 65536 byte limit");
  EXPECT_EQ(over.error->kind, ScriptErrorKind::Limit);
  // The script is refused before it is run, so no time is counted.
  EXPECT_EQ(over.duration_ms, 0u);
}

TEST(ScriptSandbox, InputLimitIsTheDocumentsByteLength) {
  ScriptRunInput in = base_input();
  in.request.body_raw = "";
  // Measured with an empty body and not a null one, because the quotes are then already counted.
  // Each "b" adds one byte and needs no JSON escape, so the difference to the limit is exactly the
  // number of letters to add.
  const std::size_t empty = core::models::to_json_text(in).size();
  in.request.body_raw = std::string(kMaxInputBytes - empty, 'b');
  ASSERT_EQ(core::models::to_json_text(in).size(), kMaxInputBytes);
  // The body goes back out with the result: the script drops it to stay under that limit.
  auto at_limit = run("pm.variables.set('len', pm.request.body.raw.length); pm.request.body = {raw: null};", in);
  EXPECT_EQ(at_limit.status, Status::Success) << error_message(at_limit);
  EXPECT_EQ(variable(at_limit, "len"), std::to_string(kMaxInputBytes - empty));

  *in.request.body_raw += "b";
  auto over = run("pm.variables.set('len', 1);", in);
  EXPECT_EQ(error_code(over), "SCRIPT_INPUT_LIMIT");
  EXPECT_EQ(error_message(over), "Script context exceeds the 2097152 byte limit");
  EXPECT_EQ(over.duration_ms, 0u);
  // A refused run returns the request unchanged, oversized body included.
  EXPECT_EQ(over.request, in.request);
}

TEST(ScriptSandbox, OutputLimitIsTheResultsByteLength) {
  // The script sizes the request body so that the collector's text is exactly the limit
  // (plus `extra` bytes): everything else in that text is ASCII and known to the script.
  auto script = [](int extra) {
    // The probe is the result text with an empty body, and repeat() fills in the rest. With this
    // request the probe is 176 characters, so extra = 0 makes a body of 524288 - 176 = 524112
    // letters. "x" needs no escape, so characters and bytes agree.
    return "const probe = JSON.stringify({request: {method: pm.request.method, url: pm.request.url, headers: [],"
           " bodyRaw: ''}, environment: [], variables: [], environmentChanged: false, console: [], tests: []});\n"
           "pm.request.body.raw = 'x'.repeat(524288 - probe.length + " +
           std::to_string(extra) + ");";
  };
  ScriptRunInput in = base_input();
  // The probe assumes empty lists. A header or variable left in the input would come back in the
  // result and push it over the limit by its own length.
  in.request.headers.clear();
  in.environment.clear();
  in.variables.clear();
  auto at_limit = run(script(0), in);
  EXPECT_EQ(at_limit.status, Status::Success) << error_message(at_limit);
  ASSERT_TRUE(at_limit.request.body_raw);
  EXPECT_GT(at_limit.request.body_raw->size(), 524000u);

  auto over = run(script(1), in);
  EXPECT_EQ(error_code(over), "SCRIPT_OUTPUT_LIMIT");
  EXPECT_EQ(error_message(over), "Script result exceeds the 524288 byte limit");
  EXPECT_EQ(over.error->kind, ScriptErrorKind::Limit);
  // When the result is too large nothing from it is used: the request is the one passed in, and
  // there are no console lines.
  EXPECT_EQ(over.request, in.request);
  EXPECT_TRUE(over.console.empty());
}

// ------------------------------------------------------------------ engine limits

TEST(ScriptSandbox, HeapLimitIs32MiB) {
  // 24 MiB leaves room under the limit for what the engine itself needs.
  auto fits = run("const b = new ArrayBuffer(24 * 1024 * 1024); pm.variables.set('size', b.byteLength);");
  EXPECT_EQ(fits.status, Status::Success) << error_message(fits);
  EXPECT_EQ(variable(fits, "size"), std::to_string(24 * 1024 * 1024));

  // A failed allocation is an ordinary exception that the script can catch. This one does and
  // carries on, so the run counts as a success and the message arrives through a variable.
  auto over = run("try { new ArrayBuffer(33 * 1024 * 1024); pm.variables.set('r', 'allocated'); }"
                  " catch (e) { pm.variables.set('r', e.message); }");
  EXPECT_EQ(over.status, Status::Success) << error_message(over);
  EXPECT_EQ(variable(over, "r"), "out of memory");
  expect_next_run_works();
}

TEST(ScriptSandbox, StackLimitStopsDeepRecursion) {
  auto shallow = run("function f(n) { return n === 0 ? 0 : 1 + f(n - 1); } pm.variables.set('d', f(100));");
  EXPECT_EQ(shallow.status, Status::Success) << error_message(shallow);
  EXPECT_EQ(variable(shallow, "d"), "100");

  // The console line is written before the recursion starts, so finding it afterwards shows that
  // output collected before a stack overflow is kept.
  auto deep = run("function f(n) { return 1 + f(n + 1); } console.log('before'); f(0);");
  EXPECT_EQ(deep.status, Status::Failed);
  EXPECT_EQ(error_code(deep), "SCRIPT_RUNTIME_ERROR");
  // Searched for within the message and not compared as a whole, since the error text holds more
  // than these words.
  EXPECT_NE(error_message(deep).find("stack overflow"), std::string::npos) << error_message(deep);
  ASSERT_EQ(deep.console.size(), 1u);
  expect_next_run_works();
}

// Runaway scripts end at the 1 s deadline (runtime creation and prelude included) with the
// outcome code; the guarantee checked here is "ends, well under 5 s", and the next run works.
TEST(ScriptSandbox, RunawayScriptsEndAtTheDeadline) {
  struct Case {
    const char* name;
    const char* script;
    const char* code;
  };
  // Several scripts catch exceptions and go on, so the deadline must not be something a catch or
  // finally block can swallow. Others spend their time in one built-in call, where checking
  // between script statements wouldn't be enough. The allocation loop is different: its 1 MiB
  // buffers are kept alive and run into the 32 MiB heap limit, so it ends as a runtime error and
  // not as a timeout.
  const Case cases[] = {
      {"infinite loop", "console.log('before'); for (;;) {}", "SCRIPT_TIMEOUT"},
      {"loop inside try", "for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } }", "SCRIPT_TIMEOUT"},
      {"catastrophic regexp", "/(a+)+$/.test('a'.repeat(64) + 'b');", "SCRIPT_TIMEOUT"},
      {"catastrophic regexp in try",
       "for (;;) { try { 'a'.repeat(64).concat('!').replace(/(a|aa)+$/g, ''); } catch (e) {} }", "SCRIPT_TIMEOUT"},
      {"huge JSON.parse",
       "const t = '[' + '1,'.repeat(300000) + '1]'; for (;;) { try { JSON.parse(t); } catch (e) {} }",
       "SCRIPT_TIMEOUT"},
      {"deep recursion in try", "function f() { try { return f(); } catch (e) { return f(); } } f();",
       "SCRIPT_TIMEOUT"},
      {"built-in walking a huge array-like", "Array.prototype.join.call({length: 2 ** 53 - 1}, '');", "SCRIPT_TIMEOUT"},
      {"built-in walking a sparse array", "try { new Array(2 ** 32 - 1).lastIndexOf(1); } catch (e) {}",
       "SCRIPT_TIMEOUT"},
      // Each conversion takes about a second inside the engine's big-number code.
      {"big-number arithmetic",
       "const x = 7n ** 3000000n; x.toString(); x.toString(); x.toString(); x.toString(); x.toString(); "
       "x.toString();",
       "SCRIPT_TIMEOUT"},
      {"allocation loop", "(() => { const keep = []; for (;;) keep.push(new ArrayBuffer(1024 * 1024)); })();",
       "SCRIPT_RUNTIME_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto out = run(c.script);
    const auto elapsed = Clock::now() - started;
    // Much looser than the 1000 ms limit, because a long step inside the engine can carry a run
    // past the deadline before it is noticed.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    if (std::string(c.code) == "SCRIPT_TIMEOUT") {
      EXPECT_EQ(out.status, Status::Timeout) << error_message(out);
      EXPECT_EQ(error_code(out), "SCRIPT_TIMEOUT");
      EXPECT_EQ(error_message(out), "Script exceeded the 1000ms execution limit");
      EXPECT_EQ(out.error->kind, ScriptErrorKind::Timeout);
      // Checks the reported time against the limit from below: a timeout must not be reported
      // early.
      EXPECT_GE(out.duration_ms, 1000u);
    } else {
      EXPECT_EQ(out.status, Status::Failed) << error_message(out);
      EXPECT_EQ(error_code(out), c.code) << error_message(out);
    }
    expect_next_run_works();
  }
}

TEST(ScriptSandbox, CancellationStopsTheEngine) {
  core::CancelToken token;
  std::thread canceller([&] {
    // The pause gives the endless loop time to start, and 100 ms is well short of the 1000 ms
    // deadline, so cancellation gets there first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  const auto started = Clock::now();
  auto r = run_script(base_input(), "for (;;) {}", &token);
  // Must come before the assertions: a fatal one returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  canceller.join();
  // The handler looks at the token before the deadline: a cancelled run never becomes a timeout.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // Cancellation comes back as an error in place of an outcome, whereas a timeout is an outcome
  // with its own status. This is why the test calls run_script directly: the run helper would
  // count the error as a test failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::ApiCancelled);

  // The token stays cancelled, so even a script that would finish at once is turned down.
  auto again = run_script(base_input(), "1;", &token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::ErrorKind::ApiCancelled);
}

// ------------------------------------------------------------------ outcomes

TEST(ScriptSandbox, ThrowKeepsWhatTheScriptDid) {
  // Makes one change of each kind before throwing. The checks below expect all of them in the
  // outcome: an exception ends the script but doesn't undo its work.
  auto out = run("pm.request.headers.upsert({key: 'X-Trace', value: 'on'});\n"
                 "pm.environment.set('region', 'eu');\n"
                 "console.log('working');\n"
                 "pm.test('kept', () => {});\n"
                 "throw new Error('boom');");
  EXPECT_EQ(out.status, Status::Failed);
  EXPECT_EQ(error_code(out), "SCRIPT_RUNTIME_ERROR");
  EXPECT_EQ(out.error->kind, ScriptErrorKind::Runtime);
  // rfind with position 0 looks at the start of the string alone, so this is a "starts with" test.
  // What follows the first line is a stack trace.
  EXPECT_EQ(error_message(out).rfind("Error: boom\n", 0), 0u) << error_message(out);
  EXPECT_NE(error_message(out).find("eval_script"), std::string::npos);
  EXPECT_TRUE(out.environment_changed);
  // The Accept header from the input plus the new one, which was added at the end.
  ASSERT_EQ(out.request.headers.size(), 2u);
  EXPECT_EQ(out.request.headers[1], (KeyValue{"X-Trace", "on", true}));
  EXPECT_EQ(out.environment.back(), (ScriptVariable{"region", "eu", true}));
  EXPECT_EQ(out.console.size(), 1u);
  EXPECT_EQ(out.tests.size(), 1u);
}

TEST(ScriptSandbox, ExceptionTexts) {
  struct Case {
    const char* script;
    const char* expected_prefix;
  };
  // A thrown value that isn't an Error gets the engine's generic wording, with strings in quotes
  // and objects reduced to [object]. A TypeError is still printed with "Error:". Redaction runs on
  // the final text: a known secret is replaced in place, while a label such as PASSWORD= replaces
  // the whole message, stack trace included.
  const Case cases[] = {
      {"throw 'plain';", "Exception generated by quickjs: \"plain\"\n"},
      {"throw 42;", "Exception generated by quickjs: 42\n"},
      {"throw {a: 1};", "Exception generated by quickjs: [object]\n"},
      {"throw new TypeError('typed');", "Error: typed\n"},
      {"throw new Error('key sup3r-s3cret leaked');", "Error: key [REDACTED] leaked\n"},
      {"throw new Error('PASSWORD=x');", "Script error contained sensitive data and was redacted"},
      {"null.x;", "Error: cannot read property 'x' of null\n"},
  };
  for (const Case& c : cases) {
    auto out = run(c.script);
    EXPECT_EQ(error_code(out), "SCRIPT_RUNTIME_ERROR") << c.script;
    EXPECT_EQ(error_message(out).rfind(c.expected_prefix, 0), 0u) << c.script << " -> " << error_message(out);
  }
}

TEST(ScriptSandbox, CollectorFailuresAndInvalidOutput) {
  // A number in the header list gives a result that can't be read as a document. Nothing of it can
  // be used, so even the console line written before is lost.
  auto broken = run("console.log('lost'); pm.request.headers.push(5);");
  EXPECT_EQ(broken.status, Status::Failed);
  EXPECT_EQ(error_code(broken), "SCRIPT_OUTPUT_ERROR");
  EXPECT_TRUE(broken.console.empty());
  EXPECT_EQ(broken.request, base_input().request);

  // Setting the body itself to null breaks the result, while {raw: null}, as used in the input
  // limit test, is the accepted way to drop it.
  auto null_body = run("pm.request.body = null;");
  EXPECT_EQ(error_code(null_body), "SCRIPT_OUTPUT_ERROR");

  // This result can be read but breaks a rule of validate_output. The console line is therefore
  // kept, while the request falls back to the input.
  auto blank_url = run("console.log('seen'); pm.request.url = '   ';");
  EXPECT_EQ(blank_url.status, Status::Failed);
  EXPECT_EQ(error_code(blank_url), "SCRIPT_OUTPUT_INVALID");
  EXPECT_EQ(blank_url.error->kind, ScriptErrorKind::Validation);
  EXPECT_EQ(error_message(blank_url), "pre-request script produced an empty URL");
  EXPECT_EQ(blank_url.request, base_input().request);
  ASSERT_EQ(blank_url.console.size(), 1u);
  EXPECT_EQ(blank_url.console[0].message, "seen");
  EXPECT_FALSE(blank_url.environment_changed);
}

// ------------------------------------------------------------------ console and tests

TEST(ScriptSandbox, ConsoleLineLimitsCountUtf16Units) {
  // The lengths are UTF-16 units, as JavaScript counts them, so a character outside the basic
  // plane counts as two.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::size_t> lengths;  // UTF-16 lengths of the kept lines
    std::string last_suffix;
  };
  // A line holds 8192 units, and a run holds 65536, which is eight full lines. The suffix is 12
  // units and counts toward the length, so a cut line keeps 8180 units of text. Seven full lines
  // and one of 8000 make 65344: the next line gets the last 192 and "f" is dropped. With 8186 in
  // place of 8000 just 6 units remain, room for half of the suffix and no text.
  const Case cases[] = {
      {"8192 units kept", "console.log('a'.repeat(8192));", {8192}, "aaaa"},
      {"8193 units cut", "console.log('a'.repeat(8193));", {8192}, "a [truncated]"},
      {"10000 units cut", "console.log('a'.repeat(10000));", {8192}, "a [truncated]"},
      {"4096 astral characters kept", "console.log('\\u{1F600}'.repeat(4096));", {8192}, "\U0001F600"},
      {"4097 astral characters cut", "console.log('\\u{1F600}'.repeat(4097));", {8192}, "\U0001F600 [truncated]"},
      {"total reached exactly", "for (let i = 0; i < 9; i++) console.log('b'.repeat(8192));",
       std::vector<std::size_t>(8, 8192), "b"},
      {"line cut to what remains",
       "for (let i = 0; i < 7; i++) console.log('c'.repeat(8192));"
       "console.log('d'.repeat(8000)); console.log('e'.repeat(1000)); console.log('f');",
       {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8000, 192},
       "e [truncated]"},
      {"only a piece of the suffix fits",
       "for (let i = 0; i < 7; i++) console.log('c'.repeat(8192));"
       "console.log('d'.repeat(8186)); console.log('e'.repeat(50));",
       {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8186, 6},
       " [trun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.script);
    ASSERT_EQ(out.status, Status::Success) << error_message(out);
    // Fatal because the loop below indexes both lists by the same position.
    ASSERT_EQ(out.console.size(), c.lengths.size());
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(core::text::utf16_length(out.console[i].message), c.lengths[i]) << i;
      EXPECT_EQ(out.console[i].sequence, i);
    }
    const std::string& last = out.console.back().message;
    EXPECT_EQ(last.substr(last.size() - c.last_suffix.size()), c.last_suffix);
  }
}

TEST(ScriptSandbox, ConsoleKeeps100Lines) {
  auto out = run("for (let i = 0; i < 101; i++) console.warn(i);");
  ASSERT_EQ(out.console.size(), 100u);
  EXPECT_EQ(out.console[99].message, "99");
  EXPECT_EQ(out.console[99].sequence, 99u);
  EXPECT_EQ(out.console[0].level, ScriptConsoleLevel::Warn);
}

TEST(ScriptSandbox, LoneSurrogatesComeBackAsReplacementCharacters) {
  // The leading "a" shifts the pairs by one unit, so the cut splits one: 8180 units hold the "a",
  // 4089 whole pairs and the first half of another. That half can't be written as UTF-8 and
  // becomes U+FFFD.
  auto out = run("console.log('a' + '\\u{1F600}'.repeat(5000)); pm.variables.set('k', '\\udc00x\\ud800');");
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  ASSERT_EQ(out.console.size(), 1u);
  const std::string& line = out.console[0].message;
  EXPECT_EQ(core::text::utf16_length(line), 8192u);
  // 15 bytes: three for U+FFFD in UTF-8 and twelve for the ASCII suffix.
  EXPECT_EQ(line.substr(line.size() - 15), "\uFFFD [truncated]");
  EXPECT_EQ(variable(out, "k"), "\uFFFDx\uFFFD");
}

TEST(ScriptSandbox, ConsoleDisplayForms) {
  struct Case {
    const char* args;
    const char* line;
  };
  // Values under sensitive keys are hidden at any depth shown here, also under a "__proto__" key.
  // An object met a second time prints as [Circular] even without a real cycle. A string holding
  // JSON is parsed and written again, which drops the leading blank and turns 1.50 into 1.5; one
  // that doesn't parse has just the known secrets replaced. A function prints as nothing, which
  // leaves the blank before "x".
  const Case cases[] = {
      {"{authorization: 1, nested: {apiKey: 2}, list: [1, 2]}",
       R"({"authorization":"[REDACTED]","nested":{"apiKey":"[REDACTED]"},"list":[1,2]})"},
      {"(() => { const c = {z: 1}; return {a: c, b: c}; })()", R"({"a":{"z":1},"b":"[Circular]"})"},
      {"{a: {b: {c: {d: {e: {f: 1}}}}}}", R"({"a":{"b":{"c":{"d":{"e":"[Max depth]"}}}}})"},
      {"'{not json sup3r-s3cret'", "{not json [REDACTED]"},
      {"' {\"password\": \"x\", \"n\": 1.50}'", R"({"password":"[REDACTED]","n":1.5})"},
      {"'a', 1, true, null, undefined", "a 1 true null undefined"},
      {"() => 1, 'x'", " x"},
      {"10n", "10"},
      {"JSON.parse('{\"__proto__\": {\"token\": 1}}')", R"({"__proto__":{"token":"[REDACTED]"}})"},
  };
  for (const Case& c : cases) {
    auto out = run(std::string("console.error(") + c.args + ");");
    ASSERT_EQ(out.status, Status::Success) << c.args << ": " << error_message(out);
    ASSERT_EQ(out.console.size(), 1u) << c.args;
    EXPECT_EQ(out.console[0].message, c.line) << c.args;
    EXPECT_EQ(out.console[0].level, ScriptConsoleLevel::Error);
  }
}

TEST(ScriptSandbox, TestsAndExpectations) {
  // The "property" line nests two expectations because have.property returns the value it found,
  // which the outer one then compares with 5.
  auto out = run("pm.test('equal', () => pm.expect(1).to.equal(1));\n"
                 "pm.test('not equal', () => pm.expect('a').to.equal('b'));\n"
                 "pm.test('eql', () => pm.expect({a: [1, {b: 2}]}).to.eql({a: [1, {b: 2}]}));\n"
                 "pm.test('not eql', () => pm.expect([1]).to.eql({0: 1}));\n"
                 "pm.test('ok', () => pm.expect(0).to.be.ok);\n"
                 "pm.test('property', () => pm.expect(pm.expect({x: 5}).to.have.property('x')).to.equal(5));\n"
                 "pm.test('no property', () => pm.expect({}).to.have.property('y'));\n"
                 "pm.test('async', async () => {});\n"
                 "pm.test('not a function', 5);\n"
                 "pm.test('thrown string', () => { throw 'sup3r-s3cret'; });\n");
  // Seven of the ten tests fail, yet the run succeeds: pm.test catches what its callback throws
  // and records it as that test's result.
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  struct Expected {
    const char* name;
    bool passed;
    std::optional<std::string> message;
  };
  // In the order of the calls above, since results are matched by position. An async callback is
  // recorded as a failure even though its body is empty, and a thrown secret is redacted here just
  // as it is in error messages.
  const Expected expected[] = {
      {"equal", true, std::nullopt},
      {"not equal", false, "expected a to equal b"},
      {"eql", true, std::nullopt},
      {"not eql", false, R"(expected [1] to deeply equal {"0":1})"},
      {"ok", false, "expected 0 to be truthy"},
      {"property", true, std::nullopt},
      {"no property", false, "expected value to have property y"},
      {"async", false, "Async tests are not supported"},
      {"not a function", false, "not a function"},
      {"thrown string", false, "[REDACTED]"},
  };
  ASSERT_EQ(out.tests.size(), std::size(expected));
  for (std::size_t i = 0; i < out.tests.size(); ++i) {
    EXPECT_EQ(out.tests[i].name, expected[i].name);
    EXPECT_EQ(out.tests[i].passed, expected[i].passed) << expected[i].name;
    EXPECT_EQ(out.tests[i].error_message, expected[i].message) << expected[i].name;
  }
}

TEST(ScriptSandbox, TestCountLimit) {
  auto hundred = run("for (let i = 0; i < 100; i++) pm.test('t' + i, () => {});");
  EXPECT_EQ(hundred.status, Status::Success);
  EXPECT_EQ(hundred.tests.size(), 100u);

  // Test 101 throws inside the script and so ends it, unlike a surplus console line, which is
  // dropped while the script goes on. The hundred tests recorded before it are kept.
  auto over = run("for (let i = 0; i < 101; i++) pm.test('t' + i, () => {});");
  EXPECT_EQ(over.status, Status::Failed);
  EXPECT_EQ(error_code(over), "SCRIPT_RUNTIME_ERROR");
  EXPECT_EQ(error_message(over).rfind("Error: Script test count limit exceeded\n", 0), 0u) << error_message(over);
  ASSERT_EQ(over.tests.size(), 100u);
  EXPECT_EQ(over.tests[99].name, "t99");
}

// ------------------------------------------------------------------ script API

TEST(ScriptSandbox, EnvironmentAndVariables) {
  auto out =
      run("pm.environment.set('  token ', 5);\n"
          "pm.variables.set('got', String(pm.environment.get('  token ')) + '|' + pm.environment.get('token'));\n"
          "pm.variables.set('disabled', String(pm.environment.get('off')));\n"
          "pm.environment.unset('never-there');\n"
          "pm.environment.set('host', 'changed');\n"
          "pm.variables.set('fallback', pm.variables.get('host'));\n");
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  EXPECT_TRUE(out.environment_changed);
  // set() trims the key but get() doesn't: the padded name finds nothing, while "token" finds the
  // value, stored as the text "5".
  EXPECT_EQ(variable(out, "got"), "undefined|5");
  EXPECT_EQ(variable(out, "disabled"), "undefined");
  EXPECT_EQ(variable(out, "fallback"), "changed");
  // An existing variable keeps its place when it gets a new value, a new one goes to the end, and
  // the disabled one comes back untouched.
  EXPECT_EQ(out.environment,
            (std::vector<ScriptVariable>{{"host", "changed", true}, {"off", "x", false}, {"token", "5", true}}));

  // unset() marks the environment as changed even when there was nothing to remove. Setting a
  // temporary variable doesn't, as the next run shows.
  auto unset_only = run("pm.environment.unset('nothing');");
  EXPECT_TRUE(unset_only.environment_changed);
  auto read_only = run("pm.environment.get('host'); pm.variables.set('a', 'b');");
  EXPECT_FALSE(read_only.environment_changed);

  // A disabled temporary variable falls back to the environment.
  ScriptRunInput in = base_input();
  in.variables = {{"host", "temp-host", false}};
  expect_values({{"pm.variables.get('host')", "api.example.test"},
                 {"pm.variables.set(' ', 1)", "throws Error: Variable name cannot be empty"},
                 {"pm.environment.unset('')", "throws Error: Variable name cannot be empty"}},
                in);

  // The variables are still in the input, but no environment is marked as active: reading works
  // and writing throws.
  ScriptRunInput no_env = base_input();
  no_env.has_environment = false;
  expect_values({{"pm.environment.get('host')", "api.example.test"},
                 {"pm.environment.set('a', 1)", "throws Error: No active workspace environment is selected"},
                 {"pm.environment.unset('host')", "throws Error: No active workspace environment is selected"}},
                no_env);
}

TEST(ScriptSandbox, RequestHeaders) {
  ScriptRunInput in = base_input();
  // One disabled header, and two that differ just in letter case, to show which of them each call
  // touches.
  in.request.headers = {{"Content-Type", "text/plain", false}, {"X-A", "1", true}, {"x-a", "2", true}};
  auto out = run("pm.request.headers.upsert({key: 'content-type', value: 1});\n"
                 "pm.request.headers.upsert({key: ' X-New ', value: null});\n"
                 "pm.variables.set('xa', pm.request.headers.get('X-a'));\n"
                 "pm.request.method = 'POST'; pm.request.url = 'https://other.test/'; pm.request.body = {raw: 'b'};\n",
                 in);
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  // upsert finds a header without regard to case and replaces it in place, taking the new spelling
  // and enabling it again. A new key is trimmed and added at the end, and a null value becomes an
  // empty string.
  EXPECT_EQ(out.request.headers,
            (std::vector<KeyValue>{
                {"content-type", "1", true}, {"X-A", "1", true}, {"x-a", "2", true}, {"X-New", "", true}}));
  EXPECT_EQ(variable(out, "xa"), "1");
  EXPECT_EQ(out.request.method, "POST");
  EXPECT_EQ(out.request.url, "https://other.test/");
  EXPECT_EQ(out.request.body_raw, "b");

  // remove() takes out both spellings of X-A, whereas get() above returned the first match.
  auto removed = run("pm.request.headers.remove('x-A');", in);
  EXPECT_EQ(removed.request.headers, (std::vector<KeyValue>{{"Content-Type", "text/plain", false}}));
  // The list can be emptied through its length although the headers property can't be assigned, as
  // the first check below shows.
  auto emptied = run("pm.request.headers.length = 0;", in);
  EXPECT_TRUE(emptied.request.headers.empty());

  // get() skips disabled headers, so Content-Type reads as undefined. The input is in the
  // pre-request phase, where there is no response to look at.
  expect_values({{"(pm.request.headers = [], 'assigned')", "throws TypeError: 'headers' is read-only"},
                 {"pm.request.headers.upsert(null)", "throws Error: Header upsert requires { key, value }"},
                 {"pm.request.headers.upsert({key: '  '})", "throws Error: Header key cannot be empty"},
                 {"pm.request.headers.get('content-type')", "undefined"},
                 {"pm.response", "undefined"},
                 {"pm.response.code", "throws TypeError: cannot read property 'code' of undefined"}},
                in);
}

TEST(ScriptSandbox, Response) {
  ScriptRunInput in = base_input();
  in.phase = ScriptPhase::PostResponse;
  in.response = ScriptResponseContext::create(201, "Created", 7, {{"Content-Type", "application/json", true}},
                                              R"({"id": 7, "tags": ["a"]})");
  // text() returns the body as it was received: 24 characters, blanks included. A re-serialized
  // body would be shorter.
  expect_values({{"pm.response.code", "201"},
                 {"pm.response.status", "Created"},
                 {"pm.response.responseTime", "7"},
                 {"pm.response.headers.get('content-type')", "application/json"},
                 {"pm.response.json().tags[0]", "a"},
                 {"pm.response.text().length", "24"},
                 {"Object.isFrozen(pm.response)", "true"}},
                in);

  // An empty body is still a body: text() returns it, while json() fails with the parser's own
  // message.
  in.response = ScriptResponseContext::create(200, "OK", 1, {}, "");
  expect_values({{"pm.response.text()", ""},
                 {"pm.response.json()", "throws Error: Response body is not valid JSON: unexpected end of input"}},
                in);

  in.response = ScriptResponseContext::create(200, "OK", 1, {}, std::string(kMaxResponseBodyBytes + 1, 'x'));
  // Both calls throw the stored reason. Returning an empty text instead would hide from the script
  // that a body existed but was withheld.
  expect_values({{"pm.response.text()", "throws Error: Response body exceeds the 1048576 byte script limit"},
                 {"pm.response.json()", "throws Error: Response body exceeds the 1048576 byte script limit"}},
                in);
}

// ------------------------------------------------------------------ isolation

TEST(ScriptSandbox, BlockedGlobalsAndEscapes) {
  std::vector<std::pair<std::string, std::string>> cases;
  // typeof gives "undefined" for an unknown name without throwing, so this loop can't tell a
  // missing global from one fixed to undefined. The next loop does that for some of them.
  for (const char* name : {"require",
                           "process",
                           "fetch",
                           "WebSocket",
                           "window",
                           "document",
                           "navigator",
                           "setTimeout",
                           "setInterval",
                           "queueMicrotask",
                           "Promise",
                           "eval",
                           "Function",
                           "std",
                           "os",
                           "scriptArgs",
                           "print",
                           "load",
                           "__OSTREL_INPUT_JSON",
                           "__ostrelExport"}) {
    cases.push_back({std::string("typeof ") + name, "undefined"});
  }
  // These names exist as read-only and undefined. Assigning to one throws instead of being
  // ignored, so a script can't put its own value there.
  for (const char* name : {"fetch", "Promise", "Function", "require"}) {
    cases.push_back(
        {std::string("(") + name + " = 1, 'assigned')", std::string("throws TypeError: '") + name + "' is read-only"});
  }
  cases.push_back({"(globalThis.eval = 1, 'assigned')", "throws TypeError: 'eval' is read-only"});
  // Removing the global names wouldn't be enough, because functions, generators and async
  // functions reach their constructors through the prototype chain, and such a constructor
  // compiles strings into code. These paths must give undefined, and the property can't be defined
  // again. The last entry checks that ordinary built-ins still work.
  const std::pair<std::string, std::string> escapes[] = {
      {"typeof (() => 1).constructor", "undefined"},
      {"typeof (function () {}).constructor", "undefined"},
      {"typeof Object.getPrototypeOf(function* () {}).constructor", "undefined"},
      {"typeof Object.getPrototypeOf(async function () {}).constructor", "undefined"},
      {"typeof Object.getPrototypeOf(async function* () {}).constructor", "undefined"},
      {"typeof [].constructor.constructor", "undefined"},
      {"typeof globalThis.constructor.constructor", "undefined"},
      {"typeof Reflect.getPrototypeOf(Math.max).constructor", "undefined"},
      {"typeof pm.test.constructor", "undefined"},
      {"typeof (function* () {})().constructor.constructor", "undefined"},
      {"(Object.defineProperty(Object.getPrototypeOf(Math.max), 'constructor', {value: 1}), 'redefined')",
       "throws TypeError: property is not configurable"},
      {"(globalThis.pm = 1, 'assigned')", "throws TypeError: 'pm' is read-only"},
      {"(delete globalThis.console, 'deleted')", "throws TypeError: could not delete property"},
      {"Object.isFrozen(pm) && Object.isFrozen(console) && Object.isFrozen(pm.environment)", "true"},
      {"typeof Math.max(1, 2) + typeof new Map() + typeof JSON.parse('1') + typeof /x/.exec('x')",
       "numberobjectnumberobject"},
  };
  cases.insert(cases.end(), std::begin(escapes), std::end(escapes));
  expect_values(cases, base_input());
}

TEST(ScriptSandbox, PendingJobsNeverRun) {
  // The Promise global is hidden, but an async function still returns a promise, and its
  // constructor leads there. Callbacks can thus be queued, yet the run ends without working
  // through the queue, so neither "then" nor "await" is set. "sync" shows that the script itself
  // ran to its end.
  auto out = run("const P = (async () => {})().constructor;\n"
                 "P.resolve(1).then(() => pm.variables.set('then', 'ran'));\n"
                 "(async () => { await null; pm.variables.set('await', 'ran'); })();\n"
                 "pm.variables.set('sync', typeof P);");
  ASSERT_EQ(out.status, Status::Success) << error_message(out);
  EXPECT_EQ(variable(out, "sync"), "function");
  EXPECT_EQ(variable(out, "then"), "<absent>");
  EXPECT_EQ(variable(out, "await"), "<absent>");
}

TEST(ScriptSandbox, RunsShareNothing) {
  // What a run leaves behind, however it ends, is not there for the next run.
  const std::string leave = "globalThis.leftover = 1; Object.prototype.polluted = 1; var declared = 2; "
                            "let lexical = 3; Symbol.prototype.marked = 1; ";
  // The ways a run can end: normally, with built-ins replaced, with a job still queued, by an
  // exception, by stack overflow and by the deadline. The last one takes the full second.
  const std::string endings[] = {
      "",
      "Array.prototype.push = () => 0; JSON.stringify = () => '{}'; String.prototype.trim = null; "
      "Object.freeze(Object.prototype);",
      "(async () => { await null; globalThis.later = 1; })(); Promise.resolve && 0;",
      "throw new Error('stop');",
      "function f(n) { return 1 + f(n + 1); } f(0);",
      "for (;;) {}",
  };
  for (const std::string& ending : endings) {
    SCOPED_TRACE(ending);
    (void)run(leave + ending);
    // [1].push(2) returns the new length, 2. Had the replaced push survived, it would return 0;
    // the JSON.stringify and trim lines likewise look for the replacements made above.
    expect_values({{"typeof leftover", "undefined"},
                   {"typeof ({}).polluted", "undefined"},
                   {"typeof declared", "undefined"},
                   {"typeof lexical", "undefined"},
                   {"typeof later", "undefined"},
                   {"typeof Symbol.for('x').marked", "undefined"},
                   {"[1].push(2)", "2"},
                   {"JSON.stringify({a: 1})", "{\"a\":1}"},
                   {"typeof ''.trim", "function"},
                   {"Object.isFrozen(Object.prototype)", "false"}},
                  base_input());
  }
}

// A caller thread with a small stack hands the engine to a worker of its own.
TEST(ScriptSandbox, SmallStackCallerUsesAWorker) {
  // Carries the results out of the thread. It lives on the test's stack, which holds because the
  // test joins the thread before it returns.
  struct Job {
    ScriptRunOutcome deep;
    ScriptRunOutcome fine;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // std::thread offers no way to choose a stack size, hence the plain pthread calls.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // Without captures the lambda converts to the function pointer that pthread_create takes, so the
  // job travels through the untyped argument.
  auto body = [](void* opaque) -> void* {
    auto* j = static_cast<Job*>(opaque);
    j->deep = run("function f(n) { return 1 + f(n + 1); } f(0);");
    j->fine = run("pm.variables.set('n', 'ok');");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  // The attributes are read when the thread is created, so they can be released while it is still
  // running.
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // On 256 KiB the endless recursion must still end as a script error and not overflow the
  // caller's own stack. The second run shows that the same thread can go on using the sandbox.
  EXPECT_EQ(error_code(job.deep), "SCRIPT_RUNTIME_ERROR");
  EXPECT_NE(error_message(job.deep).find("stack overflow"), std::string::npos);
  EXPECT_EQ(variable(job.fine, "n"), "ok");
}

TEST(ScriptSandbox, ConcurrentRunsAreIndependent) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never moves its elements. A thread writes just
  // its own slot, which needs no lock.
  std::vector<ScriptRunOutcome> outs(4);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // i is captured by value because the loop changes it while the threads are running. The i
    // inside the script text is a separate JavaScript variable.
    threads.emplace_back([&, i] {
      outs[i] = run("for (let i = 0; i < 20000; i++) {} pm.variables.set('n', '" + std::to_string(i) + "');");
    });
  }
  // Joining comes before reading: it guarantees that the writes to outs are finished and visible
  // here.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i].status, Status::Success);
    // Each script stored its own number, so results mixed up between runs would show as a wrong
    // value.
    EXPECT_EQ(variable(outs[i], "n"), std::to_string(i));
  }
}

}  // namespace
}  // namespace ostrel::http::script_runtime
