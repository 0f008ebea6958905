// Every field of a saved SQL's save through the reply its line of saved_sql.def names: the
// fields come from the walk of the lines, so a field added there is saved and read back
// without a word here, and a line that leaves the reply out of the input's views (a saved
// value that never reaches the page) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "connection_rows.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/db/database_service.hpp"
#include "synced_fields.hpp"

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

// Only the id (optional in the input, it names the record) is a line of its own.
TEST(SavedSqlViews, EveryFieldOfTheInputButItsIdIsInTheReply) {
  std::set<std::string> untagged;
  InputInReply::each([&](const core::entity::Column& c) {
    if (!c.tagged) untagged.insert(c.name);
  });
  EXPECT_EQ(untagged, std::set<std::string>{"id"})
      << "a field of the input that is not in the reply never reaches the page or the MCP tools";
}

class SavedSqlViewsTest : public ConnectionRowsTest {};

// Each field of the input in turn is changed, saved as a new saved SQL and read back from the
// reply of the save and from the list. The id and the workspace name the record and its
// workspace: the other tests set them. A changed connection is a file's, whose database gives
// no catalog, so the catalog stays the one sent.
TEST_F(SavedSqlViewsTest, EveryFieldOfASaveReachesTheReply) {
  auto file = committed([&](core::sqlite::Connection& conn) {
    return DatabaseService::save_connection_on(
        conn, CommandContext::local("t"),
        {.workspace_id = "w1", .name = "file", .driver = "sqlite", .sqlite_path = "a.sqlite"});
  });
  ASSERT_TRUE(file) << file.error().message();
  const SavedSqlInput base{.workspace_id = "w1", .name = "q", .sql = "SELECT 1"};
  const std::map<std::string, std::string> alternatives{{"connection_id", file->value.id}};
  const DatabaseService service(*db_);
  const std::size_t n = ostrel::testing::field_count<InputInReply>();
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    std::string member;
    const SavedSqlInput sent = ostrel::testing::with_one_changed<InputInReply>(base, i, alternatives, member);
    if (member == "id" || member == "workspace_id") continue;
    SCOPED_TRACE("changed " + member);
    auto saved = service.save_sql(sent);
    ASSERT_TRUE(saved) << saved.error().message();
    SavedSqlInput from_reply;
    back_to_input(*saved, from_reply);
    InputInReply::each(
        [&](const core::entity::Column& c, const auto& a, const auto& b) {
          if (c.tagged) {
            EXPECT_EQ(a, b) << c.name << " does not reach the reply";
          }
        },
        sent, from_reply);

    auto listed = service.list_saved_sql("w1");
    ASSERT_TRUE(listed) << listed.error().message();
    const SavedSql* read = nullptr;
    for (const auto& s : *listed)
      if (s.id == saved->id) read = &s;
    ASSERT_NE(read, nullptr) << "the list does not hold " << saved->id;
    EXPECT_EQ(*read, *saved) << "the save's reply is not what is read back";
  }
}

}  // namespace
}  // namespace ostrel::db::testing
