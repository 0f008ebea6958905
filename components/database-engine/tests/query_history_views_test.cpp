// Every field of a query history recording through the entry its line of
// database_query_history.def names: the fields come from the walk of the lines, so a field
// added there is recorded and read back from the list without a word here, and a line that
// leaves the reply out of the input's views (a recorded value the page never shows) fails.
#include <gtest/gtest.h>

#include <string>

#include "connection_rows.hpp"
#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::testing {
namespace {

using core::models::DbQueryHistoryEntry;
using core::models::DbQueryHistoryRecordInput;

// The input's lines, each tagged when the line also names the entry.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/database_query_history.def"

// What the entry holds, back in the input the value started from.
#define OSTREL_ENTITY_COPY reply, DbQueryHistoryEntry, input, DbQueryHistoryRecordInput, back_to_input
#include "ostrel/core/entities/database_query_history.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };

class QueryHistoryViewsTest : public ConnectionRowsTest {};

// Each field of a recording in turn is changed, recorded as a new entry (its id made of the
// field's place, so no two cases meet) and read back from the list: every field the input
// takes is shown. The workspace names where the entry is read: the other tests set it. A
// changed connection is a file's, whose database gives no catalog, so the catalog stays the
// one sent.
TEST_F(QueryHistoryViewsTest, EveryFieldOfARecordingReachesTheList) {
  auto file = committed([&](core::sqlite::Connection& conn) {
    return DatabaseService::save_connection_on(
        conn, CommandContext::local("t"),
        {.workspace_id = "w1", .name = "file", .driver = "sqlite", .sqlite_path = "a.sqlite"});
  });
  ASSERT_TRUE(file) << file.error().message();
  const DatabaseService service(*db_);
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<DbQueryHistoryRecordInput>{
          .base = {.workspace_id = "w1",
                   .connection_name = "Local",
                   .sql = "SELECT 1",
                   .status = "success",
                   .executed_at = "2024-01-01T00:00:00+00:00"},
          // Texts that take only some values, to another of them.
          .alternatives = {{"connection_id", file->value.id},
                           {"status", "failed"},
                           {"executed_at", "2024-02-03T04:05:06+00:00"}},
          .not_changed = {"workspace_id"},
          .fresh = [](DbQueryHistoryRecordInput& base, std::size_t i) { base.id = "h" + std::to_string(i); }},
      [&](const DbQueryHistoryRecordInput& sent) {
        EXPECT_OK(service.record_query_history(sent));
        return sent.id;
      },
      back, ostrel::testing::view<InputInReply>("list", {}, [&](const std::string& id) {
        return ostrel::testing::listed_with_id(service.list_query_history("w1", std::nullopt), id);
      }));
}

}  // namespace
}  // namespace ostrel::db::testing
