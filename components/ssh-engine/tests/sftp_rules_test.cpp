// SFTP rules without a server: remote paths, the packet codec, listing order and
// permission text, transfer names, pruning and the progress throttle.
#include <gtest/gtest.h>

#include "ostrel/ssh/sftp.hpp"

namespace ostrel::ssh {
namespace {

using core::models::SftpFileEntry;

TEST(SftpPathRules, NormalizeMutationAndFileName) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> normalized;  // none: refused as not absolute
    bool root_refused;
  };
  const std::string with_nul("/a\0b", 4);
  const Case cases[] = {
      {"/", "/", true},
      {"//", "/", true},
      {"/a/../..", "/", true},
      {"/x/..", "/", true},
      {"/..", "/", true},
      {"/a/./b//c/", "/a/b/c", false},
      {"//srv", "/srv", false},
      {"/a/.../b", "/a/.../b", false},
      {"/x/../y", "/y", false},
      {"/data/./in/../out/f.txt", "/data/out/f.txt", false},
      {"/ sp/.hidden/ü\\x", "/ sp/.hidden/ü\\x", false},
      {"", std::nullopt, false},
      {"a/b", std::nullopt, false},
      {"~/x", std::nullopt, false},
      {with_nul, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto n = support::normalize_remote_path(c.in);
    auto m = support::normalize_mutation_path(c.in);
    if (!c.normalized) {
      ASSERT_FALSE(n) << c.in;
      EXPECT_EQ(n.error().text(), "remote path must be an absolute POSIX path");
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), "remote path must be an absolute POSIX path");
      continue;
    }
    ASSERT_TRUE(n) << c.in;
    EXPECT_EQ(*n, *c.normalized) << c.in;
    if (c.root_refused) {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error().kind(), core::ErrorKind::Validation);
      EXPECT_EQ(m.error().text(), "the remote root cannot be modified");
    } else {
      ASSERT_TRUE(m) << c.in;
      EXPECT_EQ(*m, *c.normalized);
    }
  }
  for (auto [path, name] : {std::pair{"/", "/"}, std::pair{"/a", "a"}, std::pair{"/a/b/", "b"}, std::pair{"", "/"},
                            std::pair{"///", "/"}}) {
    EXPECT_EQ(support::remote_file_name(path), name) << path;
  }
  EXPECT_EQ(support::sftp_error("list remote directory", core::AppError::io("No such file: No such file")).text(),
            "list remote directory failed: No such file: No such file");
}

TEST(SftpListing, PermissionTextKindsAndOrder) {
  for (auto [mode, text] :
       {std::pair{0755u, "rwxr-xr-x"}, std::pair{0640u, "rw-r-----"}, std::pair{0104755u, "rwxr-xr-x"},
        std::pair{01777u, "rwxrwxrwx"}, std::pair{0u, "---------"}}) {
    EXPECT_EQ(support::permission_text(mode), text) << std::oct << mode;
  }
  EXPECT_EQ(support::file_kind(040755u), "directory");
  EXPECT_EQ(support::file_kind(0100644u), "file");
  EXPECT_EQ(support::file_kind(0120777u), "symlink");
  EXPECT_EQ(support::file_kind(0140755u), "other");
  EXPECT_EQ(support::file_kind(std::nullopt), "other");

  auto entry = [](std::string name, std::string kind) {
    return SftpFileEntry{std::move(name), "/", std::move(kind), 0, {}, {}, {}};
  };
  std::vector<SftpFileEntry> entries = {
      entry("sock", "other"),     entry("alpha", "file"),  entry("a-link", "symlink"), entry("Alpha", "file"),
      entry("zeta", "directory"), entry("Éclair", "file"), entry("ecole", "file"),     entry("éclair", "file"),
      entry("B.txt", "file"),     entry("b.txt", "file"),  entry("ÄBC", "file"),       entry("abd", "file"),
  };
  support::sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Lower-cased UTF-8 bytes: "abd" < "alpha" < "b.txt" < "ecole" < "äbc" (0xC3 0xA4) < "éclair" (0xC3 0xA9).
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "abd", "Alpha", "alpha", "B.txt", "b.txt", "ecole", "ÄBC",
                                             "Éclair", "éclair", "a-link", "sock"}));
}

TEST(SftpPacketCodec, RepliesAndMalformedInput) {
  using namespace sftp;
  auto body = [](std::uint8_t type, std::uint32_t id, const std::function<void(PacketWriter&)>& fields) {
    PacketWriter w(type, id);
    fields(w);
    return std::move(w).finish().substr(4);
  };
  Attrs full{1234, 1000, 1000, 0100644, 10, 20};
  auto names = body(kName, 7, [&](PacketWriter& w) {
    w.u32(2).string("a").string("-rw a").attrs(full).string("b").string("").attrs({});
  });
  auto decoded = decode_reply(names);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->first, 7u);
  EXPECT_EQ(std::get<NameReply>(decoded->second),
            (NameReply{{NameEntry{"a", "-rw a", full}, NameEntry{"b", "", Attrs{}}}}));
  auto status =
      decode_reply(body(kStatus, 3, [](PacketWriter& w) { w.u32(kNoSuchFile).string("No such file").string(""); }));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<StatusReply>(status->second), (StatusReply{kNoSuchFile, "No such file"}));
  EXPECT_EQ(status_error(std::get<StatusReply>(status->second)).text(), "No such file: No such file");
  for (auto [code, text] :
       {std::pair{kOk, "Ok: done"}, std::pair{kEof, "Eof: done"},
        std::pair{kPermissionDenied, "Permission denied: done"}, std::pair{kFailure, "Failure: done"},
        std::pair{kBadMessage, "Bad message: done"}, std::pair{kNoConnection, "No connection: done"},
        std::pair{kConnectionLost, "Connection lost: done"},
        std::pair{kOpUnsupported, "Operation unsupported: done"}}) {
    EXPECT_EQ(status_error(StatusReply{code, "done"}).text(), text);
  }
  // A status without message and language tag (very old servers).
  ASSERT_TRUE(decode_reply(body(kStatus, 3, [](PacketWriter& w) { w.u32(kEof); })));
  // Extended attributes are skipped.
  auto ext =
      body(kAttrs, 1, [](PacketWriter& w) { w.u32(kAttrSize | kAttrExtended).u64(5).u32(1).string("k").string("v"); });
  auto attrs = decode_reply(ext);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(std::get<AttrsReply>(attrs->second).attrs.size, std::optional<std::uint64_t>(5));

  struct Bad {
    const char* what;
    std::string bytes;
  };
  const Bad bad[] = {
      {"empty", ""},
      {"no id", std::string("\x65\x00\x00", 3)},
      {"unknown type", body(99, 1, [](PacketWriter&) {})},
      {"request type as reply", body(kOpen, 1, [](PacketWriter& w) { w.string("x"); })},
      {"status cut", body(kStatus, 1, [](PacketWriter& w) { w.u32(0).string("msg"); })},
      {"status trailing", body(kStatus, 1, [](PacketWriter& w) { w.u32(0).string("").string("").u32(1); })},
      {"handle too long", body(kHandle, 1, [](PacketWriter& w) { w.string(std::string(300, 'h')); })},
      {"empty handle", body(kHandle, 1, [](PacketWriter& w) { w.string(""); })},
      {"data length beyond body", body(kData, 1, [](PacketWriter& w) { w.u32(100).u32(0); })},
      {"name count lies", body(kName, 1, [](PacketWriter& w) { w.u32(0x7fffffff); })},
      {"name entry cut",
       body(kName, 1, [](PacketWriter& w) { w.u32(1).string("a").string("b").u32(kAttrSize).u32(0); })},
      {"attrs cut", body(kAttrs, 1, [](PacketWriter& w) { w.u32(kAttrUidGid).u32(1); })},
      {"extended attrs cut",
       body(kAttrs, 1, [](PacketWriter& w) { w.u32(kAttrExtended).u32(2).string("k").string("v"); })},
  };
  for (const auto& b : bad) {
    auto r = decode_reply(b.bytes);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Io) << b.what;
    // A type that is no reply is an unexpected packet; a reply that cannot be read is a bad one.
    if (b.what == std::string_view("unknown type") || b.what == std::string_view("request type as reply")) {
      EXPECT_EQ(r.error().text(), "Unexpected packet") << b.what;
    } else {
      EXPECT_TRUE(r.error().text().starts_with("bad SFTP packet: ")) << b.what << ": " << r.error().text();
    }
  }
  EXPECT_FALSE(decode_version(std::string("\x02\x00\x00\x00\x03\x00\x00\x00\x05limit", 14)));
  EXPECT_FALSE(decode_limits(std::string(31, '\0')));

  // Framing: packets split anywhere; a zero or oversized length is refused.
  PacketAssembler assembler;
  std::string stream = PacketWriter(kData, 1).string("hello").finish() + PacketWriter(kData, 2).string("").finish();
  for (char c : stream) {
    assembler.append(std::string_view(&c, 1));
  }
  auto first = assembler.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<DataReply>(decode_reply(**first)->second).data, "hello");
  auto second = assembler.next();
  ASSERT_TRUE(second && *second);
  auto none = assembler.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (auto [len, text] :
       {std::pair{std::string("\0\0\0\0", 4), "bad SFTP packet: packet length 0"},
        std::pair{std::string("\x00\x10\x00\x01", 4), "Limit exceeded: packet length 1048577 above 1048576"}}) {
    PacketAssembler a;
    a.append(len);
    auto refused = a.next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), text);
  }
}

TEST(SftpTransferRules, NamesPruningAndThrottle) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(support::upload_temp_path("/srv/app.tar", id), "/srv/app.tar.ostrel-uploading-" + id);
  EXPECT_EQ(support::remote_backup_path("/srv/app.tar", id), "/srv/app.tar.ostrel-backup-" + id);
  EXPECT_EQ(support::download_part_path("/home/u/a.bin"), "/home/u/a.bin.part");
  EXPECT_EQ(support::local_backup_path("/home/u/a.bin", id), "/home/u/a.bin.ostrel-backup-" + id);

  EXPECT_TRUE(support::finished_transfer_ids_to_prune({{"a", "1"}, {"b", "2"}}, 2).empty());
  EXPECT_EQ(support::finished_transfer_ids_to_prune({{"c", "2"}, {"b", "1"}, {"a", "2"}, {"d", "3"}}, 2),
            (std::vector<std::string>{"b", "a"}));

  using Clock = std::chrono::steady_clock;
  auto t = ProgressThrottle::make();
  const auto now = Clock::now();
  EXPECT_TRUE(t.should_emit(1, now));
  EXPECT_FALSE(t.should_emit(1 + 102400, now + std::chrono::milliseconds(10)));
  EXPECT_FALSE(t.should_emit(1 + 524287, now + std::chrono::milliseconds(20)));
  EXPECT_TRUE(t.should_emit(1 + 524288, now + std::chrono::milliseconds(30)));
  EXPECT_TRUE(t.should_emit(1 + 524289, now + std::chrono::milliseconds(130)));
}

}  // namespace
}  // namespace ostrel::ssh
