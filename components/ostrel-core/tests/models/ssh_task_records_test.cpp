#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/core/models/ssh_task.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// ---------------------------------------------------------------- step configurations

// A configuration read from text, written back, stored and read again.
template <class Config>
std::string store_round_trip(std::string_view text) {
  const auto config = read_ok<Config>(text);
  const std::string stored = stored_step_config_text(to_json(config));
  EXPECT_EQ(read_ok<Config>(stored), config) << stored;
  return stored;
}

TEST(SshTaskStepConfig, DefaultsFillTheCanonicalStoredText) {
  EXPECT_EQ(store_round_trip<SshTaskCommandConfig>(R"({"command":"uptime"})"),
            R"({"command":"uptime","continueOnError":false,"timeoutSeconds":300,"workingDirectory":""})");
  EXPECT_EQ(
      store_round_trip<SshTaskCommandConfig>(
          R"({"workingDirectory":"/srv","continueOnError":true,"timeoutSeconds":3600,"command":"make \"all\"\n"})"),
      R"({"command":"make \"all\"\n","continueOnError":true,"timeoutSeconds":3600,"workingDirectory":"/srv"})");
  // Out-of-range timeouts read; the engine refuses them.
  EXPECT_EQ(read_ok<SshTaskCommandConfig>(R"({"command":"x","timeoutSeconds":0})").timeout_seconds, 0u);
  EXPECT_EQ(read_ok<SshTaskCommandConfig>(R"({"command":"x","timeoutSeconds":3601})").timeout_seconds, 3601u);

  const std::string upload = store_round_trip<SshTaskUploadConfig>(R"({"localPath":"/l","remotePath":"/r"})");
  const std::string download = store_round_trip<SshTaskDownloadConfig>(R"({"remotePath":"/r","localPath":"/l"})");
  EXPECT_EQ(upload, R"({"localPath":"/l","overwrite":false,"remotePath":"/r"})");
  EXPECT_EQ(upload, download);
  // The array form follows each record's own field order.
  EXPECT_EQ(read_ok<SshTaskDownloadConfig>(R"(["/r","/l",true])"), (SshTaskDownloadConfig{"/r", "/l", true}));
  EXPECT_EQ(read_ok<SshTaskUploadConfig>(R"(["/l","/r",true])"), (SshTaskUploadConfig{"/l", "/r", true}));

  // The stored text is canonical whatever order the value holds.
  json::Value shuffled = json::Value::ordered_object();
  shuffled.insert("workingDirectory", "");
  shuffled.insert("command", "ls");
  shuffled.insert("timeoutSeconds", 5);
  shuffled.insert("continueOnError", false);
  EXPECT_EQ(stored_step_config_text(shuffled),
            R"({"command":"ls","continueOnError":false,"timeoutSeconds":5,"workingDirectory":""})");
}

TEST(SshTaskStepConfig, ReaderErrors) {
  const ReadCase command_cases[] = {
      {R"({"command":"x","timeoutSeconds":null})", "invalid type: null, expected u64"},
      {R"({"command":"x","timeoutSeconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"command":"x","timeoutSeconds":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"command":"x","workingDirectory":null})", "invalid type: null, expected a string"},
      {R"({"command":"x","continueOnError":null})", "invalid type: null, expected a boolean"},
      {R"({"workingDirectory":"/"})", "missing field `command`"},
      {R"({"command":"x","command":"y"})", "duplicate field `command`"},
      {R"({"command":"x","configVersion":1,"extra":[]})", "ok"},
  };
  for (const auto& c : command_cases) EXPECT_EQ(read_outcome<SshTaskCommandConfig>(c.input), c.outcome) << c.input;

  EXPECT_EQ(read_outcome<SshTaskUploadConfig>(R"({"localPath":"/l"})"), "missing field `remotePath`");
  EXPECT_EQ(read_outcome<SshTaskUploadConfig>(R"({"localPath":"/l","remotePath":"/r","overwrite":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_outcome<SshTaskDownloadConfig>(R"({"localPath":"/l"})"), "missing field `remotePath`");
  EXPECT_EQ(read_outcome<SshTaskDownloadConfig>(R"("x")"),
            "invalid type: string \"x\", expected struct SshTaskDownloadConfig");
}

// ---------------------------------------------------------------- tasks and steps

SshTaskStep command_step() {
  SshTaskStep s{.id = "st1",
                .workspace_id = "w",
                .task_id = "t",
                .name = "restart",
                .step_type = "command",
                .position = 0,
                .enabled = true,
                .config_version = 1};
  SshTaskCommandConfig cfg;
  cfg.command = "systemctl restart {{service}}";
  s.config_json = to_json(cfg);
  s.created_at = "2024-01-01T00:00:00+00:00";
  s.updated_at = "2024-01-01T00:00:00+00:00";
  return s;
}

constexpr std::string_view kCommandStepText =
    R"({"id":"st1","workspaceId":"w","taskId":"t","name":"restart","stepType":"command","position":0,"enabled":true,)"
    R"("configVersion":1,"configJson":{"command":"systemctl restart {{service}}","continueOnError":false,)"
    R"("timeoutSeconds":300,"workingDirectory":""},"createdAt":"2024-01-01T00:00:00+00:00",)"
    R"("updatedAt":"2024-01-01T00:00:00+00:00","deletedAt":null})";

TEST(SshTaskRecords, DetailWritesNestedRecords) {
  SshTask task{"t", "w", "Deploy", "", 0, "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00", {}};
  SshTaskDetail detail{task, {}, {}, {}};
  EXPECT_EQ(to_json_text(detail),
            R"({"task":{"id":"t","workspaceId":"w","name":"Deploy","description":"","sortOrder":0,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00","deletedAt":null},)"
            R"("steps":[],"localBinding":null,"detectedInputs":[]})");

  detail.steps = {command_step()};
  detail.local_binding =
      SshTaskLocalBinding{"t", "w", "c1", {}, "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00"};
  detail.detected_inputs = {"service"};
  EXPECT_EQ(to_json_text(detail),
            R"({"task":{"id":"t","workspaceId":"w","name":"Deploy","description":"","sortOrder":0,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00","deletedAt":null},)"
            R"("steps":[)" +
                std::string(kCommandStepText) +
                R"(],"localBinding":{"taskId":"t","workspaceId":"w","defaultConnectionId":"c1",)"
                R"("lastUsedConnectionId":null,"createdAt":"2024-01-01T00:00:00+00:00",)"
                R"("updatedAt":"2024-01-02T00:00:00+00:00"},"detectedInputs":["service"]})");
}

TEST(SshTaskRecords, StepReadsBackFromItsValueForm) {
  const SshTaskStep step = command_step();
  EXPECT_EQ(to_json_text(step), kCommandStepText);
  // The flow resource holds the sorted value form; the reader takes it back unchanged.
  const json::Value value = to_json(step).sorted();
  EXPECT_TRUE(json::to_string(value).starts_with(R"({"configJson":{"command":"systemctl restart {{service}}",)"));
  EXPECT_EQ(json::read_as<SshTaskStep>(value).value(), step);
  // Deep copy: the copy's configuration is independent.
  SshTaskStep copy = step;
  copy.config_json.insert("command", "other");
  EXPECT_EQ(step.config_json.find("command")->as_string(), "systemctl restart {{service}}");

  // A list from a JSON array.
  const auto list = json::read_as<std::vector<SshTaskStep>>(value_of("[" + std::string(kCommandStepText) + "]"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(list->size(), 1u);
}

TEST(SshTaskRecords, StepReaderCases) {
  const std::string base =
      R"("id":"s","workspaceId":"w","taskId":"t","name":"n","stepType":"teleport","position":-3,"enabled":false,)"
      R"("configVersion":9,"createdAt":"a","updatedAt":"b")";
  const auto null_config = read_ok<SshTaskStep>("{" + base + R"(,"configJson":null})");
  EXPECT_TRUE(null_config.config_json.is_null());
  EXPECT_EQ(null_config.position, -3);
  EXPECT_FALSE(null_config.deleted_at.has_value());
  EXPECT_EQ(read_ok<SshTaskStep>("{" + base + R"(,"configJson":"text","deletedAt":"c"})").config_json,
            json::Value("text"));

  const std::pair<std::string_view, std::string_view> required[] = {
      {"id", R"("s")"},       {"workspaceId", R"("w")"}, {"taskId", R"("t")"},    {"name", R"("n")"},
      {"stepType", R"("x")"}, {"position", "1"},         {"enabled", "true"},     {"configVersion", "1"},
      {"configJson", "{}"},   {"createdAt", R"("a")"},   {"updatedAt", R"("b")"},
  };
  for (const auto& [missing, _] : required) {
    std::string text = "{";
    for (const auto& [key, value] : required) {
      if (key == missing) continue;
      if (text.size() > 1) text += ",";
      text += "\"" + std::string(key) + "\":" + std::string(value);
    }
    text += "}";
    EXPECT_EQ(read_outcome<SshTaskStep>(text), "missing field `" + std::string(missing) + "`") << text;
  }
  EXPECT_EQ(read_outcome<SshTaskStep>("{" + base + R"(,"configJson":{},"position":1.5})"),
            "duplicate field `position`");
  EXPECT_EQ(read_outcome<SshTaskStep>(R"({"id":"s","workspaceId":"w","taskId":"t","name":"n","stepType":"x",)"
                                      R"("position":1.5,"enabled":true,"configVersion":1,"configJson":{},)"
                                      R"("createdAt":"a","updatedAt":"b"})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read_outcome<SshTaskStep>(R"({"id":"s","workspaceId":"w","taskId":"t","name":"n","stepType":"x",)"
                                      R"("position":1,"enabled":1,"configVersion":1,"configJson":{},)"
                                      R"("createdAt":"a","updatedAt":"b"})"),
            "invalid type: integer `1`, expected a boolean");
}

TEST(SshTaskRecords, SaveAndReorderInputs) {
  const auto minimal = read_ok<SshTaskSaveInput>(R"({"workspaceId":"w","name":"Deploy"})");
  EXPECT_EQ(minimal, (SshTaskSaveInput{{}, "w", "Deploy", "", {}, {}}));

  const auto full = read_ok<SshTaskSaveInput>(
      R"({"id":"t","workspaceId":"w","name":"Deploy","description":"d","defaultConnectionId":"c",)"
      R"("steps":[{"name":"a","stepType":"command","position":1,"enabled":true,"configJson":{"command":"ls"}},)"
      R"({"id":"s2","name":"b","stepType":"upload","position":0,"enabled":false,"configVersion":1,)"
      R"("configJson":null,"unknown":1}]})");
  ASSERT_EQ(full.steps.size(), 2u);
  EXPECT_FALSE(full.steps[0].id.has_value());
  EXPECT_FALSE(full.steps[0].config_version.has_value());
  EXPECT_EQ(full.steps[0].config_json, value_of(R"({"command":"ls"})"));
  EXPECT_EQ(full.steps[1].id, "s2");
  EXPECT_EQ(full.steps[1].config_version, 1);
  EXPECT_TRUE(full.steps[1].config_json.is_null());

  const ReadCase save_cases[] = {
      {R"({"workspaceId":"w","name":"n","steps":null})", "invalid type: null, expected a sequence"},
      {R"({"workspaceId":"w","name":"n","description":null})", "invalid type: null, expected a string"},
      {R"({"workspaceId":"w"})", "missing field `name`"},
      {R"({"workspaceId":"w","name":"n","steps":[{"name":"a","stepType":"command","position":"1","enabled":true,)"
       R"("configJson":{}}]})",
       "invalid type: string \"1\", expected i64"},
      {R"({"workspaceId":"w","name":"n","steps":[{"name":"a","stepType":"command","position":1,"enabled":true}]})",
       "missing field `configJson`"},
      {R"({"workspaceId":"w","name":"n","steps":[{"id":null,"name":"a","stepType":"command","position":1,)"
       R"("enabled":true,"configJson":{},"name":"b"}]})",
       "duplicate field `name`"},
  };
  for (const auto& c : save_cases) EXPECT_EQ(read_outcome<SshTaskSaveInput>(c.input), c.outcome) << c.input;

  EXPECT_TRUE(read_ok<SshTasksReorderInput>(R"({"workspaceId":"w","taskIds":[]})").task_ids.empty());
  EXPECT_EQ(read_ok<SshTasksReorderInput>(R"({"workspaceId":"w","taskIds":["b","a"]})").task_ids,
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read_outcome<SshTasksReorderInput>(R"({"workspaceId":"w"})"), "missing field `taskIds`");
  EXPECT_EQ(read_outcome<SshTasksReorderInput>(R"({"workspaceId":"w","taskIds":[1]})"),
            "invalid type: integer `1`, expected a string");
}

// ---------------------------------------------------------------- runs

TEST(SshTaskRunRecords, RunAndCleanupWriters) {
  SshTaskRun run{"r", "w", "t", {}, "running", "2024-01-01T00:00:00+00:00", {}, {}, "/logs/r.log"};
  EXPECT_EQ(
      to_json_text(run),
      R"({"id":"r","workspaceId":"w","taskId":"t","connectionId":null,"status":"running",)"
      R"("startedAt":"2024-01-01T00:00:00+00:00","finishedAt":null,"errorMessage":null,"logPath":"/logs/r.log"})");
  run.connection_id = "c";
  run.status = "failed";
  run.finished_at = "2024-01-01T00:01:00+00:00";
  run.error_message = "step 2 failed: <redacted>";
  EXPECT_EQ(to_json_text(std::vector<SshTaskRun>{run}),
            R"([{"id":"r","workspaceId":"w","taskId":"t","connectionId":"c","status":"failed",)"
            R"("startedAt":"2024-01-01T00:00:00+00:00","finishedAt":"2024-01-01T00:01:00+00:00",)"
            R"("errorMessage":"step 2 failed: <redacted>","logPath":"/logs/r.log"}])");
  EXPECT_EQ(to_json_text(SshTaskCleanupResult{3, 2}), R"({"deletedRuns":3,"deletedLogs":2})");
}

TEST(SshTaskRunRecords, EventGoldenTexts) {
  SshTaskRunEvent run_start{
      .run_id = "r", .task_id = "t", .kind = "run", .status = "running", .created_at = "2024-01-01T00:00:00+00:00"};
  EXPECT_EQ(to_json_text(run_start),
            R"({"runId":"r","taskId":"t","kind":"run","stepId":null,"stepName":null,"stepType":null,"position":null,)"
            R"("status":"running","stream":null,"data":null,"exitCode":null,"durationMs":null,"direction":null,)"
            R"("transferredBytes":null,"totalBytes":null,"bytesPerSecond":null,"error":null,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00"})");

  SshTaskRunEvent output = run_start;
  output.kind = "output";
  output.status.reset();
  output.step_id = "s1";
  output.step_name = "restart";
  output.step_type = "command";
  output.position = 0;
  output.stream = "stderr";
  output.data = "token=<redacted>\r\n";
  EXPECT_EQ(to_json_text(output),
            R"({"runId":"r","taskId":"t","kind":"output","stepId":"s1","stepName":"restart","stepType":"command",)"
            R"("position":0,"status":null,"stream":"stderr","data":"token=<redacted>\r\n","exitCode":null,)"
            R"("durationMs":null,"direction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null,)"
            R"("error":null,"createdAt":"2024-01-01T00:00:00+00:00"})");

  SshTaskRunEvent step_end = output;
  step_end.kind = "step";
  step_end.stream.reset();
  step_end.data.reset();
  step_end.status = "failed";
  step_end.exit_code = -1;
  step_end.duration_ms = 1500;
  step_end.error = "exit status -1";
  EXPECT_EQ(to_json_text(step_end),
            R"({"runId":"r","taskId":"t","kind":"step","stepId":"s1","stepName":"restart","stepType":"command",)"
            R"("position":0,"status":"failed","stream":null,"data":null,"exitCode":-1,"durationMs":1500,)"
            R"("direction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null,)"
            R"("error":"exit status -1","createdAt":"2024-01-01T00:00:00+00:00"})");

  SshTaskRunEvent transfer = run_start;
  transfer.kind = "transfer";
  transfer.step_id = "s2";
  transfer.step_name = "push";
  transfer.step_type = "upload";
  transfer.position = 1;
  transfer.direction = "upload";
  transfer.transferred_bytes = 10;
  transfer.total_bytes = 20;
  transfer.bytes_per_second = transfer_bytes_per_second(10, 0.0);
  EXPECT_EQ(to_json_text(transfer),
            R"({"runId":"r","taskId":"t","kind":"transfer","stepId":"s2","stepName":"push","stepType":"upload",)"
            R"("position":1,"status":"running","stream":null,"data":null,"exitCode":null,"durationMs":null,)"
            R"("direction":"upload","transferredBytes":10,"totalBytes":20,"bytesPerSecond":10000,"error":null,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00"})");
}

TEST(SshTaskRunRecords, TransferRateClampsInsteadOfOverflowing) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(transfer_bytes_per_second(0, 0.0), 0u);
  EXPECT_EQ(transfer_bytes_per_second(10, 0.0005), 10000u);  // at least 0.001 s
  EXPECT_EQ(transfer_bytes_per_second(10, -1.0), 10000u);
  EXPECT_EQ(transfer_bytes_per_second(10, std::nan("")), 10000u);
  EXPECT_EQ(transfer_bytes_per_second(1000, 3.0), 333u);  // fraction dropped
  EXPECT_EQ(transfer_bytes_per_second(max, 0.001), max);
  EXPECT_EQ(transfer_bytes_per_second(max, 2.0), 9223372036854775808u);  // 2^64 / 2 in doubles
  EXPECT_EQ(transfer_bytes_per_second(5, std::numeric_limits<double>::infinity()), 0u);

  EXPECT_EQ(saturate_u64(std::nan("")), 0u);
  EXPECT_EQ(saturate_u64(-0.5), 0u);
  EXPECT_EQ(saturate_u64(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(saturate_u64(std::numeric_limits<double>::infinity()), max);
  EXPECT_EQ(saturate_u64(18446744073709551616.0), max);
  EXPECT_EQ(saturate_u64(18446744073709549568.0), 18446744073709549568u);  // largest double below 2^64
  EXPECT_EQ(saturate_u64(1e300), max);
  EXPECT_EQ(saturate_u64(42.99), 42u);
}

TEST(SshTaskRunRecords, InputReaders) {
  const auto minimal = read_ok<SshTaskRunInput>(R"({"workspaceId":"w","taskId":"t"})");
  EXPECT_EQ(minimal, (SshTaskRunInput{"w", "t", {}, {}, {}, {}}));
  const auto full = read_ok<SshTaskRunInput>(
      R"({"workspaceId":"w","taskId":"t","connectionId":"c","inputs":{"host":"h","token":"x"},)"
      R"("secretInputNames":["token"]})");
  EXPECT_EQ(full.inputs, (std::map<std::string, std::string>{{"host", "h"}, {"token", "x"}}));
  EXPECT_EQ(full.secret_input_names, (std::vector<std::string>{"token"}));

  const ReadCase run_cases[] = {
      {R"({"workspaceId":"w","taskId":"t","inputs":{"n":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"workspaceId":"w","taskId":"t","inputs":null})", "invalid type: null, expected a map"},
      {R"({"workspaceId":"w","taskId":"t","inputs":[]})", "invalid type: sequence, expected a map"},
      {R"({"workspaceId":"w","taskId":"t","secretInputNames":null})", "invalid type: null, expected a sequence"},
      {R"({"workspaceId":"w"})", "missing field `taskId`"},
      {R"({"workspaceId":"w","taskId":"t","taskId":"u"})", "duplicate field `taskId`"},
  };
  for (const auto& c : run_cases) EXPECT_EQ(read_outcome<SshTaskRunInput>(c.input), c.outcome) << c.input;

  EXPECT_EQ(read_outcome<SshTaskCancelInput>(R"({"workspaceId":"w"})"), "missing field `runId`");
  EXPECT_EQ(read_ok<SshTaskCancelInput>(R"({"workspaceId":"w","runId":"r"})").run_id, "r");
  EXPECT_FALSE(read_ok<SshTaskCleanupInput>(R"({"workspaceId":"w"})").task_id.has_value());
  EXPECT_FALSE(read_ok<SshTaskCleanupInput>(R"({"workspaceId":"w","taskId":null})").task_id.has_value());
  EXPECT_EQ(read_ok<SshTaskCleanupInput>(R"({"workspaceId":"w","taskId":"t"})").task_id, "t");
  EXPECT_EQ(read_outcome<SshTaskCleanupInput>(R"(5)"),
            "invalid type: integer `5`, expected struct SshTaskCleanupInput");
}

}  // namespace
}  // namespace ostrel::core::models
