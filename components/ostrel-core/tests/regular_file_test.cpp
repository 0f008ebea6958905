#include "ostrel/core/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::core::regular_file {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template = (fs::temp_directory_path() / "ostrel-regular-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// Every kind of thing that can stand at a path: a file is read, up to one byte past the
// limit; nothing else is waited on (a FIFO without a writer would hold the reader for good).
TEST_F(RegularFileTest, OnlyARegularFileIsReadAndNothingElseIsWaitedOn) {
  std::ofstream(dir_ / "file") << "0123456789";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    std::size_t limit;
    std::string read;  // what is read, when it is
    int error;  // else the error
  };
  const std::vector<Case> cases = {
      {dir_ / "file", 100, "0123456789", 0},
      {dir_ / "file", 4, "01234", 0},  // one byte past the limit: the caller knows it is larger
      {dir_ / "file", 0, "0", 0},
      {dir_ / "link-to-file", 100, "0123456789", 0},
      {dir_ / "fifo", 100, "", EINVAL},
      {dir_ / "link-to-fifo", 100, "", EINVAL},
      {dir_ / "folder", 100, "", EINVAL},
      {"/dev/null", 100, "", EINVAL},
      {dir_ / "socket", 100, "", EINVAL},
      {dir_ / "missing", 100, "", ENOENT},
      {dir_ / "dangling", 100, "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " limit " + std::to_string(c.limit));
    auto read = read_up_to(c.path, c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.read);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().error, c.error) << read.error().text;
    EXPECT_EQ(read.error().text, c.error == EINVAL ? "it is not a regular file" : std::strerror(c.error));
  }
  ::close(sock);
}

// The descriptor reads as usual (not non-blocking) and closes on exec.
TEST_F(RegularFileTest, TheDescriptorReadsAsUsual) {
  std::ofstream(dir_ / "file") << "abc";
  auto fd = open_for_reading(dir_ / "file");
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  char buffer[8] = {};
  EXPECT_EQ(::read(*fd, buffer, sizeof buffer), 3);
  ::close(*fd);
}

}  // namespace
}  // namespace ostrel::core::regular_file
