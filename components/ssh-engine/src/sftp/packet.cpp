#include "ostrel/ssh/sftp_packet.hpp"

#include <fmt/format.h>

#include "engine_names.hpp"

namespace ostrel::ssh::sftp {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

std::uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

AppError bad(std::string_view what) { return AppError::io(fmt::format("bad SFTP packet: {}", what)); }

}  // namespace

PacketWriter::PacketWriter(std::uint8_t type, std::uint32_t id) {
  out_.reserve(64);
  out_.append(4, '\0');
  out_.push_back(static_cast<char>(type));
  if (type != kInit) put_u32(out_, id);
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  put_u32(out_, v);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  put_u32(out_, static_cast<std::uint32_t>(v >> 32));
  put_u32(out_, static_cast<std::uint32_t>(v));
  return *this;
}

PacketWriter& PacketWriter::string(std::string_view v) {
  put_u32(out_, static_cast<std::uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  put_u32(out_, flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::string PacketWriter::finish() {
  const auto len = static_cast<std::uint32_t>(out_.size() - 4);
  out_[0] = static_cast<char>(len >> 24);
  out_[1] = static_cast<char>(len >> 16);
  out_[2] = static_cast<char>(len >> 8);
  out_[3] = static_cast<char>(len);
  return std::move(out_);
}

std::optional<std::uint8_t> PacketReader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto v = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

std::optional<std::uint32_t> PacketReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  const auto v = get_u32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> PacketReader::u64() {
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

std::optional<std::string_view> PacketReader::string() {
  if (rest_.size() < 4) return std::nullopt;
  const std::uint32_t len = get_u32(rest_.data());
  if (rest_.size() - 4 < len) return std::nullopt;
  const auto v = rest_.substr(4, len);
  rest_.remove_prefix(4 + std::size_t{len});
  return v;
}

std::optional<Attrs> PacketReader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    if (!(a.size = u64())) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    if (!(a.permissions = u32())) return std::nullopt;
  }
  if (*flags & kAttrAcModTime) {
    if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!string() || !string()) return std::nullopt;
    }
  }
  return a;
}

core::Result<std::pair<std::uint32_t, Reply>> decode_reply(std::string_view body) {
  PacketReader r(body);
  auto type = r.u8();
  if (!type) return fail(bad("empty packet"));
  auto id = r.u32();
  if (!id) return fail(bad("truncated request id"));
  Reply reply;
  switch (*type) {
    case kStatus: {
      auto code = r.u32();
      if (!code) return fail(bad("truncated status"));
      StatusReply s{*code, {}};
      // Version 3 servers send a message and a language tag; very old ones send neither.
      if (!r.empty()) {
        auto message = r.string();
        auto lang = r.string();
        if (!message || !lang) return fail(bad("truncated status"));
        s.message = std::string(*message);
      }
      reply = std::move(s);
      break;
    }
    case kHandle: {
      auto h = r.string();
      if (!h) return fail(bad("truncated handle"));
      if (h->empty() || h->size() > 256) return fail(bad("handle length out of range"));
      reply = HandleReply{std::string(*h)};
      break;
    }
    case kData: {
      auto d = r.string();
      if (!d) return fail(bad("truncated data"));
      reply = DataReply{std::string(*d)};
      break;
    }
    case kName: {
      auto count = r.u32();
      if (!count) return fail(bad("truncated name count"));
      NameReply n;
      // Each entry takes at least 12 bytes: a count beyond what the body can hold is a lie.
      if (*count > body.size() / 12) return fail(bad("name count out of range"));
      n.names.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto file = r.string();
        auto longname = file ? r.string() : std::nullopt;
        auto attrs = longname ? r.attrs() : std::nullopt;
        if (!attrs) return fail(bad("truncated name entry"));
        n.names.push_back(NameEntry{std::string(*file), std::string(*longname), *attrs});
      }
      reply = std::move(n);
      break;
    }
    case kAttrs: {
      auto a = r.attrs();
      if (!a) return fail(bad("truncated attributes"));
      reply = AttrsReply{*a};
      break;
    }
    case kExtendedReply: {
      const auto rest = body.substr(5);
      reply = ExtendedReply{std::string(rest)};
      return std::pair{*id, std::move(reply)};
    }
    default:
      return fail(AppError::io(std::string(kUnexpectedPacket)));
  }
  if (!r.empty()) return fail(bad("trailing bytes"));
  return std::pair{*id, std::move(reply)};
}

core::Result<VersionReply> decode_version(std::string_view body) {
  PacketReader r(body);
  auto type = r.u8();
  if (!type || *type != kVersion) return fail(bad("expected a version reply"));
  auto version = r.u32();
  if (!version) return fail(bad("truncated version"));
  VersionReply v{*version, {}};
  while (!r.empty()) {
    auto name = r.string();
    auto data = name ? r.string() : std::nullopt;
    if (!data) return fail(bad("truncated extension"));
    v.extensions.emplace_back(std::string(*name), std::string(*data));
  }
  return v;
}

core::Result<Limits> decode_limits(std::string_view data) {
  PacketReader r(data);
  Limits l;
  auto a = r.u64();
  auto b = r.u64();
  auto c = r.u64();
  auto d = r.u64();
  if (!a || !b || !c || !d) return fail(bad("truncated limits reply"));
  l.max_packet_length = *a;
  l.max_read_length = *b;
  l.max_write_length = *c;
  l.max_open_handles = *d;
  return l;
}

core::Result<std::optional<std::string>> PacketAssembler::next() {
  const std::size_t avail = buffer_.size() - start_;
  if (avail < 4) return std::optional<std::string>{};
  const std::uint32_t len = get_u32(buffer_.data() + start_);
  if (len == 0) return fail(bad("packet length 0"));
  if (len > kMaxIncomingPacket) {
    return fail(
        AppError::io(fmt::format("{}packet length {} above {}", kLimitExceededPrefix, len, kMaxIncomingPacket)));
  }
  if (avail - 4 < len) {
    // Keep the partial packet at the front so the buffer does not grow without end.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::optional<std::string>{};
  }
  std::string body = buffer_.substr(start_ + 4, len);
  start_ += 4 + std::size_t{len};
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(body));
}

std::string_view status_name(std::uint32_t code) noexcept {
  switch (code) {
    case kOk:
      return "Ok";
    case kEof:
      return "Eof";
    case kNoSuchFile:
      return "No such file";
    case kPermissionDenied:
      return "Permission denied";
    case kFailure:
      return "Failure";
    case kBadMessage:
      return "Bad message";
    case kNoConnection:
      return "No connection";
    case kConnectionLost:
      return "Connection lost";
    case kOpUnsupported:
      return "Operation unsupported";
    default:
      return "Unknown status";
  }
}

}  // namespace ostrel::ssh::sftp
