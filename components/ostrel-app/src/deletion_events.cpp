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

// A record of the file: its workspace, and whether it is soft-deleted.
struct StoredRecord {
  std::string workspace;
  bool deleted = false;
};
using StoredRecords = std::map<std::pair<DomainEntityType, std::string>, StoredRecord>;

// The records of every type, in one read transaction.
core::Result<StoredRecords> read_records(core::sqlite::Connection& conn) {
  OSTREL_TRY(conn.exec_script("BEGIN"));
  StoredRecords records;
  for (const auto& d : sync::sync_entity_registry()) {
    // The table and column names are the registry's own.
    auto rows =
        conn.query_cached(fmt::format("SELECT id, {} AS workspace_id, deleted_at IS NOT NULL AS deleted FROM {}",
                                      d.workspace_column_or_id(), d.local_table));
    if (!rows) {
      (void)conn.exec_script("ROLLBACK");
      return core::fail(std::move(rows).error());
    }
    for (const auto& row : *rows) {
      auto id = row.text("id");
      auto workspace = row.text("workspace_id");
      auto deleted = row.i64("deleted");
      if (id && workspace && deleted)
        records.emplace(std::pair(d.domain_entity_type, std::move(*id)),
                        StoredRecord{.workspace = std::move(*workspace), .deleted = *deleted != 0});
    }
  }
  if (auto done = conn.exec_script("COMMIT"); !done) {
    (void)conn.exec_script("ROLLBACK");
    return core::fail(std::move(done).error());
  }
  return records;
}

core::Result<std::int64_t> data_version(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("PRAGMA data_version"));
  if (!row) return core::fail(core::AppError::database("PRAGMA data_version returned no row"));
  return row->i64(std::size_t{0});
}

}  // namespace

struct DeletionEvents::Watched {
  Watched(storage::LocalDb d, storage::PooledConnection c, std::int64_t v, StoredRecords r)
      : db(std::move(d)), connection(std::move(c)), version(v), records(std::move(r)) {}
  storage::LocalDb db;
  storage::PooledConnection connection;
  std::int64_t version;
  StoredRecords records;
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
  // (of this process or another) committed. What is deleted already is read before the
  // watch starts, so that no deletion after this call is missed.
  OSTREL_TRY_ASSIGN(auto conn, db.acquire());
  OSTREL_TRY_ASSIGN(auto version, data_version(*conn));
  OSTREL_TRY_ASSIGN(auto records, read_records(*conn));
  core::MutexLock lock(mutex_);
  if (watcher_.joinable()) return {};
  watcher_ = std::thread(
      [this, watched = std::make_shared<Watched>(std::move(db), std::move(conn), version, std::move(records)),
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
    if (auto next = data_version(conn); next && *next != watched.version) {
      if (auto read = read_records(conn)) {
        watched.version = *next;
        // Deleted since the last reading: soft-deleted now and not then, or there then and
        // not deleted, and now removed outright (a record removed once soft-deleted was sent).
        for (const auto& [key, record] : *read) {
          auto before = watched.records.find(key);
          if (record.deleted && (before == watched.records.end() || !before->second.deleted))
            gone.emplace(key, std::pair(record.workspace, now));
        }
        for (const auto& [key, record] : watched.records)
          if (!record.deleted && !read->contains(key)) gone.emplace(key, std::pair(record.workspace, now));
        watched.records = std::move(*read);
      }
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
