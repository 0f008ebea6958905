// Every field of an API history row through every view its line of api_history.def names: the
// fields come from the walk of the lines, so a field added there is written, listed and read
// back, and the list's short form leaves out only the exchange's texts named here, so a line
// that drops `(reply)` (a value the page's history never shows) fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity_views.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/http/api_client.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using namespace testing;
using core::models::ApiHistoryDetail;
using core::models::ApiHistoryItem;
using core::models::KeyValue;

// The row's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK row, reply, RowInReply
#include "ostrel/core/entities/api_history.def"
#define OSTREL_ENTITY_WALK row, row, RowInRow
#include "ostrel/core/entities/api_history.def"

// What the list's item holds, back in the row the value started from.
#define OSTREL_ENTITY_COPY reply, ApiHistoryItem, row, ApiHistoryDetail, back_to_row
#include "ostrel/core/entities/api_history.def"

constexpr auto back_into_row = [](const auto& view, auto& sent) { back_to_row(view, sent); };

class ApiHistoryViewsTest : public ::testing::Test {
 protected:
  // The service reads on connections of its own: the fixture holds none.
  void SetUp() override {
    auto conn = db_.acquire().value();
    insert_workspace(conn.connection(), "ws");
  }

  // Writes `row` as a redacted history row, every column from the row's lines.
  void write(const ApiHistoryDetail& row) {
    using core::entity::Table;
    std::vector<core::sqlite::Param> values;
    core::entity::append_values<RowInRow>(values, Table::Kind, row);
    EXPECT_OK(db_.execute("INSERT INTO api_history (" + core::entity::column_list<RowInRow>(Table::Kind) +
                              ", redaction_version) VALUES (" + core::entity::placeholders<RowInRow>(Table::Kind) +
                              ", 1)",
                          values));
  }

  storage::LocalDb db_ = migrated_memory_db();
  ApiClientService service_{db_};
};

// Each field of a row in turn is changed, written as a new row (its id made of the field's
// place, so no two cases meet) and read back from the list and from the detail (the whole
// row). The workspace names where the row is read: the
// other tests set it. The row's texts of lists are lists as redaction writes them again.
TEST_F(ApiHistoryViewsTest, EveryFieldOfARowReachesTheListAndTheDetail) {
  const std::vector<KeyValue> none;
  const std::vector<KeyValue> one{{.key = "X-One", .value = "1", .enabled = true}};
  ApiHistoryDetail base;
  base.workspace_id = "ws";
  base.method = "GET";
  base.url = "https://example.com/a";
  base.request_headers_json = core::models::to_json_text(none);
  base.request_query_json = core::models::to_json_text(none);
  base.request_body_kind = "json";
  base.response_headers_json = core::models::to_json_text(none);
  base.created_at = kTime;
  base.updated_at = kTime;
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ApiHistoryDetail>{
          .base = base,
          .alternatives = {{"request_headers_json", core::models::to_json_text(one)},
                           {"request_query_json", core::models::to_json_text(one)},
                           {"response_headers_json", core::models::to_json_text(one)},
                           {"request_body_kind", "text"},
                           {"created_at", "2024-05-06T07:08:09+00:00"},
                           {"updated_at", "2025-06-07T08:09:10+00:00"}},
          .not_changed = {"workspace_id"},
          .fresh = [](ApiHistoryDetail& row, std::size_t i) { row.id = "h" + std::to_string(i); }},
      [&](const ApiHistoryDetail& sent) {
        write(sent);
        return sent.id;
      },
      back_into_row,
      // The short form leaves out the exchange's texts: the detail shows them.
      ostrel::testing::view<RowInReply>("list",
                                        {"request_headers_json", "request_query_json", "request_body",
                                         "request_body_kind", "response_headers_json", "response_body_preview"},
                                        [&](const std::string& id) {
                                          return ostrel::testing::listed_with_id(
                                              service_.list_history("ws", std::nullopt), id);
                                        }),
      ostrel::testing::view<RowInRow>("detail", {}, [&](const std::string& id) {
        return ostrel::testing::read_or_empty(service_.history_detail("ws", id));
      }));
}

}  // namespace
}  // namespace ostrel::http
