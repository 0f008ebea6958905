// SFTP version 3 packets: the requests the client sends and the replies it reads.
//
// A packet on the wire is a 32-bit big-endian length followed by that many bytes: the type
// byte, then (for every packet but INIT and VERSION) the 32-bit request id, then the
// type's fields. Strings are a 32-bit length and the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::ssh::sftp {

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrAcModTime = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

inline constexpr std::uint32_t kOpenRead = 0x1;
inline constexpr std::uint32_t kOpenWrite = 0x2;
inline constexpr std::uint32_t kOpenCreate = 0x8;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Largest packet body accepted from a server (a data reply of the largest read plus its
// header, with room to spare); a longer length is a protocol error.
inline constexpr std::uint32_t kMaxIncomingPacket = 1u << 20;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;

  friend bool operator==(const Attrs&, const Attrs&) = default;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;

  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

// Replies, by type.
struct StatusReply {
  std::uint32_t code = kOk;
  std::string message;
  friend bool operator==(const StatusReply&, const StatusReply&) = default;
};
struct HandleReply {
  std::string handle;
  friend bool operator==(const HandleReply&, const HandleReply&) = default;
};
struct DataReply {
  std::string data;
  friend bool operator==(const DataReply&, const DataReply&) = default;
};
struct NameReply {
  std::vector<NameEntry> names;
  friend bool operator==(const NameReply&, const NameReply&) = default;
};
struct AttrsReply {
  Attrs attrs;
  friend bool operator==(const AttrsReply&, const AttrsReply&) = default;
};
struct ExtendedReply {
  std::string data;  // the type-specific bytes after the id
  friend bool operator==(const ExtendedReply&, const ExtendedReply&) = default;
};

using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

struct VersionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // (name, data) in order
  friend bool operator==(const VersionReply&, const VersionReply&) = default;
};

// The server's limits from the limits@openssh.com reply; 0 means no limit.
struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Builds one framed packet: the length is filled in by finish().
class PacketWriter {
 public:
  // A packet of `type`; `id` is written unless the type is INIT.
  PacketWriter(std::uint8_t type, std::uint32_t id);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view v);
  PacketWriter& attrs(const Attrs& a);
  // The framed bytes; the writer is spent (finish once).
  std::string finish();

 private:
  std::string out_;
};

// Reads fields front to back; every getter fails (returns none) once the bytes run out.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : rest_(body) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> string();
  std::optional<Attrs> attrs();
  bool empty() const noexcept { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A reply body (type byte onwards, without the length) as (request id, reply). Io "bad SFTP
// packet: ..." when it is truncated, of an unknown type or holds extra bytes.
core::Result<std::pair<std::uint32_t, Reply>> decode_reply(std::string_view body);
// The VERSION body (type byte onwards).
core::Result<VersionReply> decode_version(std::string_view body);
// The limits@openssh.com reply data.
core::Result<Limits> decode_limits(std::string_view data);

// Splits complete packets off the front of a byte stream.
class PacketAssembler {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete body; none when more bytes are needed. Io when a length is 0, or
  // "Limit exceeded: packet length {n} above {kMaxIncomingPacket}" (the stream cannot be
  // resynchronised after either).
  core::Result<std::optional<std::string>> next();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The name of a status code: "Ok", "Eof", "No such file", "Permission denied", "Failure",
// "Bad message", "No connection", "Connection lost", "Operation unsupported" ("Unknown
// status" for any other code).
std::string_view status_name(std::uint32_t code) noexcept;

// Texts of the client's errors other than status replies.
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnexpectedPacket = "Unexpected packet";
inline constexpr std::string_view kIoPrefix = "I/O: ";
inline constexpr std::string_view kLimitExceededPrefix = "Limit exceeded: ";

}  // namespace ostrel::ssh::sftp
