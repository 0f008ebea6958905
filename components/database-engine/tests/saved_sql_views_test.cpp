// Every field of a saved SQL's save, and of a query history recording, through the reply its
// line of saved_sql.def or database_query_history.def names: the fields come from the walks of
// the lines, so a field added there is saved and read back without a word here, and a line
// that leaves the reply out of the input's views (a saved value that never reaches the page)
// fails.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connection_rows.hpp"
#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::testing {
namespace {

using core::models::DbQueryHistoryEntry;
using core::models::DbQueryHistoryRecordInput;
using core::models::SavedSql;
using core::models::SavedSqlInput;

// The inputs' lines, each tagged when the line also names the reply.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/saved_sql.def"
#define OSTREL_ENTITY_WALK input, reply, RecordingInReply
#include "ostrel/core/entities/database_query_history.def"

// What the reply holds, back in the input the value started from.
#define OSTREL_ENTITY_COPY reply, SavedSql, input, SavedSqlInput, back_to_input
#include "ostrel/core/entities/saved_sql.def"
#define OSTREL_ENTITY_COPY reply, DbQueryHistoryEntry, input, DbQueryHistoryRecordInput, back_to_input
#include "ostrel/core/entities/database_query_history.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };

// A connection a changed record names is a file's, whose database gives no catalog, so the
// catalog stays the one sent.
class SqlEditorViewsTest : public ConnectionRowsTest {
 protected:
  std::string file_connection() {
    auto file = committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::save_connection_on(
          conn, CommandContext::local("t"),
          {.workspace_id = "w1", .name = "file", .driver = "sqlite", .sqlite_path = "a.sqlite"});
    });
    EXPECT_TRUE(file) << file.error().message();
    return file ? file->value.id : std::string();
  }
};
using SavedSqlViewsTest = SqlEditorViewsTest;
using QueryHistoryViewsTest = SqlEditorViewsTest;

// Each field of the input in turn is changed, saved as a new saved SQL and read back from the
// reply of the save and from the list. Only the id (optional in the input, it names the
// record) is a line of its own. The id and the workspace name the record and its workspace:
// the other tests set them.
TEST_F(SavedSqlViewsTest, EveryFieldOfASaveReachesTheReply) {
  const DatabaseService service(*db_);
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SavedSqlInput>{.base = {.workspace_id = "w1", .name = "q", .sql = "SELECT 1"},
                                                 .alternatives = {{"connection_id", file_connection()}},
                                                 .not_changed = {"id", "workspace_id"}},
      [&](const SavedSqlInput& sent) { return ostrel::testing::read_or_empty(service.save_sql(sent)); }, back,
      ostrel::testing::view<InputInReply>("reply", {"id"}, [&](const SavedSql& saved) { return saved; }),
      ostrel::testing::view<InputInReply>("list", {"id"}, [&](const SavedSql& saved) {
        auto read = ostrel::testing::listed_with_id(service.list_saved_sql("w1"), saved.id);
        EXPECT_EQ(read, saved) << "the save's reply is not what is read back";
        return read;
      }));
}

// Each field of a recording in turn is changed, recorded as a new entry (its id made of the
// field's place, so no two cases meet) and read back from the list: every field the input
// takes is shown. The workspace names where the entry is read: the other tests set it.
TEST_F(QueryHistoryViewsTest, EveryFieldOfARecordingReachesTheList) {
  const DatabaseService service(*db_);
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<DbQueryHistoryRecordInput>{
          .base = {.workspace_id = "w1",
                   .connection_name = "Local",
                   .sql = "SELECT 1",
                   .status = "success",
                   .executed_at = "2024-01-01T00:00:00+00:00"},
          // Texts that take only some values, to another of them.
          .alternatives = {{"connection_id", file_connection()},
                           {"status", "failed"},
                           {"executed_at", "2024-02-03T04:05:06+00:00"}},
          .not_changed = {"workspace_id"},
          .fresh = [](DbQueryHistoryRecordInput& base, std::size_t i) { base.id = "h" + std::to_string(i); }},
      [&](const DbQueryHistoryRecordInput& sent) {
        EXPECT_OK(service.record_query_history(sent));
        return sent.id;
      },
      back, ostrel::testing::view<RecordingInReply>("list", {}, [&](const std::string& id) {
        return ostrel::testing::listed_with_id(service.list_query_history("w1", std::nullopt), id);
      }));
}

}  // namespace
}  // namespace ostrel::db::testing
