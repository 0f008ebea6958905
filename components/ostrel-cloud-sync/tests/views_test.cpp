/*
 * Pins the JSON text in which sync status and diagnostics leave the component, and the reading of
 * two command arguments coming in. The writers are compared as whole strings, so a renamed key, a
 * changed order or an absent value left out instead of written as null fails the test. The readers
 * fill an out parameter and return an error whose message is compared word for word.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/sync/views.hpp"

namespace ostrel::sync {
namespace {

using json::Value;

TEST(SyncViews, StatusAndDiagnosticsWriteEveryKey) {
  SyncStatus none;
  none.pending_count = 2;
  EXPECT_EQ(
      json::to_string(to_json(none)),
      R"({"binding":null,"pendingCount":2,"uncertainCount":0,"inFlightCount":0,"deadCount":0,)"
      R"("deadLetters":[],"conflictCount":0,"running":false,"heldEntities":[],"heldCount":0,"secretNotices":[]})");
  SyncStatus bound;
  // The fields are given by position: 5 is the pull cursor and 3 the generation. Swapping two
  // fields of one type in the struct would still compile and show up only in the text below.
  bound.binding = SyncBinding{
      "acc",        "w1", "cw", 5, true, "active", std::nullopt, 0, 0, std::nullopt, 3, "2026-01-01T00:00:00+00:00",
      std::nullopt, 0};
  bound.running = true;
  // The type is kept as text, so a record of a type unknown to this client can still be shown. The
  // count is a field of its own, set beside the list.
  bound.held_entities = {{"futureWidget", "f1", "entity_type_unknown", std::nullopt, std::nullopt}};
  bound.held_count = 1;
  bound.secret_notices = {{"r1", "Sign in", {"users › password"}}};
  EXPECT_EQ(json::to_string(to_json(bound)),
            R"({"binding":{"accountId":"acc","localWorkspaceId":"w1","cloudWorkspaceId":"cw","lastPulledCursor":5,)"
            R"("syncEnabled":true,"state":"active","initialCursor":null,"initialTotal":0,"initialConfirmed":0,)"
            R"("initializationCheckpoint":null,"generation":3,"lastSuccessAt":"2026-01-01T00:00:00+00:00",)"
            R"("lastError":null,"consecutiveFailureCount":0},"pendingCount":0,"uncertainCount":0,"inFlightCount":0,)"
            R"("deadCount":0,"deadLetters":[],"conflictCount":0,"running":true,)"
            R"("heldEntities":[{"entityType":"futureWidget","entityId":"f1","reason":"entity_type_unknown",)"
            R"("entityName":null,"clashesWith":null}],"heldCount":1,)"
            R"("secretNotices":[{"requestId":"r1","requestName":"Sign in","places":["users › password"]}]})");
  // No diagnostics at all is the JSON text null, not an object of nulls.
  EXPECT_EQ(diagnostics_body(std::nullopt), "null");
  SyncDiagnostics d;
  d.local_workspace_id = "w1";
  d.remote_workspace_id = "cw";
  d.last_http_status = 503;
  EXPECT_EQ(diagnostics_body(d),
            R"({"localWorkspaceId":"w1","remoteWorkspaceId":"cw","lastPushAt":null,"lastPullAt":null,)"
            R"("pendingOutboxCount":0,"deadOutboxCount":0,"deadLetters":[],"pullCursor":0,"lastErrorCode":null,)"
            R"("consecutiveFailureCount":0,"nextRetryAt":null,"lastServerErrorCode":null,"lastServerRequestId":null,)"
            R"("lastHttpStatus":503,"lastSyncPhase":null,"recentEvents":[],"heldEntities":[],"heldCount":0})");
}

TEST(SyncViews, ArgumentReaders) {
  struct Case {
    std::string json;
    std::optional<DownloadDecision> want;
    std::string error;
  };
  // A variant may come as a plain string or as an object with the variant as its key and null
  // inside. Names are case-sensitive, and a value of the wrong type has another message than an
  // unknown name.
  const std::vector<Case> cases = {
      {R"("cancel")", DownloadDecision::Cancel, ""},
      {R"({"downloadToNewWorkspace":null})", DownloadDecision::DownloadToNewWorkspace, ""},
      {R"("Cancel")", std::nullopt, "unknown variant `Cancel`, expected `cancel` or `downloadToNewWorkspace`"},
      {R"(1)", std::nullopt, "invalid type: integer `1`, expected enum DownloadDecision"},
  };
  for (const auto& c : cases) {
    DownloadDecision d{};
    auto r = read_download_decision(*json::parse(c.json), d);
    if (c.want) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(d, *c.want);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  SyncEntityType t{};
  ASSERT_TRUE(read_entity_type_argument(Value("apiRequest"), t));
  EXPECT_EQ(t, SyncEntityType::ApiRequest);
  // Text that names no type and a value that is no text are told apart by their messages.
  EXPECT_EQ(read_entity_type_argument(Value("ApiRequest"), t).error().message, "unsupported sync entity type");
  EXPECT_EQ(read_entity_type_argument(Value(true), t).error().message,
            "invalid type: boolean `true`, expected a string");
}

}  // namespace
}  // namespace ostrel::sync
