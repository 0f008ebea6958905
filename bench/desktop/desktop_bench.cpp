// The desktop program's page serving: one request's lookup and decompression of every file
// of the embedded page, next to the brotli program decompressing the same stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "assets.hpp"
#include "ostrel_build_paths.hpp"

extern char** environ;

namespace {

using ostrel::desktop::assets_data::kAssetCount;
using ostrel::desktop::assets_data::kAssets;

void label(benchmark::State& state, const ostrel::desktop::EmbeddedAsset& a) {
  state.SetLabel(std::string(a.key) + " (" + std::to_string(a.size) + " bytes, " + std::to_string(a.compressed.size()) +
                 " compressed)");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size));
}

// What the URI scheme does per request: resolve the path, decompress the file.
void BM_ServeAsset(benchmark::State& state) {
  const auto& asset = kAssets[state.range(0)];
  for (auto _ : state) {
    const auto* found = ostrel::desktop::resolve_asset(asset.key);
    auto bytes = ostrel::desktop::decompress_asset(*found);
    benchmark::DoNotOptimize(bytes);
  }
  label(state, asset);
}

// `brotli -d -c <file>.br > /dev/null`, the same stream through the brotli program.
void BM_BrotliProgram(benchmark::State& state) {
  const auto& asset = kAssets[state.range(0)];
  std::string br = std::string(OSTREL_PAGE_BR_DIR) + std::string(asset.key) + ".br";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char prog[] = "brotli", d[] = "-d", c[] = "-c";
  char* argv[] = {prog, d, c, br.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start brotli");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("brotli failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  label(state, asset);
}

void every_asset(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < kAssetCount; ++i) b->Arg(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_ServeAsset)->Apply(every_asset);
BENCHMARK(BM_BrotliProgram)->Apply(every_asset)->Unit(benchmark::kMicrosecond);

}  // namespace
