/*
 * Holds the driver-independent parts of database access: error texts, typed parameters, TLS mode
 * parsing, the CA file location and defaults for DriverConnection. The query_first_text helpers
 * run a statement through whichever connection they are given and collect one value with
 * FirstTextSink. Failures travel as DriverError until to_app_error flattens them for the rest of
 * the application.
 */
#include "ostrel/db/driver.hpp"

#include <openssl/x509.h>

#include <cstdlib>

namespace ostrel::db {

// The two pool kinds ignore message, and sqlstate and code are not part of any text. An Io error
// with "connection is closed" reads "error communicating with database: connection is closed".
std::string DriverError::display() const {
  switch (kind) {
    case Kind::Database:
      return "error returned from database: " + message;
    case Kind::Configuration:
      return "error with configuration: " + message;
    case Kind::Io:
      return "error communicating with database: " + message;
    case Kind::Tls:
      return "error occurred while attempting to establish a TLS connection: " + message;
    case Kind::Protocol:
      return "encountered unexpected or invalid data: " + message;
    case Kind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed:
      return "attempted to acquire a connection on a closed pool";
    case Kind::Cancelled:
      return message.empty() ? std::string("statement cancelled") : "statement cancelled: " + message;
    case Kind::ColumnIndex:
      return "no column found for index: " + message;
    case Kind::UnknownCall:
      return message;
  }
  return message;
}

// Every kind becomes a database error, so a caller that treats Cancelled differently must test
// kind before converting.
core::AppError to_app_error(const DriverError& error) { return core::AppError::database(error.display()); }

namespace {

// Keeps the first column of the first row. Returning false says no more rows are wanted, but row
// can be called again for a later result set, so seen_ guards the value. If the first row holds
// NULL and a later result holds 7, value stays empty.
class FirstTextSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>&) override {}
  bool row(const FetchedRow& row) override {
    if (!seen_ && !row.values.empty()) value = row.values.front();
    seen_ = true;
    return false;
  }
  void end_result(std::uint64_t) override {}
  std::optional<std::string> value;

 private:
  bool seen_ = false;
};

}  // namespace

// Without parameters the text goes through execute_one, which accepts a single statement.
DriverResult<void> DriverConnection::execute_catalog(std::string_view sql, std::span<const SqlParam> params,
                                                     RowSink& sink, const core::CancelToken& cancel) {
  return params.empty() ? execute_one(sql, sink, cancel) : execute_params(sql, params, sink, cancel);
}

DriverResult<void> DriverConnection::set_search_path(std::string_view, const core::CancelToken&) {
  return std::unexpected(DriverError{DriverError::Kind::Configuration, "this driver has no search path", {}, 0});
}

// An empty optional means either no row or a NULL first value; callers cannot tell these apart.
DriverResult<std::optional<std::string>> query_first_text(DriverConnection& conn, std::string_view sql,
                                                          const core::CancelToken& cancel) {
  FirstTextSink sink;
  auto done = conn.execute(sql, sink, cancel);
  if (!done) return std::unexpected(std::move(done.error()));
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(sink.value);
}

DriverResult<std::optional<std::string>> query_first_text(DriverConnection& conn, std::string_view sql,
                                                          std::span<const SqlParam> params,
                                                          const core::CancelToken& cancel) {
  FirstTextSink sink;
  auto done = conn.execute_params(sql, params, sink, cancel);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(sink.value);
}

// Values are kept as text beside a type tag, and the driver converts them when binding.
SqlParam SqlParam::null() { return {}; }
SqlParam SqlParam::text(std::string value) { return {Type::Text, std::move(value)}; }
SqlParam SqlParam::integer(std::int64_t value) { return {Type::Integer, std::to_string(value)}; }
// Keeping the decimal text avoids rounding through a double: the MySQL driver binds 0.10 as a
// decimal.
SqlParam SqlParam::real_text(std::string decimal_text) { return {Type::Real, std::move(decimal_text)}; }
// The MySQL driver compares with exactly "true" and binds anything else as 0.
SqlParam SqlParam::boolean(bool value) { return {Type::Bool, value ? "true" : "false"}; }
SqlParam SqlParam::blob(std::string bytes) { return {Type::Blob, std::move(bytes)}; }

// Matching is exact, so "Require" is rejected. An unknown mode is an error instead of falling back
// to Prefer, which only an absent mode selects.
DriverResult<TlsMode> tls_mode_from_text(const std::optional<std::string>& mode) {
  if (!mode) return TlsMode::Prefer;
  if (*mode == "disable") return TlsMode::Disable;
  if (*mode == "prefer") return TlsMode::Prefer;
  if (*mode == "require") return TlsMode::Require;
  if (*mode == "verify-ca") return TlsMode::VerifyCa;
  if (*mode == "verify-full") return TlsMode::VerifyFull;
  return std::unexpected(DriverError{DriverError::Kind::Configuration, "unsupported ssl mode: " + *mode, {}, 0});
}

// An environment variable that is set but empty counts as unset. The path is returned without
// checking that the file exists.
std::string system_ca_file() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

}  // namespace ostrel::db
