/*
 * Turns a request's multipart definition into a body that is read piece by piece, so file contents
 * need not be held in memory. The body is a row of segments, literal text alternating with open
 * files, and the start offset of each is kept so that a read can begin anywhere. build_form
 * settles the boundary, the part headers and the file handles; read_at then serves byte ranges
 * from them. Sizes are fixed when the form is built, and a file that has shrunk since fails the
 * read.
 */
#include "ostrel/http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/execution.hpp"

namespace ostrel::http::multipart {

using core::models::ApiMultipartPart;

MultipartForm::MultipartForm(std::string boundary, std::vector<Segment> segments)
    : boundary_(std::move(boundary)), segments_(std::move(segments)) {
  // A segment starts where the sizes before it end: segments of 100, 50 and 2 bytes start at 0,
  // 100 and 150, and the total is 152.
  starts_.reserve(segments_.size());
  for (const auto& segment : segments_) {
    starts_.push_back(size_);
    size_ += std::visit(
        [](const auto& s) -> std::uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::string>) {
            return s.size();
          } else {
            return s.size;
          }
        },
        segment);
  }
}

std::optional<std::size_t> MultipartForm::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  std::size_t copied = 0;
  // Picks the last segment that starts at or before the offset. With starts 0, 100 and 150, offset
  // 120 gives index 1, and so does 100, because upper_bound passes equal starts.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t index = it == starts_.begin() ? 0 : static_cast<std::size_t>(it - starts_.begin() - 1);
  while (copied < length && index < segments_.size()) {
    std::uint64_t at = offset + copied - starts_[index];
    std::size_t want = length - copied;
    if (const auto* literal = std::get_if<std::string>(&segments_[index])) {
      if (at < literal->size()) {
        std::size_t n = std::min<std::uint64_t>(want, literal->size() - at);
        std::memcpy(buffer + copied, literal->data() + at, n);
        copied += n;
        continue;
      }
    } else {
      const auto& file = std::get<FileSlice>(segments_[index]);
      if (at < file.size) {
        std::size_t n = std::min<std::uint64_t>(want, file.size - at);
        ssize_t got = 0;
        do {
          // pread takes its own position, so reads do not depend on a shared file offset. A short
          // read is no failure: the outer loop comes round for the rest.
          got = ::pread(*file.fd, buffer + copied, n, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        // A file that shrank since it was examined cannot fill its declared length.
        if (got <= 0) return std::nullopt;
        copied += static_cast<std::size_t>(got);
        continue;
      }
    }
    ++index;
  }
  // Less than the asked length means the end of the body was reached; an offset at or past the end
  // gives 0.
  return copied;
}

// Escapes the characters that would end the quoted name or break the header line: a"b becomes
// a%22b.
std::string escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\\':
        out += "%5C";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

AppError file_error() {
  return AppError::validation("Selected multipart file is missing or unreadable; select the file again.");
}

namespace {

std::string new_boundary() {
  std::string boundary = "----ostrel-";
  for (char c : core::id::new_uuid_v4()) {
    if (c != '-') boundary += c;
  }
  return boundary;
}

std::optional<MultipartForm::FileSlice> open_file(const std::string& path) {
  // What is not a regular file (a FIFO at the path) is refused, not waited on.
  auto opened = core::regular_file::open_for_reading(path);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  // The handle takes the descriptor before fstat runs, so the early return below closes it too.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return MultipartForm::FileSlice{std::move(handle), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

core::Result<std::shared_ptr<MultipartForm>> build_form(const core::models::ApiRequestInput& input,
                                                        const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto parts, core::models::parse_multipart_definition(
                                    input.body ? std::optional<std::string_view>(*input.body) : std::nullopt));
  std::string boundary = new_boundary();
  std::vector<MultipartForm::Segment> segments;
  // Text gathers here until a file interrupts it, so neighbouring text parts share one segment.
  std::string pending;
  for (const ApiMultipartPart& part : parts) {
    if (cancel.is_cancelled()) return fail(execution::cancelled_error());
    // Disabled parts are skipped before the checks, so a blank key or an unselected file in one
    // does not fail the form.
    if (!part.enabled()) continue;
    if (core::text::is_blank(part.key())) return fail(AppError::validation("Multipart field key cannot be empty"));
    pending += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escape_name(part.key()) + "\"";
    if (const auto* text = part.text()) {
      pending += "\r\n\r\n" + text->value + "\r\n";
      continue;
    }
    const auto& file = *part.file();
    auto chosen = std::ranges::find_if(input.multipart_parts, [&](const auto& p) { return p.id == file.id; });
    if (chosen == input.multipart_parts.end() || chosen->file_path.empty()) {
      return fail(AppError::validation("Multipart file field \"" + file.key + "\" requires a local file selection."));
    }
    auto slice = open_file(chosen->file_path);
    if (!slice) return fail(file_error());
    pending += "; filename=\"" + escape_name(file.file_name.value_or("upload")) + "\"\r\n\r\n";
    segments.emplace_back(std::move(pending));
    // A moved-from string has unspecified content, so it is emptied before more text is added.
    pending.clear();
    segments.emplace_back(std::move(*slice));
    pending += "\r\n";
  }
  if (cancel.is_cancelled()) return fail(execution::cancelled_error());
  // With no enabled parts, this closing line is the whole body.
  pending += "--" + boundary + "--\r\n";
  segments.emplace_back(std::move(pending));
  return std::make_shared<MultipartForm>(std::move(boundary), std::move(segments));
}

}  // namespace ostrel::http::multipart
