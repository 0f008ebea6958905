// Terminal-history appends on a database file whose session already holds the full
// 256 KiB tail: every append reads the tail, masks the joined last line and rewrites the
// tail in one immediate transaction. items_per_second is appends per second; the argument
// is the size of one appended chunk in bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/terminal_history.hpp"

namespace {

using ostrel::storage::LocalDb;
using ostrel::storage::TerminalHistoryService;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-history-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A chunk of terminal output: lines of 80 characters, the last one unfinished.
std::string output_chunk(std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) {
    out += (out.size() % 81 == 80) ? '\n' : static_cast<char>('a' + out.size() % 26);
  }
  return out;
}

void BM_TerminalAppendFullTail(benchmark::State& state) {
  BenchDir dir;
  auto db = LocalDb::connect_path(dir.path() / "ostrel.sqlite");
  if (!db || !db->migrate() ||
      !db->exec_script("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', 't', 't');"
                       "INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at) "
                       "VALUES ('c', 'w', 'ssh', 'c', 't', 't');")) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const TerminalHistoryService history(*db);
  ostrel::core::models::SshSessionSummary s;
  s.session_id = "s";
  s.workspace_id = "w";
  s.connection_id = "c";
  s.status = "connected";
  s.auth_kind = "none";
  s.host = "h";
  s.username = "u";
  s.cols = 80;
  s.rows = 24;
  s.created_at = s.updated_at = "2024-01-01T00:00:00+00:00";
  if (!history.save_session(s) ||
      !history.append_output("w", "s", "c", output_chunk(ostrel::storage::terminal_history::kMaxOutputBytes + 4096))) {
    state.SkipWithError("session set-up failed");
    return;
  }
  const std::string chunk = output_chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!history.append_output("w", "s", "c", chunk)) {
      state.SkipWithError("append failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_TerminalAppendFullTail)->Arg(128)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
