// The commands that ask for a file: the multipart file pick, the collection import preview
// and import, and the collection export through a file written beside the target.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "api_fixture.hpp"
#include "file_text.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

// The shell's stand-in that also keeps the options of each dialog.
class DialogApp : public FakeApp {
 public:
  // Records the options before the fake answers, so a dialog that ends in a cancel is kept and
  // counted as well.
  std::optional<std::vector<std::string>> pick_open_files(const app::FileDialogOptions& options,
                                                          bool multiple) override {
    record(options, multiple);
    return FakeApp::pick_open_files(options, multiple);
  }
  std::optional<std::string> pick_save_path(const app::FileDialogOptions& options) override {
    record(options, false);
    return FakeApp::pick_save_path(options);
  }
  // The last dialog as "filter name: extensions | default path | multiple".
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  // The text is built before the lock is taken, so only the two member writes are guarded. A
  // filter "Collection" with json, yaml and yml and no default path gives "Collection: json yaml
  // yml | "; no filter and no path leave just " | ". Several filters would follow each other with
  // no separator.
  void record(const app::FileDialogOptions& options, bool multiple) {
    std::string out;
    for (const auto& f : options.filters) {
      out += f.name + ":";
      for (const auto& e : f.extensions) out += " " + e;
    }
    out += " | " + options.default_path.value_or("") + (multiple ? " | multiple" : "");
    std::lock_guard lock(mu_);
    last_ = out;
    ++count_;
  }
  // Guards last_ and count_, which a dialog call writes while the test may read them.
  std::mutex mu_;
  std::string last_;
  int count_ = 0;
};

using ostrel::testing::read_file;

// Runs the commands against the recording dialogs, with a scratch folder whose direct entries a
// test can list to see what a command left there.
class ApiFilesTest : public ApiCommandsTest {
 protected:
  void SetUp() override {
    ApiCommandsTest::SetUp();
    // Takes the place of the base fixture's dispatcher, so that file dialogs go to dialogs and not
    // to the base's shell. It has to follow the base set-up, which provides the state and pools
    // used here.
    dispatcher = std::make_unique<app::Dispatcher>(*state, dialogs, pools, command_table());
    folder = data.scratch() / "files";
    fs::create_directories(folder / "nested");
  }
  void pick(std::string location) { dialogs.open_result = std::vector<std::string>{std::move(location)}; }
  // Lists direct entries only, not what is inside "nested". A directory iterator gives no fixed
  // order, so the names are sorted to make comparisons stable.
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  DialogApp dialogs;
  fs::path folder;
};

TEST_F(ApiFilesTest, FilePickAnswersPathAndName) {
  // An empty open_result stands for a dialog the user closed: the command succeeds with null
  // rather than with an error.
  dialogs.open_result = std::nullopt;
  auto cancelled = run("api_request_file_pick", {});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(dialogs.last(), " | ");  // no filter, no start, one file

  const fs::path chosen = folder / "nested" / "report.final.json";
  pick(chosen.string());  // never opened: the file need not exist
  auto picked = run("api_request_file_pick", {});
  ASSERT_TRUE(picked.ok) << picked.text();
  EXPECT_EQ(picked.text(), R"({"path":")" + chosen.string() + R"(","name":"report.final.json"})");

  // A file URL is percent-decoded before the name is taken: %20 becomes a space and %C3%BC the two
  // UTF-8 bytes of "ü".
  pick("file://" + (folder / "Bericht%20%C3%BCber.txt").string());
  // The literal is split because a hex escape takes every hex digit after it: "\xBCber" would read
  // "be" as part of the escape.
  EXPECT_EQ(run("api_request_file_pick", {})["name"].as_string(), "Bericht \xC3\xBC"
                                                                  "ber.txt");

  const std::string file = "VALIDATION_ERROR: validation error: Invalid selected file";
  const std::string name = "VALIDATION_ERROR: validation error: Invalid selected filename";
  // The first two locations are not absolute local paths, so the file itself is refused. The
  // others are absolute but give no usable name: "/" has none, ".." is a step upwards, and a lone
  // 0xFF byte is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://example.com/a.txt", file}, {"relative/a.txt", file}, {"/", name},
      {(folder / "..").string(), name},    {"/tmp/\xFF.bin", name},
  };
  for (const auto& [location, error] : refused) {
    pick(location);
    EXPECT_EQ(error_of(run("api_request_file_pick", {})), error) << location;
  }
}

TEST_F(ApiFilesTest, ImportPreviewThenImport) {
  // This collection makes the import below collide: " users " is trimmed and compared without
  // regard to case, so it meets "Users" and gets the target name "users (Copy 1)".
  ASSERT_TRUE(run("api_collection_create", {{"workspaceId", ws}, {"name", "Users"}}).ok);
  dialogs.open_result = std::nullopt;
  auto cancelled = run("api_collection_import_preview", {{"workspaceId", ws}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(dialogs.last(), "Collection: json yaml yml | ");

  const fs::path postman = folder / "users.postman_collection.json";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before a command reads it.
  std::ofstream(postman) << R"({"info":{"name":" users ","schema":)"
                            R"("https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},)"
                            R"("item":[{"name":"Admin","item":[{"name":"List","request":{"method":"GET",)"
                            R"("url":"https://api.test/users"}}]}]})";
  pick(postman.string());
  auto preview = run("api_collection_import_preview", {{"workspaceId", ws}});
  ASSERT_TRUE(preview.ok) << preview.text();
  // The preview returns the file's text unchanged, and the import further down is given this text,
  // not the path.
  EXPECT_EQ(preview["content"].as_string(), read_file(postman));
  const Json& p = preview["preview"];
  // The name is shown as the file has it, spaces included; only targetName is trimmed and made
  // unique.
  EXPECT_EQ(p.find("name")->as_string(), " users ");
  EXPECT_EQ(p.find("targetName")->as_string(), "users (Copy 1)");
  EXPECT_TRUE(p.find("conflict")->as_bool());
  EXPECT_EQ(p.find("format")->as_string(), "postman");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_collections"), 1);  // the preview writes nothing

  auto imported = run("api_collection_import", {{"workspaceId", ws}, {"content", preview["content"]}});
  ASSERT_TRUE(imported.ok) << imported.text();
  EXPECT_TRUE(imported["imported"].as_bool());
  EXPECT_EQ(imported["collection"].find("name")->as_string(), "users (Copy 1)");
  EXPECT_EQ(imported["folderCount"].as_i64(), p.find("folderCount")->as_i64());
  EXPECT_EQ(imported["requestCount"].as_i64(), 1);
  // The activity row records sizes and counts, not the imported text: the bytes of the file, one
  // folder ("Admin") and one request ("List").
  EXPECT_EQ(
      text("SELECT details_json FROM activity_events WHERE action = 'api.collection.import'"),
      R"({"contentBytes":)" + std::to_string(read_file(postman).size()) + R"(,"folderCount":1,"requestCount":1})");
  EXPECT_EQ(error_of(run("api_collection_import", {{"workspaceId", "missing"}, {"content", preview["content"]}})),
            "NOT_FOUND: not found: workspace");

  const fs::path limit = folder / "limit.json";
  const fs::path over = folder / "over.json";
  const fs::path latin1 = folder / "latin1.json";
  // 10485760 is 10 * 1024 * 1024, the largest size still read; the next file is one byte longer
  // and is refused for its size.
  std::ofstream(limit) << std::string(10485760, ' ');
  std::ofstream(over) << std::string(10485761, ' ');
  // 0xE9 is "é" in Latin-1, but with a quote after it the byte is not valid UTF-8, so the text
  // cannot be read.
  std::ofstream(latin1) << "{\"info\":{\"name\":\"caf\xE9\"}}";
  const fs::path fifo = folder / "fifo.json";  // nothing writes to it: a wait would last for good
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string location;
    // Only the start is compared, because some messages go on with a path or a system text that
    // differs between machines.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"https://example.com/c.json", "CONFIG_ERROR: configuration error: selected import path is not readable: "},
      {(folder / "absent.json").string(), "IO_ERROR: io error: "},
      {over.string(), "VALIDATION_ERROR: validation error: collection import file is too large"},
      {latin1.string(), "IO_ERROR: io error: "},
      {limit.string(), "VALIDATION_ERROR: "},  // read in full, then refused by the decoder
      {fifo.string(), "IO_ERROR: io error: " + fifo.string() + ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    pick(c.location);
    const std::string error = error_of(run("api_collection_import_preview", {{"workspaceId", ws}}));
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.location << ": " << error;
    // Ties the size message to the one file over the limit. Without this check, limit.json could
    // be refused for its size too and still match "VALIDATION_ERROR: ".
    EXPECT_EQ(error.find("too large") != std::string::npos, c.location == over.string()) << error;
  }
}

TEST_F(ApiFilesTest, ExportOffersTheNameAndReplacesTheChosenFile) {
  auto orders = run("api_collection_create", {{"workspaceId", ws}, {"name", "Orders"}});
  ASSERT_TRUE(orders.ok);
  const Json id = orders["id"];
  auto export_as = [&](std::string_view format) {
    return run("api_collection_export", {{"workspaceId", ws}, {"collectionId", id}, {"format", format}});
  };

  // A cancelled save is a success with saved set to false and both lists empty; nothing may be
  // written by then.
  dialogs.save_result = std::nullopt;
  EXPECT_EQ(export_as("postman").text(), R"({"saved":false,"blanked":[],"warnings":[]})");
  // The suggested name is the collection's name with an ending chosen by format, while the filter
  // holds only the plain extension.
  EXPECT_EQ(dialogs.last(), "Collection: json | Orders.postman_collection.json");
  EXPECT_EQ(export_as("yaml").text(), R"({"saved":false,"blanked":[],"warnings":[]})");
  EXPECT_EQ(dialogs.last(), "Collection: yaml | Orders.openapi.yaml");
  EXPECT_TRUE(folder_names() == std::vector<std::string>{"nested"});

  const fs::path target = folder / "orders.json";
  // The target already exists, so the export has to replace it as a whole. Leftover old text would
  // break the check of the file's end below.
  std::ofstream(target) << "previous content that is longer than the export would be, or not";
  dialogs.save_result = target.string();
  ASSERT_EQ(export_as("ostrel").text(), R"({"saved":true,"blanked":[],"warnings":[]})");
  EXPECT_EQ(dialogs.last(), "Collection: json | Orders.ostrel.json");
  const std::string native = read_file(target);
  EXPECT_TRUE(native.starts_with("{\n  \"collection\": {")) << native;
  // The file ends right after the closing brace, with no newline.
  EXPECT_TRUE(native.ends_with("\"version\": 1\n}")) << native;
  EXPECT_NE(native.find("\"folders\": []"), std::string::npos) << native;
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"nested", "orders.json"}));  // nothing left beside it

  // The native file previews as its own format.
  pick(target.string());
  EXPECT_EQ(run("api_collection_import_preview", {{"workspaceId", ws}})["preview"].find("format")->as_string(),
            "ostrel");

  // Failures before the dialog ask nothing; a failed write keeps the old file.
  const int asked = dialogs.count();
  // The workspace is checked before the collection id and before the dialog, with the same answer
  // for all four formats.
  for (const std::string format : {"json", "yaml", "ostrel", "postman"}) {
    EXPECT_EQ(
        error_of(run("api_collection_export", {{"workspaceId", "missing"}, {"collectionId", id}, {"format", format}})),
        "NOT_FOUND: not found: workspace");
  }
  // The blank id is refused in two ways: json and yaml reject it as empty, while ostrel and
  // postman look it up and find no collection.
  const std::pair<std::string, std::string> blank_id[] = {
      {"json", "VALIDATION_ERROR: validation error: api collection id cannot be empty"},
      {"yaml", "VALIDATION_ERROR: validation error: api collection id cannot be empty"},
      {"ostrel", "NOT_FOUND: not found: api collection"},
      {"postman", "NOT_FOUND: not found: api collection"},
  };
  for (const auto& [format, answer] : blank_id) {
    EXPECT_EQ(error_of(run("api_collection_export", {{"workspaceId", ws}, {"collectionId", " "}, {"format", format}})),
              answer)
        << format;
  }
  // An unchanged count shows that none of the eight refusals above opened a save dialog.
  EXPECT_EQ(dialogs.count(), asked);

  dialogs.save_result = "https://example.com/o.json";
  EXPECT_TRUE(error_of(export_as("ostrel"))
                  .starts_with("CONFIG_ERROR: configuration error: selected export path is not writable: "));
  // A directory in the target's place cannot be replaced by a file, which makes the write fail.
  // The directory must survive, and the listing below must show no temporary file beside it.
  fs::create_directories(folder / "taken");
  dialogs.save_result = (folder / "taken").string();
  EXPECT_TRUE(error_of(export_as("ostrel")).starts_with("IO_ERROR: io error: "));
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"nested", "orders.json", "taken"}));
}

}  // namespace
}  // namespace ostrel::desktop::testing
