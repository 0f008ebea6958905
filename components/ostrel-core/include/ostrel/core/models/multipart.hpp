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
  std::string id;
  bool enabled = false;
  std::string key;
  std::string value;

  friend bool operator==(const ApiMultipartTextPart&, const ApiMultipartTextPart&) = default;
};
// Read and written (after the part's "type") only as a variant of ApiMultipartPart.
constexpr auto record_description(std::type_identity<ApiMultipartTextPart>) {
  using R = ApiMultipartTextPart;
  using record::field;
  return record::describe<R>("variant ApiMultipartPart::Text", record::Forms::None, field("id", &R::id),
                             field("enabled", &R::enabled), field("key", &R::key), field("value", &R::value))
      .with_read_options(json::RecordOptions{.allow_array = false, .deny_unknown = true})
      .page_as("MultipartTextPart")
      .page_tag("type", R"("text")");
}

// A file field. The definition records only the file's name; the local file arrives at
// send time as an ApiMultipartRuntimePart with the same id.
struct ApiMultipartFilePart {
  std::string id;
  bool enabled = false;
  std::string key;
  std::optional<std::string> file_name;

  friend bool operator==(const ApiMultipartFilePart&, const ApiMultipartFilePart&) = default;
};
constexpr auto record_description(std::type_identity<ApiMultipartFilePart>) {
  using R = ApiMultipartFilePart;
  using record::field;
  return record::describe<R>("variant ApiMultipartPart::File", record::Forms::None, field("id", &R::id),
                             field("enabled", &R::enabled), field("key", &R::key), field("fileName", &R::file_name))
      .with_read_options(json::RecordOptions{.allow_array = false, .deny_unknown = true})
      .page_as("MultipartFilePart")
      .page_tag("type", R"("file")");
}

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
  std::string id;
  std::string file_path;

  friend bool operator==(const ApiMultipartRuntimePart&, const ApiMultipartRuntimePart&) = default;
};

// Exactly the keys "id" and "filePath".
constexpr auto record_description(std::type_identity<ApiMultipartRuntimePart>) {
  using R = ApiMultipartRuntimePart;
  using record::field;
  return record::describe<R>("ApiMultipartRuntimePart", record::Forms::Read, field("id", &R::id),
                             field("filePath", &R::file_path))
      .with_read_options(json::RecordOptions{.deny_unknown = true})
      .page_as("MultipartRuntimePart");
}

// A file chosen in the file dialog.
struct ApiPickedFile {
  std::string path;
  std::string name;  // final component of path

  friend bool operator==(const ApiPickedFile&, const ApiPickedFile&) = default;
};

constexpr auto record_description(std::type_identity<ApiPickedFile>) {
  using R = ApiPickedFile;
  using record::field;
  return record::describe<R>("ApiPickedFile", record::Forms::Write, field("path", &R::path), field("name", &R::name));
}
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
