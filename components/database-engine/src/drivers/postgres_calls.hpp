// What a PostgreSQL statement calls, as the server resolved it: the functions, operators,
// domains and relations named by oid in the rewritten parse tree the server reports
// (views and row-security policies expanded), and the catalog query that names the first
// of them not known to be free of effects outside the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

// One row (name text) for the first call that is not known to be free of effects outside
// the transaction, none when every call is: a function, an operator's function, a function
// of a coerced domain's checks or the handler of a foreign table's wrapper (a partition's
// too). Known: a built-in (oid below 16384) that is not on the deny list (backend signals,
// dblink, server files, configuration reload, log rotation, WAL, backup and replication
// control, notifications, statistics resets, SQL run from a text) and is immutable or
// stable, or volatile and on the list of volatile built-ins that only read.
std::string unknown_calls_query(const TreeCalls& calls);

}  // namespace ostrel::db::postgres_calls
