#include "ostrel/core/local_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ostrel/core/text.hpp"

namespace ostrel::core::local_path {

namespace {

constexpr mode_t kAnyWrite = 0200 | 0020 | 0002;

// stat() following links; the errno on failure. A path with a NUL byte cannot name a file
// and is reported like any other error that is not "not found".
int stat_path(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  if (::stat(path.c_str(), &st) == 0) return 0;
  return errno == 0 ? EIO : errno;
}

// The lexical parent: the path without its last component; nullopt for the root or a
// path with a single relative component.
std::optional<std::string> parent_of(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (p == "/") return std::nullopt;
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::optional<PathStatus> check_missing_destination(const std::string& path) {
  std::optional<std::string> ancestor = parent_of(path);
  struct stat st {};
  while (ancestor && stat_path(*ancestor, st) != 0) ancestor = parent_of(*ancestor);
  if (!ancestor) return PathStatus::Missing;
  if (stat_path(*ancestor, st) != 0) return PathStatus::Unreadable;
  if (!S_ISDIR(st.st_mode)) return PathStatus::Invalid;
  if ((st.st_mode & kAnyWrite) != 0) return std::nullopt;
  return PathStatus::Unreadable;
}

}  // namespace

std::string_view wire_name(PathStatus status) noexcept {
  switch (status) {
    case PathStatus::Template:
      return "pathTemplate";
    case PathStatus::Invalid:
      return "pathInvalid";
    case PathStatus::Unreadable:
      return "pathUnreadable";
    case PathStatus::Missing:
      return "pathMissing";
  }
  return "pathInvalid";
}

std::optional<PathStatus> check(std::string_view path_text, bool destination) {
  if (path_text.find("{{") != std::string_view::npos) return PathStatus::Template;
  if (destination && !path_text.empty() && (path_text.back() == '/' || path_text.back() == '\\'))
    return PathStatus::Invalid;
  if (path_text.empty() || path_text.front() != '/') return PathStatus::Invalid;

  const std::string path(path_text);
  struct stat st {};
  int err = stat_path(path, st);
  if (err == 0) {
    if (!S_ISREG(st.st_mode)) return PathStatus::Invalid;
    if (destination) {
      if ((st.st_mode & kAnyWrite) != 0) return std::nullopt;
      return PathStatus::Unreadable;
    }
    // Asked of the system rather than tried by an open: closing a descriptor of the file
    // would drop every lock this process holds on it (the path may name the program's own
    // database).
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return PathStatus::Unreadable;
    return std::nullopt;
  }
  if (!destination) return err == ENOENT ? PathStatus::Missing : PathStatus::Unreadable;
  if (err != ENOENT) return PathStatus::Unreadable;
  return check_missing_destination(path);
}

std::optional<PathStatus> check_runtime(std::string_view path_text, bool destination) {
  if (path_text.find("{{") != std::string_view::npos) return PathStatus::Template;
  if (!path_text.empty() && path_text.front() == '/') return check(path_text, destination);
  if ((path_text.size() >= 2 && path_text[1] == ':') || (!path_text.empty() && path_text.front() == '\\'))
    return PathStatus::Invalid;

  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return PathStatus::Invalid;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  // getcwd reports a directory that is no longer reachable with a "(unreachable)" prefix.
  if (cwd.empty() || cwd.front() != '/') return PathStatus::Invalid;
  std::string joined = cwd;
  if (joined.back() != '/') joined.push_back('/');
  joined.append(path_text);
  if (!text::is_valid_utf8(joined)) return PathStatus::Invalid;
  return check(joined, destination);
}

}  // namespace ostrel::core::local_path
