#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.hpp"
#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::read_file;

class EnvironmentExchangeTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ws = active_workspace();
    auto env = call("workspace_environment_create", R"({"workspaceId":")" + ws + R"(","name":"Staging"})");
    ASSERT_TRUE(env.ok) << env.text();
    env_id = env["id"].as_string();
    auto vars = call("workspace_environment_variables_replace",
                     R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id +
                         R"(","variables":[{"key":"host","value":"s.test"},{"key":"API_TOKEN","value":"t0ken"},)"
                         R"({"key":"pw","value":"hunter2","isSecret":true}]})");
    ASSERT_TRUE(vars.ok) << vars.text();
    folder = data.scratch() / "files";
    fs::create_directories(folder);
  }
  Answer export_as(const std::string& format) {
    return call("workspace_environment_export",
                R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id + R"(","format":")" + format + R"("})");
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string ws;
  std::string env_id;
  fs::path folder;
};

TEST_F(EnvironmentExchangeTest, ExportReplacesTheChosenFileAndHidesSecrets) {
  const fs::path target = folder / "env.json";
  std::ofstream(target) << "previous content";
  shell.save_result = target.string();
  auto saved = export_as("ostrel");
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(saved.text(), "{\"saved\":true,\"blanked\":[\"Staging \u203a API_TOKEN\",\"Staging \u203a pw\"]}");
  const std::string content = read_file(target);
  auto doc = core::json::parse(content);
  ASSERT_TRUE(doc.has_value()) << content;
  EXPECT_EQ(doc->find("format")->as_string(), "ostrel.environment");
  for (const auto& v : doc->find("variables")->as_array()) {
    const bool hidden = v.find("key")->as_string() != "host";
    EXPECT_EQ(v.find("redacted")->as_bool(), hidden) << core::json::to_string(v);
    EXPECT_EQ(v.find("value")->as_string().empty(), hidden) << core::json::to_string(v);
  }
  EXPECT_EQ(content.find("t0ken"), std::string::npos);
  EXPECT_EQ(content.find("hunter2"), std::string::npos);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"env.json"});  // no temporary file left

  // A file URL names a local path too.
  shell.save_result = "file://" + (folder / "postman%20env.json").string();
  ASSERT_TRUE(export_as("postman").ok);
  EXPECT_NE(read_file(folder / "postman env.json").find("\"_postman_variable_scope\": \"environment\""),
            std::string::npos);
}

// Each format names the variables whose value it leaves out; a plain value, an enum word, an
// empty secret and a reference are not named.
TEST_F(EnvironmentExchangeTest, ExportNamesEachBlankedVariable) {
  struct Case {
    std::string key;
    std::string value;
    bool is_secret;
    bool blanked;
  };
  const std::vector<Case> cases = {
      {"host", "s.test", false, false},
      // A count under a secret word stays plain, as in every export.
      {"max_tokens", "73911", false, false},
      {"token_type", "bearer", false, false},
      {"ref", "{{other}}", false, false},
      {"empty", "", true, false},
      {"API_TOKEN", "t0ken", false, true},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", false, true},
      {"dsn", "postgres://app:pw1@db.test/x", false, true},
      {"marked", "plain-looking", true, true},
  };
  std::string variables;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    variables += std::string(variables.empty() ? "" : ",") + R"({"key":")" + c.key + R"(","value":")" + c.value +
                 R"(","isSecret":)" + (c.is_secret ? "true" : "false") + "}";
    if (c.blanked) expected.push_back("Staging \u203a " + c.key);
  }
  ASSERT_TRUE(call("workspace_environment_variables_replace", R"({"workspaceId":")" + ws + R"(","environmentId":")" +
                                                                  env_id + R"(","variables":[)" + variables + "]}")
                  .ok);
  for (const std::string format : {"ostrel", "postman"}) {
    shell.save_result = (folder / (format + ".json")).string();
    auto saved = export_as(format);
    ASSERT_TRUE(saved.ok) << saved.text();
    std::vector<std::string> blanked;
    for (const auto& place : saved["blanked"].as_array()) blanked.push_back(place.as_string());
    EXPECT_EQ(blanked, expected) << format;
  }
}

TEST_F(EnvironmentExchangeTest, ExportCancelAndFailures) {
  shell.save_result = std::nullopt;
  EXPECT_EQ(export_as("ostrel").text(), R"({"saved":false,"blanked":[]})");
  EXPECT_TRUE(folder_names().empty());

  struct Case {
    std::optional<std::string> location;
    std::string format;
    std::string code;
    std::string message_prefix;
  };
  fs::create_directories(folder / "taken");
  const std::vector<Case> cases = {
      {(folder / "x.json").string(), "Ostrel", "VALIDATION_ERROR",
       "validation error: unsupported environment export format"},
      {"https://example.com/x.json", "ostrel", "VALIDATION_ERROR", "validation error: invalid export path"},
      {"file://server/share/x.json", "ostrel", "VALIDATION_ERROR", "validation error: invalid export path"},
      {(folder / "absent" / "x.json").string(), "ostrel", "IO_ERROR", "io error: "},
      {(folder / "taken").string(), "ostrel", "IO_ERROR", "io error: "},
  };
  for (const auto& c : cases) {
    shell.save_result = c.location;
    auto a = export_as(c.format);
    EXPECT_FALSE(a.ok) << *c.location;
    EXPECT_EQ(a["code"].as_string(), c.code) << *c.location;
    EXPECT_TRUE(a["message"].as_string().starts_with(c.message_prefix)) << a.text();
  }
  EXPECT_EQ(folder_names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(folder / "taken"));
}

TEST_F(EnvironmentExchangeTest, PreviewThenImport) {
  shell.open_result = std::nullopt;
  auto cancelled = call("workspace_environment_import_preview", R"({"workspaceId":")" + ws + R"("})");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());

  const fs::path file = folder / "staging.postman_environment.json";
  std::ofstream(file) << R"({"name":"staging","_postman_variable_scope":"environment","values":[)"
                         R"({"key":"url","value":"https://u.test","enabled":true,"type":"default"},)"
                         R"({"key":"secret_key","value":"xyz","enabled":true,"type":"secret"}]})";
  shell.open_result = std::vector<std::string>{file.string()};
  auto preview = call("workspace_environment_import_preview", R"({"workspaceId":")" + ws + R"("})");
  ASSERT_TRUE(preview.ok) << preview.text();
  const auto& p = preview["preview"];
  EXPECT_TRUE(p.find("conflict")->as_bool());
  EXPECT_EQ(p.find("format")->as_string(), "postman");
  EXPECT_EQ(core::json::to_string(*p.find("warnings")), R"(["environmentCopy","secretExport"])");
  EXPECT_EQ(core::json::to_string(p).find("https://u.test"), std::string::npos);

  const auto before = scalar("SELECT COUNT(*) FROM workspace_environments WHERE deleted_at IS NULL");
  core::json::Value args = core::json::Value::object();
  args.insert("workspaceId", ws);
  args.insert("content", preview["content"]);
  auto imported = call_with("workspace_environment_import", std::move(args));
  ASSERT_TRUE(imported.ok) << imported.text();
  EXPECT_NE(imported["name"].as_string(), "staging");  // the clash got a copy name
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environments WHERE deleted_at IS NULL"), before + 1);

  // A workspace that does not exist: the file is still chosen and read first.
  const auto dialogs = shell.dialogs().size();
  auto missing = call("workspace_environment_import_preview", R"({"workspaceId":"missing"})");
  EXPECT_EQ(missing["message"].as_string(), "not found: workspace");
  EXPECT_EQ(shell.dialogs().size(), dialogs + 1);

  // Over the size limit: refused before it is read.
  const fs::path big = folder / "big.json";
  {
    std::ofstream out(big);
    out << std::string(10'485'761, ' ');
  }
  shell.open_result = std::vector<std::string>{big.string()};
  auto too_large = call("workspace_environment_import_preview", R"({"workspaceId":")" + ws + R"("})");
  EXPECT_EQ(too_large["message"].as_string(), "validation error: environment import file is too large");
  shell.open_result = std::vector<std::string>{"https://example.com/e.json"};
  auto remote = call("workspace_environment_import_preview", R"({"workspaceId":")" + ws + R"("})");
  EXPECT_EQ(remote["message"].as_string(), "validation error: invalid import path");
  // A FIFO, which nothing writes to: refused, not waited on.
  const fs::path fifo = folder / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  shell.open_result = std::vector<std::string>{fifo.string()};
  auto pipe = call("workspace_environment_import_preview", R"({"workspaceId":")" + ws + R"("})");
  EXPECT_EQ(pipe["message"].as_string(), "io error: cannot open " + fifo.string() + ": it is not a regular file");
}

}  // namespace
}  // namespace ostrel::desktop::testing
