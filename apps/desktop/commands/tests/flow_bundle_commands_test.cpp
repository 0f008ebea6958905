#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "file_text.hpp"
#include "harness.hpp"
#include "silent_peers.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::read_file;

std::string code_of(const Answer& a) {
  const core::json::Value* code = a.value.find("code");
  return code && code->is_string() ? code->as_string() : a.text();
}

class FlowCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ws = active_workspace();
  }
  // A flow of one wait step.
  Answer save(const std::string& id, std::int64_t revision, int wait_ms, const std::string& name = "pause") {
    return call("flow_save", R"({"input":{"id":")" + id + R"(","workspaceId":")" + ws + R"(","name":")" + name +
                                 R"(","revision":)" + std::to_string(revision) +
                                 R"(,"inputs":[],"steps":[{"id":"pause","name":"pause","timeoutMs":60000,"next":null,)"
                                 R"("kind":"wait","durationMs":)" +
                                 std::to_string(wait_ms) + "}]}}");
  }
  Answer run(const std::string& flow_id, std::int64_t revision, bool confirm) {
    return call("flow_run", R"({"input":{"workspaceId":")" + ws + R"(","flowId":")" + flow_id +
                                R"(","inputs":{},"initiator":"mcp","confirmEffects":)" + (confirm ? "true" : "false") +
                                R"(},"expectedRevision":)" + std::to_string(revision) + "}");
  }
  // The run once it has left "running", or the last answer after 20 s.
  Answer finished(const std::string& run_id) {
    Answer got;
    for (int i = 0; i < 400; ++i) {
      got = call("flow_run_get", R"({"workspaceId":")" + ws + R"(","runId":")" + run_id + R"("})");
      if (!got.ok || got["status"].as_string() != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  std::string ws;
};

TEST_F(FlowCommandsTest, DefinitionsKeepTheirRevisions) {
  auto created = save("", 7, 1);
  ASSERT_TRUE(created.ok) << created.text();
  const std::string id = created["id"].as_string();
  EXPECT_EQ(created["revision"].as_i64(), 1);  // a new flow starts at 1, whatever was sent

  auto edited = save(id, 1, 2, "renamed");
  ASSERT_TRUE(edited.ok) << edited.text();
  EXPECT_EQ(edited["revision"].as_i64(), 2);
  EXPECT_EQ(scalar("SELECT revision FROM flow_definitions WHERE id = '" + id + "'"), 2);

  // A save of a revision that has moved on, or of an id never created, writes nothing.
  EXPECT_EQ(code_of(save(id, 1, 3)), "FLOW_REVISION_CONFLICT");
  EXPECT_EQ(code_of(save("0190a1b2-0000-7000-8000-000000000000", 1, 3)), "FLOW_REVISION_CONFLICT");
  EXPECT_EQ(scalar("SELECT count(*) FROM flow_definitions"), 1);

  auto listed = call("flow_list", R"({"workspaceId":")" + ws + R"("})");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.as_array().size(), 1U);
  EXPECT_EQ(listed.value.as_array()[0].find("name")->as_string(), "renamed");

  const std::string key = R"({"workspaceId":")" + ws + R"(","flowId":")" + id + R"("})";
  EXPECT_TRUE(call("flow_get", key).ok);
  EXPECT_EQ(call("flow_delete", key).text(), "null");
  EXPECT_EQ(code_of(call("flow_get", key)), "NOT_FOUND");
  EXPECT_EQ(call("flow_delete", key).text(), "null");  // deleting again is no failure

  // A definition that breaks a rule is refused with its code.
  EXPECT_EQ(code_of(call("flow_save", R"({"input":{"id":"","workspaceId":")" + ws +
                                          R"(","name":" ","revision":0,"inputs":[],"steps":[]}})")),
            "VALIDATION_ERROR");
  EXPECT_FALSE(call("flow_save", R"({"input":{"id":""}})").ok);  // the shell's argument error
}

TEST_F(FlowCommandsTest, RunsStartConfirmedAndStopWhenCancelled) {
  auto quick = save("", 0, 1);
  ASSERT_TRUE(quick.ok) << quick.text();
  const std::string quick_id = quick["id"].as_string();

  auto refused = run(quick_id, 1, false);
  EXPECT_EQ(code_of(refused), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(core::json::to_string(*refused.value.find("details")), R"({"flowId":")" + quick_id + R"("})");
  EXPECT_EQ(code_of(run(quick_id, 2, true)), "FLOW_CONFIRMATION_STALE");
  EXPECT_EQ(scalar("SELECT count(*) FROM flow_runs"), 0);

  auto started = run(quick_id, 1, true);
  ASSERT_TRUE(started.ok) << started.text();
  EXPECT_EQ(started["status"].as_string(), "running");
  // The page asked for an assistant's run; the window's runs are a person's.
  EXPECT_EQ(started["context"].find("initiator")->as_string(), "human");
  EXPECT_EQ(finished(started["id"].as_string())["status"].as_string(), "succeeded");

  auto slow = save("", 0, 30000, "slow");
  ASSERT_TRUE(slow.ok);
  auto long_run = run(slow["id"].as_string(), 1, true);
  ASSERT_TRUE(long_run.ok) << long_run.text();
  const std::string run_id = long_run["id"].as_string();
  auto asked = call("flow_run_cancel", R"({"workspaceId":")" + ws + R"(","runId":")" + run_id + R"("})");
  ASSERT_TRUE(asked.ok) << asked.text();
  EXPECT_EQ(finished(run_id)["status"].as_string(), "cancelled");
  // The run writes the cancel into its row as it ends.
  EXPECT_EQ(scalar("SELECT cancel_requested FROM flow_runs WHERE id = '" + run_id + "'"), 1);

  auto runs = call("flow_runs_list", R"({"workspaceId":")" + ws + R"(","flowId":")" + quick_id + R"("})");
  ASSERT_TRUE(runs.ok);
  ASSERT_EQ(runs.value.as_array().size(), 1U);
  EXPECT_EQ(runs.value.as_array()[0].find("status")->as_string(), "succeeded");
  EXPECT_EQ(code_of(call("flow_run_get", R"({"workspaceId":")" + ws + R"(","runId":"nope"})")), "NOT_FOUND");
}

// A cancel marks the run and returns, whatever holds the write lock: with another process in a
// write transaction, four cancels (the run's, an unknown run's) and a script stop queued behind
// them on the control pool are all answered at once. The run, not the cancel, writes its row
// once the lock is free.
TEST_F(FlowCommandsTest, CancelsAnswerAtOnceWhileAnotherProcessHoldsTheWriteLock) {
  auto slow = save("", 0, 30000, "slow");
  ASSERT_TRUE(slow.ok) << slow.text();
  auto long_run = run(slow["id"].as_string(), 1, true);
  ASSERT_TRUE(long_run.ok) << long_run.text();
  const std::string run_id = long_run["id"].as_string();

  auto lock = std::make_unique<WriteLockHolder>(data.path() / "ostrel.sqlite");
  ASSERT_TRUE(lock->held());
  const auto key = [&](const std::string& id) {
    return *core::json::parse(R"({"workspaceId":")" + ws + R"(","runId":")" + id + R"("})");
  };
  std::vector<std::pair<std::string, std::shared_ptr<RecordingResponder>>> calls;
  for (const char* id : {"", "0190a1b2-0000-7000-8000-000000000000", "", "nope"}) {
    calls.emplace_back(*id ? id : run_id, std::make_shared<RecordingResponder>());
    ASSERT_TRUE(dispatcher->dispatch({"flow_run_cancel", key(calls.back().first), calls.back().second}));
  }
  auto stop = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(dispatcher->dispatch({"database_script_stop", key("no-such-script"), stop}));
  // Each wait on the lock would be the busy timeout, 5 s.
  const auto bound = std::chrono::seconds(2);
  auto stopped = stop->wait(bound);
  ASSERT_TRUE(stopped.has_value()) << "the stop waited behind the cancels";
  EXPECT_TRUE(stopped->first) << core::json::to_string(stopped->second);
  for (auto& [id, responder] : calls) {
    auto answer = responder->wait(bound);
    ASSERT_TRUE(answer.has_value()) << id;
    const Answer a{answer->first, answer->second};
    if (id == run_id) {
      ASSERT_TRUE(a.ok) << a.text();
      EXPECT_EQ(a["status"].as_string(), "running");
    } else {
      EXPECT_EQ(code_of(a), "NOT_FOUND") << id;
      EXPECT_EQ(a["message"].as_string(), "not found: flow run") << a.text();
    }
  }
  lock.reset();
  EXPECT_EQ(finished(run_id)["status"].as_string(), "cancelled");
  EXPECT_EQ(scalar("SELECT cancel_requested FROM flow_runs WHERE id = '" + run_id + "'"), 1);
}

class BundleCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ws = active_workspace();
    ASSERT_TRUE(
        call(
            "workspace_variables_replace",
            R"({"workspaceId":")" + ws +
                R"(","variables":[{"key":"host","value":"h.test"},{"key":"pw","value":"s3cret-canary","isSecret":true}]})")
            .ok);
    folder = data.scratch() / "bundles";
    fs::create_directories(folder);
  }
  Answer export_to(const fs::path& target, const std::string& options = "null") {
    shell.save_result = target.string();
    return call("workspace_bundle_export", R"({"workspaceId":")" + ws + R"(","options":)" + options + "}");
  }
  Answer pick(const fs::path& file) {
    shell.open_result = std::vector<std::string>{file.string()};
    return call("workspace_bundle_pick");
  }
  std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})); }

  std::string ws;
  fs::path folder;
};

// The plain bundle names each value it leaves out by record, part and name; plain values are
// not named. A backup carries the header values sealed, so it does not name them.
TEST_F(BundleCommandsTest, ExportNamesEachBlankedPlace) {
  struct Case {
    std::string header;
    std::string value;
    bool blanked;
  };
  const std::vector<Case> cases = {
      {"Accept", "application/json", false},       {"X-Tokenizer", "whitespace", false},
      {"X-Api-Key", "hdrxak-4471bb", true},        {"Authorization", "Bearer hdrBearer7a6b5c4d", true},
      {"X-Client-Secret", "hdrcs-77aa11bb", true}, {"X-Forward", "{{host}}", false},
  };
  std::string headers;
  std::vector<std::string> expected = {"variable pw \u203a value"};
  for (const Case& c : cases) {
    headers += std::string(headers.empty() ? "" : ",") + R"({"key":")" + c.header + R"(","value":")" + c.value +
               R"(","enabled":true})";
    if (c.blanked) expected.push_back("request Hello \u203a header \u203a " + c.header);
  }
  auto saved = call("api_request_save", R"({"input":{"workspaceId":")" + ws +
                                            R"(","name":"Hello","method":"GET","url":"https://a.test/",)"
                                            R"("bodyKind":"none","headers":[)" +
                                            headers + R"(],"query":[]}})");
  ASSERT_TRUE(saved.ok) << saved.text();
  auto places = [](const Answer& answer) {
    std::vector<std::string> out;
    for (const auto& place : answer["blanked"].as_array()) out.push_back(place.as_string());
    return out;
  };
  auto plain = export_to(folder / "plain.json");
  ASSERT_TRUE(plain.ok) << plain.text();
  EXPECT_EQ(places(plain), expected);
  auto backup = export_to(folder / "backup.json", R"({"includeSecrets":true,"password":"correct horse"})");
  ASSERT_TRUE(backup.ok) << backup.text();
  EXPECT_EQ(places(backup), std::vector<std::string>{});
}

TEST_F(BundleCommandsTest, PlainExportPicksAndImportsAsANewWorkspace) {
  const fs::path target = folder / "ws.json";
  std::ofstream(target) << "older";
  ::chmod(target.c_str(), 0644);
  auto saved = export_to(target);
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(saved.text(), "{\"saved\":true,\"blanked\":[\"variable pw \u203a value\"]}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(entries(), 1U);  // no temporary file left
  EXPECT_EQ(read_file(target).find("s3cret-canary"), std::string::npos);

  auto picked = pick(target);
  ASSERT_TRUE(picked.ok) << picked.text();
  EXPECT_FALSE(picked["encrypted"].as_bool());
  EXPECT_EQ(picked["content"].as_string(), read_file(target));
  EXPECT_TRUE(picked["preview"].find("counts")->is_object());

  core::json::Value args = core::json::Value::object();
  args.insert("content", picked["content"]);
  args.insert("options", core::json::Value::object());
  ASSERT_TRUE(call_with("workspace_bundle_preview", args).ok);
  args.insert("name", "Imported");
  args.insert("options", nullptr);
  auto imported = call_with("workspace_bundle_import", args);
  ASSERT_TRUE(imported.ok) << imported.text();
  EXPECT_NE(imported["id"].as_string(), ws);
  EXPECT_EQ(scalar("SELECT count(*) FROM workspace_variables WHERE workspace_id = '" + imported["id"].as_string() +
                   "' AND key = 'host' AND deleted_at IS NULL"),
            1);
}

TEST_F(BundleCommandsTest, EncryptedExportIsPickedWithoutPassword) {
  auto db = call("database_connection_save",
                 R"({"input":{"workspaceId":")" + ws +
                     R"(","name":"Orders DB","driver":"postgres","host":"127.0.0.1","port":5432,"database":"orders",)"
                     R"("username":"app","sslMode":"disable","readOnly":false},"secret":"db-pass-canary"})");
  ASSERT_TRUE(db.ok) << db.text();
  const fs::path target = folder / "secret.json";
  auto saved = export_to(target, R"({"includeSecrets":true,"password":"correct horse"})");
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(read_file(target).find("s3cret-canary"), std::string::npos);
  EXPECT_EQ(read_file(target).find("db-pass-canary"), std::string::npos);
  auto picked = pick(target);
  ASSERT_TRUE(picked.ok) << picked.text();
  EXPECT_TRUE(picked["encrypted"].as_bool());
  EXPECT_TRUE(picked["preview"].is_null());

  core::json::Value args = core::json::Value::object();
  args.insert("content", picked["content"]);
  args.insert("name", "Restored");
  args.insert("options", core::json::parse(R"({"password":"correct horse"})").value());
  auto imported = call_with("workspace_bundle_import", args);
  ASSERT_TRUE(imported.ok) << imported.text();
  // The secrets came back: the variable as it was stored, the connection's password in the
  // keychain under a credential of the new connection's own.
  const std::string ws_new = imported["id"].as_string();
  EXPECT_EQ(text("SELECT value FROM workspace_variables WHERE workspace_id = '" + ws_new +
                 "' AND key = 'pw' AND is_secret = 1 AND deleted_at IS NULL"),
            "s3cret-canary");
  const std::string ref = text("SELECT credential_ref FROM connections WHERE workspace_id = '" + ws_new +
                               "' AND name = 'Orders DB' AND deleted_at IS NULL");
  ASSERT_FALSE(ref.empty());
  EXPECT_NE(ref, text("SELECT credential_ref FROM connections WHERE workspace_id = '" + ws + "'"));
  auto password = keychain->get("ostrel", ref);
  ASSERT_TRUE(password.has_value()) << ref;
  EXPECT_EQ(*password, "db-pass-canary");
  args.insert("options", core::json::parse(R"({"password":"wrong"})").value());
  EXPECT_FALSE(call_with("workspace_bundle_preview", args).ok);
}

TEST_F(BundleCommandsTest, PickAndExportFailures) {
  shell.open_result = std::nullopt;
  EXPECT_EQ(call("workspace_bundle_pick").text(), "null");
  shell.save_result = std::nullopt;
  EXPECT_EQ(call("workspace_bundle_export", R"({"workspaceId":")" + ws + R"("})").text(),
            R"({"saved":false,"blanked":[]})");
  EXPECT_EQ(entries(), 0U);

  struct Case {
    std::string name;
    std::string content;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not json", "not a bundle", "VALIDATION_ERROR"},
      {"nested marker", R"({"inner":{"format":"ostrel-workspace-encrypted"}})", "VALIDATION_ERROR"},
      {"not utf-8", "{\"a\":\"\xff\"}", "IO_ERROR"},
      {"too large", std::string(50'331'649, ' '), "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / (c.name + ".json");
    std::ofstream(file, std::ios::binary) << c.content;
    auto got = pick(file);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(code_of(got), c.code) << c.name << ": " << got.text();
    fs::remove(file);
  }
  EXPECT_EQ(code_of(pick(folder / "missing.json")), "IO_ERROR");
  const fs::path big = folder / "big.json";
  std::ofstream(big, std::ios::binary) << std::string(50'331'649, ' ');
  EXPECT_NE(pick(big).text().find("WORKSPACE_BUNDLE_TOO_LARGE"), std::string::npos);
  fs::remove(big);
  // A FIFO, which nothing writes to: refused, not waited on.
  const fs::path fifo = folder / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(pick(fifo).text().find(fifo.string() + ": it is not a regular file"), std::string::npos);
  fs::remove(fifo);

  // A workspace that does not exist fails before any dialog.
  shell.save_result = (folder / "x.json").string();
  EXPECT_EQ(code_of(call("workspace_bundle_export", R"({"workspaceId":"nope"})")), "NOT_FOUND");
  EXPECT_EQ(entries(), 0U);

  // A write that fails leaves what was at the target and no temporary file: a folder in the
  // way (which stops root too), and a folder that cannot be written (for other users).
  const fs::path in_the_way = folder / "taken.json";
  fs::create_directories(in_the_way / "inside");
  EXPECT_EQ(code_of(export_to(in_the_way)), "IO_ERROR");
  EXPECT_TRUE(fs::is_directory(in_the_way / "inside"));
  EXPECT_EQ(entries(), 1U);
  const fs::path locked = folder / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "ws.json") << "keep me";
  ::chmod(locked.c_str(), 0500);
  if (::access((locked / "probe").c_str(), W_OK) != 0 && ::geteuid() != 0) {
    EXPECT_EQ(code_of(export_to(locked / "ws.json")), "IO_ERROR");
    EXPECT_EQ(read_file(locked / "ws.json"), "keep me");
  }
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace ostrel::desktop::testing
