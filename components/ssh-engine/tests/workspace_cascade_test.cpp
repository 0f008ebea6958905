// The SSH engine's workspace cascades (connections, tasks and steps), its post-commit
// clean-up, its bundle fields and its shared state.
#include <gtest/gtest.h>

#include "ssh_test_support.hpp"

#include <filesystem>

#include "ostrel/core/id.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {
namespace {

namespace fs = std::filesystem;

// The tests seed rows stamped kThen, mostly by direct SQL, run the service with kNow, then compare
// what it reports with what count queries find. The two times differ so that a row's deleted_at
// shows whether the cascade deleted it or it was a tombstone before.
constexpr const char* kThen = "2024-01-01T00:00:00+00:00";
constexpr const char* kNow = "2030-05-06T07:08:09.5+00:00";

class SshEngineTest : public testing::SshDbTest {
 protected:
  void add_connection(const std::string& id, const std::string& type, std::optional<std::string> ref,
                      const std::string& config = "{}", bool deleted = false) {
    storage::testing::insert_connection(*db_, {"w1", id, type, std::move(ref), config, kThen,
                                               deleted ? std::optional<std::string>(kThen) : std::nullopt});
  }
  // The id doubles as the name. Revision is not set here, so the "@2" expectations below rest on
  // the schema's starting value plus one for the delete.
  void add_task(const std::string& id, int sort_order, bool deleted = false) {
    exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, sort_order) VALUES (?1, 'w1', ?1, "
         "?2, ?2, ?3)",
         {Param(id), Param(kThen), Param(sort_order)});
    if (deleted) exec("UPDATE ssh_task SET deleted_at = ?1 WHERE id = ?2", {Param(kThen), Param(id)});
  }
  void add_step(const std::string& task, const std::string& id, int position) {
    exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
         "VALUES (?1, 'w1', ?2, ?1, 'command', ?3, ?4, ?4)",
         {Param(id), Param(task), Param(position), Param(kThen)});
  }
  // The status and the task are what vary between runs; the cascade test uses them to see which
  // runs outlive their task.
  void add_run(const std::string& task, const std::string& id, const std::string& status) {
    exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) VALUES (?1, 'w1', ?2, "
         "?3, ?4, '/tmp/x.log')",
         {Param(id), Param(task), Param(status), Param(kThen)});
  }
};

// Renders each mutation as id, then "<parent" when there is one, then "@revision": step a1 of task
// A at revision 2 reads "a1<A@2", and the task itself "A@2". One comparison thus checks order,
// parent and revision together.
std::vector<std::string> describe(const std::vector<core::domain::DomainMutation>& mutations) {
  std::vector<std::string> out;
  for (const auto& m : mutations) {
    out.push_back(m.key.entity_id + (m.key.parent_entity_id ? "<" + *m.key.parent_entity_id : "") + "@" +
                  std::to_string(m.revision));
  }
  return out;
}

TEST_F(SshEngineTest, ConnectionCascade) {
  // b goes in before a, so the expected order a, b cannot be mere insertion order. c is already a
  // tombstone and d is of another type; neither may yield a mutation.
  add_connection("b", "ssh", "ostrel:w1:ssh-password:1");
  add_connection("a", "ssh", std::nullopt);
  add_connection("c", "ssh", std::nullopt, "{}", true);
  add_connection("d", "database", std::nullopt);
  auto tx = db_->begin().value();
  auto out = SshService::delete_workspace_connections_on(tx.connection(), core::domain::CommandContext::local("t"),
                                                         "w1", kNow);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(describe(out->mutations), (std::vector<std::string>{"a@2", "b@2"}));
  std::vector<std::string> keys;
  for (const auto& k : out->keys) keys.push_back(k.entity_id);
  // The keys are the two mutated connections followed by all the ssh ones, tombstones included: a,
  // b, then a, b, c. The live ones therefore appear twice, and a consumer must accept duplicates.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "b", "c"}));
  // Each clean-up carries the secret reference its connection held, or none for a; c, deleted
  // earlier, asks for no clean-up.
  EXPECT_EQ(out->cleanups, (std::vector<SshConnectionCleanup>{{"w1", "a", std::nullopt, true},
                                                              {"w1", "b", "ostrel:w1:ssh-password:1", true}}));
  // One bound time must match both columns. The count is 2 and not 3 because c keeps its older
  // deletion time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE deleted_at = ?1 AND updated_at = ?1 AND sync_status = "
                  "'deleted'",
                  {Param(kNow)}),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE id = 'd' AND deleted_at IS NULL"), 1);
  // The delete is a soft one: the ssh_connections rows of a, b and c all remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_connections"), 3);
}

TEST_F(SshEngineTest, TaskCascade) {
  add_task("B", 1);
  add_task("A", 0);
  add_task("Z", 0);  // tombstoned below, keeping a live step and a run
  add_step("A", "a2", 1);
  add_step("A", "a1", 0);
  add_step("B", "b1", 0);
  add_step("B", "b2", 1);
  add_step("Z", "z1", 0);
  // A starting revision of 4 must come out as 5, which shows that the delete increments the stored
  // revision and does not write a constant 2.
  exec("UPDATE ssh_task_step SET revision = 4 WHERE id = 'b2'");
  add_run("A", "run-a", "running");
  add_run("B", "run-b", "success");
  add_run("Z", "run-z", "running");
  // Only the task row is tombstoned, so z1 is a live step under a deleted task. The cascade must
  // still find it, although no mutation for Z itself is due.
  exec("UPDATE ssh_task SET deleted_at = ?1 WHERE id = 'Z'", {Param(kThen)});
  exec("INSERT INTO ssh_task_local_binding (task_id, workspace_id, created_at, updated_at) VALUES ('A', 'w1', ?1, ?1)",
       {Param(kThen)});

  auto tx = db_->begin().value();
  auto out = SshService::delete_workspace_ssh_task_entities_on(tx.connection(),
                                                               core::domain::CommandContext::local("t"), "w1", kNow);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(tx.commit());
  // Steps come before their task, by position, and tasks follow sort_order. The step left under Z
  // comes last, after the live tasks and their steps.
  EXPECT_EQ(describe(out->mutations),
            (std::vector<std::string>{"a1<A@2", "a2<A@2", "A@2", "b1<B@2", "b2<B@5", "B@2", "z1<Z@2"}));
  EXPECT_EQ(out->mutations[2].key.entity_type, DomainEntityType::SshTask);
  EXPECT_EQ(out->mutations[0].key.entity_type, DomainEntityType::SshTaskStep);
  for (const auto& m : out->mutations) EXPECT_EQ(m.operation, DomainOperation::Delete);
  std::vector<std::string> keys;
  for (const auto& k : out->keys) keys.push_back(k.entity_id + (k.parent_entity_id ? "<" + *k.parent_entity_id : ""));
  // Fifteen keys: the seven mutated entities in mutation order, then all five steps and all three
  // tasks, whether live or not before the call.
  EXPECT_EQ(keys, (std::vector<std::string>{"a1<A", "a2<A", "A", "b1<B", "b2<B", "B", "z1<Z", "a1<A", "a2<A", "b1<B",
                                            "b2<B", "z1<Z", "A", "B", "Z"}));
  // The comparison gives 1 only if run-z is the sole run left. Runs of A and B go with their tasks
  // whatever their status, while the run of the earlier tombstone Z stays.
  EXPECT_EQ(count("SELECT group_concat(id) = 'run-z' FROM ssh_task_run"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task_local_binding"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task WHERE deleted_at = ?1 AND updated_at = ?1", {Param(kNow)}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_task WHERE id = 'Z' AND deleted_at = ?1", {Param(kThen)}), 1);

  // Nothing live is left: a second run reports only tombstoned keys.
  auto again_tx = db_->begin().value();
  auto again = SshService::delete_workspace_ssh_task_entities_on(
      again_tx.connection(), core::domain::CommandContext::local("t"), "w1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->mutations.empty());
  // With no mutations to list, what remains of the fifteen keys is the second part: five steps and
  // three tasks.
  EXPECT_EQ(again->keys.size(), 8u);
}

TEST_F(SshEngineTest, CleanupClosesHistoryAndDeletesUnusedSecrets) {
  auto store = secrets::SecretStore::in_memory("ostrel");
  const std::string unused = "ostrel:w1:ssh-password:unused";
  const std::string shared = "ostrel:w1:ssh-password:shared";
  const std::string kept = "ostrel:w1:ssh-password:changed";
  for (const auto& ref : {unused, shared, kept}) ASSERT_TRUE(store.write_secret(ref, "s"));
  add_connection("gone", "ssh", unused);
  // This live connection still refers to the shared secret, which is what keeps it from deletion
  // below, even though its type is not ssh.
  add_connection("other", "database", shared);
  add_connection("changed", "ssh", std::nullopt);
  for (const char* conn : {"gone", "changed"}) {
    exec("INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, "
         "username, cols, rows, created_at, updated_at) VALUES ('w1', ?1, ?1, 'connected', 'password', 'h', 'u', "
         "80, 24, ?2, ?2)",
         {Param(conn), Param(kThen)});
  }
  // The row of "gone" still holds its reference after this, so the secret can be deleted only if a
  // tombstoned row does not count as a user.
  exec("UPDATE connections SET deleted_at = ?1 WHERE id = 'gone'", {Param(kNow)});
  SshService service(*db_, store);
  // The last value of an entry decides the terminal history: true removes the connection's rows,
  // false leaves them. Secrets are handled either way, and "gone" may be listed twice.
  service.cleanup_connection_changes(
      {{"w1", "gone", unused, true}, {"w1", "gone", shared, true}, {"w1", "changed", kept, false}});
  EXPECT_FALSE(store.load_secret(unused));
  EXPECT_TRUE(store.load_secret(shared));
  // No connection refers to this secret any more, so it is deleted even though its connection
  // lives on.
  EXPECT_FALSE(store.load_secret(kept));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_terminal_history WHERE connection_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_terminal_history WHERE connection_id = 'changed'"), 1);
}

TEST_F(SshEngineTest, BundleFieldsAndSharedState) {
  add_connection("k", "ssh", "ostrel:w1:ssh-password:1", R"({"keyPath":"/home/u/.ssh/id_ed25519","x":1})");
  add_connection("p", "ssh", std::nullopt, "{}");
  add_connection("d", "database", std::nullopt);
  auto conn = db_->acquire().value();
  auto fields = SshService::bundle_connection_fields_on(*conn, "w1");
  ASSERT_TRUE(fields) << fields.error().message();
  // Sorted by id here so that the comparison does not depend on the order of the read.
  std::sort(fields->begin(), fields->end(),
            [](const auto& a, const auto& b) { return a.connection_id < b.connection_id; });
  EXPECT_EQ(*fields, (std::vector<SshBundleFields>{{"k", "/home/u/.ssh/id_ed25519", "ostrel:w1:ssh-password:1"},
                                                   {"p", std::nullopt, std::nullopt}}));
  // Text after a complete JSON object makes the config invalid, and this one bad row fails the
  // read for the whole workspace instead of being skipped.
  add_connection("bad", "ssh", std::nullopt, "{} trailing");
  auto bad = SshService::bundle_connection_fields_on(*conn, "w1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::Serialization);

  SshService service(*db_, secrets::SecretStore::in_memory("ostrel"));
  // A private folder per service in the temporary folder: the name is not predictable.
  EXPECT_TRUE(service.task_log_dir().filename().string().starts_with("ostrel-task-logs-"));
  EXPECT_NE(service.task_log_dir(), SshService(*db_, secrets::SecretStore::in_memory("ostrel")).task_log_dir());
  // Read before the service is moved from below, as the later check needs the default folder.
  const auto default_dir = service.task_log_dir();
  SshService early = service;
  SshService moved = std::move(service).with_task_log_dir(dir_.path() / "logs" / "tasks");
  // The folder belongs to the service value: a copy made before keeps the default one.
  EXPECT_EQ(early.task_log_dir(), default_dir);
  EXPECT_EQ(SshService(moved).task_log_dir(), dir_.path() / "logs" / "tasks");
  int calls = 0;
  // Set through one service value and called through an earlier copy: the callback is shared
  // between copies, unlike the log folder.
  moved.set_task_run_callback([&](const std::string&) { ++calls; });
  (*early.task_run_callback())("event");
  moved.set_task_run_callback([&](const std::string&) { calls += 10; });
  (*early.task_run_callback())("event");
  // The first call adds 1 and the second 10, so 11 shows that the second callback replaced the
  // first; had both run, the sum would be 12.
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace ostrel::ssh
