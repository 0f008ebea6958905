// Envelope seal and open of a 32 MiB payload (PBKDF2-HMAC-SHA256 600000 iterations plus
// AES-256-GCM, base64 and JSON), side by side with the same work in Python's cryptography
// package (bench/secret_envelope_bench.py; the interpreter is OSTREL_BENCH_PYTHON or python3).
// The benchmark's time is ours; the counters give both means and ours/python (goal <= 1).
#include <benchmark/benchmark.h>

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/secrets/backup.hpp"
#include "ostrel_build_paths.hpp"

namespace {

namespace backup = ostrel::secrets::backup;
using Clock = std::chrono::steady_clock;

// Goes straight into our calls and, through a file, to the Python script; the file holds exactly
// these bytes, with no newline at the end.
constexpr std::string_view kPassword = "bench password of some length";

// Temporary folder owned by one benchmark function: the destructor removes it with its files on
// every return, the early ones after SkipWithError included.
class BenchFiles {
 public:
  BenchFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-envelope-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; dir_ takes
    // the name only on success and otherwise stays empty, which the destructor checks.
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~BenchFiles() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are flushed
    // before another process opens the path.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  std::filesystem::path dir_;
};

// Filled on the first call and kept for the whole process, so both benchmarks use the same bytes;
// each makes that first call ahead of its timed span.
const std::string& payload() {
  static const std::string data = [] {
    std::string d(backup::kMaxPayloadBytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(d.data()), static_cast<int>(d.size()));
    return d;
  }();
  return data;
}

// Seconds reported by the Python script, or a negative value when it failed.
double python_seconds(const std::string& mode, const std::filesystem::path& input,
                      const std::filesystem::path& password) {
  const char* python = std::getenv("OSTREL_BENCH_PYTHON");
  const auto script = std::filesystem::path(OSTREL_SOURCE_DIR) / "bench" / "secret_envelope_bench.py";
  // The command goes through the shell: the quotes keep a path with spaces as one argument.
  const std::string command = std::string(python != nullptr ? python : "python3") + " '" + script.string() + "' " +
                              mode + " '" + input.string() + "' '" + password.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first in the condition so that the child is waited for even when no line came; a
  // non-zero exit status discards a number already printed.
  if (pclose(pipe) != 0 || !got) return -1;
  return std::strtod(line, nullptr);
}

// Takes sums in seconds over all iterations. With 5 iterations, 1.5 s of ours and 2.0 s of
// Python's give 300 ms, 400 ms and a ratio of 0.75.
void report(benchmark::State& state, double ours_total, double python_total) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours_total / n;
  state.counters["python_ms"] = 1000 * python_total / n;
  state.counters["ratio"] = ours_total / python_total;
  // Counts payload bytes for opening too, not the longer base64 envelope.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload().size()));
}

void BM_SecretEnvelopeSeal32MiB(benchmark::State& state) {
  BenchFiles files;
  const auto payload_file = files.write("payload", payload());
  const auto password_file = files.write("password", kPassword);
  double ours = 0, python = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto sealed = backup::encrypt(payload(), kPassword);
    // The clock stops before the result is checked and before Python starts, so neither is part of
    // our time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sealed) {
      state.SkipWithError("seal failed");
      return;
    }
    benchmark::DoNotOptimize(sealed->data());
    const double theirs = python_seconds("seal", payload_file, password_file);
    if (theirs < 0) {
      state.SkipWithError("python3 with cryptography failed");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    python += theirs;
  }
  report(state, ours, python);
}
// With manual time the library counts only what SetIterationTime received, which leaves out the
// Python run made in the same iteration.
BENCHMARK(BM_SecretEnvelopeSeal32MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SecretEnvelopeOpen32MiB(benchmark::State& state) {
  BenchFiles files;
  auto sealed = backup::encrypt(payload(), kPassword);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  // Python opens the envelope that our encrypt made, so its script has to read the same format.
  const auto envelope_file = files.write("envelope", *sealed);
  const auto password_file = files.write("password", kPassword);
  double ours = 0, python = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = backup::decrypt(*sealed, kPassword);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Compares the length only; changed content would already fail AES-GCM's authentication.
    if (!opened || opened->size() != payload().size()) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(opened->data());
    const double theirs = python_seconds("open", envelope_file, password_file);
    if (theirs < 0) {
      state.SkipWithError("python3 with cryptography failed");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    python += theirs;
  }
  report(state, ours, python);
}
BENCHMARK(BM_SecretEnvelopeOpen32MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
