#include "ostrel/app/deletion_events.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/entity.hpp"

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
  json::Value records = json::Value::array();
  for (const auto& m : mutations) {
    if (m.operation != core::domain::DomainOperation::Delete) continue;
    json::Value record = json::Value::object();
    record.insert("entityType", std::string(entity_type_name(m.key.entity_type)));
    record.insert("workspaceId", m.key.workspace_id);
    record.insert("entityId", m.key.entity_id);
    records.push_back(std::move(record));
  }
  if (records.as_array().empty()) return std::nullopt;
  json::Value payload = json::Value::object();
  payload.insert("records", std::move(records));
  return payload;
}

void DeletionEvents::set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  core::MutexLock lock(mutex_);
  sink_ = std::move(next);
}

core::Status DeletionEvents::on_mutations(core::sqlite::Connection&, const core::domain::CommandContext&,
                                          std::span<const core::domain::DomainMutation>) {
  return {};
}

void DeletionEvents::after_commit(std::span<const core::domain::DomainMutation> mutations) {
  {
    core::MutexLock lock(mutex_);
    if (watcher_.joinable()) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& m : mutations)
        if (m.operation == DomainOperation::Delete) announced_[Key(m.key.entity_type, m.key.entity_id)] = now;
    }
  }
  send(mutations);
}

void DeletionEvents::send(std::span<const core::domain::DomainMutation> mutations) {
  std::shared_ptr<const Sink> sink;
  {
    core::MutexLock lock(mutex_);
    sink = sink_;
  }
  if (!sink) return;
  if (auto payload = records_deleted_payload(mutations)) (*sink)(*payload);
}

DeletionEvents::~DeletionEvents() {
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

// A deletion the file's journal holds (written by the triggers of every synced table,
// whoever deleted the record).
struct JournalRow {
  std::int64_t seq = 0;
  DomainEntityType type{};
  std::string workspace;
  std::string id;
};

// At most this many journal rows are taken a pass; the rest come in the next ones.
constexpr std::int64_t kJournalBatch = 5000;

const sync::SyncEntityDescriptor* descriptor_of(std::string_view entity_type) {
  for (const auto& d : sync::sync_entity_registry())
    if (d.wire_name == entity_type) return &d;
  return nullptr;
}

core::Result<std::int64_t> last_journal_seq(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT COALESCE(MAX(seq), 0) AS seq FROM deleted_records_journal"));
  if (!row) return std::int64_t{0};
  return row->i64("seq");
}

// The journal's rows after `after`, in one read transaction, without those whose record is
// live again (deleted and written back in one change, as a replace does, or restored).
core::Result<std::vector<JournalRow>> read_journal(core::sqlite::Connection& conn, std::int64_t after) {
  OSTREL_TRY(conn.exec_script("BEGIN"));
  auto read = [&]() -> core::Result<std::vector<JournalRow>> {
    OSTREL_TRY_ASSIGN(auto rows, conn.query_cached("SELECT seq, entity_type, workspace_id, entity_id FROM "
                                                   "deleted_records_journal WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                                                   {core::sqlite::Param(after), core::sqlite::Param(kJournalBatch)}));
    std::vector<JournalRow> out;
    for (const auto& row : rows) {
      OSTREL_TRY_ASSIGN(std::int64_t seq, row.i64("seq"));
      OSTREL_TRY_ASSIGN(std::string type, row.text("entity_type"));
      OSTREL_TRY_ASSIGN(std::string workspace, row.text("workspace_id"));
      OSTREL_TRY_ASSIGN(std::string id, row.text("entity_id"));
      const sync::SyncEntityDescriptor* d = descriptor_of(type);
      if (d == nullptr) {
        out.push_back(JournalRow{.seq = seq});  // a type of a newer build: only its place is kept
        continue;
      }
      // The table name is the registry's own.
      OSTREL_TRY_ASSIGN(
          auto live,
          conn.query_cached(fmt::format("SELECT 1 FROM {} WHERE id = ?1 AND deleted_at IS NULL", d->local_table),
                            {core::sqlite::Param(id)}));
      if (!live.empty()) {
        out.push_back(JournalRow{.seq = seq});
        continue;
      }
      out.push_back(JournalRow{
          .seq = seq, .type = d->domain_entity_type, .workspace = std::move(workspace), .id = std::move(id)});
    }
    return out;
  };
  auto rows = read();
  if (!rows) {
    (void)conn.exec_script("ROLLBACK");
    return rows;
  }
  if (auto done = conn.exec_script("COMMIT"); !done) {
    (void)conn.exec_script("ROLLBACK");
    return core::fail(std::move(done).error());
  }
  return rows;
}

core::Result<std::int64_t> data_version(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("PRAGMA data_version"));
  if (!row) return core::fail(core::AppError::database("PRAGMA data_version returned no row"));
  return row->i64(std::size_t{0});
}

}  // namespace

struct DeletionEvents::Watched {
  Watched(storage::LocalDb d, storage::PooledConnection c, std::int64_t v, std::int64_t s)
      : db(std::move(d)), connection(std::move(c)), version(v), seq(s) {}
  storage::LocalDb db;
  storage::PooledConnection connection;
  std::int64_t version;
  std::int64_t seq;  // the last journal row read
};

core::Status DeletionEvents::watch_file(const std::string& path, std::chrono::milliseconds interval) {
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
  // starts, so that no deletion after this call is missed.
  OSTREL_TRY_ASSIGN(auto conn, db.acquire());
  OSTREL_TRY_ASSIGN(auto version, data_version(*conn));
  OSTREL_TRY_ASSIGN(auto seq, last_journal_seq(*conn));
  core::MutexLock lock(mutex_);
  if (watcher_.joinable()) return {};
  watcher_ = std::thread([this, watched = std::make_shared<Watched>(std::move(db), std::move(conn), version, seq),
                          interval] { watch(*watched, interval); });
  return {};
}

void DeletionEvents::watch(Watched& watched, std::chrono::milliseconds interval) {
  core::sqlite::Connection& conn = *watched.connection;
  std::map<Key, std::pair<std::string, std::chrono::steady_clock::time_point>> gone;  // → workspace id, seen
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
        for (auto& row : *read) {
          watched.seq = row.seq;
          if (row.id.empty()) continue;
          Key key(row.type, std::move(row.id));
          gone.emplace(std::move(key), std::pair(std::move(row.workspace), now));
        }
        // A full batch: more rows wait, read on the next pass whatever the version says.
        done = static_cast<std::int64_t>(read->size()) < kJournalBatch;
        // A journal emptied by hand starts its numbers again: read it from its start.
        if (read->empty()) {
          if (auto last = last_journal_seq(conn); last && *last < watched.seq) {
            watched.seq = 0;
            done = false;
          }
        }
      }
      if (done) watched.version = *next;
    }
    std::vector<core::domain::DomainMutation> due;
    {
      core::MutexLock lock(mutex_);
      for (auto it = gone.begin(); it != gone.end();) {
        if (announced_.erase(it->first) > 0) {
          it = gone.erase(it);
        } else if (now - it->second.second >= kSettle) {
          core::domain::DomainMutation m;
          m.key = core::domain::DomainEntityKey::make(it->first.first, it->second.first, it->first.second);
          m.operation = DomainOperation::Delete;
          m.origin = core::domain::CommandOrigin::External;
          due.push_back(std::move(m));
          it = gone.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(announced_, [&](const auto& a) { return now - a.second >= kForgetAnnounced; });
    }
    send(due);
  }
}

}  // namespace ostrel::app
