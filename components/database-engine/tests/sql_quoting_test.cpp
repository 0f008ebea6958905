// Identifier quoting per dialect, catalog and schema name cleaning, the browse filter,
// order and page statements, and the paging of a browse result.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrel/core/text.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/sql_tokenizer.hpp"

namespace ostrel::db::sql {
namespace {

using D = DatabaseDialect;

// Only the quote character that encloses the name is doubled; the rest of the name is copied
// unchanged, including spaces, dots and the other kind of quote. A name with two double quotes
// inside, a""b, gets four inside and one at each end in the double-quoted form, but keeps its two
// between backticks. An empty name gives an empty pair of quotes, not an error.
TEST(Quoting, DoublesOnlyTheDialectsQuote) {
  struct Case {
    std::string_view name;
    std::string_view double_quoted;
    std::string_view backticked;
  };
  for (const Case& c : {
           Case{"", "\"\"", "``"},
           Case{"users", "\"users\"", "`users`"},
           Case{"a\"\"b", "\"a\"\"\"\"b\"", "`a\"\"b`"},
           Case{"a`b", "\"a`b\"", "`a``b`"},
           Case{"my table", "\"my table\"", "`my table`"},
           Case{" padded. name ", "\" padded. name \"", "` padded. name `"},
           Case{"Zürich_表", "\"Zürich_表\"", "`Zürich_表`"},
           Case{"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\"", "`x\"; DROP TABLE t; --`"},
       }) {
    EXPECT_EQ(quote_identifier(c.name), c.double_quoted);
    EXPECT_EQ(quote_mysql_identifier(c.name), c.backticked);
    // The dialect overloads must agree with the direct functions above: backticks for MySQL,
    // double quotes for the other three, Generic included.
    EXPECT_EQ(db::quote_identifier(D::Postgres, c.name), c.double_quoted);
    EXPECT_EQ(db::quote_identifier(D::Sqlite, c.name), c.double_quoted);
    EXPECT_EQ(db::quote_identifier(D::Generic, c.name), c.double_quoted);
    EXPECT_EQ(db::quote_identifier(D::Mysql, c.name), c.backticked);
    EXPECT_EQ(quote_ident(SqlDialect::Postgres, c.name), c.double_quoted);
    EXPECT_EQ(quote_ident(SqlDialect::Mysql, c.name), c.backticked);
  }
}

// Each part is quoted by itself and the joining dot stays outside the quotes, so a dot within a
// name, as in a.b, does not split it.
TEST(Quoting, QualifiedNames) {
  EXPECT_EQ(quote_qualified_identifier("public", "users"), "\"public\".\"users\"");
  EXPECT_EQ(quote_qualified_identifier("", "a.b"), "\"\".\"a.b\"");
  EXPECT_EQ(quote_mysql_qualified_identifier("shop", "or`ders"), "`shop`.`or``ders`");
  // An absent schema drops the qualifier and its dot, while an empty one is still written as an
  // empty quoted name. Callers must pass nullopt, not "", for an unqualified table.
  EXPECT_EQ(quote_qualified(SqlDialect::Postgres, std::nullopt, "t"), "\"t\"");
  EXPECT_EQ(quote_qualified(SqlDialect::Postgres, "", "t"), "\"\".\"t\"");
  EXPECT_EQ(quote_qualified(SqlDialect::Mysql, "db", "t"), "`db`.`t`");
}

// The quoted form reads back as one identifier with the original name.
TEST(Quoting, QuotedNamesTokenizeAsOneWord) {
  // The last name holds both kinds of quote, so in each dialect one kind has to be doubled and
  // read back while the other is left alone.
  for (const std::string name : {"a\"b", "a`b", "x; y", "é \"\" `"}) {
    for (const D dialect : {D::Postgres, D::Mysql, D::Sqlite, D::Generic}) {
      auto tokens = tokenize_sql(db::quote_identifier(dialect, name), dialect);
      ASSERT_TRUE(tokens);
      // If the quoting let "x; y" break out, it would split at the semicolon and the space into
      // several tokens. Stopping here also protects the front() calls below from an empty list.
      ASSERT_EQ(tokens->size(), 1u) << name;
      EXPECT_EQ(tokens->front().kind, SqlTokenKind::Word);
      EXPECT_EQ(tokens->front().value, name);
    }
  }
}

// There are three outcomes: a cleaned name, success without a name for absent or blank input, and
// an error. Trimming comes before the control character check, so the newline at the end of "
// sales \n" is dropped while the one inside "a\nb" is refused.
TEST(CleanIdentifier, TrimsAndRefusesControlCharacters) {
  EXPECT_EQ(clean_identifier(std::nullopt), std::nullopt);
  EXPECT_EQ(clean_identifier("   "), std::nullopt);
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just
  // ASCII.
  EXPECT_EQ(clean_identifier("\u3000"), std::nullopt);
  EXPECT_EQ(clean_identifier("  sales \n"), "sales");
  EXPECT_EQ(clean_identifier("my schema"), "my schema");
  // In UTF-8 the Ü is the bytes C3 9C, and 9C falls within 80 to 9F. The check must therefore look
  // at code points; a test on single bytes would refuse this name.
  EXPECT_EQ(clean_identifier("Ünïcødé"), "Ünïcødé");
  // Covers both control ranges, the ASCII one with U+007F and the one up to U+009F. A lone U+0001
  // is an error and not a blank name, as trimming does not remove it.
  for (const std::string_view bad : {"a\tb", "a\nb", "a\x7f", "a\u0085b", "a\u009fb", "\x01"}) {
    auto r = clean_identifier(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "validation error: database or schema name contains invalid characters");
  }
}

// % and _ come through unescaped, and inner runs of spaces are kept. A blank filter becomes
// nullopt, the same as no filter.
TEST(NormalizeFilter, TrimsOnly) {
  EXPECT_EQ(normalize_filter(" 50% "), "50%");
  EXPECT_EQ(normalize_filter("\t"), std::nullopt);
  EXPECT_EQ(normalize_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_filter(" A  b_ "), "A  b_");
}

TEST(BrowseStatements, FiltersOrderAndPages) {
  // Each column has its own ? here, so the pattern must be bound once per column: twice for id and
  // name. The outer parentheses hold the OR terms together when the condition is combined with
  // others.
  EXPECT_EQ(sqlite_filter_where({"id", "name"}), "(CAST(\"id\" AS TEXT) LIKE ? OR CAST(\"name\" AS TEXT) LIKE ?)");
  // The numbered $1 is reused by all columns, so PostgreSQL needs one bound value however many
  // there are. ~~* is the operator behind ILIKE; naming it and the type through pg_catalog keeps
  // the search_path from resolving them to something else.
  EXPECT_EQ(postgres_filter_where({"id"}), "(CAST(\"id\" AS pg_catalog.text) OPERATOR(pg_catalog.~~*) $1)");
  EXPECT_EQ(postgres_filter_where({"a", "b\""}),
            "(CAST(\"a\" AS pg_catalog.text) OPERATOR(pg_catalog.~~*) $1 OR CAST(\"b\"\"\" AS pg_catalog.text) "
            "OPERATOR(pg_catalog.~~*) $1)");
  EXPECT_EQ(mysql_filter_where({"a`b"}), "(CAST(`a``b` AS CHAR) LIKE ?)");

  const std::vector<std::string> columns = {"id", "Name", "x\"y"};
  // The sort name is trimmed and then has to equal a listed column, case included. The clause
  // starts with a space so that it can be appended directly to a statement.
  EXPECT_EQ(order_by_clause(" Name ", true, columns, quote_identifier), " ORDER BY \"Name\" DESC");
  EXPECT_EQ(order_by_clause("x\"y", false, columns, quote_mysql_identifier), " ORDER BY `x\"y` ASC");
  EXPECT_EQ(order_by_clause(std::nullopt, false, columns, quote_identifier), "");
  // A blank sort means no ordering and succeeds even with an empty column list.
  EXPECT_EQ(order_by_clause("  ", false, {}, quote_identifier), "");
  // "name" fails because the column is "Name". The error quotes the trimmed name, hence the trim()
  // in the expected text.
  for (const std::string_view sort : {"name", " missing "}) {
    auto r = order_by_clause(sort, false, columns, quote_identifier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "validation error: unknown sort column: " + std::string(core::text::trim(sort)));
  }
  // With no known columns a real sort name is refused, not passed through unchecked.
  auto none = order_by_clause("id", false, {}, quote_identifier);
  EXPECT_FALSE(none);

  // The WHERE and ORDER BY parts are inserted as given, so they must bring their own leading space
  // and be already quoted.
  EXPECT_EQ(postgres_browse_sql("public", "users", " WHERE (x)", " ORDER BY \"id\" ASC", 101, 0),
            "SELECT * FROM \"public\".\"users\" WHERE (x) ORDER BY \"id\" ASC LIMIT 101 OFFSET 0");
  EXPECT_EQ(mysql_browse_sql("shop", "or`ders", "", "", 4294967295u, 4294967295u),
            "SELECT * FROM `shop`.`or``ders` LIMIT 4294967295 OFFSET 4294967295");
}

// The first cell holds the row's index, which lets the paging test see which rows were kept.
std::vector<core::models::DatabaseRow> rows(std::size_t n) {
  std::vector<core::models::DatabaseRow> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::to_string(i), std::nullopt});
  return out;
}

TEST(BrowseResult, Paging) {
  struct Case {
    std::uint32_t offset;
    std::size_t fetched;
    std::optional<std::uint64_t> total;
    std::size_t shown;
    bool has_more;
    std::uint64_t total_rows;
    bool exact;
  };
  // The limit is 100, and a 101st row only signals that more follow. At offset 7, 101 fetched rows
  // show 100 and give 7 + 101 = 108, a lower bound and so not exact; 100 rows give an exact 107.
  // No rows at offset 50 leave the total unknown, reported as an inexact 0, whereas no rows at
  // offset 0 prove an empty table. A supplied total is taken as it is, even 5 at offset
  // 4294967295.
  for (const Case& c : {
           Case{0, 101, std::nullopt, 100, true, 101, false},
           Case{7, 101, std::nullopt, 100, true, 108, false},
           Case{7, 100, std::nullopt, 100, false, 107, true},
           Case{0, 0, std::nullopt, 0, false, 0, true},
           Case{50, 0, std::nullopt, 0, false, 0, false},
           Case{50, 3, std::nullopt, 3, false, 53, true},
           Case{50, 100, 150, 100, false, 150, true},
           Case{50, 101, 151, 100, true, 151, true},
           Case{4294967295u, 1, 5, 1, false, 5, true},
       }) {
    const auto start = std::chrono::steady_clock::now();
    const core::models::DatabaseBrowseResult r = browse_result(
        "users", "SELECT 1", 100, c.offset, c.total, {{"id", "INT4"}, {"name", "TEXT"}}, rows(c.fetched), start);
    EXPECT_EQ(r.result.rows.size(), c.shown) << c.offset << "/" << c.fetched;
    EXPECT_EQ(r.has_more, c.has_more) << c.offset << "/" << c.fetched;
    EXPECT_EQ(r.total_rows, c.total_rows) << c.offset << "/" << c.fetched;
    EXPECT_EQ(r.total_rows_exact, c.exact) << c.offset << "/" << c.fetched;
    EXPECT_EQ(r.table_name, "users");
    EXPECT_EQ(r.sql, "SELECT 1");
    EXPECT_EQ(r.limit, 100u);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_TRUE(r.read_only);
    EXPECT_EQ(r.result.columns.size(), 2u);
    EXPECT_EQ(r.result.affected_rows, 0u);
    EXPECT_EQ(r.result.safety, read_safety());
    // back() needs a row. With 101 fetched the last cell must be "99", so the surplus row is cut
    // from the end.
    if (c.shown > 0) {
      EXPECT_EQ(r.result.rows.back()[0], std::to_string(c.shown - 1));
    }
  }
  // The duration runs from the given start until the call, so a start 1500 ms in the past gives at
  // least that much.
  const auto earlier = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  EXPECT_GE(browse_result("t", "", 1, 0, std::nullopt, {}, {}, earlier).result.duration_ms, 1500u);
}

TEST(StatementLimits, DefaultsAndClamps) {
  using std::chrono::milliseconds;
  EXPECT_EQ(resolve_timeout(std::nullopt), milliseconds(30'000));
  // Zero does not mean unlimited; it is raised to the minimum of one second.
  EXPECT_EQ(resolve_timeout(0), milliseconds(1'000));
  EXPECT_EQ(resolve_timeout(999), milliseconds(1'000));
  EXPECT_EQ(resolve_timeout(1'000), milliseconds(1'000));
  EXPECT_EQ(resolve_timeout(300'001), milliseconds(300'000));
  // The value has to be clamped while still unsigned: converted to a signed 64-bit count first, it
  // would become -1 and end at the minimum instead of the maximum.
  EXPECT_EQ(resolve_timeout(UINT64_MAX), milliseconds(300'000));
  EXPECT_EQ(resolve_row_limit(std::nullopt), 100u);
  // Row limits follow the same pattern, 100 by default and kept within 1 to 1000, so a page can
  // always hold at least one row.
  EXPECT_EQ(resolve_row_limit(0), 1u);
  EXPECT_EQ(resolve_row_limit(1000), 1000u);
  EXPECT_EQ(resolve_row_limit(1001), 1000u);
}

// Neither case nor surrounding space is forgiven, and an unmatched name falls back to "Database"
// instead of failing.
TEST(DisplayDriver, ExactNamesOnly) {
  EXPECT_EQ(display_driver("postgres"), "PostgreSQL");
  EXPECT_EQ(display_driver("mysql"), "MySQL/MariaDB");
  EXPECT_EQ(display_driver("sqlite"), "SQLite");
  EXPECT_EQ(display_driver("Postgres"), "Database");
  EXPECT_EQ(display_driver(" mysql"), "Database");
}

}  // namespace
}  // namespace ostrel::db::sql
