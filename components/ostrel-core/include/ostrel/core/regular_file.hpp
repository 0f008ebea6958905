// Reading a file named by a path without waiting on what is not a file: what the path leads
// to is found without opening it for reading, so a FIFO, a device or a socket at the path is
// refused instead of waited on (a FIFO would hold the reading thread until something writes
// to it). Links are followed. Ostrel's own database files are refused by what was found
// (own_files::is_own_inode), never opened: the path is resolved once, so a link swapped
// meanwhile cannot lead the read to them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::core::regular_file {

// Why a file was not read: the system's error number (ENOENT: there is no file; EINVAL: what
// is there is not a regular file; EPERM: it is one of Ostrel's own database files, with
// own_files::kNotReadable) and its sentence.
struct Failure {
  int error = 0;
  std::string text;
};

// A descriptor open for reading (close-on-exec, reads blocking as usual) on a regular file.
std::expected<int, Failure> open_for_reading(const std::filesystem::path& path);

// The file's first `limit` + 1 bytes at most: a caller knows that a file is larger than the
// limit without reading it whole.
std::expected<std::string, Failure> read_up_to(const std::filesystem::path& path, std::size_t limit);

}  // namespace ostrel::core::regular_file
