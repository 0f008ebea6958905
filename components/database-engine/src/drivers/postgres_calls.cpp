#include "drivers/postgres_calls.hpp"

#include <array>
#include <span>
#include <vector>

#include "ostrel/core/text.hpp"

namespace ostrel::db::postgres_calls {

namespace {

// The tree's tokens: split at white space; '(', ')', '{' and '}' are tokens of their own; a
// backslash keeps the next character, whatever it is, inside the token (the server escapes
// white space, brackets and backslashes of names and texts that way).
std::vector<std::string_view> tree_tokens(std::string_view tree) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  auto close = [&](std::size_t at) {
    if (start != std::string_view::npos) out.push_back(tree.substr(start, at - start));
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const char c = tree[i];
    if (c == '\\') {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      close(i);
    } else if (c == '(' || c == ')' || c == '{' || c == '}') {
      close(i);
      out.push_back(tree.substr(i, 1));
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  close(tree.size());
  return out;
}

std::optional<std::uint32_t> oid_of(std::string_view token) {
  if (token.empty() || token.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

constexpr std::array<std::string_view, 9> kFunctionKeys{":funcid",     ":opfuncid",         ":aggfnoid",
                                                        ":winfnoid",   ":hashfuncid",       ":negfuncid",
                                                        ":tsmhandler", ":startInRangeFunc", ":endInRangeFunc"};
constexpr std::array<std::string_view, 3> kOperatorKeys{":opno", ":eqop", ":sortop"};

bool is_one_of(std::string_view token, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (token == key) return true;
  return false;
}

std::string oid_array(const std::set<std::uint32_t>& oids) {
  std::string out = "'{";
  bool first = true;
  for (std::uint32_t oid : oids) {
    if (!first) out += ',';
    out += std::to_string(oid);
    first = false;
  }
  return out + "}'::pg_catalog.oid[]";
}

// Built-ins that a read-only transaction does not stop from acting outside it, or that run
// SQL given as text (which this check cannot see). A '*' at either end matches any text.
constexpr std::string_view kDenied[] = {"pg_terminate_backend",
                                        "pg_cancel_backend",
                                        "pg_signal_backend",
                                        "pg_log_backend_memory_contexts",
                                        "dblink*",
                                        "lo_import",
                                        "lo_export",
                                        "pg_read_file",
                                        "pg_read_file_old",
                                        "pg_read_binary_file",
                                        "pg_ls_*",
                                        "pg_stat_file",
                                        "pg_file_*",
                                        "pg_hba_file_rules",
                                        "pg_ident_file_mappings",
                                        "pg_show_all_file_settings",
                                        "pg_current_logfile",
                                        "pg_reload_conf",
                                        "pg_rotate_logfile*",
                                        "pg_switch_wal",
                                        "pg_create_restore_point",
                                        "pg_backup_start",
                                        "pg_backup_stop",
                                        "pg_start_backup",
                                        "pg_stop_backup",
                                        "pg_promote",
                                        "pg_wal_replay_pause",
                                        "pg_wal_replay_resume",
                                        "*replication_slot*",
                                        "pg_logical_slot_*",
                                        "pg_replication_origin_*",
                                        "pg_notify",
                                        "pg_logical_emit_message",
                                        "pg_stat_reset*",
                                        "pg_stat_force_next_flush",
                                        "pg_stat_clear_snapshot",
                                        "pg_import_system_collations",
                                        "query_to_xml*",
                                        "table_to_xml*",
                                        "schema_to_xml*",
                                        "database_to_xml*",
                                        "cursor_to_xml*",
                                        "ts_stat",
                                        "ts_rewrite"};

// Volatile built-ins that only read (or draw random numbers and clocks).
constexpr std::string_view kVolatileReads[] = {"random",
                                               "random_normal",
                                               "clock_timestamp",
                                               "timeofday",
                                               "gen_random_uuid",
                                               "current_query",
                                               "currval",
                                               "lastval",
                                               "pg_blocking_pids",
                                               "pg_safe_snapshot_blocking_pids",
                                               "pg_database_size",
                                               "pg_indexes_size",
                                               "pg_relation_size",
                                               "pg_table_size",
                                               "pg_tablespace_size",
                                               "pg_total_relation_size",
                                               "pg_is_in_recovery",
                                               "pg_is_wal_replay_paused",
                                               "pg_get_wal_replay_pause_state",
                                               "pg_current_wal_lsn",
                                               "pg_current_wal_flush_lsn",
                                               "pg_current_wal_insert_lsn",
                                               "pg_last_wal_receive_lsn",
                                               "pg_last_wal_replay_lsn",
                                               "pg_last_xact_replay_timestamp",
                                               "pg_lock_status",
                                               "pg_partition_ancestors",
                                               "pg_partition_tree",
                                               "pg_prepared_xact",
                                               "pg_sequence_last_value",
                                               "pg_jit_available",
                                               "pg_notification_queue_usage",
                                               "pg_xact_commit_timestamp",
                                               "pg_xact_commit_timestamp_origin",
                                               "pg_last_committed_xact",
                                               "pg_xact_status",
                                               "txid_status",
                                               "pg_get_backend_memory_contexts",
                                               "pg_get_shmem_allocations",
                                               "pg_control_checkpoint",
                                               "pg_control_init",
                                               "pg_control_recovery",
                                               "pg_control_system",
                                               "pg_stat_have_stats",
                                               "pg_stat_get_recovery_prefetch",
                                               "pg_get_multixact_members",
                                               "pg_get_wal_resource_managers",
                                               "pg_collation_actual_version",
                                               "pg_database_collation_actual_version"};

bool matches(std::string_view pattern, std::string_view name) {
  const bool any_before = pattern.starts_with('*');
  const bool any_after = pattern.size() > 1 && pattern.ends_with('*');
  if (any_before) pattern.remove_prefix(1);
  if (any_after) pattern.remove_suffix(1);
  if (any_before && any_after) return name.find(pattern) != std::string_view::npos;
  if (any_before) return name.ends_with(pattern);
  if (any_after) return name.starts_with(pattern);
  return name == pattern;
}

// The functions reached from what the tree names: its own functions, the functions of its
// operators, of the checks of its domains (and their base domains) and the handlers of the
// wrappers of its foreign tables (its relations' inheritance children and partitions too).
std::string reached_sets(const TreeCalls& calls) {
  return "WITH RECURSIVE doms(oid) AS (SELECT pg_catalog.unnest(" + oid_array(calls.domains) +
         ") UNION SELECT t.typbasetype FROM pg_catalog.pg_type t JOIN doms ON t.oid = doms.oid WHERE t.typtype = 'd'),"
         " rels(oid) AS (SELECT pg_catalog.unnest(" +
         oid_array(calls.relations) +
         ") UNION SELECT i.inhrelid FROM pg_catalog.pg_inherits i JOIN rels ON i.inhparent = rels.oid),"
         " checks AS (SELECT d.refclassid, d.refobjid FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_depend d"
         " ON d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass AND d.objid = c.oid"
         " WHERE c.contypid IN (SELECT oid FROM doms)),"
         " ops(oid) AS (SELECT pg_catalog.unnest(" +
         oid_array(calls.operators) +
         ") UNION SELECT refobjid FROM checks WHERE refclassid = 'pg_catalog.pg_operator'::pg_catalog.regclass),"
         " fns(oid) AS (SELECT pg_catalog.unnest(" +
         oid_array(calls.functions) +
         ") UNION SELECT o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE o.oid IN (SELECT oid FROM ops)"
         " UNION SELECT refobjid FROM checks WHERE refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass"
         " UNION SELECT w.fdwhandler FROM pg_catalog.pg_foreign_table ft"
         " JOIN pg_catalog.pg_foreign_server s ON s.oid = ft.ftserver"
         " JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw WHERE ft.ftrelid IN (SELECT oid FROM rels))"
         " ";
}

constexpr std::string_view kFunctionRows =
    "SELECT 'f', f.oid, n.nspname, p.proname, p.provolatile::pg_catalog.text FROM fns f"
    " LEFT JOIN pg_catalog.pg_proc p ON p.oid = f.oid LEFT JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace";
constexpr std::string_view kOperatorRows =
    "SELECT 'o', o.oid, x.oprcode::pg_catalog.oid::pg_catalog.text, NULL, NULL FROM ops o"
    " LEFT JOIN pg_catalog.pg_operator x ON x.oid = o.oid";

}  // namespace

bool read_tree(std::string_view tree, TreeCalls& into) {
  const std::vector<std::string_view> tokens = tree_tokens(tree);
  std::vector<std::string_view> nodes;
  bool any = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const bool has_next = i + 1 < tokens.size();
    if (t == "{") {
      if (!has_next) return false;
      nodes.push_back(tokens[++i]);
      if (nodes.back() == "QUERY") into.queries = any = true;
    } else if (t == "}") {
      if (nodes.empty()) return false;
      nodes.pop_back();
    } else if (t == ":utilityStmt") {
      if (!has_next || tokens[++i] != "<>") return false;
    } else if (is_one_of(t, kFunctionKeys) || is_one_of(t, kOperatorKeys) || t == ":relid" ||
               (t == ":resulttype" && !nodes.empty() && nodes.back() == "COERCETODOMAIN")) {
      if (!has_next) return false;
      auto oid = oid_of(tokens[++i]);
      if (!oid) return false;
      if (*oid == 0) continue;
      if (is_one_of(t, kFunctionKeys)) {
        into.functions.insert(*oid);
      } else if (is_one_of(t, kOperatorKeys)) {
        into.operators.insert(*oid);
      } else if (t == ":relid") {
        into.relations.insert(*oid);
      } else {
        into.domains.insert(*oid);
      }
    } else if (t == ":opnos") {
      // An oid list: "(o 96 97)", or "<>" when empty.
      if (!has_next) return false;
      if (tokens[i + 1] == "<>") {
        ++i;
        continue;
      }
      if (i + 2 >= tokens.size() || tokens[i + 1] != "(" || tokens[i + 2] != "o") return false;
      i += 3;
      for (; i < tokens.size() && tokens[i] != ")"; ++i) {
        auto oid = oid_of(tokens[i]);
        if (!oid) return false;
        into.operators.insert(*oid);
      }
      if (i >= tokens.size()) return false;
    }
  }
  return any && nodes.empty();
}

JudgedText judged_text(std::string_view sql, SqlSyntax syntax) {
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return {};
  std::vector<const SqlToken*> words;
  for (const SqlToken& token : *tokens)
    if (!token.is_trivia()) words.push_back(&token);
  auto bare = [&](std::size_t i, std::string_view word) {
    return i < words.size() && words[i]->kind == SqlTokenKind::Word && words[i]->quote == SqlQuoteStyle::None &&
           core::text::ascii_lower(words[i]->value) == word;
  };
  if (bare(0, "show")) return {sql, true};
  if (!bare(0, "explain")) return {sql, false};
  std::size_t i = 1;
  if (i < words.size() && words[i]->kind == SqlTokenKind::LeftParen) {
    int depth = 0;
    for (; i < words.size(); ++i) {
      if (words[i]->kind == SqlTokenKind::LeftParen) ++depth;
      if (words[i]->kind == SqlTokenKind::RightParen && --depth == 0) break;
    }
    if (i >= words.size()) return {};
    ++i;
  } else {
    while (bare(i, "analyze") || bare(i, "analyse") || bare(i, "verbose")) ++i;
  }
  if (i >= words.size()) return {};
  return {sql.substr(words[i]->start_byte), false};
}

bool known_free(std::uint32_t oid, std::string_view name, char volatility) {
  if (oid >= kFirstNormalObjectId) return false;
  for (std::string_view pattern : kDenied)
    if (matches(pattern, name)) return false;
  if (volatility == 'i' || volatility == 's') return true;
  if (volatility != 'v') return false;
  for (std::string_view reads : kVolatileReads)
    if (name == reads) return true;
  return false;
}

std::string reached_query(const TreeCalls& calls) {
  return reached_sets(calls) + std::string(kFunctionRows) + " UNION ALL " + std::string(kOperatorRows);
}

std::string facts_query(const TreeCalls& calls) {
  const bool operators = !calls.operators.empty();
  if (calls.domains.empty()) {
    // Every part is one index look-up; parts with nothing to look up are left out, so the
    // server plans no more than it needs.
    std::string out;
    auto add = [&](std::string part) {
      if (!out.empty()) out += " UNION ALL ";
      out += part;
    };
    if (!calls.functions.empty() || operators) {
      std::string fns = "SELECT pg_catalog.unnest(" + oid_array(calls.functions) + ")";
      if (operators)
        fns += " UNION SELECT o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE o.oid = ANY (" +
               oid_array(calls.operators) + ")";
      add("SELECT * FROM (WITH fns(oid) AS (" + fns + ") " + std::string(kFunctionRows) + ") AS f");
    }
    if (operators)
      add("SELECT * FROM (WITH ops(oid) AS (SELECT pg_catalog.unnest(" + oid_array(calls.operators) + ")) " +
          std::string(kOperatorRows) + ") AS o");
    if (!calls.relations.empty())
      add("SELECT 'r', c.oid, NULL, NULL, NULL FROM pg_catalog.pg_class c WHERE c.oid = ANY (" +
          oid_array(calls.relations) + ") AND (c.relhassubclass OR c.relkind = 'f')");
    return out;
  }
  return reached_query(calls);
}

std::string server_key(std::string_view version, std::string_view host, std::string_view port,
                       std::string_view database) {
  if (version.empty()) return {};
  std::string key;
  for (std::string_view part : {version, host, port, database}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::optional<Verdict> BuiltinVerdicts::find(std::string_view version, Kind kind, std::uint32_t oid) const {
  if (version.empty() || oid >= kFirstInitdbObjectId) return std::nullopt;
  const std::lock_guard lock(mutex_);
  auto it = verdicts_.find(std::tuple(std::string(version), kind, oid));
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void BuiltinVerdicts::keep(std::string_view version, Kind kind, std::uint32_t oid, Verdict verdict) {
  if (version.empty() || oid >= kFirstInitdbObjectId) return;
  const std::lock_guard lock(mutex_);
  verdicts_.insert_or_assign(std::tuple(std::string(version), kind, oid), std::move(verdict));
}

BuiltinVerdicts& BuiltinVerdicts::process() {
  static BuiltinVerdicts verdicts;
  return verdicts;
}

}  // namespace ostrel::db::postgres_calls
