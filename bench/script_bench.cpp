// One request-script run with a fresh runtime and the prelude, against evaluating the same
// script in a bare engine runtime without the prelude; both include runtime creation.
// Each benchmark reports the median and p99 of 1,000 single runs as counters (µs); the
// side-by-side one alternates both in each iteration and reports their ratio.
#include <benchmark/benchmark.h>
#include <quickjs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/http/script_runtime.hpp"

namespace sr = ostrel::http::script_runtime;

namespace {

using Clock = std::chrono::steady_clock;

// Plain computation: runs the same with and without the prelude.
constexpr const char* kPlainScript = "const items = [];\n"
                                     "for (let i = 0; i < 100; i++) items.push({id: i, name: 'item ' + i});\n"
                                     "const total = items.reduce((sum, item) => sum + item.id, 0);\n"
                                     "JSON.stringify(items).length + total;\n";

// A typical post-response script through the script API.
constexpr const char* kApiScript = "const body = pm.response.json();\n"
                                   "pm.test('status is 200', () => pm.expect(pm.response.code).to.equal(200));\n"
                                   "pm.test('has id', () => pm.expect(body).to.have.property('id'));\n"
                                   "pm.environment.set('lastId', body.id);\n"
                                   "console.log('seen', {id: body.id, token: 'x'});\n";

sr::ScriptRunInput bench_input() {
  sr::ScriptRunInput in;
  in.phase = sr::ScriptPhase::PostResponse;
  in.request = {"GET", "https://api.example.test/items/7", {{"Accept", "application/json", true}}, std::nullopt};
  in.response = sr::ScriptResponseContext::create(200, "OK", 12, {{"content-type", "application/json", true}},
                                                  R"({"id":7,"name":"seven","tags":["a","b"]})");
  in.environment = {{"host", "api.example.test", true}, {"token", "s3cret", true}};
  in.has_environment = true;
  in.redactions = {"s3cret"};
  return in;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& once) {
  std::vector<double> micros;
  micros.reserve(1000);
  for (auto _ : state) {
    const auto start = Clock::now();
    once();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "script benchmark: %s\n", what);
    std::abort();
  }
}

void BM_ScriptRunWithPrelude_Plain(benchmark::State& state) {
  const auto in = bench_input();
  timed(state, [&] {
    auto out = sr::run_script(in, kPlainScript);
    check(out && out->status == sr::ScriptExecutionStatus::Success, "plain script failed");
  });
}

void BM_ScriptRunWithPrelude_Api(benchmark::State& state) {
  const auto in = bench_input();
  timed(state, [&] {
    auto out = sr::run_script(in, kApiScript);
    check(out && out->status == sr::ScriptExecutionStatus::Success, "API script failed");
  });
}

// One run in the bare engine under the sandbox's limits: a fresh runtime and context, one eval.
void run_bare(const std::string& script) {
  JSRuntime* rt = JS_NewRuntime();
  JS_SetMemoryLimit(rt, sr::kMaxHeapBytes);
  JS_SetMaxStackSize(rt, sr::kMaxStackBytes);
  JSContext* ctx = JS_NewContext(rt);
  JSValue v = JS_Eval(ctx, script.c_str(), script.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  check(!JS_IsException(v), "bare script failed");
  JS_FreeValue(ctx, v);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

void BM_ScriptBareRuntime_Plain(benchmark::State& state) {
  const std::string script = kPlainScript;
  timed(state, [&] { run_bare(script); });
}

// The plain script with the prelude and in the bare engine, alternately in each iteration,
// so that both see the same load: the medians of both and their ratio (the goal is 1.5).
void BM_ScriptPreludeBesideBare_Plain(benchmark::State& state) {
  const auto in = bench_input();
  const std::string script = kPlainScript;
  std::vector<double> ours, bare;
  ours.reserve(1000);
  bare.reserve(1000);
  const auto micros = [](Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
  };
  for (auto _ : state) {
    auto start = Clock::now();
    auto out = sr::run_script(in, kPlainScript);
    ours.push_back(micros(start));
    check(out && out->status == sr::ScriptExecutionStatus::Success, "plain script failed");
    start = Clock::now();
    run_bare(script);
    bare.push_back(micros(start));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(bare.begin(), bare.end());
  if (ours.empty()) return;
  state.counters["ours_median_us"] = ours[ours.size() / 2];
  state.counters["bare_median_us"] = bare[bare.size() / 2];
  state.counters["ours_per_bare"] = ours[ours.size() / 2] / bare[bare.size() / 2];
}

// Runaway scripts: how long after the 1 s deadline the run really ends.
constexpr const char* kRunaways[] = {
    "for (;;) {}",
    "for (;;) { try { for (;;) {} } catch (e) {} }",
    "/(a+)+$/.test('a'.repeat(64) + 'b');",
    "const t = '[' + '1,'.repeat(300000) + '1]'; for (;;) { try { JSON.parse(t); } catch (e) {} }",
    "function f() { try { return f(); } catch (e) { return f(); } } f();",
    "(() => { const keep = []; for (;;) keep.push('x'.repeat(4096) + keep.length); })();",
    "Array.prototype.join.call({length: 2 ** 53 - 1}, '');",
};

void BM_ScriptRunaway(benchmark::State& state) {
  const auto in = bench_input();
  const char* script = kRunaways[state.range(0)];
  timed(state, [&] {
    auto out = sr::run_script(in, script);
    check(out && out->status != sr::ScriptExecutionStatus::Success, "runaway script succeeded");
  });
}

}  // namespace

BENCHMARK(BM_ScriptRunaway)->DenseRange(0, 6)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptRunWithPrelude_Plain)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptRunWithPrelude_Api)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptBareRuntime_Plain)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptPreludeBesideBare_Plain)->Iterations(1000)->Unit(benchmark::kMicrosecond);
