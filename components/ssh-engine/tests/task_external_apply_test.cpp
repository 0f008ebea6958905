// Incoming SSH task pages: task and step upserts and deletes, their checks, the order of
// the four phases and the page frame.
#include <gtest/gtest.h>

#include "external_apply_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

// Both the record builders and the rows added by add_task and add_step carry this time, so a
// record differs from a stored row in its times only where a test changes one.
constexpr const char* kT1 = "2024-01-01T00:00:00+00:00";
constexpr const char* kT2 = "2024-02-01T00:00:00+00:00";
// The deletion time that del() gives. It is later than the other two and has a fraction of a
// second; tests compare the stored text with this exact string, so a rewritten form such as one
// without ".5" would fail them.
constexpr const char* kGone = "2030-05-06T07:08:09.5+00:00";

core::json::Value json(std::string_view text) { return core::json::parse(text).value(); }
// A config in the form normalisation gives it.
core::json::Value canonical(std::string_view type, std::string_view text) {
  // Normalisation at config version 1 fills in the defaults: {"command":"ls"} gains
  // continueOnError false, timeoutSeconds 300 and an empty workingDirectory. Step upserts are
  // refused without that form, so step_record takes its default config from here.
  return task::normalized_step_config(type, 1, json(text)).value();
}

// The fields are filled by position: id, workspace, name, description "about", sort order 0,
// created and updated time. Tests change single fields on the returned copy.
core::domain::ExternalSshTaskUpsert task_record(const std::string& id, const std::string& name = "Deploy",
                                                const std::string& ws = "w1") {
  return {id, ws, name, "about", 0, kT1, kT1};
}

// A valid, enabled step at position 0. Its name is "Step " plus the id, while add_step stores the
// bare id as the name, so a test that wants the record to equal such a row must first align the
// two names.
ExternalSshTaskStepUpsert step_record(const std::string& id, const std::string& task_id,
                                      core::json::Value config = canonical("command", R"({"command":"ls"})"),
                                      const std::string& type = "command") {
  ExternalSshTaskStepUpsert s;
  s.id = id;
  s.workspace_id = "w1";
  s.task_id = task_id;
  s.name = "Step " + id;
  s.step_type = type;
  s.position = 0;
  s.enabled = true;
  s.config_version = 1;
  s.config_json = std::move(config);
  s.created_at = kT1;
  s.updated_at = kT1;
  return s;
}

// The parent is left out by default, which is a case of its own for steps: the key reported for
// the delete then has no parent either.
core::domain::ExternalDelete del(DomainEntityType type, const std::string& id,
                                 std::optional<std::string> parent = std::nullopt, const std::string& ws = "w1") {
  return ostrel::testing::external_delete(type, ws, id, kGone, std::move(parent));
}

DomainEntityKey task_key(const std::string& id) { return DomainEntityKey::make(DomainEntityType::SshTask, "w1", id); }
// The parent task is part of the key, so a step key built without it is a different value. The
// tests rely on this to tell which form was reported.
DomainEntityKey step_key(const std::string& id, const std::string& task) {
  return DomainEntityKey::make(DomainEntityType::SshTaskStep, "w1", id).with_parent_entity_id(task);
}
// The revision is the one the row has after the change: 1 for an insert, and 2 for the first
// update or delete of a row at revision 1.
DomainMutation task_mutation(const std::string& id, DomainOperation op, std::int64_t revision) {
  return {task_key(id), revision, op, CommandOrigin::External};
}
DomainMutation step_mutation(const std::string& id, const std::string& task, DomainOperation op,
                             std::int64_t revision) {
  return {step_key(id, task), revision, op, CommandOrigin::External};
}

// Each list may mix upserts and deletes. They stay in the order given, so a test can put a delete
// before an upsert and see that the phases, not the list order, decide what runs first.
ExternalApplyPage page_of(std::vector<core::domain::ExternalSshTaskApply> tasks,
                          std::vector<core::domain::ExternalSshTaskStepApply> steps = {}) {
  ExternalApplyPage page;
  page.ssh_tasks = std::move(tasks);
  page.ssh_task_steps = std::move(steps);
  return page;
}

// Pages go through apply_ok or apply_error, which both call apply. add_task and add_step write to
// the tables directly instead, so they can set up rows that a page would be refused for, such as a
// step with an absolute local path.
class TaskExternalApplyTest : public testing::SshDbTest {
 protected:
  CommandContext external = CommandContext::external("workspace.bundle.materialize");

  // Runs the page inside the transaction that apply_page hands to the callback. Tests then read
  // the outcome through db_.
  core::Result<ExternalApplyReport> apply(ExternalApplyPage page) {
    return ostrel::testing::apply_page(*db_, [&](auto& tx) {
      // The page is moved into the call, so the callback can run only once with its contents.
      auto result = SshService::apply_external_task_page_on(tx, external, std::move(page));
      if (result) {
        // Checked here for each page that succeeds, so no test has to repeat it: task pages report
        // no secret outcomes.
        EXPECT_TRUE(result->value.secret_outcomes.empty());
      }
      return result;
    });
  }
  ExternalApplyReport apply_ok(ExternalApplyPage page) { return ostrel::testing::applied(apply(std::move(page))); }
  // Joins code and text, as in "NOT_FOUND workspace", so that one comparison covers both. If the
  // page is accepted, the result is "ok", which matches no expected error and avoids reading an
  // error that is not there.
  std::string apply_error(ExternalApplyPage page) {
    auto report = apply(std::move(page));
    EXPECT_FALSE(report);
    return report ? "ok" : std::string(report.error().code()) + " " + report.error().text();
  }

  // The query must return a row with a text value in its first column; unlike count(), this does
  // not turn a missing row into a test failure of its own.
  std::string text(const std::string& sql, const std::vector<Param>& params = {}) {
    return (*db_->query_one(sql, params).value()).text(std::size_t{0}).value();
  }
  std::int64_t number(const std::string& sql, const std::vector<Param>& params = {}) {
    return (*db_->query_one(sql, params).value()).i64(std::size_t{0}).value();
  }
  // ?1 is bound to both id and name. The revision is left to the column default, which is 1: a
  // later delete by page reports 2.
  void add_task(const std::string& id, const std::string& ws = "w1") {
    exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES (?1, ?2, ?1, ?3, ?3)",
         {Param(id), Param(ws), Param(kT1)});
  }
  // The name equals the id here too, and the config is stored exactly as passed, without the
  // defaults that normalisation adds.
  void add_step(const std::string& task, const std::string& id, int position, const std::string& type = "command",
                const std::string& config = R"({"command":"ls"})") {
    exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
         "updated_at) VALUES (?1, 'w1', ?2, ?1, ?3, ?4, ?5, ?6, ?6)",
         {Param(id), Param(task), Param(type), Param(position), Param(config), Param(kT1)});
  }
};

// ---------------------------------------------------------------- tasks

TEST_F(TaskExternalApplyTest, TaskUpsertInsertsLeavesEqualAloneUpdatesAndRevives) {
  // The name is trimmed before it is stored, and the comparison with the stored row uses the
  // trimmed name as well; otherwise the padded record would count as a change each time it
  // arrives.
  auto report = apply_ok(page_of({{task_record("t1", "  Deploy  ")}}));
  EXPECT_EQ(report.mutations, std::vector{task_mutation("t1", DomainOperation::Upsert, 1)});
  EXPECT_EQ(report.materialized, std::vector{task_key("t1")});
  EXPECT_EQ(text("SELECT name || '|' || description FROM ssh_task WHERE id = 't1' AND deleted_at IS NULL"),
            "Deploy|about");

  // Again, and with the name already trimmed: the key only.
  for (const char* name : {"  Deploy  ", "Deploy"}) {
    report = apply_ok(page_of({{task_record("t1", name)}}));
    EXPECT_TRUE(report.mutations.empty());
    EXPECT_EQ(report.materialized, std::vector{task_key("t1")});
  }
  auto later = task_record("t1");
  // A newer updated_at alone is a change, though all other fields are equal.
  later.updated_at = kT2;
  EXPECT_EQ(apply_ok(page_of({{later}})).mutations, std::vector{task_mutation("t1", DomainOperation::Upsert, 2)});

  // A soft-deleted row equal in every field comes back; its steps stay as they are.
  add_step("t1", "s1", 0);
  // Written directly, so the revision stays at 2 and the revival below is what raises it to 3.
  exec("UPDATE ssh_task SET deleted_at = ?1 WHERE id = 't1'", {Param(kGone)});
  exec("UPDATE ssh_task_step SET deleted_at = ?1 WHERE id = 's1'", {Param(kGone)});
  EXPECT_EQ(apply_ok(page_of({{later}})).mutations, std::vector{task_mutation("t1", DomainOperation::Upsert, 3)});
  EXPECT_EQ(number("SELECT deleted_at IS NULL FROM ssh_task WHERE id = 't1'"), 1);
  // Reviving a task does not revive its steps, although deleting a task deletes them. A step comes
  // back only through an upsert of its own.
  EXPECT_EQ(number("SELECT deleted_at IS NOT NULL FROM ssh_task_step WHERE id = 's1'"), 1);
}

TEST_F(TaskExternalApplyTest, TaskChecks) {
  exec("INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at) VALUES ('gone', 'gone', ?1, ?1, ?1)",
       {Param(kT1)});
  // The row is in w2 and soft-deleted, which shows that ownership is checked against deleted rows
  // too: an upsert from w1 may not take over the id.
  add_task("theirs", "w2");
  exec("UPDATE ssh_task SET deleted_at = ?1 WHERE id = 'theirs'", {Param(kGone)});
  auto blank_time = task_record("a");
  blank_time.updated_at = " ";
  auto negative = task_record("a");
  negative.sort_order = -1;
  struct Case {
    core::domain::ExternalSshTaskUpsert record;
    const char* error;
  };
  // The two workspace cases also have a blank name, yet expect NOT_FOUND: the workspace is checked
  // before the name. A soft-deleted workspace gives the same error as one that does not exist.
  const Case cases[] = {
      {blank_time, "VALIDATION_ERROR external SSH task upsert requires ids and timestamps"},
      {negative, "VALIDATION_ERROR external SSH task sort order cannot be negative"},
      {task_record("a", " ", "gone"), "NOT_FOUND workspace"},
      {task_record("a", " ", "missing"), "NOT_FOUND workspace"},
      {task_record("a", " \t"), "VALIDATION_ERROR external SSH task name cannot be empty"},
      {task_record("theirs"), "VALIDATION_ERROR external SSH task workspace ownership mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_error(page_of({{c.record}})), c.error) << c.record.name;
  // None of the refused pages left a row behind, so the upsert below is an insert.
  EXPECT_EQ(number("SELECT COUNT(*) FROM ssh_task WHERE id = 'a'"), 0);
  // Sort order 0 and a 300-character name pass.
  EXPECT_EQ(apply_ok(page_of({{task_record("a", std::string(300, 'n'))}})).mutations.size(), 1u);
}

TEST_F(TaskExternalApplyTest, TaskDeleteTakesItsLiveStepsAlongAndKeepsLocalData) {
  add_task("t1");
  // The step with the higher position is inserted first, so a report in insertion order would fail
  // the check below.
  add_step("t1", "s-late", 2);
  add_step("t1", "s-first", 1);
  add_step("t1", "s-dead", 0);
  // Revision 4 and an earlier deletion time make this row recognisable: if the task delete touched
  // it again, either value would change.
  exec("UPDATE ssh_task_step SET deleted_at = ?1, revision = 4 WHERE id = 's-dead'", {Param(kT2)});
  // The binding and the run both refer to t1. They must survive, since the delete only marks the
  // task and does not remove its row.
  exec("INSERT INTO ssh_task_local_binding (task_id, workspace_id, created_at, updated_at) VALUES ('t1', 'w1', ?1, ?1)",
       {Param(kT1)});
  exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) VALUES ('r1', 'w1', 't1', "
       "'success', ?1, '/tmp/r1.log')",
       {Param(kT1)});

  // The id "never" has no row. Its delete succeeds and reports the key but no mutation, so deletes
  // can be repeated or arrive for unknown tasks.
  auto report = apply_ok(page_of({{del(DomainEntityType::SshTask, "t1")}, {del(DomainEntityType::SshTask, "never")}}));
  // Steps are reported before their task, and each row goes from revision 1 to 2.
  EXPECT_EQ(report.mutations, (std::vector{step_mutation("s-first", "t1", DomainOperation::Delete, 2),
                                           step_mutation("s-late", "t1", DomainOperation::Delete, 2),
                                           task_mutation("t1", DomainOperation::Delete, 2)}));
  EXPECT_EQ(report.materialized,
            (std::vector{step_key("s-first", "t1"), step_key("s-late", "t1"), task_key("t1"), task_key("never")}));
  // The count is 2 and not 3 because s-dead keeps its own deletion time.
  EXPECT_EQ(number("SELECT COUNT(*) FROM ssh_task_step WHERE deleted_at = ?1 AND updated_at = ?1", {Param(kGone)}), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM ssh_task WHERE deleted_at = ?1 AND updated_at = ?1", {Param(kGone)}), 1);
  EXPECT_EQ(number("SELECT revision FROM ssh_task_step WHERE id = 's-dead'"), 4);
  // One binding plus one run.
  EXPECT_EQ(number("SELECT (SELECT COUNT(*) FROM ssh_task_local_binding) + (SELECT COUNT(*) FROM ssh_task_run)"), 2);

  // Already deleted: the key only. Another workspace's task, or a blank time: refused.
  report = apply_ok(page_of({{del(DomainEntityType::SshTask, "t1")}}));
  EXPECT_TRUE(report.mutations.empty());
  EXPECT_EQ(report.materialized, std::vector{task_key("t1")});
  EXPECT_EQ(number("SELECT revision FROM ssh_task WHERE id = 't1'"), 2);
  add_task("t2");
  // Workspace w2 exists in the seed data, so the refusal comes from the stored row belonging to
  // w1.
  EXPECT_EQ(apply_error(page_of({{del(DomainEntityType::SshTask, "t2", std::nullopt, "w2")}})),
            "VALIDATION_ERROR external SSH task workspace ownership mismatch");
  auto blank = del(DomainEntityType::SshTask, "t2");
  blank.deleted_at = "";
  EXPECT_EQ(apply_error(page_of({{blank}})), "VALIDATION_ERROR external delete requires ids and deleted_at");
  // The id is that of a live task; the entity type alone makes the page fail.
  EXPECT_EQ(apply_error(page_of({{del(DomainEntityType::SshTaskStep, "t2")}})),
            "VALIDATION_ERROR external delete entity type does not match its apply collection");
}

// ---------------------------------------------------------------- steps

TEST_F(TaskExternalApplyTest, StepUpsertNeedsALiveParentOfItsWorkspace) {
  add_task("live");
  add_task("dead");
  exec("UPDATE ssh_task SET deleted_at = ?1 WHERE id = 'dead'", {Param(kGone)});
  add_task("theirs", "w2");

  auto trimmed = step_record("s1", "live");
  trimmed.name = "  Build  ";
  // A step whose parent is absent or deleted is skipped without an error, and the rest of the page
  // still applies. A live parent in another workspace is an error instead, as the last failure
  // case shows.
  auto report = apply_ok(page_of({}, {{step_record("x1", "absent")}, {step_record("x2", "dead")}, {trimmed}}));
  EXPECT_EQ(report.mutations, std::vector{step_mutation("s1", "live", DomainOperation::Upsert, 1)});
  // Skipped steps are missing from this list as well, so the report shows which steps were taken.
  EXPECT_EQ(report.materialized, std::vector{step_key("s1", "live")});
  EXPECT_EQ(text("SELECT name || '|' || config_json FROM ssh_task_step"),
            R"(Build|{"command":"ls","continueOnError":false,"timeoutSeconds":300,"workingDirectory":""})");
  // The same page, and the name already trimmed: unchanged.
  for (const char* name : {"  Build  ", "Build"}) {
    trimmed.name = name;
    report = apply_ok(page_of({}, {{trimmed}}));
    EXPECT_TRUE(report.mutations.empty());
    EXPECT_EQ(report.materialized.size(), 1u);
  }

  auto negative = step_record("s2", "live");
  negative.position = -1;
  auto unnamed = step_record("s2", "live");
  unnamed.name = " ";
  auto blank_id = step_record(" ", "live");
  // These three configs are built with json() and not canonical(), because they must reach the
  // apply code in a form that normalisation did not produce.
  auto extra_field = step_record("s2", "live", json(R"({"command":"ls","shell":"sh"})"));
  auto versioned = step_record("s2", "live", json(R"({"command":"ls","version":1})"));
  // Only the defaults are missing here. The config is refused with the same text as one that holds
  // a local path, although it has no path at all.
  auto not_canonical = step_record("s2", "live", json(R"({"command":"ls"})"));
  // Each page holds a single record, so each error belongs to one cause.
  const std::pair<ExternalSshTaskStepUpsert, std::string> failures[] = {
      {blank_id, "VALIDATION_ERROR external SSH task upsert requires ids and timestamps"},
      {step_record("s2", "  "), "VALIDATION_ERROR external SSH task step requires a parent and non-negative position"},
      {negative, "VALIDATION_ERROR external SSH task step requires a parent and non-negative position"},
      {extra_field, "VALIDATION_ERROR unsupported SSH task command config field: shell"},
      {versioned, "VALIDATION_ERROR SSH task step config version must be stored in config_version, not config_json"},
      {not_canonical, "VALIDATION_ERROR external SSH task step config must not contain device-local paths"},
      {unnamed, "VALIDATION_ERROR external SSH task step name cannot be empty"},
      {step_record("s2", "theirs"), "VALIDATION_ERROR external SSH task step parent workspace mismatch"},
  };
  for (const auto& [record, error] : failures) EXPECT_EQ(apply_error(page_of({}, {{record}})), error) << error;
  // No failed page stored s2, so this is an insert, at the lowest position allowed.
  auto first = step_record("s2", "live");
  first.position = 0;
  EXPECT_EQ(apply_ok(page_of({}, {{first}})).mutations.size(), 1u);
}

TEST_F(TaskExternalApplyTest, TransferStepsTravelWithoutDeviceLocalPaths) {
  add_task("t1");
  // The local path is pasted into JSON source, so backslashes are unescaped twice: the C++ literal
  // "\\\\share" is \\share in the JSON text and \share as the config value.
  auto upload = [](const std::string& id, const std::string& local, const std::string& remote = "/srv/app") {
    return step_record(id, "t1",
                       canonical("upload", R"({"localPath":")" + local + R"(","remotePath":")" + remote + R"("})"),
                       "upload");
  };
  struct Case {
    std::string local;
    bool accepted;
  };
  // Even a plain relative path is refused; the accepted ones begin with a placeholder in double
  // braces, which may be followed by more path. All cases use the step id s-own, so the first
  // accepted one inserts the row and later ones meet it as stored.
  const Case cases[] = {
      {"/home/me/app.tar", false}, {"\\\\share", false},     {"C:app.tar", false},
      {"dist/app.tar", false},     {"{{local_path}}", true}, {task::canonical_local_path_placeholder("s-own"), true},
      {"{{dir}}/app.tar", true},
  };
  for (const auto& c : cases) {
    auto result = apply(page_of({}, {{upload("s-own", c.local)}}));
    EXPECT_EQ(static_cast<bool>(result), c.accepted) << c.local;
    // The error is read only when the page failed as expected; a wrong outcome is already reported
    // by the check above.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error().text(), "external SSH task step config must not contain device-local paths");
    }
  }

  // This device stores an absolute path: the placeholder keeps it, and an equal record is
  // unchanged; another remote path updates the row and the local path stays.
  add_step("t1", "s-local", 0, "upload", R"({"localPath":"/home/me/app.tar","remotePath":"/srv/app"})");
  auto incoming = upload("s-local", task::canonical_local_path_placeholder("s-local"));
  // add_step stored the id as the name, so without this line the record would differ and count as
  // an update. The stored config lacks "overwrite" while the record has it as false, and the two
  // still count as equal.
  incoming.name = "s-local";
  auto report = apply_ok(page_of({}, {{incoming}}));
  EXPECT_TRUE(report.mutations.empty());
  EXPECT_EQ(report.materialized.size(), 1u);
  // The general placeholder works like the one made for this step: the stored local path is kept
  // and only the remote path changes.
  auto moved = upload("s-local", "{{local_path}}", "/srv/other");
  moved.name = "s-local";
  report = apply_ok(page_of({}, {{moved}}));
  EXPECT_EQ(report.mutations, std::vector{step_mutation("s-local", "t1", DomainOperation::Upsert, 2)});
  EXPECT_EQ(text("SELECT config_json FROM ssh_task_step WHERE id = 's-local'"),
            R"({"localPath":"/home/me/app.tar","overwrite":false,"remotePath":"/srv/other"})");
  // Upload to download keeps the stored path too.
  auto download =
      step_record("s-local", "t1", canonical("download", R"({"localPath":"{{local_path}}","remotePath":"/srv/other"})"),
                  "download");
  download.name = "s-local";
  EXPECT_EQ(apply_ok(page_of({}, {{download}})).mutations.size(), 1u);
  EXPECT_EQ(text("SELECT step_type || config_json FROM ssh_task_step WHERE id = 's-local'"),
            R"(download{"localPath":"/home/me/app.tar","overwrite":false,"remotePath":"/srv/other"})");

  // A stored config that is not JSON.
  exec("UPDATE ssh_task_step SET config_json = '{not json' WHERE id = 's-local'");
  // Only the start of the message is compared, since the rest depends on the parse error. rfind
  // with position 0 returns 0 only if the text begins with the given prefix.
  EXPECT_EQ(apply_error(page_of({}, {{download}})).rfind("CONFIG_ERROR stored SSH task step config is invalid: ", 0),
            0u);
}

TEST_F(TaskExternalApplyTest, StepsNeverMoveWhileLiveButReviveAnywhere) {
  add_task("a");
  add_task("b");
  add_task("other", "w2");
  add_step("a", "s", 0);
  // Gives the row the name that step_record uses, so that the upserts below differ from it only in
  // the parent or the deletion mark.
  exec("UPDATE ssh_task_step SET name = 'Step s', created_at = ?1, updated_at = ?1 WHERE id = 's'", {Param(kT1)});
  // Task b is live and in the same workspace, so the move itself is the only reason for the
  // refusal.
  EXPECT_EQ(apply_error(page_of({}, {{step_record("s", "b")}})),
            "VALIDATION_ERROR external SSH task step cannot change its task parent");
  // Soft-deleted and equal in every field: revived, never unchanged.
  exec("UPDATE ssh_task_step SET deleted_at = ?1 WHERE id = 's'", {Param(kGone)});
  EXPECT_EQ(apply_ok(page_of({}, {{step_record("s", "a")}})).mutations,
            std::vector{step_mutation("s", "a", DomainOperation::Upsert, 2)});
  exec("UPDATE ssh_task_step SET deleted_at = ?1 WHERE id = 's'", {Param(kGone)});
  // Once deleted, the same id may return under another task. The revision continues from 2 to 3
  // and does not start again at 1.
  EXPECT_EQ(apply_ok(page_of({}, {{step_record("s", "b")}})).mutations,
            std::vector{step_mutation("s", "b", DomainOperation::Upsert, 3)});
  // A step id of another workspace.
  auto foreign = step_record("s", "other");
  // The record is consistent in itself, as task "other" is in w2 too. It fails because the stored
  // step s belongs to w1.
  foreign.workspace_id = "w2";
  EXPECT_EQ(apply_error(page_of({}, {{foreign}})),
            "VALIDATION_ERROR external SSH task step workspace ownership mismatch");
}

TEST_F(TaskExternalApplyTest, StepDeleteChecksItsParentAgainstTheLiveRow) {
  add_task("a");
  add_step("a", "s", 0);
  add_step("a", "dead", 1);
  exec("UPDATE ssh_task_step SET deleted_at = ?1, revision = 3 WHERE id = 'dead'", {Param(kT2)});

  // There is no task b at all: the given parent is compared with the task stored on the step, not
  // looked up.
  EXPECT_EQ(apply_error(page_of({}, {{del(DomainEntityType::SshTaskStep, "s", "b")}})),
            "VALIDATION_ERROR external SSH task step delete parent mismatch");
  EXPECT_EQ(apply_error(page_of({}, {{del(DomainEntityType::SshTaskStep, "s", "a", "w2")}})),
            "VALIDATION_ERROR external SSH task step workspace ownership mismatch");
  // Missing and deleted steps: keys only, the parent not compared. A live one without a
  // parent: its mutation names the stored task.
  auto report = apply_ok(page_of({}, {{del(DomainEntityType::SshTaskStep, "nope", "x")},
                                      {del(DomainEntityType::SshTaskStep, "dead", "b")},
                                      {del(DomainEntityType::SshTaskStep, "s")}}));
  // The deleted step keeps its parent in the mutation, although the incoming delete did not name
  // one.
  EXPECT_EQ(report.mutations, std::vector{step_mutation("s", "a", DomainOperation::Delete, 2)});
  EXPECT_EQ(report.materialized.size(), 3u);
  // The materialized key, in contrast, is the one from the delete itself, without a parent.
  EXPECT_EQ(report.materialized[2], DomainEntityKey::make(DomainEntityType::SshTaskStep, "w1", "s"));
  EXPECT_EQ(text("SELECT deleted_at || updated_at FROM ssh_task_step WHERE id = 's'"), std::string(kGone) + kGone);
  // The earlier deletion time and revision 3 are unchanged, so deleting a deleted step does not
  // write to it.
  EXPECT_EQ(text("SELECT deleted_at || revision FROM ssh_task_step WHERE id = 'dead'"), std::string(kT2) + "3");
}

// ---------------------------------------------------------------- the page

TEST_F(TaskExternalApplyTest, PageFrameAndPhaseOrder) {
  // Even an empty page is refused for these origins, so the origin check does not depend on the
  // content.
  for (CommandOrigin origin : {CommandOrigin::Local, CommandOrigin::System}) {
    auto tx = db_->begin_immediate().value();
    auto refused = SshService::apply_external_task_page_on(*tx, CommandContext::make("t", origin), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(refused.error().text(), "external apply requires an External command context");
  }
  EXPECT_EQ(apply_ok({}), ExternalApplyReport{});
  ExternalApplyPage foreign;
  // Task pages leave the workspace collection alone: this delete of w1 yields an empty report, and
  // the task upserts into w1 below still succeed.
  foreign.workspaces = {core::domain::ExternalWorkspaceApply{del(DomainEntityType::Workspace, "w1")}};
  EXPECT_EQ(apply_ok(foreign), ExternalApplyReport{});

  // Task deletes come last: the step upsert finds its task, then goes with it; a task
  // upserted and deleted in one page ends deleted.
  auto report =
      apply_ok(page_of({{del(DomainEntityType::SshTask, "t1")}, {task_record("t1")}}, {{step_record("s1", "t1")}}));
  EXPECT_EQ(report.mutations, (std::vector{task_mutation("t1", DomainOperation::Upsert, 1),
                                           step_mutation("s1", "t1", DomainOperation::Upsert, 1),
                                           step_mutation("s1", "t1", DomainOperation::Delete, 2),
                                           task_mutation("t1", DomainOperation::Delete, 2)}));
  // s1 is listed twice, once for its upsert and once for the delete that came with its task;
  // repeated keys are not merged.
  EXPECT_EQ(report.materialized,
            (std::vector{task_key("t1"), step_key("s1", "t1"), step_key("s1", "t1"), task_key("t1")}));
  // Step deletes come before task deletes and after step upserts.
  report = apply_ok(page_of({{del(DomainEntityType::SshTask, "t2")}, {task_record("t2")}},
                            {{del(DomainEntityType::SshTaskStep, "s2")}, {step_record("s2", "t2")}}));
  // s2 has one delete, not two: its own delete runs first, so the task delete finds no live step
  // left.
  EXPECT_EQ(report.mutations, (std::vector{task_mutation("t2", DomainOperation::Upsert, 1),
                                           step_mutation("s2", "t2", DomainOperation::Upsert, 1),
                                           step_mutation("s2", "t2", DomainOperation::Delete, 2),
                                           task_mutation("t2", DomainOperation::Delete, 2)}));
  // The key has no parent, which shows that it comes from the page's step delete and not from the
  // deletion of the task.
  EXPECT_EQ(report.materialized.at(2), DomainEntityKey::make(DomainEntityType::SshTaskStep, "w1", "s2"));

  // The third item fails: the first two stay in the caller's transaction, only the error
  // comes back.
  auto tx = db_->begin_immediate().value();
  auto failed = SshService::apply_external_task_page_on(
      *tx, external, page_of({{task_record("a", "A")}, {task_record("b", "B")}, {task_record("c", " ")}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "external SSH task name cannot be empty");
  auto row = tx->query_one("SELECT COUNT(*) AS n FROM ssh_task WHERE id IN ('a', 'b', 'c')").value();
  // Rows a and b are counted and c is not. The call does not undo its earlier items, so a caller
  // that wants all or nothing must roll back the transaction when it gets an error.
  EXPECT_EQ(row->i64("n").value(), 2);
}

}  // namespace
}  // namespace ostrel::ssh
