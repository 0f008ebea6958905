// Step configurations, placeholders, substitution, redaction and the pieces of a command
// step that need no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ostrel/core/json.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh::task {
namespace {

core::json::Value json(std::string_view text) { return core::json::parse(text).value(); }

std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

SshTaskStep step(std::string type, std::string config, bool enabled = true, std::string name = "s") {
  SshTaskStep s;
  s.id = "ab";
  s.name = std::move(name);
  s.step_type = std::move(type);
  s.enabled = enabled;
  s.config_json = json(config);
  return s;
}

TEST(TaskTemplateTest, StepConfigValidation) {
  struct Case {
    std::string type;
    std::int64_t version;
    std::string config;
    std::string expected;
  };
  const std::string long_cmd(4096, 'x');
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "é";
  const std::vector<Case> cases = {
      {"command", 1, R"({"command":"ls"})", "ok"},
      {"command", 2, R"({"command":"ls"})", "validation error: unsupported SSH task command config version: 2"},
      {"command", 1, R"({"command":"ls","configVersion":1})",
       "validation error: SSH task step config version must be stored in config_version, not config_json"},
      {"command", 1, R"({"command":"  "})", "validation error: Command step requires a command"},
      {"command", 1, R"({"command":")" + long_cmd + R"("})", "ok"},
      {"command", 1, R"({"command":")" + wide + R"("})", "ok"},
      {"command", 1, R"({"command":")" + long_cmd + R"(x"})",
       "validation error: ssh task command must be 4096 characters or fewer"},
      {"command", 1, R"({"command":"a\tb\nc\r"})", "ok"},
      {"command", 1, R"({"command":"a\u0007"})",
       "validation error: ssh task command cannot contain control characters other than newlines and tabs"},
      {"command", 1, R"({"command":"a\u0085b"})",
       "validation error: ssh task command cannot contain control characters other than newlines and tabs"},
      {"command", 1, R"({"command":"ls","workingDirectory":"a\tb"})",
       "validation error: Command workingDirectory cannot contain control characters"},
      {"command", 1, R"({"command":"ls","timeoutSeconds":3600})", "ok"},
      {"command", 1, R"({"command":"ls","timeoutSeconds":0})",
       "validation error: Command timeoutSeconds must be between 1 and 3600"},
      {"command", 1, R"({"command":"ls","timeoutSeconds":-1})",
       "validation error: invalid Command step config: invalid value: integer `-1`, expected u64"},
      {"upload", 1, R"({"localPath":"/a","remotePath":"/b","mode":1})",
       "validation error: unsupported SSH task upload config field: mode"},
      {"download", 1, R"({"localPath":" ","remotePath":"/b"})",
       "validation error: Upload and Download paths cannot be empty"},
      {"command", 1, R"({"command":"echo {{ host }}"})", "validation error: invalid SSH task placeholder: {{ host }}"},
      {"command", 1, R"({"command":"echo {{a"})", "validation error: unterminated SSH task placeholder"},
      {"shell", 1, R"({"command":"ls"})", "validation error: unsupported SSH task step type: shell"},
      {"command", 1, R"([1])", "validation error: SSH task step config must be a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_step_config(c.type, c.version, json(c.config))), c.expected) << c.config.substr(0, 80);
  }
  EXPECT_EQ(core::json::to_string(normalized_step_config("command", 1, json(R"({"command":"ls"})")).value()),
            R"({"command":"ls","continueOnError":false,"timeoutSeconds":300,"workingDirectory":""})");
  // The typed reader alone ignores unknown keys.
  EXPECT_TRUE(parse_upload_config(1, json(R"({"localPath":"/a","remotePath":"/b","mode":1})")));
}

TEST(TaskTemplateTest, PlaceholdersInputsAndSecrets) {
  EXPECT_EQ(scan_placeholders("{{host}} and {{host}}").value(), std::vector<std::string>{"host"});
  EXPECT_EQ(scan_placeholders("a}}").value(), std::vector<std::string>{});
  EXPECT_EQ(scan_placeholders("{{{a}}").error().message(), "validation error: invalid SSH task placeholder: {{{a}}");

  const std::vector<SshTaskStep> steps = {
      step("command", R"({"command":"echo {{b}} {{a}}"})"),
      step("command", R"({"command":"echo {{c}}"})", false),
      step("upload", R"({"localPath":"{{a}}/x","remotePath":"{{d}}"})"),
  };
  EXPECT_EQ(detected_task_inputs(steps).value(), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_EQ(resolve_enabled_steps(steps, {{"a", "1"}, {"b", " "}}).error().message(),
            "validation error: missing SSH task inputs: b, d");
  // One pass: a value is never read as a template, whatever the order of the names.
  EXPECT_EQ(replace_placeholders("{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "x"}}).value(), "{{b}} x");
  EXPECT_EQ(replace_placeholders("{{b}} {{a}}", {{"a", "{{b}}"}, {"b", "{{a}}"}}).value(), "{{a}} {{b}}");
  EXPECT_EQ(replace_placeholders("{{a}}{{a}}}", {{"a", "{"}}).value(), "{{}");
  EXPECT_EQ(replace_placeholders("x {{a}} {{zz}}", {{"a", "1"}}).error().message(),
            "validation error: missing SSH task input: zz");

  // Values chosen by another system enter a command as single words.
  const std::vector<SshTaskStep> cmd = {step("command", R"({"command":"echo {{v}}","workingDirectory":"/d/{{v}}"})")};
  auto quoted = resolve_enabled_steps(cmd, {{"v", "it's $(x)"}}, InputSubstitution::ShellQuoted).value();
  const auto& object = quoted[0].config_json.as_object();
  EXPECT_EQ(object.find("command")->as_string(), "echo 'it'\\''s $(x)'");
  EXPECT_EQ(object.find("workingDirectory")->as_string(), "/d/it's $(x)");
  auto verbatim = resolve_enabled_steps(cmd, {{"v", "$(x)"}}).value();
  EXPECT_EQ(verbatim[0].config_json.as_object().find("command")->as_string(), "echo $(x)");

  EXPECT_EQ(task_secret_values({{"alpha", "a"}}, {"alpha", "alpha"}).error().message(),
            "validation error: SSH task secret input names cannot contain duplicates");
  EXPECT_EQ(task_secret_values({{"my-key", "a"}}, {"my-key"}).error().message(),
            "validation error: SSH task secret input name is not present in inputs: my-key");
  auto secrets = task_secret_values({{"a", "abc"}, {"b", "abcdef"}}, {"a", "b"}).value();
  EXPECT_EQ(secrets, (std::vector<std::string>{"abcdef", "abc"}));
  EXPECT_EQ(redact_task_secret_values("abcdefabc", secrets), "<redacted><redacted>");
  // A value with a quote is also found in its quoted and escaped forms.
  auto forms = task_secret_values({{"p", "it's"}}, {"p"}).value();
  EXPECT_EQ(forms, (std::vector<std::string>{"'it'\\''s'", "it'\\''s", "it's"}));
  EXPECT_EQ(redact_task_secret_values("echo 'it'\\''s'; cd -- '/d/it'\\''s'; it's", forms),
            "echo <redacted>; cd -- '/d/<redacted>'; <redacted>");
}

TEST(TaskTemplateTest, CanonicalLocalPaths) {
  EXPECT_EQ(canonical_local_path_placeholder("ab"), "{{local_path_6162}}");
  for (const char* path : {"/srv/data/file", " C:\\\\dir\\\\f", "relative/file"}) {
    auto c = canonical_step_config("ab", "upload", 1,
                                   json(std::string(R"({"localPath":")") + path + R"(","remotePath":"/r"})"));
    ASSERT_TRUE(c) << path;
    EXPECT_EQ(c->as_object().find("localPath")->as_string(), "{{local_path_6162}}") << path;
  }
  auto kept = canonical_step_config("ab", "upload", 1, json(R"({"localPath":"{{dir}}/file","remotePath":"/r"})"));
  EXPECT_EQ(kept->as_object().find("localPath")->as_string(), "{{dir}}/file");
  auto restored = restore_device_local_step_config("ab", "upload", 1,
                                                   json(R"({"localPath":"{{local_path_6162}}","remotePath":"/r"})"),
                                                   "upload", 1, json(R"({"localPath":"/tmp/a","remotePath":"/r"})"));
  EXPECT_EQ(restored->as_object().find("localPath")->as_string(), "/tmp/a");
}

TEST(TaskTemplateTest, CommandLinesOutputAndOutcomes) {
  core::models::SshTaskCommandConfig config;
  config.command = "ls";
  config.working_directory = "  ";
  EXPECT_EQ(command_line(config), "ls");
  config.working_directory = "it's dir";
  EXPECT_EQ(command_line(config), "cd -- 'it'\\''s dir' && ls");

  std::vector<std::pair<std::string, std::string>> events;
  DriverEventSink sink = [&](DriverEvent e) {
    auto& o = std::get<DriverEvent::Output>(e.value);
    events.emplace_back(o.stream, o.data);
  };
  StreamBuffer out;
  out.push("ab", "stdout", sink);
  out.push("c\r\nmy password=x\nrest", "stdout", sink);
  out.flush("stdout", sink);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"stdout", "abc\n"}, {"stdout", "<redacted>\n"}, {"stdout", "rest"}}));
  StreamBuffer big;
  events.clear();
  big.push(std::string(70000, 'x'), "stdout", sink);
  big.flush("stdout", sink);
  EXPECT_TRUE(big.truncated());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.size(), 65536u);

  EXPECT_EQ(command_step_outcome(0, std::nullopt).value(), std::optional<std::int32_t>(0));
  EXPECT_EQ(command_step_outcome(3, std::nullopt).error().message, "Command exited with status 3");
  EXPECT_EQ(command_step_outcome(0, signal_description("TERM", "")).error().message,
            "Command terminated by signal TERM");
  EXPECT_EQ(command_step_outcome(std::nullopt, signal_description("KILL", "killed by admin")).error().message,
            "Command terminated by signal KILL: killed by admin");
  EXPECT_EQ(signal_description("USR2", "  "), "signal Custom(\"USR2\")");
  EXPECT_EQ(command_step_outcome(std::nullopt, std::nullopt).error().message,
            "Command finished without an exit status");
}

TEST(TaskTemplateTest, LogLinesAndPaths) {
  auto run = run_event("r", "t", "running", std::nullopt);
  run.created_at = "T";
  EXPECT_EQ(TaskLogWriter::line_for(run), "[T] run running\n");
  SshTaskStep s = step("command", R"({"command":"ls"})", true, "build");
  auto failed = step_event("r", "t", s, "failed", 5, 1, std::string("boom"));
  failed.created_at = "T";
  EXPECT_EQ(TaskLogWriter::line_for(failed), "[T] step 'build' failed: boom\n");
  auto output = output_event("r", "t", s, "stdout", "my password is x\n");
  output.created_at = "T";
  EXPECT_EQ(TaskLogWriter::line_for(output), "[T] stdout <redacted>\n");
  EXPECT_EQ(core::json::to_string(core::models::to_json(run)).substr(0, 60),
            R"({"runId":"r","taskId":"t","kind":"run","stepId":null,"stepNa)");

  const std::filesystem::path dir = "/data/logs/tasks";
  EXPECT_TRUE(convert::safe_task_log_path("/data/logs/tasks/r.log", dir));
  EXPECT_FALSE(convert::safe_task_log_path("/data/logs/tasks/r.LOG", dir));
  EXPECT_FALSE(convert::safe_task_log_path("/data/logs/tasks2/r.log", dir));
  EXPECT_FALSE(convert::safe_task_log_path("/data/logs/tasks/../x.log", dir));
  EXPECT_FALSE(convert::safe_task_log_path("/data/logs/tasks/r.log", std::nullopt));
}

// Links are followed on both sides: one that leads out of the folder is outside, a folder
// named through a link still holds its files.
TEST(TaskTemplateTest, LogPathsThroughLinks) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("ostrel-log-links-" + std::to_string(::getpid()));
  fs::create_directories(base / "tasks");
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", base / "tasks" / "away");
  std::ofstream(base / "outside" / "x.log") << "x";
  fs::create_symlink(base / "outside" / "x.log", base / "tasks" / "link.log");
  fs::create_symlink(base / "outside" / "missing.log", base / "tasks" / "dangling.log");
  fs::create_directory_symlink(base / "tasks", base / "alias");
  const struct {
    fs::path path;
    fs::path dir;
    bool inside;
  } cases[] = {
      {base / "tasks" / "r.log", base / "tasks", true},
      {base / "tasks" / "away" / "x.log", base / "tasks", false},
      {base / "tasks" / "link.log", base / "tasks", false},
      {base / "tasks" / "dangling.log", base / "tasks", false},
      {base / "tasks" / "r.log", base / "alias", true},
      {base / "alias" / "r.log", base / "tasks", true},
      {base / "tasks" / ".." / "outside" / "x.log", base / "tasks", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::safe_task_log_path(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace ostrel::ssh::task
