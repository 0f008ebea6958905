// The SSH-2 transport: one client connection owned by its own I/O thread, its session
// channels, and the terminal text of channel messages.
//
// libssh sessions are not thread-safe, so every call on an SshClient or an SshChannel is
// handed to the connection's I/O thread and waited for, never without a bound: a caller
// that the thread does not answer in time is told so (writes and channel requests after 11
// s), or the connection is ended under the thread (authentication, requests whose reply is
// waited for, after 20 s; a disconnect after 0.7 s). Between calls that thread reads the
// channels into bounded message queues (100 messages per channel, or paced: see
// set_paced_reads; a full queue stops reading, which lets the server's window run out) and
// keeps the connection alive: after 3 s with nothing received it sends a keepalive request
// (reply wanted), and when a third interval passes with nothing received the connection
// fails with "keepalive timeout".
//
// The connection ends when the last SshClient reference (channels hold one) is dropped, or
// on disconnect().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::ssh {

using core::Result;
using core::Status;

// Fixed client settings, the same for every connection.
struct SshClientConfig {
  static constexpr std::chrono::seconds kConnectTimeout{15};
  static constexpr std::uint64_t kRekeyBytes = 1073741824;
  static constexpr std::uint32_t kRekeySeconds = 3600;
  static constexpr std::chrono::seconds kKeepaliveInterval{3};
  static constexpr int kKeepaliveLimit = 2;
  static constexpr std::size_t kChannelMessageBuffer = 100;
};

struct ChannelMessage {
  enum class Kind : std::uint8_t {
    Data,
    ExtendedData,  // standard error
    Eof,
    Close,
    ExitStatus,  // code = the status
    ExitSignal,  // data = the signal name without "SIG", message = the server's error text
    RequestRefused,  // data = the refused request ("pty-req", ...)
  };
  Kind kind = Kind::Data;
  std::string data;
  std::uint32_t code = 0;
  std::string message{};

  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

namespace native_transport {

// Data and extended data decoded as UTF-8 (each ill-formed sequence U+FFFD); none for
// every other message.
std::optional<std::string> terminal_output_from_channel_message(const ChannelMessage& message);

// Terminal text of one channel's messages in order, decoding a UTF-8 character whose bytes
// arrive in two or more messages whole: the incomplete last character of a message (per
// stream, data and extended data apart) is held back for the next one. Every other
// ill-formed sequence becomes U+FFFD, as above.
class TerminalTextDecoder {
 public:
  // The text of a data or extended-data message (possibly empty while a character is
  // still incomplete); none for every other message. The view is into the message or into
  // the decoder and lasts until the next call.
  std::optional<std::string_view> decode(const ChannelMessage& message);
  // The bytes still held (the stream ended inside a character), decoded with U+FFFD; the
  // decoder is empty afterwards.
  std::string finish();

 private:
  std::string held_[2];  // data, extended data
  std::string joined_;  // a held tail and the message after it
  std::string mended_;  // the text with U+FFFD for ill-formed sequences
};

}  // namespace native_transport

class SshChannel;

class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  // Runs on the I/O thread with the server's host key blob (SSH wire encoding) after the
  // first key exchange; an error refuses the key and ends the connect with its display
  // text as the reason. It must not call into the client.
  using HostKeyCheck = std::function<Status(std::span<const std::uint8_t> key_blob)>;

  enum class AuthOutcome : std::uint8_t { Accepted, Refused, Failed };

  // Name resolution, TCP connect, version exchange, key exchange and the host-key check,
  // all before `deadline`. Host and port stay separate (IPv6 literals work). Errors: Timeout
  // when the deadline passed first (the attempt is abandoned: its socket is shut down), Io
  // with the client's own text otherwise. The text never includes a secret.
  // `host_key_algorithms`, when not empty, is the order of host-key algorithms to offer
  // (comma-separated, as SSH_OPTIONS_HOSTKEYS takes it).
  static Result<std::shared_ptr<SshClient>> connect(std::string host, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline, HostKeyCheck check,
                                                    std::string host_key_algorithms = {});

  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  AuthOutcome auth_none(std::string_view user);
  AuthOutcome auth_password(std::string_view user, std::string_view password);
  // A private key loaded with load_private_key; RSA keys sign with rsa-sha2-512 or -256.
  AuthOutcome auth_public_key(std::string_view user, const struct PrivateKey& key);

  // A session channel, confirmed by the server. Io with the client's text on failure.
  Result<std::shared_ptr<SshChannel>> open_session_channel();

  // Sends a disconnect (reason 11, "by application", with the description) and ends the
  // connection and its channels; later calls fail. Safe to call more than once. A channel
  // closed with SshChannel::close() just before makes libssh 0.10 leave the disconnect
  // message out (the server sees the connection end): let this call close the channels.
  void disconnect(std::string_view description = {});
  bool is_connected() const;

  struct Io;

 private:
  friend class SshChannel;
  explicit SshClient(std::shared_ptr<Io> io) : io_(std::move(io)) {}
  std::shared_ptr<Io> io_;
};

// A private key for public-key authentication. Holds the key material; never copied.
struct PrivateKey {
  struct Impl;
  std::unique_ptr<Impl, void (*)(Impl*)> impl{nullptr, nullptr};
};

// Decodes a private key file's text (OpenSSH format, and the PEM forms libssh reads too)
// without a passphrase: Io "unable to load private key (the file is unreadable, in an
// unsupported format or encrypted)" on failure.
Result<PrivateKey> import_private_key(std::string_view text);
// Decodes and decrypts key text with the passphrase: Io on failure.
Result<PrivateKey> decode_private_key(std::string_view text, std::string_view passphrase);

class SshChannel {
 public:
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Requests and their replies. A request the server refuses is no error: it arrives as a
  // RequestRefused message. Io when the request cannot be made.
  Status request_pty(std::string_view term, std::uint16_t cols, std::uint16_t rows);
  Status request_shell();
  Status request_exec(std::string_view command);
  Status request_subsystem(std::string_view name);

  // Write half: usable from any thread without a lock. A server that takes none of the bytes
  // for 5 s (it stopped reading) ends the write with Timeout "the ssh server has taken no data
  // for 5 s (N of M bytes sent)"; the rest is not sent.
  Status write(std::string_view data);
  // Queues the bytes for the I/O thread and returns at once; writes from one thread keep
  // their order. A failed write (a stall as above) ends the channel (the reader then sees the
  // reason) and the writes queued after it are dropped.
  void write_async(std::string data);
  // Reads of standard output ask for up to this many bytes (at least 32 KiB, the default);
  // libssh keeps the channel's receive window at least this wide, so a bulk reader lets the
  // server send further ahead.
  void set_read_size(std::uint32_t bytes);
  // For a reader that takes the output at its own pace: standard output is queued as it
  // arrives but left in libssh's buffer, where it still fills the server's window, until the
  // reader has taken everything queued; only then is it read away. libssh reopens the window
  // to its full width on every read while it is less than half open, whatever it has
  // buffered, so reading as the output arrives would let the server send on without bound;
  // this way at most one window is ahead of the reader, and the server waits for the rest.
  void set_paced_reads();
  Status window_change(std::uint16_t cols, std::uint16_t rows);
  Status send_eof();
  // A "signal" request (name without "SIG", e.g. "TERM"); no reply is asked for.
  Status send_signal(std::string_view name);
  void close();

  // Read half, for one reader at a time: the next message; none when `timeout` passes
  // first. Once the channel is closed and drained, or the connection failed, Config with
  // the reason ("ssh channel closed", "keepalive timeout", the client's text).
  Result<std::optional<ChannelMessage>> next_message(std::chrono::milliseconds timeout);
  // As next_message, but every message queued at that moment (none when `timeout` passes
  // first), for readers that take the channel's output in bulk.
  Result<std::vector<ChannelMessage>> next_messages(std::chrono::milliseconds timeout);

  const std::shared_ptr<SshClient>& client() const noexcept { return client_; }

  struct State;

 private:
  friend class SshClient;
  SshChannel(std::shared_ptr<SshClient> client, std::shared_ptr<State> state)
      : client_(std::move(client)), state_(std::move(state)) {}
  std::shared_ptr<SshClient> client_;
  std::shared_ptr<State> state_;
};

// The transport of one live terminal session. Copies share the connection and the PTY
// channel; `writer` and `reader` are the two halves of that one channel.
struct NativeSshHandle {
  std::shared_ptr<SshClient> client;
  std::shared_ptr<SshChannel> writer;
  std::shared_ptr<SshChannel> reader;
};

}  // namespace ostrel::ssh
