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

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "support.hpp"
#include "synced_fields.hpp"

namespace ostrel::core::models {
// A request's headers or query, changed by ostrel::testing::change_value (found by its call's
// argument-dependent lookup): the list gains a plain pair.
static void change_value(std::vector<KeyValue>& values, const std::optional<std::string>&) {
  values.push_back({.key = "X-Added", .value = "1", .enabled = true});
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

// The members of a walk's lines that do not name its tag.
template <class Walk>
std::set<std::string> untagged() {
  std::set<std::string> out;
  Walk::each([&](const core::entity::Column& c) {
    if (!c.tagged) out.insert(c.name);
  });
  return out;
}

// Every tagged field of `Walk` holds in `got` what it holds in `sent`.
template <class Walk, class S>
void expect_tagged_fields_equal(const S& sent, const S& got, const std::string& view) {
  Walk::each(
      [&](const core::entity::Column& c, const auto& a, const auto& b) {
        if (c.tagged) {
          EXPECT_EQ(a, b) << c.name << " does not reach the " << view;
        }
      },
      sent, got);
}

// Every value an external change brings is shown on the page and travels in the snapshot.
TEST(ApiViews, EveryFieldOfAnExternalChangeIsInTheReplyAndTheSnapshot) {
  const std::string shown = "a synced value that is not in the reply never reaches the page or the MCP tools";
  EXPECT_EQ(untagged<CollectionInReply>(), std::set<std::string>{}) << shown;
  EXPECT_EQ(untagged<FolderInReply>(), std::set<std::string>{}) << shown;
  // The request's row holds its name (trimmed) and its lists as JSON texts, and defaults its
  // settings and script schema otherwise, each a line of its own: the reply compares them.
  EXPECT_EQ(untagged<RequestInReply>(),
            (std::set<std::string>{"name", "headers", "query", "settings_json", "script_schema_version"}))
      << shown;
  const std::string travels = "a synced value that is not in the snapshot never travels on";
  EXPECT_EQ(untagged<CollectionInSnapshot>(), std::set<std::string>{}) << travels;
  EXPECT_EQ(untagged<FolderInSnapshot>(), std::set<std::string>{}) << travels;
  EXPECT_EQ(untagged<RequestInSnapshot>(), std::set<std::string>{}) << travels;
}

// The times of a change, each another valid time than kTime.
const std::map<std::string, std::string> kOtherTimes{{"created_at", "2024-05-06T07:08:09+00:00"},
                                                     {"updated_at", "2025-06-07T08:09:10+00:00"}};

class ApiViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    insert_workspace(c(), "ws");
    insert_collection(c(), "ws", "c1", "One");
    insert_collection(c(), "ws", "c2", "Two");
    insert_folder(c(), "ws", "c1", "p", std::nullopt, "Parent");
  }
  Connection& c() { return conn_.connection(); }

  template <class Snapshot>
  Snapshot snapshot(DomainEntityType type, const std::string& id) {
    auto read = service_.read_domain_snapshot_on(c(), DomainEntityKey::make(type, "ws", id));
    EXPECT_TRUE(read) << read.error().message();
    const auto* held = read ? std::get_if<Snapshot>(&*read) : nullptr;
    EXPECT_NE(held, nullptr);
    return held != nullptr ? *held : Snapshot{};
  }

  // Each field of `base` in turn is changed, applied as a new record (its id made of the
  // field's place, so no two cases meet) by `apply`, and read back by `read_back`. The
  // workspace names where the record is read, and a member `not_changed` takes one value
  // only: the other tests set them.
  template <class InReply, class Upsert, class Apply, class ReadBack>
  void expect_each_field_applied(Upsert base, const std::map<std::string, std::string>& alternatives, Apply&& apply,
                                 ReadBack&& read_back, const std::set<std::string>& not_changed = {}) {
    const std::size_t n = ostrel::testing::field_count<InReply>();
    ASSERT_GT(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      base.id = "n" + std::to_string(i);
      std::string member;
      const Upsert sent = ostrel::testing::with_one_changed<InReply>(base, i, alternatives, member);
      if (member == "workspace_id" || not_changed.contains(member)) continue;
      SCOPED_TRACE("changed " + member);
      ExternalApplyPage page;
      apply(page, sent);
      ASSERT_OK(service_.apply_external_page_on(c(), external_context(), std::move(page)));
      read_back(sent);
    }
  }

  storage::LocalDb db_ = migrated_memory_db();
  storage::PooledConnection conn_ = db_.acquire().value();
  ApiClientService service_{db_};
};

TEST_F(ApiViewsTest, EveryFieldOfACollectionsExternalChangeReachesTheReplyAndTheSnapshot) {
  const ExternalApiCollectionUpsert base{.workspace_id = "ws", .name = "C", .created_at = kTime, .updated_at = kTime};
  expect_each_field_applied<CollectionInReply>(
      base, kOtherTimes,
      [](ExternalApplyPage& page, const ExternalApiCollectionUpsert& sent) { page.api_collections = {{sent}}; },
      [&](const ExternalApiCollectionUpsert& sent) {
        ASSERT_OK_AND_ASSIGN(auto listed, domain::list_collections_on(c(), "ws"));
        const ApiCollection* reply = nullptr;
        for (const auto& collection : listed)
          if (collection.id == sent.id) reply = &collection;
        ASSERT_NE(reply, nullptr) << "the reply does not list " << sent.id;
        ExternalApiCollectionUpsert from_reply;
        back_to_upsert(*reply, from_reply);
        expect_tagged_fields_equal<CollectionInReply>(sent, from_reply, "reply");

        ExternalApiCollectionUpsert from_snapshot;
        back_to_upsert(snapshot<ApiCollectionSnapshot>(DomainEntityType::ApiCollection, sent.id), from_snapshot);
        expect_tagged_fields_equal<CollectionInSnapshot>(sent, from_snapshot, "snapshot");
      });
}

TEST_F(ApiViewsTest, EveryFieldOfAFoldersExternalChangeReachesTheReplyAndTheSnapshot) {
  const ExternalApiFolderUpsert base{
      .workspace_id = "ws", .collection_id = "c1", .name = "F", .created_at = kTime, .updated_at = kTime};
  // The folder moves to the other collection, or under the parent folder "p" of its own.
  auto alternatives = kOtherTimes;
  alternatives.emplace("collection_id", "c2");
  alternatives.emplace("parent_folder_id", "p");
  expect_each_field_applied<FolderInReply>(
      base, alternatives,
      [](ExternalApplyPage& page, const ExternalApiFolderUpsert& sent) { page.api_folders = {{sent}}; },
      [&](const ExternalApiFolderUpsert& sent) {
        ASSERT_OK_AND_ASSIGN(auto reply, domain::folder_on(c(), "ws", sent.id, false));
        ExternalApiFolderUpsert from_reply;
        back_to_upsert(reply, from_reply);
        expect_tagged_fields_equal<FolderInReply>(sent, from_reply, "reply");

        ExternalApiFolderUpsert from_snapshot;
        back_to_upsert(snapshot<ApiFolderSnapshot>(DomainEntityType::ApiFolder, sent.id), from_snapshot);
        expect_tagged_fields_equal<FolderInSnapshot>(sent, from_snapshot, "snapshot");
      });
}

TEST_F(ApiViewsTest, EveryFieldOfARequestsExternalChangeReachesTheReplyAndTheSnapshot) {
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
  expect_each_field_applied<RequestInReply>(
      base, alternatives,
      [](ExternalApplyPage& page, const ExternalApiRequestUpsert& sent) { page.api_requests = {{sent}}; },
      [&](const ExternalApiRequestUpsert& sent) {
        ASSERT_OK_AND_ASSIGN(auto reply, domain::request_on(c(), "ws", sent.id, false));
        ExternalApiRequestUpsert from_reply;
        back_to_upsert(reply, from_reply);
        expect_tagged_fields_equal<RequestInReply>(sent, from_reply, "reply");
        EXPECT_EQ(reply.name, sent.name);
        EXPECT_EQ(reply.headers_json, core::models::to_json_text(sent.headers));
        EXPECT_EQ(reply.query_json, core::models::to_json_text(sent.query));
        EXPECT_EQ(reply.settings_json, sent.settings_json);
        EXPECT_EQ(reply.script_schema_version, sent.script_schema_version);

        ExternalApiRequestUpsert from_snapshot;
        back_to_upsert(snapshot<ApiRequestSnapshot>(DomainEntityType::ApiRequest, sent.id), from_snapshot);
        expect_tagged_fields_equal<RequestInSnapshot>(sent, from_snapshot, "snapshot");
      },
      {"script_schema_version"});
}

}  // namespace
}  // namespace ostrel::http
