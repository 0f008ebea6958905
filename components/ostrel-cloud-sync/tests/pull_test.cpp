// The pull against the sync test server: rejected pages, a page held back by an envelope
// this build cannot read yet, and the replay of retained envelopes once it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/sync/commands.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {
namespace {

using Edit = ostrel::testing::SyncTestServer::RemoteEdit;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_HEAP_HOOKS 1
#endif
#endif

#ifdef OSTREL_HEAP_HOOKS
// The bytes the sanitizer's allocator hands out on this thread, counted while `counting`.
thread_local bool counting = false;
thread_local std::int64_t held_bytes = 0;
thread_local std::int64_t peak_bytes = 0;
thread_local std::int64_t allocated_bytes = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  allocated_bytes += static_cast<std::int64_t>(size);
  held_bytes += static_cast<std::int64_t>(size);
  peak_bytes = std::max(peak_bytes, held_bytes);
}

void on_free(const volatile void* ptr) {
  if (counting && ptr != nullptr)
    held_bytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
}

// The hooks, installed once for the whole program: installed again, every allocation would
// be counted once more.
bool heap_hooks_installed() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#endif

// What this thread allocated while `run` ran: the most it held at once over what it held
// before, and the sum of every allocation. None without the sanitizer's allocator hooks; the
// sync test server's threads are not counted.
struct HeapUse {
  std::int64_t peak = 0;
  std::int64_t allocated = 0;
};
template <class F>
std::optional<HeapUse> heap_use_of(F run) {
#ifdef OSTREL_HEAP_HOOKS
  const bool installed = heap_hooks_installed();
  held_bytes = peak_bytes = allocated_bytes = 0;
  counting = installed;
  run();
  counting = false;
  if (!installed) return std::nullopt;
  return HeapUse{peak_bytes, allocated_bytes};
#else
  run();
  return std::nullopt;
#endif
}

class PullTest : public BoundDeviceTest {
 protected:
  SyncResult<void> pull() { return pull::pull(device_->pass(), device_->account(), device_->binding(ws_)); }

  std::string collection_payload(std::string name) {
    return R"({"createdAt":"2027-01-01T00:00:00+00:00","description":null,"name":")" + name +
           R"(","updatedAt":"2027-01-01T00:00:00+00:00"})";
  }
};

TEST_F(PullTest, ARejectedPageWritesNothingButItsDiagnostic) {
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "c1", ws_, 1, collection_payload("A"), "r1"}));
  const std::string page = R"({"protocolVersion":5,"cloudWorkspaceId":")" + cloud_ +
                           R"(","currentCursor":1,"nextCursor":1,"changes":[{"cursor":1,"operationId":"r1",)"
                           R"("entityType":"apiCollection","entityId":"c1","parentEntityId":")" +
                           ws_ +
                           R"(","operation":"upsert","serverVersion":1,)"
                           R"("payloadSchemaVersion":1,"payload":)" +
                           collection_payload("A") + "}]}";
  auto with = [&](std::string from, std::string to) {
    std::string text = page;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string upper = cloud_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("protocolVersion":5)", R"("protocolVersion":4)"), "pull_invalid_protocol_version"},
      {with(cloud_, upper), "pull_workspace_mismatch"},
      {with(R"("cursor":1)", R"("cursor":2)"), "pull_cursor_gap"},
      {with(R"("currentCursor":1,"nextCursor":1)", R"("currentCursor":1,"nextCursor":2)"), "pull_cursor_out_of_range"},
      {R"({"protocolVersion":5,"cloudWorkspaceId":")" + cloud_ + R"(","currentCursor":1,"nextCursor":0,"changes":[]})",
       "pull_cursor_gap"},
  };
  for (const auto& [body, code] : cases) {
    SCOPED_TRACE(code);
    device_->exec("DELETE FROM cloud_sync_diagnostics");
    server_->fault(SyncRoute::Changes, SyncFault::reply(200, body));
    auto r = pull();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::InvalidData);
    EXPECT_EQ(device_->cell("SELECT source || ':' || category || ':' || error_code || ':' || phase"
                            " FROM cloud_sync_diagnostics"),
              "local:permanent:" + code + ":changes");
    EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_remote_entity"), "0");
    EXPECT_EQ(device_->cell("SELECT last_pulled_cursor FROM cloud_sync_workspace_bindings"), "0");
  }
  // The same page as the service sends it is applied.
  auto r = pull();
  ASSERT_TRUE(r) << sync_error_code(r.error());
  EXPECT_EQ(device_->cell("SELECT name FROM api_collections WHERE id = 'c1'"), "A");
}

// The `limit` query values of the requests to `path` since `from`, in order.
std::vector<std::string> limits_asked(const ostrel::testing::SyncTestServer& server, std::string_view path,
                                      std::size_t from = 0) {
  std::vector<std::string> out;
  const auto seen = server.requests();
  for (std::size_t i = from; i < seen.size(); ++i) {
    const std::string& target = seen[i].target;
    if (target.find(path) == std::string::npos) continue;
    const auto at = target.find("limit=");
    out.push_back(at == std::string::npos ? "-" : target.substr(at + 6, target.find('&', at) - at - 6));
  }
  return out;
}

// A reply past the cap is asked for again with half as many changes or items, the smaller
// size holds for the rest of that pull or download, and the next pull starts at the full
// size again. A single change that does not fit is named in the diagnostic.
TEST_F(PullTest, PagesPastTheReplyCapAreAskedForInSmallerPieces) {
  // Device one shares its workspace; 40 collections of about 6 KiB each follow.
  ASSERT_TRUE(bus::WorkspaceCommands(device_->bus()).rename_workspace(ws_, "Shared"));
  auto shared = device_->sync(ws_);
  ASSERT_TRUE(shared) << sync_error_code(shared.error());
  const std::string at = "2027-01-01T00:00:00+00:00";
  auto big = [&](const std::string& name, std::size_t size) {
    return R"({"createdAt":")" + at + R"(","description":")" + std::string(size, 'd') + R"(","name":")" + name +
           R"(","updatedAt":")" + at + R"("})";
  };
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(100 + i);
    ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", id, ws_, 1, big(id, 6000), "big-" + id}));
  }

  // Device two reads pages of changes of at most 64 KiB, and a reply it reads whole (a
  // snapshot page, one change alone) of at most 160 KiB: the download halves the page from
  // the service's 100 items down to 25 and keeps that size.
  Device two(*server_, clock_, "two", std::chrono::seconds(10), secrets::SecretStore::in_memory("ostrel-test"),
             64u << 10, 160u << 10);
  auto downloaded = snapshot::download_workspace(two.pass(), two.account(), cloud_,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections"), "40");
  EXPECT_EQ(limits_asked(*server_, "/snapshot"), (std::vector<std::string>{"-", "100", "50", "25", "25"}));

  // 40 more changes: the pull goes down from 200 to 6 on its first page; after two pages
  // that fit it tries 12 again, and after that did not fit, four pages more.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(100 + i);
    ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", id, ws_, 1, big(id + "x", 6000), "again-" + id}));
  }
  std::size_t from = server_->requests().size();
  const std::string local = *downloaded;
  auto pulled = pull::pull(two.pass(), two.account(), two.binding(local));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections WHERE name LIKE '%x'"), "40");
  auto changes_limits = limits_asked(*server_, "/changes", from);
  EXPECT_EQ(changes_limits,
            (std::vector<std::string>{"200", "100", "50", "25", "12", "6", "6", "12", "6", "6", "6", "6", "12"}));

  // The next pull starts at the full size again. One change past the page cap alone is read
  // again whole and applied; one past the bound on memory too is held by name, and the pull
  // goes on past it to the change after.
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "huge", ws_, 1, big("huge", 70'000), "huge-1"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "giant", ws_, 1, big("giant", 200'000), "giant-1"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "after", ws_, 1, collection_payload("After"), "a-1"}));
  from = server_->requests().size();
  pulled = pull::pull(two.pass(), two.account(), two.binding(local));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  EXPECT_EQ(limits_asked(*server_, "/changes", from),
            (std::vector<std::string>{"200", "100", "50", "25", "12", "6", "3", "1", "1", "1", "1", "1"}));
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections WHERE id IN ('huge', 'after')"), "2");
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections WHERE id = 'giant'"), "0");
  EXPECT_EQ(two.cell("SELECT last_pulled_cursor FROM cloud_sync_workspace_bindings"),
            std::to_string(*server_->current_cursor(cloud_)));
  const std::vector<HeldRemoteEntity> giant{{"apiCollection", "giant", "too_large", std::nullopt, std::nullopt}};
  EXPECT_EQ(two.repo().held_remote_entities(kAccount, local), (HeldRemoteEntities{giant, 1}));

  // Later runs do not climb down the ladder again; a later change of the held entity that
  // fits replaces it.
  from = server_->requests().size();
  ASSERT_TRUE(pull::pull(two.pass(), two.account(), two.binding(local)));
  EXPECT_EQ(limits_asked(*server_, "/changes", from), (std::vector<std::string>{"200"}));
  EXPECT_EQ(two.repo().held_remote_entities(kAccount, local), (HeldRemoteEntities{giant, 1}));
  clock_->advance(5);
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "giant", ws_, 1, big("giant", 100), "giant-2"}));
  ASSERT_TRUE(pull::pull(two.pass(), two.account(), two.binding(local)));
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections WHERE id = 'giant'"), "1");
  EXPECT_EQ(two.repo().held_remote_entities(kAccount, local), HeldRemoteEntities{});
}

// A new request whose body is too large for the other device to download: pushed with its
// name before its body, it is held there under its name (nothing of it was retained before),
// and a later change that fits replaces it.
TEST_F(PullTest, ANewRequestTooLargeToDownloadIsHeldByItsName) {
  ASSERT_TRUE(bus::WorkspaceCommands(device_->bus()).rename_workspace(ws_, "Shared"));
  const bus::ApiCommands api(device_->bus());
  const std::string collection = api.api_collection_create(ws_, "Orders")->id;
  ASSERT_TRUE(device_->sync(ws_));
  Device two(*server_, clock_, "two", std::chrono::seconds(10), secrets::SecretStore::in_memory("ostrel-test"),
             64u << 10, 160u << 10);
  auto downloaded = snapshot::download_workspace(two.pass(), two.account(), cloud_,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());

  core::models::ApiRequestInput request;
  request.workspace_id = ws_;
  request.collection_id = collection;
  request.name = "Upload “archive”";
  request.method = "POST";
  request.url = "https://orders.example.test/upload";
  request.body_kind = "json";
  request.body = "\"" + std::string(300'000, 'b') + "\"";
  auto saved = api.save_api_request(request);
  ASSERT_TRUE(saved) << saved.error().message();
  auto pushed = device_->sync(ws_);
  ASSERT_TRUE(pushed) << sync_error_code(pushed.error());

  auto pulled = pull::pull(two.pass(), two.account(), two.binding(*downloaded));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_requests"), "0");
  auto list = two.repo().held_remote_entities(kAccount, *downloaded);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->named.size(), 1u);
  EXPECT_EQ(list->named[0].entity_id, saved->id);
  EXPECT_EQ(list->named[0].reason, "too_large");
  EXPECT_EQ(list->named[0].entity_name.value_or("(none)"), "Upload “archive”");
  EXPECT_EQ(list->count, 1);

  clock_->advance(5);
  request.body = "{}";
  ASSERT_TRUE(api.update_api_request(ws_, saved->id, request));
  ASSERT_TRUE(device_->sync(ws_));
  ASSERT_TRUE(pull::pull(two.pass(), two.account(), two.binding(*downloaded)));
  EXPECT_EQ(two.cell("SELECT name FROM api_requests"), "Upload “archive”");
  EXPECT_EQ(two.repo().held_remote_entities(kAccount, *downloaded), HeldRemoteEntities{});
}

// A reply that declares a length past the cap is cut once its first bytes have come, still
// naming its first change: the part that is thrown away is not read.
TEST_F(PullTest, AReplyDeclaredPastTheCapIsCutAfterItsFirstBytes) {
  const std::size_t cap = 4u << 20;
  const std::string large = R"({"createdAt":"2027-01-01T00:00:00+00:00","description":")" +
                            std::string(cap + cap / 2, 'd') +
                            R"(","name":"Large","updatedAt":"2027-01-01T00:00:00+00:00"})";
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "large", ws_, 1, large, "l-1"}));
  Device capped(*server_, clock_, "capped", std::chrono::seconds(10), secrets::SecretStore::in_memory("ostrel-test"),
                cap, 8 * cap);
  std::optional<TransportResult<ChangesPage>> page;
  auto read = heap_use_of([&] { page = capped.pass().transport.changes(cloud_, 0, 2); });
  ASSERT_TRUE(page && !*page);
  EXPECT_TRUE(reply_too_large((*page).error()));
  const RemoteSyncProblem* problem = (*page).error().problem();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->entity_type, "apiCollection");
  EXPECT_EQ(problem->entity_id, "large");
  if (read) EXPECT_LT(read->peak, static_cast<std::int64_t>(cap / 8));
}

// A few large changes, then many small ones: the page size drops for the large ones and
// grows back to the full size once pages fit again.
TEST_F(PullTest, ThePageSizeGrowsBackAfterPagesThatFit) {
  ASSERT_TRUE(bus::WorkspaceCommands(device_->bus()).rename_workspace(ws_, "Shared"));
  ASSERT_TRUE(device_->sync(ws_));
  const std::string at = "2027-01-01T00:00:00+00:00";
  auto collection = [&](const std::string& name, std::size_t size) {
    return R"({"createdAt":")" + at + R"(","description":")" + std::string(size, 'd') + R"(","name":")" + name +
           R"(","updatedAt":")" + at + R"("})";
  };
  Device two(*server_, clock_, "two", std::chrono::seconds(10), secrets::SecretStore::in_memory("ostrel-test"),
             128u << 10, 128u << 10);
  auto downloaded = snapshot::download_workspace(two.pass(), two.account(), cloud_,
                                                 snapshot::DownloadDecision::DownloadToNewWorkspace);
  ASSERT_TRUE(downloaded) << sync_error_code(downloaded.error());
  const std::string local = *downloaded;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "big" + std::to_string(i);
    ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", id, ws_, 1, collection(id, 50'000), "b-" + id}));
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "small" + std::to_string(i);
    ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", id, ws_, 1, collection(id, 10), "s-" + id}));
  }
  const std::size_t from = server_->requests().size();
  auto pulled = pull::pull(two.pass(), two.account(), two.binding(local));
  ASSERT_TRUE(pulled) << sync_error_code(pulled.error());
  const auto limits = limits_asked(*server_, "/changes", from);
  ASSERT_FALSE(limits.empty());
  EXPECT_EQ(limits.back(), "200") << ::testing::PrintToString(limits);
  EXPECT_LT(limits.size(), 40u);
  EXPECT_EQ(two.cell("SELECT last_pulled_cursor FROM cloud_sync_workspace_bindings"),
            std::to_string(*server_->current_cursor(cloud_)));
  EXPECT_EQ(two.cell("SELECT count(*) FROM api_collections"), "1006");
}

TEST_F(PullTest, AnEnvelopeThisBuildCannotReadHoldsPagesBackUntilItCan) {
  // A collection of a newer payload schema, an unknown entity type, and a readable variable.
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "c1", ws_, 3, collection_payload("Later"), "r1"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"futureWidget", "f1", ws_, 1, R"({"shape":"round"})", "r2"}));
  ASSERT_TRUE(
      server_->append_change(cloud_, {"workspaceVariable", "v1", ws_, 1,
                                      R"({"key":"region","value":"eu","isSecret":false,"isEnabled":true,"sortOrder":0,)"
                                      R"("createdAt":"2027-01-01T00:00:00+00:00",)"
                                      R"("updatedAt":"2027-01-01T00:00:00+00:00"})",
                                      "r3"}));
  auto held = pull();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), SyncError::CompatibilityWaiting);
  EXPECT_EQ(device_->cell("SELECT last_pulled_cursor || ':' || state || ':' || last_error"
                          " FROM cloud_sync_workspace_bindings"),
            "3:error:cloud_sync_compatibility_waiting");
  EXPECT_EQ(device_->cell("SELECT group_concat(entity_type || '=' || compatibility_state, ' ')"
                          " FROM (SELECT * FROM cloud_sync_remote_entity ORDER BY entity_type)"),
            "apiCollection=deferred_compatibility futureWidget=deferred_compatibility workspaceVariable=supported");
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_diagnostics"
                          " WHERE error_code = 'remote_entity_compatibility_deferred' AND phase = 'changes'"),
            "2");
  // Nothing of the page was applied, not even what this build reads.
  EXPECT_EQ(device_->cell("SELECT count(*) FROM workspace_variables WHERE id = 'v1'"), "0");
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_entity_state"), "0");

  // Later pulls stay held back while an envelope is deferred, also with nothing new.
  auto again = pull();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SyncError::CompatibilityWaiting);

  // A build that reads both (here: the retained envelopes as that build would judge them)
  // replays them in the next pull.
  device_->exec("UPDATE cloud_sync_remote_entity SET payload_schema_version = 1 WHERE entity_id = 'c1';"
                "DELETE FROM cloud_sync_remote_entity WHERE entity_type = 'futureWidget'");
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "c2", ws_, 1, collection_payload("Now"), "r4"}));
  auto replayed = pull();
  ASSERT_TRUE(replayed) << sync_error_code(replayed.error());
  EXPECT_EQ(device_->cell("SELECT group_concat(name, ' ') FROM (SELECT name FROM api_collections ORDER BY id)"),
            "Later Now");
  EXPECT_EQ(device_->cell("SELECT value FROM workspace_variables WHERE id = 'v1'"), "eu");
  EXPECT_EQ(device_->cell("SELECT group_concat(entity_id || ':' || server_version || ':' || sync_status || ':' ||"
                          " applied_reader_revision, ' ') FROM (SELECT * FROM cloud_sync_entity_state"
                          " ORDER BY entity_id)"),
            "c1:1:synced:1 c2:1:synced:1 v1:1:synced:1");
  EXPECT_EQ(device_->cell("SELECT last_pulled_cursor FROM cloud_sync_workspace_bindings"), "4");
  // Remote changes queue no pushes.
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
}

// Retained envelopes are judged once per pull; later pages follow only the envelopes they
// replace, with the same page outcomes: a deferred envelope holds pages back until a page
// replaces it with one this build reads.
TEST_F(PullTest, RetainedEnvelopesAreJudgedOncePerPullAndFollowedPageByPage) {
  ostrel::testing::SyncServerOptions options;
  options.max_changes_limit = 2;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto clock = std::make_shared<TestClock>();
  Device paged(*server, clock, "paged");
  auto ws = bus::WorkspaceCommands(paged.bus()).create_workspace_with_options("Paged", std::nullopt, std::nullopt);
  ASSERT_TRUE(ws);
  const std::string cloud = server->add_workspace(kAccount, ws->id);
  paged.bind(ws->id, cloud);
  auto variable = [](const std::string& key) {
    return R"({"key":")" + key +
           R"(","value":"x","isSecret":false,"isEnabled":true,"sortOrder":0,)"
           R"("createdAt":"2027-01-01T00:00:00+00:00","updatedAt":"2027-01-01T00:00:00+00:00"})";
  };
  const Edit edits[] = {
      {"apiCollection", "c1", ws->id, 3, collection_payload("Later"), "r1"},  // page 1: held back
      {"workspaceVariable", "v1", ws->id, 1, variable("one"), "r2"},
      {"apiCollection", "c1", ws->id, 1, collection_payload("Now"), "r3"},  // page 2: readable again
      {"workspaceVariable", "v2", ws->id, 1, variable("two"), "r4"},
      {"workspaceVariable", "v3", ws->id, 1, variable("three"), "r5"},  // page 3: held back
      {"futureWidget", "f1", ws->id, 1, R"({"shape":"round"})", "r6"},
  };
  for (const auto& e : edits) ASSERT_TRUE(server->append_change(cloud, e));

  clock->tick_on_each_read(1);
  auto r = pull::pull(paged.pass(), paged.account(), paged.binding(ws->id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::CompatibilityWaiting);
  EXPECT_EQ(paged.cell("SELECT last_pulled_cursor || ':' || state || ':' || last_error"
                       " FROM cloud_sync_workspace_bindings"),
            "6:error:cloud_sync_compatibility_waiting");
  // Page 2 was applied; pages 1 and 3 were held back.
  EXPECT_EQ(paged.cell("SELECT name FROM api_collections WHERE id = 'c1'"), "Now");
  EXPECT_EQ(paged.cell("SELECT group_concat(id, ' ') FROM (SELECT id FROM workspace_variables ORDER BY id)"), "v2");
  EXPECT_EQ(paged.cell("SELECT group_concat(entity_id || '=' || compatibility_state, ' ') FROM"
                       " (SELECT * FROM cloud_sync_remote_entity ORDER BY entity_id)"),
            "c1=supported f1=deferred_compatibility v1=supported v2=supported v3=supported");
  // Each envelope was written by the page that brought it and not judged again after.
  EXPECT_EQ(paged.cell("SELECT group_concat(entity_id, ' ') FROM (SELECT entity_id FROM cloud_sync_remote_entity"
                       " WHERE updated_at = (SELECT updated_at FROM cloud_sync_remote_entity WHERE entity_id = 'v1')"
                       " ORDER BY entity_id)"),
            "v1");
  EXPECT_EQ(paged.cell("SELECT count(DISTINCT updated_at) FROM cloud_sync_remote_entity"), "3");
}

// A remote record this build cannot take stays held back, and is named (type, id and why)
// for the status and the diagnostics.
TEST_F(PullTest, AnUnreadableRemoteRecordIsNamedWhereTheUserLooks) {
  const std::string at = "2027-01-01T00:00:00+00:00";
  const std::string request = R"({"authJson":"{}","body":null,"bodyKind":"none","collectionId":"gone",)"
                              R"("createdAt":")" +
                              at +
                              R"(","headers":[],"method":"GET","name":"Orphan",)"
                              R"("parentFolderId":null,"postResponseScript":null,"preRequestScript":null,)"
                              R"("query":[],"scriptSchemaVersion":1,"settingsJson":"{}","sortOrder":0,)"
                              R"("updatedAt":")" +
                              at + R"(","url":"https://h.test/"})";
  struct Case {
    Edit edit;
    std::optional<SyncError> error;  // none: the pull goes on without it
    std::string reason;
    std::optional<std::string> name;  // the name the record is held under
  };
  const Case cases[] = {
      {{"futureWidget", "w1", ws_, 1, R"({"shape":"round"})", "r1"},
       SyncError::CompatibilityWaiting,
       "entity_type_unknown",
       std::nullopt},
      {{"apiCollection", "c9", ws_, 3, collection_payload("Later"), "r2"},
       SyncError::CompatibilityWaiting,
       "payload_unsupported",
       "Later"},
      {{"apiCollection", "c1", ws_, 1, R"({"name":5})", "r3"}, SyncError::InvalidData, "payload_invalid", std::nullopt},
      {{"apiRequest", "q1", std::string("gone"), 1, request, "r4"}, std::nullopt, "parent_missing", "Orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(server_->append_change(cloud_, c.edit));
    auto r = pull();
    if (!c.error) {
      EXPECT_TRUE(r) << "retained for when its parent arrives";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << sync_error_code(r.error());
    }
    const std::vector<HeldRemoteEntity> named{{c.edit.entity_type, c.edit.entity_id, c.reason, c.name, std::nullopt}};
    auto held = device_->repo().held_remote_entities(kAccount, ws_);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (HeldRemoteEntities{named, 1}));
    auto diagnostics = command_store::diagnostics(device_->repo(), kAccount, ws_);
    ASSERT_TRUE(diagnostics && *diagnostics);
    EXPECT_EQ((*diagnostics)->held_entities, named);
    EXPECT_NE(diagnostics_body(*diagnostics)
                  .find(R"("heldEntities":[{"entityType":")" + c.edit.entity_type + R"(","entityId":")" +
                        c.edit.entity_id + R"(","reason":")" + c.reason + R"(","entityName":)" +
                        (c.name ? "\"" + *c.name + "\"" : std::string("null")) + R"(,"clashesWith":null}])"),
              std::string::npos);
    // The next case starts clean, past this change.
    device_->exec("DELETE FROM cloud_sync_remote_entity; DELETE FROM cloud_sync_diagnostics;"
                  "UPDATE cloud_sync_workspace_bindings SET state = 'active', last_error = NULL,"
                  " last_pulled_cursor = " +
                  std::to_string(*server_->current_cursor(cloud_)));
  }
}

TEST_F(PullTest, ARemoteChangeMeetingALocalIntentBecomesAConflict) {
  core::models::WorkspaceVariableInput in{.key = "region", .value = "local"};
  auto local = bus::WorkspaceCommands(device_->bus()).workspace_variable_create(ws_, in);
  ASSERT_TRUE(local);
  ASSERT_TRUE(server_->append_change(
      cloud_, {"workspaceVariable", local->id, ws_, 1,
               R"({"key":"region","value":"remote","isSecret":false,"isEnabled":true,"sortOrder":0,)"
               R"("createdAt":"2027-01-01T00:00:00+00:00",)"
               R"("updatedAt":"2027-01-01T00:00:00+00:00"})",
               "remote-1"}));
  ASSERT_TRUE(pull());
  EXPECT_EQ(device_->cell("SELECT value FROM workspace_variables WHERE id = '" + local->id + "'"), "local");
  EXPECT_EQ(device_->cell("SELECT sync_status || ':' || conflict_operation_id || ':' || conflict_remote_operation"
                          " FROM cloud_sync_entity_state"),
            "conflict:remote-1:upsert");
  EXPECT_EQ(device_->cell("SELECT state FROM cloud_sync_workspace_bindings"), "conflict");
  EXPECT_EQ(device_->cell("SELECT category || ':' || error_code FROM cloud_sync_diagnostics"),
            "conflict:remote_local_conflict");
}

// A change past the size from which a payload is held by its retained envelope alone: the pull
// retains and applies it without holding many copies of it at once, the empty run after it
// does not read it again and leaves everything as it was, and a conflict keeps it whole.
TEST_F(PullTest, ALargeChangeIsRetainedAppliedAndKeptInAConflictWithoutManyCopies) {
  const std::int64_t size = 3 * static_cast<std::int64_t>(SyncRepository::kUncheckedPayloadBytes);
  auto collection = [](const std::string& name, char fill, std::int64_t length) {
    return R"({"createdAt":"2027-01-01T00:00:00+00:00","description":")" +
           std::string(static_cast<std::size_t>(length), fill) + R"(","name":")" + name +
           R"(","updatedAt":"2027-01-01T00:00:00+00:00"})";
  };
  const std::string large = collection("Large", 'd', size);
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "large", ws_, 1, large, "l-1"}));
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "small", ws_, 1, collection_payload("Small"), "s-1"}));
  auto equals = [&](std::string_view sql, const std::string& text) {
    auto row = device_->repo().db().query_one(sql, {text});
    return row && *row && (*row)->i64("n").value_or(0) == 1;
  };
  auto rows_stand = [&] {
    EXPECT_TRUE(equals("SELECT count(*) AS n FROM api_collections WHERE id = 'large' AND name = 'Large'"
                       " AND description = json_extract(?1, '$.description')",
                       large));
    EXPECT_TRUE(equals("SELECT count(*) AS n FROM cloud_sync_remote_entity WHERE entity_id = 'large'"
                       " AND canonical_payload_json = ?1 AND compatibility_state = 'supported'",
                       large));
    EXPECT_EQ(device_->cell("SELECT group_concat(entity_id || ':' || sync_status || ':' || server_version, ' ')"
                            " FROM (SELECT * FROM cloud_sync_entity_state ORDER BY entity_id)"),
              "large:synced:1 small:synced:1");
    EXPECT_EQ(device_->cell("SELECT count(*) FROM api_collections WHERE id = 'small'"), "1");
  };

  // In this build (sanitizers, no optimisation) the pull holds at most some 3.6 times the
  // change at once, where it held 7.6; the run after it keeps the judgement of the envelope
  // it applied and reads no payload: it allocates a tenth of the change in all, where it
  // allocated 4 times the change.
  auto pulled = heap_use_of([&] { ASSERT_TRUE(pull()); });
  rows_stand();
  if (pulled) EXPECT_LT(pulled->peak, 9 * size / 2);
  auto again = heap_use_of([&] { ASSERT_TRUE(pull()); });
  rows_stand();
  if (again) EXPECT_LT(again->allocated, size / 2);

  // A later version meets a local rename: the conflict keeps the cloud's payload whole.
  ASSERT_TRUE(bus::ApiCommands(device_->bus()).api_collection_rename(ws_, "large", "Mine"));
  const std::string later = collection("Later", 'e', size);
  ASSERT_TRUE(server_->append_change(cloud_, {"apiCollection", "large", ws_, 1, later, "l-2"}));
  ASSERT_TRUE(pull());
  EXPECT_TRUE(equals("SELECT count(*) AS n FROM cloud_sync_entity_state WHERE entity_id = 'large'"
                     " AND sync_status = 'conflict' AND server_version = 2 AND conflict_remote_payload_json = ?1",
                     later));
  EXPECT_TRUE(equals("SELECT count(*) AS n FROM cloud_sync_remote_entity WHERE entity_id = 'large'"
                     " AND canonical_payload_json = ?1",
                     later));
  EXPECT_EQ(device_->cell("SELECT name FROM api_collections WHERE id = 'large'"), "Mine");
}

}  // namespace
}  // namespace ostrel::sync::testing
