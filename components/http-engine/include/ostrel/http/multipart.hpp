// The multipart/form-data body (RFC 7578) of a request whose body kind is
// "multipart-form-data": text parts as stored, file parts streamed from files opened when the
// form is built, each with its size as its length. Parts carry no content type of their own.
// The field and file names are written in double quotes with '"', '\', CR and LF
// percent-encoded (%22, %5C, %0D, %0A), so no name can end its quotes or its header line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/http/http_client.hpp"

namespace ostrel::http::multipart {

// A built form: the body bytes are produced while the request is sent.
class MultipartForm final : public client::BodySource {
 public:
  struct FileSlice {
    std::shared_ptr<int> fd;  // closed with its last holder
    std::uint64_t size = 0;
  };
  using Segment = std::variant<std::string, FileSlice>;

  MultipartForm(std::string boundary, std::vector<Segment> segments);

  // "multipart/form-data; boundary=..."
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  const std::string& boundary() const noexcept { return boundary_; }

  std::uint64_t size() const override { return size_; }
  std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t length) const override;

 private:
  std::string boundary_;
  std::vector<Segment> segments_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
};

// '"', '\', CR and LF percent-encoded.
std::string escape_name(std::string_view name);

// Validation "Selected multipart file is missing or unreadable; select the file again."
core::AppError file_error();

// The form of the request's definition (its body) and chosen files (multipartParts).
// Disabled parts are skipped unchecked. Validation for a definition that does not parse, an
// enabled part with a blank key, a file part without a chosen file, and a file that cannot be
// opened or is not a regular file. A cancelled token ends it with ApiCancelled.
core::Result<std::shared_ptr<MultipartForm>> build_form(const core::models::ApiRequestInput& input,
                                                        const core::CancelToken& cancel);

}  // namespace ostrel::http::multipart
