/*
 * Builds the SQL triggers that note changes of listed records in `record_changes_journal`, and
 * keeps a database's triggers equal to them. The constant tables say which tables and columns
 * count; add_followed and add_detail turn each entry into trigger text, and tend_journal compares
 * that text with what the file holds and replaces what differs, in one transaction. BulkInsert
 * sets the triggers aside on one connection while it is open, but only where the file holds the
 * very triggers described here. prune_journal removes old journal rows, and tend_journal starts
 * with it.
 */
#include "ostrel/storage/record_journal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage::journal {

namespace {

// The records the page lists, and what it shows of each.
constexpr std::array<Followed, 19> kFollowed = {{
    {.type = "workspace",
     .table = "workspaces",
     .shown = "name, is_default, last_opened_at, environment_type, mcp_policy",
     .workspace = "{row}.id"},
    {.type = "connection", .table = "connections", .shown = "connection_type, name, host, port, credential_ref"},
    {.type = "workspaceVariable",
     .table = "workspace_variables",
     .shown = "key, value, is_secret, is_enabled, description, sort_order"},
    {.type = "workspaceEnvironment", .table = "workspace_environments", .shown = "name, sort_order"},
    {.type = "workspaceEnvironmentVariable",
     .table = "workspace_environment_variables",
     .shown = "environment_id, key, value, is_secret, is_enabled, description, sort_order"},
    {.type = "apiCollection", .table = "api_collections", .shown = "name, description"},
    {.type = "apiFolder",
     .table = "api_collection_folders",
     .shown = "collection_id, parent_folder_id, name, sort_order"},
    {.type = "apiRequest",
     .table = "api_requests",
     .shown = "name, collection_id, parent_folder_id, sort_order, auth_json, method, url, headers_json, query_json, "
              "body, body_kind, settings_json, pre_request_script, post_response_script, script_schema_version",
     .container = "collection_id",
     .container_type = "apiCollection"},
    {.type = "sshTask", .table = "ssh_task", .shown = "name, description, sort_order"},
    {.type = "sshTaskStep",
     .table = "ssh_task_step",
     .shown = "task_id, name, step_type, position, enabled, config_version, config_json"},
    {.type = "savedSql", .table = "saved_sql", .shown = "connection_id, name, sql, catalog, schema"},
    {.type = "flow", .table = "flow_definitions", .soft_delete = false, .shown = "revision, definition_json"},
    // The histories and runs: written on every send, query and command, they journal only
    // what their lists show changing.
    {.type = "apiHistory", .table = "api_history", .soft_delete = false, .kept = false},
    {.type = "queryHistory", .table = "db_query_history", .soft_delete = false, .kept = false},
    {.type = "sshCommandHistory",
     .table = "ssh_command_history",
     .soft_delete = false,
     .kept = false,
     .shown = "exit_code, executed_at"},
    // A terminal's history is rewritten as output comes: only its session added or removed.
    {.type = "sshTerminalHistory",
     .table = "ssh_terminal_history",
     .soft_delete = false,
     .kept = false,
     .id = "{row}.session_id"},
    // A host key is named by its server: the page lists and forgets keys by server.
    {.type = "sshHostKey",
     .table = "ssh_host_keys",
     .soft_delete = false,
     .kept = false,
     .shown = "fingerprint, key_type, public_key_data",
     .id = "{row}.host || ':' || {row}.port"},
    {.type = "sshTaskRun", .table = "ssh_task_run", .soft_delete = false, .kept = false, .shown = "status"},
    // A running flow writes its run as its steps go: only its state changing.
    {.type = "flowRun", .table = "flow_runs", .soft_delete = false, .kept = false, .shown = "status"},
}};

// Tables that hold part of a record kept elsewhere: a change here is journalled as an update of
// that record. `of` has to be a table of kFollowed, and `key` is the column holding the `id` of
// the record there.
constexpr std::array<Detail, 4> kDetails = {{
    {.table = "database_connections",
     .key = "connection_id",
     .of = "connections",
     .shown = "driver, database_name, username, ssl_mode, read_only, config_json"},
    {.table = "ssh_connections",
     .key = "connection_id",
     .of = "connections",
     .shown = "username, auth_method, config_json"},
    // A task's default connection is part of its task.
    {.table = "ssh_task_local_binding", .key = "task_id", .of = "ssh_task", .shown = "default_connection_id"},
    // This device's active environment is shown on its environment: one chosen elsewhere is
    // an update of the environment left and of the one chosen.
    {.table = "workspace_local_state",
     .key = "active_environment_id",
     .of = "workspace_environments",
     .shown = "active_environment_id"},
}};

// Each table is listed with the reason it is left out; no trigger is made from these entries.
constexpr std::array<NotFollowed, 6> kNotFollowed = {{
    {"workspace_settings", "a workspace's layout, saved as the person moves things"},
    {"activity_events", "the activity log, read when it is shown"},
    {"api_environments", "the legacy environments, copied into workspace_environments"},
    {"workspace_bundle_credential_journal", "the bundle import's own bookkeeping"},
    {"deleted_records_journal", "the journal of older builds"},
    {"record_changes_journal", "the journal itself"},
}};

// The separator is exactly a comma and one space: "name, sort_order" gives two columns,
// "name,sort_order" would give one. The views point into `list`, so its text has to outlive them.
// An empty list gives no columns.
std::vector<std::string_view> columns_of(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto comma = list.find(", ");
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return out;
}

// `expr` with each `{row}` made `row`.
std::string over(std::string_view expr, std::string_view row) {
  // "{row}.host || ':' || {row}.port" over NEW becomes "NEW.host || ':' || NEW.port". The 5
  // skipped below is the length of "{row}"; text without the mark comes back unchanged.
  std::string out;
  for (;;) {
    const auto at = expr.find("{row}");
    out.append(expr.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(row);
    expr.remove_prefix(at + 5);
  }
}

// "OLD.a IS NOT NEW.a OR OLD.b IS NOT NEW.b".
std::string any_differs(const std::vector<std::string_view>& columns) {
  // IS NOT compares NULL like a value: NULL against 'a' is true and NULL against NULL false, where
  // <> would give NULL and the trigger would not fire. No columns give an empty text, which
  // trigger() takes as no condition at all.
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("OLD.{0} IS NOT NEW.{0}", c);
  }
  return out;
}

// "NEW.a IS NOT NULL OR NEW.b IS NOT NULL".
std::string any_set(const std::vector<std::string_view>& columns, std::string_view row) {
  // Used for details put in or removed: a row whose shown columns are all NULL changes nothing
  // that is shown, so it is not journalled.
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("{}.{} IS NOT NULL", row, c);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// The values that follow, from VALUES or from a SELECT, have to keep this column order. `seq` and
// `recorded_at` are not given, so the table has to fill them.
constexpr std::string_view kInsert =
    "INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change)";

// The name comes from table and event, as in trg_flow_runs_changes_update, so a table has at most
// one trigger per event. This text is later compared character by character with the stored one: a
// change of mere spacing makes the trigger be replaced. `body` may hold several statements but not
// the last semicolon.
Trigger trigger(std::string_view table, std::string_view event, std::string head, std::string_view when,
                const std::string& body) {
  std::string name = fmt::format("trg_{}_changes_{}", table, event);
  std::string sql = fmt::format("CREATE TRIGGER {}\n{}", name, head);
  if (!when.empty()) sql += fmt::format("\nWHEN {}", when);
  sql += fmt::format("\nBEGIN\n  {};\nEND", body);
  return Trigger{.name = std::move(name), .sql = std::move(sql)};
}

void add_followed(const Followed& f, std::vector<Trigger>& out) {
  const auto shown = columns_of(f.shown);
  // The type is put between quotes as it is, so it must not contain one; workspace and id are SQL
  // expressions over the given row.
  auto values = [&](std::string_view row, std::string_view change) {
    return fmt::format("{} VALUES ('{}', {}, {}, {})", kInsert, f.type, over(f.workspace, row), over(f.id, row),
                       change);
  };
  // A record put in already deleted was never seen, so it is not journalled as created.
  out.push_back(trigger(f.table, "insert", fmt::format("AFTER INSERT ON {}", f.table),
                        f.soft_delete ? "NEW.deleted_at IS NULL" : "", values("NEW", "'created'")));
  if (f.soft_delete) {
    // Deleting and restoring are updates of deleted_at here, so that column is watched along with
    // the shown ones.
    std::vector<std::string_view> watched = shown;
    watched.push_back("deleted_at");
    // UPDATE OF fires when a column is merely named in the SET, even with its old value, so WHEN
    // also asks for a real difference. NULL to a time is 'deleted', a time to NULL 'restored',
    // NULL on both sides with a new name 'updated'; a record deleted before and after is passed
    // over.
    out.push_back(trigger(
        f.table, "update", fmt::format("AFTER UPDATE OF {} ON {}", join(watched), f.table),
        fmt::format("(OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL) AND ({})", any_differs(watched)),
        values("NEW", "CASE WHEN NEW.deleted_at IS NOT NULL THEN 'deleted' WHEN OLD.deleted_at IS NOT NULL THEN "
                      "'restored' ELSE 'updated' END")));
  } else if (!shown.empty()) {
    // Without shown columns there is no update trigger: an empty column list would not be valid
    // SQL, and no change would be worth a row.
    out.push_back(trigger(f.table, "update", fmt::format("AFTER UPDATE OF {} ON {}", f.shown, f.table),
                          any_differs(shown), values("NEW", "'updated'")));
  }
  // The row exists only as OLD by now. When a soft-deleted record is finally removed nothing is
  // written, as its deletion was journalled when deleted_at was set.
  out.push_back(trigger(f.table, "delete", fmt::format("AFTER DELETE ON {}", f.table),
                        f.soft_delete ? "OLD.deleted_at IS NULL" : "", values("OLD", "'deleted'")));
}

void add_detail(const Detail& d, std::vector<Trigger>& out) {
  const auto it = std::ranges::find(kFollowed, d.of, &Followed::table);
  if (it == kFollowed.end()) return;  // a description fault: the test of the journal names it
  const Followed& f = *it;
  const auto shown = columns_of(d.shown);
  // A SELECT from the record's own table rather than VALUES: it supplies the workspace and id, and
  // when the record is gone, soft-deleted or the key is NULL it yields no row, so nothing is
  // journalled.
  auto of_record = [&](std::string_view row) {
    return fmt::format("{} SELECT '{}', {}, {}, 'updated' FROM {} WHERE id = {}.{}{}", kInsert, f.type,
                       over(f.workspace, f.table), over(f.id, f.table), f.table, row, d.key,
                       f.soft_delete ? " AND deleted_at IS NULL" : "");
  };
  out.push_back(
      trigger(d.table, "insert", fmt::format("AFTER INSERT ON {}", d.table), any_set(shown, "NEW"), of_record("NEW")));
  // A detail that names another record (the key among its shown columns) changes the one it
  // named too.
  const bool moves = std::ranges::find(shown, d.key) != shown.end();
  // When the active environment goes from A to B, the OLD statement journals A and the NEW one B.
  // If none was active before, the OLD key is NULL, matches no record, and only B is written.
  out.push_back(trigger(d.table, "update", fmt::format("AFTER UPDATE OF {} ON {}", d.shown, d.table),
                        any_differs(shown),
                        moves ? fmt::format("{};\n  {}", of_record("OLD"), of_record("NEW")) : of_record("NEW")));
  out.push_back(
      trigger(d.table, "delete", fmt::format("AFTER DELETE ON {}", d.table), any_set(shown, "OLD"), of_record("OLD")));
}

// A view that does nothing but return the version of the triggers in the file. Being part of the
// schema, it is replaced in the same transaction as they are, so the two cannot disagree after a
// failure.
constexpr std::string_view kVersionView = "record_changes_journal_triggers";

// Turns the connection's running of the file's triggers off or on; a statement prepared before
// is prepared again when next run.
core::Status set_triggers(core::sqlite::Connection& conn, bool on) {
  // SQLite writes the resulting state here. Starting at -1, a value it did not write can pass for
  // neither on nor off.
  int now = -1;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now) != SQLITE_OK ||
      now != (on ? 1 : 0))
    return core::fail(core::AppError::database(on ? "could not turn the database's triggers on again"
                                                  : "could not set the database's triggers aside"));
  return {};
}

}  // namespace

// The spans look at constants that live as long as the program, so they may be kept.
std::span<const Followed> followed_tables() { return kFollowed; }
std::span<const Detail> detail_tables() { return kDetails; }
std::span<const NotFollowed> unfollowed_tables() { return kNotFollowed; }

// Returns null for a type that is not followed; otherwise a pointer to a constant that stays
// valid.
const Followed* followed_of_type(std::string_view type) {
  const auto it = std::ranges::find(kFollowed, type, &Followed::type);
  return it == kFollowed.end() ? nullptr : &*it;
}

std::vector<Trigger> journal_triggers() {
  std::vector<Trigger> out;
  for (const Followed& f : kFollowed) add_followed(f, out);
  for (const Detail& d : kDetails) add_detail(d, out);
  return out;
}

// Leaves the file with exactly the triggers of journal_triggers(), unless a higher version is
// recorded there. Each failure returns before the commit, so dropped triggers are not lost without
// their replacements.
core::Status tend_journal(const LocalDb& db) {
  OSTREL_TRY_ASSIGN(Transaction tx, db.begin_immediate());
  // With both numbers at their maximum only the age counts: all that is at least an hour old goes,
  // except the newest row.
  OSTREL_TRY(prune_journal(*tx, std::numeric_limits<std::int64_t>::max(), std::chrono::hours(1),
                           std::numeric_limits<std::int64_t>::max()));
  // The view is looked up by name first, since a SELECT from a missing one would be an error and
  // end the whole run. Without it the version stays 0.
  OSTREL_TRY_ASSIGN(auto view,
                    tx->query_one("SELECT 1 FROM sqlite_master WHERE type = 'view' AND name = ?1", {kVersionView}));
  std::int64_t version = 0;
  if (view) {
    OSTREL_TRY_ASSIGN(auto row, tx->query_one(fmt::format("SELECT version FROM {}", kVersionView)));
    if (row) {
      OSTREL_TRY_ASSIGN(version, row->i64("version"));
    }
  }
  // A higher version means a newer build made these triggers, and they are left alone. The commit
  // still keeps the pruning done above.
  if (version > kTriggersVersion) return tx.commit();
  std::map<std::string, std::string> present;
  // Found by what they do, not by name, so triggers of earlier names or of tables no longer
  // followed turn up too and can be dropped.
  OSTREL_TRY_ASSIGN(auto rows, tx->query("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
                                         "'%INSERT INTO record_changes_journal%'"));
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string name, row.text("name"));
    OSTREL_TRY_ASSIGN(std::string sql, row.text("sql"));
    present.emplace(std::move(name), std::move(sql));
  }
  const std::vector<Trigger> wanted = journal_triggers();
  std::map<std::string, std::string> made;
  for (const Trigger& t : wanted) made.emplace(t.name, t.sql);
  // The text is compared even when the version is equal, so a missing or altered trigger is put
  // back without a new version number.
  if (version == kTriggersVersion && present == made) return tx.commit();
  // Drops what is no longer wanted and what differs. This has to come before the creating loop,
  // because CREATE TRIGGER fails while the name is taken.
  for (const auto& [name, sql] : present) {
    if (auto it = made.find(name); it != made.end() && it->second == sql) continue;
    OSTREL_TRY(tx->exec_script(fmt::format("DROP TRIGGER \"{}\"", name)));
  }
  // `present` still shows the state before the drops: a trigger is skipped only if its text was
  // already right, which is just what the loop above left in place.
  for (const Trigger& t : wanted) {
    if (auto it = present.find(t.name); it != present.end() && it->second == t.sql) continue;
    OSTREL_TRY(tx->exec_script(t.sql));
  }
  OSTREL_TRY(tx->exec_script(fmt::format("DROP VIEW IF EXISTS {0}; CREATE VIEW {0} AS SELECT {1} AS version",
                                         kVersionView, kTriggersVersion)));
  return tx.commit();
}

// Gives an inactive BulkInsert, with the triggers still running, whenever a check fails; an error
// comes only from the first lookup or from switching the triggers off.
core::Result<BulkInsert> BulkInsert::open(core::sqlite::Connection& conn) {
  // Only over the triggers of this description: a table whose insert trigger is not the
  // journal's as described (a newer build's, an older one's), or that has another that runs on
  // an insert (one a person made), is written with its triggers run, as every other write.
  const std::vector<Trigger> made = journal_triggers();
  for (const Followed& f : kFollowed) {
    // Only tables that name a container are checked, yet the switch below acts on the whole
    // connection.
    if (f.container.empty()) continue;
    const std::string name = fmt::format("trg_{}_changes_insert", f.table);
    OSTREL_TRY_ASSIGN(auto stored,
                      conn.query_one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {name}));
    const auto it = std::ranges::find(made, name, &Trigger::name);
    // A text that cannot be read counts as empty and so as different, which leaves the triggers
    // on.
    if (!stored || it == made.end() || stored->text("sql").value_or("") != it->sql) return BulkInsert(nullptr);
    // SQLite's own answer to which triggers an insert runs: one program each (a library
    // without EXPLAIN gives none).
    auto steps = conn.query(fmt::format("EXPLAIN INSERT INTO {} DEFAULT VALUES", f.table));
    if (!steps || std::ranges::count_if(
                      *steps, [](const auto& step) { return step.text("opcode").value_or("") == "Program"; }) != 1)
      return BulkInsert(nullptr);
  }
  // Done after all tables have passed, so no early return leaves the triggers off. From here until
  // close(), no write on this connection runs a trigger of the file, whatever its table.
  OSTREL_TRY(set_triggers(conn, false));
  return BulkInsert(&conn);
}

// The source is left empty, so its destructor does not turn the triggers on while the new owner
// still relies on them being off.
BulkInsert::BulkInsert(BulkInsert&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// A failure is lost here; call close() first to learn of it. The connection has to live at least
// until then.
BulkInsert::~BulkInsert() { (void)close(); }

core::Status BulkInsert::close() {
  if (conn_ == nullptr) return {};
  // conn_ is cleared before the switch is tried, so a second close() does nothing, even after a
  // failed first one.
  return set_triggers(*std::exchange(conn_, nullptr), true);
}

// A row goes when it is both below the bound and old enough. With rows 1 to 10 and read_up_to 7,
// rows 1 to 6 qualify; with a huge read_up_to, 1 to 9. The newest row always stays, so MAX(seq)
// does not fall. In an empty journal the bound is NULL and nothing matches.
core::Result<std::int64_t> prune_journal(core::sqlite::Connection& conn, std::int64_t read_up_to,
                                         std::chrono::seconds kept_for, std::int64_t limit) {
  // In seconds, like recorded_at: kept for 3600 at time 10000, rows recorded at 6400 or before may
  // go.
  const auto kept = static_cast<std::int64_t>(kept_for.count());
  // Looked for first: a delete takes the write lock even when it deletes nothing.
  constexpr std::string_view kPruned =
      "FROM record_changes_journal WHERE seq < MIN(?1, (SELECT MAX(seq) FROM record_changes_journal)) AND "
      "recorded_at <= CAST(strftime('%s', 'now') AS INTEGER) - ?2";
  OSTREL_TRY_ASSIGN(auto any, conn.query_one(fmt::format("SELECT 1 {} LIMIT 1", kPruned),
                                             {core::sqlite::Param(read_up_to), core::sqlite::Param(kept)}));
  if (!any) return std::int64_t{0};
  // The lowest numbers go first: of 9 rows that qualify and a limit of 5, the oldest five are
  // deleted and the rest wait for a later call.
  return conn.execute(
      fmt::format("DELETE FROM record_changes_journal WHERE seq IN (SELECT seq {} ORDER BY seq LIMIT ?3)", kPruned),
      {core::sqlite::Param(read_up_to), core::sqlite::Param(kept), core::sqlite::Param(limit)});
}

}  // namespace ostrel::storage::journal
