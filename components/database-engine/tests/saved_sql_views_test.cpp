// Every field of a saved SQL's save through the reply its line of saved_sql.def names: the
// fields come from the walk of the lines, so a field added there is saved and read back
// without a word here, and a line that leaves the reply out of the input's views (a saved
// value that never reaches the page) fails.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connection_rows.hpp"
#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::testing {
namespace {

using core::models::SavedSql;
using core::models::SavedSqlInput;

// The input's lines, each tagged when the line also names the reply.
#define OSTREL_ENTITY_WALK input, reply, InputInReply
#include "ostrel/core/entities/saved_sql.def"

// What the reply holds, back in the input the value started from.
#define OSTREL_ENTITY_COPY reply, SavedSql, input, SavedSqlInput, back_to_input
#include "ostrel/core/entities/saved_sql.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_input(view, sent); };

class SavedSqlViewsTest : public ConnectionRowsTest {};

// Each field of the input in turn is changed, saved as a new saved SQL and read back from the
// reply of the save and from the list. Only the id (optional in the input, it names the
// record) is a line of its own. The id and the workspace name the record and its workspace:
// the other tests set them. A changed connection is a file's, whose database gives no
// catalog, so the catalog stays the one sent.
TEST_F(SavedSqlViewsTest, EveryFieldOfASaveReachesTheReply) {
  auto file = committed([&](core::sqlite::Connection& conn) {
    return DatabaseService::save_connection_on(
        conn, CommandContext::local("t"),
        {.workspace_id = "w1", .name = "file", .driver = "sqlite", .sqlite_path = "a.sqlite"});
  });
  ASSERT_TRUE(file) << file.error().message();
  const DatabaseService service(*db_);
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<SavedSqlInput>{.base = {.workspace_id = "w1", .name = "q", .sql = "SELECT 1"},
                                                 .alternatives = {{"connection_id", file->value.id}},
                                                 .not_changed = {"id", "workspace_id"}},
      [&](const SavedSqlInput& sent) { return ostrel::testing::read_or_empty(service.save_sql(sent)); }, back,
      ostrel::testing::view<InputInReply>("reply", {"id"}, [&](const SavedSql& saved) { return saved; }),
      ostrel::testing::view<InputInReply>("list", {"id"}, [&](const SavedSql& saved) {
        auto read = ostrel::testing::listed_with_id(service.list_saved_sql("w1"), saved.id);
        EXPECT_EQ(read, saved) << "the save's reply is not what is read back";
        return read;
      }));
}

}  // namespace
}  // namespace ostrel::db::testing
