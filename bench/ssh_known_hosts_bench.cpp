// A known_hosts import of 10,000 and 50,000 lines into a database file, next to ssh-keygen
// finding one host in the same file (OpenSSH reads the whole file for it). Goal: 50,000 lines
// in at most 2 s. Every fourth host lists an old and a new ed25519 key, both kept.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "ostrel/core/time.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "support/bench_db.hpp"

namespace {

using ostrel::bench::must;

// Lines as ssh-keyscan writes them: an ed25519 key per host, hosts on port 22 and others;
// every fourth line is the rotated key of the host before it.
std::string known_hosts_text(int lines) {
  constexpr std::string_view kKey =
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
  constexpr std::string_view kRotated =
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBmkZyYuWb5dC7Fo8GqzmUSl3q6KoUUldJPsHdsg3lQx\n";
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const bool rotated = i % 4 == 3;
    const int n = rotated ? i - 1 : i;
    const std::string host = "host-" + std::to_string(n) + ".example";
    text += n % 8 == 0 ? "[" + host + "]:2222" : host;
    text += rotated ? kRotated : kKey;
  }
  return text;
}

void BM_KnownHostsImport(benchmark::State& state) {
  const std::string text = known_hosts_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    ostrel::bench::MigratedDbFile file("ostrel-khbench");
    const std::string now = ostrel::core::time::now_rfc3339();
    must(file.db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', ?1, ?1)", {now}),
         "workspace");
    ostrel::ssh::HostKeyStore store(*file.db);
    state.ResumeTiming();
    auto imported = must(store.import_known_hosts("w", text), "import");
    benchmark::DoNotOptimize(imported);
    state.PauseTiming();
    if (imported->imported != static_cast<std::size_t>(state.range(0))) std::abort();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KnownHostsImport)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KnownHostsOpenSshLookup(benchmark::State& state) {
  ostrel::bench::MigratedDbFile scratch("ostrel-khfile");
  const auto path = scratch.dir / "known_hosts";
  std::ofstream(path) << known_hosts_text(static_cast<int>(state.range(0)));
  const std::string command = "ssh-keygen -F host-1.example -f '" + path.string() + "' >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_KnownHostsOpenSshLookup)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
