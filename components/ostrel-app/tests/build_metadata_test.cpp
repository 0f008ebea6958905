/*
 * Runs the build-metadata switch through handle_build_metadata_cli and compares its std::expected
 * result: false when the first argument is not the switch, true once the file is written, and
 * otherwise an error text. Tests that touch the disk do so inside a TempFolder, which removes the
 * folder when the test ends. The last test checks that the app configuration and the update info
 * describe the same build.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "ostrel/app/app_config.hpp"
#include "ostrel/app/build_metadata.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

using ::ostrel::testing::read_file;

struct TempFolder {
  // The name depends only on the process id, so all instances in one process share one folder.
  // Keep a single instance alive at a time, because the first destructor would delete the files of
  // the other.
  fs::path path = fs::temp_directory_path() / ("ostrel-app-meta-" + std::to_string(::getpid()));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() { fs::remove_all(path); }
};

TEST(BuildMetadataCli, UsageCases) {
  struct Case {
    std::vector<std::string> args;
    std::expected<bool, std::string> want;
  };
  // The switch counts only as the first argument and in its exact spelling: after `--other`, or
  // joined to its path with `=`, the result is false rather than an error. An empty path is
  // reported as not absolute, not as missing.
  const std::vector<Case> cases = {
      {{}, false},
      {{"--other", "--write-build-metadata", "/tmp/x.json"}, false},
      {{"--write-build-metadata=/tmp/x.json"}, false},
      {{"--write-build-metadata"}, std::unexpected("--write-build-metadata requires an absolute output path")},
      {{"--write-build-metadata", "/tmp/a.json", "/tmp/b.json"},
       std::unexpected("--write-build-metadata accepts exactly one output path")},
      {{"--write-build-metadata", "relative.json"},
       std::unexpected("--write-build-metadata output path must be absolute")},
      {{"--write-build-metadata", ""}, std::unexpected("--write-build-metadata output path must be absolute")},
  };
  for (const auto& c : cases) {
    // Comparing two std::expected values checks both the state and the value or error text. The
    // empty argument list has no element 0, hence the guard in the label.
    EXPECT_EQ(handle_build_metadata_cli(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(BuildMetadataCli, WritesElevenKeysPrettyAndReplacesAFile) {
  TempFolder dir;
  const fs::path out = dir.path / "m.json";
  {
    // The inner scope closes the stream, so all 4096 bytes are in the file before the command
    // runs. They are longer than the JSON, so a write that did not drop the old content would
    // leave a tail of `x`.
    std::ofstream old(out);
    old << std::string(4096, 'x');
  }
  const std::vector<std::string> args = {"--write-build-metadata", out.string()};
  ASSERT_EQ(handle_build_metadata_cli(args), true);
  const std::string text = read_file(out);
  const BuildMetadata m = build_metadata();
  const std::string commit = m.commit ? "\"" + *m.commit + "\"" : "null";
  // Comparing the whole text pins key order, two-space indent and the final newline. Values that
  // may differ between builds are taken from build_metadata(), and an absent optional must appear
  // as a bare null, without quotes.
  EXPECT_EQ(text, "{\n"
                  "  \"name\": \"Ostrel\",\n"
                  "  \"version\": \"0.11.0\",\n"
                  "  \"distribution\": \"standard\",\n"
                  "  \"channel\": \"stable\",\n"
                  "  \"commit\": " +
                      commit +
                      ",\n"
                      "  \"profile\": \"stable\",\n"
                      "  \"accountApiUrl\": \"" +
                      m.account_api_url +
                      "\",\n"
                      "  \"accountWebUrl\": \"" +
                      m.account_web_url +
                      "\",\n"
                      "  \"updaterEnabled\": " +
                      (m.updater_enabled ? "true" : "false") +
                      ",\n"
                      "  \"updaterEndpoint\": " +
                      (m.updater_endpoint ? "\"" + *m.updater_endpoint + "\"" : "null") +
                      ",\n"
                      "  \"defaultStorageProfile\": \"stable\"\n"
                      "}\n");
  EXPECT_TRUE(m.account_api_url.starts_with("https://"));
  if (m.updater_endpoint) EXPECT_TRUE(m.updater_endpoint->ends_with("/stable/latest.json"));
}

TEST(BuildMetadataCli, MissingFolderNamesThePathAndTheSystemError) {
  TempFolder dir;
  // Only dir.path exists, so opening a file under `absent` fails: the command must not create
  // missing parent folders.
  const fs::path out = dir.path / "absent" / "m.json";
  const std::vector<std::string> args = {"--write-build-metadata", out.string()};
  auto r = handle_build_metadata_cli(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not write build metadata to " + out.string() + ": No such file or directory");
}

TEST(BuildMetadata, UpdateInfoAndIdentityAgree) {
  const OstrelAppConfig config = app_config();
  EXPECT_EQ(config.name, "Ostrel");
  EXPECT_EQ(config.version, "0.11.0");
  EXPECT_EQ(config.channel, diag::Channel::Stable);
  EXPECT_EQ(config.distribution, diag::Distribution::Standard);
  const auto info = update_info(build_metadata());
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison below fails on a reordered key as
  // well as on a missing one.
  for (const auto& member : info.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "distribution", "channel", "commit", "updaterEnabled",
                                            "endpoint"}));
  // Updates need both the release feed and the key that verifies its packages; without
  // them there is no feed to show.
  const bool keyed = !application_config().updater.public_key.empty();
  EXPECT_EQ(info.find("updaterEnabled")->as_bool(), keyed);
  if (keyed) {
    EXPECT_TRUE(info.find("endpoint")->as_string().ends_with("/stable/latest.json"));
  } else {
    EXPECT_TRUE(info.find("endpoint")->is_null());
  }
}

}  // namespace
}  // namespace ostrel::app
