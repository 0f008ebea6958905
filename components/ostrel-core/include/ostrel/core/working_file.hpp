// Writing a file at a path a person or an agent chose (an export, a download, a configuration
// file): every such writer judges the target here, and makes its working files here (the new
// content beside the target, a target moved aside), which a journal in the data folder
// remembers until they are moved into place or removed. A program that ended without its
// clean-up leaves them listed: the next start removes what is still, under the recorded name,
// the very file the program made (its device and inode), and puts a moved-aside target back
// when nothing took its place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core::working_file {

// Why a file was not written: the system's error number (EPERM: the target is one of
// Ostrel's own database files, with own_files::kNotReplaceable; EINVAL: what stands there is
// not a regular file) and its sentence.
struct Failure {
  int error = 0;
  std::string text;
};

// "<where> target is a FIFO, not a regular file: only a regular file or a link is replaced"
// for a file mode that is not a regular file's, a link's or unknown (0); `where` ("local",
// "remote") and its space are left out when empty.
std::optional<std::string> not_a_regular_file(std::string_view where, std::uint32_t mode);

// The refusal of a target: own_files::kNotReplaceable when the path (links followed) leads
// to, or once written would make, one of Ostrel's own database files; not_a_regular_file
// when what it leads to is not a regular file (a FIFO, a device node, a socket, a folder, a
// link to one of those). Nothing there, a regular file and a link to one may be replaced.
std::optional<Failure> refusal(const std::filesystem::path& target, std::string_view where = {});

// Starts the journal in `data_dir` (its folder "working-files", made 0700): this process's
// entries go there from now on. Then cleans up after the processes that ended with entries
// left (a process still running keeps its own): each working file that is still the regular
// file made is removed, and a target moved aside is put back when nothing stands under its
// name (removed when something does). Without a journal, working files are made and removed
// as usual and only a program's own end can leave them. Opened again on the same folder, the
// journal stays and only cleans up again. False when the folder cannot be used.
bool open_journal(const std::filesystem::path& data_dir);

// Ends this process's journal (tests): what it lists is left for the next clean-up.
void close_journal();

// A file of the writer's own beside a target: removed when the object goes, unless it was
// renamed (then what stands under the new name is no longer the writer's).
class WorkingFile {
 public:
  // Creates `path` exclusively with `mode` (never through a link and never an existing file:
  // EEXIST), recorded before it is made. The descriptor is open for writing.
  static std::expected<WorkingFile, int> create(std::filesystem::path path, mode_t mode);
  // Renames `target` to `aside`, recorded first: put back at the next start when the program
  // ends before anything stands at the target again. The object holds no descriptor.
  static std::expected<WorkingFile, int> move_aside(const std::filesystem::path& target, std::filesystem::path aside);

  WorkingFile(WorkingFile&& other) noexcept;
  WorkingFile& operator=(WorkingFile&& other) noexcept;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Closes the descriptor now; the close's errno, or 0.
  int close_file() noexcept;
  // The descriptor, which the caller closes from now on (the file stays the writer's).
  int release_fd() noexcept { return std::exchange(fd_, -1); }
  // Renames the file to `to` (renameat2's flags: 0 replaces what is there, RENAME_NOREPLACE
  // never does; a file system without that flag gets a hard link and an unlink); 0 or the
  // errno. Once renamed, the file is no longer the writer's.
  int rename_to(const std::filesystem::path& to, unsigned flags = 0) noexcept;
  // Removes the file now (when it is still the one made) and forgets it.
  void discard() noexcept;

 private:
  WorkingFile(std::filesystem::path path, int fd, std::uint64_t entry)
      : path_(std::move(path)), fd_(fd), entry_(entry) {}
  void forget() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t entry_ = 0;  // the journal's entry, 0 for none
  bool owned_ = true;  // removed when the object goes
};

// What replace_whole does besides writing.
struct ReplaceOptions {
  unsigned mode = 0644;  // of the new file (the umask applies)
  bool sync_folder = false;  // flush the folder too, so that the rename survives a crash
};

// Replaces `target` with `text`: refused as refusal() says, else written to a new file beside
// it (".<name>.<random>.tmp"), flushed to disk and renamed over the target, which is never
// truncated in place; a link at the target is replaced, not followed. The sentence of a
// system failure is strerror's.
std::expected<void, Failure> replace_whole(const std::filesystem::path& target, std::string_view text,
                                           ReplaceOptions options = {});

}  // namespace ostrel::core::working_file
