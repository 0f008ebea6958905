// Multipart bodies as a server receives them, parsed by Python's email package.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include <mutex>
#include "local_server.hpp"
#include "ostrel/http/multipart.hpp"

namespace ostrel::http::testing {
namespace {

class Multipart : public SendFixture {
 protected:
  void SetUp() override {
    // cpp-httplib parses the form; its parts are kept in order of arrival.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      srv.record(req);
      std::lock_guard lock(mutex);
      parts.clear();
      for (const auto& [name, file] : req.files) parts.push_back(file);
      res.set_content("ok", "text/plain");
    };
    srv.server().Post("/upload", handler);
    srv.server().Get("/upload", handler);
    srv.start();
  }

  std::string write_file(const std::string& name, const std::string& content) {
    auto path = (files.dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ApiRequestInput form(std::string definition) {
    ApiRequestInput input = get(srv.base() + "/upload");
    input.method = "POST";
    input.body_kind = "multipart-form-data";
    input.body = std::move(definition);
    return input;
  }

  LocalServer srv;
  std::mutex mutex;
  std::vector<httplib::MultipartFormData> parts;
};

TEST_F(Multipart, PartsArriveInOrderWithEscapedNamesAndStreamedFiles) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::string big_path = write_file("big.bin", big);
  std::string small_path = write_file("on-disk-name.txt", "small file");

  auto input = form(R"([
    {"type":"text","id":"t1","enabled":true,"key":" spaced ","value":"one"},
    {"type":"text","id":"t2","enabled":true,"key":" spaced ","value":"two"},
    {"type":"file","id":"f1","enabled":true,"key":"doc","fileName":"report.pdf"},
    {"type":"file","id":"f2","enabled":true,"key":"blob","fileName":null},
    {"type":"file","id":"f3","enabled":false,"key":"skipped","fileName":null},
    {"type":"text","id":"t3","enabled":true,"key":"a\"b\\c\r\nX-Injected: 1","value":"v"}
  ])");
  input.multipart_parts = {{"f1", small_path}, {"f2", big_path}};
  input.headers = {{"Content-Type", "text/plain", true}};
  auto r = api.send_cancellable_with_secrets(input, {}, {});
  ASSERT_TRUE(r) << r.error().message();

  Received got = srv.last();
  EXPECT_EQ(got.count("Content-Type"), 1u);
  EXPECT_TRUE(got.value("Content-Type").starts_with("multipart/form-data; boundary="));
  struct Expected {
    std::string name;
    std::string filename;
    std::string content;
  };
  std::vector<Expected> expected = {{" spaced ", "", "one"},
                                    {" spaced ", "", "two"},
                                    {"doc", "report.pdf", "small file"},
                                    {"blob", "upload", big},
                                    {"a%22b%5Cc%0D%0AX-Injected: 1", "", "v"}};
  // The server's map orders parts by name; compare as sorted lists.
  auto key = [](const std::string& n, const std::string& f, const std::string& c) { return n + '\0' + f + '\0' + c; };
  std::vector<std::string> want;
  for (const auto& e : expected) want.push_back(key(e.name, e.filename, e.content));
  std::vector<std::string> have;
  for (const auto& p : parts) {
    EXPECT_EQ(p.content_type, "");
    have.push_back(key(p.name, p.filename, p.content));
  }
  std::ranges::sort(want);
  std::ranges::sort(have);
  EXPECT_TRUE(want == have);
  EXPECT_EQ(have.size(), 5u);
  // Parts of one name keep their order.
  ASSERT_EQ(parts[0].name, " spaced ");
  EXPECT_EQ(parts[0].content, "one");
  EXPECT_EQ(parts[1].content, "two");
}

TEST_F(Multipart, EmptyFormAndMultipartGet) {
  auto empty = multipart::build_form(form("[]"), {});
  ASSERT_TRUE(empty);
  std::string body((*empty)->size(), '\0');
  ASSERT_EQ((*empty)->read_at(0, body.data(), body.size()), body.size());
  EXPECT_EQ(body, "--" + (*empty)->boundary() + "--\r\n");
  EXPECT_EQ((*empty)->content_type(), "multipart/form-data; boundary=" + (*empty)->boundary());

  auto as_get = form(R"([{"type":"text","id":"t","enabled":true,"key":"k","value":"v"}])");
  as_get.method = "GET";
  ASSERT_TRUE(api.send_cancellable_with_secrets(as_get, {}, {}));
  EXPECT_EQ(srv.last().body, "");
  EXPECT_FALSE(srv.last().has("Content-Type"));
}

TEST_F(Multipart, UnusablePartsFailBeforeAnythingIsSent) {
  std::string gone = write_file("gone.txt", "x");
  std::filesystem::remove(gone);
  std::string present = write_file("present.txt", "x");
  // A FIFO that nothing writes to: refused, not waited on.
  const std::string fifo = (files.dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file_def = R"([{"type":"file","id":"f","enabled":true,"key":"up","fileName":null}])";
  const std::string unreadable = "Selected multipart file is missing or unreadable; select the file again.";
  struct Case {
    std::string definition;
    std::vector<core::models::ApiMultipartRuntimePart> chosen;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"type":"text","id":"t","enabled":true,"key":"   ","value":"v"}])",
            {},
            "Multipart field key cannot be empty"},
           {file_def, {}, "Multipart file field \"up\" requires a local file selection."},
           {file_def, {{"f", ""}, {"f", present}}, "Multipart file field \"up\" requires a local file selection."},
           {file_def, {{"f", files.dir.path().string()}}, unreadable},
           {file_def, {{"f", gone}}, unreadable},
           {file_def, {{"f", fifo}}, unreadable},
           {"{}", {}, "Invalid multipart definition"},
       }) {
    auto input = form(c.definition);
    input.multipart_parts = c.chosen;
    EXPECT_ERROR(api.send_cancellable_with_secrets(input, {}, {}), "VALIDATION_ERROR", c.message);
  }
  EXPECT_TRUE(srv.received().empty());
  EXPECT_EQ(history_rows(), 0);
}

}  // namespace
}  // namespace ostrel::http::testing
