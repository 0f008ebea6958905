// The migration runner, the embedded core migrations and the line-ending reconciliation.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "commit_counter.hpp"
#include "file_text.hpp"
#include "fresh_db.hpp"
#include "ostrel/storage/line_ending_checksums.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "test_support.hpp"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using core::sqlite::Param;
using testing::TempDir;

using ::ostrel::testing::read_file;

// The loop variable is unsigned on purpose: a byte of 0x80 or more read as a negative char would
// index before the start of digits. The byte 0x7f, for example, gives 7 and 15, written as "7f".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Builds the string from pointer and length, so a zero byte inside the digest does not cut it
// short. This is the form in which the tests bind checksums and compare them with the stored blob.
std::string bytes_of(const Checksum& c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

// Equality covers all six fields, the time columns included. Two equal snapshots therefore show
// that no row was rewritten, not merely that the same versions are present.
struct AppliedRow {
  std::int64_t version;
  std::string description;
  bool success;
  std::string checksum;
  std::int64_t execution_time;
  std::string installed_on;
  bool operator==(const AppliedRow&) const = default;
};

// Reads the whole table in version order, so that row i can be set against migration i. A failed
// query is reported as a test failure and gives an empty list.
std::vector<AppliedRow> applied_rows(const LocalDb& db) {
  std::vector<AppliedRow> out;
  auto rows = db.query("SELECT * FROM _schema_migrations ORDER BY version");
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  for (const auto& r : *rows) {
    // The fallbacks are values a good row does not hold, so an unreadable column shows up in a
    // comparison. -99 is used for the time because -1 is what the tests store for an unfinished
    // migration.
    out.push_back({r.i64("version").value_or(-1), r.text("description").value_or("?"),
                   r.boolean("success").value_or(false), r.blob("checksum").value_or(""),
                   r.i64("execution_time").value_or(-99), r.text("installed_on").value_or("?")});
  }
  return out;
}

// Gives the first column of the first row. EXPECT is used because a fatal gtest assertion cannot
// return from a function with a result; the -1 that follows can never equal a real count(*), so
// the caller's check fails too.
std::int64_t count(const LocalDb& db, const std::string& sql, const std::vector<Param>& params = {}) {
  auto row = db.query_one(sql, params);
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return -1;
  return (*row)->i64(std::size_t{0}).value_or(-1);
}

// The migrations in order, as the program must record them: one a file of the migrations
// folder, `<version>_<words>.sql` recorded as the version and the words spaced.
std::vector<std::pair<std::int64_t, std::string>> expected_migrations() {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& file : testing::migration_files()) {
    const std::string stem = file.stem().string();
    // Only the first underscore separates the version from the words; later ones become spaces. A
    // stem of "12_add_two_tables" gives 12 and "add two tables".
    const std::size_t cut = stem.find('_');
    std::string words = stem.substr(cut + 1);
    std::replace(words.begin(), words.end(), '_', ' ');
    // The versions are fourteen-digit numbers such as 20260722120000, which do not fit in 32 bits,
    // hence stoll.
    out.emplace_back(std::stoll(stem.substr(0, cut)), std::move(words));
  }
  return out;
}
// Read on first use: at static initialisation the embedded migrations of another file may not
// be ready yet, in whichever order the linker put them.
const std::vector<std::pair<std::int64_t, std::string>>& expected() {
  // A function-local static is built once, on the first call, and the same vector is handed out
  // afterwards.
  static const std::vector<std::pair<std::int64_t, std::string>> all = expected_migrations();
  return all;
}
using testing::all_migrations;

TEST(CoreMigrationsTest, EmbeddedTextsAreTheFilesByteForByte) {
  const auto files = testing::migration_files();
  const auto& migrations = core_migrator().migrations;
  // These two size checks must be fatal: the loop below uses one index for the files, the embedded
  // migrations and the expected list, and would read past the end of the shorter one.
  ASSERT_EQ(files.size(), expected().size());
  ASSERT_EQ(migrations.size(), expected().size());
  EXPECT_TRUE(core_migrator().ignore_missing);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& m = migrations[i];
    EXPECT_EQ(m.version, expected()[i].first);
    EXPECT_EQ(m.description, expected()[i].second);
    EXPECT_FALSE(m.no_transaction);
    // The bytes are read again from disk and compared before any checksum, so a difference in text
    // is reported as such and not only as a differing digest.
    const std::string bytes = read_file(files[i]);
    EXPECT_EQ(m.sql, bytes) << files[i];
    EXPECT_EQ(m.sql.find('\r'), std::string::npos) << "LF line endings only: " << files[i];
    // The embedded checksum is the SHA-384 of the file as sha384sum sees it.
    auto r = testing::run_command("sha384sum " + testing::quote(files[i].string()));
    // Fatal, because without a successful run the output is an error text and the comparison below
    // would be meaningless.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // A SHA-384 digest is 48 bytes, so its hex form is 96 characters; the tool prints the file
    // name after it, which substr cuts off. This checks the embedded value against a separate
    // implementation, and the next line checks the program's own sha384.
    EXPECT_EQ(hex(bytes_of(m.checksum)), r.output.substr(0, 96)) << files[i];
    EXPECT_EQ(m.checksum, sha384(bytes));
  }
}

TEST(CoreMigrationsTest, FreshFileMigratesToAllRowsAndASecondRunAppliesNothing) {
  TempDir dir;
  // The two parent folders are not made by the test, so connecting has to create them along with
  // the database file.
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(dir / "new/folders/ostrel.sqlite"));
  ASSERT_OK(db.migrate());
  const auto first = applied_rows(db);
  ASSERT_EQ(first.size(), expected().size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].version, expected()[i].first);
    EXPECT_EQ(first[i].description, expected()[i].second);
    EXPECT_TRUE(first[i].success);
    EXPECT_EQ(first[i].checksum, bytes_of(core_migrator().migrations[i].checksum));
    EXPECT_GE(first[i].execution_time, 0);
    EXPECT_FALSE(first[i].installed_on.empty());
  }
  ASSERT_OK(db.migrate());
  // The comparison includes installed_on and execution_time, so a second run that applied a
  // migration again or rewrote its row would be noticed.
  EXPECT_EQ(applied_rows(db), first);
  // The migration table as the runner creates it.
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('_schema_migrations')"), 6);
}

TEST(CoreMigrationsTest, SchemaEqualsStepByStepApplicationWithTheCommandLineTool) {
  TempDir dir;
  // Fresh: every migration in one run.
  {
    ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(dir / "fresh.sqlite"));
    ASSERT_OK(db.migrate());
  }
  // Step by step: each file on its own, as the sqlite3 tool applies it.
  const fs::path cli_db = dir / "cli.sqlite";
  for (const auto& file : testing::migration_files()) {
    // Foreign key enforcement is a setting of the connection and is not stored in the file. Since
    // a new sqlite3 process is started for each migration, it has to be switched on every time.
    // With -bail the tool stops at the first error and the exit code shows it.
    auto r = testing::run_command("sqlite3 -bail " + testing::quote(cli_db.string()) + " 'PRAGMA foreign_keys = ON' " +
                                  testing::quote(".read " + file.string()));
    ASSERT_EQ(r.exit_code, 0) << file << ": " << r.output;
    EXPECT_EQ(r.output, "") << file;
  }
  // The change journal's triggers, which migrate() makes after the migrations.
  {
    ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(cli_db));
    ASSERT_OK(journal::tend_journal(db));
  }
  // Step by step through the runner, one more migration per run.
  const fs::path stepped = dir / "stepped.sqlite";
  {
    ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(stepped));
    // Run n is given the first n migrations, of which n - 1 are already recorded, so just one is
    // left to apply. The count after each run confirms it.
    for (std::size_t n = 1; n <= expected().size(); ++n) {
      ASSERT_OK(run_migrator(db, testing::core_prefix(n)));
      EXPECT_EQ(count(db, "SELECT count(*) FROM _schema_migrations"), static_cast<std::int64_t>(n));
    }
    // run_migrator applies migrations only; the triggers have to be added here, or this schema
    // would differ from that of migrate().
    ASSERT_OK(journal::tend_journal(db));
  }
  const std::string fresh_schema = testing::cli_schema(dir / "fresh.sqlite");
  // Guards the two comparisons below: if the dump were empty for all three databases they would be
  // equal and prove nothing.
  EXPECT_NE(fresh_schema.find("CREATE TABLE workspace_bundle_credential_journal"), std::string::npos);
  EXPECT_EQ(testing::cli_schema(cli_db), fresh_schema);
  EXPECT_EQ(testing::cli_schema(stepped), fresh_schema);
}

TEST(CoreMigrationsTest, TheFirstMigrationOnAnExistingSchemaChangesNoDefinition) {
  TempDir dir;
  const fs::path path = dir / "again.sqlite";
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(path));
  ASSERT_OK(db.migrate());
  const std::string before = testing::cli_schema(path);
  // Runs the script directly, past the runner, which would skip it as already recorded. The script
  // must therefore cope with finding its own objects, and those that later migrations have
  // changed.
  ASSERT_OK(db.exec_script(core_migrator().migrations[0].sql));
  EXPECT_EQ(testing::cli_schema(path), before);
}

// ---------------------------------------------------------------- failure paths

class MigrationFailureTest : public testing::FreshDbTest {
 protected:
  // The checksum is bound as a blob because SQLite never treats a text value and a blob as equal.
  // A failing ASSERT_OK returns from this helper only; the calling test goes on.
  void set_checksum(std::int64_t version, const std::string& bytes) {
    ASSERT_OK(
        db_->execute("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2", {Param::blob(bytes), version}));
  }
  std::string stored_checksum(std::int64_t version) {
    auto row = db_->query_one("SELECT checksum FROM _schema_migrations WHERE version = ?1", {version});
    EXPECT_TRUE(row && *row);
    // The empty string stands for a missing row or an unreadable column and cannot equal a 48-byte
    // digest.
    return row && *row ? (*row)->blob("checksum").value_or("") : "";
  }
  // Counts every row whatever its success flag, so a row for a failed migration counts as well.
  std::int64_t rows() { return count(*db_, "SELECT count(*) FROM _schema_migrations"); }
  // Puts a CR before every LF, including one that already follows a CR: "a\r\n" would become
  // "a\r\r\n". It gives the CR LF form only of a text that has plain LF line ends.
  static std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(MigrationFailureTest, ModifiedChecksumFailsAndStopsTheRun) {
  apply_prefix(5);
  const auto& third = core_migrator().migrations[2];
  // The added SQL comment changes nothing in what the script does, but the checksum covers the
  // bytes. The result matches neither line-ending form of the real text, so it is not repaired
  // before the check.
  set_checksum(third.version, bytes_of(sha384(third.sql + "\n-- edited\n")));
  auto r = db_->migrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  EXPECT_EQ(r.error().message(),
            "database error: migration 20260722120000 was previously applied but has been modified");
  // Still the five rows from the start: the run stopped before any of the pending migrations was
  // recorded.
  EXPECT_EQ(rows(), 5);
}

TEST_F(MigrationFailureTest, ACrLfOnlyDifferenceIsAcceptedAndRepaired) {
  apply_prefix(3);
  const auto& second = core_migrator().migrations[1];
  set_checksum(second.version, bytes_of(sha384(crlf(second.sql))));
  // The order inside migrate() matters here: the stored checksum has to be repaired before the
  // runner compares it, or this would end in the "has been modified" error. The same call then
  // applies the migrations after the third.
  ASSERT_OK(db_->migrate());
  EXPECT_EQ(stored_checksum(second.version), bytes_of(second.checksum));
  EXPECT_EQ(rows(), all_migrations());
}

TEST_F(MigrationFailureTest, ARowWithSuccessFalseStopsBeforeApplyingAnything) {
  apply_prefix(3);
  const auto& fourth = core_migrator().migrations[3];
  // The row carries the right description and checksum, so the success flag is the only thing that
  // can stop the run.
  ASSERT_OK(db_->execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                         "VALUES (?1, ?2, FALSE, ?3, -1)",
                         {fourth.version, fourth.description, Param::blob(bytes_of(fourth.checksum))}));
  auto r = db_->migrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "database error: migration 20260723091537 is partially applied; fix and remove row from "
            "`_schema_migrations` table");
  // Three applied migrations and the row inserted by hand.
  EXPECT_EQ(rows(), 4);
  // The fourth migration's column drop did not run.
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM pragma_table_info('workspace_variables') WHERE name = 'sync_status'"), 1);
}

TEST_F(MigrationFailureTest, AScriptFailingHalfWayLeavesNoTablesAndNoRow) {
  Migrator m;
  m.migrations.push_back(Migration::make(1, "good", "CREATE TABLE good_one(x);"));
  // The two tables are created before the INSERT fails, so the test needs the rollback to undo
  // schema changes as well; SQLite includes CREATE TABLE in a transaction.
  m.migrations.push_back(
      Migration::make(2, "breaks half way",
                      "CREATE TABLE half_a(x);\nCREATE TABLE half_b(y);\nINSERT INTO missing_table VALUES (1);\n"));
  m.migrations.push_back(Migration::make(3, "never reached", "CREATE TABLE later(x);"));
  // On a database that has the first one already, the run stops at the second and keeps the
  // first.
  Migrator first;
  first.migrations.push_back(m.migrations[0]);
  ASSERT_OK(run_migrator(*db_, first));
  auto r = run_migrator(*db_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // text() is the bare error, while message() puts "database error: " before it, as the tests
  // above show.
  EXPECT_EQ(r.error().text(), "while executing migration 2: no such table: missing_table");
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM sqlite_master WHERE name IN ('half_a', 'half_b', 'later')"), 0);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM sqlite_master WHERE name = 'good_one'"), 1);
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM _schema_migrations WHERE version = 2"), 0);
  EXPECT_EQ(rows(), 1);
  // A connection handed back with its transaction still open would make the next BEGIN on it fail.
  EXPECT_FALSE(db_->acquire().value().connection().in_transaction());

  // A new database runs them in one transaction: the failure leaves none of them.
  TempDir other;
  ASSERT_OK_AND_ASSIGN(auto fresh, LocalDb::connect_path(other / "ostrel.sqlite"));
  // The same migrations as before, but with no row recorded yet. This time migration 1 is part of
  // the failing transaction, so good_one disappears too.
  auto again = run_migrator(fresh, m);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "while executing migration 2: no such table: missing_table");
  EXPECT_EQ(count(fresh, "SELECT count(*) FROM sqlite_master WHERE name IN ('good_one', 'half_a', 'half_b')"), 0);
  // That this query works shows the migration table itself was committed beforehand; only its rows
  // were rolled back.
  EXPECT_EQ(count(fresh, "SELECT count(*) FROM _schema_migrations"), 0);
  EXPECT_FALSE(fresh.acquire().value().connection().in_transaction());
  // The run after the mend applies all three.
  m.migrations[1] = Migration::make(2, "mended", "CREATE TABLE half_a(x);");
  ASSERT_OK(run_migrator(fresh, m));
  EXPECT_EQ(count(fresh, "SELECT count(*) FROM _schema_migrations WHERE success = 1"), 3);
}

using testing::CommitCounter;

TEST(CoreMigrationsTest, ANewFileCommitsItsMigrationsOnceAndAnUpgradeOncePerMigration) {
  // Must stay alive for the whole test, as both blocks take their counts from it.
  const CommitCounter counter;
  TempDir dir;
  {
    ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(dir / "new.sqlite"));
    (void)CommitCounter::take();
    ASSERT_OK(db.migrate());
    // The migration table, then every migration with its row, then the journal's triggers.
    EXPECT_EQ(CommitCounter::take(), 3);
    EXPECT_EQ(count(db, "SELECT count(*) FROM _schema_migrations WHERE success = 1 AND execution_time >= 0"),
              all_migrations());
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(dir / "old.sqlite"));
    // All but the last four.
    constexpr std::size_t pending = 4;
    // Leaves recorded rows behind, which is what makes the following migrate() an upgrade rather
    // than the first run on a new file.
    ASSERT_OK(run_migrator(db, testing::core_prefix(core_migrator().migrations.size() - pending)));
    (void)CommitCounter::take();
    ASSERT_OK(db.migrate());
    // Each pending migration commits, then records its time; then the journal's triggers.
    EXPECT_EQ(CommitCounter::take(), 2 * static_cast<std::int64_t>(pending) + 1);
  }
  EXPECT_EQ(testing::cli_schema(dir / "new.sqlite"), testing::cli_schema(dir / "old.sqlite"));
}

TEST(SchemaScriptTest, BuildsTheMigratedSchemaInOneStepOnlyForItsOwnMigrations) {
  ASSERT_OK_AND_ASSIGN(auto migrated, LocalDb::connect_ephemeral());
  ASSERT_OK(migrated.migrate());
  ASSERT_OK_AND_ASSIGN(std::string script, schema_script(migrated));
  // Flattens sqlite_master into sorted, comparable lines. The sql column is NULL for the indexes
  // SQLite makes by itself for UNIQUE and PRIMARY KEY, so it is read as optional and shown as "-".
  const auto schema = [](const LocalDb& db) {
    auto rows = db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows)
      out.push_back(*r.text("type") + " " + *r.text("name") + " " + *r.text("tbl_name") + " " +
                    r.opt_text("sql").value_or(std::nullopt).value_or("-"));
    return out;
  };
  // Leaves out installed_on and execution_time, which depend on when and how fast a database was
  // built, and compares the remaining columns.
  const auto versions = [](const LocalDb& db) {
    auto rows = db.query("SELECT version, description, success, checksum FROM _schema_migrations ORDER BY version");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows)
      out.push_back(std::to_string(*r.i64("version")) + " " + *r.text("description") + " " +
                    std::to_string(*r.boolean("success")) + " " + hex(*r.blob("checksum")));
    return out;
  };

  const Migrator* core[] = {&core_migrator()};
  ASSERT_OK_AND_ASSIGN(auto built, LocalDb::connect_ephemeral());
  // There are two outcomes besides an error: true when the script was used, and false when it was
  // declined. A declined script is a successful call, so the flag has to be tested separately.
  ASSERT_OK_AND_ASSIGN(bool applied, apply_schema_script(built, script, core));
  ASSERT_TRUE(applied);
  EXPECT_EQ(schema(built), schema(migrated));
  EXPECT_EQ(versions(built), versions(migrated));
  // Migrating it afterwards finds nothing to do; a second script finds a schema.
  ASSERT_OK(built.migrate());
  EXPECT_EQ(versions(built), versions(migrated));
  ASSERT_OK_AND_ASSIGN(bool twice, apply_schema_script(built, script, core));
  EXPECT_FALSE(twice);

  // A script of other migrations than the program's leaves the database empty.
  const Migrator fewer = testing::core_prefix(core_migrator().migrations.size() - 1);
  Migrator changed = core_migrator();
  // Flips one bit in the checksum of the last migration. Versions, descriptions and their number
  // still agree with the script, so only a comparison of checksums can turn it down.
  changed.migrations.back().checksum[0] ^= 1;
  // The cast gives both entries the same pointer type; without it the braced list has a const and
  // a non-const pointer and its type cannot be deduced.
  for (const Migrator* other : {&fewer, static_cast<const Migrator*>(&changed)}) {
    ASSERT_OK_AND_ASSIGN(auto empty, LocalDb::connect_ephemeral());
    const Migrator* set[] = {other};
    ASSERT_OK_AND_ASSIGN(bool taken, apply_schema_script(empty, script, set));
    EXPECT_FALSE(taken);
    // Not even the migration table may be left behind, so the database can still be migrated as a
    // new one.
    EXPECT_EQ(count(empty, "SELECT count(*) FROM sqlite_master"), 0);
  }

  // Rows outside the migration table cannot be carried.
  ASSERT_OK(migrated.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('k', 'v', '')"));
  auto refused = schema_script(migrated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "schema script: table app_settings holds rows");
}

TEST_F(MigrationFailureTest, UnknownNewerVersionsAreIgnored) {
  apply_prefix(core_migrator().migrations.size());
  // 48 bytes, the length of a real SHA-384 digest, so that the rows are unusual only in their
  // versions.
  const std::string foreign_sum(48, '\x7f');
  // One version is later than the program's own and one is earlier, so being ignored cannot depend
  // on the side on which the unknown row lies.
  ASSERT_OK(db_->execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                         "VALUES (20991231000000, 'from a newer build', TRUE, ?1, 5), "
                         "(20000101000000, 'another migrator', TRUE, ?1, 5)",
                         {Param::blob(foreign_sum)}));
  ASSERT_OK(db_->migrate());
  EXPECT_EQ(stored_checksum(20991231000000), foreign_sum);
  EXPECT_EQ(rows(), all_migrations() + 2);

  // A migrator that does not ignore them refuses.
  Migrator strict = testing::core_prefix(core_migrator().migrations.size());
  // The migrations are the same complete set; only the flag differs, so the refusal below comes
  // from it alone.
  strict.ignore_missing = false;
  auto r = run_migrator(*db_, strict);
  ASSERT_FALSE(r);
  // Both unknown rows would qualify. The one named has the lower version, although it was inserted
  // second.
  EXPECT_EQ(r.error().text(),
            "migration 20000101000000 was previously applied but is missing in the resolved migrations");
}

// ---------------------------------------------------------------- line endings

TEST(LineEndingChecksumTest, AlternateChecksum) {
  using line_ending_checksums::alternate_line_ending_checksum;
  // An empty alternate means that the text has no other line-ending form.
  struct Case {
    std::string text;
    std::optional<std::string> alternate;
  };
  // A CR LF pair anywhere decides for the LF form; only a text without pairs but with an LF goes
  // to CR LF. In "a\r\r\nb" the second CR and the LF make the pair, so one CR is dropped and
  // "a\r\nb" remains.
  const std::vector<Case> cases = {
      {"", std::nullopt},       {"SELECT 1;", std::nullopt}, {"a\rb", std::nullopt},  // a lone CR is no line break
      {"a\nb\n", "a\r\nb\r\n"}, {"a\r\nb\r\n", "a\nb\n"},    {"a\r\nb\nc", "a\nb\nc"},  // mixed: only the pairs change
      {"\n", "\r\n"},           {"a\r\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    auto got = alternate_line_ending_checksum(c.text);
    if (!c.alternate) {
      EXPECT_FALSE(got.has_value()) << hex(c.text);
    } else {
      ASSERT_TRUE(got.has_value()) << hex(c.text);
      EXPECT_EQ(*got, sha384(*c.alternate)) << hex(c.text);
    }
  }
}

// Adds nothing to the fixture; it takes over the checksum helpers and gives these tests a suite
// name of their own.
class ReconcileTest : public MigrationFailureTest {};

TEST_F(ReconcileTest, ANewFileWithoutTheTableIsLeftAlone) {
  ASSERT_OK(line_ending_checksums::reconcile_line_ending_checksums(*db_, core_migrator()));
  // The reconciliation must neither fail for want of the migration table nor create it.
  EXPECT_EQ(count(*db_, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(ReconcileTest, RewritesOnlySuccessfulKnownRowsWithTheOtherLineEnding) {
  Migrator m;
  // Needed for the row of version 99 added below, which this migrator does not know; otherwise the
  // later runs could refuse because of it.
  m.ignore_missing = true;
  m.migrations.push_back(Migration::make(1, "lf text", "CREATE TABLE one(x);\nCREATE TABLE two(y);\n"));
  m.migrations.push_back(Migration::make(2, "edited text", "CREATE TABLE three(x);\n"));
  m.migrations.push_back(Migration::make(3, "failed row", "CREATE TABLE four(x);\n"));
  m.migrations.push_back(Migration::make(4, "one line", "CREATE TABLE five(x);"));
  m.migrations.push_back(Migration::make(5, "crlf text", "CREATE TABLE six(x);\r\n"));
  ASSERT_OK(run_migrator(*db_, m));
  // Row 1 gets the CR LF form of its own text and row 5 the LF form, so both can be repaired. Row
  // 2 gets the CR LF form of a different text, with z for x. Row 4's text has no line break and so
  // no alternate, even though the stored checksum is of the same statement with a CR LF added.
  set_checksum(1, bytes_of(sha384(crlf(m.migrations[0].sql))));
  set_checksum(2, bytes_of(sha384(crlf("CREATE TABLE three(z);\n"))));
  set_checksum(4, bytes_of(sha384("CREATE TABLE five(x);\r\n")));
  set_checksum(5, bytes_of(sha384("CREATE TABLE six(x);\n")));
  // This checksum would qualify for repair by itself; the row must be passed over because its
  // success flag is false.
  ASSERT_OK(db_->execute("UPDATE _schema_migrations SET success = FALSE, checksum = ?1 WHERE version = 3",
                         {Param::blob(bytes_of(sha384(crlf(m.migrations[2].sql))))}));
  // The same checksum as in row 1, under a version the migrator does not have. Rows must be looked
  // up by version, not by matching digest.
  const std::string unknown_sum = bytes_of(sha384(crlf(m.migrations[0].sql)));
  ASSERT_OK(db_->execute("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                         "VALUES (99, 'not ours', TRUE, ?1, 1)",
                         {Param::blob(unknown_sum)}));
  const auto before = applied_rows(*db_);

  ASSERT_OK(line_ending_checksums::reconcile_line_ending_checksums(*db_, m));
  auto after = applied_rows(*db_);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Starts from the row as it was, so that in the repaired rows, too, the columns other than the
    // checksum must be unchanged. The name hides the function expected() within this loop.
    AppliedRow expected = before[i];
    // Only the CR LF form of an LF text and the LF form of a CR LF text are repaired.
    if (expected.version == 1) expected.checksum = bytes_of(m.migrations[0].checksum);
    if (expected.version == 5) expected.checksum = bytes_of(m.migrations[4].checksum);
    EXPECT_EQ(after[i], expected) << "version " << after[i].version;
  }

  // Running it again changes nothing more.
  ASSERT_OK(line_ending_checksums::reconcile_line_ending_checksums(*db_, m));
  EXPECT_EQ(applied_rows(*db_), after);

  // The runner then still reports the rows that were not repaired (the failed row first).
  auto r = run_migrator(*db_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "migration 3 is partially applied; fix and remove row from `_schema_migrations` table");
  // With the failed row gone, rows 2 and 4 still hold foreign checksums, and the lower version is
  // reported. Migration 3 is pending again and its table already exists, so the run must stop at
  // row 2 before reaching it.
  ASSERT_OK(db_->execute("DELETE FROM _schema_migrations WHERE version = 3"));
  r = run_migrator(*db_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "migration 2 was previously applied but has been modified");
}

// A build from before 20261012000000 opening a file this build migrated ignores that
// migration and keeps its own host-key statements (migrations/NOTES.md): its first-use trust
// and its additions still run; its replacement of a typed key cannot, since a host may now
// keep two keys of one type.
TEST(CoreMigrationsTest, AnOlderBuildsHostKeyStatementsOnThisSchema) {
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_ephemeral());
  ASSERT_OK(db.migrate());
  ASSERT_OK(db.execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', '', '')"));
  // The two empty optionals bind NULL for key_type and public_key_data: a key known by its
  // fingerprint only. The order of the values follows ?1 to ?7 in the statements below.
  const std::vector<Param> untyped = {Param("w"),
                                      Param("h"),
                                      Param(22LL),
                                      Param("SHA256:a"),
                                      Param(std::optional<std::string>()),
                                      Param(std::optional<std::string>()),
                                      Param("t")};
  const std::vector<Param> typed = {Param("w"),       Param("h"),    Param(22LL), Param("SHA256:b"),
                                    Param("ssh-rsa"), Param("AAAA"), Param("t")};
  // Ends right after ON CONFLICT, so that the two uses can each add their own conflict target
  // before the common update part.
  constexpr std::string_view kInsert =
      "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT ";
  constexpr std::string_view kUpdate =
      " DO UPDATE SET fingerprint = excluded.fingerprint, key_type = excluded.key_type, "
      "public_key_data = excluded.public_key_data, created_at = excluded.created_at";
  // SQLite accepts a conflict target with a WHERE clause only if a matching partial unique index
  // exists. Success therefore shows that the schema still has one on workspace, host and port for
  // rows without a key type.
  ASSERT_OK(db.execute(
      std::string(kInsert) + "(workspace_id, host, port) WHERE key_type IS NULL" + std::string(kUpdate), untyped));
  // The row stored just before has the same workspace, host and port and a NULL key_type, so NOT
  // EXISTS is false. The statement succeeds without adding a row; what is tested is that it still
  // runs on this schema.
  ASSERT_OK(db.execute("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, "
                       "created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM ssh_host_keys "
                       "WHERE workspace_id = ?1 AND host = ?2 AND port = ?3 AND (?5 IS NULL OR key_type IS NULL OR "
                       "key_type = ?5))",
                       typed));
  // No unique constraint covers exactly these four columns, so SQLite rejects the statement while
  // preparing it, whatever rows the table holds, and nothing is written.
  auto replaced =
      db.execute(std::string(kInsert) + "(workspace_id, host, port, key_type)" + std::string(kUpdate), typed);
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().text(), ::testing::HasSubstr("ON CONFLICT clause does not match any PRIMARY KEY or "
                                                            "UNIQUE constraint"));
}

}  // namespace
}  // namespace ostrel::storage
