// The reading of the data file's change journal (record_changes_journal, written by triggers
// for every change of a listed record, whoever makes it), for RecordEvents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::app {

enum class RecordChange : std::uint8_t { Created, Updated, Deleted, Restored };

struct JournalChange {
  std::string type;  // the entity type as the page knows it ("apiRequest", "flow", ...)
  std::string workspace;
  std::string id;
  RecordChange change = RecordChange::Updated;
};

struct JournalRead {
  // The changes of the rows read, one per record in the order first seen: a record created and
  // then edited was created, one deleted and then written back was restored; after them, the
  // records a container created holds (a collection imported), as created.
  std::vector<JournalChange> changes;
  std::optional<std::int64_t> last_seq;  // of the last row read; none when there was none
  bool more = false;  // the batch was full: more rows wait
};

// Whether the type is one of a history or of runs, which the page lists and keeps nothing of.
bool only_listed(std::string_view type);

core::Result<std::int64_t> last_journal_seq(core::sqlite::Connection& conn);

// The journal's rows after `after` (a batch of them), in one read transaction.
core::Result<JournalRead> read_journal(core::sqlite::Connection& conn, std::int64_t after);

// The deletions among `deleted` whose record is still gone (one of a type this build does not
// know is kept), in one read transaction.
core::Result<std::vector<JournalChange>> still_gone(core::sqlite::Connection& conn, std::vector<JournalChange> deleted);

// {"records": [{"entityType", "workspaceId", "entityId"[, "change"]}]}.
core::json::Value records_payload(std::span<const JournalChange> changes, bool with_change);

}  // namespace ostrel::app
