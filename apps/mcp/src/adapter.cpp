/*
 * Opens a command bus over a persistent or in-memory local database and runs reads, a health
 * answer and API collection changes through it, turning bus failures into adapter errors with
 * fixed messages. The database must have its schema before the bus is built, and the adapter then
 * wraps the finished bus. Started runs are kept in a mutex-guarded list, so that a stop can cancel
 * them and wait for them up to a deadline. Text from database errors goes through a chain of
 * redactions before it lands in error details or reasons.
 */
#include "ostrel/mcp/adapter.hpp"

#include <array>
#include <cstdlib>
#include <thread>
#include <utility>

#include "adapter_results.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/paths/paths.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/outbox_hook.hpp"

namespace ostrel::mcp {

namespace json = core::json;
using core::AppError;

// Only the exact text "ephemeral" selects the in-memory mode. An absent value, an empty one or
// another spelling such as "Ephemeral" gives Persistent.
StorageMode storage_mode_from(std::optional<std::string_view> value) {
  return value && *value == "ephemeral" ? StorageMode::Ephemeral : StorageMode::Persistent;
}

StorageMode storage_mode_from_env() {
  const char* value = std::getenv("OSTREL_MCP_STORAGE_MODE");
  return storage_mode_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// The message is the caller's fixed text, not the error's own. The error's text can reach the
// result only through details, which are filled for database errors alone and after redaction.
CommandBusAdapterError CommandBusAdapterError::from_app_error(std::string_view message, const AppError& error) {
  CommandBusAdapterError out{.code = std::string(error.code()), .message = std::string(message)};
  if (auto details = database_error_details(error)) out.details = std::move(*details);
  return out;
}

namespace detail {
// The definition comes from the source that the schema-writing build step generates, so the
// namespace and name here must match the ones that step writes, or the link fails.
extern const std::string_view kEphemeralSchemaScript;
}

// False covers both a failed apply and one that reports it did not build the schema. The caller
// then runs the migrations instead, so neither case ends the start.
bool build_ephemeral_schema(const storage::LocalDb& db) {
  // Core comes before sync, the order in which the migrations themselves run below.
  const std::array<const storage::Migrator*, 2> migrators{&storage::core_migrator(), &sync::cloud_sync_migrator()};
  auto built = storage::apply_schema_script(db, detail::kEphemeralSchemaScript, migrators);
  return built && *built;
}

core::Result<bus::CommandBus> LocalCommandBusAdapter::unified_command_bus(StorageMode mode) {
  // The agent's SQL reaches no file beyond the connection's own, whichever tool or flow runs it.
  db::confine_sqlite_connections();
  // Optional, so that either branch can fill it before the single move into db.
  std::optional<storage::LocalDb> opened;
  if (mode == StorageMode::Persistent) {
    auto paths = paths::initialize_ostrel_storage();
    if (!paths) return core::fail(AppError::io(std::move(paths.error().message)));
    OSTREL_TRY_ASSIGN(opened, storage::LocalDb::connect_existing_default(paths->data_dir));
    // What an ended run left beside its targets is cleaned up; this run's working files are listed.
    (void)core::working_file::open_journal(paths->data_dir);
  } else {
    OSTREL_TRY_ASSIGN(opened, storage::LocalDb::connect_ephemeral());
  }
  storage::LocalDb db = std::move(*opened);
  // A persistent database may hold an older schema, so it goes through the migrations on each
  // start. An ephemeral one needs them only when the script did not build its schema.
  if (mode == StorageMode::Persistent || !build_ephemeral_schema(db)) {
    OSTREL_TRY(db.migrate());
    OSTREL_TRY(sync::migrate_cloud_sync(db));
  }
  // The same extensions as the desktop program: every local change of a bound workspace
  // queues its push in the command's transaction; a task whose remote state is not fully
  // applied is refused.
  bus::CommandBusExtensions extensions =
      bus::CommandBusExtensions({sync::make_sync_outbox_hook(sync::SyncDependencies::defaults())})
          .with_ssh_task_execution_guards({sync::make_ssh_task_execution_guard(db)});
  // The guard above was made from db, so it has to be built before db is moved into the bus here.
  if (mode == StorageMode::Persistent)
    return bus::CommandBus::from_existing_db_without_seeding_with_extensions(std::move(db), std::move(extensions));
  return bus::CommandBus::from_db_with_extensions(std::move(db), std::move(extensions));
}

// The cause of a failed start is dropped: callers get one fixed code and message whichever step
// failed.
AdapterResult<std::shared_ptr<LocalCommandBusAdapter>> LocalCommandBusAdapter::from_storage_mode(StorageMode mode) {
  auto bus = unified_command_bus(mode);
  if (!bus)
    return std::unexpected(
        CommandBusAdapterError{.code = kInitializationFailedCode, .message = kInitializationFailedMessage});
  return std::make_shared<LocalCommandBusAdapter>(std::move(*bus));
}

using adapter_results::mapped;
using adapter_results::shut_down;

void LocalCommandBusAdapter::remember_run(StartedRun run) {
  std::lock_guard lock(runs_mutex_);
  started_runs_.push_back(std::move(run));
}

// Returns true once no remembered run is still running, false if the deadline passes first. The
// mutex is held only while the list is read and marked, so remember_run is not blocked during the
// cancels or the wait.
bool LocalCommandBusAdapter::stop_started_runs(std::chrono::steady_clock::time_point deadline) {
  std::vector<StartedRun> runs;
  std::vector<StartedRun> to_cancel;
  {
    std::lock_guard lock(runs_mutex_);
    // The flag is set under the lock, so a second call, even a concurrent one, does not cancel the
    // same run again.
    for (auto& r : started_runs_)
      if (!std::exchange(r.cancelled, true)) to_cancel.push_back(r);
    // The whole list is copied, not just the newly cancelled runs, so a repeated call still waits
    // for runs that an earlier call cancelled.
    runs = started_runs_;
  }
  // A run that has ended answers its cancel unchanged (flows) or as not running here (SSH).
  for (const auto& r : to_cancel) {
    if (r.flow)
      (void)bus::FlowCommands(bus_).cancel_flow_run(r.workspace_id, r.run_id);
    else
      (void)bus::SshCommands(bus_).cancel_ssh_task_run(r.workspace_id, r.run_id);
  }
  // A run whose state cannot be read, or that is no longer listed, counts as ended, so a failed
  // lookup cannot hold up the stop until the deadline.
  auto running = [&](const StartedRun& r) {
    if (r.flow) {
      auto run = bus::FlowCommands(bus_).get_flow_run(r.workspace_id, r.run_id);
      return run && run->status == core::models::flow::FlowRunStatus::Running;
    }
    auto listed = bus::SshCommands(bus_).list_ssh_task_runs(r.workspace_id, r.task_id);
    if (!listed) return false;
    for (const auto& run : *listed)
      if (run.id == r.run_id) return run.status == "running";
    return false;
  };
  while (true) {
    std::erase_if(runs, [&](const StartedRun& r) { return !running(r); });
    if (runs.empty()) return true;
    // Checked after the states are read, so even a deadline already past gets one full look at the
    // runs.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AdapterResult<ReadCommandResult> LocalCommandBusAdapter::execute_read(const ReadCommand& command) {
  if (stopped()) return std::unexpected(shut_down());
  auto result = mcp::execute_read(bus_, command);
  if (!result) return std::unexpected(CommandBusAdapterError::from_app_error(kReadFailedMessage, result.error()));
  return std::move(*result);
}

AdapterResult<core::models::SystemHealth> LocalCommandBusAdapter::system_health() {
  if (stopped()) return std::unexpected(shut_down());
  // Set without probing: the bus exists, so its storage is open.
  return core::models::system_health(true, true);
}

AdapterResult<core::models::ApiCollection> LocalCommandBusAdapter::create_api_collection(std::string_view workspace_id,
                                                                                         std::string_view name) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).api_collection_create(workspace_id, name), kCollectionCreateFailedMessage);
}

AdapterResult<core::models::ApiCollection> LocalCommandBusAdapter::update_api_collection(std::string_view workspace_id,
                                                                                         std::string_view collection_id,
                                                                                         std::string_view name) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).api_collection_rename(workspace_id, collection_id, name),
                kCollectionUpdateFailedMessage);
}

AdapterResult<std::vector<core::models::ApiCollection>> LocalCommandBusAdapter::delete_api_collection(
    std::string_view workspace_id, std::string_view collection_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::ApiCommands(bus_).api_collection_delete(workspace_id, collection_id),
                kCollectionDeleteFailedMessage);
}

// ---------------------------------------------------------------- database error details

namespace {

bool is_separator(char c) { return c == '&' || c == ',' || c == ';'; }

// The Unicode white-space character that starts at s[i], as its byte length (0: none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Bytes that do not decode count as ordinary text, so malformed input never ends a token.
  const auto d = core::text::decode_front(s.substr(i));
  return d.valid && core::text::is_white_space(d.ch) ? d.length : 0;
}

// Redacts the values of sensitive key=value pairs.
std::string redact_key_values(std::string_view text) {
  std::string out;
  // Everything before resume is already written to out. With "host=db password=abc;x=1", and
  // password a sensitive key, the first round writes "host=", the second "db password=<redacted>"
  // and stops at the semicolon, and the third writes ";x=". The tail "1" is appended after the
  // loop.
  std::size_t resume = 0;
  std::size_t scan = 0;
  while (true) {
    const std::size_t eq = text.find('=', scan);
    if (eq == std::string_view::npos) break;
    // Walk back to the nearest white space or separator, not past `resume`.
    std::size_t start = resume;
    // Runs forward and keeps the last boundary found, because white space can be several bytes
    // long and is decoded from its first byte.
    for (std::size_t i = resume; i < eq;) {
      const std::size_t ws = white_space_at(text, i);
      if (ws > 0) {
        start = i + ws;
        i += ws;
      } else {
        if (is_separator(text[i])) start = i + 1;
        ++i;
      }
    }
    out.append(text.substr(resume, start - resume));
    const std::string_view raw_key = text.substr(start, eq - start);
    const std::string_view key = core::text::trim(raw_key);
    if (!key.empty() && key.size() == raw_key.size() && core::redaction::is_sensitive_key(key)) {
      out.append(key);
      out.append("=<redacted>");
      std::size_t end = eq + 1;
      while (end < text.size() && white_space_at(text, end) == 0 && !is_separator(text[end])) ++end;
      // The character that ended the value is not consumed. It is copied with the next pair or the
      // tail, so the text keeps its separators.
      resume = scan = end;
    } else {
      out.append(raw_key);
      out.push_back('=');
      resume = scan = eq + 1;
    }
  }
  out.append(text.substr(resume));
  return out;
}

}  // namespace

// Accepts exactly five ASCII digits or capitals: "42P01" is returned, "42p01" and "4200" are not.
std::optional<std::string> sql_state_token(std::string_view text) {
  if (text.size() != 5) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  return std::string(text);
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    std::size_t ws = 0;
    while (end < text.size() && (ws = white_space_at(text, end)) == 0) ++end;
    const std::string_view token = text.substr(i, end - i);
    out.append(token.find("://") != std::string_view::npos ? std::string_view("<redacted>") : token);
    if (end < text.size()) out.append(text.substr(end, ws));
    // At the end of the text ws is 0 and the loop stops. Otherwise ws is at least 1, so i advances
    // even when the token is empty, as with leading or doubled spaces.
    i = end + ws;
  }
  return out;
}

// Nullopt means that nothing but white space was left, before or after the redactions.
std::optional<std::string> sanitize_database_message(std::string_view message) {
  const std::string_view trimmed = core::text::trim(message);
  if (trimmed.empty()) return std::nullopt;
  std::string text = core::redaction::redact_connection_string(trimmed);
  text = redact_urls(text);
  text = safe_connection_text(text);
  text = sanitize::mask_text(redact_key_values(text));
  const std::string_view result = core::text::trim(text);
  if (result.empty()) return std::nullopt;
  // The cut comes last, so the redactions see the full text and not a key or URL already broken in
  // two. The copy is needed because result points into the local text.
  return std::string(core::text::truncate_chars(result, 500));
}

// Both keys are present for each database error, with null where there is no value, so a reader
// need not test for a missing key.
std::optional<json::Value> database_error_details(const AppError& error) {
  if (error.kind() != core::ErrorKind::Database) return std::nullopt;
  json::Value details = json::Value::object();
  // The error keeps the driver's message text only; an SQLSTATE is not carried apart.
  const auto message = sanitize_database_message(error.text());
  details.insert("databaseMessage", message ? json::Value(*message) : json::Value(nullptr));
  details.insert("sqlState", nullptr);
  return details;
}

// Gives a reason only for the kinds listed here. For others the caller gets nullopt and none of
// the error's text.
std::optional<std::string> safe_reason(const AppError& error) {
  switch (error.kind()) {
    case core::ErrorKind::Unsupported:
    case core::ErrorKind::Validation:
    case core::ErrorKind::ReadOnly:
      return sanitize_database_message(error.message());
    case core::ErrorKind::ConfirmationRequired:
      return sanitize_database_message(error.text());
    default:
      return std::nullopt;
  }
}

}  // namespace ostrel::mcp
