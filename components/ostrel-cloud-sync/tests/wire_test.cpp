/*
 * Checks the wire format of the sync protocol in both directions: what the decoders accept or
 * refuse, the exact text the encoders write, and the checks made on a reply once it has been
 * decoded. Decoding settles only whether a body has the right shape; whether it fits the request,
 * its cursors and its workspace is judged afterwards by functions that return a problem code or
 * nothing. Most bodies are built from a fixed fragment and a raw JSON tail, so each case differs
 * from a good one in a small place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/sync/records.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {
namespace {

// Empty arrays inside one another: a depth of 2 gives [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The closing brace is left off so that a test can add members before it.
constexpr const char* kWorkspace =
    R"({"cloudWorkspaceId":"cw","rootEntityId":"w1","currentCursor":3,"createdAt":"a","updatedAt":"b")";

TEST(WireDecode, CommonReadingRules) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Unknown keys are skipped, but a repeated known key, a second document after the first or a key
  // in other case is refused. Versions are unsigned 32-bit integers: 4294967296 is one too many,
  // and 5.0 is refused for its form although its value is whole. A form feed is not JSON white
  // space. The object itself counts as a level, so 126 arrays inside it make 127 and pass, while
  // 127 make 128 and fail.
  const std::vector<Case> cases = {
      {R"({"supportedProtocolVersions":[4,5,6],"extra":{"x":[1]}})", true},
      {" \t\r\n{\"supportedProtocolVersions\":[5]} \n\n", true},
      {R"({"supportedProtocolVersions":[5],"features":null})", false},
      {R"({"supportedProtocolVersions":[-1]})", false},
      {R"({"supportedProtocolVersions":[5.0]})", false},
      {R"({"supportedProtocolVersions":["5"]})", false},
      {R"({"supportedProtocolVersions":[4294967296]})", false},
      {R"({"supportedProtocolVersions":[5],"supportedProtocolVersions":[5]})", false},
      {R"({"supportedProtocolVersions":[5]} {})", false},
      {R"([[5],[]])", false},
      {"\f{\"supportedProtocolVersions\":[5]}", false},
      {R"({"SupportedProtocolVersions":[5]})", false},
      {R"({"supportedProtocolVersions":[5],"x":)" + nested(126) + "}", true},
      {R"({"supportedProtocolVersions":[5],"x":)" + nested(127) + "}", false},
  };
  for (const auto& c : cases) {
    auto d = decode_wire<ProtocolDeclaration>(c.body);
    EXPECT_EQ(d.has_value(), c.ok) << c.body << (d ? "" : " -> " + d.error().message);
  }
  auto d = decode_wire<ProtocolDeclaration>(R"({"supportedProtocolVersions":[4,5,6]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->supported_protocol_versions, (std::vector<std::uint32_t>{4, 5, 6}));
  // A missing feature list reads as empty, whereas the table above refuses one that is null.
  EXPECT_TRUE(d->features.empty());
  // Depth counts every array and object: 127 levels read, 128 fail.
  EXPECT_TRUE(decode_json_body(nested(127)));
  EXPECT_FALSE(decode_json_body(nested(128)));
}

TEST(WireDecode, CloudWorkspaceReadsAndWritesEveryKey) {
  // A missing name and a null name read alike, and both are written back as null, so the key is
  // there in either case.
  for (std::string tail : {"}", R"(,"name":null})"}) {
    auto w = decode_wire<CloudWorkspace>(std::string(kWorkspace) + tail);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_FALSE(w->name);
    EXPECT_EQ(encode_wire(to_json(*w)),
              R"({"cloudWorkspaceId":"cw","rootEntityId":"w1","name":null,"currentCursor":3,"createdAt":"a",)"
              R"("updatedAt":"b"})");
  }
  EXPECT_FALSE(decode_wire<CloudWorkspace>(
      R"({"cloudWorkspaceId":"cw","rootEntityId":"w1","currentCursor":"3","createdAt":"a","updatedAt":"b"})"));
  EXPECT_EQ(encode_wire(to_json(std::vector<CloudWorkspace>{})), "[]");
  // The slash and the accented letter go out as they are, without escapes.
  EXPECT_EQ(encode_wire(to_json(CreateCloudWorkspaceRequest{5, "root/é"})),
            R"({"protocolVersion":5,"rootEntityId":"root/é"})");
}

// A payload goes with its name first (a reader of a reply cut short learns what it is), then
// its other members in key order.
TEST(WireEncode, PushOperationsKeepKeyOrderAndSortPayloadsAfterTheirName) {
  PushRequest req;
  // A delete has no payload, and the key is still written, as null.
  PushOperation del{"op1", SyncEntityType::SshTask, "t1", std::nullopt, SyncOperation::Delete, 4, 1, std::nullopt};
  json::Value payload = json::Value::ordered_object();
  payload.insert("name", "n\t\"q\"\x1f");
  // The number is made from its text and must keep it: passing through a double would turn 1.50
  // into 1.5.
  payload.insert("amount", *json::Value::number_from_text("1.50"));
  // Inserted as name, amount, Zeta, and expected as name, Zeta, amount: key order goes by
  // character code, where capitals stand before small letters.
  payload.insert("Zeta", nullptr);
  PushOperation up{"op2", SyncEntityType::ApiFolder, "f1", "c1", SyncOperation::Upsert, 0, 1, payload};
  EXPECT_EQ(encode_wire(to_json(req)), R"({"protocolVersion":5,"operations":[]})");
  req.operations = {del, up};
  EXPECT_EQ(encode_wire(to_json(req)),
            R"({"protocolVersion":5,"operations":[)"
            R"({"operationId":"op1","entityType":"sshTask","entityId":"t1","parentEntityId":null,)"
            R"("operation":"delete","baseVersion":4,"payloadSchemaVersion":1,"payload":null},)"
            R"({"operationId":"op2","entityType":"apiFolder","entityId":"f1","parentEntityId":"c1",)"
            R"("operation":"upsert","baseVersion":0,"payloadSchemaVersion":1,)"
            R"("payload":{"name":"n\t\"q\"\u001f","Zeta":null,"amount":1.50}}]})");
  // A key stands first where there is no name.
  payload = json::Value::object();
  // Inserted as value, key, isSecret. With the key moved to the front the other two follow sorted,
  // which gives key, isSecret, value.
  payload.insert("value", "v");
  payload.insert("key", "host");
  payload.insert("isSecret", false);
  PushOperation variable{"op3",  SyncEntityType::WorkspaceVariable, "v1", std::nullopt, SyncOperation::Upsert, 0, 1,
                         payload};
  req.operations = {variable};
  const std::string text = encode_wire(to_json(req));
  EXPECT_NE(text.find(R"("payload":{"key":"host","isSecret":false,"value":"v"})"), std::string::npos) << text;
}

TEST(WireDecode, PushResponseAndItsChecks) {
  // The members "x" and "y" are unknown and must not hinder the reading, at the top or inside a
  // result.
  const std::string ok = R"({"protocolVersion":5,"currentCursor":9,"x":1,"results":[)"
                         R"({"operationId":"a","serverVersion":2,"cursor":8,"status":"noOp","y":[]},)"
                         R"({"operationId":"b","serverVersion":1,"cursor":9,"status":"applied"}]})";
  auto r = decode_wire<PushResponse>(ok);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->results[0].status, PushResultStatus::NoOp);
  for (std::string bad : {R"("status":"NOOP")", R"("status":null)"}) {
    std::string body =
        R"({"protocolVersion":5,"currentCursor":9,"results":[{"operationId":"a","serverVersion":2,"cursor":8,)" + bad +
        "}]}";
    EXPECT_FALSE(decode_wire<PushResponse>(body)) << bad;
  }
  // The result lacks its cursor, which is required.
  EXPECT_FALSE(decode_wire<PushResponse>(
      R"({"protocolVersion":5,"currentCursor":9,"results":[{"operationId":"a","serverVersion":2,"status":"noOp"}]})"));

  // The request matches the two results decoded above, so it passes first; each copy after that
  // breaks one thing only, and the code returned names that one.
  PushRequest req;
  req.operations.resize(2);
  req.operations[0].operation_id = "a";
  req.operations[1].operation_id = "b";
  EXPECT_EQ(push_response_problem(req, *r), std::nullopt);
  auto changed = *r;
  changed.protocol_version = 4;
  EXPECT_EQ(push_response_problem(req, changed), "push_invalid_response");
  changed = *r;
  changed.current_cursor = -1;
  EXPECT_EQ(push_response_problem(req, changed), "push_invalid_response");
  changed = *r;
  changed.results.pop_back();
  EXPECT_EQ(push_response_problem(req, changed), "push_result_count_mismatch");
  changed = *r;
  // The count is still two, so the count check passes. Operation "b" has no result, though, and
  // must not be taken for confirmed.
  changed.results[1].operation_id = "a";
  EXPECT_EQ(push_response_problem(req, changed), "push_missing_operation_result");
}

// `extra` is raw JSON that begins with its own comma. It goes in last, so it can add a member or
// repeat one already there.
std::string change_json(std::int64_t cursor, const std::string& extra = "") {
  return R"({"cursor":)" + std::to_string(cursor) +
         R"(,"operationId":"o","entityType":"sshTaskStep","entityId":"e","operation":"upsert","serverVersion":1,)"
         R"("payloadSchemaVersion":1)" +
         extra + "}";
}

TEST(WireDecode, ChangesKeepPayloadNumbersAndLastRepeatedKey) {
  // Inside a payload a repeated key is allowed and the last one wins: "b" is 2.50, not 1.0.
  // Numbers keep their digits, even the one of 23 digits that no 64-bit integer can hold.
  auto c =
      decode_wire<RemoteChange>(change_json(1, R"(,"payload":{"b":1.0,"a":1e3,"b":2.50,"n":12345678901234567890123})"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->payload);
  EXPECT_EQ(json::to_string(*c->payload), R"({"a":1e3,"b":2.50,"n":12345678901234567890123})");
  // For a change, a null payload is the same as none; a snapshot item, tested below, keeps the two
  // apart.
  auto null_payload = decode_wire<RemoteChange>(change_json(1, R"(,"payload":null)"));
  ASSERT_TRUE(null_payload);
  EXPECT_FALSE(null_payload->payload);
  EXPECT_EQ(decode_wire<RemoteChange>(change_json(1)).value().entity_type, "sshTaskStep");
  auto unknown = R"({"cursor":1,"operationId":"o","entityType":"futureThing","entityId":"e","operation":"delete",)"
                 R"("serverVersion":1,"payloadSchemaVersion":1,"deletedAt":"d"})";
  // The entity type stays text in a change, so a record from a newer client decodes and can be
  // dealt with later instead of failing its whole page.
  EXPECT_TRUE(decode_wire<RemoteChange>(unknown));
  EXPECT_FALSE(decode_wire<RemoteChange>(change_json(1, R"(,"operation":"update")")));
  // Unlike in a payload, a repeated key of the record itself is refused.
  EXPECT_FALSE(decode_wire<RemoteChange>(change_json(1, R"(,"entityId":"again")")));

  // The change supplies the entity and its parent; the workspace and the type come from the
  // caller.
  auto key = decode_wire<RemoteChange>(change_json(1, R"(,"parentEntityId":"t1")"))
                 ->key("w", core::domain::DomainEntityType::SshTaskStep);
  EXPECT_EQ(key.parent_entity_id, "t1");
  EXPECT_EQ(key.workspace_id, "w");
  EXPECT_FALSE(
      decode_wire<RemoteChange>(change_json(1))->key("w", core::domain::DomainEntityType::SshTask).parent_entity_id);
}

TEST(WireDecode, SnapshotItemsNeedPayloadAndKeepNull) {
  // `token` is a raw tail for the page, empty or starting with a comma.
  auto page = [](const std::string& item, const std::string& token) {
    return decode_wire<SnapshotPage>(R"({"protocolVersion":5,"cloudWorkspaceId":"cw","atCursor":4,"currentCursor":4,)"
                                     R"("items":[)" +
                                     item + "]" + token + "}");
  };
  const std::string base = R"({"entityType":"nope","entityId":"e","serverVersion":1,"payloadSchemaVersion":1)";
  auto p = page(base + R"(,"payload":null})", "");
  ASSERT_TRUE(p) << p.error().message;
  // The payload key is required but may hold null, which is kept as a JSON null. Without the key,
  // as checked below, the whole page is refused.
  EXPECT_TRUE(p->items[0].payload.is_null());
  EXPECT_FALSE(p->items[0].known_entity_type());
  EXPECT_FALSE(p->next_page_token);
  EXPECT_FALSE(page(base + "}", ""));
  // A null page token means the same as a missing one: there is no further page.
  EXPECT_FALSE(page(base + R"(,"payload":null})", R"(,"nextPageToken":null)")->next_page_token);
  EXPECT_EQ(page(base + R"(,"payload":{}})", R"(,"nextPageToken":"t")")->next_page_token, "t");
  SnapshotItem copy = p->items[0];
  EXPECT_EQ(copy, p->items[0]);
}

// A change with nothing but its cursor, which is all that the page checks look at.
RemoteChange at(std::int64_t cursor) {
  RemoteChange c;
  c.cursor = cursor;
  return c;
}

TEST(WireChanges, CursorAcceptance) {
  struct Case {
    std::int64_t current, next;
    std::vector<std::int64_t> cursors;
    std::optional<std::string_view> problem;
  };
  // The pull asked for changes after 10, so a page must start at 11, go up by one and end at its
  // next cursor. Cursors 11, 12, 13 with next 13 pass; 11, 13 skips 12; next 12 disagrees with the
  // last change, 13. A next cursor beyond the current one is out of range. An empty page is good
  // only if the server also stands at 10: at 12 it owes changes, and at 9 it is behind what was
  // already pulled.
  const std::vector<Case> cases = {
      {13, 13, {11, 12, 13}, std::nullopt},
      {13, 13, {11, 13}, "pull_cursor_gap"},
      {13, 12, {11, 12, 13}, "pull_cursor_gap"},
      {13, 14, {11, 12, 13}, "pull_cursor_out_of_range"},
      {10, 10, {}, std::nullopt},
      {12, 10, {}, "pull_cursor_gap"},
      {9, 9, {}, "pull_cursor_out_of_range"},
      {13, 12, {12}, "pull_cursor_gap"},
  };
  for (const auto& c : cases) {
    ChangesPage page{5, "cw", c.current, c.next, {}};
    for (auto cur : c.cursors) page.changes.push_back(at(cur));
    EXPECT_EQ(changes_page_problem(page, 10, "cw", std::nullopt), c.problem) << c.current << "/" << c.next;
  }
  ChangesPage page{5, "cw", 10, 10, {}};
  // The caller expected the current cursor to be 11, and the page says 10. Without an expectation
  // the same page would pass this check.
  EXPECT_EQ(changes_page_problem(page, 10, "cw", 11), "pull_current_cursor_changed");
  // Workspace ids are compared exactly, capitals included.
  EXPECT_EQ(changes_page_problem(page, 10, "CW", std::nullopt), "pull_workspace_mismatch");
  page.protocol_version = 4;
  EXPECT_EQ(changes_page_problem(page, 10, "cw", std::nullopt), "pull_invalid_protocol_version");

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(changes_contiguous({}));
  EXPECT_TRUE(changes_contiguous({at(kMax)}));
  // Adding one to the greatest cursor would overflow, which is undefined for signed integers. A
  // sum that wrapped round would make the smallest value look like the next one, so the second
  // pair must fail as well.
  EXPECT_FALSE(changes_contiguous({at(kMax), at(kMax)}));
  EXPECT_FALSE(changes_contiguous({at(kMax), at(std::numeric_limits<std::int64_t>::min())}));
}

TEST(WireErrors, EnvelopeAndConflictDetails) {
  // The details repeat serverVersion, and the last value, 3, counts. Details are kept as plain
  // JSON and read on demand, so the record rule against repeated keys does not reach them.
  auto env = read_api_error_envelope(
      R"({"error":{"code":"base_version_conflict","message":"m","requestId":"r","extra":1,"details":)"
      R"({"entityType":"apiFolder","entityId":"f","serverVersion":2,"serverVersion":3,"operation":"delete",)"
      R"("payloadSchemaVersion":1,"operationId":"op"}},"more":true})");
  ASSERT_TRUE(env);
  auto details = env->error.conflict_details();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->server_version, 3);
  EXPECT_EQ(details->entity_type, SyncEntityType::ApiFolder);
  EXPECT_EQ(details->operation, SyncOperation::Delete);
  EXPECT_FALSE(details->payload);

  // The request id is required, and a body without it is no envelope, just like the HTML page that
  // follows.
  EXPECT_FALSE(read_api_error_envelope(R"({"error":{"code":"c","message":"m"}})"));
  EXPECT_FALSE(read_api_error_envelope("<html>"));
  for (std::string d : {"", R"(,"details":null)"}) {
    auto e = read_api_error_envelope(R"({"error":{"code":"c","message":"m","requestId":"r")" + d + "}}");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->error.details);
    EXPECT_FALSE(e->error.conflict_details());
  }
  const std::string conflict_base = R"("entityId":"f","operation":"upsert","payloadSchemaVersion":1)";
  // Details that are no conflict must not spoil the envelope: it still reads, so its code and
  // message stay available, and only the conflict is absent.
  for (std::string bad : {R"("entityType":"folder","serverVersion":3)", R"("entityType":5,"serverVersion":3)",
                          R"("entityType":null,"serverVersion":3)", R"("entityType":"apiFolder","serverVersion":3.5)",
                          R"("entityType":"apiFolder","serverVersion":"3")"}) {
    auto e = read_api_error_envelope(R"({"error":{"code":"c","message":"m","requestId":"r","details":{)" + bad + "," +
                                     conflict_base + "}}}");
    ASSERT_TRUE(e) << bad;
    EXPECT_FALSE(e->error.conflict_details()) << bad;
  }
  json::Value v = "apiFolders";
  SyncEntityType t;
  EXPECT_EQ(from_json(v, t).error().message, "unsupported sync entity type");
}

TEST(WireErrors, PermanentOperationDetailsSearch) {
  struct Case {
    std::string details;
    std::optional<PermanentOperationDetails> want;
  };
  // The names for a field are tried in order, and the first that holds a string settles it, even
  // if blank. So errorCode 5 gives way to code, but an empty errorCode leaves no code at all. In
  // the first case the blank operationId likewise hides failedOperationId "x", and the search goes
  // on into the nested object, finding "in". An id that is found keeps its spaces.
  const std::vector<Case> cases = {
      {R"({"operationId":"  ","failedOperationId":"x","failedOperation":{"operationId":"in","code":"c"}})",
       PermanentOperationDetails{"in", "c", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"failedOperationId":"f","errorCode":5,"code":"payload_too_large","operationIndex":2,"entityType":" ",)"
       R"("entityId":"e"})",
       PermanentOperationDetails{"f", "payload_too_large", 2, std::nullopt, "e"}},
      {R"({"failedOperationId":"f","errorCode":"","code":"x","operationIndex":1.5})",
       PermanentOperationDetails{"f", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"operationId":" id ","operationIndex":"3"})",
       PermanentOperationDetails{" id ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"operation":{"operationDetails":{"operationId":"deep","reasonCode":"r"}}})",
       PermanentOperationDetails{"deep", "r", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"operationError":{"x":1},"operationDetails":{"operationId":"second"}})",
       PermanentOperationDetails{"second", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["operationId"])", std::nullopt},
      {R"("operationId")", std::nullopt},
      {R"({"operationId":7})", std::nullopt},
  };
  // Each text is parsed as plain JSON first, so arrays, strings and a numeric id reach the search
  // and give nothing instead of an error.
  for (const auto& c : cases) {
    auto v = decode_json_body(c.details);
    ASSERT_TRUE(v) << c.details;
    EXPECT_EQ(find_permanent_operation_details(*v), c.want) << c.details;
  }
}

TEST(WireViews, ConflictDeadLetterAndEventWriteEveryKey) {
  json::Value local = json::Value::ordered_object();
  local.insert("z", 1);
  local.insert("a", 2);
  // By position, the local payload is absent and the object built above is the remote one. It was
  // filled as z, a and is written as a, z.
  SyncConflictView cv{"cw", "apiRequest", "r1", 4, "upsert", std::nullopt, local, false, {}, {}};
  EXPECT_EQ(encode_wire(to_json(std::vector<SyncConflictView>{cv})),
            R"([{"cloudWorkspaceId":"cw","entityType":"apiRequest","entityId":"r1","serverVersion":4,)"
            R"("operation":"upsert","localPayload":null,"remotePayload":{"a":2,"z":1},"localSecretPresent":false,)"
            R"("useRemoteDiscards":[],"blockedResolutions":[],"basePayload":null}])");
  cv.use_remote_discards = {{"apiRequest", "r2", std::nullopt, true}};
  // The reason "nameTaken" in the expected text is not given here; it comes with the entry's
  // default or its writer.
  cv.blocked_resolutions = {{"keepLocal", "workspaceVariable", "v2", "host", false}};
  EXPECT_NE(encode_wire(to_json(cv))
                .find(R"("blockedResolutions":[{"resolution":"keepLocal","entityType":"workspaceVariable",)"
                      R"("entityId":"v2","entityName":"host","inConflict":false,"reason":"nameTaken"}])"),
            std::string::npos);
  EXPECT_NE(
      encode_wire(to_json(cv))
          .find(
              R"("useRemoteDiscards":[{"entityType":"apiRequest","entityId":"r2","entityName":null,"neverSynced":true}])"),
      std::string::npos);
  EXPECT_EQ(encode_wire(to_json(DeadLetterView{"o", "sshTask", "t", std::nullopt, "cloud_sync_permanent_failure"})),
            R"({"operationId":"o","entityType":"sshTask","entityId":"t","entityName":null,)"
            R"("errorCode":"cloud_sync_permanent_failure"})");
  EXPECT_EQ(encode_wire(to_json(std::vector<DeadLetterView>{})), "[]");
  // Only three fields are set, and every other one must still appear, as null.
  SyncDiagnosticEvent ev;
  ev.category = "retryable";
  ev.error_code = "cloud_sync_transport_failed";
  ev.occurred_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(encode_wire(to_json(ev)),
            R"({"source":null,"category":"retryable","errorCode":"cloud_sync_transport_failed","requestId":null,)"
            R"("httpStatus":null,"phase":null,"operationId":null,"operationIndex":null,"entityType":null,)"
            R"("entityId":null,"occurredAt":"2026-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace ostrel::sync
