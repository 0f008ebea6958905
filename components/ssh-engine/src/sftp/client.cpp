#include "ostrel/ssh/sftp_client.hpp"

#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::ssh::sftp {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kVersion3 = 3;
// How long the reader waits for channel data before it looks at its stop flag.
constexpr auto kReaderSlice = 500ms;
constexpr std::uint32_t kReadWindow = 4u << 20;

}  // namespace

AppError status_error(const StatusReply& status) {
  return AppError::io(fmt::format("{}: {}", status_name(status.code), status.message));
}

AppError io_failure(std::string_view detail) { return AppError::io(fmt::format("{}{}", kIoPrefix, detail)); }

// What the client, its pending requests and the reader thread share.
struct PendingReply::Shared {
  std::shared_ptr<SshChannel> channel;
  core::Mutex mutex;
  std::unordered_map<std::uint32_t, std::promise<core::Result<Reply>>> pending OSTREL_GUARDED_BY(mutex);
  std::optional<std::string> failure OSTREL_GUARDED_BY(mutex);
  std::uint32_t next_id OSTREL_GUARDED_BY(mutex) = 1;
  bool stop OSTREL_GUARDED_BY(mutex) = false;

  // Ends every pending request and every later one with the reason.
  void fail_all(std::string reason) {
    std::unordered_map<std::uint32_t, std::promise<core::Result<Reply>>> left;
    {
      core::MutexLock lock(mutex);
      if (!failure) failure = std::move(reason);
      left.swap(pending);
      reason = *failure;
    }
    for (auto& [id, promise] : left) promise.set_value(fail(AppError::io(reason)));
  }

  // Drops the request; false when the reader has already taken it to complete it.
  bool forget(std::uint32_t id) {
    core::MutexLock lock(mutex);
    return pending.erase(id) != 0;
  }

  void deliver(std::uint32_t id, Reply reply) {
    std::promise<core::Result<Reply>> promise;
    {
      core::MutexLock lock(mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // timed out or abandoned
      promise = std::move(it->second);
      pending.erase(it);
    }
    promise.set_value(std::move(reply));
  }

  // Completes the requests of every whole reply in the assembler.
  core::Status deliver_all(PacketAssembler& assembler) {
    for (;;) {
      OSTREL_TRY_ASSIGN(auto body, assembler.next());
      if (!body) return {};
      OSTREL_TRY_ASSIGN(auto reply, decode_reply(*body));
      deliver(reply.first, std::move(reply.second));
    }
  }

  // Reads replies until the channel ends or the client is dropped.
  void read_loop(PacketAssembler assembler) {
    for (;;) {
      if (auto delivered = deliver_all(assembler); !delivered) return fail_all(delivered.error().text());
      auto messages = channel->next_messages(kReaderSlice);
      if (!messages) return fail_all(io_failure(messages.error().text()).text());
      if (messages->empty()) {
        core::MutexLock lock(mutex);
        if (stop) break;
        continue;
      }
      for (auto& msg : *messages) {
        switch (msg.kind) {
          case ChannelMessage::Kind::Data:
            assembler.append(msg.data);
            break;
          case ChannelMessage::Kind::ExtendedData:
          case ChannelMessage::Kind::ExitStatus:
          case ChannelMessage::Kind::ExitSignal:
            break;
          case ChannelMessage::Kind::RequestRefused:
            return fail_all("the server refused the SFTP subsystem");
          case ChannelMessage::Kind::Eof:
          case ChannelMessage::Kind::Close:
            // Replies that came before the end still count.
            (void)deliver_all(assembler);
            return fail_all(io_failure("SFTP channel closed").text());
        }
      }
    }
    fail_all(io_failure("SFTP session closed").text());
  }
};

struct Client::State : PendingReply::Shared {};

PendingReply::~PendingReply() {
  if (shared_ && future_.valid()) (void)shared_->forget(id_);
}

core::Result<Reply> PendingReply::wait() {
  if (!future_.valid()) return fail(AppError::io("SFTP request was not sent"));
  if (future_.wait_until(deadline_) != std::future_status::ready && shared_->forget(id_)) {
    // Forgetting dropped the promise unfulfilled: the future is never read. A late reply
    // finds no request under its id and is discarded.
    future_ = {};
    return fail(AppError::io(std::string(kTimeout)));
  }
  // Answered, or taken by the reader between the wait and the forget: its value comes.
  return future_.get();
}

std::optional<core::Result<Reply>> PendingReply::wait_for(std::chrono::milliseconds slice) {
  if (!future_.valid()) return fail(AppError::io("SFTP request was not sent"));
  const auto until = std::min(deadline_, Clock::now() + slice);
  if (future_.wait_until(until) == std::future_status::ready) return future_.get();
  if (Clock::now() >= deadline_) return wait();
  return std::nullopt;
}

PendingReply Client::send(std::uint8_t type, const std::function<void(PacketWriter&)>& fields) {
  PendingReply out;
  out.shared_ = state_;
  out.deadline_ = Clock::now() + timeout_;
  std::promise<core::Result<Reply>> promise;
  out.future_ = promise.get_future();
  std::optional<std::string> failed;
  {
    core::MutexLock lock(state_->mutex);
    if (state_->failure) {
      failed = state_->failure;
    } else {
      out.id_ = state_->next_id++;
      state_->pending.emplace(out.id_, std::move(promise));
    }
  }
  if (failed) {
    promise.set_value(fail(AppError::io(*failed)));
    return out;
  }
  PacketWriter writer(type, out.id_);
  fields(writer);
  // Not waited for: a failed write ends the channel, and the reader then fails every
  // pending request with the reason.
  state_->channel->write_async(writer.finish());
  return out;
}

core::Result<std::shared_ptr<Client>> Client::start(std::shared_ptr<SshChannel> channel,
                                                    std::chrono::milliseconds request_timeout) {
  auto state = std::make_shared<State>();
  state->channel = channel;
  PacketWriter init(kInit, 0);
  init.u32(kVersion3);
  if (auto written = channel->write(std::move(init).finish()); !written) {
    return fail(io_failure(written.error().text()));
  }

  // The version reply, read here before the reader thread exists.
  PacketAssembler assembler;
  const auto deadline = Clock::now() + request_timeout;
  std::optional<VersionReply> version;
  while (!version) {
    OSTREL_TRY_ASSIGN(auto body, assembler.next());
    if (body) {
      OSTREL_TRY_ASSIGN(auto v, decode_version(*body));
      version = std::move(v);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return fail(AppError::io(std::string(kTimeout)));
    auto next = channel->next_message(left);
    if (!next) return fail(io_failure(next.error().text()));
    auto& msg = *next;
    if (!msg) continue;
    switch (msg->kind) {
      case ChannelMessage::Kind::Data:
        assembler.append(msg->data);
        break;
      case ChannelMessage::Kind::RequestRefused:
        return fail(AppError::io("the server refused the SFTP subsystem"));
      case ChannelMessage::Kind::Eof:
      case ChannelMessage::Kind::Close:
        return fail(io_failure("SFTP channel closed"));
      default:
        break;
    }
  }
  if (version->version != kVersion3) {
    return fail(AppError::io(fmt::format("unsupported SFTP version {}", version->version)));
  }

  // Replies of 8 downloads' reads (2 MiB) fit in the receive window with room to spare.
  channel->set_read_size(kReadWindow);
  auto client = std::shared_ptr<Client>(new Client(state));
  client->version_ = version->version;
  client->extensions_ = std::move(version->extensions);
  client->timeout_ = request_timeout;
  std::thread([state, assembler = std::move(assembler)]() mutable { state->read_loop(std::move(assembler)); }).detach();

  if (client->has_extension("limits@openssh.com", "1")) {
    auto pending = client->send(kExtended, [](PacketWriter& w) { w.string("limits@openssh.com"); });
    OSTREL_TRY_ASSIGN(auto reply, pending.wait());
    if (auto* ext = std::get_if<ExtendedReply>(&reply)) {
      OSTREL_TRY_ASSIGN(auto limits, decode_limits(ext->data));
      client->limits_ = limits;
      if (limits.max_packet_length != 0 && limits.max_packet_length < client->packet_size_) {
        client->packet_size_ = static_cast<std::uint32_t>(limits.max_packet_length);
      }
    } else if (auto* status = std::get_if<StatusReply>(&reply)) {
      return fail(status_error(*status));
    } else {
      return fail(AppError::io(std::string(kUnexpectedPacket)));
    }
  }
  return client;
}

Client::~Client() {
  {
    core::MutexLock lock(state_->mutex);
    state_->stop = true;
  }
  state_->channel->close();
}

bool Client::has_extension(std::string_view name, std::string_view version) const {
  for (const auto& [n, v] : extensions_) {
    if (n == name && v == version) return true;
  }
  return false;
}

std::uint32_t Client::max_read_length() const noexcept {
  if (limits_ && limits_->max_read_length != 0) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limits_->max_read_length, kMaxIncomingPacket - 1024));
  }
  return packet_size_ - 9;
}

std::uint32_t Client::max_write_length(std::size_t handle_length) const noexcept {
  if (limits_ && limits_->max_write_length != 0) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limits_->max_write_length, 1u << 24));
  }
  return packet_size_ - 21 - static_cast<std::uint32_t>(handle_length);
}

namespace {

// The reply as the expected kind; a status reply becomes its error.
template <class T>
core::Result<T> expect(core::Result<Reply> reply) {
  if (!reply) return fail(std::move(reply).error());
  if (auto* v = std::get_if<T>(&*reply)) return std::move(*v);
  if (auto* s = std::get_if<StatusReply>(&*reply)) return fail(status_error(*s));
  return fail(AppError::io(std::string(kUnexpectedPacket)));
}

core::Status expect_ok(core::Result<Reply> reply) {
  if (!reply) return fail(std::move(reply).error());
  if (auto* s = std::get_if<StatusReply>(&*reply)) {
    if (s->code == kOk) return {};
    return fail(status_error(*s));
  }
  return fail(AppError::io(std::string(kUnexpectedPacket)));
}

core::Result<std::string> first_name(core::Result<Reply> reply) {
  OSTREL_TRY_ASSIGN(auto names, expect<NameReply>(std::move(reply)));
  if (names.names.empty()) return fail(AppError::io("no file"));
  return std::move(names.names.front().filename);
}

}  // namespace

core::Result<std::string> Client::realpath(std::string_view path) {
  return first_name(send(kRealpath, [&](PacketWriter& w) { w.string(path); }).wait());
}

core::Result<std::string> Client::readlink(std::string_view path) {
  return first_name(send(kReadlink, [&](PacketWriter& w) { w.string(path); }).wait());
}

core::Result<std::vector<NameEntry>> Client::read_dir(std::string_view path) {
  OSTREL_TRY_ASSIGN(auto handle, expect<HandleReply>(send(kOpendir, [&](PacketWriter& w) { w.string(path); }).wait()));
  std::vector<NameEntry> out;
  for (;;) {
    auto reply = send(kReaddir, [&](PacketWriter& w) { w.string(handle.handle); }).wait();
    if (reply) {
      if (auto* s = std::get_if<StatusReply>(&*reply); s != nullptr && s->code == kEof) break;
    }
    auto names = expect<NameReply>(std::move(reply));
    if (!names) {
      (void)close(handle.handle);
      return fail(std::move(names).error());
    }
    for (auto& n : names->names) out.push_back(std::move(n));
  }
  OSTREL_TRY(close(handle.handle));
  return out;
}

core::Result<Attrs> Client::stat(std::string_view path) {
  OSTREL_TRY_ASSIGN(auto a, expect<AttrsReply>(send(kStat, [&](PacketWriter& w) { w.string(path); }).wait()));
  return a.attrs;
}

core::Result<Attrs> Client::lstat(std::string_view path) {
  OSTREL_TRY_ASSIGN(auto a, expect<AttrsReply>(send(kLstat, [&](PacketWriter& w) { w.string(path); }).wait()));
  return a.attrs;
}

core::Result<bool> Client::exists(std::string_view path) {
  auto reply = send(kStat, [&](PacketWriter& w) { w.string(path); }).wait();
  if (reply) {
    if (auto* s = std::get_if<StatusReply>(&*reply); s != nullptr && s->code == kNoSuchFile) return false;
  }
  OSTREL_TRY(expect<AttrsReply>(std::move(reply)));
  return true;
}

core::Status Client::mkdir(std::string_view path) {
  return expect_ok(send(kMkdir, [&](PacketWriter& w) { w.string(path).attrs({}); }).wait());
}

core::Status Client::rmdir(std::string_view path) {
  return expect_ok(send(kRmdir, [&](PacketWriter& w) { w.string(path); }).wait());
}

core::Status Client::remove(std::string_view path) {
  return expect_ok(send(kRemove, [&](PacketWriter& w) { w.string(path); }).wait());
}

core::Status Client::rename(std::string_view from, std::string_view to) {
  return expect_ok(send(kRename, [&](PacketWriter& w) { w.string(from).string(to); }).wait());
}

core::Result<std::string> Client::open(std::string_view path, std::uint32_t flags, const Attrs& attrs) {
  OSTREL_TRY_ASSIGN(auto h, expect<HandleReply>(
                                send(kOpen, [&](PacketWriter& w) { w.string(path).u32(flags).attrs(attrs); }).wait()));
  return std::move(h.handle);
}

core::Status Client::close(std::string_view handle) {
  return expect_ok(send(kClose, [&](PacketWriter& w) { w.string(handle); }).wait());
}

PendingReply Client::send_read(std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return send(kRead, [&](PacketWriter& w) { w.string(handle).u64(offset).u32(length); });
}

PendingReply Client::send_write(std::string_view handle, std::uint64_t offset, std::string_view data) {
  return send(kWrite, [&](PacketWriter& w) { w.string(handle).u64(offset).string(data); });
}

core::Result<std::string> Client::finish_read(PendingReply& pending) {
  auto reply = pending.wait();
  if (reply) {
    if (auto* s = std::get_if<StatusReply>(&*reply); s != nullptr && s->code == kEof) return std::string();
  }
  OSTREL_TRY_ASSIGN(auto data, expect<DataReply>(std::move(reply)));
  return std::move(data.data);
}

core::Status Client::finish_status(PendingReply& pending) { return expect_ok(pending.wait()); }

}  // namespace ostrel::ssh::sftp
