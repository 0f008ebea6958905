// Multipart form definitions: the parts stored as JSON text in a multipart request body,
// the local files chosen for file parts at send time, and the file-picker reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::models {

// A text field of a multipart definition.
struct ApiMultipartTextPart {
#define OSTREL_ENTITY_MEMBERS multipart_text
#include "ostrel/core/entities/multipart.def"

  friend bool operator==(const ApiMultipartTextPart&, const ApiMultipartTextPart&) = default;
};
// Read and written (after the part's "type") only as a variant of ApiMultipartPart.
#define OSTREL_ENTITY_THEN                                                            \
  .with_read_options(json::RecordOptions{.allow_array = false, .deny_unknown = true}) \
      .page_as("MultipartTextPart")                                                   \
      .page_tag("type", R"("text")")
#define OSTREL_ENTITY_DESCRIPTION \
  multipart_text, ApiMultipartTextPart, "variant ApiMultipartPart::Text", record::Forms::None
#include "ostrel/core/entities/multipart.def"

// A file field. The definition records only the file's name; the local file arrives at
// send time as an ApiMultipartRuntimePart with the same id.
struct ApiMultipartFilePart {
#define OSTREL_ENTITY_MEMBERS multipart_file
#include "ostrel/core/entities/multipart.def"

  friend bool operator==(const ApiMultipartFilePart&, const ApiMultipartFilePart&) = default;
};
#define OSTREL_ENTITY_THEN                                                            \
  .with_read_options(json::RecordOptions{.allow_array = false, .deny_unknown = true}) \
      .page_as("MultipartFilePart")                                                   \
      .page_tag("type", R"("file")")
#define OSTREL_ENTITY_DESCRIPTION \
  multipart_file, ApiMultipartFilePart, "variant ApiMultipartPart::File", record::Forms::None
#include "ostrel/core/entities/multipart.def"

// One part of a multipart definition: a text field or a file field. Its JSON form is one
// object whose "type" key ("text" or "file") stands beside the variant's own keys; keys
// that are not the variant's own are refused.
struct ApiMultipartPart {
  using Text = ApiMultipartTextPart;
  using File = ApiMultipartFilePart;

  std::variant<Text, File> part;

  ApiMultipartPart() = default;
  ApiMultipartPart(Text t) : part(std::move(t)) {}
  ApiMultipartPart(File f) : part(std::move(f)) {}

  bool is_text() const noexcept { return std::holds_alternative<Text>(part); }
  bool is_file() const noexcept { return std::holds_alternative<File>(part); }
  const Text* text() const noexcept { return std::get_if<Text>(&part); }
  Text* text() noexcept { return std::get_if<Text>(&part); }
  const File* file() const noexcept { return std::get_if<File>(&part); }
  File* file() noexcept { return std::get_if<File>(&part); }
  const std::string& id() const noexcept;
  bool enabled() const noexcept;
  const std::string& key() const noexcept;

  friend bool operator==(const ApiMultipartPart&, const ApiMultipartPart&) = default;
};

// {"type":"text","id":..,"enabled":..,"key":..,"value":..} or
// {"type":"file","id":..,"enabled":..,"key":..,"fileName":..|null}
json::Value to_json(const ApiMultipartPart& p);
json::ReadStatus from_json(const json::Value& v, ApiMultipartPart& out);

// The local file chosen for one file part at send time; read only, never written.
struct ApiMultipartRuntimePart {
#define OSTREL_ENTITY_MEMBERS multipart_runtime
#include "ostrel/core/entities/multipart.def"

  friend bool operator==(const ApiMultipartRuntimePart&, const ApiMultipartRuntimePart&) = default;
};

// Exactly the keys "id" and "filePath".
#define OSTREL_ENTITY_THEN .with_read_options(json::RecordOptions{.deny_unknown = true}).page_as("MultipartRuntimePart")
#define OSTREL_ENTITY_DESCRIPTION \
  multipart_runtime, ApiMultipartRuntimePart, "ApiMultipartRuntimePart", record::Forms::Read
#include "ostrel/core/entities/multipart.def"

// A file chosen in the file dialog.
struct ApiPickedFile {
#define OSTREL_ENTITY_MEMBERS picked_file
#include "ostrel/core/entities/multipart.def"

  friend bool operator==(const ApiPickedFile&, const ApiPickedFile&) = default;
};

#define OSTREL_ENTITY_DESCRIPTION picked_file, ApiPickedFile, "ApiPickedFile", record::Forms::Write
#include "ostrel/core/entities/multipart.def"
// Reply of the file picker: the picked file, or null when the dialog was cancelled.
json::Value picked_file_reply(const std::optional<ApiPickedFile>& f);

// Parses and checks a multipart definition (absent reads as "[]"). Fails with a Validation
// error: "Invalid multipart definition" when the text is not a JSON array of parts,
// "Multipart part ids must be unique and non-empty" for a blank or repeated id,
// "Multipart filename must be a basename" for a file name holding / : \ LF or CR.
// The first failing part, in list order, decides.
Result<std::vector<ApiMultipartPart>> parse_multipart_definition(std::optional<std::string_view> definition);

// The definition text of a list of parts: a compact JSON array.
std::string multipart_definition_text(const std::vector<ApiMultipartPart>& parts);

}  // namespace ostrel::core::models
