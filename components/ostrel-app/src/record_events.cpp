#include "ostrel/app/record_events.hpp"

#include <utility>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "record_journal.hpp"

namespace ostrel::app {

namespace json = core::json;
using core::domain::DomainEntityType;
using core::domain::DomainOperation;

std::string_view entity_type_name(DomainEntityType type) noexcept {
  switch (type) {
    case DomainEntityType::Workspace:
      return "workspace";
    case DomainEntityType::Connection:
      return "connection";
    case DomainEntityType::WorkspaceVariable:
      return "workspaceVariable";
    case DomainEntityType::WorkspaceEnvironment:
      return "workspaceEnvironment";
    case DomainEntityType::WorkspaceEnvironmentVariable:
      return "workspaceEnvironmentVariable";
    case DomainEntityType::ApiCollection:
      return "apiCollection";
    case DomainEntityType::ApiFolder:
      return "apiFolder";
    case DomainEntityType::ApiRequest:
      return "apiRequest";
    case DomainEntityType::SshTask:
      return "sshTask";
    case DomainEntityType::SshTaskStep:
      return "sshTaskStep";
  }
  return "unknown";
}

std::optional<json::Value> records_deleted_payload(std::span<const core::domain::DomainMutation> mutations) {
  std::vector<JournalChange> deleted;
  for (const auto& m : mutations) {
    if (m.operation != DomainOperation::Delete) continue;
    deleted.push_back(JournalChange{.type = std::string(entity_type_name(m.key.entity_type)),
                                    .workspace = m.key.workspace_id,
                                    .id = m.key.entity_id,
                                    .change = RecordChange::Deleted});
  }
  if (deleted.empty()) return std::nullopt;
  return records_payload(deleted, false);
}

void RecordEvents::set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  core::MutexLock lock(mutex_);
  sink_ = std::move(next);
}

core::Status RecordEvents::on_mutations(core::sqlite::Connection&, const core::domain::CommandContext&,
                                        std::span<const core::domain::DomainMutation>) {
  return {};
}

void RecordEvents::after_commit(std::span<const core::domain::DomainMutation> mutations) {
  {
    core::MutexLock lock(mutex_);
    if (watcher_.joinable()) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& m : mutations)
        if (m.operation == DomainOperation::Delete)
          announced_[Key(std::string(entity_type_name(m.key.entity_type)), m.key.entity_id)] = now;
    }
  }
  if (auto payload = records_deleted_payload(mutations)) send(kRecordsDeletedEvent, *payload);
}

void RecordEvents::send(std::string_view event, const json::Value& payload) {
  std::shared_ptr<const Sink> sink;
  {
    core::MutexLock lock(mutex_);
    sink = sink_;
  }
  if (sink) (*sink)(event, payload);
}

RecordEvents::~RecordEvents() {
  {
    core::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

namespace {

// A record gone from the file stays unsent this long, for a commit of this process to
// announce it first; an announcement the watch never matched is forgotten after a minute.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kForgetAnnounced = std::chrono::minutes(1);
// The journal rows read are pruned once they are a minute old (for another reader of the
// file), looked at every few seconds, at most this many a time.
constexpr auto kPruneEvery = std::chrono::seconds(5);
constexpr auto kPruneAfter = std::chrono::seconds(60);
constexpr std::int64_t kPruneBatch = 20'000;

core::Result<std::int64_t> data_version(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("PRAGMA data_version"));
  if (!row) return core::fail(core::AppError::database("PRAGMA data_version returned no row"));
  return row->i64(std::size_t{0});
}

}  // namespace

struct RecordEvents::Watched {
  Watched(storage::LocalDb d, storage::PooledConnection c, std::int64_t v, std::int64_t s)
      : db(std::move(d)), connection(std::move(c)), version(v), seq(s) {}
  storage::LocalDb db;
  storage::PooledConnection connection;
  std::int64_t version;
  std::int64_t seq;  // the last journal row read
};

core::Status RecordEvents::watch_file(const std::string& path, std::chrono::milliseconds interval) {
  {
    core::MutexLock lock(mutex_);
    if (watcher_.joinable()) return {};
  }
  storage::ConnectOptions connect;
  connect.filename = path;
  storage::PoolOptions pool;
  pool.max_connections = 1;
  pool.idle_timeout.reset();
  pool.max_lifetime.reset();
  OSTREL_TRY_ASSIGN(auto db, storage::LocalDb::connect_with(std::move(connect), pool));
  // One connection for the whole watch: its data_version changes when another connection
  // (of this process or another) committed. The journal's end is read before the watch
  // starts, so that no change after this call is missed.
  OSTREL_TRY_ASSIGN(auto conn, db.acquire());
  OSTREL_TRY_ASSIGN(auto version, data_version(*conn));
  OSTREL_TRY_ASSIGN(auto seq, last_journal_seq(*conn));
  core::MutexLock lock(mutex_);
  if (watcher_.joinable()) return {};
  watcher_ = std::thread([this, watched = std::make_shared<Watched>(std::move(db), std::move(conn), version, seq),
                          interval] { watch(*watched, interval); });
  return {};
}

void RecordEvents::watch(Watched& watched, std::chrono::milliseconds interval) {
  core::sqlite::Connection& conn = *watched.connection;
  struct Gone {
    std::string workspace;
    std::chrono::steady_clock::time_point seen;
  };
  std::map<Key, Gone> gone;
  auto pruned = std::chrono::steady_clock::now();
  for (;;) {
    {
      core::MutexLock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + interval;
      while (!stopping_ && wake_.wait_until(mutex_, until)) {}
      if (stopping_) return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Any commit moves the version, the program's own through its other connections too: a
    // pass then costs one indexed read of the journal's end, whatever the tables hold.
    if (auto next = data_version(conn); next && *next != watched.version) {
      bool done = false;  // a failed read is tried again on the next pass
      if (auto read = read_journal(conn, watched.seq)) {
        if (read->last_seq) watched.seq = *read->last_seq;
        for (const JournalChange& c : read->changes) {
          if (only_listed(c.type)) continue;
          Key key(c.type, c.id);
          if (c.change == RecordChange::Deleted)
            gone.insert_or_assign(std::move(key), Gone{.workspace = c.workspace, .seen = now});
          else
            gone.erase(key);
        }
        if (!read->changes.empty()) send(kRecordsChangedEvent, records_payload(read->changes, true));
        // A full batch: more rows wait, read on the next pass whatever the version says.
        done = !read->more;
        // A journal emptied by hand starts its numbers again: read it from its start.
        if (!read->last_seq) {
          if (auto last = last_journal_seq(conn); last && *last < watched.seq) {
            watched.seq = 0;
            done = false;
          }
        }
      }
      if (done) watched.version = *next;
    }
    if (now - pruned >= kPruneEvery) {
      pruned = now;
      // A failed prune is tried again later; what it leaves costs nothing but room.
      (void)storage::journal::prune_journal(conn, watched.seq + 1, kPruneAfter, kPruneBatch);
    }
    std::vector<JournalChange> due;
    {
      core::MutexLock lock(mutex_);
      for (auto it = gone.begin(); it != gone.end();) {
        if (announced_.erase(it->first) > 0) {
          it = gone.erase(it);
        } else if (now - it->second.seen >= kSettle) {
          due.push_back(JournalChange{.type = it->first.first,
                                      .workspace = std::move(it->second.workspace),
                                      .id = it->first.second,
                                      .change = RecordChange::Deleted});
          it = gone.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(announced_, [&](const auto& a) { return now - a.second >= kForgetAnnounced; });
    }
    if (due.empty()) continue;
    // Looked at again as they go: a record written back since its deletion was read stays.
    // A failed look keeps them for the next pass.
    auto still = still_gone(conn, due);
    if (!still) {
      for (JournalChange& c : due)
        gone.try_emplace(Key(c.type, c.id), Gone{.workspace = c.workspace, .seen = now - kSettle});
      continue;
    }
    if (!still->empty()) send(kRecordsDeletedEvent, records_payload(*still, false));
  }
}

}  // namespace ostrel::app
