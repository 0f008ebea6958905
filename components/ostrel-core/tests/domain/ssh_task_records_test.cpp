/*
 * Checks the JSON form of SSH tasks and their steps: golden output for the snapshots, reading
 * snapshots back as upserts, and the exact errors of the upsert readers. A step carries a
 * free-form `configJson` value, and much of the file pins down that this value passes through
 * unchanged while the fields around it are checked for type. The tests share step_snapshot() as
 * sample data but no state.
 */
#include <gtest/gtest.h>

#include "ostrel/core/domain.hpp"
#include "support.hpp"

namespace ostrel::core::domain {
namespace {

using namespace domain_test;

// Its serialized text must equal ssh_task_step_snapshot.json, so the two have to change together.
SshTaskStepSnapshot step_snapshot() {
  // Built in declared order; the snapshot lists it in key order like every in-memory value.
  Value config = Value::ordered_object();
  config.insert("workingDirectory", Value(nullptr));
  config.insert("timeoutSeconds", Value(300));
  config.insert("continueOnError", Value(false));
  config.insert("command", Value("uptime"));
  return SshTaskStepSnapshot{"step-1",
                             "ws-1",
                             "task-1",
                             "Check load",
                             "command",
                             0,
                             true,
                             1,
                             config,
                             "2024-05-01T10:00:00+00:00",
                             "2024-05-01T10:00:00+00:00",
                             2};
}

TEST(DomainRecordsSshTaskSnapshots, WriteGoldenJson) {
  SshTaskSnapshot task{"task-1", "ws-1", "Deploy", "", 4, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00", 1};
  EXPECT_EQ(json::to_string(task.serialize()), golden("ssh_task_snapshot.json"));
  EXPECT_EQ(json::to_string(step_snapshot().serialize()), golden("ssh_task_step_snapshot.json"));
}

TEST(DomainRecordsSshTaskSnapshots, StepSnapshotReadsBackAsUpsert) {
  const SshTaskStepSnapshot s = step_snapshot();
  const auto upsert = read_back_as<ExternalSshTaskStepUpsert>(s);
  EXPECT_EQ(upsert.config_json, s.config_json);
  // find() gives null for a key that is not there, so this must hold before the next line
  // dereferences the result.
  ASSERT_NE(upsert.config_json.find("command"), nullptr);
  EXPECT_EQ(upsert.config_json.find("command")->as_string(), "uptime");
  EXPECT_EQ(upsert, (ExternalSshTaskStepUpsert{"step-1", "ws-1", "task-1", "Check load", "command", 0, true, 1,
                                               s.config_json, s.created_at, s.updated_at}));

  // The last value, 3, has no field in the upsert and is left behind on reading.
  SshTaskSnapshot task{"t", "ws", "n", "", 0, "c", "u", 3};
  EXPECT_EQ(read_back_as<ExternalSshTaskUpsert>(task), (ExternalSshTaskUpsert{"t", "ws", "n", "", 0, "c", "u"}));
}

TEST(DomainRecordsSshTaskUpserts, TaskUpsertRequiresEveryKey) {
  const Value base = value_of(
      R"({"id":"t","workspaceId":"ws","name":"n","description":"d","sortOrder":1,"createdAt":"c","updatedAt":"u"})");
  // Unknown keys are skipped whatever their type. The description must be a string and may be
  // empty but not null. `1e3` equals a whole number, yet its exponent makes it floating point, so
  // it is refused and shown as `1000.0`.
  expect_change_cases<ExternalSshTaskUpsert>(
      base, {
                {{{"revision", "2"}, {"deletedAt", R"("x")"}}, ""},
                {{{"description", nullptr}}, "missing field `description`"},
                {{{"description", "null"}}, "invalid type: null, expected a string"},
                {{{"sortOrder", "1e3"}}, "invalid type: floating point `1000.0`, expected i64"},
            });
  expect_read_cases<ExternalSshTaskUpsert>({
      {R"(["t","ws","n","d",1,"c","u"])", ""},
      {R"(["t","ws","n","d",1,"c"])", "invalid length 6, expected struct ExternalSshTaskUpsert with 7 elements"},
  });
}

// The reader judges types and not meaning: an unfamiliar step type, position -1 and configuration
// version 0 are read as they stand.
TEST(DomainRecordsSshTaskUpserts, StepUpsertTakesAnyConfigButChecksTypes) {
  const Value base = value_of(R"({"id":"s","workspaceId":"ws","taskId":"t","name":"n","stepType":"teleport",
    "position":-1,"enabled":false,"configVersion":0,"configJson":{"a":[1.50,{"b":null}]},"createdAt":"c","updatedAt":"u"})");
  auto read = ExternalSshTaskStepUpsert::deserialize(base);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->position, -1);
  // The number must keep its written form; `1.50` turning into `1.5` would fail here.
  EXPECT_EQ(json::to_string(read->config_json), R"({"a":[1.50,{"b":null}]})");

  // Null is a valid configuration here, as are an array, a string and a number. This differs from
  // leaving the key out, which the table below refuses.
  for (const char* config : {"null", "[1,2]", R"("text")", "0"}) {
    SCOPED_TRACE(config);
    auto r = ExternalSshTaskStepUpsert::deserialize(with_changes(base, {{"configJson", config}}));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->config_json, value_of(config));
  }

  expect_change_cases<ExternalSshTaskStepUpsert>(
      base, {
                {{{"configJson", nullptr}}, "missing field `configJson`"},
                {{{"enabled", "1"}}, "invalid type: integer `1`, expected a boolean"},
                {{{"enabled", R"("true")"}}, R"(invalid type: string "true", expected a boolean)"},
                {{{"taskId", nullptr}, {"name", nullptr}}, "missing field `taskId`"},
                {{{"stepType", "null"}}, "invalid type: null, expected a string"},
            });
  // The ninth element is the configuration, so null is accepted there. The twelfth element in the
  // last row is refused for its position, though it is also null.
  expect_read_cases<ExternalSshTaskStepUpsert>({
      {R"(["s","ws","t","n","command",0,true,1,null,"c","u"])", ""},
      {R"(["s","ws","t","n","command",0,true,1,null,"c"])",
       "invalid length 10, expected struct ExternalSshTaskStepUpsert with 11 elements"},
      {R"(["s","ws","t","n","command",0,true,1,null,"c","u",null])",
       "invalid length 12, expected fewer elements in array"},
  });
}

}  // namespace
}  // namespace ostrel::core::domain
