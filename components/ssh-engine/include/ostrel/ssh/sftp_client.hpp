// An SFTP version 3 client on a session channel whose "sftp" subsystem has been requested.
//
// Requests are matched to replies by id, so any number of threads may have requests in
// flight at once; a background thread reads the channel and completes them. Each request
// waits at most the request time-out for its reply. Errors are Io values whose text is the
// client's own: a server refusal reads "{status name}: {server message}", e.g. "No such
// file: No such file"; "Timeout" when the reply does not come in time; "Unexpected packet"
// for a reply of the wrong type; "I/O: {reason}" when the channel fails or ends; "Limit
// exceeded: {detail}" for a packet above the size limit; a few bare descriptions ("no
// file" for a name reply without names).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/ssh/native_transport.hpp"
#include "ostrel/ssh/sftp_packet.hpp"

namespace ostrel::ssh::sftp {

struct ClientConfig {
  // Unanswered write requests per open file before a writer waits for the oldest reply.
  static constexpr std::size_t kMaxWritesInFlight = 64;
  static constexpr std::chrono::seconds kRequestTimeout{30};
  // Lowered to the server's maximum packet length when it reports one.
  static constexpr std::uint32_t kPacketSize = 262144;
};

class Client;

// A request in flight. wait() gives the reply once; the request is forgotten when the
// value is dropped unanswered.
class PendingReply {
 public:
  PendingReply() = default;
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) noexcept = default;
  ~PendingReply();
  // The reply, or Io "Timeout" after the time-out, or the channel's failure.
  core::Result<Reply> wait();
  // The reply if it has come within `slice`; none otherwise (the request stays pending).
  std::optional<core::Result<Reply>> wait_for(std::chrono::milliseconds slice);
  bool valid() const noexcept { return future_.valid(); }

 private:
  friend class Client;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::uint32_t id_ = 0;
  std::future<core::Result<Reply>> future_;
  std::chrono::steady_clock::time_point deadline_{};
};

class Client {
 public:
  // Sends INIT (version 3, no extensions) and reads VERSION; when the server lists
  // "limits@openssh.com" version "1", reads its limits. Io on failure.
  static core::Result<std::shared_ptr<Client>> start(
      std::shared_ptr<SshChannel> channel, std::chrono::milliseconds request_timeout = ClientConfig::kRequestTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::uint32_t server_version() const noexcept { return version_; }
  // True when the server listed the extension with exactly this version text.
  bool has_extension(std::string_view name, std::string_view version) const;
  const std::optional<Limits>& limits() const noexcept { return limits_; }
  // The packet size after the server's limit.
  std::uint32_t packet_size() const noexcept { return packet_size_; }
  // Bytes one read request asks for: the server's read limit, else packet size - 9.
  std::uint32_t max_read_length() const noexcept;
  // Bytes one write request carries: the server's write limit, else packet size - 21 -
  // the handle's length.
  std::uint32_t max_write_length(std::size_t handle_length) const noexcept;
  void set_request_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }

  // The first name of a realpath reply (Io "no file" when the reply holds none).
  core::Result<std::string> realpath(std::string_view path);
  // Every name of the directory (opendir, readdir to end of file, close).
  core::Result<std::vector<NameEntry>> read_dir(std::string_view path);
  core::Result<Attrs> stat(std::string_view path);
  core::Result<Attrs> lstat(std::string_view path);
  // The first name of a readlink reply.
  core::Result<std::string> readlink(std::string_view path);
  // Whether the path exists (stat succeeds); "No such file" is false, other refusals fail.
  core::Result<bool> exists(std::string_view path);
  core::Status mkdir(std::string_view path);
  core::Status rmdir(std::string_view path);
  core::Status remove(std::string_view path);
  core::Status rename(std::string_view from, std::string_view to);
  // A handle of the opened file (flags: kOpenRead, ...).
  core::Result<std::string> open(std::string_view path, std::uint32_t flags, const Attrs& attrs = {});
  core::Status close(std::string_view handle);

  // Asynchronous file requests; finish them with the functions below.
  PendingReply send_read(std::string_view handle, std::uint64_t offset, std::uint32_t length);
  PendingReply send_write(std::string_view handle, std::uint64_t offset, std::string_view data);
  // Data of a read reply; empty at end of file.
  static core::Result<std::string> finish_read(PendingReply& pending);
  static core::Status finish_status(PendingReply& pending);

  // Any reply sent as a request of `type` with the given fields (a framed packet whose id
  // bytes are filled in here).
  PendingReply send(std::uint8_t type, const std::function<void(PacketWriter&)>& fields);

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::optional<Limits> limits_;
  std::uint32_t packet_size_ = ClientConfig::kPacketSize;
  std::chrono::milliseconds timeout_ = ClientConfig::kRequestTimeout;
};

// The client's error for a status reply: "{status name}: {server message}".
core::AppError status_error(const StatusReply& status);
// Io "I/O: {detail}".
core::AppError io_failure(std::string_view detail);

}  // namespace ostrel::ssh::sftp
