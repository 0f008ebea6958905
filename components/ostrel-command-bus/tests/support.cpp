#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"

extern char** environ;

namespace ostrel::bus::testing {

std::optional<std::string> env_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

storage::LocalDb open_migrated(const fs::path& file) {
  auto db = storage::LocalDb::connect_path(file);
  if (!db) throw std::runtime_error(db.error().message());
  if (auto m = db->migrate(); !m) throw std::runtime_error(m.error().message());
  return std::move(*db);
}

// ---------------------------------------------------------------- hooks and warnings

Status RecordingHook::on_mutations(core::sqlite::Connection& conn, const CommandContext& context,
                                   std::span<const DomainMutation> mutations) {
  ++calls;
  {
    std::lock_guard lock(mutex_);
    last_.assign(mutations.begin(), mutations.end());
    context_ = context;
  }
  if (write_row) {
    OSTREL_TRY(conn.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?1, 'x', 'now') "
                            "ON CONFLICT(key) DO UPDATE SET value = value || 'x'",
                            {Param("hook." + name_)}));
  }
  if (fail_with) return core::fail(AppError::config(*fail_with));
  return {};
}

std::vector<DomainMutation> RecordingHook::last_mutations() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::optional<CommandContext> RecordingHook::last_context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

std::size_t WarningCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& w : warnings) n += w.second == message ? 1 : 0;
  return n;
}

core::Result<std::string> ControlledKeychain::get(std::string_view, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(std::string(account));
  if (it == items_.end()) return core::fail(AppError::not_found("credential"));
  return it->second;
}

core::Status ControlledKeychain::set(std::string_view, std::string_view account, std::string_view secret) {
  if (fail_writes) return core::fail(AppError::config("Platform secure storage failure: write refused"));
  std::lock_guard lock(mutex_);
  items_[std::string(account)] = std::string(secret);
  return {};
}

core::Status ControlledKeychain::remove(std::string_view, std::string_view account) {
  if (fail_removals) return core::fail(AppError::config("Platform secure storage failure: delete refused"));
  std::lock_guard lock(mutex_);
  if (items_.erase(std::string(account)) == 0) return core::fail(AppError::not_found("credential"));
  return {};
}

bool ControlledKeychain::has(std::string_view account) const {
  std::lock_guard lock(mutex_);
  return items_.contains(std::string(account));
}

std::size_t ControlledKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  Child child = spawn_program({"secret-tool", "lookup", "service", service, "account", account});
  if (child.pid < 0) return std::nullopt;
  ::close(child.stdin_fd);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(child.stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(child.stdout_fd);
  if (wait_child(child.pid) != 0) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- fixture

void BusTest::SetUp() {
  db_file = dir.path() / "ostrel.sqlite";
  db = open_migrated(db_file);
  store = secrets::SecretStore(std::string(secrets::kServiceName), keychain);
  auto built = CommandBus::from_db_with_secret_store_and_extensions(*db, *store, CommandBusExtensions());
  ASSERT_TRUE(built) << built.error().message();
  bus = std::move(*built);
  auto state = bus->workspaces().state();
  ASSERT_TRUE(state) << state.error().message();
  main_id = state->active_workspace_id;
}

CommandBus BusTest::make_bus(std::vector<HookHandle> hooks, std::optional<secrets::SecretStore> secret_store) {
  auto built = CommandBus::from_db_without_workspace_seed(*db, secret_store ? *secret_store : *store,
                                                          CommandBusExtensions(std::move(hooks)));
  if (!built) throw std::runtime_error(built.error().message());
  return std::move(*built);
}

void BusTest::exec(const std::string& sql, const std::vector<Param>& params) {
  auto r = db->execute(sql, params);
  if (!r) throw std::runtime_error(r.error().message() + " in " + sql);
}

std::int64_t BusTest::scalar(const std::string& sql, const std::vector<Param>& params) {
  auto row = db->query_one(sql, params);
  if (!row || !*row) throw std::runtime_error("no row for " + sql);
  auto v = (*row)->i64(std::size_t{0});
  if (!v) throw std::runtime_error(v.error().message());
  return *v;
}

std::optional<std::string> BusTest::text(const std::string& sql, const std::vector<Param>& params) {
  auto row = db->query_one(sql, params);
  if (!row) throw std::runtime_error(row.error().message());
  if (!*row) return std::nullopt;
  auto t = (*row)->opt_text((*row)->column_name(0));
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

std::int64_t BusTest::activity_count(const std::string& action) {
  return scalar("SELECT COUNT(*) FROM activity_events WHERE action = ?1", {Param(action)});
}

std::string BusTest::add_workspace(const std::string& name) {
  auto created = bus::WorkspaceCommands(*bus).create_workspace_with_options(name, std::nullopt, std::nullopt);
  if (!created) throw std::runtime_error(created.error().message());
  return created->id;
}

std::string BusTest::add_connection(const std::string& workspace_id, ConnectionRow row) {
  const std::string id = row.id ? *row.id : core::id::new_id();
  const std::string now = core::time::now_rfc3339();
  exec("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, credential_ref, created_at, "
       "updated_at) VALUES (?1, ?2, ?3, ?4, 'localhost', ?5, ?6, ?7, ?7)",
       {Param(id), Param(workspace_id), Param(row.type), Param("conn " + id), Param(row.type == "ssh" ? 22 : 5432),
        Param(row.credential_ref), Param(now)});
  if (row.type == "ssh") {
    exec("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES (?1, 'deploy', "
         "'password', ?2)",
         {Param(id), Param(row.config_json)});
  } else {
    exec("INSERT INTO database_connections (connection_id, driver, config_json) VALUES (?1, 'postgres', ?2)",
         {Param(id), Param(row.config_json)});
  }
  return id;
}

void BusTest::add_journal(const std::string& workspace_id, const std::string& credential_ref,
                          const std::string& state) {
  exec("INSERT INTO workspace_bundle_credential_journal (workspace_id, credential_ref, state) VALUES (?1, ?2, ?3)",
       {Param(workspace_id), Param(credential_ref), Param(state)});
}

std::optional<std::string> BusTest::journal_state(const std::string& credential_ref) {
  return text("SELECT state FROM workspace_bundle_credential_journal WHERE credential_ref = ?1",
              {Param(credential_ref)});
}

std::string BusTest::add_secret(const std::string& workspace_id, const std::string& kind) {
  const std::string ref = store->make_ref(workspace_id, kind, core::id::new_id());
  auto written = store->write_secret(ref, "secret-" + ref.substr(ref.size() - 6));
  if (!written) throw std::runtime_error(written.error().message());
  return ref;
}

std::string BusTest::add_ssh_connection(const std::string& workspace_id) {
  const std::string id = add_connection(workspace_id, {});
  exec("UPDATE connections SET host = ?1, port = ?2 WHERE id = ?3",
       {Param(*env_text("OSTREL_TEST_SSH_HOST")), Param(std::stoi(*env_text("OSTREL_TEST_SSH_PORT"))), Param(id)});
  exec("UPDATE ssh_connections SET username = ?1, auth_method = 'private-key', config_json = ?2 WHERE "
       "connection_id = ?3",
       {Param(env_text("OSTREL_TEST_SSH_USER").value_or("")),
        Param(R"({"keyPath":")" + *env_text("OSTREL_TEST_SSH_KEY_DIR") + R"(/id_ed25519"})"), Param(id)});
  return id;
}

std::string BusTest::add_server_connection() {
  const std::string key = env_text("OSTREL_TEST_SSH_KEY_DIR").value_or("/nonexistent") + "/id_ed25519";
  exec("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, updated_at) "
       "VALUES ('srv', ?1, 'ssh', 'srv', ?2, ?3, 'x', 'x')",
       {Param(main_id), Param(env_text("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1")),
        Param(std::stoi(env_text("OSTREL_TEST_SSH_PORT").value_or("22")))});
  exec("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES ('srv', ?1, "
       "'private-key', ?2)",
       {Param(env_text("OSTREL_TEST_SSH_USER").value_or("u")), Param(std::string("{\"keyPath\":\"" + key + "\"}"))});
  return "srv";
}

void HookedBusTest::SetUp() {
  BusTest::SetUp();
  hook = std::make_shared<RecordingHook>();
  b.emplace(make_bus({hook}));
}

std::string HookedBusTest::activity(const std::string& action) {
  return text("SELECT COALESCE(workspace_id, '-') || '|' || COALESCE(target, '-') || '|' || details_json FROM "
              "activity_events WHERE action = ?1 ORDER BY created_at DESC, id DESC LIMIT 1",
              {Param(action)})
      .value_or("(none)");
}

// ---------------------------------------------------------------- processes

Child spawn_program(const std::vector<std::string>& argv_in) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return {};
  }
  std::vector<std::string> args = argv_in;
  auto argv = exec_pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return {};
  }
  return Child{pid, in_pipe[1], out_pipe[0]};
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

// secret-tool writes the attributes to its standard error.
std::vector<std::string> secret_tool_accounts(const std::string& service) {
  Child child =
      spawn_program({"sh", "-c", R"(exec secret-tool search --all service "$1" 2>&1)", "secret-tool-search", service});
  if (child.pid < 0) return {};
  ::close(child.stdin_fd);
  std::vector<std::string> accounts;
  const std::string prefix = "attribute.account = ";
  while (auto line = read_line(child.stdout_fd)) {
    if (line->starts_with(prefix)) accounts.push_back(line->substr(prefix.size()));
  }
  ::close(child.stdout_fd);
  (void)wait_child(child.pid);
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

void hold_credential_lock(const fs::path& db_file, Child& holder) {
  const std::string lock_file = fs::canonical(db_file).string() + ".credentials.lock";
  holder = spawn_program({"flock", lock_file, "sh", "-c", "echo locked; read line"});
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(read_line(holder.stdout_fd), "locked");
}

void release_credential_lock(Child& holder) {
  ASSERT_EQ(::write(holder.stdin_fd, "go\n", 3), 3);
  ::close(holder.stdin_fd);
  EXPECT_EQ(wait_child(holder.pid), 0);
  ::close(holder.stdout_fd);
}

}  // namespace ostrel::bus::testing
