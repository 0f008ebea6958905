// Local paths of bundles: the rules, prefix mappings between Windows and Unix folders,
// overrides and the path check on this machine.
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::workspace_bundle::testing {
namespace {

constexpr const char* kInvalid = "validation error: WORKSPACE_BUNDLE_INVALID";

// One SSH key connection (k1), one SQLite connection (d1), an upload step (s1) and a download
// step (s2), with the given local paths.
schema::WorkspaceBundle paths_bundle(std::string_view local_paths) {
  return bundle_of(R"({"connections":[)" + std::string(kSshConnection) + "," + std::string(kSqliteConnection) +
                   R"(],"sshSteps":[)" + std::string(kStep) + "," +
                   with(kStep, R"({"id":"s2","name":"Pull","stepType":"download"})") + R"(],"localPaths":)" +
                   std::string(local_paths) + "}");
}

schema::WorkspaceBundle one_path(std::string path) {
  auto bundle = paths_bundle("[]");
  bundle.local_paths.push_back({"k1", "keyPath", std::move(path)});
  return bundle;
}

TEST(WorkspaceBundleLocal, MapPathsBetweenWindowsAndUnix) {
  struct Case {
    std::vector<PathMapping> mappings;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Windows -> Unix: drive letters ignore case, every separator becomes '/'.
      {{{"C:\\Users\\Ann", "/home/ann"}}, "c:\\users\\ann\\.ssh\\id_ed25519", "/home/ann/.ssh/id_ed25519"},
      {{{"C:\\Users\\Ann\\", "/home/ann/"}}, "C:/Users/Ann/keys\\a", "/home/ann/keys/a"},
      // Unix -> Windows: the target's separator; a sibling folder that extends the name stays.
      {{{"/home/ann/", "D:\\Keys\\"}}, "/home/ann/ssh/id", "D:\\Keys\\ssh\\id"},
      {{{"/home/ann/", "D:\\Keys\\"}}, "/home/anna/ssh/id", "/home/anna/ssh/id"},
      // Unix paths compare exactly.
      {{{"/Home/ann", "/x"}}, "/home/ann/id", "/home/ann/id"},
      // A path equal to the prefix becomes `to` unchanged, trailing separator included.
      {{{"C:\\Users\\Ann\\", "/home/ann/"}}, "C:\\Users\\Ann", "/home/ann/"},
      // "/" maps every absolute path.
      {{{"/", "E:\\root"}}, "/etc/ssh/key", "E:\\root\\etc\\ssh\\key"},
      // Network shares ignore case.
      {{{"\\\\Server\\Share", "/mnt/share"}}, "//server/SHARE/k", "/mnt/share/k"},
      // Later mappings see what earlier ones produced.
      {{{"/a", "/b"}, {"/b", "/c"}}, "/a/k", "/c/k"},
      // A path that no mapping matches keeps its backslashes.
      {{{"/a", "/b"}}, "C:\\k", "C:\\k"},
  };
  for (const auto& c : cases) {
    auto bundle = one_path(c.path);
    ASSERT_OK(local::map_paths(bundle, c.mappings));
    EXPECT_EQ(bundle.local_paths[0].path, c.expected) << c.path;
  }
}

TEST(WorkspaceBundleLocal, MapPathsRefusals) {
  const std::vector<std::vector<PathMapping>> refused = {
      {{"", "/x"}},
      {{"///", "/x"}},
      {{"\\\\", "/x"}},
      {{"/a", ""}},
      std::vector<PathMapping>(101, PathMapping{"/a", "/b"}),
  };
  for (const auto& mappings : refused) {
    auto bundle = one_path("/a/k");
    EXPECT_EQ(message_of(local::map_paths(bundle, mappings)), kInvalid) << mappings.size();
  }
  auto bundle = one_path("/a/k");
  ASSERT_OK(local::map_paths(bundle, std::vector<PathMapping>(100, PathMapping{"/a", "/a"})));
  // A mapping that produces a path the rules refuse fails in the final check.
  EXPECT_EQ(message_of(local::map_paths(bundle, {{"/a", std::string(32769, 'x')}})), kInvalid);
}

TEST(WorkspaceBundleLocal, OverridePaths) {
  auto bundle = paths_bundle(R"([{"entityId":"k1","field":"keyPath","path":"/old"}])");
  ASSERT_OK(local::override_paths(bundle, {{"k1", "keyPath", "/new"}, {"s1", "localPath", "/up"}}));
  EXPECT_EQ(bundle.local_paths,
            (std::vector<schema::LocalPath>{{"k1", "keyPath", "/new"}, {"s1", "localPath", "/up"}}));

  bundle = paths_bundle("[]");
  EXPECT_EQ(message_of(local::override_paths(bundle, {{"s1", "localPath", "/a"}, {"s1", "localPath", "/a"}})),
            kInvalid);
  // Overrides end with the credential and path rules: a password connection has no key file.
  bundle =
      bundle_of(R"({"connections":[)" +
                with(kSshConnection, R"({"config":{"kind":"ssh","username":"u","authMethod":"password"}})") + "]}");
  EXPECT_EQ(message_of(local::override_paths(bundle, {{"k1", "keyPath", "/k"}})), kInvalid);
}

TEST(WorkspaceBundleLocal, CheckPathsWritesOutcomes) {
  storage::testing::TempDir dir;
  const auto existing = dir / "key";
  std::ofstream(existing) << "k";
  auto bundle = paths_bundle("[]");
  bundle.local_paths = {
      {"k1", "keyPath", existing.string()},
      {"d1", "sqlitePath", (dir / "missing.db").string()},
      {"s1", "localPath", "{{folder}}/a"},
      {"s2", "localPath", (dir / "new-download").string()},  // written by the step: may not exist yet
  };
  auto preview = safety::preview(bundle);
  local::check_paths(bundle, preview);
  std::vector<std::pair<std::string, std::string>> outcomes;
  for (const auto& issue : preview.reconfigure) {
    if (issue.field != "credential") outcomes.emplace_back(issue.code, issue.status);
  }
  EXPECT_EQ(
      outcomes,
      (std::vector<std::pair<std::string, std::string>>{
          {"pathReady", "ready"}, {"pathMissing", "missing"}, {"pathTemplate", "unchecked"}, {"pathReady", "ready"}}));
}

}  // namespace
}  // namespace ostrel::bus::workspace_bundle::testing
