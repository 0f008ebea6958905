// The window's web data folder (the page's storage, its drafts among it, and WebKit's
// caches) is as private as the database file: folders 0700, files 0600 at most.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace ostrel::desktop {

// Creates `root` and its `subfolders` with mode 0700 where missing, and narrows what an
// earlier run left below `root`: every folder to 0700, every file to its owner's bits (0644
// becomes 0600). Links are never followed: one at `root` or a subfolder is replaced by the
// folder, one below is removed. False when a folder cannot be made, a link cannot be removed
// or the folder cannot be read through: then nothing may be written there.
bool make_web_data_private(const std::filesystem::path& root, std::initializer_list<std::string_view> subfolders);

// The page's storage (its drafts among it) lives in SQLite files that WebKit's network process
// writes: a draft removed there stays readable in the pages SQLite freed and in the file's
// write-ahead log until they are written over. Each SQLite file below `root` (links not
// followed) is rewritten without its free pages (VACUUM, with freed pages zeroed) and its log
// copied in and cut to nothing (a TRUNCATE checkpoint). A file another connection keeps busy
// past a short wait is left for the next time. A file holding just what the last scrub left
// it with (its size and bytes noted beside `root`, in `<root>.scrubbed`) and no log is not
// rewritten again. Run before WebKit starts and once its window has gone.
void scrub_web_storage(const std::filesystem::path& root);

// While alive, files and folders that the calling thread creates, and the processes it
// starts, get no bits for the group and others (a file-creation mask of 077). Only the
// calling thread's mask changes: the thread first stops sharing it with the others. When
// that is refused, nothing changes (`active()` is false).
class PrivateFileMask {
 public:
  PrivateFileMask();
  ~PrivateFileMask();
  PrivateFileMask(const PrivateFileMask&) = delete;
  PrivateFileMask& operator=(const PrivateFileMask&) = delete;
  bool active() const noexcept { return active_; }

  // While alive, the thread holding the mask creates with the mask it had before, and so do
  // the threads and processes it starts meanwhile. At the end that thread takes the private
  // mask again, on its own: what it started keeps the earlier one. (When the thread cannot
  // stop sharing its mask again, the mask stays as it was before, for all of them.)
  class Lifted {
   public:
    explicit Lifted(PrivateFileMask& mask);
    ~Lifted();
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;

   private:
    PrivateFileMask& mask_;
  };

 private:
  bool active_ = false;
  mode_t previous_ = 0;
};

// While alive, SIGTERM, SIGHUP and SIGINT are blocked in the calling thread, and so in the
// processes it starts (a blocked signal stays blocked across exec): WebKit's network process,
// which writes the page's storage, outlives the end of the session (or the Ctrl-C that a
// terminal sends its whole process group) until the window's process has had the page write
// its drafts and closed, instead of ending at the same signal. The
// process still takes the signals on its other threads, which keep them unblocked.
class HeldEndSignals {
 public:
  HeldEndSignals();
  ~HeldEndSignals();
  HeldEndSignals(const HeldEndSignals&) = delete;
  HeldEndSignals& operator=(const HeldEndSignals&) = delete;
  bool active() const noexcept { return active_; }

  // While alive, the holding thread has the signals unblocked again, and so do the threads and
  // processes it starts meanwhile (a program the desktop opens, the command threads).
  class Lifted {
   public:
    explicit Lifted(HeldEndSignals& held);
    ~Lifted();
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;

   private:
    HeldEndSignals& held_;
  };

 private:
  bool active_ = false;
  sigset_t previous_{};
};

}  // namespace ostrel::desktop
