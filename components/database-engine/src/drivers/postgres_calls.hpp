// What a PostgreSQL statement calls, as the server resolved it: the functions, operators,
// domains and relations named by oid in the rewritten parse tree the server reports
// (views and row-security policies expanded), and the catalog query that names the first
// of them not known to be free of effects outside the transaction.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "ostrel/db/script_parser.hpp"

namespace ostrel::db::postgres_calls {

struct TreeCalls {
  std::set<std::uint32_t> functions;
  std::set<std::uint32_t> operators;
  std::set<std::uint32_t> domains;  // the targets of domain coercions (their checks run)
  std::set<std::uint32_t> relations;
  bool queries = false;  // at least one plain query (not a utility statement) was read
};

// Adds what one node tree (a `debug_print_rewritten` report, printed without pretty
// layout) names to `into`. False when the text is not such a tree as this reader knows
// it, or when it holds a utility statement: such a statement cannot be judged.
bool read_tree(std::string_view tree, TreeCalls& into);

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
// stable, or volatile and on the list of volatile built-ins that only read.
bool known_free(std::uint32_t oid, std::string_view name, char volatility);

// The catalog rows `calls` needs, each (kind, oid, a, b, c): ('f', function, schema, name,
// volatility) for a function, every column after the oid null when there is no such
// function; ('o', operator, the oid of its function or null when there is no such
// operator). Without domains, each part is a plain index look-up and the functions are
// only those of `calls` and of its operators; ('r', relation) then names a relation with
// inheritance children or partitions, or a foreign one, whose functions reached_query
// finds. With domains it is reached_query.
std::string facts_query(const TreeCalls& calls);

// The rows of facts_query for every function reached: those of `calls`, of its operators,
// of the checks of its domains (and their base domains) and the handlers of the wrappers of
// its relations' foreign tables (their inheritance children and partitions too).
std::string reached_query(const TreeCalls& calls);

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
};
class BuiltinVerdicts {
 public:
  enum class Kind { Function, Operator };
  std::optional<Verdict> find(std::string_view server, Kind kind, std::uint32_t oid) const;
  // Ignored for an oid from kFirstInitdbObjectId on, or an empty key.
  void keep(std::string_view server, Kind kind, std::uint32_t oid, Verdict verdict);
  static BuiltinVerdicts& process();

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, Kind, std::uint32_t>, Verdict, std::less<>> verdicts_;
};

}  // namespace ostrel::db::postgres_calls
