// The two copy procedures of a transfer. Neither leaves a half-written file under the
// target name: an upload writes a remote temporary file and renames it into place, a
// download writes a local ".part" file and moves it into place.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "service_shared.hpp"
#include "transfer_task.hpp"

namespace ostrel::ssh {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBlockSize = 262144;
constexpr std::size_t kDownloadHandles = 8;
constexpr std::uint64_t kChannelCheckInterval = 1048576;
// How often a wait on the server looks at the cancel signal.
constexpr auto kCancelSlice = 20ms;

std::unexpected<TransferRunError> failed(std::string message) {
  return std::unexpected(TransferRunError::failed(std::move(message)));
}
std::unexpected<TransferRunError> cancelled() { return std::unexpected(TransferRunError::cancelled()); }
std::unexpected<TransferRunError> failed_errno(int err) { return failed(std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  // Closes now; the close's errno when it failed.
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

TransferOutcome write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed_errno(errno);
    if (n == 0) return failed("write accepted no bytes");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The reply of a request, waking every slice to look at the cancel signal.
TransferOutcome finish_status_cancellable(sftp::PendingReply& pending, const core::CancelToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return cancelled();
    auto reply = pending.wait_for(kCancelSlice);
    if (!reply) continue;
    if (!*reply) return failed(support::transfer_sftp_error(reply->error()));
    if (auto* s = std::get_if<sftp::StatusReply>(&**reply)) {
      if (s->code == sftp::kOk) return {};
      return failed(support::transfer_sftp_error(sftp::status_error(*s)));
    }
    return failed(std::string(sftp::kUnexpectedPacket));
  }
}

// The data of a read reply, waking every slice to look at the cancel signal; empty at end of
// file (and for data of length zero, which would only repeat).
std::expected<std::string, TransferRunError> read_cancellable(sftp::PendingReply& pending,
                                                              const core::CancelToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return cancelled();
    auto reply = pending.wait_for(kCancelSlice);
    if (!reply) continue;
    if (!*reply) return failed(support::transfer_sftp_error(reply->error()));
    if (auto* d = std::get_if<sftp::DataReply>(&**reply)) return std::move(d->data);
    if (auto* s = std::get_if<sftp::StatusReply>(&**reply)) {
      if (s->code == sftp::kEof) return std::string();
      return failed(support::transfer_sftp_error(sftp::status_error(*s)));
    }
    return failed(std::string(sftp::kUnexpectedPacket));
  }
}

// The refusal of a remote target that is no regular file or link; nullopt also when there
// is none or the server does not say.
std::optional<std::string> remote_refusal(sftp::Client& client, const std::string& path) {
  auto attrs = client.lstat(path);
  if (!attrs || !attrs->permissions) return std::nullopt;
  return support::unreplaceable_target("remote", *attrs->permissions);
}

// Puts the uploaded temporary file under the remote name. With overwrite, an existing
// target is moved aside first and put back when the final rename fails; without it, a
// target is never touched: one that appeared meanwhile fails the upload.
TransferOutcome finalize_remote_upload(sftp::Client& client, const std::string& temp, const std::string& remote,
                                       std::string_view transfer_id, bool overwrite) {
  if (!overwrite) {
    auto exists = client.exists(remote);
    if (!exists) return failed(support::transfer_sftp_error(exists.error()));
    if (*exists) return failed("remote target already exists");
    if (auto renamed = client.rename(temp, remote); !renamed) {
      if (auto now = client.exists(remote); now && *now) return failed("remote target already exists");
      return failed(support::transfer_sftp_error(renamed.error()));
    }
    return {};
  }
  if (auto refused = remote_refusal(client, remote)) return failed(std::move(*refused));
  const std::string backup = support::remote_backup_path(remote, transfer_id);
  const bool had_target = client.rename(remote, backup).has_value();
  // What was moved aside is what would be replaced: anything but a file or a link goes back.
  if (had_target) {
    if (auto refused = remote_refusal(client, backup)) {
      (void)client.rename(backup, remote);
      return failed(std::move(*refused));
    }
  }
  if (auto renamed = client.rename(temp, remote); !renamed) {
    if (had_target) (void)client.rename(backup, remote);
    return failed(support::transfer_sftp_error(renamed.error()));
  }
  if (had_target) (void)client.remove(backup);
  return {};
}

// Moves the finished ".part" file to the local path inside the folder opened for it; see
// finalize_remote_upload. A previous file that cannot be put back is kept and named.
TransferOutcome replace_local_file(const core::working_file::Target& target, core::working_file::WorkingFile& part,
                                   std::string_view transfer_id, bool overwrite) {
  // Replaced or moved aside, the program's database would be lost to its connections.
  if (auto refused = target.refusal()) return failed(std::move(refused->text));
  if (!overwrite) {
    if (target.entry()) return failed("local target already exists");
    // Atomic: a file created at the target meanwhile is never replaced.
    const int err = target.place_new(part);
    if (err == 0) return {};
    if (err == EEXIST) return failed("local target already exists");
    return failed_errno(err);
  }
  const std::string backup = fs::path(support::local_backup_path(target.name(), transfer_id)).filename().string();
  if (auto replaced = target.replace(part, backup); !replaced) return failed(std::move(replaced.error().text));
  return {};
}

// The ".part" file, created new in the target's folder: a file already under that name (the
// user's own, or one left by an earlier run) is never truncated; the transfer id then makes a
// unique name.
Result<core::working_file::WorkingFile> create_part_file(const core::working_file::Target& target,
                                                         std::string_view transfer_id) {
  for (std::string part :
       {support::download_part_path(target.name()), target.name() + ".ostrel-" + std::string(transfer_id) + ".part"}) {
    auto file = target.create(part, 0666);
    if (file) return std::move(*file);
    if (file.error() != EEXIST) return core::fail(core::AppError::io(std::strerror(file.error())));
  }
  return core::fail(core::AppError::io(std::strerror(EEXIST)));
}

}  // namespace

TransferOutcome SshService::run_upload(const TransferTask& task) const {
  auto& client = *task.client;
  // What is not a regular file (a FIFO at the path) is refused, not waited on.
  auto opened = core::regular_file::open_for_reading(task.local_path);
  if (!opened) return failed(opened.error().text);
  Fd local(*opened);
  struct stat st {};
  if (::fstat(local.get(), &st) != 0) return failed_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  set_transfer_total(task.transfer_id, size);

  if (!task.overwrite) {
    auto exists = client.exists(task.remote_path);
    if (!exists) return failed(support::transfer_sftp_error(exists.error()));
    if (*exists) return failed("remote target already exists");
  } else if (auto refused = remote_refusal(client, task.remote_path)) {
    return failed(std::move(*refused));
  }
  const std::string temp = support::upload_temp_path(task.remote_path, task.transfer_id);
  // Created exclusively: whatever already holds the name is never written through.
  auto handle = client.open(temp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
  if (!handle) return failed(support::transfer_sftp_error(handle.error()));

  std::optional<std::string> open_handle = *handle;
  std::deque<sftp::PendingReply> in_flight;
  const auto copy = [&]() -> TransferOutcome {
    const auto copy_started = Clock::now();
    std::string buffer(kBlockSize, '\0');
    auto throttle = ProgressThrottle::make();
    std::uint64_t transferred = 0;
    std::uint64_t last_check = 0;
    const std::size_t write_length = client.max_write_length(open_handle->size());
    for (;;) {
      OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
      ssize_t n = 0;
      do {
        n = ::read(local.get(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failed_errno(errno);
      if (n == 0) break;
      std::string_view block(buffer.data(), static_cast<std::size_t>(n));
      std::uint64_t offset = transferred;
      while (!block.empty()) {
        while (in_flight.size() >= sftp::ClientConfig::kMaxWritesInFlight) {
          OSTREL_TRY(finish_status_cancellable(in_flight.front(), task.cancel));
          in_flight.pop_front();
        }
        const auto piece = block.substr(0, write_length);
        in_flight.push_back(client.send_write(*open_handle, offset, piece));
        offset += piece.size();
        block.remove_prefix(piece.size());
      }
      transferred += static_cast<std::uint64_t>(n);
      report_transfer_progress(task.transfer_id, transferred, size, copy_started, throttle);
      if (transferred - last_check >= kChannelCheckInterval) {
        last_check = transferred;
        if (auto current = ensure_sftp_generation(task.session_id, task.generation); !current) {
          return failed(current.error().message());
        }
      }
    }
    // Flush: every write answered.
    while (!in_flight.empty()) {
      OSTREL_TRY(finish_status_cancellable(in_flight.front(), task.cancel));
      in_flight.pop_front();
    }
    auto closed = client.close(*open_handle);
    open_handle.reset();
    if (!closed) return failed(support::transfer_sftp_error(closed.error()));
    if (auto current = ensure_sftp_generation(task.session_id, task.generation); !current) {
      return failed(current.error().message());
    }
    return finalize_remote_upload(client, temp, task.remote_path, task.transfer_id, task.overwrite);
  };
  auto outcome = copy();
  if (!outcome) {
    in_flight.clear();
    if (open_handle) (void)client.close(*open_handle);
    // The server may not answer now (stopped, or the connection lost): the file is removed
    // once a channel to it works again.
    if (!client.remove(temp)) {
      core::MutexLock lock(shared_->leftovers_mutex);
      shared_->remote_leftovers[task.connection_id].insert(temp);
    }
  } else {
    remove_remote_leftovers(task.connection_id, client);
  }
  return outcome;
}

void SshService::remove_remote_leftovers(std::string_view connection_id, sftp::Client& client) const {
  std::set<std::string> paths;
  {
    core::MutexLock lock(shared_->leftovers_mutex);
    auto it = shared_->remote_leftovers.find(connection_id);
    if (it == shared_->remote_leftovers.end()) return;
    paths = it->second;
  }
  for (const std::string& path : paths) {
    // Gone already (removed by someone, or never made) counts as removed.
    auto there = client.exists(path);
    if (!there || (*there && !client.remove(path))) continue;
    core::MutexLock lock(shared_->leftovers_mutex);
    auto it = shared_->remote_leftovers.find(connection_id);
    if (it == shared_->remote_leftovers.end()) continue;
    it->second.erase(path);
    if (it->second.empty()) shared_->remote_leftovers.erase(it);
  }
}

namespace {

// One chunk of a download: its range, the handle reading it and the read requests that
// cover it (sent together; the server answers them in order).
struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string handle;
  std::vector<sftp::PendingReply> parts;
  std::vector<std::uint32_t> part_lengths;
};

// The chunk's bytes: the parts in order, then single reads after a short answer until the
// chunk is full or the file ends.
Result<std::string> collect_chunk(sftp::Client& client, Chunk& chunk) {
  std::string bytes;
  bytes.reserve(chunk.length);
  bool short_read = false;
  for (std::size_t i = 0; i < chunk.parts.size(); ++i) {
    if (short_read) {
      chunk.parts[i] = {};  // its bytes would land at the wrong place
      continue;
    }
    OSTREL_TRY_ASSIGN(auto data, sftp::Client::finish_read(chunk.parts[i]));
    if (data.size() < chunk.part_lengths[i]) short_read = true;
    if (data.empty()) return bytes;  // end of file
    bytes += data;
  }
  while (short_read && bytes.size() < chunk.length) {
    const auto want =
        static_cast<std::uint32_t>(std::min<std::size_t>(chunk.length - bytes.size(), client.max_read_length()));
    auto pending = client.send_read(chunk.handle, chunk.offset + bytes.size(), want);
    OSTREL_TRY_ASSIGN(auto data, sftp::Client::finish_read(pending));
    if (data.empty()) break;
    bytes += data;
  }
  return bytes;
}

}  // namespace

TransferOutcome SshService::run_download(const TransferTask& task) const {
  auto& client = *task.client;
  struct stat st {};
  if (!task.overwrite && ::stat(task.local_path.c_str(), &st) == 0) return failed("local target already exists");
  if (auto refused = core::working_file::refusal(task.local_path, "local")) return failed(std::move(refused->text));

  auto attrs = client.stat(task.remote_path);
  if (!attrs) return failed(support::transfer_sftp_error(attrs.error()));
  // Without a size from the server the file is read to its end, and the total grows with it.
  const bool sized = attrs->size.has_value();
  const std::uint64_t size = attrs->size.value_or(0);
  set_transfer_total(task.transfer_id, size);

  // The target's folder, opened once: the ".part" file is made, and moved into place, inside it.
  auto target = core::working_file::Target::open(task.local_path, "local");
  if (!target) return failed(std::move(target.error().text));
  if (auto refused = target->refusal()) return failed(std::move(refused->text));
  auto created = create_part_file(*target, task.transfer_id);
  if (!created) return failed(created.error().text());
  core::working_file::WorkingFile& part = *created;

  std::vector<std::string> idle;
  std::deque<Chunk> in_flight;
  // One read at a time on one handle, until end of file.
  const auto copy_to_end = [&]() -> TransferOutcome {
    auto handle = client.open(task.remote_path, sftp::kOpenRead);
    if (!handle) return failed(support::transfer_sftp_error(handle.error()));
    idle.push_back(*handle);  // closed with the others below
    const auto copy_started = Clock::now();
    auto throttle = ProgressThrottle::make();
    const std::uint32_t read_length = client.max_read_length();
    std::uint64_t written = 0;
    for (;;) {
      OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
      auto pending = client.send_read(*handle, written, read_length);
      OSTREL_TRY_ASSIGN(auto data, read_cancellable(pending, task.cancel));
      if (data.empty()) break;
      OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
      OSTREL_TRY(write_all(part.fd(), data));
      written += data.size();
      report_transfer_progress(task.transfer_id, written, written, copy_started, throttle);
    }
    set_transfer_total(task.transfer_id, written);
    return {};
  };
  const auto copy = [&]() -> TransferOutcome {
    if (!sized) return copy_to_end();
    if (size == 0) return {};
    const auto copy_started = Clock::now();
    auto throttle = ProgressThrottle::make();
    const std::size_t handles = std::min<std::uint64_t>((size + kBlockSize - 1) / kBlockSize, kDownloadHandles);
    std::vector<sftp::PendingReply> opens;
    for (std::size_t i = 0; i < handles; ++i) {
      OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
      opens.push_back(client.send(
          sftp::kOpen, [&](sftp::PacketWriter& w) { w.string(task.remote_path).u32(sftp::kOpenRead).attrs({}); }));
    }
    std::optional<std::string> open_failure;
    for (auto& pending : opens) {
      auto reply = pending.wait();
      if (!reply) {
        open_failure = open_failure.value_or(reply.error().text());
      } else if (auto* h = std::get_if<sftp::HandleReply>(&*reply)) {
        idle.push_back(std::move(h->handle));
      } else if (auto* s = std::get_if<sftp::StatusReply>(&*reply)) {
        open_failure = open_failure.value_or(sftp::status_error(*s).text());
      }
      if (!open_failure) OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
    }
    if (open_failure) return failed(*open_failure);

    const std::uint32_t read_length = client.max_read_length();
    std::uint64_t next = 0;
    std::uint64_t written = 0;
    const auto launch = [&] {
      while (next < size && !idle.empty()) {
        Chunk chunk;
        chunk.handle = std::move(idle.back());
        idle.pop_back();
        chunk.offset = next;
        chunk.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - next, kBlockSize));
        for (std::uint32_t done = 0; done < chunk.length;) {
          const std::uint32_t len = std::min(chunk.length - done, read_length);
          chunk.parts.push_back(client.send_read(chunk.handle, chunk.offset + done, len));
          chunk.part_lengths.push_back(len);
          done += len;
        }
        next += chunk.length;
        in_flight.push_back(std::move(chunk));
      }
    };
    launch();
    for (;;) {
      if (in_flight.empty() && written >= size) break;
      OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
      if (in_flight.empty()) break;
      // Chunks are collected in the order they were asked for, so they arrive in file
      // order and nothing waits in memory beyond the reads in flight.
      Chunk chunk = std::move(in_flight.front());
      in_flight.pop_front();
      auto bytes = collect_chunk(client, chunk);
      idle.push_back(chunk.handle);
      if (!bytes) return failed(support::transfer_sftp_error(bytes.error()));
      if (chunk.offset == written && !bytes->empty()) {
        OSTREL_TRY(support::ensure_not_cancelled(task.cancel));
        OSTREL_TRY(write_all(part.fd(), *bytes));
        written += bytes->size();
        report_transfer_progress(task.transfer_id, written, size, copy_started, throttle);
      }
      // A chunk after a short one can never be written: the size check below reports it.
      if (bytes->empty() && chunk.offset < size) return failed("remote file ended before advertised size");
      launch();
    }
    if (written != size) return failed("downloaded size did not match remote file size");
    return {};
  };
  auto outcome = copy();
  // Every handle is closed: the idle ones and those of reads still in flight.
  for (auto& chunk : in_flight) {
    chunk.parts.clear();
    idle.push_back(std::move(chunk.handle));
  }
  in_flight.clear();
  std::vector<sftp::PendingReply> closes;
  for (const auto& h : idle) closes.push_back(client.send(sftp::kClose, [&](sftp::PacketWriter& w) { w.string(h); }));
  for (auto& c : closes) (void)c.wait();

  if (outcome) {
    if (auto current = ensure_sftp_generation(task.session_id, task.generation); !current) {
      outcome = failed(current.error().message());
    }
  }
  if (outcome) {
    if (const int err = part.close_file(); err != 0) outcome = failed_errno(err);
  }
  if (outcome) outcome = replace_local_file(*target, part, task.transfer_id, task.overwrite);
  if (!outcome) part.discard();
  return outcome;
}

}  // namespace ostrel::ssh
