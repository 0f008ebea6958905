// Writing a file at a path a person or an agent chose (an export, a download, a configuration
// file): every such writer judges the target here, and makes its working files here (the new
// content beside the target, a target moved aside), all inside the target's folder opened once
// (Target), which a journal in the data folder remembers until they are moved into place or
// removed. A program that ended without its
// clean-up leaves them listed: the next start removes what is still, under the recorded name,
// the very file the program made (its device and inode), and puts a moved-aside target back
// when nothing took its place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
// name (removed when something does). Only a name the writers make (".<name>.<hex>.tmp",
// ".ostrel-export-<uuid>.tmp", "<name>.part", "<name>.ostrel-<id>.part",
// "<name>.ostrel-backup-<id>", "<name>.ostrel-task-part-<id>", "<name>.ostrel-task-backup-<id>")
// is acted on, never one of Ostrel's own files, and a target is put back only in its own
// folder, under the name its working file's name gives (the export's: the recorded one), never
// over anything. Without a journal, working files are made and removed
// as usual and only a program's own end can leave them. Opened again on the same folder, the
// journal stays and only cleans up again. False when the folder cannot be used.
bool open_journal(const std::filesystem::path& data_dir);

// Ends this process's journal (tests): what it lists is left for the next clean-up.
void close_journal();

class Target;
struct Folder;  // a folder opened once (working_file.cpp)

// A file of the writer's own beside a target: removed when the object goes, unless it was
// renamed (then what stands under the new name is no longer the writer's). Every step acts
// inside the folder's descriptor, never on the folder's name again. A target moved aside is
// never removed by the object's end: only discard() removes it, once its replacement stands.
class WorkingFile {
 public:
  // Creates `path` exclusively with `mode` in the folder its parent names (see
  // Target::create). The descriptor is open for writing.
  static std::expected<WorkingFile, int> create(const std::filesystem::path& path, mode_t mode);

  WorkingFile(WorkingFile&& other) noexcept;
  WorkingFile& operator=(WorkingFile&& other) noexcept;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  int fd() const noexcept { return fd_; }
  // Its folder as the writer named it, then its name: for messages.
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& name() const noexcept { return name_; }
  // Closes the descriptor now; the close's errno, or 0.
  int close_file() noexcept;
  // The descriptor, which the caller closes from now on (the file stays the writer's).
  int release_fd() noexcept { return std::exchange(fd_, -1); }
  // Renames the file to `name` in its folder (renameat2's flags: 0 replaces what is there,
  // RENAME_NOREPLACE never does; a file system without that flag gets a hard link and an
  // unlink); 0 or the errno. Once renamed, the file is no longer the writer's.
  int rename_to(std::string_view name, unsigned flags = 0) noexcept;
  // Removes the file now (when it is still the one made) and forgets it.
  void discard() noexcept;
  // Leaves the file where it is, out of the journal: no longer the writer's.
  void keep() noexcept;

 private:
  friend class Target;
  WorkingFile(std::shared_ptr<const Folder> folder, std::string name, bool aside, int fd, std::uint64_t entry);
  void forget() noexcept;

  std::shared_ptr<const Folder> folder_;
  std::string name_;
  std::filesystem::path path_;
  bool aside_ = false;  // a target moved aside: kept unless discarded
  int fd_ = -1;
  std::uint64_t entry_ = 0;  // the journal's entry, 0 for none
  bool owned_ = true;  // removed when the object goes
};

// A target at a chosen path: its folder opened once (the links of the folder part followed,
// as the person named them), and its last part, which is only ever looked up inside that
// folder's descriptor. What stands there is judged there, and the working files are made,
// moved and renamed there: a link in the folder part exchanged meanwhile leads nothing
// elsewhere.
class Target {
 public:
  // ENOENT, ENOTDIR and the like with strerror's sentence when the folder cannot be opened;
  // EISDIR when the path has no last part to write.
  static std::expected<Target, Failure> open(const std::filesystem::path& target, std::string_view where = {});

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& name() const noexcept { return name_; }
  int folder_fd() const noexcept;

  // What stands at the name now, not followed; nullopt when nothing does.
  std::optional<struct ::stat> entry() const;
  // As refusal() does for a path: the folder is a data folder and the name one of the
  // database's, or the name leads to an own file (by device and inode), or to what is not a
  // regular file.
  std::optional<Failure> refusal() const;
  // Creates `name` in the folder exclusively (never through a link, never an existing
  // file: EEXIST) with `mode`; its identity is in the journal before the name exists.
  std::expected<WorkingFile, int> create(std::string_view name, mode_t mode) const;
  // Renames the target to `aside` in the folder (never over a file standing there), recorded
  // first: put back at the next start when the program ends before anything stands at the
  // target again.
  std::expected<WorkingFile, int> move_aside(std::string_view aside) const;
  // Puts the finished `file` at the name, asking refusal() first. Something standing there is
  // moved aside to `aside` first (checked again once moved: what is refused goes back), then
  // removed once the file stands in its place; when that fails it is put back. When it cannot
  // be put back it is kept under `aside`, and the failure's sentence names it.
  std::expected<void, Failure> replace(WorkingFile& file, std::string_view aside) const;
  // Puts the finished `file` at the name only when nothing stands there: EEXIST otherwise.
  int place_new(WorkingFile& file) const;
  // Flushes the folder, so that a rename in it survives a crash; 0 or the errno.
  int sync_folder() const;

 private:
  Target() = default;
  std::shared_ptr<const Folder> folder_;
  std::filesystem::path path_;
  std::string name_;
  std::string where_;
};

// What replace_whole does besides writing.
struct ReplaceOptions {
  unsigned mode = 0644;  // of the new file (the umask applies)
  bool sync_folder = false;  // flush the folder too, so that the rename survives a crash
};

// Replaces `target` with `text`: refused as refusal() says, else written to a new file beside
// it (".<name>.<random>.tmp"), flushed to disk and renamed over the target, which is never
// opened or truncated; a link at the target is replaced, not followed. The sentence of a
// system failure is strerror's.
std::expected<void, Failure> replace_whole(const std::filesystem::path& target, std::string_view text,
                                           ReplaceOptions options = {});

}  // namespace ostrel::core::working_file
