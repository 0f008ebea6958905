// JSON parse and write speed against nlohmann/json on a generated ~20 MB document.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace {

// Deterministic compact document whose keys are already in byte order, so our compact
// writer must give it back byte for byte.
std::string make_document(std::size_t target_bytes) {
  std::mt19937_64 rng(0x05713e1);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  const char* words[] = {
      "alpha",   "beta",       "gamma",     "delta",        "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      "path/to", "quote\\\"d", "tab\\tsep", "line\\nbreak", "\\u0001ctl",  "emoji \xf0\x9f\x98\x80"};
  auto word = [&] { return std::string(words[pick(std::size(words))]); };
  auto number = [&](std::string& out) {
    switch (pick(6)) {
      case 0:
        out += std::to_string(static_cast<std::int64_t>(rng() % 2000000) - 1000000);
        break;
      case 1:
        out += std::to_string(rng());
        break;
      case 2: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(rng() % 1000000) / 100.0);
        out += buf;
        break;
      }
      case 3: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(rng()) / 3.0);
        out += buf;
        break;
      }
      case 4:
        out += std::to_string(pick(10)) + "e" + std::to_string(pick(40));
        break;
      default:
        out += "-0.000" + std::to_string(pick(1000)) + "0";
    }
  };
  std::string out = "[";
  for (std::uint64_t id = 0; out.size() < target_bytes; ++id) {
    if (id > 0) out += ',';
    out += "{\"active\":";
    out += pick(2) ? "true" : "false";
    out += ",\"id\":" + std::to_string(id);
    out += ",\"meta\":{\"created\":\"2024-05-0" + std::to_string(1 + pick(9)) + "T12:00:00+00:00\",\"note\":";
    if (pick(3) == 0) {
      out += "null";
    } else {
      out += "\"" + word() + " " + word() + " " + word() + "\"";
    }
    out += ",\"scores\":[";
    const auto n = pick(8);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      number(out);
    }
    out += "]},\"name\":\"" + word() + "-" + std::to_string(id) + "\",\"price\":";
    number(out);
    out += ",\"tags\":[";
    const auto t = pick(4);
    for (std::uint64_t i = 0; i < t; ++i) {
      if (i > 0) out += ',';
      out += "\"" + word() + "\"";
    }
    out += "]}";
  }
  out += "]";
  return out;
}

const std::string& document() {
  static const std::string doc = make_document(20u << 20);
  return doc;
}

void BM_JsonParse_ostrel(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) {
      state.SkipWithError(v.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_JsonParse_nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_JsonDump_ostrel(benchmark::State& state) {
  const std::string& doc = document();
  const json::Value v = *json::parse(doc);
  for (auto _ : state) {
    std::string out = json::to_string(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_JsonDump_nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  const nlohmann::json v = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Parse plus compact write must give the document back byte for byte (number text included).
void BM_JsonRoundTrip_ostrel(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) {
      state.SkipWithError(v.error().to_string().c_str());
      return;
    }
    const std::string out = json::to_string(*v);
    if (out != doc) {
      std::size_t i = 0;
      while (i < out.size() && i < doc.size() && out[i] == doc[i]) ++i;
      std::fprintf(stderr, "round trip differs at byte %zu: ...%s\n", i, doc.substr(i, 40).c_str());
      state.SkipWithError("number text or layout did not survive the round trip");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_JsonParse/ostrel", BM_JsonParse_ostrel)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JsonParse/nlohmann", BM_JsonParse_nlohmann)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JsonDump/ostrel", BM_JsonDump_ostrel)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JsonDump/nlohmann", BM_JsonDump_nlohmann)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JsonRoundTrip/ostrel", BM_JsonRoundTrip_ostrel)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
