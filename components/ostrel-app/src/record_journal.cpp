/*
 * Reads the journal of record changes and turns its rows into one net change per record, ready to
 * be sent to a page as JSON. The watch in RecordEvents takes the journal's end as its starting
 * point, reads onward from there in batches, and has deletions checked against the tables again
 * before it announces them. The two multi-step reads each run in a transaction of their own, so
 * the connection passed in must not already be inside one.
 */
#include "record_journal.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrel/storage/record_journal.hpp"

namespace ostrel::app {

namespace {

// At most this many journal rows are taken a pass; the rest come in the next ones.
constexpr std::int64_t kJournalBatch = 5000;

// An unknown word gives an empty optional instead of an error, so that read_journal can step over
// the row.
std::optional<RecordChange> parse_change(std::string_view text) {
  if (text == "created") return RecordChange::Created;
  if (text == "updated") return RecordChange::Updated;
  if (text == "deleted") return RecordChange::Deleted;
  if (text == "restored") return RecordChange::Restored;
  return std::nullopt;
}

std::string_view change_name(RecordChange change) {
  switch (change) {
    case RecordChange::Created:
      return "created";
    case RecordChange::Updated:
      return "updated";
    case RecordChange::Deleted:
      return "deleted";
    case RecordChange::Restored:
      return "restored";
  }
  return "updated";
}

// What a record went through, `earlier` then `later`, tells a page that saw it before both.
RecordChange folded(RecordChange earlier, RecordChange later) {
  using enum RecordChange;
  // Deletion wins over whatever came before. Created then updated stays created, since the page
  // has never seen the record; deleted then created becomes restored, since it has. Longer runs
  // fold pairwise: created, deleted, restored gives deleted, then restored.
  if (later == Deleted) return Deleted;
  if (earlier == Created) return Created;
  if (earlier == Deleted || earlier == Restored) return Restored;
  return later;
}

// A description's SQL over a row (`{row}.id`) over the table's own columns.
std::string unprefixed(std::string_view expr) {
  // Drops each "{row}." and keeps the rest, so "{row}.id" becomes "id". The text before a marker
  // is appended before the end test, so the tail after the last marker is kept too.
  std::string out;
  for (;;) {
    const auto at = expr.find("{row}.");
    out.append(expr.substr(0, at));
    if (at == std::string_view::npos) return out;
    expr.remove_prefix(at + 6);
  }
}

// `read` inside one read transaction: what it read agrees with itself.
template <class F>
auto in_read_transaction(core::sqlite::Connection& conn, F&& read) -> decltype(read()) {
  // SQLite refuses a BEGIN inside an open transaction. Every failure after this point tries a
  // rollback, so that the connection can be used for the next pass; a failed commit also discards
  // what was read and returns the error.
  OSTREL_TRY(conn.exec_script("BEGIN"));
  auto out = read();
  if (!out) {
    (void)conn.exec_script("ROLLBACK");
    return out;
  }
  if (auto done = conn.exec_script("COMMIT"); !done) {
    (void)conn.exec_script("ROLLBACK");
    return core::fail(std::move(done).error());
  }
  return out;
}

}  // namespace

// True for a followed type whose description isn't marked kept; an unknown type gives false. The
// watch leaves such types out of its deletion tracking.
bool only_listed(std::string_view type) {
  const storage::journal::Followed* f = storage::journal::followed_of_type(type);
  return f != nullptr && !f->kept;
}

// An empty journal gives 0, as MAX over no rows is null. The watch compares this with its own
// position to notice that the numbering has started again.
core::Result<std::int64_t> last_journal_seq(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT COALESCE(MAX(seq), 0) AS seq FROM record_changes_journal"));
  if (!row) return std::int64_t{0};
  return row->i64("seq");
}

// Takes the rows numbered above `after`, so passing the previous last_seq neither repeats nor
// skips a row. Ascending order matters: folding depends on which change came first, and the last
// row's number becomes the next starting point.
core::Result<JournalRead> read_journal(core::sqlite::Connection& conn, std::int64_t after) {
  return in_read_transaction(conn, [&]() -> core::Result<JournalRead> {
    OSTREL_TRY_ASSIGN(auto rows, conn.query_cached("SELECT seq, entity_type, workspace_id, entity_id, change FROM "
                                                   "record_changes_journal WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                                                   {core::sqlite::Param(after), core::sqlite::Param(kJournalBatch)}));
    JournalRead out;
    // Exactly 5000 rows also count as more; if none were left, the next pass simply reads an empty
    // batch.
    out.more = static_cast<std::int64_t>(rows.size()) >= kJournalBatch;
    std::map<std::pair<std::string, std::string>, std::size_t> at;  // a record's place in out.changes
    for (const auto& row : rows) {
      OSTREL_TRY_ASSIGN(std::int64_t seq, row.i64("seq"));
      OSTREL_TRY_ASSIGN(std::string type, row.text("entity_type"));
      OSTREL_TRY_ASSIGN(std::string workspace, row.text("workspace_id"));
      OSTREL_TRY_ASSIGN(std::string id, row.text("entity_id"));
      OSTREL_TRY_ASSIGN(std::string change_text, row.text("change"));
      // Set before the change is parsed, so a row that is stepped over still moves the position on
      // and isn't read again.
      out.last_seq = seq;
      const auto change = parse_change(change_text);
      if (!change) continue;  // a change of a newer build: only its place is kept
      // The map holds indexes because out.changes grows and may move its elements. The key is
      // built from copies, which leaves type and id intact for the move below.
      auto [it, added] = at.try_emplace(std::pair(type, id), out.changes.size());
      if (!added) {
        JournalChange& seen = out.changes[it->second];
        seen.change = folded(seen.change, *change);
        continue;
      }
      out.changes.push_back(JournalChange{
          .type = std::move(type), .workspace = std::move(workspace), .id = std::move(id), .change = *change});
    }
    // A container created stands for the records a bulk write put into it with it (a collection
    // imported journals its creation alone): they are read there, as created too.
    for (std::size_t i = 0, read = out.changes.size(); i < read; ++i) {
      // Tests the folded change, so a container created and deleted within one batch isn't
      // expanded. The loop's bound was fixed beforehand, so records appended here aren't expanded
      // in turn.
      if (out.changes[i].change != RecordChange::Created) continue;
      // Copies, not references: the push_back below can reallocate out.changes.
      const std::string workspace = out.changes[i].workspace;
      const std::string container = out.changes[i].id;
      for (const storage::journal::Followed& f : storage::journal::followed_tables()) {
        if (f.container_type.empty() || f.container_type != out.changes[i].type) continue;
        // The names are the description's own.
        OSTREL_TRY_ASSIGN(auto rows,
                          conn.query_cached(fmt::format("SELECT {} AS id FROM {} WHERE {} = ?1 AND {} = ?2{}",
                                                        unprefixed(f.id), f.table, unprefixed(f.workspace), f.container,
                                                        f.soft_delete ? " AND deleted_at IS NULL" : ""),
                                            {core::sqlite::Param(workspace), core::sqlite::Param(container)}));
        for (const auto& row : rows) {
          OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
          // A record already listed from its own journal row keeps that change and isn't listed
          // twice.
          if (!at.try_emplace(std::pair(std::string(f.type), id), out.changes.size()).second) continue;
          out.changes.push_back(JournalChange{.type = std::string(f.type),
                                              .workspace = workspace,
                                              .id = std::move(id),
                                              .change = RecordChange::Created});
        }
      }
    }
    return out;
  });
}

// Returns the given deletions that still hold. The list is taken by value and its items are moved
// out, so the watch keeps its own copy to retry with after a failure.
core::Result<std::vector<JournalChange>> still_gone(core::sqlite::Connection& conn,
                                                    std::vector<JournalChange> deleted) {
  return in_read_transaction(conn, [&]() -> core::Result<std::vector<JournalChange>> {
    std::vector<JournalChange> out;
    for (JournalChange& c : deleted) {
      // A type without a followed table can't be checked and is passed on as gone.
      if (const storage::journal::Followed* k = storage::journal::followed_of_type(c.type)) {
        // The table name is the list's own.
        OSTREL_TRY_ASSIGN(auto live, conn.query_cached(fmt::format("SELECT 1 FROM {} WHERE id = ?1{}", k->table,
                                                                   k->soft_delete ? " AND deleted_at IS NULL" : ""),
                                                       {core::sqlite::Param(c.id)}));
        // A row found means the record is back, so its deletion is dropped. In a soft-delete table
        // a row with deleted_at set doesn't count as found.
        if (!live.empty()) continue;
      }
      out.push_back(std::move(c));
    }
    return out;
  });
}

// Keeps the order of the changes. The deletion event passes false for with_change, as its name
// already tells what happened; no changes give an empty "records" array.
core::json::Value records_payload(std::span<const JournalChange> changes, bool with_change) {
  core::json::Value records = core::json::Value::array();
  for (const JournalChange& c : changes) {
    core::json::Value record = core::json::Value::object();
    record.insert("entityType", c.type);
    record.insert("workspaceId", c.workspace);
    record.insert("entityId", c.id);
    if (with_change) record.insert("change", std::string(change_name(c.change)));
    records.push_back(std::move(record));
  }
  core::json::Value payload = core::json::Value::object();
  payload.insert("records", std::move(records));
  return payload;
}

}  // namespace ostrel::app
