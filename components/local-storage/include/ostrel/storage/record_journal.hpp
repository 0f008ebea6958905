// The change journal (record_changes_journal): one row for each change of a record the page
// lists, whoever makes it (this program, the sync's applies, the MCP server, the sqlite3
// shell), so that the desktop program reads what changed instead of every table.
//
// Its triggers are made from the description below, not written by hand: each followed table
// journals its rows added and removed, and the updates of the columns the page shows of them
// (`UPDATE OF` those columns, and only when one of them takes another value), a soft delete
// (deleted_at set) and a restore (deleted_at cleared) being changes of their own; a record
// already deleted changes nothing the page shows. A detail row (a connection's database or
// SSH part, a task's default connection, the environment a device has active) is a change of
// the record it belongs to (of both, where the detail names another record). A bulk
// write into a new container (a collection's requests, as it is imported) journals the
// container's creation alone, for the records written with it (BulkInsert).
//
// LocalDb::migrate() makes them once the migrations ran, and prunes the rows older than an
// hour (tend_journal); the program that reads the journal prunes the rows it read soon after
// (prune_journal), so that a bulk write leaves no large journal behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {

class LocalDb;

namespace journal {

inline constexpr std::string_view kJournalTable = "record_changes_journal";

// A table whose rows are records the page lists.
struct Followed {
  std::string_view type;  // the entity type the page knows the record by ("apiRequest")
  std::string_view table;  // its table
  // Live while deleted_at is empty (soft-deleted and restored are changes), else while the
  // row exists.
  bool soft_delete = true;
  // The page keeps what it holds of the record (typed drafts, open tabs): its deletions are
  // announced as such. False for the histories and runs, which it only lists.
  bool kept = true;
  // The columns whose change the page shows, ", " between them; none: updates are not journaled.
  std::string_view shown;
  // The record's id and workspace, SQL over the row's columns, `{row}.` before each.
  std::string_view id = "{row}.id";
  std::string_view workspace = "{row}.workspace_id";
  // The column naming the record that holds this one (a request's collection), and that
  // record's type, where a bulk write fills a new one with records of this table (BulkInsert):
  // the journal's row of the container created stands for the records written with it, which
  // the reader finds in the container. None: no bulk write fills this table.
  std::string_view container;
  std::string_view container_type;
};

// A table whose rows are part of a record of a followed table: a change of its shown columns,
// and a row of it added or removed with one of them set, is an update of that record (while
// the record is live). Where `key` is itself shown, a row naming another record is an update
// of the record it named and of the one it names.
struct Detail {
  std::string_view table;
  std::string_view key;  // the column that names the record (its `id`)
  std::string_view of;  // the record's table, one of the followed ones
  std::string_view shown;
};

std::span<const Followed> followed_tables();
std::span<const Detail> detail_tables();

// The tables holding workspace rows that no list follows, each with why; with the followed
// and detail tables, every table of the schema that has a workspace_id column.
struct NotFollowed {
  std::string_view table;
  std::string_view why;
};
std::span<const NotFollowed> unfollowed_tables();

// The followed table of an entity type; none for a type this build does not know.
const Followed* followed_of_type(std::string_view type);

// Raised when the description changes what the triggers do, so that a build never replaces
// the triggers of a newer one with its own.
inline constexpr std::int64_t kTriggersVersion = 2;

struct Trigger {
  std::string name;
  std::string sql;  // the CREATE TRIGGER statement, as sqlite_master keeps it
};

// The journal's triggers as the description makes them.
std::vector<Trigger> journal_triggers();

// In one write transaction: prunes the journal rows older than an hour (every reader has had
// them), and makes the file's journal triggers those of the description: those it lacks or
// holds otherwise are made again and any other trigger that writes to the journal goes. The
// triggers of a newer build (a higher version) are left as they are.
core::Status tend_journal(const LocalDb& db);

// A bulk write of new records into a container made before it in the same write transaction
// (a collection's requests, as it is imported): while it is open, its connection runs none of
// the file's triggers, and close() turns them on again. The journal then holds the container's
// creation alone (its own trigger wrote that), for all the records written with it: a reader
// of the journal takes a container created as its records created too (the followed tables
// with a `container`), and reads them there.
// SQLite runs a table's trigger program for every row written (even one whose WHEN it then
// finds false), and keeps a statement journal, or a copy of a multi-row statement's rows, for
// every statement of a table with triggers; a bulk write skips all of it, and the journal
// does not grow by a row a record. Only the one connection is concerned, and only until
// close(): every other writer (another connection or process, the sqlite3 shell, an older
// build) journals as before. It is used only where the table's insert triggers are exactly
// the journal's as described (the one it stands in for); on a table with another (a newer
// build's, an older one's, one a person made) the rows are written with their triggers run.
class BulkInsert {
 public:
  static core::Result<BulkInsert> open(core::sqlite::Connection& conn);
  BulkInsert(BulkInsert&& other) noexcept;
  BulkInsert& operator=(BulkInsert&&) = delete;
  // Closes it if close() was not called (a failed write).
  ~BulkInsert();
  core::Status close();
  // Whether the rows are written without their triggers.
  bool bulk() const noexcept { return conn_ != nullptr; }

 private:
  explicit BulkInsert(core::sqlite::Connection* conn) : conn_(conn) {}
  core::sqlite::Connection* conn_;  // none: the rows are written with their triggers
};

// Deletes the journal rows before `read_up_to` (a reader has read them) that are at least
// `kept_for` old, at most `limit` of them; the newest row always stays, so seq never goes
// back. The number of rows deleted.
core::Result<std::int64_t> prune_journal(core::sqlite::Connection& conn, std::int64_t read_up_to,
                                         std::chrono::seconds kept_for, std::int64_t limit);

}  // namespace journal
}  // namespace ostrel::storage
