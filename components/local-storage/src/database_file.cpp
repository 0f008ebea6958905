/*
 * Creates the database file with owner-only access and removes group and other permissions from it
 * and the files beside it. Creation covers new databases, tightening those that already exist with
 * a wider mode. Neither returns an error: creation stays silent, and tightening reports through a
 * single log event.
 */
#include "database_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "ostrel/core/json.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::storage::detail {

using core::json::Value;

namespace {

constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;
constexpr mode_t kOthersMask = S_IRWXG | S_IRWXO;

// The mask drops the file type bits, so a regular file's 0100644 prints as "0644".
std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

void create_private_file(const std::string& path) {
  // O_EXCL leaves an existing file alone. Passing the mode to open means the file never exists
  // with wider access.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
  if (fd >= 0) ::close(fd);
}

void tighten_file_modes(const std::string& path) {
  static constexpr std::array<std::string_view, 5> kSuffixes = {"", "-journal", "-wal", "-shm", "-wlock"};
  std::optional<std::string> previous;  // the database file's former mode, when narrowed
  bool changed = false;
  int refused = 0;
  for (std::string_view suffix : kSuffixes) {
    const std::string file = path + std::string(suffix);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & kOthersMask) == 0) continue;
    // Only ever narrower: a file the owner may not write stays so.
    const mode_t narrowed = st.st_mode & 07777 & ~(kOthersMask | S_IXUSR);
    // The owner's execute bit goes too: 0755 becomes 0600, and 0444 becomes 0400.
    if (::chmod(file.c_str(), narrowed) != 0) {
      // The loop goes on, so one refusal does not stop the remaining files from being narrowed.
      refused = errno;
      continue;
    }
    changed = true;
    if (suffix.empty()) previous = octal(st.st_mode);
  }
  if (!changed && refused == 0) return;
  Value fields = Value::object();
  fields.insert("database_path", Value(diag::safe_path_display(std::filesystem::path(path))));
  if (previous) fields.insert("previous_mode", Value(*previous));
  // One refusal decides the event, even when other files were changed.
  if (refused != 0) {
    fields.insert("reason", Value(std::string(std::generic_category().message(refused))));
    diag::log_operation_event("database_permissions_tighten_failed", "local_storage", "open", "error", std::nullopt,
                              "IO_ERROR", fields);
    return;
  }
  diag::log_operation_event("database_permissions_tightened", "local_storage", "open", "ok", std::nullopt, std::nullopt,
                            fields);
}

}  // namespace ostrel::storage::detail
