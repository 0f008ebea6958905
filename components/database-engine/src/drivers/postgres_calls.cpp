#include "drivers/postgres_calls.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "ostrel/core/text.hpp"

namespace ostrel::db::postgres_calls {

namespace {

std::string concat(std::initializer_list<std::string_view> parts);

// The targets of the casts the server looks up by itself at run time: text, json, jsonb.
constexpr std::string_view kLookedUpCastTargets = "'{25,114,3802}'::pg_catalog.oid[]";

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

// Extensions whose C functions are read like built-ins: data types and their operators,
// with no access to anything outside the values they are given.
constexpr std::string_view kVouchedExtensions[] = {"citext", "hstore",  "ltree",     "cube",       "isn",
                                                   "seg",    "pg_trgm", "btree_gin", "btree_gist", "intarray"};

// `names` as a SQL text array. The names hold letters, digits and '_' only, so nothing
// needs escaping whatever the server's string settings.
std::string text_array(std::span<const std::string_view> names) {
  std::string out = "ARRAY[";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ',';
    first = false;
    out += '\'';
    out += name;
    out += '\'';
  }
  return out + "]";
}

// The condition, on a pg_catalog.pg_proc row `alias`, that its name is not on the deny
// list. A hashed comparison for the names and one regular expression for the patterns: the
// server keeps only a few compiled expressions.
std::string not_denied(std::string_view alias) {
  std::vector<std::string_view> exact;
  std::string patterns;
  for (std::string_view pattern : kDenied) {
    const bool any_before = pattern.starts_with('*');
    const bool any_after = pattern.ends_with('*');
    if (!any_before && !any_after) {
      exact.push_back(pattern);
      continue;
    }
    std::string_view core = pattern.substr(any_before ? 1 : 0);
    core = core.substr(0, core.size() - (any_after ? 1 : 0));
    if (!patterns.empty()) patterns += '|';
    if (!any_before) patterns += '^';
    patterns += core;
    if (!any_after) patterns += '$';
  }
  const std::string a(alias);
  return "NOT (" + a + ".proname OPERATOR(pg_catalog.=) ANY (" + text_array(exact) + "::pg_catalog.name[]) OR " + a +
         ".proname::pg_catalog.text OPERATOR(pg_catalog.~) '" + patterns + "'::pg_catalog.text)";
}

// A function of an extension, taken as a built-in: a C function from the extension's own
// library in the server's library folder (only the server's administrator puts a library
// there, and only a superuser creates a C function), or an internal function that is one
// of the server's own built-ins under another name (as citext reads its input with
// textin); of a data-type extension, or one of the extension's types' input, output,
// receive, send and modifier functions.
std::string vouched_condition() {
  // Only a function a superuser owns: its owner alone may replace it, and another role that
  // owned one (given it, or owning what an extension installed by a superuser left it)
  // could replace it with its own code between the verdict and the run.
  return "(EXISTS (SELECT 1 FROM pg_catalog.pg_roles vr WHERE vr.oid OPERATOR(pg_catalog.=) p.proowner AND"
         " vr.rolsuper) AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend vd JOIN pg_catalog.pg_extension ve"
         " ON ve.oid OPERATOR(pg_catalog.=) vd.refobjid WHERE vd.classid OPERATOR(pg_catalog.=) 1255::pg_catalog.oid"
         " AND vd.objid OPERATOR(pg_catalog.=) p.oid AND vd.refclassid OPERATOR(pg_catalog.=) 3079::pg_catalog.oid"
         " AND vd.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog.\"char\" AND ((p.prolang OPERATOR(pg_catalog.=)"
         " 13::pg_catalog.oid AND p.probin OPERATOR(pg_catalog.=) ('$libdir/'::pg_catalog.text OPERATOR(pg_catalog.||)"
         " ve.extname::pg_catalog.text)) OR (p.prolang OPERATOR(pg_catalog.=) 12::pg_catalog.oid AND EXISTS (SELECT 1"
         " FROM pg_catalog.pg_proc vb WHERE vb.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND vb.prolang"
         " OPERATOR(pg_catalog.=) 12::pg_catalog.oid AND vb.prosrc OPERATOR(pg_catalog.=) p.prosrc AND vb.provolatile"
         " OPERATOR(pg_catalog.=) ANY ('{i,s}'::pg_catalog.\"char\"[]) AND " +
         not_denied("vb") + "))) AND (ve.extname OPERATOR(pg_catalog.=) ANY (" + text_array(kVouchedExtensions) +
         "::pg_catalog.name[]) OR EXISTS (SELECT 1 FROM pg_catalog.pg_type vt JOIN pg_catalog.pg_depend td"
         " ON td.objid OPERATOR(pg_catalog.=) vt.oid AND td.classid OPERATOR(pg_catalog.=) 1247::pg_catalog.oid"
         " AND td.refclassid OPERATOR(pg_catalog.=) 3079::pg_catalog.oid AND td.refobjid OPERATOR(pg_catalog.=) ve.oid"
         " AND td.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog.\"char\" WHERE p.oid OPERATOR(pg_catalog.=) ANY"
         " (ARRAY[vt.typinput::pg_catalog.oid, vt.typoutput::pg_catalog.oid, vt.typreceive::pg_catalog.oid,"
         " vt.typsend::pg_catalog.oid, vt.typmodin::pg_catalog.oid, vt.typmodout::pg_catalog.oid])))))";
}

// The condition, on a pg_catalog.pg_proc row `p`, that it reads a value of a type, or a
// relation or function, that it is given as an argument (an oid, a regtype, a type's name)
// and so runs that object's code: type input dispatch (record_in, domain_in, array_in,
// range_in and their receive functions: a cstring or internal argument beside an oid or
// regtype), and the input checks of a type named by a text.
std::string dispatch_condition() {
  return "((p.proargtypes::pg_catalog.oid[] OPERATOR(pg_catalog.&&) '{2275,2281}'::pg_catalog.oid[] AND"
         " p.proargtypes::pg_catalog.oid[] OPERATOR(pg_catalog.&&) '{26,2206,2205,24,2202}'::pg_catalog.oid[]) OR"
         " p.proname OPERATOR(pg_catalog.=) ANY ('{pg_input_is_valid,pg_input_error_info}'::pg_catalog.name[]))";
}

// The function rows: (kind, oid, schema, name, volatility, "v" for a function of an
// extension vouched for, "d" for a built-in that runs the code of an object it is given
// by value).
// `vouching`: whether a function may be of an extension vouched for (the condition is long,
// and no function of the server's own is one).
std::string function_rows(bool vouching) {
  return "SELECT 'f', f.oid, n.nspname::pg_catalog.text, p.proname::pg_catalog.text, p.provolatile::pg_catalog.text,"
         " CASE WHEN p.oid IS NULL THEN NULL WHEN " +
         (vouching ? vouched_condition() + " THEN 'v' WHEN " : std::string()) +
         "p.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND " + dispatch_condition() +
         " THEN 'd' ELSE '' END OPERATOR(pg_catalog.||) ':' OPERATOR(pg_catalog.||) p.xmin::pg_catalog.text FROM fns f"
         " LEFT JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) f.oid LEFT JOIN pg_catalog.pg_namespace n"
         " ON n.oid OPERATOR(pg_catalog.=) p.pronamespace WHERE f.oid OPERATOR(pg_catalog.<>) 0::pg_catalog.oid";
}
constexpr std::string_view kOperatorRows =
    "SELECT 'o', o.oid, x.oprcode::pg_catalog.oid::pg_catalog.text, x.xmin::pg_catalog.text OPERATOR(pg_catalog.||)"
    " '/' OPERATOR(pg_catalog.||) COALESCE(xp.xmin::pg_catalog.text, ''), NULL, NULL FROM ops o"
    " LEFT JOIN pg_catalog.pg_operator x ON x.oid OPERATOR(pg_catalog.=) o.oid"
    " LEFT JOIN pg_catalog.pg_proc xp ON xp.oid OPERATOR(pg_catalog.=) x.oprcode";

// A node of a tree being read: what a function call and the constants it is given need.
struct Frame {
  std::string_view name;
  std::string_view key;  // the member being read
  std::string_view under;  // the member of the parent node it stands in
  // FUNCEXPR: the function, whether every argument is a constant, and the oid and regtype
  // constants among them.
  std::uint32_t function = 0;
  bool constant_arguments = true;
  std::set<std::uint32_t> type_values;
  // CONST, and RELABELTYPE over one: its type, nullness and (an oid's) value.
  bool constant = false;
  std::uint32_t type = 0;
  bool null = true;
  std::optional<std::uint32_t> value;
  // The type of the value the node gives (an expression's result type).
  std::uint32_t value_type = 0;
  // A call node's (kCalls) own functions and operators, and the types its values hold (see
  // TreeCalls::arguments): of its arguments; a ROWEXPR's of its fields, a TARGETENTRY's of its
  // expression.
  std::vector<std::pair<char, std::uint32_t>> calls;
  std::set<std::uint32_t> holds;
  bool junk = false;  // TARGETENTRY :resjunk true: an aggregate's sort key, not its argument
};

// The nodes that call the functions and operators they name with their arguments.
constexpr std::array<std::string_view, 7> kCalls{"FUNCEXPR",     "AGGREF",     "WINDOWFUNC",       "OPEXPR",
                                                 "DISTINCTEXPR", "NULLIFEXPR", "SCALARARRAYOPEXPR"};
// Nodes whose value is a boolean, whose type the tree does not give.
constexpr std::array<std::string_view, 6> kBooleans{"BOOLEXPR",          "NULLTEST",       "BOOLEANTEST",
                                                    "SCALARARRAYOPEXPR", "ROWCOMPAREEXPR", "CURRENTOFEXPR"};
constexpr std::uint32_t kBoolType = 16;
constexpr std::uint32_t kRecordType = 2249;

// Hands the types a closed node's value holds to the parent that takes it as an argument, a
// field or an expression: a row typed record by its fields' types, a value of a type not read
// here as 0.
void hand_on(const Frame& node, Frame& parent) {
  const bool taken =
      (is_one_of(parent.name, kCalls) && (node.under == ":args" || node.under == ":aggdirectargs") && !node.junk) ||
      (parent.name == "ROWEXPR" && node.under == ":args") || (parent.name == "TARGETENTRY" && node.under == ":expr");
  if (!taken) return;
  if (node.name == "TARGETENTRY" || (node.name == "ROWEXPR" && node.value_type == kRecordType)) {
    parent.holds.insert(node.holds.begin(), node.holds.end());
  } else if (node.value_type != 0) {
    parent.holds.insert(node.value_type);
  } else {
    parent.holds.insert(is_one_of(node.name, kBooleans) ? kBoolType : 0);
  }
}

// The members that give the type of an expression node's value.
constexpr std::array<std::string_view, 14> kValueTypeKeys{
    ":vartype",    ":consttype", ":paramtype",    ":funcresulttype", ":opresulttype", ":aggtype",    ":wintype",
    ":resulttype", ":casetype",  ":coalescetype", ":minmaxtype",     ":array_typeid", ":row_typeid", ":refrestype"};

// The nodes that hand the values below them to code chosen by their type: calls, operators,
// comparisons, casts through text and the like.
constexpr std::array<std::string_view, 14> kConverting{
    "FUNCEXPR",       "OPEXPR",     "DISTINCTEXPR", "NULLIFEXPR",      "SCALARARRAYOPEXPR",
    "AGGREF",         "WINDOWFUNC", "COERCEVIAIO",  "ARRAYCOERCEEXPR", "CONVERTROWTYPEEXPR",
    "ROWCOMPAREEXPR", "MINMAXEXPR", "XMLEXPR",      "SUBPLAN"};

constexpr std::uint32_t kOidType = 26;
constexpr std::uint32_t kRegtypeType = 2206;

// A byte of a constant's value as the server prints it (a C char: signed or not).
std::optional<std::uint8_t> datum_byte(std::string_view token) {
  const bool negative = token.starts_with('-');
  auto magnitude = oid_of(negative ? token.substr(1) : token);
  if (!magnitude || *magnitude > (negative ? 128U : 255U)) return std::nullopt;
  return static_cast<std::uint8_t>(negative ? 256U - *magnitude : *magnitude);
}

// The oid a pass-by-value constant holds, from the bytes of the server's 8-byte datum in its
// own byte order: the one reading, little- or big-endian, that fits an oid (both read 0 alike).
// None for any other width, where the order cannot be told.
std::optional<std::uint32_t> datum_oid(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t little = 0;
  std::uint64_t big = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    little |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    big = (big << 8) | bytes[i];
  }
  if (little <= 0xffffffffULL) return static_cast<std::uint32_t>(little);
  if (big <= 0xffffffffULL) return static_cast<std::uint32_t>(big);
  return std::nullopt;
}

// Ends a node: a constant tells its parent call what it is given; a call of a function whose
// every argument is a constant, some of them oids or regtypes, is kept with those values,
// any other call is a call of its function.
void close_node(Frame& node, Frame* parent, TreeCalls& into) {
  if (node.name == "CONST") node.constant = true;
  // RELABELTYPE :arg {CONST ...} :resulttype N: the constant under another type.
  if (parent != nullptr && parent->name == "RELABELTYPE" && node.under == ":arg") {
    parent->constant = node.constant;
    parent->null = node.null;
    parent->value = node.value;
  }
  if (parent != nullptr && parent->name == "FUNCEXPR" && node.under == ":args") {
    if (!node.constant) {
      parent->constant_arguments = false;
    } else if (node.type == kOidType || node.type == kRegtypeType) {
      if (node.null || !node.value) {
        parent->constant_arguments = false;
      } else {
        parent->type_values.insert(*node.value);
      }
    }
  }
  if (node.name != "FUNCEXPR" || node.function == 0) return;
  if (node.constant_arguments && !node.type_values.empty()) {
    into.given_types[node.function].insert(node.type_values.begin(), node.type_values.end());
  } else {
    into.called.insert(node.function);
  }
}

}  // namespace

bool read_tree(std::string_view tree, TreeCalls& into, bool query, bool builtin_rule) {
  const std::vector<std::string_view> tokens = tree_tokens(tree);
  std::vector<Frame> nodes;
  bool any = false;
  // A type key: its name holds "typ" and not a type modifier (":vartype", ":typeId",
  // ":coltypes", ":row_typeid", ":type"); its value an oid or an oid list. Numbers that are
  // not types only make the walk look further.
  auto type_key = [](std::string_view t) {
    const std::string key = core::text::ascii_lower(t);
    return key.starts_with(':') && key.find("typ") != std::string::npos && key.find("typmod") == std::string::npos &&
           key.find("typemod") == std::string::npos;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const bool has_next = i + 1 < tokens.size();
    if (t.size() > 1 && t[0] == ':' && !nodes.empty()) nodes.back().key = t;
    if (t == "{") {
      if (!has_next) return false;
      Frame node;
      node.name = tokens[++i];
      if (!nodes.empty()) node.under = nodes.back().key;
      nodes.push_back(std::move(node));
      if (nodes.back().name == "QUERY") into.queries = any = true;
    } else if (t == "}") {
      if (nodes.empty()) return false;
      Frame node = std::move(nodes.back());
      nodes.pop_back();
      // A value of a type below the first user oid that something converts, or that a target
      // list hands on (a built-in view's hands its columns to the statement that reads them).
      if (node.value_type != 0 && node.value_type < kFirstNormalObjectId) {
        const bool listed =
            !builtin_rule && !nodes.empty() && nodes.back().name == "TARGETENTRY" && node.under == ":expr";
        const bool converted =
            std::ranges::any_of(nodes, [](const Frame& f) { return is_one_of(f.name, kConverting); });
        if (listed || converted) into.values.insert(node.value_type);
      }
      for (const auto& call : node.calls) into.arguments[call].insert(node.holds.begin(), node.holds.end());
      if (!nodes.empty()) hand_on(node, nodes.back());
      close_node(node, nodes.empty() ? nullptr : &nodes.back(), into);
    } else if (t == ":consttype" || t == ":resulttype" || t == ":constisnull" || t == ":constvalue") {
      // A constant's type, nullness and value, and the type a relabelling gives it.
      if (!has_next) return false;
      Frame* node = nodes.empty() ? nullptr : &nodes.back();
      if (t == ":constisnull") {
        if (node != nullptr) node->null = tokens[i + 1] != "false";
        ++i;
      } else if (t == ":constvalue") {
        if (tokens[i + 1] == "<>") {
          ++i;
          continue;
        }
        if (!oid_of(tokens[++i]) || i + 1 >= tokens.size() || tokens[i + 1] != "[") return false;
        std::vector<std::uint8_t> bytes;
        for (i += 2; i < tokens.size() && tokens[i] != "]"; ++i) {
          auto byte = datum_byte(tokens[i]);
          if (!byte) return false;
          bytes.push_back(*byte);
        }
        if (i >= tokens.size()) return false;
        if (node != nullptr) node->value = datum_oid(bytes);
      } else {
        auto oid = oid_of(tokens[++i]);
        if (!oid) return false;
        if (node != nullptr) node->type = *oid;
        if (node != nullptr && node->value_type == 0) node->value_type = *oid;
        if (*oid != 0) into.types.insert(*oid);
      }
    } else if (t == ":resjunk") {
      if (!has_next) return false;
      if (!nodes.empty()) nodes.back().junk = tokens[i + 1] == "true";
      ++i;
    } else if (t == ":hasForUpdate") {
      // FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE or FOR KEY SHARE at this query's level.
      if (!has_next) return false;
      if (tokens[++i] == "true") into.locks_rows = true;
    } else if (t == ":utilityStmt") {
      if (!has_next || tokens[++i] != "<>") return false;
    } else if (t == ":commandType") {
      if (!has_next || !oid_of(tokens[i + 1])) return false;
      if (tokens[++i] != "1") into.writes = true;
    } else if (is_one_of(t, kFunctionKeys) || is_one_of(t, kOperatorKeys) || t == ":relid") {
      if (!has_next) return false;
      auto oid = oid_of(tokens[++i]);
      if (!oid) return false;
      if (*oid == 0) continue;
      if (t != ":relid") {
        const std::pair<char, std::uint32_t> call{is_one_of(t, kFunctionKeys) ? 'f' : 'o', *oid};
        if (!nodes.empty() && is_one_of(nodes.back().name, kCalls)) {
          nodes.back().calls.push_back(call);
        } else {
          into.loose.insert(call);
        }
      }
      if (is_one_of(t, kFunctionKeys)) {
        into.functions.insert(*oid);
        // A call's arguments decide, once read, how it counts.
        if (t == ":funcid" && !nodes.empty() && nodes.back().name == "FUNCEXPR") {
          nodes.back().function = *oid;
        } else {
          into.called.insert(*oid);
        }
      } else if (is_one_of(t, kOperatorKeys)) {
        into.operators.insert(*oid);
      } else {
        into.relations.insert(*oid);
      }
    } else if (t == ":opnos" || type_key(t)) {
      // An oid, or an oid list: "(o 96 97)", or "<>" when empty.
      const bool types = t != ":opnos";
      auto& into_set = types ? into.types : into.operators;
      if (!has_next) return false;
      if (tokens[i + 1] == "<>") {
        ++i;
        continue;
      }
      if (auto oid = oid_of(tokens[i + 1]); oid && types) {
        ++i;
        if (*oid != 0) into_set.insert(*oid);
        if (!nodes.empty() && nodes.back().value_type == 0 && is_one_of(t, kValueTypeKeys))
          nodes.back().value_type = *oid;
        continue;
      }
      if (i + 2 < tokens.size() && tokens[i + 1] == "(" && tokens[i + 2] == "o") {
        i += 3;
        for (; i < tokens.size() && tokens[i] != ")"; ++i) {
          auto oid = oid_of(tokens[i]);
          if (!oid) return false;
          into_set.insert(*oid);
          if (!types) into.loose.insert({'o', *oid});
        }
        if (i >= tokens.size()) return false;
        continue;
      }
      if (!types) return false;
    }
  }
  return (any || !query) && nodes.empty();
}

bool json_builtin(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kJson{
      "to_json",          "to_jsonb",          "array_to_json",     "row_to_json",
      "json_agg*",        "jsonb_agg*",        "json_object_agg*",  "jsonb_object_agg*",
      "json_build_array", "json_build_object", "jsonb_build_array", "jsonb_build_object"};
  return std::ranges::any_of(kJson, [&](std::string_view pattern) { return matches(pattern, name); });
}

bool reads_given_type(std::string_view qualified) {
  static constexpr std::array<std::string_view, 5> kReaders{"pg_catalog.record_in", "pg_catalog.domain_in",
                                                            "pg_catalog.array_in", "pg_catalog.range_in",
                                                            "pg_catalog.multirange_in"};
  return std::ranges::find(kReaders, qualified) != kReaders.end();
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

bool known_free(std::uint32_t oid, std::string_view name, char volatility, bool vouched) {
  if (oid >= kFirstNormalObjectId && !vouched) return false;
  for (std::string_view pattern : kDenied)
    if (matches(pattern, name)) return false;
  if (volatility == 'i' || volatility == 's') return true;
  if (volatility != 'v' || vouched) return false;
  for (std::string_view reads : kVolatileReads)
    if (name == reads) return true;
  return false;
}

std::string known_free_condition() {
  return "((p.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid OR " + vouched_condition() + ") AND " + not_denied("p") +
         " AND NOT (p.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND " + dispatch_condition() +
         ") AND (p.provolatile OPERATOR(pg_catalog.=) ANY ('{i,s}'::pg_catalog.\"char\"[]) OR (p.oid"
         " OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND p.proname OPERATOR(pg_catalog.=) ANY (" +
         text_array(kVolatileReads) + "::pg_catalog.name[]))))";
}

std::string type_name_query(std::uint32_t oid) {
  return "SELECT t.typname, e.oid, t.typcategory OPERATOR(pg_catalog.=) 'A'::pg_catalog.\"char\" AND t.typelem"
         " OPERATOR(pg_catalog.<>) 0::pg_catalog.oid, t.typtype OPERATOR(pg_catalog.=) ANY "
         "('{e,r,m}'::pg_catalog.\"char\"[])"
         " FROM "
         "pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_type e"
         " ON e.oid OPERATOR(pg_catalog.=) t.typelem WHERE t.oid OPERATOR(pg_catalog.=) " +
         std::to_string(oid) + "::pg_catalog.oid";
}

std::string held_versions_query(const std::set<std::uint32_t>& relations, const RelationParts& parts) {
  const std::string eq = " OPERATOR(pg_catalog.=) ANY (";
  // (owner column, table alias and name, the row's own name, the relations it is read for,
  // what else the row gives)
  struct Part {
    std::string_view owner, alias, table, id;
    const std::set<std::uint32_t>* of;
    std::string_view more = "NULL";
  };
  const Part kinds[] = {
      {"c.oid", "c", "pg_class", "NULL", &relations},
      {"a.attrelid", "a", "pg_attribute", "a.attnum", &relations,
       "CASE WHEN a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped AND a.atttypid"
       " OPERATOR(pg_catalog.>=) 10000::pg_catalog.oid THEN a.atttypid::pg_catalog.text END"},
      {"i.indrelid", "i", "pg_index", "i.indexrelid", &relations},
      {"s.stxrelid", "s", "pg_statistic_ext", "s.oid", &relations},
      {"w.ev_class", "w", "pg_rewrite", "w.oid", &parts.ruled},
      {"p.polrelid", "p", "pg_policy", "p.oid", &parts.secured},
      {"h.inhparent", "h", "pg_inherits", "h.inhrelid", &parts.parents},
      {"k.conrelid", "k", "pg_constraint", "k.oid", &parts.checked},
  };
  std::string out;
  for (const Part& part : kinds) {
    std::set<std::uint32_t> of;
    std::ranges::set_intersection(*part.of, relations, std::inserter(of, of.end()));
    if (of.empty()) continue;
    const std::string a(part.alias);
    out += (out.empty() ? "" : " UNION ALL ") + std::string("SELECT 'v', ") + std::string(part.owner) + ", " + a +
           ".xmin::pg_catalog.text, '" + a + "', " + std::string(part.id) + "::pg_catalog.text, " +
           std::string(part.more) + " FROM pg_catalog." + std::string(part.table) + " " + a + " WHERE " +
           std::string(part.owner) + eq + oid_array(of) + ")";
  }
  return out;
}

std::string type_versions_query(const std::set<std::uint32_t>& types) {
  std::set<std::uint32_t> user;
  for (std::uint32_t oid : types)
    if (oid >= kFirstNormalObjectId) user.insert(oid);
  if (user.empty()) return {};
  const std::string of = oid_array(user);
  const std::string eq = " OPERATOR(pg_catalog.=) ANY (" + of + ")";
  return "SELECT 'v', t.oid, t.xmin::pg_catalog.text, 'T', NULL::pg_catalog.text, NULL FROM pg_catalog.pg_type t"
         " WHERE t.oid" +
         eq +
         " UNION ALL SELECT 'v', k.contypid, k.xmin::pg_catalog.text, 'D', k.oid::pg_catalog.text, NULL FROM"
         " pg_catalog.pg_constraint k WHERE k.contypid" +
         eq +
         " UNION ALL SELECT 'v', k.castsource, k.xmin::pg_catalog.text, 'K', k.oid::pg_catalog.text, NULL FROM"
         " pg_catalog.pg_cast k WHERE k.castsource" +
         eq;
}

std::string code_versions_query(const std::set<std::uint32_t>& functions, const std::set<std::uint32_t>& operators) {
  std::vector<std::string> parts;
  if (!functions.empty())
    parts.push_back("SELECT 'f', p.oid, p.xmin::pg_catalog.text FROM pg_catalog.pg_proc p WHERE p.oid"
                    " OPERATOR(pg_catalog.=) ANY (" +
                    oid_array(functions) + ")");
  if (!operators.empty())
    parts.push_back(
        "SELECT 'o', x.oid, x.xmin::pg_catalog.text OPERATOR(pg_catalog.||) '/' OPERATOR(pg_catalog.||)"
        " COALESCE(xp.xmin::pg_catalog.text, '') FROM pg_catalog.pg_operator x LEFT JOIN pg_catalog.pg_proc xp"
        " ON xp.oid OPERATOR(pg_catalog.=) x.oprcode WHERE x.oid OPERATOR(pg_catalog.=) ANY (" +
        oid_array(operators) + ")");
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " UNION ALL ") + part;
  return out;
}

std::string relation_flags_query(const std::set<std::uint32_t>& relations, bool held) {
  return "SELECT c.oid, c.relkind::pg_catalog.text, c.relrowsecurity, c.relhasrules, c.relhassubclass,"
         " c.relchecks OPERATOR(pg_catalog.>) 0::pg_catalog.int2, NOT (c.relam OPERATOR(pg_catalog.=) ANY"
         " ('{0,2}'::pg_catalog.oid[])), CASE WHEN c.relkind OPERATOR(pg_catalog.=) ANY "
         "('{r,p,v}'::pg_catalog.\"char\"[])"
         " THEN " +
         concat({"pg_catalog.quote_ident(n.nspname)", "'.'", "pg_catalog.quote_ident(c.relname)"}) + " END, " +
         std::string(held ? "true"
                          : "EXISTS (SELECT 1 FROM pg_catalog.pg_locks l WHERE l.locktype OPERATOR(pg_catalog.=)"
                            " 'relation'::pg_catalog.text AND l.pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid()"
                            " AND l.relation OPERATOR(pg_catalog.=) c.oid AND l.granted)") +
         " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON"
         " n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) ANY (" +
         oid_array(relations) + ")";
}

std::string walk_query(const TreeCalls& calls, const RelationParts& parts) {
  const std::string rels = oid_array(calls.relations);
  const auto some = [](const std::set<std::uint32_t>& set) { return !set.empty(); };
  std::set<std::uint32_t> all = calls.types;
  all.insert(calls.linked.begin(), calls.linked.end());
  const std::string types = oid_array(all);
  const bool r = !calls.relations.empty();
  const bool t = !all.empty();
  // Each part is a look-up by index; parts with nothing to look up are left out, so that
  // the server plans no more than it needs.
  auto joined = [](const std::vector<std::string>& parts, std::string_view empty) {
    if (parts.empty()) return std::string(empty);
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : " UNION ") + part;
    return out;
  };
  // (kind, oid) rows: functions and operators to judge ('F', 'O'), operator classes,
  // relations and types to look at next ('C', 'r', 't'); trees to read ('x', 0, tree).
  std::vector<std::string> rows;
  // Functions reached, by oid only: their verdicts are looked up apart (most are kept).
  struct Functions {
    std::vector<std::string>& rows;
    void push_back(const std::string& select) {
      rows.push_back("SELECT 'F', f.x, NULL, NULL, NULL, NULL FROM (" + select +
                     ") f(x) WHERE f.x OPERATOR(pg_catalog.<>) 0::pg_catalog.oid");
    }
  } fns{rows};
  if (!calls.classes.empty()) {
    const std::string fams =
        "SELECT c.opcfamily FROM pg_catalog.pg_opclass c WHERE c.oid OPERATOR(pg_catalog.=) ANY (" +
        oid_array(calls.classes) + ")";
    rows.push_back("SELECT 'O', a.amopopr, NULL, NULL, NULL, NULL FROM pg_catalog.pg_amop a WHERE a.amopfamily "
                   "OPERATOR(pg_catalog.=) ANY (" +
                   fams + ") AND a.amopopr OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid");
    fns.push_back("SELECT a.amproc::pg_catalog.oid FROM pg_catalog.pg_amproc a WHERE a.amprocfamily "
                  "OPERATOR(pg_catalog.=) ANY (" +
                  fams + ") AND a.amproc::pg_catalog.oid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid");
  }
  // Operator classes whose user support functions and operators count.
  if (t) {
    rows.push_back("SELECT 'C', g.rngsubopc, NULL, NULL, NULL, NULL FROM pg_catalog.pg_range g WHERE g.rngtypid "
                   "OPERATOR(pg_catalog.=) ANY (" +
                   types + ")");
    rows.push_back("SELECT 'C', c.oid, NULL, NULL, NULL, NULL FROM pg_catalog.pg_opclass c WHERE c.opcintype "
                   "OPERATOR(pg_catalog.=) ANY (" +
                   types + ") AND c.opcintype OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid");
  }
  if (some(parts.indexed))
    rows.push_back("SELECT 'C', x, NULL, NULL, NULL, NULL FROM pg_catalog.pg_index i,"
                   " pg_catalog.unnest(i.indclass::pg_catalog.oid[]) x WHERE i.indrelid OPERATOR(pg_catalog.=) ANY (" +
                   oid_array(parts.indexed) + ") AND x OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid");
  if (some(parts.partitioned))
    rows.push_back(
        "SELECT 'C', x, NULL, NULL, NULL, NULL FROM pg_catalog.pg_partitioned_table p,"
        " pg_catalog.unnest(p.partclass::pg_catalog.oid[]) x WHERE p.partrelid OPERATOR(pg_catalog.=) ANY (" +
        oid_array(parts.partitioned) + ")");
  if (t) {
    fns.push_back("SELECT v.x FROM pg_catalog.pg_type t CROSS JOIN LATERAL (VALUES (t.typinput::pg_catalog.oid),"
                  " (t.typoutput::pg_catalog.oid), (t.typreceive::pg_catalog.oid), (t.typsend::pg_catalog.oid),"
                  " (t.typmodin::pg_catalog.oid), (t.typmodout::pg_catalog.oid), (t.typsubscript::pg_catalog.oid)) v(x)"
                  " WHERE t.oid OPERATOR(pg_catalog.=) ANY (" +
                  types + ")");
    // The casts the server looks up itself while it runs: json and jsonb built-ins turn a
    // value of a type not built in with its cast to json (judged here for every type where the
    // values they are given cannot be told, else by json_reach_query), and text with its cast
    // to text.
    fns.push_back("SELECT k.castfunc FROM pg_catalog.pg_cast k WHERE k.castsource OPERATOR(pg_catalog.=) ANY (" +
                  types + ") AND k.casttarget OPERATOR(pg_catalog.=) ANY (" +
                  std::string(calls.json ? kLookedUpCastTargets : "'{25}'::pg_catalog.oid[]") + ")");
    fns.push_back("SELECT g.rngcanonical::pg_catalog.oid FROM pg_catalog.pg_range g WHERE g.rngtypid "
                  "OPERATOR(pg_catalog.=) ANY (" +
                  types + ")");
    // The planner estimates conditions on a range with its subtype difference: a range
    // that no node names is in no condition.
    if (!calls.types.empty())
      fns.push_back("SELECT g.rngsubdiff::pg_catalog.oid FROM pg_catalog.pg_range g WHERE g.rngtypid "
                    "OPERATOR(pg_catalog.=) ANY (" +
                    oid_array(calls.types) + ")");
    rows.push_back("SELECT v.k, v.x, NULL, NULL, NULL, NULL FROM pg_catalog.pg_type t CROSS JOIN LATERAL"
                   " (VALUES ('r', t.typrelid), ('t', t.typelem), ('t', t.typbasetype)) v(k, x)"
                   " WHERE t.oid OPERATOR(pg_catalog.=) ANY (" +
                   types + ") AND v.x OPERATOR(pg_catalog.>=) 10000::pg_catalog.oid");
    rows.push_back("SELECT 't', g.rngsubtype, NULL, NULL, NULL, NULL FROM pg_catalog.pg_range g WHERE g.rngtypid "
                   "OPERATOR(pg_catalog.=) ANY (" +
                   types + ") AND g.rngsubtype OPERATOR(pg_catalog.>=) 10000::pg_catalog.oid");
    rows.push_back("SELECT 't', g.rngtypid, NULL, NULL, NULL, NULL FROM pg_catalog.pg_range g"
                   " WHERE g.rngmultitypid OPERATOR(pg_catalog.=) ANY (" +
                   types + ")");
    rows.push_back("SELECT 'x', 0, c.conbin::pg_catalog.text, NULL, NULL, NULL FROM pg_catalog.pg_constraint c"
                   " WHERE c.contypid OPERATOR(pg_catalog.=) ANY (" +
                   types + ") AND c.conbin IS NOT NULL");
  }
  if (r) {
    rows.push_back(held_versions_query(calls.relations, parts));
    const std::string writes = calls.writes ? "true" : "false";
    if (some(parts.foreign))
      fns.push_back("SELECT w.fdwhandler FROM pg_catalog.pg_foreign_table ft"
                    " JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) ft.ftserver"
                    " JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw WHERE "
                    "ft.ftrelid OPERATOR(pg_catalog.=) ANY (" +
                    oid_array(parts.foreign) + ")");
    std::vector<std::string> methods;
    if (some(parts.other_method))
      methods.push_back("SELECT c.relam FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY (" +
                        oid_array(parts.other_method) + ")");
    if (some(parts.indexed))
      methods.push_back("SELECT c.relam FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid "
                        "OPERATOR(pg_catalog.=) i.indexrelid"
                        " WHERE i.indrelid OPERATOR(pg_catalog.=) ANY (" +
                        oid_array(parts.indexed) + ") AND c.relam OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid");
    if (!methods.empty())
      fns.push_back("SELECT a.amhandler::pg_catalog.oid FROM pg_catalog.pg_am a WHERE a.amhandler::pg_catalog.oid "
                    "OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid"
                    " AND a.oid OPERATOR(pg_catalog.=) ANY (" +
                    joined(methods, "") + ")");
    if (calls.writes)
      fns.push_back("SELECT g.tgfoid FROM pg_catalog.pg_trigger g WHERE g.tgrelid OPERATOR(pg_catalog.=) ANY (" + rels +
                    ") AND NOT g.tgisinternal AND g.tgenabled OPERATOR(pg_catalog.<>) 'D'::pg_catalog.\"char\"");
    if (some(parts.parents))
      rows.push_back("SELECT 'r', i.inhrelid, NULL, NULL, NULL, NULL FROM pg_catalog.pg_inherits i"
                     " WHERE i.inhparent OPERATOR(pg_catalog.=) ANY (" +
                     oid_array(parts.parents) + ")");
    if (some(parts.ruled))
      rows.push_back("SELECT CASE WHEN w.ev_class OPERATOR(pg_catalog.<) 16384::pg_catalog.oid THEN 'b' ELSE 'x' END,"
                     " 0, v.x, NULL, NULL, NULL FROM pg_catalog.pg_rewrite w"
                     " JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) w.ev_class CROSS JOIN LATERAL"
                     " (VALUES (w.ev_action::pg_catalog.text), (w.ev_qual::pg_catalog.text)) v(x)"
                     " WHERE w.ev_class OPERATOR(pg_catalog.=) ANY (" +
                     oid_array(parts.ruled) +
                     ") AND ((c.relkind OPERATOR(pg_catalog.=) 'v'::pg_catalog.\"char\" AND w.ev_type "
                     "OPERATOR(pg_catalog.=) '1'::pg_catalog.\"char\") OR " +
                     writes + ") AND v.x OPERATOR(pg_catalog.<>) '<>'::pg_catalog.text");
    if (some(parts.secured))
      rows.push_back("SELECT 'x', 0, v.x, NULL, NULL, NULL FROM pg_catalog.pg_policy p CROSS JOIN LATERAL"
                     " (VALUES (p.polqual::pg_catalog.text), (p.polwithcheck::pg_catalog.text)) v(x)"
                     " WHERE p.polrelid OPERATOR(pg_catalog.=) ANY (" +
                     oid_array(parts.secured) + ") AND v.x IS NOT NULL");
    if (some(parts.indexed))
      rows.push_back("SELECT 'x', 0, v.x, NULL, NULL, NULL FROM pg_catalog.pg_index i CROSS JOIN LATERAL"
                     " (VALUES (i.indexprs::pg_catalog.text), (i.indpred::pg_catalog.text)) v(x)"
                     " WHERE i.indrelid OPERATOR(pg_catalog.=) ANY (" +
                     oid_array(parts.indexed) + ") AND v.x IS NOT NULL");
    rows.push_back("SELECT 'x', 0, s.stxexprs::pg_catalog.text, NULL, NULL, NULL FROM pg_catalog.pg_statistic_ext s"
                   " WHERE s.stxrelid OPERATOR(pg_catalog.=) ANY (" +
                   rels + ") AND s.stxexprs IS NOT NULL");
    if (some(parts.checked))
      rows.push_back("SELECT 'x', 0, c.conbin::pg_catalog.text, NULL, NULL, NULL FROM pg_catalog.pg_constraint c"
                     " WHERE c.conrelid OPERATOR(pg_catalog.=) ANY (" +
                     oid_array(parts.checked) + ") AND c.conbin IS NOT NULL");
    if (some(parts.partitioned))
      rows.push_back(
          "SELECT 'x', 0, p.partexprs::pg_catalog.text, NULL, NULL, NULL FROM pg_catalog.pg_partitioned_table p"
          " WHERE p.partrelid OPERATOR(pg_catalog.=) ANY (" +
          oid_array(parts.partitioned) + ") AND p.partexprs IS NOT NULL");
    if (calls.writes)
      rows.push_back("SELECT 'x', 0, d.adbin::pg_catalog.text, NULL, NULL, NULL FROM pg_catalog.pg_attrdef d"
                     " WHERE d.adrelid OPERATOR(pg_catalog.=) ANY (" +
                     rels + ")");
  }
  std::string out;
  for (const std::string& row : rows) out += (out.empty() ? "" : " UNION ALL ") + row;
  return out;
}

std::string facts_query(const std::set<std::uint32_t>& functions, const std::set<std::uint32_t>& operators) {
  return "WITH ops(oid) AS (SELECT pg_catalog.unnest(" + oid_array(operators) +
         ")), fns(oid) AS (SELECT pg_catalog.unnest(" + oid_array(functions) +
         ") UNION SELECT v.x FROM pg_catalog.pg_operator p JOIN ops o ON p.oid OPERATOR(pg_catalog.=) o.oid CROSS JOIN"
         " LATERAL (VALUES (p.oprcode::pg_catalog.oid), (p.oprrest::pg_catalog.oid), (p.oprjoin::pg_catalog.oid)) "
         "v(x)) " +
         function_rows((!functions.empty() && *functions.rbegin() >= kFirstNormalObjectId) ||
                       (!operators.empty() && *operators.rbegin() >= kFirstNormalObjectId)) +
         " UNION ALL " + std::string(kOperatorRows);
}

namespace {

// `parts` joined with the text operator of pg_catalog, each taken as text.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += " OPERATOR(pg_catalog.||) ";
    out += "(";
    out += part;
    out += ")::pg_catalog.text";
  }
  return out;
}

// The schema-qualified name of the pg_proc row `p`.
std::string function_name(std::string_view p) {
  const std::string a(p);
  return "(SELECT " + concat({"n.nspname", "'.'", a + ".proname"}) +
         " FROM pg_catalog.pg_namespace n WHERE n.oid OPERATOR(pg_catalog.=) " + a + ".pronamespace)";
}

// Every function a node tree column `tree` names, as the rows (m[1]) of a lateral join.
std::string tree_functions(std::string_view tree) {
  return "pg_catalog.regexp_matches(" + std::string(tree) +
         "::pg_catalog.text, ':(?:funcid|opfuncid) ([0-9]+)'::pg_catalog.text, 'g'::pg_catalog.text)";
}

}  // namespace

std::string tainted_roots_query() {
  const std::string free = known_free_condition();
  // Built-in types read their input, and built-in ranges compare, with built-ins only.
  const std::string user = "(p.oid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid AND NOT " + vouched_condition() + ")";
  const std::string user_oid = " OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid";
  return "SELECT t.oid, " + concat({"'type '", "t.typname", "' reads its input with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_type t JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=)"
         " t.typinput::pg_catalog.oid WHERE t.oid" +
         user_oid + " AND t.typinput::pg_catalog.oid" + user_oid + " AND " + user + " UNION ALL SELECT t.oid, " +
         concat({"'type '", "t.typname", "' reads its modifiers with '", function_name("p")}) +
         ", true FROM pg_catalog.pg_type t JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=)"
         " t.typmodin::pg_catalog.oid WHERE t.oid" +
         user_oid + " AND t.typmodin::pg_catalog.oid" + user_oid + " AND " + user + " UNION ALL SELECT c.contypid, " +
         concat({"'domain '", "t.typname", "' checks with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) c.contypid"
         " CROSS JOIN LATERAL " +
         tree_functions("c.conbin") +
         " m JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) m[1]::pg_catalog.oid WHERE c.contypid" +
         user_oid + " AND NOT " + free + " UNION ALL SELECT t.oid, " +
         concat({"'domain '", "t.typname", "' has a default computed with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_type t CROSS JOIN LATERAL " + tree_functions("t.typdefaultbin") +
         " m JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) m[1]::pg_catalog.oid WHERE t.oid" + user_oid +
         " AND t.typdefaultbin IS NOT NULL AND NOT " + free + " UNION ALL SELECT g.rngtypid, " +
         concat({"'range type '", "t.typname", "' makes its values canonical with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_range g JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) g.rngtypid"
         " JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) g.rngcanonical::pg_catalog.oid WHERE g.rngtypid" +
         user_oid + " AND " + user + " UNION ALL SELECT g.rngtypid, " +
         concat({"'range type '", "t.typname", "' compares its bounds with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_range g JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) g.rngtypid"
         " JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) g.rngsubopc JOIN pg_catalog.pg_amproc a"
         " ON a.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily JOIN pg_catalog.pg_proc p"
         " ON p.oid OPERATOR(pg_catalog.=) a.amproc::pg_catalog.oid WHERE g.rngtypid" +
         user_oid + " AND a.amproc::pg_catalog.oid" + user_oid + " AND " + user +
         // A value of a type with such a cast runs it wherever the server looks the cast up
         // itself while a literal is parsed: a domain's check that turns a value of it into
         // json, for one (so only where some user domain has a constraint).
         " UNION ALL SELECT k.castsource, " +
         concat({"'type '", "t.typname", "' casts to '", "r.typname", "' with '", function_name("p")}) +
         ", false FROM pg_catalog.pg_cast k JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) k.castsource"
         " JOIN pg_catalog.pg_type r ON r.oid OPERATOR(pg_catalog.=) k.casttarget JOIN pg_catalog.pg_proc p"
         " ON p.oid OPERATOR(pg_catalog.=) k.castfunc WHERE k.castsource" +
         user_oid + " AND k.casttarget OPERATOR(pg_catalog.=) ANY (" + std::string(kLookedUpCastTargets) +
         ") AND NOT " + free +
         " AND EXISTS (SELECT 1 FROM pg_catalog.pg_constraint dk WHERE dk.contypid OPERATOR(pg_catalog.>=)"
         " 16384::pg_catalog.oid)";
}

std::string user_input_query(bool literal) {
  const std::string user = " OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid";
  // Without a literal only the modifiers' input: fewer catalogs for a new session to read.
  if (!literal)
    return "SELECT pg_catalog.string_agg(" + concat({"'m'", "t.typmodin::pg_catalog.oid", "':'", "p.xmin"}) +
           ", ','::pg_catalog.text) FROM pg_catalog.pg_type t JOIN pg_catalog.pg_proc p ON p.oid"
           " OPERATOR(pg_catalog.=) t.typmodin::pg_catalog.oid WHERE t.oid" +
           user + " AND t.typmodin::pg_catalog.oid" + user;
  const std::string ranged = "t.typtype OPERATOR(pg_catalog.=) ANY ('{d,r,m}'::pg_catalog.\"char\"[]) AND NOT v.m";
  return "SELECT pg_catalog.string_agg(CASE WHEN f.x IS NULL THEN '*'::pg_catalog.text ELSE " +
         concat({"CASE WHEN f.m THEN 'm' ELSE '' END", "f.x", "':'", "p.xmin"}) +
         " END, ','::pg_catalog.text) FROM (SELECT CASE WHEN " + ranged +
         " THEN NULL ELSE v.x END, v.m FROM pg_catalog.pg_type t CROSS JOIN LATERAL (VALUES"
         " (t.typinput::pg_catalog.oid, false), (t.typmodin::pg_catalog.oid, true)) v(x, m) WHERE t.oid" +
         user + " AND (v.x" + user + " OR (" + ranged +
         ")) UNION SELECT CASE WHEN k.castfunc OPERATOR(pg_catalog.<) 16384::pg_catalog.oid THEN NULL ELSE k.castfunc"
         " END, false FROM pg_catalog.pg_cast k WHERE k.castsource" +
         user +
         " AND k.castfunc OPERATOR(pg_catalog.<>) 0::pg_catalog.oid AND k.casttarget OPERATOR(pg_catalog.=) ANY (" +
         std::string(kLookedUpCastTargets) +
         ")) f(x, m) LEFT JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) f.x";
}

std::string user_input_functions_query() {
  const std::string user = " OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid";
  return "SELECT pg_catalog.string_agg(CASE WHEN p.oid IS NULL THEN '*'::pg_catalog.text ELSE " +
         concat({"CASE WHEN f.m THEN 'm' ELSE '' END", "f.x", "':'", "p.xmin"}) +
         " END, ','::pg_catalog.text) FROM (SELECT v.x, v.m FROM pg_catalog.pg_type t CROSS JOIN LATERAL (VALUES"
         " (t.typinput::pg_catalog.oid, false), (t.typmodin::pg_catalog.oid, true)) v(x, m) WHERE t.oid" +
         user + " AND v.x" + user +
         " UNION SELECT m[1]::pg_catalog.oid, false FROM pg_catalog.pg_constraint c CROSS JOIN LATERAL " +
         tree_functions("c.conbin") + " m WHERE c.contypid" + user +
         " UNION SELECT m[1]::pg_catalog.oid, false FROM pg_catalog.pg_type t CROSS JOIN LATERAL " +
         tree_functions("t.typdefaultbin") + " m WHERE t.oid" + user +
         " AND t.typdefaultbin IS NOT NULL UNION SELECT g.rngcanonical::pg_catalog.oid, false FROM pg_catalog.pg_range "
         "g"
         " WHERE g.rngtypid" +
         user +
         " AND g.rngcanonical::pg_catalog.oid OPERATOR(pg_catalog.<>) 0::pg_catalog.oid UNION SELECT"
         " a.amproc::pg_catalog.oid, false FROM pg_catalog.pg_range g JOIN pg_catalog.pg_opclass c ON c.oid"
         " OPERATOR(pg_catalog.=) g.rngsubopc JOIN pg_catalog.pg_amproc a ON a.amprocfamily OPERATOR(pg_catalog.=)"
         " c.opcfamily WHERE g.rngtypid" +
         user + " AND a.amproc::pg_catalog.oid" + user +
         " UNION SELECT k.castfunc, false FROM pg_catalog.pg_cast k WHERE k.castsource" + user +
         " AND k.castfunc OPERATOR(pg_catalog.<>) 0::pg_catalog.oid AND k.casttarget OPERATOR(pg_catalog.=) ANY (" +
         std::string(kLookedUpCastTargets) +
         ")) f(x, m) LEFT JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) f.x";
}

std::string free_functions_query(const std::set<std::uint32_t>& functions) {
  return "SELECT p.oid, p.xmin::pg_catalog.text, " + known_free_condition() +
         " FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.=) ANY (" + oid_array(functions) + ")";
}

std::string event_triggers_exist_query() {
  return "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_event_trigger e WHERE e.evtenabled OPERATOR(pg_catalog.<>)"
         " 'D'::pg_catalog.\"char\")";
}

std::string event_triggers_query() {
  return "SELECT 0::pg_catalog.oid, " +
         concat({"'What this statement calls cannot be judged: event trigger '", "e.evtname", "' would run '",
                 function_name("p"), "' while it is judged.'"}) +
         " FROM pg_catalog.pg_event_trigger e JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) e.evtfoid"
         " WHERE e.evtenabled OPERATOR(pg_catalog.<>) 'D'::pg_catalog.\"char\" AND e.evtevent OPERATOR(pg_catalog.=)"
         " ANY ('{ddl_command_start,ddl_command_end}'::pg_catalog.name[]) AND (e.evttags IS NULL OR"
         " e.evttags::pg_catalog.text[] OPERATOR(pg_catalog.&&) '{CREATE VIEW,CREATE FUNCTION}'::pg_catalog.text[])";
}

bool SettingValues::is(std::string_view name, std::string_view value) const {
  for (std::size_t i = 0; i < kReadSettings.size(); ++i)
    if (kReadSettings[i] == name) return values[i].has_value() && *values[i] == value;
  return false;
}

bool SettingValues::has(std::string_view name) const {
  for (std::size_t i = 0; i < kReadSettings.size(); ++i)
    if (kReadSettings[i] == name) return values[i].has_value();
  return false;
}

namespace {

// Whether the setting is there and is not `value`.
bool set_but(const SettingValues& v, std::string_view name, std::string_view value) {
  return v.has(name) && !v.is(name, value);
}

// The statement's text reaches the server once, as a parameter (which every log holds as
// often as the statement's own run would, and pg_stat_statements never), and the view of it
// is created by a block: no statement the judge sends is one that log_statement = ddl or mod
// logs, and what log_statement = all, durations and samples log of the judge's statements
// holds no literal of the statement. pg_stat_statements with track = all keeps the nested
// statement that creates the view with its text as it is; tracked at the top level, it keeps
// the judge's own statements only (the statement in the view's, for one, which it keeps
// normalised where it tracks no utility statement). Whether a transaction's statements are
// all logged is drawn when it begins, so no setting within it undoes that.
constexpr std::array<KeptSetting, 6> kKeptSettings{{
    {"log_statement", "none", [](const SettingValues& v) { return v.is("log_statement", "all"); },
     "in the server's log (log_statement is all)", false},
    {"log_min_duration_statement", "-1",
     [](const SettingValues& v) { return set_but(v, "log_min_duration_statement", "-1"); },
     "in the server's log (log_min_duration_statement is set)", false},
    {"log_min_duration_sample", "-1",
     [](const SettingValues& v) {
       return set_but(v, "log_min_duration_sample", "-1") && set_but(v, "log_statement_sample_rate", "0");
     },
     "in the server's log (log_min_duration_sample is set)", false},
    {"log_transaction_sample_rate", "",
     [](const SettingValues& v) { return set_but(v, "log_transaction_sample_rate", "0"); },
     "in the server's log (log_transaction_sample_rate is not 0)", false},
    {"pg_stat_statements.track", "none",
     [](const SettingValues& v) {
       return v.is("pg_stat_statements.track", "all") && set_but(v, "pg_stat_statements.track_utility", "off");
     },
     "in the server's statistics (pg_stat_statements.track is all)"},
    {"pg_stat_statements.track", "none",
     [](const SettingValues& v) { return set_but(v, "pg_stat_statements.track", "none"); },
     "in the server's statistics (pg_stat_statements.track is not none)", false},
}};
static_assert(kKeptSettingsColumns == kReadSettings.size() + kKeptSettings.size());

}  // namespace

std::span<const KeptSetting> kept_settings() { return kKeptSettings; }

std::string kept_settings_columns(int server_version) {
  std::string out;
  for (std::string_view name : kReadSettings) {
    out += (out.empty() ? "" : ", ") + std::string("pg_catalog.current_setting('") + std::string(name) +
           "'::pg_catalog.text, true)";
  }
  for (const KeptSetting& setting : kKeptSettings) {
    if (setting.quiet.empty()) {
      out += ", false";
    } else if (server_version >= 150000) {
      out += ", pg_catalog.has_parameter_privilege('" + std::string(setting.name) +
             "'::pg_catalog.text, 'SET'::pg_catalog.text)";
    } else {
      out += ", pg_catalog.current_setting('is_superuser'::pg_catalog.text) OPERATOR(pg_catalog.=) "
             "'on'::pg_catalog.text";
    }
  }
  return out;
}

bool utility_text_unkept(const SettingValues& v) {
  // A statement that fails is logged with its error from log_min_error_statement's level
  // on; without the extension, nothing is tracked.
  return v.is("log_statement", "none") && v.is("log_min_duration_statement", "-1") &&
         (v.is("log_min_duration_sample", "-1") || v.is("log_statement_sample_rate", "0")) &&
         v.is("log_transaction_sample_rate", "0") &&
         (v.is("log_min_error_statement", "log") || v.is("log_min_error_statement", "fatal") ||
          v.is("log_min_error_statement", "panic")) &&
         ((!v.has("pg_stat_statements.track") && !v.has("pg_stat_statements.track_utility")) ||
          v.is("pg_stat_statements.track", "none") || v.is("pg_stat_statements.track_utility", "off"));
}

std::string quiet_statement(std::span<const KeptSetting* const> settings) {
  std::string out;
  for (const KeptSetting* setting : settings) {
    out += out.empty() ? "SELECT " : ", ";
    out += "pg_catalog.set_config('" + std::string(setting->name) + "'::pg_catalog.text, '" +
           std::string(setting->quiet) + "'::pg_catalog.text, true)";
  }
  return out;
}

std::optional<std::string> literals_as_parameters(std::string_view sql, SqlSyntax syntax, std::size_t first,
                                                  std::size_t& count) {
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  count = 0;
  for (const SqlToken& token : *tokens) {
    if (token.kind != SqlTokenKind::String) continue;
    const std::string_view raw = sql.substr(token.start_byte, token.end_byte - token.start_byte);
    const char c = raw.empty() ? '\0' : raw[0];
    const bool unknown = c == '\'' || c == '$' || ((c == 'e' || c == 'E') && raw.size() > 1 && raw[1] == '\'') ||
                         ((c == 'u' || c == 'U') && raw.size() > 2 && raw[1] == '&' && raw[2] == '\'');
    if (!unknown) continue;
    out += sql.substr(at, token.start_byte - at);
    out += " $" + std::to_string(first + ++count) + " ";
    at = token.end_byte;
  }
  out += sql.substr(at);
  return out;
}

bool has_literal(std::string_view sql, SqlSyntax syntax) {
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return true;
  for (const SqlToken& token : *tokens)
    if (token.kind == SqlTokenKind::String) return true;
  return false;
}

bool pseudo_type(std::uint32_t oid) noexcept {
  // (the server's catalog numbers: record and its array, cstring and its array, any, anyarray,
  // void, trigger, language_handler, internal, anyelement, anynonarray, anyenum,
  // fdw_handler, index_am_handler, tsm_handler, table_am_handler, event_trigger, anyrange,
  // anymultirange, anycompatible and its kin, pg_ddl_command, unknown)
  static constexpr std::uint32_t kPseudo[] = {2249, 2287, 2275, 1263, 2276, 2277, 2278, 2279, 2280,
                                              2281, 2283, 2776, 3500, 3115, 325,  3310, 269,  3838,
                                              3831, 4537, 4538, 5077, 5078, 5079, 5080, 32,   705};
  return std::ranges::find(kPseudo, oid) != std::end(kPseudo);
}

bool has_constant(std::string_view sql, SqlSyntax syntax) {
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return true;
  for (const SqlToken& token : *tokens)
    if (token.kind == SqlTokenKind::String || token.kind == SqlTokenKind::Number) return true;
  return false;
}

namespace {

// The types that reach one of `roots` (taint(oid, root)): see tainted_names_query.
std::string taint(const std::set<std::uint32_t>& roots) {
  const std::string eq = " OPERATOR(pg_catalog.=) ";
  // The numbers of the trees user domains check and fill their defaults with: every type
  // such a tree names (a cast to a domain, NULL::c given to a built-in that fills a row)
  // is among them, with other numbers (positions, constants) that name no tainted type or
  // make a domain count at worst.
  auto numbers = [](std::string_view tree) {
    return "pg_catalog.regexp_matches(" + std::string(tree) +
           "::pg_catalog.text, '[0-9]{5,10}'::pg_catalog.text, 'g'::pg_catalog.text)";
  };
  return "WITH RECURSIVE refs(oid, ref) AS (SELECT k.contypid, m[1]::pg_catalog.int8 FROM pg_catalog.pg_constraint k"
         " CROSS JOIN LATERAL " +
         numbers("k.conbin") +
         " m WHERE k.contypid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid AND k.conbin IS NOT NULL"
         " UNION SELECT t.oid, m[1]::pg_catalog.int8 FROM pg_catalog.pg_type t CROSS JOIN LATERAL " +
         numbers("t.typdefaultbin") +
         " m WHERE t.oid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid AND t.typdefaultbin IS NOT NULL),"
         " taint(oid, root) AS (SELECT x, x FROM pg_catalog.unnest(" +
         oid_array(roots) +
         ") x UNION SELECT u.oid, x.root FROM taint x CROSS JOIN LATERAL ("
         "SELECT d.oid FROM pg_catalog.pg_type d WHERE d.typbasetype" +
         eq +
         "x.oid"
         " UNION ALL SELECT a.oid FROM pg_catalog.pg_type a WHERE a.typelem" +
         eq +
         "x.oid"
         " UNION ALL SELECT c.reltype FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid" +
         eq +
         "a.attrelid"
         " WHERE a.atttypid" +
         eq +
         "x.oid AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped AND c.reltype"
         " OPERATOR(pg_catalog.<>) 0::pg_catalog.oid"
         " UNION ALL SELECT g.rngtypid FROM pg_catalog.pg_range g WHERE g.rngsubtype" +
         eq +
         "x.oid"
         " UNION ALL SELECT g.rngmultitypid FROM pg_catalog.pg_range g WHERE g.rngtypid" +
         eq +
         "x.oid"
         " UNION ALL SELECT r.oid FROM refs r WHERE r.ref" +
         eq + "x.oid::pg_catalog.int8) u(oid))";
}

}  // namespace

std::string tainted_names_query(const std::set<std::uint32_t>& roots) {
  const std::string eq = " OPERATOR(pg_catalog.=) ";
  return taint(roots) +
         " SELECT t.typname::pg_catalog.text, false, x.root FROM taint x JOIN pg_catalog.pg_type t ON t.oid" + eq +
         "x.oid"
         " UNION SELECT c.relname::pg_catalog.text, false, x.root FROM taint x JOIN pg_catalog.pg_attribute a"
         " ON a.atttypid" +
         eq + "x.oid JOIN pg_catalog.pg_class c ON c.oid" + eq +
         "a.attrelid WHERE a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2"
         " UNION SELECT p.proname::pg_catalog.text, false, x.root FROM taint x JOIN pg_catalog.pg_proc p"
         " ON x.oid" +
         eq + "p.prorettype OR x.oid" + eq + "ANY (p.proargtypes::pg_catalog.oid[]) OR x.oid" + eq +
         "ANY (p.proallargtypes)"
         " UNION SELECT o.oprname::pg_catalog.text, true, x.root FROM taint x JOIN pg_catalog.pg_operator o"
         " ON x.oid" +
         eq + "ANY (ARRAY[o.oprleft, o.oprright, o.oprresult])";
}

std::string runtime_types_query() {
  // anyarray, anyelement, anynonarray, anyenum, anyrange, anymultirange, "any" and the
  // anycompatible family: a value of one has the type it has when the statement runs.
  return "WITH RECURSIVE r(oid) AS (SELECT t.oid FROM pg_catalog.pg_type t WHERE t.typtype OPERATOR(pg_catalog.=)"
         " 'p'::pg_catalog.\"char\" AND t.oid OPERATOR(pg_catalog.=) ANY"
         " ('{2276,2277,2283,2776,3500,3831,4537,4538,5077,5078,5079,5080}'::pg_catalog.oid[]) UNION SELECT u.oid"
         " FROM r CROSS JOIN LATERAL (SELECT c.reltype FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON"
         " c.oid OPERATOR(pg_catalog.=) a.attrelid WHERE a.atttypid OPERATOR(pg_catalog.=) r.oid AND a.attrelid"
         " OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND"
         " c.reltype OPERATOR(pg_catalog.<>) 0::pg_catalog.oid UNION ALL SELECT t.oid FROM pg_catalog.pg_type t WHERE"
         " t.typelem OPERATOR(pg_catalog.=) r.oid AND t.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND"
         " t.typcategory OPERATOR(pg_catalog.=) 'A'::pg_catalog.\"char\") u(oid)) SELECT r.oid FROM r";
}

std::string json_reach_query(const std::set<std::uint32_t>& types) {
  const std::string eq = " OPERATOR(pg_catalog.=) ";
  return "WITH RECURSIVE j(t) AS (SELECT pg_catalog.unnest(" + oid_array(types) +
         ") UNION SELECT n.x FROM j JOIN pg_catalog.pg_type y ON y.oid" + eq +
         "j.t CROSS JOIN LATERAL (SELECT y.typbasetype UNION ALL SELECT y.typelem UNION ALL SELECT a.atttypid FROM"
         " pg_catalog.pg_attribute a WHERE a.attrelid" +
         eq +
         "y.typrelid AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped UNION ALL SELECT"
         " g.rngsubtype FROM pg_catalog.pg_range g WHERE g.rngtypid" +
         eq + "y.oid UNION ALL SELECT g.rngtypid FROM pg_catalog.pg_range g WHERE g.rngmultitypid" + eq +
         "y.oid) n(x) WHERE n.x OPERATOR(pg_catalog.<>) 0::pg_catalog.oid) SELECT CASE WHEN y.oid IS NULL OR"
         " (y.typtype" +
         eq +
         "'p'::pg_catalog.\"char\" AND y.oid OPERATOR(pg_catalog.<>) 705::pg_catalog.oid) THEN 'p' ELSE 't' END,"
         " j.t FROM j LEFT JOIN pg_catalog.pg_type y ON y.oid" +
         eq + "j.t UNION ALL SELECT 'F', k.castfunc FROM pg_catalog.pg_cast k JOIN j ON k.castsource" + eq +
         "j.t WHERE k.casttarget" + eq +
         "ANY ('{114,3802}'::pg_catalog.oid[]) AND k.castfunc OPERATOR(pg_catalog.<>) 0::pg_catalog.oid";
}

std::string runtime_reach_query() {
  const std::string user = " OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid";
  return "SELECT p.oid, " + concat({"n.nspname", "'.'", "p.proname"}) +
         " FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace"
         " WHERE p.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT t.typoutput::pg_catalog.oid FROM pg_catalog.pg_type t"
         " WHERE t.oid" +
         user + " UNION SELECT k.castfunc FROM pg_catalog.pg_cast k WHERE k.castsource" + user +
         " AND k.casttarget OPERATOR(pg_catalog.=) ANY (" + std::string(kLookedUpCastTargets) +
         ") UNION SELECT a.amproc::pg_catalog.oid FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_amproc a ON"
         " a.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily WHERE c.opcdefault AND c.opcintype" +
         user +
         " UNION SELECT o.oprcode::pg_catalog.oid FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_amop m ON"
         " m.amopfamily OPERATOR(pg_catalog.=) c.opcfamily JOIN pg_catalog.pg_operator o ON o.oid"
         " OPERATOR(pg_catalog.=) m.amopopr WHERE c.opcdefault AND c.opcintype" +
         user + " UNION SELECT g.rngcanonical::pg_catalog.oid FROM pg_catalog.pg_range g WHERE g.rngtypid" + user +
         " UNION SELECT g.rngsubdiff::pg_catalog.oid FROM pg_catalog.pg_range g WHERE g.rngtypid" + user +
         ")) AND NOT " + known_free_condition() + " ORDER BY p.oid LIMIT 1";
}

std::string tainted_types_query(const std::set<std::uint32_t>& roots) {
  return taint(roots) + " SELECT x.oid, x.root FROM taint x";
}

std::optional<std::string> tainted_reach(std::string_view sql, SqlSyntax syntax, const std::vector<Tainted>& tainted) {
  if (tainted.empty()) return std::nullopt;
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return tainted.front().sentence;
  bool literal = false;
  for (const SqlToken& token : *tokens)
    if (token.kind == SqlTokenKind::String) literal = true;
  auto named = [](std::string_view word, std::string_view name) {
    constexpr std::size_t kNameBytes = 63;
    if (word.size() > kNameBytes && name.size() >= kNameBytes - 3) return word.starts_with(name);
    return word == name;
  };
  for (const SqlToken& token : *tokens) {
    if (token.kind != SqlTokenKind::Word) continue;
    const std::string_view raw = sql.substr(token.start_byte, token.end_byte - token.start_byte);
    if (literal && raw.size() > 2 && (raw[0] == 'U' || raw[0] == 'u') && raw[1] == '&') return tainted.front().sentence;
    const std::string word = token.quote == SqlQuoteStyle::None ? core::text::ascii_lower(token.value) : token.value;
    for (const Tainted& t : tainted)
      if ((literal || t.modifier) && !t.is_operator && named(word, t.name)) return t.sentence;
  }
  // An operator is named as the server reads operators: the longest run of operator
  // characters (the tokenizer splits them more finely), or the run without the '+' and '-'
  // at its end, which the server reads as operators of their own.
  auto op_char = [](char c) { return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; };
  auto reaches = [&](std::string_view run) -> std::optional<std::string> {
    // The server reads "!=" as "<>".
    if (run == "!=") run = "<>";
    for (std::string_view op = run; !op.empty(); op.remove_suffix(1)) {
      for (const Tainted& t : tainted)
        if ((literal || t.modifier) && t.is_operator &&
            (op == t.name || (op.size() < run.size() && t.name.size() == 1 &&
                              run.substr(op.size()).find(t.name) != std::string_view::npos)))
          return t.sentence;
      if (op.back() != '+' && op.back() != '-') break;
    }
    return std::nullopt;
  };
  std::size_t run_start = 0;
  std::size_t run_end = 0;
  for (const SqlToken& token : *tokens) {
    const std::string_view text = sql.substr(token.start_byte, token.end_byte - token.start_byte);
    const bool ops = (token.kind == SqlTokenKind::Operator || token.kind == SqlTokenKind::Equals) && !text.empty() &&
                     std::all_of(text.begin(), text.end(), op_char);
    if (ops && run_end == token.start_byte && run_end > run_start) {
      run_end = token.end_byte;
      continue;
    }
    if (run_end > run_start)
      if (auto sentence = reaches(sql.substr(run_start, run_end - run_start))) return sentence;
    run_start = run_end = ops ? token.start_byte : 0;
    if (ops) run_end = token.end_byte;
  }
  if (run_end > run_start)
    if (auto sentence = reaches(sql.substr(run_start, run_end - run_start))) return sentence;
  return std::nullopt;
}

std::string_view body_text(std::string_view sql, SqlSyntax syntax) {
  auto tokens = script_parser::tokens(sql, syntax);
  if (!tokens) return {};
  const SqlToken* first = nullptr;
  const SqlToken* last = nullptr;
  std::size_t semicolons = 0;
  for (const SqlToken& token : *tokens) {
    if (token.is_trivia()) continue;
    if (token.kind == SqlTokenKind::Semicolon) {
      ++semicolons;
      continue;
    }
    // Anything after a semicolon is a second statement.
    if (semicolons > 0) return {};
    if (first == nullptr) first = &token;
    last = &token;
  }
  if (first == nullptr) return {};
  if (first->kind != SqlTokenKind::LeftParen) {
    if (first->kind != SqlTokenKind::Word || first->quote != SqlQuoteStyle::None) return {};
    const std::string word = core::text::ascii_lower(first->value);
    constexpr std::string_view kBodies[] = {"select", "values", "table", "with", "insert", "update", "delete", "merge"};
    bool known = false;
    for (std::string_view body : kBodies) known = known || word == body;
    if (!known) return {};
  }
  return sql.substr(0, last->end_byte);
}

std::optional<std::string> write_command(std::string_view body, SqlSyntax syntax) {
  auto tokens = script_parser::tokens(body, syntax);
  if (!tokens) return std::nullopt;
  for (const SqlToken& token : *tokens) {
    if (token.is_trivia()) continue;
    if (token.kind != SqlTokenKind::Word || token.quote != SqlQuoteStyle::None) return std::nullopt;
    const std::string word = core::text::ascii_upper(token.value);
    if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE") return word;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parameters_as_settings(std::string_view body, SqlSyntax syntax, std::size_t count) {
  auto tokens = script_parser::tokens(body, syntax);
  if (!tokens) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  for (const SqlToken& token : *tokens) {
    if (token.kind != SqlTokenKind::Parameter) continue;
    const std::string_view raw = body.substr(token.start_byte, token.end_byte - token.start_byte);
    if (!raw.starts_with('$')) return std::nullopt;
    const auto number = oid_of(raw.substr(1));
    if (!number || *number == 0 || *number > count) return std::nullopt;
    out += body.substr(at, token.start_byte - at);
    out += "(pg_catalog.current_setting('ostrel.parameter_" + std::to_string(*number) + "'::pg_catalog.text))";
    at = token.end_byte;
  }
  out += body.substr(at);
  return out;
}

std::optional<std::vector<std::string>> column_names(std::string_view tree) {
  const std::vector<std::string_view> tokens = tree_tokens(tree);
  // The open nodes, and for the entries of the outermost query's target list their name and
  // whether they are kept apart from the result (resjunk).
  std::vector<std::string_view> nodes;
  std::vector<std::string> names;
  std::optional<std::string> name;
  bool junk = false;
  int queries = 0;
  auto unescaped = [](std::string_view t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      out += t[i];
    }
    return out;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const bool entry = nodes.size() == 2 && nodes[0] == "QUERY" && nodes[1] == "TARGETENTRY";
    if (t == "{") {
      if (i + 1 >= tokens.size()) return std::nullopt;
      nodes.push_back(tokens[++i]);
      if (nodes.size() == 1 && nodes[0] == "QUERY" && ++queries > 1) return std::nullopt;
      if (nodes.size() == 2 && nodes[0] == "QUERY" && nodes[1] == "TARGETENTRY") {
        name.reset();
        junk = false;
      }
    } else if (t == "}") {
      if (nodes.empty()) return std::nullopt;
      if (entry) {
        if (!name) return std::nullopt;
        if (!junk) names.push_back(std::move(*name));
      }
      nodes.pop_back();
    } else if (entry && (t == ":resname" || t == ":resjunk")) {
      if (i + 1 >= tokens.size()) return std::nullopt;
      const std::string_view value = tokens[++i];
      if (t == ":resjunk") {
        junk = value == "true";
      } else {
        name = value == "<>" ? std::string() : unescaped(value);
      }
    }
  }
  if (queries != 1 || !nodes.empty()) return std::nullopt;
  return names;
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

std::optional<bool> BuiltinVerdicts::find_free(std::string_view server, std::uint32_t oid,
                                               std::string_view version) const {
  if (server.empty()) return std::nullopt;
  const std::lock_guard lock(mutex_);
  auto it = free_.find(std::tuple(std::string(server), oid, std::string(version)));
  if (it == free_.end()) return std::nullopt;
  return it->second;
}

void BuiltinVerdicts::keep_free(std::string_view server, std::uint32_t oid, std::string_view version, bool free) {
  if (server.empty()) return;
  const std::lock_guard lock(mutex_);
  free_.insert_or_assign(std::tuple(std::string(server), oid, std::string(version)), free);
}

std::optional<std::set<std::uint32_t>> BuiltinVerdicts::find_runtime_types(std::string_view server) const {
  if (server.empty()) return std::nullopt;
  const std::lock_guard lock(mutex_);
  auto it = runtime_types_.find(server);
  if (it == runtime_types_.end()) return std::nullopt;
  return it->second;
}

void BuiltinVerdicts::forget(std::string_view server) {
  const std::lock_guard lock(mutex_);
  std::erase_if(verdicts_, [&](const auto& entry) { return std::get<0>(entry.first) == server; });
}

void BuiltinVerdicts::keep_runtime_types(std::string_view server, std::set<std::uint32_t> types) {
  if (server.empty()) return;
  const std::lock_guard lock(mutex_);
  runtime_types_.insert_or_assign(std::string(server), std::move(types));
}

BuiltinVerdicts& BuiltinVerdicts::process() {
  static BuiltinVerdicts verdicts;
  return verdicts;
}

}  // namespace ostrel::db::postgres_calls
