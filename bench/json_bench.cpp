// JSON parse and write speed against nlohmann/json and RapidJSON (numbers kept as text) on a
// generated ~20 MB record document and a ~4 MB document shaped like an API description.
// Each parse benchmark also reports the bytes allocated while parsing the document once
// ("alloc_bytes"): operator new for ours and nlohmann, a counting base allocator for RapidJSON.
// Compare libraries each in a process of its own (--benchmark_filter): glibc moves its trim
// and mmap thresholds with the frees it has seen, so a benchmark's time depends on which one
// ran before it in the same process.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace {

// Bytes requested through operator new on the thread while counting is on.
thread_local bool g_counting = false;
// A running total: frees are not subtracted, so it shows bytes requested and not peak use. Being
// per thread, it misses allocations made on other threads.
thread_local std::size_t g_counted = 0;

}  // namespace

// Replaces the global operator for the whole program; the default array forms forward here, while
// over-aligned types use other overloads and are not counted.
void* operator new(std::size_t n) {
  if (g_counting) g_counted += n;
  // malloc(0) may return null, which new must not do on success, so an empty request takes one
  // byte. It still counts as zero.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (the standard library's temporary buffers use it), so that every
// block freed here was taken by malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) g_counted += n;
  return std::malloc(n != 0 ? n : 1);
}
// The delete forms must stay paired with the malloc calls above; replacing new alone would leave
// blocks to be freed by a different allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Deterministic compact document whose keys are already in byte order, so our compact
// writer must give it back byte for byte.
std::string make_document(std::size_t target_bytes) {
  // The fixed seed repeats the same sequence on every run. pick() uses a plain remainder because
  // the results of the standard distributions differ between library implementations.
  std::mt19937_64 rng(0x05713e1);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // These are pieces of JSON text, already escaped, and are pasted between quotes as they are.
  // Each escape must be in the form our writer chooses, or the round trip would differ.
  const char* words[] = {
      "alpha",   "beta",       "gamma",     "delta",        "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      "path/to", "quote\\\"d", "tab\\tsep", "line\\nbreak", "\\u0001ctl",  "emoji \xf0\x9f\x98\x80"};
  auto word = [&] { return std::string(words[pick(std::size(words))]); };
  // Appends one of six spellings of a number. Several of them do not survive conversion to a
  // double and back as text, which is what the round trip tests.
  auto number = [&](std::string& out) {
    switch (pick(6)) {
      case 0:
        out += std::to_string(static_cast<std::int64_t>(rng() % 2000000) - 1000000);
        break;
      case 1:
        // Any unsigned 64-bit value, so up to 20 digits; many are too large for a signed integer
        // or for an exact double.
        out += std::to_string(rng());
        break;
      case 2: {
        char buf[32];
        // Keeps trailing zeros: 500 is written as 5.00 and 1234 as 12.34.
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(rng() % 1000000) / 100.0);
        out += buf;
        break;
      }
      case 3: {
        char buf[32];
        // Values reach about 6.1e18, so most come out in exponent form with a plus sign, such as
        // e+18.
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(rng()) / 3.0);
        out += buf;
        break;
      }
      case 4:
        out += std::to_string(pick(10)) + "e" + std::to_string(pick(40));
        break;
      default:
        // Ends in a zero that a shortest-form writer would drop: 42 gives -0.000420, and 0 gives
        // -0.00000, a negative zero.
        out += "-0.000" + std::to_string(pick(1000)) + "0";
    }
  };
  std::string out = "[";
  // The size is tested before each record, so the document passes the target by at most one record
  // and the closing bracket.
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
    // scores belongs to meta, after created and note; the "]}" below closes both. Members added
    // here must keep byte order at each level, or BM_JsonRoundTrip_ostrel fails.
    out += ",\"scores\":[";
    // From 0 to 7 numbers, so empty arrays occur too.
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

// Deterministic document shaped like an API description: deep objects, many short keys in
// no particular order, long descriptions and few numbers.
std::string make_api_document(std::size_t target_bytes) {
  std::mt19937_64 rng(0xa91d0c);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  const char* types[] = {"string", "integer", "boolean", "number", "array", "object"};
  const char* methods[] = {"get", "post", "put", "delete", "patch"};
  const char* words[] = {"the", "item", "identifier", "of", "returns", "a", "list", "page", "user", "caf\xc3\xa9"};
  auto sentence = [&] {
    std::string s;
    const auto n = 3 + pick(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += words[pick(std::size(words))];
    }
    return s;
  };
  auto schema = [&](std::string& out, std::uint64_t id) {
    out += "{\"type\":\"object\",\"required\":[\"id\",\"name\"],\"properties\":{";
    const auto n = 2 + pick(8);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      // Names count down, so three properties come as f3, f2, f1: deliberately not in byte order,
      // unlike make_document.
      out += "\"f" + std::to_string(n - i) + "\":{\"type\":\"" + types[pick(std::size(types))] +
             "\",\"description\":\"" + sentence() + "\"";
      if (pick(8) == 0) out += ",\"maximum\":" + std::to_string(pick(100000));
      // Picks from S0 up to the schema being written, so each reference names a schema that
      // exists; it may be the schema itself. The + 1 also keeps the remainder from dividing by
      // zero at id 0.
      if (pick(4) == 0) out += ",\"$ref\":\"#/components/schemas/S" + std::to_string(pick(id + 1)) + "\"";
      out += '}';
    }
    out += "},\"additionalProperties\":false}";
  };
  std::string out = "{\"openapi\":\"3.0.3\",\"info\":{\"title\":\"Generated\",\"version\":\"1.0.0\"},\"paths\":{";
  std::string schemas;
  // Paths and schemas grow together, one schema for each path, and their joint size is held
  // against the target. The schemas wait in a string of their own because they follow the paths in
  // the document.
  for (std::uint64_t id = 0; out.size() + schemas.size() < target_bytes; ++id) {
    if (id > 0) out += ',';
    out += "\"/r" + std::to_string(id) + "/{id}\":{";
    const auto m = 1 + pick(3);
    for (std::uint64_t k = 0; k < m; ++k) {
      if (k > 0) out += ',';
      out +=
          std::string("\"") + methods[(id + k) % std::size(methods)] + "\":{\"summary\":\"" + sentence() +
          "\",\"operationId\":\"op" + std::to_string(id) + "_" + std::to_string(k) + "\",\"tags\":[\"t" +
          std::to_string(pick(20)) +
          "\"],\"parameters\":[{\"name\":\"id\",\"in\":\"path\",\"required\":true,\"schema\":{\"type\":\"string\"}}],"
          "\"responses\":{\"200\":{\"description\":\"" +
          sentence() + "\",\"content\":{\"application/json\":{\"schema\":{\"$ref\":\"#/components/schemas/S" +
          std::to_string(id) + "\"}}}},\"404\":{\"description\":\"not found\"}}}";
    }
    out += '}';
    if (id > 0) schemas += ',';
    schemas += "\"S" + std::to_string(id) + "\":";
    schema(schemas, id);
  }
  out += "},\"components\":{\"schemas\":{" + schemas + "}}}";
  return out;
}

// Generated on the first call and kept, about 21 million bytes. The benchmarks call it before
// their loops, so generation is never timed.
const std::string& document() {
  static const std::string doc = make_document(20u << 20);
  return doc;
}

const std::string& api_document() {
  static const std::string doc = make_api_document(4u << 20);
  return doc;
}

// RapidJSON allocator that counts the bytes it hands out.
std::atomic<std::size_t> g_rapid_counted{0};
// Has the members RapidJSON expects of a base allocator. RapidDocument uses it for both the value
// pool and the parse stack, so both are in the count.
struct CountingCrt {
  // Tells RapidJSON that memory from here has to be given back through Free.
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    g_rapid_counted.fetch_add(size, std::memory_order_relaxed);
    return std::malloc(size);
  }
  void* Realloc(void* p, std::size_t, std::size_t size) {
    if (size == 0) {
      std::free(p);
      return nullptr;
    }
    // Counts the whole new size, even if the block grows in place: going from 1,000 to 1,500 bytes
    // adds 2,500 in all. A container growing through operator new is counted the same way.
    g_rapid_counted.fetch_add(size, std::memory_order_relaxed);
    return std::realloc(p, size);
  }
  static void Free(void* p) { std::free(p); }
};
using RapidDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingCrt>, CountingCrt>;
// RapidJSON does not check UTF-8 unless asked. Numbers are stored as their text and not converted.
constexpr unsigned kRapidFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Not an in-situ parse: strings are copied into d, and doc stays unchanged for the next iteration.
bool rapid_parse(RapidDocument& d, const std::string& doc) {
  d.Parse<kRapidFlags>(doc.data(), doc.size());
  return !d.HasParseError();
}

// Returns the bytes f requests on this thread, temporaries included. The total restarts at zero on
// each call, so calls must not be nested.
template <class F>
std::size_t counted_new_bytes(F&& f) {
  g_counted = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_counted;
}

using DocumentFn = const std::string& (*)();

void parse_ostrel(benchmark::State& state, DocumentFn which) {
  // Fetched before the loop, since the first call may have to generate the document.
  const std::string& doc = which();
  for (auto _ : state) {
    // v is destroyed at the end of each iteration, so the time covers freeing the tree as well as
    // building it; the other two parsers are timed the same way.
    auto v = json::parse(doc);
    if (!v) {
      state.SkipWithError(v.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  // One extra parse outside the loop, so the figure is for a single parse and does not depend on
  // the iteration count.
  state.counters["alloc_bytes"] = static_cast<double>(counted_new_bytes([&] {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }));
}

void parse_nlohmann(benchmark::State& state, DocumentFn which) {
  const std::string& doc = which();
  for (auto _ : state) {
    // Throws on bad input, so there is no result to check. It converts numbers to integers or
    // doubles, work that RapidJSON is told to skip here.
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["alloc_bytes"] = static_cast<double>(counted_new_bytes([&] {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }));
}

void parse_rapidjson(benchmark::State& state, DocumentFn which) {
  const std::string& doc = which();
  for (auto _ : state) {
    // A new document each time; reusing one would keep memory from the previous parse and hide
    // part of the allocation cost.
    RapidDocument d;
    if (!rapid_parse(d, doc)) {
      state.SkipWithError("RapidJSON parse failed");
      return;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  // The timed loop has been adding to this counter as well, so it is cleared before the one parse
  // that is reported.
  g_rapid_counted = 0;
  {
    RapidDocument d;
    (void)rapid_parse(d, doc);
    benchmark::DoNotOptimize(d);
  }
  state.counters["alloc_bytes"] = static_cast<double>(g_rapid_counted.load());
}

void dump_ostrel(benchmark::State& state, DocumentFn which) {
  const std::string& doc = which();
  // Parsed once outside the loop, so only writing is timed. The dereference relies on the
  // generated document being valid.
  const json::Value v = *json::parse(doc);
  for (auto _ : state) {
    std::string out = json::to_string(v);
    benchmark::DoNotOptimize(out);
  }
  // The rate uses the size of the input and not of the output. The three writers produce different
  // texts, and a common size keeps their rates comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void dump_nlohmann(benchmark::State& state, DocumentFn which) {
  const std::string& doc = which();
  const nlohmann::json v = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// RapidJSON keeps numbers parsed as text as strings, so its output quotes them.
void dump_rapidjson(benchmark::State& state, DocumentFn which) {
  const std::string& doc = which();
  RapidDocument d;
  if (!rapid_parse(d, doc)) {
    state.SkipWithError("RapidJSON parse failed");
    return;
  }
  for (auto _ : state) {
    // Starts empty each time, so growing the buffer is timed, as it is for the strings the other
    // writers return.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Parse plus compact write must give the document back byte for byte (number text included).
void BM_JsonRoundTrip_ostrel(benchmark::State& state) {
  // Uses the record document only: the API one has keys out of byte order and would not come back
  // the same.
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) {
      state.SkipWithError(v.error().to_string().c_str());
      return;
    }
    const std::string out = json::to_string(*v);
    // Compared on every iteration, so the time includes the comparison along with parse and write.
    if (out != doc) {
      std::size_t i = 0;
      while (i < out.size() && i < doc.size() && out[i] == doc[i]) ++i;
      // i never exceeds doc.size(), so substr cannot throw; if the output merely has extra bytes
      // at the end, the excerpt is empty.
      std::fprintf(stderr, "round trip differs at byte %zu: ...%s\n", i, doc.substr(i, 40).c_str());
      state.SkipWithError("number text or layout did not survive the round trip");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Runs during static initialization, before main, as the BENCHMARK macro does. Nothing reads the
// value; it exists for its initializer.
[[maybe_unused]] const bool registered = [] {
  struct Doc {
    const char* prefix;
    // A function and not the text, so registering builds no document and a filtered run generates
    // only those it uses.
    DocumentFn fn;
  };
  struct Lib {
    const char* name;
    void (*parse)(benchmark::State&, DocumentFn);
    void (*dump)(benchmark::State&, DocumentFn);
  };
  // The prefix goes between benchmark and library name, giving BM_JsonParse/ostrel and
  // BM_JsonParse/api/ostrel.
  const Doc docs[] = {{"", document}, {"api/", api_document}};
  const Lib libs[] = {{"ostrel", parse_ostrel, dump_ostrel},
                      {"rapidjson", parse_rapidjson, dump_rapidjson},
                      {"nlohmann", parse_nlohmann, dump_nlohmann}};
  // Two documents, three libraries and two directions make twelve benchmarks; the round trip below
  // is the thirteenth.
  for (const Doc& d : docs) {
    for (const Lib& l : libs)
      benchmark::RegisterBenchmark((std::string("BM_JsonParse/") + d.prefix + l.name).c_str(), l.parse, d.fn)
          ->Unit(benchmark::kMillisecond);
    for (const Lib& l : libs)
      benchmark::RegisterBenchmark((std::string("BM_JsonDump/") + d.prefix + l.name).c_str(), l.dump, d.fn)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_JsonRoundTrip/ostrel", BM_JsonRoundTrip_ostrel)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
