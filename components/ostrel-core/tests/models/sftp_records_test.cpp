/*
 * Fixes the JSON form of the SFTP records in both directions. Results and transfer states are
 * written and compared with complete texts, so a moved key, a dropped null or a changed escape
 * fails. Inputs are read from text and checked either by field or by the exact reader error, which
 * shows where a missing key has a default and where it is refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ostrel/core/models/sftp.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

TEST(SftpEntryRecords, WriteNullsAndEmptyLists) {
  // The three empty braces are the optional time, permissions and link target. They are written as
  // null and their keys stay in the object.
  const SftpFileEntry bare{"notes.txt", "/home/u/notes.txt", "file", 0, {}, {}, {}};
  EXPECT_EQ(to_json_text(bare),
            R"({"name":"notes.txt","path":"/home/u/notes.txt","kind":"file","size":0,"modifiedAt":null,)"
            R"("permissions":null,"linkTarget":null})");

  // The size is the largest 64-bit unsigned value, 18446744073709551615. A writer that went
  // through a signed integer or a double would change its digits.
  const SftpFileEntry link{
      "cur",       "/srv/cur",       "symlink", std::numeric_limits<std::uint64_t>::max(), "2024-01-01T00:00:00+00:00",
      "rwxrwxrwx", "/srv/releases/7"};
  // The listing is written once without entries, which must give [] and not null, and then again
  // with the link in it.
  SftpDirectoryListing listing{"w", "s", "c", "/srv", {}};
  EXPECT_EQ(to_json_text(listing),
            R"({"workspaceId":"w","sessionId":"s","connectionId":"c","path":"/srv","entries":[]})");
  listing.entries = {link};
  EXPECT_EQ(to_json_text(listing),
            R"({"workspaceId":"w","sessionId":"s","connectionId":"c","path":"/srv","entries":[)"
            R"({"name":"cur","path":"/srv/cur","kind":"symlink","size":18446744073709551615,)"
            R"("modifiedAt":"2024-01-01T00:00:00+00:00","permissions":"rwxrwxrwx","linkTarget":"/srv/releases/7"}]})");
  EXPECT_EQ(to_json_text(SftpOpenResult{"w", "s", "c", "/home/u"}),
            R"({"workspaceId":"w","sessionId":"s","connectionId":"c","homePath":"/home/u"})");
}

TEST(SftpTransferStateRecord, ProgressMessageEqualsReply) {
  // The fields not named here keep their defaults, which the text below shows as 0 for
  // transferredBytes and bytesPerSecond and null for error and finishedAt. The local path holds a
  // backslash and quotes, which must be escaped; the ü of the remote path must come out as it is.
  SftpTransferState st{.transfer_id = "t1",
                       .workspace_id = "w",
                       .session_id = "s",
                       .connection_id = "c",
                       .direction = "upload",
                       .local_path = "/tmp/a b\\\"c\".tar",
                       .remote_path = "/srv/ü.tar",
                       .total_bytes = 1048576,
                       .status = "pending",
                       .started_at = "2024-01-01T00:00:00+00:00"};
  const std::string pending =
      R"({"transferId":"t1","workspaceId":"w","sessionId":"s","connectionId":"c","direction":"upload",)"
      R"("localPath":"/tmp/a b\\\"c\".tar","remotePath":"/srv/ü.tar","transferredBytes":0,"totalBytes":1048576,)"
      R"("bytesPerSecond":0,"status":"pending","error":null,"startedAt":"2024-01-01T00:00:00+00:00",)"
      R"("finishedAt":null})";
  // The progress message and the general record writer must give the same bytes. Both are held
  // against one text, so a change to only one of them fails here.
  EXPECT_EQ(sftp_transfer_message(st), pending);
  EXPECT_EQ(to_json_text(st), pending);

  // The same record now moves to a failed end state: 4096 of 1048576 bytes are done, and the keys
  // that were null carry text in the same places.
  st.transferred_bytes = 4096;
  st.bytes_per_second = 2048;
  st.status = "failed";
  st.error = "remote target already exists";
  st.finished_at = "2024-01-01T00:00:02+00:00";
  const std::string failed =
      R"({"transferId":"t1","workspaceId":"w","sessionId":"s","connectionId":"c","direction":"upload",)"
      R"("localPath":"/tmp/a b\\\"c\".tar","remotePath":"/srv/ü.tar","transferredBytes":4096,"totalBytes":1048576,)"
      R"("bytesPerSecond":2048,"status":"failed","error":"remote target already exists",)"
      R"("startedAt":"2024-01-01T00:00:00+00:00","finishedAt":"2024-01-01T00:00:02+00:00"})";
  EXPECT_EQ(sftp_transfer_message(st), failed);
  // The list writer adds only brackets around the element, with no space, so the single text can
  // be reused.
  EXPECT_EQ(to_json_text(std::vector<SftpTransferState>{st}), "[" + failed + "]");
}

TEST(SftpInputs, ReaderCases) {
  // A direction key is unknown to this input and is skipped. The missing overwrite reads as false.
  const auto transfer = read_ok<SftpTransferInput>(
      R"({"workspaceId":"w","sessionId":"s","localPath":"/l","remotePath":"/r","direction":"x"})");
  EXPECT_FALSE(transfer.overwrite);
  EXPECT_EQ(transfer.local_path, "/l");
  EXPECT_TRUE(read_ok<SftpTransferInput>(
                  R"({"workspaceId":"w","sessionId":"s","localPath":"/l","remotePath":"/r","overwrite":true})")
                  .overwrite);

  const auto del = read_ok<SftpDeleteInput>(R"({"workspaceId":"w","sessionId":"s","path":"/p","isDirectory":true})");
  EXPECT_TRUE(del.is_directory);
  const auto rename = read_ok<SftpRenameInput>(R"({"workspaceId":"w","sessionId":"s","oldPath":"/a","newPath":"/b"})");
  EXPECT_EQ(rename.new_path, "/b");

  // A null overwrite is an error although a missing one is fine: the default covers absence only.
  // The array form may likewise stop after its four required strings, which leaves overwrite at
  // its default.
  const ReadCase transfer_cases[] = {
      {R"({"workspaceId":"w","sessionId":"s","localPath":"/l","remotePath":"/r","overwrite":null})",
       "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","sessionId":"s","localPath":"/l"})", "missing field `remotePath`"},
      {R"({"workspaceId":"w","sessionId":"s","localPath":"/l","localPath":"/m","remotePath":"/r"})",
       "duplicate field `localPath`"},
      {R"(["w","s","/l","/r"])", "ok"},
  };
  for (const auto& c : transfer_cases) EXPECT_EQ(read_outcome<SftpTransferInput>(c.input), c.outcome) << c.input;

  // isDirectory has no default, so a delete request must say what it removes. Neither null nor the
  // string "yes" is turned into a boolean.
  const ReadCase delete_cases[] = {
      {R"({"workspaceId":"w","sessionId":"s","path":"/p"})", "missing field `isDirectory`"},
      {R"({"workspaceId":"w","sessionId":"s","path":"/p","isDirectory":null})",
       "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","sessionId":"s","path":"/p","isDirectory":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : delete_cases) EXPECT_EQ(read_outcome<SftpDeleteInput>(c.input), c.outcome) << c.input;

  EXPECT_EQ(read_outcome<SftpPathInput>(R"({"workspaceId":"w","sessionId":"s","path":7})"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_outcome<SftpPathInput>(R"({"workspaceId":"w","path":"/"})"), "missing field `sessionId`");
  EXPECT_EQ(read_outcome<SftpSessionInput>(R"("s")"), "invalid type: string \"s\", expected struct SftpSessionInput");
  EXPECT_EQ(read_outcome<SftpCancelTransferInput>(R"({"workspaceId":"w"})"), "missing field `transferId`");
  // The element is read before the length matters: the array is also too short, but the wrong type
  // of its first element is what gets reported.
  EXPECT_EQ(read_outcome<SftpRenameInput>(R"([1])"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace ostrel::core::models
