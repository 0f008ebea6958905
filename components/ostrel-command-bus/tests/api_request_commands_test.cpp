// Saved-request commands: save and update (both secret-marker modes), duplicate, move,
// reorder and delete, checked in the database file with their mutations and activity rows.
#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/http/api_client.hpp"

namespace ostrel::bus::testing {
namespace {

class RequestTest : public ApiCommandTest {
 protected:
  // A column name cannot be bound as a parameter, so it is pasted into the SQL; pass only literal
  // column names. The two fallbacks tell a null column ("<null>") from a row that does not exist
  // ("(missing)").
  std::string column(const std::string& name, const std::string& id) {
    return text("SELECT COALESCE(" + name + ", '<null>') FROM api_requests WHERE id = ?1", {Param(id)})
        .value_or("(missing)");
  }
};

TEST_F(RequestTest, SaveDerivesStoredFieldsAndLocation) {
  // Alpha is created second but is the one the save picks below, so the default place is not
  // simply the oldest collection.
  const std::string beta = collection("beta");
  const std::string alpha = collection("Alpha");
  // A name of blanks counts as no name, so the stored one is built from the upper-cased method and
  // the URL: "post" and "/users" give "POST /users".
  auto in = input(std::nullopt, std::nullopt, std::string("  "));
  in.method = "post";
  in.url = "/users";
  in.headers = {KeyValue{"Accept", "json", false}};
  ASSERT_OK_AND_ASSIGN(auto saved, bus::ApiCommands(*b).save_api_request(in));
  EXPECT_EQ(saved.collection_id, alpha);
  EXPECT_FALSE(saved.parent_folder_id);
  EXPECT_EQ(saved.name, "POST /users");
  EXPECT_EQ(saved.method, "POST");
  EXPECT_EQ(saved.auth_json, R"({"type":"none"})");
  EXPECT_EQ(saved.settings_json, R"({"timeoutMs":null})");
  // A disabled header is stored with its flag, not dropped.
  EXPECT_EQ(saved.headers_json, R"([{"key":"Accept","value":"json","enabled":false}])");
  EXPECT_EQ(saved.query_json, "[]");
  // Read from the table itself, to show that a missing body is stored as null and not as an empty
  // string.
  EXPECT_EQ(column("body", saved.id), "<null>");
  EXPECT_EQ(saved.created_at, saved.updated_at);
  EXPECT_EQ(state("api_requests", saved.id), "1|local|0|live");
  // The fourth argument is the parent: the collection for a top-level request, or the folder when
  // there is one, as in the last check of this test.
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Upsert", saved.id, alpha, 1)});
  EXPECT_EQ(activity("api.save_request"), main_id + "|" + saved.id + R"(|{"method":"POST","name":"POST /users"})");

  auto timed = input(beta, std::nullopt, std::string(" Timed "));
  // This is 2^53 - 1, the largest integer up to which a double holds every whole number exactly.
  // It is the highest timeout accepted; the next value up is refused in
  // InputFailuresAndTheirTexts.
  timed.timeout_ms = 9007199254740991ULL;
  ASSERT_OK_AND_ASSIGN(auto second, bus::ApiCommands(*b).save_api_request(timed));
  EXPECT_EQ(second.name, "Timed");
  EXPECT_EQ(second.settings_json, R"({"timeoutMs":9007199254740991})");
  // Sort orders count up from 0 within one place. This is the first request in beta, so it gets 0
  // although Alpha already holds one; the next in beta gets 1, and the first in folder F starts at
  // 0 again.
  EXPECT_EQ(second.sort_order, 0);
  ASSERT_OK_AND_ASSIGN(auto third, bus::ApiCommands(*b).save_api_request(input(beta, std::nullopt, std::string("x"))));
  EXPECT_EQ(third.sort_order, 1);

  // A folder names the location; its own collection id may be given too.
  const std::string f = folder(beta, std::nullopt, "F");
  // The folder id is trimmed before the lookup, and the stored parent is the bare id.
  ASSERT_OK_AND_ASSIGN(auto in_folder, bus::ApiCommands(*b).save_api_request(input(beta, " " + f + " ", std::nullopt)));
  EXPECT_EQ(in_folder.collection_id, beta);
  EXPECT_EQ(in_folder.parent_folder_id, f);
  EXPECT_EQ(in_folder.sort_order, 0);
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Upsert", in_folder.id, f, 1)});
}

TEST_F(RequestTest, SaveCreatesMyCollectionFirst) {
  // The workspace has no collection yet and the input names none, so the save has to make one to
  // hold the request.
  ASSERT_OK_AND_ASSIGN(auto saved,
                       bus::ApiCommands(*b).save_api_request(input(std::nullopt, std::nullopt, std::string("first"))));
  EXPECT_EQ(text("SELECT name FROM api_collections WHERE id = ?1", {Param(saved.collection_id)}), "My Collection");
  EXPECT_EQ(state("api_collections", saved.collection_id), "1|local|-|live");
  // The order matters: the request names the collection as its parent, so the collection is
  // announced first.
  EXPECT_EQ(mutations(),
            (std::vector<std::string>{mutation_text("ApiCollection", "Upsert", saved.collection_id, "-", 1),
                                      mutation_text("ApiRequest", "Upsert", saved.id, saved.collection_id, 1)}));

  // A failure after the collection was made keeps neither.
  const std::string other = add_workspace("Empty");
  // A second workspace is needed because main_id now has a collection, and a save there would not
  // create one. The 121-character name is one over the limit.
  auto bad = input(std::nullopt, std::nullopt, std::string(121, 'n'));
  bad.workspace_id = other;
  EXPECT_EQ(failure(bus::ApiCommands(*b).save_api_request(bad)),
            "VALIDATION_ERROR: request name must be 120 characters or fewer");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_collections WHERE workspace_id = ?1", {Param(other)}), 0);
}

TEST_F(RequestTest, InputFailuresAndTheirTexts) {
  const std::string c = collection("C");
  // D exists so that one case can pair it with folder F of C, two ids that are each valid but do
  // not belong together.
  const std::string d = collection("D");
  const std::string f = folder(c, std::nullopt, "F");
  // This row is the target of the update calls below, and its state afterwards shows whether a
  // refused update touched it.
  const std::string stored = request(c, std::nullopt, "stored");
  const std::string gone_ws = add_workspace("Gone");
  exec("UPDATE workspaces SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?1", {Param(gone_ws)});

  // Starts from an input that would be accepted and applies one change, so the error in each case
  // can be traced to that change.
  auto with = [&](auto change) {
    ApiRequestInput in = input(c, std::nullopt, std::string("n"));
    change(in);
    return in;
  };
  // The limit is counted in bytes: 65536 is 64 KiB. Adding one "s" gives 65537, which is refused,
  // while the bare string is accepted further down.
  const std::string script_limit(65536, 's');
  const std::vector<std::pair<ApiRequestInput, std::string>> cases = {
      {with([](auto& in) { in.workspace_id = " "; }), "VALIDATION_ERROR: workspace id cannot be empty"},
      {with([](auto& in) {
         in.body_kind = "multipart-form-data";
         in.body = "{}";
       }),
       "VALIDATION_ERROR: Invalid multipart definition"},
      {with([](auto& in) { in.timeout_ms = 9007199254740992ULL; }),
       "VALIDATION_ERROR: request timeout must be between 0 and 9007199254740991 milliseconds"},
      {with([](auto& in) { in.script_schema_version = 2; }),
       "VALIDATION_ERROR: unsupported API request script schema version: 2"},
      {with([&](auto& in) { in.pre_request_script = script_limit + "s"; }),
       "VALIDATION_ERROR: pre-request script exceeds the 65536 byte limit"},
      {with([&](auto& in) { in.post_response_script = script_limit + "s"; }),
       "VALIDATION_ERROR: post-response script exceeds the 65536 byte limit"},
      {with([&](auto& in) { in.workspace_id = gone_ws; }), "NOT_FOUND: workspace"},
      {with([](auto& in) { in.parent_folder_id = "nope"; }), "NOT_FOUND: api collection folder"},
      {with([&](auto& in) {
         in.collection_id = d;
         in.parent_folder_id = f;
       }),
       "VALIDATION_ERROR: parent folder must belong to the target collection"},
      {with([](auto& in) { in.collection_id = "nope"; }), "NOT_FOUND: api collection"},
      {with([](auto& in) { in.name = std::string(121, 'n'); }),
       "VALIDATION_ERROR: request name must be 120 characters or fewer"},
  };
  // Save and update must refuse the same input with the same text. The one difference is the
  // deleted workspace: update looks for the request there and reports that as missing, where save
  // reports the workspace. The input's own workspace id is passed as the argument too, so the
  // mismatch check does not get in the way.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(failure(bus::ApiCommands(*b).save_api_request(in)), want);
    EXPECT_EQ(failure(bus::ApiCommands(*b).update_api_request(in.workspace_id, stored, in)),
              want == "NOT_FOUND: workspace" ? "NOT_FOUND: api request" : want);
  }
  // Only the row made by the setup is there, so none of the refused saves left one behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_requests"), 1);
  EXPECT_EQ(state("api_requests", stored), "1|local|0|live");

  // The limits themselves pass; a derived name is cut instead of refused.
  auto limits = with([&](auto& in) {
    in.pre_request_script = script_limit;
    in.post_response_script = script_limit;
    in.name = std::string(120, 'n');
  });
  // The helper failure() returns "ok" when the command succeeds.
  EXPECT_EQ(failure(bus::ApiCommands(*b).save_api_request(limits)), "ok");
  auto derived = with([](auto& in) {
    in.name.reset();
    in.url = std::string(200, 'u');
  });
  ASSERT_OK_AND_ASSIGN(auto cut, bus::ApiCommands(*b).save_api_request(derived));
  // The cut keeps 120 characters in total: 4 for "GET " and 116 of the 200 from the URL.
  EXPECT_EQ(cut.name, "GET " + std::string(116, 'u'));

  // Update-only checks.
  auto mismatch = with([&](auto& in) { in.workspace_id = " " + main_id; });
  // A single leading blank is enough for a mismatch, so the two workspace ids must be given in the
  // same form.
  EXPECT_EQ(failure(bus::ApiCommands(*b).update_api_request(main_id, stored, mismatch)),
            "VALIDATION_ERROR: api request workspace mismatch");
  EXPECT_EQ(failure(bus::ApiCommands(*b).update_api_request(main_id, "nope", with([](auto&) {}))),
            "NOT_FOUND: api request");
}

TEST_F(RequestTest, UpdateReplacesContentAndKeepsPlace) {
  const std::string c = collection("C");
  const std::string d = collection("D");
  // The helper request() can fail fatally, but that ends only the helper; the macro makes the test
  // stop as well. The cast drops the returned id. With c0 in place, the request saved below gets
  // sort order 1 in C.
  ASSERT_NO_FATAL_FAILURE((void)request(d, std::nullopt, "d0"));
  ASSERT_NO_FATAL_FAILURE((void)request(c, std::nullopt, "c0"));
  auto in = input(c, std::nullopt, std::string("Orders"));
  in.auth_json = R"({"type":"bearer","token":"t"})";
  in.body = R"({"a":1})";
  in.timeout_ms = 50;
  ASSERT_OK_AND_ASSIGN(auto saved, bus::ApiCommands(*b).save_api_request(in));
  ASSERT_EQ(saved.sort_order, 1);

  // The same values (a lower-case method included) change nothing.
  const int calls = hook->calls;
  // The method is upper-cased and the name trimmed before the comparison with the stored row, so
  // these spellings count as equal.
  auto again = in;
  again.method = "get";
  again.name = " Orders ";
  ASSERT_OK_AND_ASSIGN(auto same, bus::ApiCommands(*b).update_api_request(main_id, saved.id, again));
  // An update without a change must leave no trace: no new revision or timestamp, no call of the
  // hook and no activity row. A caller can therefore repeat an update without creating work for
  // whoever listens.
  EXPECT_EQ(same.revision, 1);
  EXPECT_EQ(same.updated_at, saved.updated_at);
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.update_request"), "(none)");

  // A full replacement: left-out fields take a save's values; the place moves, the sort
  // order stays.
  auto moved = input(d, std::nullopt, std::nullopt);
  // Auth, body and timeout were set on the saved request and are left out here, so the checks
  // below see them fall back to "none" and null instead of surviving. The name is left out too and
  // is built anew from the new method and the URL.
  moved.method = "delete";
  ASSERT_OK_AND_ASSIGN(auto updated, bus::ApiCommands(*b).update_api_request(main_id, saved.id, moved));
  EXPECT_EQ(updated.collection_id, d);
  EXPECT_EQ(updated.sort_order, 1);
  EXPECT_EQ(updated.name, "DELETE https://example.test/items");
  EXPECT_EQ(updated.auth_json, R"({"type":"none"})");
  EXPECT_EQ(updated.settings_json, R"({"timeoutMs":null})");
  EXPECT_EQ(column("body", saved.id), "<null>");
  EXPECT_EQ(updated.created_at, saved.created_at);
  // The first real change raises the revision from 1 to 2 and turns "local" into "pending".
  EXPECT_EQ(state("api_requests", saved.id), "2|pending|1|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Upsert", saved.id, d, 2)});
  EXPECT_EQ(activity("api.update_request"),
            main_id + "|" + saved.id + R"(|{"method":"DELETE","name":"DELETE https://example.test/items"})");

  ASSERT_OK(bus::ApiCommands(*b).delete_api_request(main_id, saved.id));
  // A deleted request is treated as if it did not exist, even though its row is still in the
  // table.
  EXPECT_EQ(failure(bus::ApiCommands(*b).update_api_request(main_id, saved.id, moved)), "NOT_FOUND: api request");
}

// The secrets of a stored request and the snapshot form a caller was shown of it.
struct SecretForms {
  // The stored text has type before token, while the marked form has token first. Restoring the
  // secret must therefore compare the JSON by content: a comparison of text would see a change
  // where there is none.
  std::string auth = R"({"type":"bearer","token":"tok-1"})";
  std::string auth_marked = R"({"token":"<redacted>","type":"bearer"})";
  std::string url = "https://user:pw@api.test/v1?token=abc&page=2";
  // In the password part the marker stands as it is, but in the query it is percent-encoded: %3C
  // and %3E are "<" and ">". Both spellings have to be recognised as markers. The plain parameter
  // page=2 is left readable.
  std::string url_marked = "https://user:<redacted>@api.test/v1?token=%3Credacted%3E&page=2";
  std::string body = R"({"a":1,"password":"p1"})";
  std::string body_marked = R"({"a":1,"password":"<redacted>"})";
};

TEST_F(RequestTest, UpdateModesForSecretMarkers) {
  const std::string c = collection("C");
  const SecretForms s;
  auto real = input(c, std::nullopt, std::string("Secret"));
  real.auth_json = s.auth;
  real.url = s.url;
  real.body = s.body;
  real.headers = {KeyValue{"Authorization", "Bearer h-1", true}, KeyValue{"X-Trace", "t", true}};
  real.query = {KeyValue{"api_key", "q-1", true}};
  ASSERT_OK_AND_ASSIGN(auto saved, bus::ApiCommands(*b).save_api_request(real));

  // What a caller would send back after reading the snapshot: markers in place of the secrets, and
  // harmless values such as X-Trace unchanged.
  auto echoed = real;
  echoed.auth_json = s.auth_marked;
  echoed.url = s.url_marked;
  echoed.body = s.body_marked;
  echoed.headers = {KeyValue{"Authorization", "<redacted>", true}, KeyValue{"X-Trace", "t", true}};
  echoed.query = {KeyValue{"api_key", "<redacted>", true}};

  // Echoing the snapshot back with KeepStoredSecrets changes nothing at all.
  const int calls = hook->calls;
  ASSERT_OK_AND_ASSIGN(auto kept, bus::ApiCommands(*b).update_api_request(main_id, saved.id, echoed,
                                                                          ApiRequestUpdateMode::KeepStoredSecrets));
  // The whole record is compared, revision and timestamps included. That holds only if the markers
  // are replaced by the stored secrets before the update decides whether anything changed.
  EXPECT_EQ(kept, saved);
  EXPECT_EQ(hook->calls, calls);

  // A new value beside a marker is taken; the marked places keep their secrets.
  auto edited = echoed;
  // Index 1 is X-Trace, so the marked Authorization entry next to it stays as it was. The added
  // token has a secret-sounding name but a real value, so it must be stored as given.
  edited.headers[1].value = "changed";
  edited.query.push_back(KeyValue{"token", "fresh", true});
  ASSERT_OK_AND_ASSIGN(auto merged, bus::ApiCommands(*b).update_api_request(main_id, saved.id, edited,
                                                                            ApiRequestUpdateMode::KeepStoredSecrets));
  // The text matches the original key order too, so the stored JSON is kept rather than rewritten
  // in the order of the marked form.
  EXPECT_EQ(merged.auth_json, s.auth);
  EXPECT_EQ(merged.url, s.url);
  EXPECT_EQ(merged.body, R"({"a":1,"password":"p1"})");
  EXPECT_EQ(merged.headers_json, R"([{"key":"Authorization","value":"Bearer h-1","enabled":true},)"
                                 R"({"key":"X-Trace","value":"changed","enabled":true}])");
  EXPECT_EQ(merged.query_json, R"([{"key":"api_key","value":"q-1","enabled":true},)"
                               R"({"key":"token","value":"fresh","enabled":true}])");
  // Both edits arrive in one update and cost a single revision.
  EXPECT_EQ(state("api_requests", saved.id), "2|pending|0|live");

  // The default mode stores the markers as they stand.
  ASSERT_OK_AND_ASSIGN(auto literal, bus::ApiCommands(*b).update_api_request(main_id, saved.id, echoed));
  // The secrets in the row are now overwritten by the markers. A caller that sends back a snapshot
  // has to ask for KeepStoredSecrets, or the real values are lost.
  EXPECT_EQ(literal.auth_json, s.auth_marked);
  EXPECT_EQ(literal.url, s.url_marked);
  EXPECT_EQ(literal.body, s.body_marked);
  EXPECT_EQ(literal.headers_json, R"([{"key":"Authorization","value":"<redacted>","enabled":true},)"
                                  R"({"key":"X-Trace","value":"t","enabled":true}])");
  EXPECT_EQ(state("api_requests", saved.id), "3|pending|0|live");
}

TEST_F(RequestTest, DuplicateCopiesInPlace) {
  const std::string c = collection("C");
  const std::string f = folder(c, std::nullopt, "F");
  // Takes sort order 0 in the folder, so the request duplicated below sits at 1.
  ASSERT_NO_FATAL_FAILURE((void)request(c, f, "first"));
  auto in = input(c, f, std::string("Users"));
  in.body = "raw";
  in.pre_request_script = "pm.test('x', () => {})";
  ASSERT_OK_AND_ASSIGN(auto source, bus::ApiCommands(*b).save_api_request(in));
  // Sets the source's timestamp back so that the copy is clearly the newer of the two. Both have
  // the same sort order, and the list check below relies on the time to tell them apart.
  exec("UPDATE api_requests SET updated_at = '2020-01-01T00:00:00+00:00' WHERE id = ?1", {Param(source.id)});

  ASSERT_OK_AND_ASSIGN(auto copy, bus::ApiCommands(*b).duplicate_api_request(main_id, source.id));
  EXPECT_NE(copy.id, source.id);
  EXPECT_EQ(copy.name, "Users Copy");
  // The copy takes the source's sort order instead of a new one at the end, so two rows share
  // position 1 and no sibling has to be renumbered.
  EXPECT_EQ(copy.sort_order, source.sort_order);
  EXPECT_EQ(copy.parent_folder_id, f);
  EXPECT_EQ(copy.body, source.body);
  EXPECT_EQ(copy.pre_request_script, source.pre_request_script);
  EXPECT_EQ(state("api_requests", copy.id), "1|local|1|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Upsert", copy.id, f, 1)});
  EXPECT_EQ(activity("api.duplicate_request"),
            main_id + "|" + copy.id + R"(|{"name":"Users Copy","sourceId":")" + source.id + R"("})");
  // Within one place the newer copy lists before its source.
  ASSERT_OK_AND_ASSIGN(auto list, b->api_client().list_saved_requests(main_id));
  // Position 0 is "first"; the copy and its source follow, both with sort order 1.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, copy.id);
  EXPECT_EQ(list[2].id, source.id);

  // 114 + 1 + 5 makes 120 characters, the longest name allowed. The suffix " Copy" needs 5, so the
  // name is cut to 115, which ends in the blank. That blank is dropped before the suffix is added,
  // giving 119 characters with one blank in front of Copy rather than two.
  const std::string long_name = std::string(114, 'n') + " " + std::string(5, 'x');
  const std::string named = request(c, std::nullopt, long_name);
  ASSERT_OK_AND_ASSIGN(auto long_copy, bus::ApiCommands(*b).duplicate_api_request(main_id, named));
  EXPECT_EQ(long_copy.name, std::string(114, 'n') + " Copy");
  ASSERT_OK(bus::ApiCommands(*b).delete_api_request(main_id, named));
  EXPECT_EQ(failure(bus::ApiCommands(*b).duplicate_api_request(main_id, named)), "NOT_FOUND: api request");
}

TEST_F(RequestTest, MoveAppendsAtTheTarget) {
  const std::string c = collection("C");
  const std::string f = folder(c, std::nullopt, "F");
  const std::string other_c = collection("D");
  const std::string other_f = folder(other_c, std::nullopt, "G");
  // These two take sort orders 0 and 1 at the top level of C, so a request appended there must get
  // 2.
  ASSERT_NO_FATAL_FAILURE((void)request(c, std::nullopt, "top0"));
  ASSERT_NO_FATAL_FAILURE((void)request(c, std::nullopt, "top1"));
  const std::string r = request(c, f, "in folder");

  const int calls = hook->calls;
  // Moving a request to the place it already has writes nothing.
  ASSERT_OK_AND_ASSIGN(auto same,
                       bus::ApiCommands(*b).api_request_move(main_id, r, std::string_view(c), std::string_view(f)));
  EXPECT_EQ(same.revision, 1);
  // The folder alone is enough to name the place, and its id is trimmed first, so this is the same
  // place again.
  ASSERT_OK(bus::ApiCommands(*b).api_request_move(main_id, r, std::nullopt, std::string_view(" " + f)));
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.request.move"), "(none)");

  // A collection without a folder means the top level of that collection, not "keep the current
  // folder".
  ASSERT_OK_AND_ASSIGN(auto top, bus::ApiCommands(*b).api_request_move(main_id, r, std::string_view(c), std::nullopt));
  EXPECT_FALSE(top.parent_folder_id);
  EXPECT_EQ(state("api_requests", r), "2|pending|2|live");
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Upsert", r, c, 2)});
  EXPECT_EQ(activity("api.request.move"),
            main_id + "|" + r + R"(|{"collectionId":")" + c + R"(","parentFolderId":null})");

  // With only a folder given, the collection is taken from that folder, so the request changes
  // collection as well. The folder is empty, hence sort order 0.
  ASSERT_OK_AND_ASSIGN(auto away,
                       bus::ApiCommands(*b).api_request_move(main_id, r, std::nullopt, std::string_view(other_f)));
  EXPECT_EQ(away.collection_id, other_c);
  EXPECT_EQ(state("api_requests", r), "3|pending|0|live");
  EXPECT_EQ(activity("api.request.move"),
            main_id + "|" + r + R"(|{"collectionId":")" + other_c + R"(","parentFolderId":")" + other_f + R"("})");

  // The moves run while this list is being built; the loop after it only compares the texts. The
  // third case pairs a real collection with a folder of another one, and must be refused rather
  // than settled in favour of either.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {failure(bus::ApiCommands(*b).api_request_move(main_id, "nope", std::nullopt, std::nullopt)),
       "NOT_FOUND: api request"},
      {failure(bus::ApiCommands(*b).api_request_move(main_id, r, std::nullopt, std::string_view("nope"))),
       "NOT_FOUND: api collection folder"},
      {failure(bus::ApiCommands(*b).api_request_move(main_id, r, std::string_view(c), std::string_view(other_f))),
       "VALIDATION_ERROR: parent folder must belong to the target collection"},
      {failure(bus::ApiCommands(*b).api_request_move(main_id, r, std::string_view("nope"), std::nullopt)),
       "NOT_FOUND: api collection"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
  // Still revision 3 in the same place, so none of the refused moves wrote to the row.
  EXPECT_EQ(state("api_requests", r), "3|pending|0|live");
}

TEST_F(RequestTest, MoveWithoutTargetGoesToTheFirstCollectionsTopLevel) {
  const std::string c = collection("Only");
  const std::string f = folder(c, std::nullopt, "F");
  const std::string top = request(c, std::nullopt, "top");
  const std::string inner = request(c, f, "inner");
  const int calls = hook->calls;
  // Without a target the request goes to the top level of the first collection, which is where
  // this one already is, so nothing is written.
  ASSERT_OK(bus::ApiCommands(*b).api_request_move(main_id, top, std::nullopt, std::nullopt));
  EXPECT_EQ(hook->calls, calls);
  // A collection id of blanks counts as none given.
  ASSERT_OK_AND_ASSIGN(auto out,
                       bus::ApiCommands(*b).api_request_move(main_id, inner, std::string_view(" "), std::nullopt));
  EXPECT_EQ(out.collection_id, c);
  EXPECT_FALSE(out.parent_folder_id);
  // "top" holds position 0, so the moved request is appended at 1.
  EXPECT_EQ(out.sort_order, 1);
}

TEST_F(RequestTest, ReorderWritesChangedPositionsOnly) {
  const std::string c = collection("C");
  const std::string other_c = collection("D");
  const std::string f = folder(c, std::nullopt, "F");
  const std::string foreign = folder(other_c, std::nullopt, "G");
  // A, B and C take positions 0, 1 and 2 at the top level. The nested request has its own count
  // inside the folder and is no sibling of theirs.
  const std::string a = request(c, std::nullopt, "A");
  const std::string b_id = request(c, std::nullopt, "B");
  const std::string c_id = request(c, std::nullopt, "C");
  const std::string nested = request(c, f, "nested");
  const std::string gone = request(c, std::nullopt, "gone");
  // Deleted so that its id can be offered below: a deleted request must not count as a sibling,
  // neither when it is left out nor when it is listed.
  ASSERT_OK(bus::ApiCommands(*b).delete_api_request(main_id, gone));
  ASSERT_NO_FATAL_FAILURE((void)request(other_c, std::nullopt, "elsewhere"));
  using Ids = std::vector<std::string>;

  const int calls = hook->calls;
  ASSERT_OK_AND_ASSIGN(auto same, bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, {a, b_id, c_id}));
  // The reply covers the workspace and not just the reordered place: A, B, C, nested and the one
  // in D make 5, while the deleted one is left out.
  EXPECT_EQ(same.size(), 5u);
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity("api.request.reorder"), "(none)");

  // A parent of blanks means the top level. All three positions change here: C goes from 2 to 0, A
  // from 0 to 1 and B from 1 to 2.
  ASSERT_OK_AND_ASSIGN(auto list,
                       bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view(" "), {c_id, a, b_id}));
  EXPECT_EQ(list.size(), 5u);
  expect_reordered("ApiRequest", "api_requests", c, {c_id, a, b_id}, nested);
  // The count is the size of the reply, 5, and not the 3 requests that moved.
  EXPECT_EQ(activity("api.request.reorder"), main_id + "|" + c + R"(|{"requestCount":5})");

  ASSERT_OK(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view(f), {nested}));
  const std::string empty_folder = folder(c, std::nullopt, "empty");
  // An empty list is a complete order for a folder without requests, so it is accepted.
  EXPECT_EQ(failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view(empty_folder), {})), "ok");

  const std::string bad = "VALIDATION_ERROR: request reorder must contain every sibling exactly once";
  // The first six lists fail to match the siblings in different ways: an id given twice, one left
  // out, one from a folder, a deleted one, one with a leading blank, and one offered to an empty
  // folder. The padded id shows that ids in the list are not trimmed, unlike the parent id. The
  // foreign folder is empty and so is its list, so only the check of the parent can refuse that
  // case.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, Ids{a, b_id, c_id, a})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, Ids{a, b_id})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, Ids{a, b_id, c_id, nested})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, Ids{a, b_id, c_id, gone})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::nullopt, Ids{a, b_id, " " + c_id})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view(empty_folder), Ids{a})), bad},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, "nope", std::nullopt, Ids{})),
       "NOT_FOUND: api collection"},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view("nope"), Ids{})),
       "NOT_FOUND: api collection folder"},
      {failure(bus::ApiCommands(*b).api_requests_reorder(main_id, c, std::string_view(foreign), Ids{})),
       "VALIDATION_ERROR: request reorder parent must belong to the target collection"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
}

TEST_F(RequestTest, DeleteReturnsTheRemainingRequests) {
  const std::string c = collection("C");
  const std::string f = folder(c, std::nullopt, "F");
  const std::string keep = request(c, std::nullopt, "keep");
  const std::string r = request(c, f, "doomed");
  ASSERT_OK_AND_ASSIGN(auto left, bus::ApiCommands(*b).delete_api_request(main_id, r));
  // The result is the number of live requests still there, not the number deleted.
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(state("api_requests", keep), "1|local|0|live");
  // Deletion is soft: the row stays with its sort order, gets a new revision and is marked as
  // deleted.
  EXPECT_EQ(state("api_requests", r), "2|deleted|0|deleted");
  const std::string deleted_at = column("deleted_at", r);
  // Both columns must carry the same time, so the deletion also counts as the latest change to the
  // row.
  EXPECT_EQ(deleted_at, column("updated_at", r));
  // The mutation still names the folder the request was in, and carries the raised revision.
  EXPECT_EQ(mutations(), std::vector<std::string>{mutation_text("ApiRequest", "Delete", r, f, 2)});
  EXPECT_EQ(activity("api.delete_request"), main_id + "|" + r + R"(|{"softDelete":true})");
  // A second delete finds no live request and reports that, instead of succeeding quietly.
  EXPECT_EQ(failure(bus::ApiCommands(*b).delete_api_request(main_id, r)), "NOT_FOUND: api request");
}

}  // namespace
}  // namespace ostrel::bus::testing
