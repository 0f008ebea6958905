/*
 * Checks how the storage profile, the data-dir override and the home directory turn into a folder
 * layout, and how that layout is then created on disk. A case builds an Env first, calls the
 * resolver or the initializer while it is in scope, and compares the result with what layout_under
 * or a literal path gives. The resolution cases use made-up absolute paths, while the
 * StorageFolders cases work in a temporary home and look at real folders and their modes. The
 * environment and the umask belong to the whole process, so these cases must not run on parallel
 * threads of one process.
 */
#include "ostrel/paths/paths.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::paths {
namespace {

using ostrel::testing::ScopedEnv;

// The environment of one case: HOME, OSTREL_STORAGE_PROFILE, OSTREL_DATA_DIR.
struct Env {
  ScopedEnv home;
  ScopedEnv profile;
  ScopedEnv data_dir;
  // nullopt stands for an unset variable, which is a different case from an empty string. All
  // three variables are stated every time, so a value from the shell that starts the tests cannot
  // leak into a case.
  Env(std::optional<std::string> home_value, std::optional<std::string> profile_value,
      std::optional<std::string> data_dir_value)
      : home("HOME", home_value),
        profile("OSTREL_STORAGE_PROFILE", profile_value),
        data_dir("OSTREL_DATA_DIR", data_dir_value) {}
};

// Masking with 07777 drops the file type and keeps the permission, set-ID and sticky bits, so a
// private folder compares equal to 0700. If stat fails, the failure is reported with the path and
// the result is 0, since st starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The values are positional and must follow the member order of OstrelPaths. The data root appears
// three times because the default roots use one base for data, config and cache; an absolute
// data-dir override gives the same shape.
OstrelPaths layout_under(const fs::path& data_dir) {
  return OstrelPaths{data_dir,          data_dir / "ostrel.sqlite", data_dir, data_dir, data_dir / "backups",
                     data_dir / "logs", data_dir / "diagnostics"};
}

// The caller passes the value with its quotes and escapes already written, so the table shows the
// exact text a user would see.
std::string profile_error(std::string_view quoted) { return std::string(kProfileInvalidPrefix) + std::string(quoted); }

// The profile is matched exactly, without trimming or case folding, while the data dir is trimmed
// first. Empty or non-UTF-8 values count as not given in both.
TEST(OstrelPaths, ResolvesFromTheEnvironment) {
  const std::string home = "/home/someone";
  struct Case {
    std::string name;
    std::optional<std::string> profile;
    std::optional<std::string> data_dir;
    std::optional<fs::path> expected_root;  // the data root, or an error
    ErrorKind kind = ErrorKind::InvalidInput;
    std::string message{};
  };
  // The data-dir case with spaces around also ends in U+3000, so trimming has to know Unicode
  // spaces; the space inside "ostrel data" stays. The last case sets a bad profile next to a
  // usable data dir: the override does not hide the profile error.
  const std::vector<Case> cases = {
      {"neither variable", std::nullopt, std::nullopt, fs::path(home) / ".ostrel"},
      {"profile stable", "stable", std::nullopt, fs::path(home) / ".ostrel"},
      {"empty profile", "", std::nullopt, fs::path(home) / ".ostrel"},
      {"profile dev", "dev", std::nullopt, fs::path(home) / ".ostrel-dev"},
      {"profile test", "test", std::nullopt, fs::path(home) / ".ostrel-test"},
      {"non-UTF-8 profile", "d\xff", std::nullopt, fs::path(home) / ".ostrel"},
      {"upper-case profile", "DEV", std::nullopt, std::nullopt, ErrorKind::InvalidInput, profile_error("\"DEV\"")},
      {"profile with a space", " dev", std::nullopt, std::nullopt, ErrorKind::InvalidInput, profile_error("\" dev\"")},
      {"unknown profile", "prod", std::nullopt, std::nullopt, ErrorKind::InvalidInput, profile_error("\"prod\"")},
      {"escaped profile", "a\"b\\c\nd\te\x01", std::nullopt, std::nullopt, ErrorKind::InvalidInput,
       profile_error(R"("a\"b\\c\nd\te\u{1}")")},
      {"data dir of spaces", std::nullopt, "   ", fs::path(home) / ".ostrel"},
      {"data dir with spaces around", "test", " \t/srv/ostrel data\u3000 ", fs::path("/srv/ostrel data")},
      {"data dir over profile", "test", "/srv/data", fs::path("/srv/data")},
      {"data dir kept as given", std::nullopt, "/srv/a/../b/", fs::path("/srv/a/../b/")},
      {"non-UTF-8 data dir", std::nullopt, "/srv/\xff", fs::path(home) / ".ostrel"},
      {"relative data dir", std::nullopt, "data", std::nullopt, ErrorKind::InvalidInput,
       std::string(kDataDirNotAbsolute)},
      {"profile error first", "prod", "/srv/data", std::nullopt, ErrorKind::InvalidInput, profile_error("\"prod\"")},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    Env env(home, c.profile, c.data_dir);
    auto resolved = resolve_ostrel_paths();
    // The ASSERT in either branch ends the whole test, so the cases after a failing one are not
    // run.
    if (c.expected_root) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
      EXPECT_EQ(*resolved, layout_under(*c.expected_root));
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().kind, c.kind);
      EXPECT_EQ(resolved.error().message, c.message);
    }
  }
}

TEST(OstrelPaths, HomeDirectory) {
  {
    // An unset or empty HOME falls back to the user database.
    const passwd* entry = ::getpwuid(::getuid());
    // The account that runs the tests must have an entry in the user database, or there is nothing
    // to compare with.
    ASSERT_NE(entry, nullptr);
    for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
      Env env(home, std::nullopt, std::nullopt);
      auto roots = default_roots();
      ASSERT_TRUE(roots.has_value());
      EXPECT_EQ(roots->base_dir, fs::path(entry->pw_dir));
      EXPECT_EQ(roots->config_base, roots->base_dir);
      EXPECT_EQ(roots->cache_base, roots->base_dir);
    }
  }
  // The data-dir override plays no part in the roots: with both variables set, base_dir still
  // follows HOME.
  Env env("/home/x", std::nullopt, "/srv/data");
  auto roots = default_roots();
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(roots->base_dir, fs::path("/home/x"));
}

// Without a base of their own, config and cache become subfolders of the data root. With one, each
// gets the profile's folder name under its base, so "/conf" gives "/conf/.ostrel-dev" and no
// "config" level.
TEST(OstrelPaths, RootsWithoutConfigAndCacheBases) {
  Env env("/home/x", "dev", std::nullopt);
  // Confirms that the profile is read as dev first; otherwise a wrong folder name below could come
  // from either step.
  ASSERT_EQ(try_resolve_storage_profile(), StorageProfile::Dev);
  auto paths = resolve_with_env(PathRoots{"/base", std::nullopt, std::nullopt});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->data_dir, fs::path("/base/.ostrel-dev"));
  EXPECT_EQ(paths->config_dir, fs::path("/base/.ostrel-dev/config"));
  EXPECT_EQ(paths->cache_dir, fs::path("/base/.ostrel-dev/cache"));
  EXPECT_EQ(paths->logs_dir, fs::path("/base/.ostrel-dev/logs"));

  paths = resolve_with_env(PathRoots{"/base", fs::path("/conf"), fs::path("/cache")});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_dir, fs::path("/conf/.ostrel-dev"));
  EXPECT_EQ(paths->cache_dir, fs::path("/cache/.ostrel-dev"));
}

// Fixes the umask so that the mode checks do not depend on the caller's. Under 022 a folder made
// with the usual 0777 would end up 0755, so finding 0700 shows that the code asks for it itself.
class StorageFolders : public ::testing::Test {
 protected:
  // umask returns the mask it replaces, which is the only way to learn the old value for TearDown.
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }
  ostrel::testing::TempDir home;

 private:
  mode_t previous_umask_ = 0;
};

TEST_F(StorageFolders, CreatesPrivateFoldersOnceAndKeepsExistingOnes) {
  Env env(home.path().string(), "test", std::nullopt);
  ASSERT_TRUE(resolve_ostrel_paths().has_value());
  EXPECT_FALSE(fs::exists(home.path() / ".ostrel-test"));  // resolving creates nothing

  auto paths = initialize_ostrel_storage();
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  EXPECT_EQ(*paths, layout_under(home.path() / ".ostrel-test"));
  for (const auto& folder : {paths->data_dir, paths->backups_dir, paths->logs_dir, paths->diagnostics_dir}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  // Only folders are made; the database file is left to whoever opens it.
  EXPECT_FALSE(fs::exists(paths->database_path));

  // An existing wider folder is left as it is, and a second run succeeds.
  fs::permissions(paths->logs_dir, fs::perms(0755));
  // The second run now meets both situations at once: a widened logs folder that exists and a
  // diagnostics folder that is missing.
  fs::remove(paths->diagnostics_dir);
  auto again = initialize_ostrel_storage();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *paths);
  EXPECT_EQ(mode_of(paths->logs_dir), 0755u);
  EXPECT_EQ(mode_of(paths->diagnostics_dir), 0700u);
}

// Neither "a" nor "b" exists beforehand. The private mode has to hold for every folder made on the
// way, not just for the last one.
TEST_F(StorageFolders, CreatesMissingParentsOfTheDataDir) {
  const fs::path root = home.path() / "a" / "b" / "data";
  Env env(home.path().string(), std::nullopt, root.string());
  auto paths = initialize_ostrel_storage();
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  EXPECT_EQ(mode_of(home.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(home.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_TRUE(fs::is_directory(root / "logs"));
}

TEST_F(StorageFolders, FileInPlaceOfTheRoot) {
  const fs::path root = home.path() / ".ostrel";
  std::ofstream(root) << "not a folder";
  Env env(home.path().string(), std::nullopt, std::nullopt);
  auto paths = initialize_ostrel_storage();
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().kind, ErrorKind::Os);
  EXPECT_EQ(paths.error().os_error, std::errc::file_exists);
  // The message is the system's own text for the error code, with no path or prefix added.
  EXPECT_EQ(paths.error().message, std::make_error_code(std::errc::file_exists).message());
  EXPECT_TRUE(fs::is_regular_file(root));
  // The home still holds one entry, the file itself, so the failed run left nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);

  // A file in place of a subfolder stops the run there; the folders before it stay.
  fs::remove(root);
  // The root is a real folder this time, so the run gets past it and fails at "logs". Finding
  // backups but no diagnostics pins the order backups, logs, diagnostics.
  fs::create_directory(root);
  std::ofstream(root / "logs") << "not a folder";
  paths = initialize_ostrel_storage();
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().os_error, std::errc::file_exists);
  EXPECT_TRUE(fs::is_directory(root / "backups"));
  EXPECT_FALSE(fs::exists(root / "diagnostics"));
}

}  // namespace
}  // namespace ostrel::paths
