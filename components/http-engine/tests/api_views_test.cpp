// Every field of an external change of a collection, folder or request through every view its
// line (api_collection.def, api_folder.def, api_request.def) names: the fields come from the walks of the lines, so
// a field added there is applied and read back from the reply and the snapshot without a word
// here, and a line that leaves out a view its value must pass through (a synced value the page
// never shows, or one that never travels on) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>

#include "entity_views.hpp"
#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "support.hpp"

namespace ostrel::core::models {
// A request's headers or query, changed by ostrel::testing::change_value (found by its call's
// argument-dependent lookup): the list gains a plain pair.
static void change_value(std::vector<KeyValue>& values, const std::optional<std::string>&) {
  values.push_back({.key = "X-Added", .value = "1", .enabled = true});
}
// A request's runtime parts, never stored (the save tests leave them to the send's tests).
static void change_value(std::vector<ApiMultipartRuntimePart>& parts, const std::optional<std::string>&) {
  parts.emplace_back();
}
}  // namespace ostrel::core::models

namespace ostrel::http {
namespace {

using namespace testing;
using core::domain::ApiCollectionSnapshot;
using core::domain::ApiFolderSnapshot;
using core::domain::ApiRequestSnapshot;
using core::domain::ExternalApiCollectionUpsert;
using core::domain::ExternalApiFolderUpsert;
using core::domain::ExternalApiRequestUpsert;
using core::models::ApiCollection;
using core::models::ApiCollectionFolder;
using core::models::ApiRequestInput;
using core::models::ApiSavedRequest;

// The upsert's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK upsert, reply, CollectionInReply
#include "ostrel/core/entities/api_collection.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, CollectionInSnapshot
#include "ostrel/core/entities/api_collection.def"
#define OSTREL_ENTITY_WALK upsert, row, FolderInReply
#include "ostrel/core/entities/api_folder.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, FolderInSnapshot
#include "ostrel/core/entities/api_folder.def"
#define OSTREL_ENTITY_WALK upsert, row, RequestInReply
#include "ostrel/core/entities/api_request.def"
#define OSTREL_ENTITY_WALK upsert, snapshot, RequestInSnapshot
#include "ostrel/core/entities/api_request.def"

// A save's lines, each tagged when the line also names the stored row the reply is.
#define OSTREL_ENTITY_WALK input, row, RequestInputInReply
#include "ostrel/core/entities/api_request.def"

// What a view holds, back in the upsert the value started from.
#define OSTREL_ENTITY_COPY reply, ApiCollection, upsert, ExternalApiCollectionUpsert, back_to_upsert
#include "ostrel/core/entities/api_collection.def"
#define OSTREL_ENTITY_COPY snapshot, ApiCollectionSnapshot, upsert, ExternalApiCollectionUpsert, back_to_upsert
#include "ostrel/core/entities/api_collection.def"
#define OSTREL_ENTITY_COPY row, ApiCollectionFolder, upsert, ExternalApiFolderUpsert, back_to_upsert
#include "ostrel/core/entities/api_folder.def"
#define OSTREL_ENTITY_COPY snapshot, ApiFolderSnapshot, upsert, ExternalApiFolderUpsert, back_to_upsert
#include "ostrel/core/entities/api_folder.def"
#define OSTREL_ENTITY_COPY row, ApiSavedRequest, upsert, ExternalApiRequestUpsert, back_to_upsert
#include "ostrel/core/entities/api_request.def"
#define OSTREL_ENTITY_COPY snapshot, ApiRequestSnapshot, upsert, ExternalApiRequestUpsert, back_to_upsert
#include "ostrel/core/entities/api_request.def"

#define OSTREL_ENTITY_COPY row, ApiSavedRequest, input, ApiRequestInput, back_to_input
#include "ostrel/core/entities/api_request.def"

constexpr auto back_into_upsert = [](const auto& view, auto& sent) { back_to_upsert(view, sent); };

// The times of a change, each another valid time than kTime.
const std::map<std::string, std::string> kOtherTimes{{"created_at", "2024-05-06T07:08:09+00:00"},
                                                     {"updated_at", "2025-06-07T08:09:10+00:00"}};

// Each field of an external change in turn is changed, applied as a new record (its id made
// of the field's place, so no two cases meet) and read back from the reply and the snapshot:
// every value it brings is shown on the page and travels on. The workspace names where the
// record is read: the other tests set it.
class ApiViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_collection(c(), "ws", "c1", "One");
    insert_collection(c(), "ws", "c2", "Two");
    insert_folder(c(), "ws", "c1", "p", std::nullopt, "Parent");
  }
  Connection& c() { return conn_.connection(); }

  template <class Upsert>
  static ostrel::testing::FieldCases<Upsert> cases(Upsert base, std::map<std::string, std::string> alternatives,
                                                   std::set<std::string> not_changed = {}) {
    not_changed.insert("workspace_id");
    return {.base = std::move(base),
            .alternatives = std::move(alternatives),
            .not_changed = std::move(not_changed),
            .fresh = [](Upsert& upsert, std::size_t i) { upsert.id = "n" + std::to_string(i); }};
  }

  // Applies `page` and gives the id the views read by.
  std::string apply(ExternalApplyPage page, const std::string& id) {
    EXPECT_OK(service_.apply_external_page_on(c(), external_context(), std::move(page)));
    return id;
  }

  template <class Snapshot>
  auto snapshot(DomainEntityType type) {
    return [this, type](const std::string& id) {
      auto read =
          ostrel::testing::read_or_empty(service_.read_domain_snapshot_on(c(), DomainEntityKey::make(type, "ws", id)));
      const auto* held = std::get_if<Snapshot>(&read);
      EXPECT_NE(held, nullptr);
      return held != nullptr ? *held : Snapshot{};
    };
  }

  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
  ApiClientService service_{db_};
};

TEST_F(ApiViewsTest, EveryFieldOfACollectionsExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  ostrel::testing::expect_each_field_reaches_its_views(
      cases(ExternalApiCollectionUpsert{.workspace_id = "ws", .name = "C", .created_at = kTime, .updated_at = kTime},
            kOtherTimes),
      [&](const ExternalApiCollectionUpsert& sent) {
        ExternalApplyPage page;
        page.api_collections = {{sent}};
        return apply(std::move(page), sent.id);
      },
      back_into_upsert,
      view<CollectionInReply>("reply", {},
                              [&](const std::string& id) {
                                return ostrel::testing::listed_with_id(domain::list_collections_on(c(), "ws"), id);
                              }),
      view<CollectionInSnapshot>("snapshot", {}, snapshot<ApiCollectionSnapshot>(DomainEntityType::ApiCollection)));
}

TEST_F(ApiViewsTest, EveryFieldOfAFoldersExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  // The folder moves to the other collection, or under the parent folder "p" of its own.
  auto alternatives = kOtherTimes;
  alternatives.emplace("collection_id", "c2");
  alternatives.emplace("parent_folder_id", "p");
  ostrel::testing::expect_each_field_reaches_its_views(
      cases(
          ExternalApiFolderUpsert{
              .workspace_id = "ws", .collection_id = "c1", .name = "F", .created_at = kTime, .updated_at = kTime},
          alternatives),
      [&](const ExternalApiFolderUpsert& sent) {
        ExternalApplyPage page;
        page.api_folders = {{sent}};
        return apply(std::move(page), sent.id);
      },
      back_into_upsert,
      view<FolderInReply>("reply", {},
                          [&](const std::string& id) {
                            return ostrel::testing::read_or_empty(domain::folder_on(c(), "ws", id, false));
                          }),
      view<FolderInSnapshot>("snapshot", {}, snapshot<ApiFolderSnapshot>(DomainEntityType::ApiFolder)));
}

TEST_F(ApiViewsTest, EveryFieldOfARequestsExternalChangeReachesTheReplyAndTheSnapshot) {
  using ostrel::testing::view;
  ExternalApiRequestUpsert base;
  base.workspace_id = "ws";
  base.collection_id = "c1";
  base.name = "R";
  base.auth_json = R"({"type":"none"})";
  base.method = "GET";
  base.url = "https://example.com/a";
  base.body_kind = "json";
  base.settings_json = R"({"timeoutMs":null})";
  base.script_schema_version = 1;
  base.created_at = kTime;
  base.updated_at = kTime;
  // Texts that take only some values, to another of them; the script schema takes only 1.
  auto alternatives = kOtherTimes;
  alternatives.emplace("collection_id", "c2");
  alternatives.emplace("parent_folder_id", "p");
  alternatives.emplace("auth_json", "{}");
  alternatives.emplace("method", "POST");
  alternatives.emplace("body_kind", "text");
  alternatives.emplace("settings_json", R"({"timeoutMs":1000})");
  ostrel::testing::expect_each_field_reaches_its_views(
      cases(base, alternatives, {"script_schema_version"}),
      [&](const ExternalApiRequestUpsert& sent) {
        ExternalApplyPage page;
        page.api_requests = {{sent}};
        return apply(std::move(page), sent.id);
      },
      back_into_upsert,
      // The request's row holds its name (trimmed) and its lists as JSON texts, and defaults its
      // settings and script schema otherwise, each a line of its own: compared here.
      view<RequestInReply>("reply", {"name", "headers", "query", "settings_json", "script_schema_version"},
                           [&](const std::string& id, const ExternalApiRequestUpsert& sent) {
                             auto reply = domain::request_on(c(), "ws", id, false);
                             EXPECT_TRUE(reply) << reply.error().message();
                             if (!reply) return ApiSavedRequest{};
                             EXPECT_EQ(reply->name, sent.name);
                             EXPECT_EQ(reply->headers_json, core::models::to_json_text(sent.headers));
                             EXPECT_EQ(reply->query_json, core::models::to_json_text(sent.query));
                             EXPECT_EQ(reply->settings_json, sent.settings_json);
                             EXPECT_EQ(reply->script_schema_version, sent.script_schema_version);
                             return *reply;
                           }),
      view<RequestInSnapshot>("snapshot", {}, snapshot<ApiRequestSnapshot>(DomainEntityType::ApiRequest)));
}

// Each field of a request's save in turn is changed, saved as a new request and read back
// from the save's reply and the stored request. The reply is the stored row: its name, its
// collection and its auth are texts where the input's are optional, and its lists are JSON
// texts, each a line of its own, compared here; the send's own values (its timeout, its
// temporary variables and runtime parts) are never stored. The workspace names where the
// request is read, and the script schema takes only 1: the other tests set them.
TEST_F(ApiViewsTest, EveryFieldOfARequestsSaveReachesTheReply) {
  ApiRequestInput base;
  base.workspace_id = "ws";
  base.name = "R";
  base.collection_id = "c1";
  base.auth_json = R"({"type":"none"})";
  base.method = "GET";
  base.url = "https://example.com/a";
  base.body_kind = "json";
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<ApiRequestInput>{
          .base = base,
          // Texts that take only some values, to another of them.
          .alternatives = {{"collection_id", "c2"},
                           {"parent_folder_id", "p"},
                           {"auth_json", "{}"},
                           {"method", "POST"},
                           {"body_kind", "text"}},
          .not_changed = {"workspace_id", "script_schema_version", "temporary_variables", "multipart_parts"}},
      [&](const ApiRequestInput& sent) {
        auto saved = ostrel::testing::read_or_empty(service_.save_request_on(c(), local_context(), sent));
        auto read = ostrel::testing::read_or_empty(domain::request_on(c(), "ws", saved.value.id, false));
        EXPECT_EQ(read, saved.value) << "the save's reply is not what is read back";
        return saved.value;
      },
      [](const ApiSavedRequest& reply, ApiRequestInput& sent) { back_to_input(reply, sent); },
      ostrel::testing::view<RequestInputInReply>("reply",
                                                 {"name", "collection_id", "auth_json", "headers", "query",
                                                  "timeout_ms", "temporary_variables", "multipart_parts"},
                                                 [](const ApiSavedRequest& reply, const ApiRequestInput& sent) {
                                                   EXPECT_EQ(reply.name, sent.name);
                                                   EXPECT_EQ(reply.collection_id, sent.collection_id);
                                                   EXPECT_EQ(reply.auth_json, sent.auth_json);
                                                   EXPECT_EQ(reply.headers_json,
                                                             core::models::to_json_text(sent.headers));
                                                   EXPECT_EQ(reply.query_json, core::models::to_json_text(sent.query));
                                                   return reply;
                                                 }));
}

}  // namespace
}  // namespace ostrel::http
