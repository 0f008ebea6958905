// AppError: the one error value of every engine, command and tool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core {

namespace json {
class Value;
}  // namespace json

enum class ErrorKind : std::uint8_t {
  Config,
  Database,
  Http,
  HttpStatus,
  FlowActionFailed,
  Io,
  NotFound,
  Serialization,
  Unsupported,
  Validation,
  ReadOnly,
  Timeout,
  ApiTimeout,
  ApiNetwork,
  ApiCancelled,
  ConfirmationRequired,
  RowConflict,
  SshTaskIncompleteRemoteState,
};

class AppError {
 public:
  // Text payloads. For Database, Http, Io and Serialization the text is the wrapped
  // library error's own message.
  static AppError config(std::string text);
  static AppError database(std::string text);
  static AppError http(std::string text);
  static AppError http_status(std::uint16_t status);
  static AppError flow_action_failed(AppError source, json::Value details);
  static AppError io(std::string text);
  static AppError not_found(std::string text);
  static AppError serialization(std::string text);
  static AppError unsupported(std::string text);
  static AppError validation(std::string text);
  static AppError read_only(std::string text);
  static AppError timeout(std::string text);
  static AppError api_timeout(std::string text);
  static AppError api_network(std::string text);
  static AppError api_cancelled(std::string text);
  static AppError confirmation_required(std::string message, json::Value details);
  static AppError row_conflict(std::string text);
  static AppError ssh_task_incomplete_remote_state();

  AppError(const AppError&);
  AppError(AppError&&) noexcept;
  AppError& operator=(const AppError&);
  AppError& operator=(AppError&&) noexcept;
  ~AppError();

  ErrorKind kind() const noexcept { return kind_; }
  // The stable code text ("VALIDATION_ERROR", ...).
  std::string_view code() const noexcept;
  // The text rendering: the kind's template applied to its payload.
  std::string message() const;
  // The payload text (the message field of ConfirmationRequired); empty for HttpStatus,
  // FlowActionFailed and SshTaskIncompleteRemoteState.
  const std::string& text() const noexcept { return text_; }
  std::uint16_t http_status() const noexcept { return status_; }
  // The boxed source of FlowActionFailed; null otherwise.
  const AppError* source() const noexcept { return source_.get(); }
  // Whether the kind wraps a library error (Database, Http, Io, Serialization).
  bool wraps_library_error() const noexcept;
  // details of FlowActionFailed and ConfirmationRequired; null otherwise.
  const json::Value* details() const noexcept { return details_.get(); }
  // Developer-facing rendering for diagnostics only.
  std::string debug() const;

  // {"code":..., "details":... (ConfirmationRequired only), "message":...} in key order.
  json::Value serialize() const;
  // The rejection value a user-interface command replies with.
  json::Value into() &&;

  friend bool operator==(const AppError& a, const AppError& b);

 private:
  explicit AppError(ErrorKind kind);
  ErrorKind kind_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::unique_ptr<AppError> source_;
  std::unique_ptr<json::Value> details_;
};

const char* error_kind_name(ErrorKind kind) noexcept;

// The outcome of every fallible operation: a value or an AppError. Both Result<T> and
// Status are [[nodiscard]]; a deliberate discard is written `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
  using Base = std::expected<T, AppError>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace ostrel::core

// OSTREL_TRY(expr): returns the error of a failed std::expected, else continues.
// OSTREL_TRY_ASSIGN(lhs, expr): like OSTREL_TRY but moves the value into lhs.
#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)
#define OSTREL_TRY(expr)                                                                    \
  do {                                                                                      \
    auto&& ostrel_try_result_ = (expr);                                                     \
    if (!ostrel_try_result_) return std::unexpected(std::move(ostrel_try_result_).error()); \
  } while (0)
#define OSTREL_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define OSTREL_TRY_ASSIGN(lhs, expr) OSTREL_TRY_ASSIGN_IMPL(OSTREL_CONCAT(ostrel_try_, __LINE__), lhs, expr)
