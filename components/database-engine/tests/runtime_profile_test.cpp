#include <gtest/gtest.h>

#include <limits>

#include "drivers/text_forms.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/row_values.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db {
namespace {

TEST(RuntimeProfile, FlavourFromVersionText) {
  struct Case {
    std::string text;
    DatabaseFlavor flavor;
  };
  const Case cases[] = {
      {"PostgreSQL 16.2 on x86_64-pc-linux-gnu", DatabaseFlavor::PostgreSql},
      {"  postgresql 16.2 on x86_64\n", DatabaseFlavor::PostgreSql},
      {"PostgreSQL   16.2", DatabaseFlavor::PostgreSql},
      {"PostgreSQL 16.1a.3", DatabaseFlavor::PostgreSql},
      {"PostgreSQL 10", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL 17devel", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL .5", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL 16.x", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL\t16.2", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL 9.2.4 (openGauss 5.0 build) GaussDB", DatabaseFlavor::OpenGauss},
      {"OPENGAUSS", DatabaseFlavor::OpenGauss},
      {"PostgreSQL 9.2.4 GaussDB Kernel", DatabaseFlavor::UnknownPostgresCompatible},
      {"PostgreSQL 8.0.2 on i686-pc-linux-gnu, Redshift 1.0.1", DatabaseFlavor::UnknownPostgresCompatible},
      {"CockroachDB CCL v23.1.0", DatabaseFlavor::UnknownPostgresCompatible},
      {"", DatabaseFlavor::UnknownPostgresCompatible},
  };
  for (const auto& c : cases) {
    auto profile = RuntimeDatabaseProfile::postgres(c.text);
    EXPECT_EQ(profile.flavor, c.flavor) << c.text;
    EXPECT_EQ(profile.server_version, c.text);
    EXPECT_EQ(profile.dialect, DatabaseDialect::Postgres);
    EXPECT_EQ(profile.capabilities, RuntimeCapabilities::for_flavor(c.flavor));
  }
}

TEST(RuntimeProfile, CapabilitiesAndRefusals) {
  auto gauss = RuntimeCapabilities::for_flavor(DatabaseFlavor::OpenGauss);
  EXPECT_FALSE(gauss.foreign_keys);
  EXPECT_TRUE(gauss.indexes && gauss.ddl && gauss.row_mutation && gauss.table_export);
  auto degraded = RuntimeDatabaseProfile::postgres_degraded();
  EXPECT_FALSE(degraded.server_version.has_value());
  EXPECT_TRUE(degraded.capabilities.schemas && degraded.capabilities.explain);
  auto refused = require_capability(degraded.capabilities.row_mutation, "row mutation");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "UNSUPPORTED_OPERATION");
  EXPECT_EQ(refused.error().text(), "runtime database does not support row mutation");
  EXPECT_TRUE(require_capability(true, "schemas"));
  EXPECT_FALSE(RuntimeDatabaseProfile::mysql(std::nullopt).capabilities.schemas);
}

TEST(RuntimeProfile, IdentifierQuoting) {
  EXPECT_EQ(quote_identifier(DatabaseDialect::Mysql, "a`b\"c"), "`a``b\"c`");
  EXPECT_EQ(quote_identifier(DatabaseDialect::Postgres, "a\"b`c.d"), "\"a\"\"b`c.d\"");
  EXPECT_EQ(quote_identifier(DatabaseDialect::Sqlite, ""), "\"\"");
  EXPECT_EQ(dialect_for_driver("Postgres"), DatabaseDialect::Generic);
  EXPECT_EQ(dialect_name(DatabaseDialect::Mysql), "Mysql");
}

TEST(DriverErrors, SanitiserRedactsOnlyConnectionStrings) {
  DriverError unique{DriverError::Kind::Database, "duplicate key value violates unique constraint \"t_pkey\"", "23505",
                     0};
  auto kept = postgres::sanitize_pg_error(unique);
  EXPECT_EQ(kept.code(), "DATABASE_ERROR");
  EXPECT_EQ(kept.text(), unique.display());

  DriverError url{DriverError::Kind::Configuration, "bad url postgres://app:hunter2@db.example/app", {}, 0};
  auto redacted = postgres::sanitize_pg_error(url);
  EXPECT_TRUE(redacted.message().starts_with("database error: encountered unexpected or invalid data: "))
      << redacted.message();
  EXPECT_EQ(redacted.message().find("hunter2"), std::string::npos);

  DriverError pairs{DriverError::Kind::Configuration, "host=h;password=p;user=u", {}, 0};
  auto pair_text = postgres::sanitize_pg_error(pairs).text();
  EXPECT_NE(pair_text.find("password=<redacted>"), std::string::npos) << pair_text;
  EXPECT_NE(pair_text.find("host=h"), std::string::npos);

  auto validation = core::AppError::validation("x=1;password=p");
  EXPECT_EQ(mysql::sanitize_mysql_app_error(validation), validation);
}

TEST(ConnectionConfig, InputNormalisation) {
  using namespace connection_config;
  core::models::DatabaseConnectionInput input{.driver = " PostgreS ",
                                              .host = "   ",
                                              .database = " app ",
                                              .username = "",
                                              .ssl_mode = " Verify-Full ",
                                              .sqlite_path = "/x.db"};
  auto stored = input_to_storage(input);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->driver, "postgres");
  EXPECT_FALSE(stored->host);
  EXPECT_EQ(stored->database_name, "app");
  EXPECT_FALSE(stored->username);
  EXPECT_EQ(stored->ssl_mode, "verify-full");
  EXPECT_EQ(*database_config_to_json(stored->config), "{}");

  struct Refusal {
    std::string driver;
    std::optional<std::string> ssl;
    std::optional<std::string> path;
    std::string message;
  };
  const Refusal refusals[] = {
      {"postgresql", std::nullopt, std::nullopt, "unsupported database driver: postgresql"},
      {"  ", std::nullopt, std::nullopt, "unsupported database driver:   "},
      {"mysql", " Allow ", std::nullopt, "unsupported database ssl mode: Allow"},
      {"sqlite", std::nullopt, "  ", "SQLite path is required"},
  };
  for (const auto& r : refusals) {
    core::models::DatabaseConnectionInput in;
    in.driver = r.driver;
    in.ssl_mode = r.ssl;
    in.sqlite_path = r.path;
    auto out = input_to_storage(in);
    ASSERT_FALSE(out) << r.driver;
    EXPECT_EQ(out.error().text(), r.message);
  }
  core::models::DatabaseConnectionInput sqlite_in;
  sqlite_in.driver = "sqlite";
  sqlite_in.sqlite_path = "  /data/a.db ";
  sqlite_in.ssl_mode = "bogus";
  sqlite_in.host = "h";
  auto sqlite_out = input_to_storage(sqlite_in);
  ASSERT_TRUE(sqlite_out);
  EXPECT_EQ(*database_config_to_json(sqlite_out->config), R"({"sqlitePath":"/data/a.db"})");
  EXPECT_FALSE(sqlite_out->host);

  EXPECT_EQ(*normalize_name("  x  "), "x");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_TRUE(normalize_name(eighty));
  EXPECT_EQ(normalize_name(eighty + "é").error().text(), "database connection name must be 80 characters or fewer");
}

TEST(ConnectionConfig, CredentialReferencesPortsAndSettings) {
  using namespace connection_config;
  const std::pair<std::optional<std::string>, std::string> refs[] = {
      {std::nullopt, ""},
      {"a:b:c", "credential reference is invalid"},
      {"svc::kind:id", "credential reference is invalid"},
      {"svc:ws:kind:", "credential reference is invalid"},
      {"svc:ws:kind:id:more", ""},
      {"svc:WS:kind:id", "credential reference does not belong to the workspace"},
  };
  for (const auto& [ref, message] : refs) {
    auto checked = validate_credential_ref_for_workspace(ref, "ws");
    if (message.empty()) {
      EXPECT_TRUE(checked) << ref.value_or("(none)");
    } else {
      ASSERT_FALSE(checked) << *ref;
      EXPECT_EQ(checked.error().text(), message);
    }
  }
  EXPECT_EQ(decode_port(70000, "database connection port").error().text(),
            "database connection port out of range: 70000");
  EXPECT_EQ(decode_port(0, "p").error().code(), "CONFIG_ERROR");
  EXPECT_EQ(*decode_port(65535, "p"), std::optional<std::uint16_t>(65535));
  auto settings = parse_database_config("c1", R"({"sqlitePath":null,"defaultSchema":"s","other":1})");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->sqlite_path);
  EXPECT_EQ(settings->default_schema, "s");
  for (std::string_view bad : {"", "{", R"({"sqlitePath":1})"}) {
    auto failed = parse_database_config("c1", bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().text().starts_with("invalid database_connections.config_json for connection c1: "));
  }
  EXPECT_EQ(validate_workspace_id(" ").error().text(), "workspace id cannot be empty");
  EXPECT_EQ(validate_connection_id("").error().text(), "database connection id cannot be empty");
}

TEST(TextForms, NumbersDatesAndTimes) {
  EXPECT_EQ(format_f64(1.0), "1");
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(1e21), "1000000000000000000000");
  EXPECT_EQ(format_f64(-0.0), "-0");
  EXPECT_EQ(*reformat_f64("NaN"), "NaN");
  EXPECT_EQ(*reformat_f64("-Infinity"), "-inf");
  EXPECT_EQ(*reformat_f64("1.5e+30"), "1500000000000000000000000000000");
  EXPECT_EQ(*reformat_f32("0.1"), "0.1");
  // For a reader that narrows a double: the shortest float text while it reads back as the
  // same float, else the double holding the float (the largest floats).
  EXPECT_EQ(format_f32_for_double_reader(0.1f), "0.1");
  EXPECT_EQ(format_f32_for_double_reader(std::numeric_limits<float>::denorm_min()),
            "0.000000000000000000000000000000000000000000001");
  EXPECT_EQ(format_f32_for_double_reader(std::numeric_limits<float>::max()), "340282346638528860000000000000000000000");
  EXPECT_EQ(format_f32_for_double_reader(-std::numeric_limits<float>::max()),
            "-340282346638528860000000000000000000000");
  EXPECT_EQ(format_f32_for_double_reader(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(*fraction_text("5"), ".500");
  EXPECT_EQ(*fraction_text("000001"), ".000001");
  EXPECT_EQ(*fraction_text("000"), "");
  EXPECT_EQ(*fraction_text("1234567"), ".123456700");
  // Years outside 1..9999 keep the server's text.
  EXPECT_FALSE(pg_date("0044-03-15 BC"));
  EXPECT_FALSE(pg_date("0001-01-01 BC"));
  EXPECT_FALSE(pg_date("10000-01-01"));
  EXPECT_EQ(*pg_date("0001-01-01"), "0001-01-01");
  EXPECT_EQ(*pg_date("9999-12-31"), "9999-12-31");
  EXPECT_FALSE(pg_timestamp("0044-03-15 03:04:05.5 BC"));
  EXPECT_FALSE(pg_timestamptz("10000-01-01 00:00:00+00"));
  EXPECT_FALSE(pg_timestamptz("0001-01-01 00:30:00+01"));
  EXPECT_FALSE(pg_timestamptz("9999-12-31 23:30:00-01"));
  EXPECT_FALSE(pg_date("infinity"));
  EXPECT_EQ(*pg_timestamp("2024-01-02 03:04:05.5"), "2024-01-02 03:04:05.500");
  EXPECT_EQ(*pg_timestamptz("2024-01-01 00:30:00+01"), "2023-12-31T23:30:00+00:00");
  EXPECT_EQ(*pg_timestamptz("2024-01-02 03:04:05.25-05:30"), "2024-01-02T08:34:05.250+00:00");
  EXPECT_FALSE(mysql_date("0000-00-00"));
  EXPECT_FALSE(mysql_time("838:59:59"));
  EXPECT_EQ(*mysql_datetime("2024-01-02 03:04:05.123000"), "2024-01-02 03:04:05.123");
  EXPECT_EQ(*compact_json(R"({"b": 1, "a": [1.50, 2]})"), R"({"a":[1.50,2],"b":1})");
}

}  // namespace
}  // namespace ostrel::db

namespace ostrel::db {
namespace {

TEST(RowReaders, MysqlTextAndPostgresInternalChar) {
  std::vector<ColumnInfo> columns(2);
  columns[0].type_id = 18;  // "char"
  columns[1].type_id = 25;  // text
  FetchedRow row;
  row.driver = DriverKind::Mysql;
  row.columns = &columns;
  row.values = {std::string("ab\xff"), std::nullopt};
  EXPECT_EQ(*mysql_text(row, 0), "ab\xef\xbf\xbd");
  EXPECT_EQ(*mysql_text_opt(row, 1), std::nullopt);
  EXPECT_FALSE(mysql_text(row, 1));
  EXPECT_EQ(mysql_text_opt(row, 2).error().code(), "DATABASE_ERROR");

  row.driver = DriverKind::Postgres;
  row.values = {std::string("ab"), std::string("x")};
  auto wrong_length = postgres_internal_char_value(row, 0);
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().code(), "UNSUPPORTED_OPERATION");
  EXPECT_EQ(wrong_length.error().text(), "invalid internal char value");
  EXPECT_EQ(*postgres_internal_char_value(row, 1), std::nullopt);
  row.values[0] = "\\351";
  EXPECT_EQ(*postgres_internal_char_value(row, 0), "é");
  row.values[0] = "";  // the zero byte, kept as the server's empty text
  EXPECT_EQ(*postgres_internal_char_value(row, 0), "");
  EXPECT_FALSE(postgres_row_values(FetchedRow{DriverKind::Postgres, &columns, {std::string("ab"), "x"}, {}}));
  auto nulls = postgres_row_values(FetchedRow{DriverKind::Postgres, &columns, {std::nullopt, ""}, {}});
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (core::models::DatabaseRow{std::nullopt, ""}));
}

}  // namespace
}  // namespace ostrel::db
