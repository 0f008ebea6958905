// Remote path rules, listing order, transfer names and small transfer helpers.
#include <algorithm>

#include "engine_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/ssh/sftp.hpp"

namespace ostrel::ssh {

using Clock = std::chrono::steady_clock;

namespace support {

core::Result<std::string> normalize_remote_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return fail(AppError::validation("remote path must be an absolute POSIX path"));
  }
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = end + 1;
  }
  if (kept.empty()) return std::string("/");
  std::string out;
  out.reserve(path.size());
  for (const auto& segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

core::Result<std::string> normalize_mutation_path(std::string_view path) {
  auto normalized = normalize_remote_path(path);
  if (normalized && *normalized == "/") return fail(AppError::validation("the remote root cannot be modified"));
  return normalized;
}

std::string remote_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

AppError sftp_error(std::string_view operation, const AppError& error) {
  std::string text(operation);
  text += " failed: ";
  text += error.text();
  return AppError::config(std::move(text));
}

std::string transfer_sftp_error(const AppError& error) { return error.text(); }

std::string permission_text(std::uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
  }
  return out;
}

std::optional<std::string> unreplaceable_target(std::string_view where, std::uint32_t mode) {
  return core::working_file::not_a_regular_file(where, mode);
}

std::string_view file_kind(std::optional<std::uint32_t> permissions) {
  if (!permissions) return "other";
  switch (*permissions & 0170000u) {
    case 0040000u:
      return "directory";
    case 0100000u:
      return "file";
    case 0120000u:
      return "symlink";
    default:
      return "other";
  }
}

namespace {

int kind_rank(std::string_view kind) {
  if (kind == "directory") return 0;
  if (kind == "file") return 1;
  if (kind == "symlink") return 2;
  return 3;
}

}  // namespace

void sort_entries(std::vector<core::models::SftpFileEntry>& entries) {
  struct Keyed {
    int rank;
    std::string lowered;
    core::models::SftpFileEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    const int rank = kind_rank(e.kind);
    std::string lowered = core::text::to_lower_unicode(e.name);
    keyed.push_back(Keyed{rank, std::move(lowered), std::move(e)});
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (const int c = a.lowered.compare(b.lowered); c != 0) return c < 0;
    return a.entry.name.compare(b.entry.name) < 0;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

std::string upload_temp_path(std::string_view remote_path, std::string_view transfer_id) {
  return std::string(remote_path) + ".ostrel-uploading-" + std::string(transfer_id);
}

std::string remote_backup_path(std::string_view remote_path, std::string_view transfer_id) {
  return std::string(remote_path) + ".ostrel-backup-" + std::string(transfer_id);
}

std::string download_part_path(std::string_view local_path) { return std::string(local_path) + ".part"; }

std::string local_backup_path(std::string_view local_path, std::string_view transfer_id) {
  return std::string(local_path) + ".ostrel-backup-" + std::string(transfer_id);
}

std::vector<std::string> finished_transfer_ids_to_prune(std::vector<std::pair<std::string, std::string>> pairs,
                                                        std::size_t keep) {
  if (pairs.size() <= keep) return {};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (const int c = a.second.compare(b.second); c != 0) return c < 0;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  const std::size_t drop = pairs.size() - keep;
  out.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) out.push_back(std::move(pairs[i].first));
  return out;
}

TransferOutcome ensure_not_cancelled(const core::CancelToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(TransferRunError::cancelled());
  return {};
}

}  // namespace support

ProgressThrottle ProgressThrottle::make() {
  ProgressThrottle t;
  t.last_emit = Clock::now() - std::chrono::milliseconds(100);
  return t;
}

bool ProgressThrottle::should_emit(std::uint64_t transferred, Clock::time_point now) {
  const std::uint64_t since = transferred > last_bytes ? transferred - last_bytes : 0;
  if (since > 524287 || now - last_emit >= std::chrono::milliseconds(100)) {
    last_emit = now;
    last_bytes = transferred;
    return true;
  }
  return false;
}

}  // namespace ostrel::ssh
