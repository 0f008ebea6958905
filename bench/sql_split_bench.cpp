// Splitting and classifying SQL scripts: a 1 MB script of 1,000 statements (the largest the
// splitter accepts) and a 10 MB one of 10,000 statements of the same shape, split without
// the limits. Splitting is linear, so the 10 MB run should take at most about 11 times the
// 1 MB one. The first argument is the size in MB, the second the dialect (0 SQLite,
// 1 PostgreSQL, 2 MySQL). bytes_per_second is script bytes split and classified.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"

namespace {

using ostrel::db::DatabaseDialect;
namespace script_parser = ostrel::db::script_parser;

// A statement of exactly `size` bytes (line break included) with strings, comments and
// quoted names holding semicolons.
std::string statement(std::size_t n, std::size_t size) {
  std::string s = "-- statement " + std::to_string(n) +
                  "; of the script\nSELECT id, 'a;b''c' AS \"x;y\", name /* ; */ FROM orders WHERE id IN (";
  std::string tail = ") AND note <> 'done;';\n";
  std::size_t i = 0;
  while (s.size() + tail.size() + 8 < size) s += std::to_string(i++ % 1000) + ", ";
  s += "0";
  while (s.size() + tail.size() < size) s += ' ';
  return s + tail;
}

std::string script(std::size_t statements) {
  std::string out;
  out.reserve(statements * 1000);
  for (std::size_t n = 0; n < statements; ++n) out += statement(n, 999);
  return out;
}

void BM_SplitAndClassify(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const auto dialect = static_cast<DatabaseDialect>(state.range(1));
  const std::string sql = script(1000 * megabytes);
  for (auto _ : state) {
    auto split = megabytes == 1 ? script_parser::split_script(sql, dialect)
                                : script_parser::detail::split_unbounded(sql, dialect);
    if (!split || split->size() != 1000 * megabytes) {
      state.SkipWithError("the script did not split into its statements");
      return;
    }
    std::size_t reads = 0;
    for (const auto& s : *split)
      reads += ostrel::db::sql::classify_query_for_dialect(s.sql, dialect).classification == "read";
    benchmark::DoNotOptimize(reads);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
  state.counters["statements"] = static_cast<double>(1000 * megabytes);
}
BENCHMARK(BM_SplitAndClassify)
    ->ArgsProduct({{1, 10}, {0, 1, 2}})
    ->ArgNames({"MB", "dialect"})
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
