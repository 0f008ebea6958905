// What a PostgreSQL statement reaches, as the server resolved it: the functions, operators,
// types and relations named by oid in its parse-analysed tree and in the trees of the
// catalog it leads to (view rules, row-security policies, index expressions and
// predicates, statistics expressions, domain and table checks), and the catalog queries
// that name the first of them not known to be free of effects outside the transaction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/db/script_parser.hpp"

namespace ostrel::db::postgres_calls {

struct TreeCalls {
  std::set<std::uint32_t> functions;
  std::set<std::uint32_t> called;  // the functions a node calls (not reached as a type's I/O)
  // Functions called with constants only, by the oid and regtype constants they were given
  // (a call with any other argument is in `called`).
  std::map<std::uint32_t, std::set<std::uint32_t>> given_types;
  std::set<std::uint32_t> operators;
  std::set<std::uint32_t> types;  // every type a node names (a domain's check, a type's I/O run)
  std::set<std::uint32_t> linked;  // types reached through the catalog, named by no node
  std::set<std::uint32_t> classes;  // operator classes whose user support functions count
  std::set<std::uint32_t> relations;
  bool queries = false;  // at least one plain query (not a utility statement) was read
  bool writes = false;  // a query that inserts, updates, deletes or merges was read
  bool locks_rows = false;  // a query with a row-locking clause (FOR UPDATE, FOR SHARE, ...) was read
  // Every type's casts to json are judged (see json_builtin): a json built-in is reached whose
  // values' types the trees do not tell (see arguments).
  bool json = false;
  // For each function ('f') and operator ('o') a call node names (a function call, an
  // aggregate, a window function, an operator), the types of the values the node hands it: a
  // row built of fields (ROW(...), typed record) by its fields' types, 0 for a value whose type
  // the tree does not give. `loose`: those a node names otherwise (a sort operator, a window's
  // range function) or the catalog leads to (a type's or a cast's function), given values of
  // types no tree tells.
  std::map<std::pair<char, std::uint32_t>, std::set<std::uint32_t>> arguments;
  std::set<std::pair<char, std::uint32_t>> loose;
  // The types (below the first user oid) of values that a node converts (a call, an operator,
  // a comparison, a cast through text), or that a target list hands on: of a statement or a
  // tree of the catalog, not a built-in view's rule, which hands its columns to its reader.
  std::set<std::uint32_t> values;

  bool empty() const noexcept {
    return functions.empty() && operators.empty() && types.empty() && linked.empty() && relations.empty() &&
           classes.empty();
  }
};

// Whether a built-in that runs the code of an object given by value (`qualified`, as its
// verdict names it) reads a value of the type its oid argument names, and nothing else by
// that argument: record_in, domain_in, array_in, range_in and multirange_in. Given that type
// as a constant, such a call is judged by the type.
bool reads_given_type(std::string_view qualified);

// Adds what one node tree (a catalog pg_node_tree column as text) names to `into`. False
// when the text is not such a tree as this reader knows it, when it holds a utility
// statement, or, with `query`, when it holds no query: then it cannot be judged.
// `builtin_rule`: the tree is a built-in view's rule (see TreeCalls::values).
bool read_tree(std::string_view tree, TreeCalls& into, bool query, bool builtin_rule = false);

// The statement the server would parse for `sql`: the statement an EXPLAIN explains (its
// options skipped), else `sql` itself. Empty when nothing can be judged: no statement after
// EXPLAIN, or a text the tokenizer cannot read. `show` is set for a SHOW, which calls
// nothing.
struct JudgedText {
  std::string_view text;
  bool show = false;
};
JudgedText judged_text(std::string_view sql, SqlSyntax syntax);

// Oids from here on are given to objects as they are created: not built-ins.
inline constexpr std::uint32_t kFirstNormalObjectId = 16384;
// Oids below this one are numbered by the server's own catalog sources, so they name the
// same built-in in every installation of one server version; initdb numbers the objects it
// creates from here on, after as many collations as it finds locales.
inline constexpr std::uint32_t kFirstInitdbObjectId = 10000;

// Whether a function, given its catalog row, is known to be free of effects outside the
// transaction: a built-in (oid below 16384) that is not on the deny list (backend signals,
// dblink, server files, configuration reload, log rotation, WAL, backup and replication
// control, notifications, statistics resets, SQL run from a text) and is immutable or
// stable, or volatile and on the list of volatile built-ins that only read. `vouched`: a
// function of an extension from the server's own library folder (a C function of the
// extension's library or an internal one that is a built-in under another name) that
// defines a data type and its operators only (citext, hstore and the like), or is an
// input, output or modifier function of one of the extension's types: taken as a built-in
// when it is immutable or stable.
bool known_free(std::uint32_t oid, std::string_view name, char volatility, bool vouched);

// The catalog rows of what the types, relations and operator classes of `calls` reach one
// step on, each (kind, oid, NULL, NULL, NULL, NULL) for a function or operator to judge
// ('F', 'O') or an operator class, relation or type to look at next ('C', 'r', 't'), or
// ('x', 0, tree, ...) for a node tree to read next. From its types: their input, output,
// modifier and subscript functions, the functions of their casts to text (with `json`, also
// to json and jsonb: see TreeCalls::json), which the server looks up itself while it runs, ranges' canonical functions
// (and difference functions of the ranges named, not linked), the operator classes of ranges' subtypes and of user
// types, domain checks, and as next steps their relations (composite types) and element,
// base and subtypes; from its operator classes: their user support functions and
// operators; from its relations: foreign-data, table and index access handlers of user
// code, their indexes' and partition keys' user operator classes, views' rules,
// row-security policies, index expressions and predicates, statistics expressions, checks
// and partition key expressions (with `writes` also the other rules, column defaults and
// triggers' functions), and as next steps their inheritance children and column types.
// Functions and operators of `calls` are not looked at here: see facts_query.
//
// The rows of facts_query, each (kind, oid, a, b, c, d): ('f', function, schema, name,
// volatility, "v" for a function of an extension vouched for, "d" for a built-in that runs
// the code of a type, relation or function given to it as a value, followed by ':' and the
// version of its pg_proc row), every column after the oid null when there is no such
// function, for `functions` and the functions and estimators of `operators`; ('o',
// operator, the oid of its function or null when there is no such operator, the version of
// the operator's row and its function's as code_versions_query gives it).
std::string facts_query(const std::set<std::uint32_t>& functions, const std::set<std::uint32_t>& operators);

// What the catalog says of the relations of one round: which have indexes, row security,
// rules, inheritance children, checks, partitions, foreign data or another table access
// method; only those parts are looked at.
struct RelationParts {
  std::set<std::uint32_t> indexed, secured, ruled, parents, checked, partitioned, foreign, other_method;
};
// The rows (oid, relkind, row security, rules, children, checks, another access
// method, name to lock, held) of pg_class for `relations`: the name (quoted and qualified)
// of a table, partitioned table or view, null for what cannot be locked (a sequence, a
// materialized view, a foreign table, a row type); whether this session holds a lock on it
// (with `held`, taken to be true: the statement's own parse locks what it names).
std::string relation_flags_query(const std::set<std::uint32_t>& relations, bool held = false);
// The rows ('v', relation, version, part, row, type) of the catalog rows the judge reads of
// `relations`, whose parts are `parts`: its pg_class row, columns, indexes, statistics objects,
// and the rules, policies, inheritance children and checks that `parts` gives it, so that a
// change another transaction commits to one of them is seen (a flag in pg_class that says a
// relation has no rules, policies or checks is changed with a new version of its row; a new
// index is not written into it, so indexes are always read): the version is the row's xmin,
// the part a letter, the row its number among the relation's (null for the pg_class row); the
// type, of a column's row, is the column's type when it is not one of the server's own (from
// oid 10000 on), else null. walk_query returns them for its relations.
std::string held_versions_query(const std::set<std::uint32_t>& relations, const RelationParts& parts);
std::string walk_query(const TreeCalls& calls, const RelationParts& parts);
// The rows ('v', type, version, part, row, NULL), as held_versions_query's, of the catalog rows
// that decide what a value of each of the user types of `types` runs while a statement is
// planned and run: its pg_type row, its domain constraints ('D') and its casts ('K'), so that
// a constraint or cast another transaction adds is seen. Empty when none is a user type.
std::string type_versions_query(const std::set<std::uint32_t>& types);
// The rows (kind 'f' or 'o', oid, version) of `functions` and `operators`: the version of a
// function's pg_proc row, of an operator's pg_operator row with its function's ("x/y"), as
// facts_query gives them with its verdicts. Empty when there are none.
std::string code_versions_query(const std::set<std::uint32_t>& functions, const std::set<std::uint32_t>& operators);

// The catalog rows, each (type, sentence, modifier), of the types whose input runs code not
// known to be free of effects outside the transaction as soon as the server parses a
// literal of them (`modifier`: their type modifier's input, run as soon as the server reads
// the type's name with a modifier): the sentence names the type and its code ("domain d
// checks with public.f"). A type with a cast to text, json or jsonb of such code is one
// too: a domain's check may cast a value of it so.
std::string tainted_roots_query();

// A row (0, sentence) for each enabled event trigger that the judge's own statement fires.
std::string event_triggers_query();
// One row: whether any event trigger is enabled (most databases have none).
std::string event_triggers_exist_query();

// The server settings that decide what its log and statistics keep of the judge's
// statements; SettingValues holds them, in this order, as the server gives them (none: a
// setting it does not have, such as pg_stat_statements' without the extension loaded).
inline constexpr std::array<std::string_view, 8> kReadSettings{"log_statement",
                                                               "log_min_duration_statement",
                                                               "log_min_duration_sample",
                                                               "log_statement_sample_rate",
                                                               "log_transaction_sample_rate",
                                                               "log_min_error_statement",
                                                               "pg_stat_statements.track",
                                                               "pg_stat_statements.track_utility"};
struct SettingValues {
  std::array<std::optional<std::string>, kReadSettings.size()> values;
  // Whether the setting is `value` (false for one the server does not have).
  bool is(std::string_view name, std::string_view value) const;
  bool has(std::string_view name) const;
};

// A server setting under which the judge's own statements would be kept in the server's log
// or statistics: `keeps` is true when they would be. Setting `name` to `quiet` for the
// judge's own statements keeps them out (empty: no setting within the judge's transaction
// does). `needed`: what would be kept holds the statement's text as it is, its constants
// not taken out (statistics of nested statements), so a statement with a constant (see
// has_constant) is not judged where the role may not set it; else it is set where the role
// may, and the judge's own statements (which hold no literal of the statement: its text
// reaches the server once, as a parameter, logged as the statement itself would be) are kept
// where it may not. `where` names the place and the setting in a sentence.
struct KeptSetting {
  std::string_view name;
  std::string_view quiet;
  bool (*keeps)(const SettingValues&) = nullptr;
  std::string_view where;
  bool needed = true;
};
std::span<const KeptSetting> kept_settings();

// The columns kept_settings reads: one for each of kReadSettings, its value, then one for
// each of kept_settings, in order: whether the connected role may set it (its SET privilege
// from PostgreSQL 15 on, before that being a superuser; never one without a quiet value).
std::string kept_settings_columns(int server_version);
inline constexpr std::size_t kKeptSettingsColumns = kReadSettings.size() + 6;

// Whether no setting keeps the text of a utility statement sent on its own (no statement
// logged by log_statement, for its duration, by a sample or with its error, none kept by
// pg_stat_statements tracking utility statements): then the statement's view may be created
// with its text, which no log or statistics then holds.
bool utility_text_unkept(const SettingValues& settings);

// The statement that sets each of `settings` to its quiet value until the end of the
// transaction or savepoint it runs in.
std::string quiet_statement(std::span<const KeptSetting* const> settings);

// Whether the statement holds a string literal (or cannot be read: then it is taken to).
bool has_literal(std::string_view sql, SqlSyntax syntax);

// Whether a type is one of the server's pseudo-types (record, void, anyarray, ...) or an
// array of one: no relation's column can be of it.
bool pseudo_type(std::uint32_t oid) noexcept;

// Whether the statement holds a constant, a string or a number (or cannot be read).
bool has_constant(std::string_view sql, SqlSyntax syntax);

// One row: what tainted_roots_query may name a user type for, joined with ',' (null for
// nothing: most databases): "*" for a user domain, range, or a cast to text, json or jsonb of a
// built-in function; "oid:xmin" for the input function from oid 16384 on of a user type, or
// the function of its cast to text, json or jsonb, and "moid:xmin" for its modifier function
// (most are the C functions of extensions' types): the xmin is the version of the function's
// row, whose code is that version's. Only a modifier's input runs for a statement without a
// literal: without `literal`, only modifier functions are given.
std::string user_input_query(bool literal);
// One row, for a database where user_input_query gives "*": the functions tainted_roots_query
// may name a user type for, joined with ',' as there: "oid:xmin" for the input function from oid 16384 on of a
// user type, a function a domain's check or default calls, a range's canonical function or a
// support function from oid 16384 on of its subtype's operator class, or the function of a
// user type's cast to text, json or jsonb; "moid:xmin" for a modifier function from oid 16384
// on (most are the C functions of extensions' types); "*" for a function the catalog names
// but has no row of. The xmin is the version of the function's row, whose code is that
// version's. Only a modifier's input runs for a statement without a literal.
std::string user_input_functions_query();

// The rows (function, xmin, whether known_free holds for it: a bool) of `functions`.
std::string free_functions_query(const std::set<std::uint32_t>& functions);

// The catalog rows, each (name, operator, root), of every name through which a literal may
// take a type that reaches one of `roots` (rows of tainted_roots_query) while it is
// parsed: such a type, its domains, arrays, ranges and the composite types with a column of
// it; relations with such a column; functions with it as an argument or result; operators
// on it (`operator` true); a domain whose check or default names such a type, to a fixed
// point.
std::string tainted_names_query(const std::set<std::uint32_t>& roots);
// The rows (type, root) of the types of tainted_names_query: such a type, its domains, arrays,
// ranges, the composite types with a column of it, a domain whose check or default names it,
// to a fixed point.
std::string tainted_types_query(const std::set<std::uint32_t>& roots);

// The statement with each of its string literals that the server reads as of a type yet
// unknown ('...', E'...', U&'...' and dollar-quoted, not B'...', X'...' or N'...') replaced
// by a parameter, numbered on from `first` + 1, with `count` set to how many; parsed with
// those parameters' types left to the server, it gives each the type the literal would
// take, and no literal's input function runs. Empty when the text cannot be read.
std::optional<std::string> literals_as_parameters(std::string_view sql, SqlSyntax syntax, std::size_t first,
                                                  std::size_t& count);

// The rows (kind, oid) of what a json built-in meets, given values of `types`: ('t', type) for
// each type such a value holds (the types, their domains' base types, their arrays' elements,
// the columns of their row types, their ranges' subtypes and multiranges' ranges, to a fixed
// point), ('p', type) for one of those whose values have their type only when the statement
// runs (record, anyelement and the other pseudo-types but unknown, a literal's text) or that
// is gone, and ('F', function) for the function of each one's cast to json or jsonb.
std::string json_reach_query(const std::set<std::uint32_t>& types);

// The rows (type) of the server's types whose values have the type they have only when the
// statement runs: anyarray and the other polymorphic pseudo-types, and the row types of
// built-in relations with a column of one (pg_statistic, pg_stats, ...) and their arrays.
// Converted to text or json, compared or sorted, such a value runs the code of whatever type
// it holds then.
std::string runtime_types_query();
// The row (function, its qualified name) of the lowest function not known to be free (see
// known_free) that a value of a user type runs when it is written as text, turned into json
// or text by a cast the server looks up itself, compared, hashed or sorted: user types'
// output functions, casts to text, json and jsonb, the functions and operators of default
// operator classes of user types, ranges' canonical and difference functions. None: no code
// of a user type that such a value may hold can be reached.
std::string runtime_reach_query();

// The SQL condition, on a pg_catalog.pg_proc row `p`, that known_free holds for it and
// that it is not a built-in running the code of an object given to it as a value.
std::string known_free_condition();

// The statement that looks up the display name of a type: (name, element type, whether it
// is an array, whether it is an enum).
std::string type_name_query(std::uint32_t oid);

// The sentence of the first of `tainted` (rows of tainted_names_query, each with the
// sentence of its root) that the statement `sql` may reach while it is parsed: a name among
// its words (unquoted words folded to lower case, as the server folds them, long words
// compared as the server cuts them), an operator within its text, or any word the server
// reads with escapes (U&"..."). Only a statement with a string literal can reach an input
// function; a type modifier's input needs none. Empty: nothing is reached.
struct Tainted {
  std::string name;
  bool is_operator = false;
  std::string sentence;
  bool modifier = false;  // a type modifier's input: reached by the name, with or without a literal
};
std::optional<std::string> tainted_reach(std::string_view sql, SqlSyntax syntax, const std::vector<Tainted>& tainted);

// The statement's text as a body of a SQL function: without its trailing semicolon, blanks
// and comments. Empty when it is not one statement of a kind such a body can hold (SELECT,
// VALUES, TABLE, WITH, INSERT, UPDATE, DELETE, MERGE, or a parenthesised query).
std::string_view body_text(std::string_view sql, SqlSyntax syntax);

// The command of a body that writes (INSERT, UPDATE, DELETE, MERGE), by its first word.
std::optional<std::string> write_command(std::string_view body, SqlSyntax syntax);

// The body with each parameter $n (1 to `count`) replaced by a call reading the setting
// ostrel.parameter_n (text, as the parameters are sent). Empty for another parameter, or a
// text the tokenizer cannot read.
std::optional<std::string> parameters_as_settings(std::string_view body, SqlSyntax syntax, std::size_t count);

// The names of the result columns of the one query of a tree (a SQL function's body as
// text), in order; empty when the tree holds not exactly one query or cannot be read.
std::optional<std::vector<std::string>> column_names(std::string_view tree);

// What the verdicts on one server's built-ins are kept under: its version and the address
// and database it was reached at (another server, whatever version it claims, never answers
// for this one). Empty when the version is not known: nothing is kept then.
std::string server_key(std::string_view version, std::string_view host, std::string_view port,
                       std::string_view database);

// The verdicts on built-in functions and operators (oids below kFirstInitdbObjectId),
// kept for the life of the process for each server_key: an empty name when the call is
// known to be free of effects outside the transaction, else the name to refuse it with
// (`at` is the oid a refusal is ordered by). Shared by every connection; thread-safe.
struct Verdict {
  std::string refusal;
  std::uint32_t at = 0;
  // For a built-in that runs the code of a type, relation or function it is given as a
  // value (record_in, domain_in, ...): the name to refuse a call of it with. Reached as a
  // type's own input, it runs only that type's code, which is judged with the type.
  std::string dispatch;
  // The version of the catalog row (rows) the verdict was made from: see code_versions_query.
  std::string version;
  bool json = false;  // a built-in that turns values into json by their casts (json_builtin)
};

// Whether the built-in `name` (of pg_catalog) turns a value into json with its type's cast
// to json where the type has one: to_json, row_to_json, json_agg, json_build_object and the
// like, and their jsonb forms.
bool json_builtin(std::string_view name);
class BuiltinVerdicts {
 public:
  enum class Kind { Function, Operator };
  std::optional<Verdict> find(std::string_view server, Kind kind, std::uint32_t oid) const;
  // Ignored for an oid from kFirstInitdbObjectId on, or an empty key.
  void keep(std::string_view server, Kind kind, std::uint32_t oid, Verdict verdict);
  // Whether known_free held for a function of any oid at one version of its catalog row (its
  // xmin): that version's code stays what it was, and a change of the function is a new
  // version. Ignored for an empty key.
  std::optional<bool> find_free(std::string_view server, std::uint32_t oid, std::string_view version) const;
  void keep_free(std::string_view server, std::uint32_t oid, std::string_view version, bool free);
  // The types of runtime_types_query (built-ins only, so kept for the server).
  std::optional<std::set<std::uint32_t>> find_runtime_types(std::string_view server) const;
  void keep_runtime_types(std::string_view server, std::set<std::uint32_t> types);
  // Drops the verdicts on functions and operators kept for the server (one of their rows
  // changed since).
  void forget(std::string_view server);
  static BuiltinVerdicts& process();

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, Kind, std::uint32_t>, Verdict, std::less<>> verdicts_;
  std::map<std::tuple<std::string, std::uint32_t, std::string>, bool, std::less<>> free_;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> runtime_types_;
};

}  // namespace ostrel::db::postgres_calls
