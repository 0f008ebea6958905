/*
 * Builds one error value from a kind and the payload that kind needs, then renders it as a code, a
 * message, a debug string or JSON. Factories set the kind and fill in text, status, source or
 * details; the queries switch on the kind to decide which of these to read. A failed flow action
 * owns another error, so message, debug output, copying and comparison recurse through that chain.
 * kind_text is the shared table behind names and codes.
 */
#include "ostrel/core/app_error.hpp"

#include "debug_string.hpp"
#include "ostrel/core/json.hpp"

#include <fmt/format.h>

#include <exception>

namespace ostrel::core {

namespace {

// message() returns this fixed text because the factory for that kind stores none of its own.
constexpr std::string_view kSshTaskIncompleteText =
    "SSH task cannot run because its latest remote state requires a newer compatible client";

// Validation texts that are codes themselves.
constexpr std::string_view kPromotedValidationCodes[] = {
    "FLOW_UNSAFE_REFERENCE",  "FLOW_INVALID_REFERENCE",  "FLOW_REVISION_CONFLICT",
    "API_RESPONSE_TOO_LARGE", "FLOW_CONFIRMATION_STALE",
};

// A kind's name (as debug output prints it) and its code.
struct KindText {
  const char* name;
  std::string_view code;
};

// Keeps name and code side by side so that a new kind gets both in one place. The switch has no
// default, which lets compilers that check enum switches report a kind left out.
constexpr KindText kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Config:
      return {"Config", "CONFIG_ERROR"};
    case ErrorKind::Database:
      return {"Database", "DATABASE_ERROR"};
    case ErrorKind::Http:
      return {"Http", "HTTP_ERROR"};
    case ErrorKind::HttpStatus:
      return {"HttpStatus", "HTTP_STATUS_FAILED"};
    case ErrorKind::FlowActionFailed:
      return {"FlowActionFailed", "FLOW_ACTION_FAILED"};
    case ErrorKind::Io:
      return {"Io", "IO_ERROR"};
    case ErrorKind::NotFound:
      return {"NotFound", "NOT_FOUND"};
    case ErrorKind::Serialization:
      return {"Serialization", "SERIALIZATION_ERROR"};
    case ErrorKind::Unsupported:
      return {"Unsupported", "UNSUPPORTED_OPERATION"};
    case ErrorKind::Validation:
      return {"Validation", "VALIDATION_ERROR"};
    case ErrorKind::ReadOnly:
      return {"ReadOnly", "READ_ONLY_CONNECTION"};
    case ErrorKind::Timeout:
      return {"Timeout", "QUERY_TIMEOUT"};
    case ErrorKind::ApiTimeout:
      return {"ApiTimeout", "API_TIMEOUT"};
    case ErrorKind::ApiNetwork:
      return {"ApiNetwork", "NETWORK_ERROR"};
    case ErrorKind::ApiCancelled:
      return {"ApiCancelled", "API_CANCELLED"};
    case ErrorKind::ConfirmationRequired:
      return {"ConfirmationRequired", "CONFIRMATION_REQUIRED"};
    case ErrorKind::RowConflict:
      return {"RowConflict", "ROW_CONFLICT"};
    case ErrorKind::SshTaskIncompleteRemoteState:
      return {"SshTaskIncompleteRemoteState", "SSH_TASK_INCOMPLETE_REMOTE_STATE"};
  }
  return {"Unknown", "VALIDATION_ERROR"};
}

using detail::append_debug_string;

// Writes the kind's name and then its payload in a shape that depends on the kind:
// http_status(404) gives HttpStatus(404), and wrapping that in a flow action with null details
// gives FlowActionFailed { source: HttpStatus(404), details: null }.
void append_debug(std::string& out, const AppError& e) {
  out += error_kind_name(e.kind());
  switch (e.kind()) {
    case ErrorKind::HttpStatus:
      fmt::format_to(std::back_inserter(out), "({})", e.http_status());
      return;
    case ErrorKind::FlowActionFailed:
      out += " { source: ";
      // The factory sets a source, but a moved-from error keeps its kind while the pointer is
      // emptied, hence the null checks here and in message().
      if (e.source() != nullptr) append_debug(out, *e.source());
      out += ", details: ";
      out += e.details() != nullptr ? json::to_string(*e.details()) : "null";
      out += " }";
      return;
    case ErrorKind::ConfirmationRequired:
      out += " { message: ";
      append_debug_string(out, e.text());
      out += ", details: ";
      out += e.details() != nullptr ? json::to_string(*e.details()) : "null";
      out += " }";
      return;
    case ErrorKind::SshTaskIncompleteRemoteState:
      return;
    default:
      out.push_back('(');
      append_debug_string(out, e.text());
      out.push_back(')');
      return;
  }
}

}  // namespace

const char* error_kind_name(ErrorKind kind) noexcept { return kind_text(kind).name; }

// ------------------------------------------------------------------ construction

#define OSTREL_TEXT_FACTORY(fn, kind_name)  \
  AppError AppError::fn(std::string text) { \
    AppError e(ErrorKind::kind_name);       \
    e.text_ = std::move(text);              \
    return e;                               \
  }

// Each line defines a factory that moves the text in unchanged. The prefix, such as "io error: ",
// is added by message(), so callers pass the bare text.
OSTREL_TEXT_FACTORY(config, Config)
OSTREL_TEXT_FACTORY(database, Database)
OSTREL_TEXT_FACTORY(http, Http)
OSTREL_TEXT_FACTORY(io, Io)
OSTREL_TEXT_FACTORY(not_found, NotFound)
OSTREL_TEXT_FACTORY(serialization, Serialization)
OSTREL_TEXT_FACTORY(unsupported, Unsupported)
OSTREL_TEXT_FACTORY(validation, Validation)
OSTREL_TEXT_FACTORY(read_only, ReadOnly)
OSTREL_TEXT_FACTORY(timeout, Timeout)
OSTREL_TEXT_FACTORY(api_timeout, ApiTimeout)
OSTREL_TEXT_FACTORY(api_network, ApiNetwork)
OSTREL_TEXT_FACTORY(api_cancelled, ApiCancelled)
OSTREL_TEXT_FACTORY(row_conflict, RowConflict)

#undef OSTREL_TEXT_FACTORY

AppError AppError::http_status(std::uint16_t status) {
  AppError e(ErrorKind::HttpStatus);
  e.status_ = status;
  return e;
}

AppError AppError::flow_action_failed(AppError source, json::Value details) {
  AppError e(ErrorKind::FlowActionFailed);
  // The source moves to the heap because an error cannot contain itself by value; this error then
  // owns it and whatever it wraps.
  e.source_ = std::make_unique<AppError>(std::move(source));
  e.details_ = std::make_unique<json::Value>(std::move(details));
  return e;
}

AppError AppError::confirmation_required(std::string message, json::Value details) {
  AppError e(ErrorKind::ConfirmationRequired);
  e.text_ = std::move(message);
  e.details_ = std::make_unique<json::Value>(std::move(details));
  return e;
}

AppError AppError::ssh_task_incomplete_remote_state() { return AppError(ErrorKind::SshTaskIncompleteRemoteState); }

AppError::AppError(ErrorKind kind) : kind_(kind) {}

// Deep copy: the source chain and the details are duplicated, so no two errors share them, and an
// absent part stays absent.
AppError::AppError(const AppError& other)
    : kind_(other.kind_),
      status_(other.status_),
      text_(other.text_),
      source_(other.source_ ? std::make_unique<AppError>(*other.source_) : nullptr),
      details_(other.details_ ? std::make_unique<json::Value>(*other.details_) : nullptr) {}

AppError::AppError(AppError&&) noexcept = default;

AppError& AppError::operator=(const AppError& other) {
  if (this != &other) {
    // The copy is made first, so if allocating it throws, this error keeps its old content; the
    // move that follows cannot throw.
    AppError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

AppError& AppError::operator=(AppError&&) noexcept = default;

AppError::~AppError() = default;

// ------------------------------------------------------------------ queries

std::string_view AppError::code() const noexcept {
  // A validation text that equals a promoted code exactly becomes the code:
  // validation("FLOW_REVISION_CONFLICT") has that code, while validation("empty name") gives
  // VALIDATION_ERROR. The table entry is returned rather than text_, so the view stays valid after
  // the error is gone.
  if (kind_ == ErrorKind::Validation) {
    for (std::string_view promoted : kPromotedValidationCodes)
      if (text_ == promoted) return promoted;
  }
  return kind_text(kind_).code;
}

std::string AppError::message() const {
  switch (kind_) {
    case ErrorKind::Config:
      return "configuration error: " + text_;
    case ErrorKind::Database:
      return "database error: " + text_;
    case ErrorKind::Http:
      return "http error: " + text_;
    case ErrorKind::HttpStatus:
      return fmt::format("HTTP response status: {}", status_);
    case ErrorKind::FlowActionFailed:
      // Shows the cause itself: a flow action wrapping http_status(404) reads "HTTP response
      // status: 404", while code() still says FLOW_ACTION_FAILED.
      return source_ ? source_->message() : std::string();
    case ErrorKind::Io:
      return "io error: " + text_;
    case ErrorKind::NotFound:
      return "not found: " + text_;
    case ErrorKind::Serialization:
      return "serialization error: " + text_;
    case ErrorKind::Unsupported:
      return "unsupported operation: " + text_;
    case ErrorKind::Validation:
      return "validation error: " + text_;
    case ErrorKind::ReadOnly:
      return "read-only: " + text_;
    case ErrorKind::Timeout:
      return "timeout: " + text_;
    case ErrorKind::ApiTimeout:
      return "API request timed out: " + text_;
    case ErrorKind::ApiNetwork:
      return "API network error: " + text_;
    case ErrorKind::ApiCancelled:
      return "API request cancelled: " + text_;
    case ErrorKind::ConfirmationRequired:
      return "confirmation required: " + text_;
    case ErrorKind::RowConflict:
      return "row conflict: " + text_;
    case ErrorKind::SshTaskIncompleteRemoteState:
      return std::string(kSshTaskIncompleteText);
  }
  return text_;
}

bool AppError::wraps_library_error() const noexcept {
  return kind_ == ErrorKind::Database || kind_ == ErrorKind::Http || kind_ == ErrorKind::Io ||
         kind_ == ErrorKind::Serialization;
}

std::string AppError::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

// ------------------------------------------------------------------ JSON form

json::Value AppError::serialize() const {
  json::Value out = json::Value::object();
  out.insert("code", std::string(code()));
  out.insert("message", message());
  // The key is present for this kind even without details, then as null. A failed flow action's
  // details are left out of the JSON and appear in debug() instead.
  if (kind_ == ErrorKind::ConfirmationRequired) out.insert("details", details_ ? *details_ : json::Value());
  return out;
}

json::Value AppError::into() && {
  AppError consumed(std::move(*this));
  try {
    return consumed.serialize();
  } catch (const std::exception& e) {
    // A failure here, such as running out of memory, yields a plain JSON string instead of the
    // usual object, so readers must accept both.
    return json::Value(std::string(e.what()));
  }
}

bool operator==(const AppError& a, const AppError& b) {
  if (a.kind_ != b.kind_ || a.status_ != b.status_ || a.text_ != b.text_) return false;
  if (static_cast<bool>(a.source_) != static_cast<bool>(b.source_)) return false;
  // Compares the errors pointed to, not the pointers. Presence already matched, so a source in a
  // means b has one too.
  if (a.source_ && !(*a.source_ == *b.source_)) return false;
  if (static_cast<bool>(a.details_) != static_cast<bool>(b.details_)) return false;
  return !a.details_ || *a.details_ == *b.details_;
}

}  // namespace ostrel::core
