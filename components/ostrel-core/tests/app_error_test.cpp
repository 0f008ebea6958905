/*
 * Pins the observable behaviour of AppError: the kind, code and message of each factory, the JSON
 * that serialize() and into() produce, source chains, copying, and debug() text. A table test
 * walks one error per kind, and later tests take up the special cases: validation texts that
 * become codes, wrapped flow failures, and confirmation details. Exact strings are compared
 * throughout, so rewording a message or reordering JSON keys breaks tests here. The helpers near
 * the end put Result and Status through the OSTREL_TRY macros to show that an error reaches the
 * caller intact.
 */
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

// One row of the kind table. The code is a view, which is fine for the string literals used below
// but would dangle if a row were built from a temporary string.
struct KindCase {
  AppError error;
  ErrorKind kind;
  std::string_view code;
  std::string message;
};

TEST(AppError, CodesAndMessagesOfEveryKind) {
  // FlowActionFailed is the odd row: its message is that of the wrapped error with no prefix of
  // its own, so wrapping not_found("request") gives "not found: request".
  const std::vector<KindCase> cases = {
      {AppError::config("bad dir"), ErrorKind::Config, "CONFIG_ERROR", "configuration error: bad dir"},
      {AppError::database("no such table: x"), ErrorKind::Database, "DATABASE_ERROR",
       "database error: no such table: x"},
      {AppError::http("connect failed"), ErrorKind::Http, "HTTP_ERROR", "http error: connect failed"},
      {AppError::http_status(404), ErrorKind::HttpStatus, "HTTP_STATUS_FAILED", "HTTP response status: 404"},
      {AppError::flow_action_failed(AppError::not_found("request"), json::Value(1)), ErrorKind::FlowActionFailed,
       "FLOW_ACTION_FAILED", "not found: request"},
      {AppError::io("permission denied"), ErrorKind::Io, "IO_ERROR", "io error: permission denied"},
      {AppError::not_found("workspace"), ErrorKind::NotFound, "NOT_FOUND", "not found: workspace"},
      {AppError::serialization("expected value"), ErrorKind::Serialization, "SERIALIZATION_ERROR",
       "serialization error: expected value"},
      {AppError::unsupported("x"), ErrorKind::Unsupported, "UNSUPPORTED_OPERATION", "unsupported operation: x"},
      {AppError::validation("name is required"), ErrorKind::Validation, "VALIDATION_ERROR",
       "validation error: name is required"},
      {AppError::read_only("write refused"), ErrorKind::ReadOnly, "READ_ONLY_CONNECTION", "read-only: write refused"},
      {AppError::timeout("30s"), ErrorKind::Timeout, "QUERY_TIMEOUT", "timeout: 30s"},
      {AppError::api_timeout("1000 ms"), ErrorKind::ApiTimeout, "API_TIMEOUT", "API request timed out: 1000 ms"},
      {AppError::api_network("dns"), ErrorKind::ApiNetwork, "NETWORK_ERROR", "API network error: dns"},
      {AppError::api_cancelled("by user"), ErrorKind::ApiCancelled, "API_CANCELLED", "API request cancelled: by user"},
      {AppError::confirmation_required("run 3 statements", json::Value()), ErrorKind::ConfirmationRequired,
       "CONFIRMATION_REQUIRED", "confirmation required: run 3 statements"},
      {AppError::row_conflict("stale"), ErrorKind::RowConflict, "ROW_CONFLICT", "row conflict: stale"},
      {AppError::ssh_task_incomplete_remote_state(), ErrorKind::SshTaskIncompleteRemoteState,
       "SSH_TASK_INCOMPLETE_REMOTE_STATE",
       "SSH task cannot run because its latest remote state requires a newer compatible client"},
  };
  // Guards the table itself. Adding a kind means adding a row and raising this number.
  ASSERT_EQ(cases.size(), 18u);
  for (const auto& c : cases) {
    SCOPED_TRACE(error_kind_name(c.kind));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    json::Value v = c.error.serialize();
    // find() yields a pointer that is dereferenced without a check, so an error serialized without
    // a code or message would crash the test instead of failing it.
    EXPECT_EQ(v.find("code")->as_string(), c.code);
    EXPECT_EQ(v.find("message")->as_string(), c.message);
    // The FlowActionFailed row also carries details, json::Value(1), yet must not write them;
    // ConfirmationRequired must write the key even though its details are null.
    EXPECT_EQ(v.find("details") != nullptr, c.kind == ErrorKind::ConfirmationRequired);
    // Database, Http, Io and Serialization count as wrapping a library error; HttpStatus does not,
    // although it also concerns HTTP.
    EXPECT_EQ(c.error.wraps_library_error(), c.kind == ErrorKind::Database || c.kind == ErrorKind::Http ||
                                                 c.kind == ErrorKind::Io || c.kind == ErrorKind::Serialization);
  }
}

TEST(AppError, ValidationCodePromotion) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  // A validation text replaces the generic code when it equals one of the first five texts
  // exactly. Case changes, surrounding blanks, one letter more or less and unknown FLOW_ names all
  // fall back to VALIDATION_ERROR. The row with an embedded NUL has an explicit length of 23, the
  // 22 letters plus the NUL, so a comparison that stopped at the NUL would be caught.
  const std::vector<Case> cases = {
      {"FLOW_UNSAFE_REFERENCE", "FLOW_UNSAFE_REFERENCE"},
      {"FLOW_INVALID_REFERENCE", "FLOW_INVALID_REFERENCE"},
      {"FLOW_REVISION_CONFLICT", "FLOW_REVISION_CONFLICT"},
      {"API_RESPONSE_TOO_LARGE", "API_RESPONSE_TOO_LARGE"},
      {"FLOW_CONFIRMATION_STALE", "FLOW_CONFIRMATION_STALE"},
      {"flow_invalid_reference", "VALIDATION_ERROR"},
      {"Flow_Invalid_Reference", "VALIDATION_ERROR"},
      {"FLOW_INVALID_REFERENCE ", "VALIDATION_ERROR"},
      {" FLOW_INVALID_REFERENCE", "VALIDATION_ERROR"},
      {"FLOW_INVALID_REFERENCEX", "VALIDATION_ERROR"},
      {"FLOW_INVALID_REFERENC", "VALIDATION_ERROR"},
      {"FLOW_UNKNOWN_THING", "VALIDATION_ERROR"},
      {"VALIDATION_ERROR", "VALIDATION_ERROR"},
      {"NOT_FOUND", "VALIDATION_ERROR"},
      {std::string("FLOW_INVALID_REFERENCE\0", 23), "VALIDATION_ERROR"},
      {"", "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppError e = AppError::validation(c.text);
    EXPECT_EQ(e.code(), c.code);
    // Promotion changes the code alone; the message keeps its prefix and the full text in both
    // cases.
    EXPECT_EQ(e.message(), "validation error: " + c.text);
  }
}

TEST(AppError, FlowActionFailedCarriesItsSourceButNotItsDetails) {
  json::Value details = json::Value::object();
  details.insert("step", "probe");
  // The wrapped error stays reachable through source() and the details through details(), while
  // the JSON form leaves both out.
  AppError e = AppError::flow_action_failed(AppError::not_found("saved request"), details);
  EXPECT_EQ(e.code(), "FLOW_ACTION_FAILED");
  EXPECT_EQ(e.message(), "not found: saved request");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.source()->text(), "saved request");
  ASSERT_NE(e.details(), nullptr);
  EXPECT_EQ(*e.details(), details);
  EXPECT_EQ(json::to_string(e.serialize()), R"({"code":"FLOW_ACTION_FAILED","message":"not found: saved request"})");

  // Nesting: each level renders the innermost message and owns the level below.
  AppError nested = AppError::flow_action_failed(e, json::Value());
  // The chain is twice, nested, e, then the NotFound error, so three source() steps reach the
  // innermost error and a fourth gives null.
  AppError twice = AppError::flow_action_failed(nested, json::Value());
  EXPECT_EQ(twice.message(), "not found: saved request");
  ASSERT_NE(twice.source(), nullptr);
  ASSERT_NE(twice.source()->source(), nullptr);
  EXPECT_EQ(twice.source()->source()->source()->kind(), ErrorKind::NotFound);
  EXPECT_EQ(twice.source()->source()->source()->source(), nullptr);
}

TEST(AppError, ConfirmationRequiredKeepsDetailsInItsJson) {
  // Null details are still written as "details":null, so a reader can count on the key for this
  // kind.
  AppError null_details = AppError::confirmation_required("drop table", json::Value());
  EXPECT_EQ(json::to_string(null_details.serialize()),
            R"({"code":"CONFIRMATION_REQUIRED","details":null,"message":"confirmation required: drop table"})");

  json::Value details = json::Value::object();
  // statementCount goes in before indices but is expected after it: the JSON text lists object
  // keys in sorted order, not in insertion order.
  details.insert("statementCount", 3);
  json::Array indices{json::Value(0), json::Value(2)};
  details.insert("indices", indices);
  AppError e = AppError::confirmation_required("run script", details);
  EXPECT_EQ(json::to_string(e.serialize()),
            R"({"code":"CONFIRMATION_REQUIRED","details":{"indices":[0,2],"statementCount":3},)"
            R"("message":"confirmation required: run script"})");
  EXPECT_EQ(e.text(), "run script");
  EXPECT_EQ(e.source(), nullptr);
}

TEST(AppError, SerializedFormsOfFixedKinds) {
  EXPECT_EQ(json::to_string(AppError::ssh_task_incomplete_remote_state().serialize()),
            R"({"code":"SSH_TASK_INCOMPLETE_REMOTE_STATE","message":"SSH task cannot run because its latest remote )"
            R"(state requires a newer compatible client"})");
  // An empty text is accepted and leaves the prefix with its trailing space.
  EXPECT_EQ(json::to_string(AppError::validation("").serialize()),
            R"({"code":"VALIDATION_ERROR","message":"validation error: "})");
  EXPECT_EQ(json::to_string(AppError::validation("FLOW_INVALID_REFERENCE").serialize()),
            R"({"code":"FLOW_INVALID_REFERENCE","message":"validation error: FLOW_INVALID_REFERENCE"})");
  // Message text is escaped as JSON.
  EXPECT_EQ(json::to_string(AppError::not_found("a \"b\"\n").serialize()),
            R"({"code":"NOT_FOUND","message":"not found: a \"b\"\n"})");
}

TEST(AppError, SourceIsEmptyForPlainKinds) {
  // ConfirmationRequired belongs here because it has details but wraps no other error.
  for (const AppError& e :
       {AppError::validation("x"), AppError::not_found("x"), AppError::confirmation_required("x", json::Value()),
        AppError::http_status(500), AppError::ssh_task_incomplete_remote_state()}) {
    SCOPED_TRACE(e.debug());
    EXPECT_EQ(e.source(), nullptr);
  }
}

TEST(AppError, IntoConsumesAndYieldsTheSerializedObject) {
  AppError e = AppError::confirmation_required("go", json::Value(true));
  // Taken before into(), since the error is moved from there and must not be read afterwards.
  json::Value expected = e.serialize();
  json::Value v = std::move(e).into();
  EXPECT_EQ(v, expected);
  EXPECT_TRUE(v.is_object());
}

TEST(AppError, CopiesAreDeepAndCompareEqual) {
  AppError original = AppError::flow_action_failed(AppError::validation("x"), json::Value("d"));
  AppError copy = original;
  EXPECT_EQ(copy, original);
  // Different addresses show that the copy owns its own source rather than sharing one with the
  // original.
  EXPECT_NE(copy.source(), original.source());
  // Assigning over the copy destroys its source; the original must still be able to read "x" from
  // its own.
  copy = AppError::validation("y");
  EXPECT_EQ(original.source()->text(), "x");
  EXPECT_FALSE(copy == original);
  // Equality looks at the payload as well as the kind: the same kind with 404 and 500 differs, and
  // so does the same text "a" under two kinds.
  EXPECT_FALSE(AppError::http_status(404) == AppError::http_status(500));
  EXPECT_FALSE(AppError::not_found("a") == AppError::validation("a"));
  AppError moved = std::move(original);
  EXPECT_EQ(moved.source()->text(), "x");
}

TEST(AppError, DebugRendering) {
  EXPECT_EQ(AppError::validation("bad \"name\"").debug(), R"(Validation("bad \"name\""))");
  EXPECT_EQ(AppError::http_status(404).debug(), "HttpStatus(404)");
  EXPECT_EQ(AppError::ssh_task_incomplete_remote_state().debug(), "SshTaskIncompleteRemoteState");
  EXPECT_EQ(AppError::flow_action_failed(AppError::not_found("x"), json::Value()).debug(),
            R"(FlowActionFailed { source: NotFound("x"), details: null })");
  EXPECT_EQ(AppError::confirmation_required("m", json::Value(1)).debug(),
            R"(ConfirmationRequired { message: "m", details: 1 })");
  // Control characters, DEL and NUL are escaped; other bytes stand as they are.
  EXPECT_EQ(AppError::validation(std::string("a\\b\n\r\t\x01\x1f\x7f\0z\xc3\xa9", 13)).debug(),
            R"(Validation("a\\b\n\r\t\u{1}\u{1f}\u{7f}\u{0}z)"
            "\xc3\xa9\")");
}

Result<int> parse_positive(int v) {
  // Zero is rejected along with negative numbers, which gives the macro tests below their failing
  // inputs.
  if (v <= 0) return fail(AppError::validation("must be positive"));
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns the error from doubled() at once, so the multiplication never
  // sees a missing value.
  OSTREL_TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Status checked(int v) {
  // The error crosses from a Result<int> to a Status here, so propagation must not depend on both
  // having the same value type.
  OSTREL_TRY(parse_positive(v));
  return {};
}

TEST(AppError, TryMacrosPropagate) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().message(), "validation error: must be positive");
  EXPECT_TRUE(checked(1).has_value());
  EXPECT_EQ(checked(0).error().code(), "VALIDATION_ERROR");
}

}  // namespace
}  // namespace ostrel::core
