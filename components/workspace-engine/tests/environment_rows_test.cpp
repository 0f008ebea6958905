// The environment row reader: every field of a full row, the optional deletion time, and
// the error of each kind of bad column.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variables.hpp"
#include "test_support.hpp"

namespace ostrel::workspace {
namespace {

using variables::WorkspaceEnvironmentRow;

// The row of `select` read as an environment row, as text, or the error.
std::string outcome(const storage::LocalDb& db, const std::string& select) {
  // The result nests two levels: the query itself can fail, and a query that succeeds can still
  // yield no row, so both are tested before the row is read.
  auto row = db.query_one(select);
  EXPECT_TRUE(row && *row) << select;
  // EXPECT_TRUE records a failure but goes on, so this return keeps the dereferences below from
  // running without a row.
  if (!row || !*row) return "(no row)";
  auto r = WorkspaceEnvironmentRow::from_row(**row);
  if (!r) return std::string(r.error().code()) + ": " + r.error().text();
  return r->id + "|" + r->workspace_id + "|" + r->name + "|" + std::to_string(r->sort_order) + "|" + r->created_at +
         "|" + r->updated_at + "|" + r->deleted_at.value_or("(live)") + "|" + std::to_string(r->revision);
}

// Each case swaps columns of one full SELECT for other literals and compares the whole outcome as
// one string, so a field that is dropped, swapped or misread shows up as a text difference.
TEST(EnvironmentRows, FullSparseAndBadRows) {
  auto db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(db) << db.error().message();
  // The cases address these columns by position: 3 is sort_order, 6 is deleted_at, 7 is revision.
  // A column inserted or moved here shifts what the cases replace.
  const std::vector<std::string> columns = {"'e1' AS id",         "'w1' AS workspace_id", "'Prod' AS name",
                                            "2 AS sort_order",    "'t1' AS created_at",   "'t2' AS updated_at",
                                            "'t3' AS deleted_at", "4 AS revision"};
  // The full row with some columns replaced.
  auto select = [&](const std::map<std::size_t, std::string>& replaced) {
    return storage::testing::select_replacing(columns, replaced);
  };
  // The expected error names the column and, for a wrong type, the type found. deleted_at accepts
  // NULL but still refuses a BLOB. In the last case both name and revision are NULL and the error
  // is about name, the earlier column.
  const std::vector<std::pair<std::map<std::size_t, std::string>, std::string>> cases = {
      {{}, "e1|w1|Prod|2|t1|t2|t3|4"},
      {{{6, "NULL AS deleted_at"}}, "e1|w1|Prod|2|t1|t2|(live)|4"},
      {{{0, "NULL AS id"}},
       "DATABASE_ERROR: error occurred while decoding column \"id\": unexpected null; try decoding as an `Option`"},
      {{{1, "7 AS workspace_id"}},
       "DATABASE_ERROR: error occurred while decoding column \"workspace_id\": mismatched types; expected TEXT, found "
       "INTEGER"},
      {{{2, "x'00ff' AS name"}},
       "DATABASE_ERROR: error occurred while decoding column \"name\": mismatched types; expected TEXT, found BLOB"},
      {{{3, "'x' AS sort_order"}},
       "DATABASE_ERROR: error occurred while decoding column \"sort_order\": mismatched types; expected INTEGER, found "
       "TEXT"},
      {{{3, "NULL AS sort_order"}},
       "DATABASE_ERROR: error occurred while decoding column \"sort_order\": unexpected null; try decoding as an "
       "`Option`"},
      {{{4, "NULL AS created_at"}},
       "DATABASE_ERROR: error occurred while decoding column \"created_at\": unexpected null; try decoding as an "
       "`Option`"},
      {{{5, "1.5 AS updated_at"}},
       "DATABASE_ERROR: error occurred while decoding column \"updated_at\": mismatched types; expected TEXT, found "
       "REAL"},
      {{{6, "x'00ff' AS deleted_at"}},
       "DATABASE_ERROR: error occurred while decoding column \"deleted_at\": mismatched types; expected TEXT, found "
       "BLOB"},
      {{{7, "NULL AS revision"}},
       "DATABASE_ERROR: error occurred while decoding column \"revision\": unexpected null; try decoding as an "
       "`Option`"},
      {{{7, "NULL AS revision"}, {2, "NULL AS name"}},
       "DATABASE_ERROR: error occurred while decoding column \"name\": unexpected null; try decoding as an `Option`"},
  };
  for (const auto& [replaced, expected] : cases) {
    SCOPED_TRACE(select(replaced));
    EXPECT_EQ(outcome(*db, select(replaced)), expected);
  }
  // id and workspace_id are present here and name is the first column absent, so the error names
  // it and not one of the later absent ones.
  EXPECT_EQ(outcome(*db, "SELECT 'e1' AS id, 'w1' AS workspace_id"), "DATABASE_ERROR: no column found for name: name");
}

}  // namespace
}  // namespace ostrel::workspace
