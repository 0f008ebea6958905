// Reading plain bundle texts, the options record, and the portable conversion of snapshots.
#include <gtest/gtest.h>

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/domain/ssh_task.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/flow.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/parse.hpp"
#include "workspace_bundle/portable.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::workspace_bundle::testing {
namespace {

// Tests compare these as whole strings with what message_of returns. A success comes back as "ok",
// so one table can hold accepted and refused inputs side by side.
constexpr const char* kBundleInvalid = "validation error: WORKSPACE_BUNDLE_INVALID";
constexpr const char* kUnsupported = "validation error: WORKSPACE_BUNDLE_UNSUPPORTED_VERSION";
constexpr const char* kTooLarge = "validation error: WORKSPACE_BUNDLE_TOO_LARGE";

// A depth of 2 gives "[[]]" and a depth of 0 gives an empty string, so each unit of depth adds
// exactly one nesting level to the text around it.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Checks the limits in a fixed pattern: the last accepted value sits next to the first refused
// one, for the byte size as well as for the nesting depth. Moving a limit in the parser means
// changing both halves of its pair.
TEST(WorkspaceBundleParse, SizeVersionAndShape) {
  const std::string plain = bundle_text();
  // Padding with spaces after the document keeps the JSON valid, so size is the one thing that
  // changes. The limit is 33554432 bytes (32 * 1024 * 1024), inclusive.
  std::string at_limit = plain + std::string(33554432 - plain.size(), ' ');
  ASSERT_EQ(at_limit.size(), 33554432U);
  EXPECT_EQ(message_of(parse(at_limit)), "ok");
  // One more space makes 33554433 bytes. The refusal must be the size error and not the general
  // invalid one, although the text is still well-formed JSON.
  at_limit.push_back(' ');
  EXPECT_EQ(message_of(parse(at_limit)), kTooLarge);

  // The root, sshSteps, the step and its config take four levels.
  auto step_config = [](std::size_t depth) {
    // The string "deep" is a placeholder. The replace below removes 6 characters, the four letters
    // and both quotes, so the arrays stand as a JSON value and not inside a string. If the
    // placeholder were absent, find would return npos and replace would throw.
    std::string text = bundle_text(R"({"sshSteps":[)" + with(kStep, R"({"configJson":{"a":"deep"}})") + "]}");
    return text.replace(text.find(R"("deep")"), 6, nested_arrays(depth));
  };
  // The cases separate two refusals. A version that is an integer but not supported (0 or 3), or a
  // format that differs even by one capital or a trailing space, is an unsupported version. A
  // version of the wrong type ("2" or 2.0), an unknown key or a second value after the document is
  // an invalid bundle. For depth, 4 + 123 = 127 levels pass and 4 + 124 = 128 are refused. The
  // localPaths entry for s1 fails here, yet the next test accepts the same entry when the step is
  // present.
  const std::pair<std::string, const char*> cases[] = {
      {bundle_text(R"({"version":1})"), "ok"},
      {bundle_text(R"({"version":0})"), kUnsupported},
      {bundle_text(R"({"version":3})"), kUnsupported},
      {bundle_text(R"({"format":"Ostrel-workspace"})"), kUnsupported},
      {bundle_text(R"({"format":"ostrel-workspace "})"), kUnsupported},
      {bundle_text(R"({"version":"2"})"), kBundleInvalid},
      {bundle_text(R"({"version":2.0})"), kBundleInvalid},
      {bundle_text(R"({"comment":"x"})"), kBundleInvalid},
      {bundle_text() + " \n", "ok"},
      {bundle_text() + " {}", kBundleInvalid},
      {"[]", kBundleInvalid},
      {step_config(123), "ok"},
      {step_config(124), kBundleInvalid},
      // Sanitizing and the path rules run on what was read.
      {bundle_text(R"({"sshSteps":[)" + with(kStep, R"({"configJson":null})") + "]}"), kBundleInvalid},
      {bundle_text(R"({"credentialRequirements":["k1"]})"), kBundleInvalid},
      {bundle_text(R"({"localPaths":[{"entityId":"s1","field":"localPath","path":"/x"}]})"), kBundleInvalid},
  };
  // The text is cut to 160 characters because the depth cases carry more than 240 brackets, which
  // would bury the useful part of a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(message_of(parse(text)), expected) << text.substr(0, 160);
}

// Shows that parse returns a changed bundle, not a plain copy of the text that it was given.
TEST(WorkspaceBundleParse, ReturnsTheSanitizedBundle) {
  auto bundle = parse(
      bundle_text(R"({"variables":[{"id":"v1","key":"Token","value":{"kind":"plain","value":"t"},"isSecret":false,)"
                  R"("isEnabled":true,"description":null,"sortOrder":0}],"sshSteps":[)" +
                  std::string(kStep) + R"(],"localPaths":[{"entityId":"s1","field":"localPath","path":"/x"}]})"));
  ASSERT_TRUE(bundle) << bundle.error().message();
  // The input says isSecret false for a variable with the key "Token", and the result says true.
  // Callers must therefore read the flag from the parsed bundle and not from the source text.
  EXPECT_TRUE(bundle->variables[0].is_secret);
  // The comparison is on serialized text, so key order and spacing count too. The step's config
  // holds only the {{local_path}} placeholder, while the real path "/x" stays in local_paths,
  // checked below.
  EXPECT_EQ(json::to_string(bundle->ssh_steps[0].config_json),
            R"({"localPath":"{{local_path}}","remotePath":"/tmp/f"})");
  EXPECT_EQ(bundle->local_paths[0].path, "/x");
}

// Runs the two stages apart: text to JSON value, then value to options. Text that is not JSON
// fails the expectation here and returns the error "unparsed", so callers never dereference a
// missing value and a typo in a test is not mistaken for a refusal by the reader.
json::ReadResult<WorkspaceBundleOptions> read_options(std::string_view text) {
  json::ParseOptions options;
  options.keep_source_order = true;
  auto value = json::parse(text, options);
  EXPECT_TRUE(value) << text;
  if (!value) return std::unexpected(json::Error{"unparsed"});
  return json::read_as<WorkspaceBundleOptions>(*value);
}

TEST(WorkspaceBundleOptionsReader, ReadsAndRefuses) {
  // An empty object is valid: no field is required, flags start as false and both lists start
  // empty.
  auto defaults = read_options("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->mcp_policy, std::nullopt);
  EXPECT_FALSE(defaults->password || defaults->include_secrets || defaults->keep_local_paths || defaults->check_paths ||
               !defaults->path_mappings.empty() || !defaults->path_overrides.empty());

  auto full = read_options(
      R"({"mcpPolicy":"readOnly","password":"correct horse battery","includeSecrets":true,"keepLocalPaths":true,)"
      R"("pathMappings":[{"from":"C:\\k","to":"/k"}],"pathOverrides":[{"entityId":"k1","field":"keyPath",)"
      R"("path":"/p"}],"checkPaths":true})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->mcp_policy, "readOnly");
  ASSERT_TRUE(full->password);
  // The password is copied out through its iterators to compare it with ordinary text.
  EXPECT_EQ(std::string(full->password->begin(), full->password->end()), "correct horse battery");
  EXPECT_TRUE(full->include_secrets && full->keep_local_paths && full->check_paths);
  EXPECT_EQ(full->path_mappings, (std::vector<PathMapping>{{"C:\\k", "/k"}}));
  EXPECT_EQ(full->path_overrides, (std::vector<schema::LocalPath>{{"k1", "keyPath", "/p"}}));

  // Only the password is dropped. The flags and mappings survive, so the options can still be used
  // for the remaining work after this call, but anything that needs the password must run before
  // it.
  full->zeroize();
  EXPECT_FALSE(full->password);
  EXPECT_TRUE(full->include_secrets);
  EXPECT_EQ(full->path_mappings.size(), 1U);

  // Null counts as absent for these two fields only. The table below shows null refused for
  // checkPaths and pathMappings, which have to be left out instead.
  auto nulls = read_options(R"({"mcpPolicy":null,"password":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->mcp_policy || nulls->password);

  // The messages are matched in full, including the order of the field names, so adding or
  // renaming an option changes the expected text here. Nested entries are as strict as the root:
  // unknown, duplicate and missing fields are refused, and a pair written as ["a","b"] is not read
  // by position.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"checkPaths":null})", "invalid type: null, expected a boolean"},
      {R"({"includeSecrets":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"extra":1})",
       "unknown field `extra`, expected one of `mcpPolicy`, `password`, `includeSecrets`, `keepLocalPaths`, "
       "`pathMappings`, `pathOverrides`, `checkPaths`"},
      {R"({"password":"a","password":"b"})", "duplicate field `password`"},
      {R"({"pathMappings":{}})", "invalid type: map, expected a sequence"},
      {R"({"pathMappings":null})", "invalid type: null, expected a sequence"},
      {R"({"pathMappings":[{"from":"a"}]})", "missing field `to`"},
      {R"({"pathMappings":[{"from":"a","to":"b","x":1}]})", "unknown field `x`, expected `from` or `to`"},
      {R"({"pathMappings":[{"from":"a","from":"b","to":"c"}]})", "duplicate field `from`"},
      {R"({"pathMappings":["a"]})", "invalid type: string \"a\", expected struct PathMapping"},
      {R"({"pathMappings":[["a","b"]]})", "invalid type: sequence, expected struct PathMapping"},
      {R"({"pathOverrides":[{"entityId":"k","field":"keyPath"}]})", "missing field `path`"},
      {R"("x")", "invalid type: string \"x\", expected struct WorkspaceBundleOptions"},
      {"null", "invalid type: null, expected struct WorkspaceBundleOptions"},
      {"true", "invalid type: boolean `true`, expected struct WorkspaceBundleOptions"},
  };
  for (const auto& [text, expected] : refused) {
    auto read = read_options(text);
    // This has to stop the test on an unexpected success, since error() below needs a failed
    // result.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, expected) << text;
  }
}

// A source whose JSON form is not an object.
struct ListSource {};
// Must stay in the same namespace as ListSource, so that lookup by argument type finds it when
// portable converts the value.
json::Value to_json(const ListSource&) { return json::Value::array(); }

// Covers what the conversion drops, what it passes through and its two ways to fail.
TEST(WorkspaceBundlePortable, ConvertsSnapshotsDroppingLocalKeys) {
  auto workspace = portable<schema::WorkspaceRecord>(
      core::domain::WorkspaceSnapshot{"w1", "Team", "prod", "readOnly", "2026-01-01T00:00:00+00:00", "x", 4});
  ASSERT_TRUE(workspace) << workspace.error().message();
  // The first three values remain. The policy "readOnly", both time values and the revision 4 are
  // gone from the record.
  EXPECT_EQ(*workspace, (schema::WorkspaceRecord{"w1", "Team", "prod"}));

  const core::models::SavedSql saved{.id = "q1",
                                     .workspace_id = "w1",
                                     .name = "Q",
                                     .sql = "select 1",
                                     .deleted_at = "2026-01-01T00:00:00+00:00",
                                     .sync_status = "local",
                                     .remote_id = "remote"};
  auto sql = portable<schema::SavedSqlRecord>(saved);
  ASSERT_TRUE(sql) << sql.error().message();
  // The workspace id, deletion time, sync status and remote id are left out, and the three
  // optional fields that were never set stay empty.
  EXPECT_EQ(*sql, (schema::SavedSqlRecord{"q1", std::nullopt, std::nullopt, std::nullopt, "Q", "select 1"}));

  core::models::flow::FlowDefinition flow;
  flow.id = "f1";
  flow.workspace_id = "w1";
  flow.name = "F";
  flow.revision = 3;
  auto flow_record = portable<schema::FlowRecord>(flow);
  ASSERT_TRUE(flow_record) << flow_record.error().message();
  EXPECT_EQ(flow_record->id, "f1");

  core::domain::ApiRequestSnapshot request;
  request.id = "r1";
  request.workspace_id = "w1";
  request.collection_id = "c1";
  request.name = "R";
  // The redaction markers here, in the header and percent-encoded in the URL are ordinary text to
  // the conversion. It must neither decode nor remove them, as the equality checks below confirm.
  request.auth_json = R"({"token":"<redacted>"})";
  request.url = "https://api.test/?k=%3Credacted%3E";
  request.headers = {{"Authorization", "<redacted>", true}};
  request.body_kind = "none";
  request.settings_json = R"({"timeoutMs":null})";
  auto request_record = portable<schema::ApiRequestRecord>(request);
  ASSERT_TRUE(request_record) << request_record.error().message();
  EXPECT_EQ(request_record->url, request.url);
  EXPECT_EQ(request_record->auth_json, request.auth_json);
  EXPECT_EQ(request_record->headers, request.headers);

  // A key the record does not declare is never dropped silently.
  core::domain::ConnectionSnapshot connection;
  connection.id = "c1";
  auto mismatched = portable<schema::WorkspaceRecord>(connection);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().code(), "SERIALIZATION_ERROR");

  // This failure has another code than the one above: a root that is not an object makes the
  // bundle invalid, while an undeclared key is a serialization error.
  auto listed = portable<schema::WorkspaceRecord>(ListSource{});
  EXPECT_EQ(message_of(listed), kBundleInvalid);
}

// Every entity kind reaches its record with its values unchanged.
TEST(WorkspaceBundlePortable, EveryEntityConverts) {
  namespace d = core::domain;
  using schema::BundleConnectionConfig;
  // One time value fills every timestamp below, since none of them reaches a record.
  const std::string t = "2026-01-01T00:00:00+00:00";
  // Unwraps a result inside an expression. The ASSERT macros return from a void function and
  // cannot be used in a lambda that returns a value, so a failure is reported with EXPECT and a
  // default record is returned, which the comparison can then examine without touching an empty
  // result.
  auto ok = [](auto result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? std::move(*result) : decltype(std::move(*result)){};
  };
  // Reading the two lists against each other shows the pattern for the cases below: the second
  // value "w1" and the last three (t, t, 1) disappear, and the others keep their order.
  EXPECT_EQ(ok(portable<schema::WorkspaceVariableRecord>(d::WorkspaceVariableSnapshot{
                "v1", "w1", "k", d::SnapshotVariableValue::plain("x"), false, true, "note", 2, t, t, 1})),
            (schema::WorkspaceVariableRecord{"v1", "k", d::SnapshotVariableValue::plain("x"), false, true, "note", 2}));
  EXPECT_EQ(
      ok(portable<schema::WorkspaceEnvironmentRecord>(d::WorkspaceEnvironmentSnapshot{"n1", "w1", "E", 1, t, t, 1})),
      (schema::WorkspaceEnvironmentRecord{"n1", "E", 1}));
  // A redacted secret stays a redacted secret and does not turn into a plain or empty value.
  EXPECT_EQ(
      ok(portable<schema::WorkspaceEnvironmentVariableRecord>(d::WorkspaceEnvironmentVariableSnapshot{
          "e1", "w1", "n1", "k", d::SnapshotVariableValue::secret_redacted(), true, true, std::nullopt, 0, t, t, 1})),
      (schema::WorkspaceEnvironmentVariableRecord{"e1", "n1", "k", d::SnapshotVariableValue::secret_redacted(), true,
                                                  true, std::nullopt, 0}));
  EXPECT_EQ(ok(portable<schema::ApiCollectionRecord>(d::ApiCollectionSnapshot{"c1", "w1", "C", std::nullopt, t, t, 1})),
            (schema::ApiCollectionRecord{"c1", "C", std::nullopt}));
  // Only the workspace id goes. The collection "c1" and the parent folder "f0" are kept, because
  // they link records within the bundle.
  EXPECT_EQ(ok(portable<schema::ApiFolderRecord>(d::ApiFolderSnapshot{"f1", "w1", "c1", "f0", "F", 3, t, t, 1})),
            (schema::ApiFolderRecord{"f1", "c1", "f0", "F", 3}));
  EXPECT_EQ(ok(portable<schema::SshTaskRecord>(d::SshTaskSnapshot{"t1", "w1", "T", "", 0, t, t, 1})),
            (schema::SshTaskRecord{"t1", "T", "", 0}));
  auto config = json::parse(R"({"localPath":"{{local_path}}","remotePath":"/r"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(ok(portable<schema::SshTaskStepRecord>(
                d::SshTaskStepSnapshot{"s1", "w1", "t1", "S", "upload", 0, true, 1, *config, t, t, 1})),
            (schema::SshTaskStepRecord{"s1", "t1", "S", "upload", 0, true, 1, *config}));

  // The snapshot and the record use different config types, so this case and the database one
  // check that the same kind is chosen on both sides and its fields carry over.
  d::ConnectionSnapshot ssh{"k1",
                            "w1",
                            "ssh",
                            "K",
                            "h",
                            22,
                            {d::ConnectionSnapshotConfig::Ssh{.username = "u", .auth_method = "private-key"}},
                            t,
                            t,
                            1};
  EXPECT_EQ(
      ok(portable<schema::ConnectionRecord>(ssh)),
      (schema::ConnectionRecord{
          "k1", "ssh", "K", "h", 22, {BundleConnectionConfig::Ssh{.username = "u", .auth_method = "private-key"}}}));
  // Host and port are empty here, and must arrive as empty values rather than as an empty string
  // or 0.
  d::ConnectionSnapshot database{"d1",
                                 "w1",
                                 "database",
                                 "D",
                                 std::nullopt,
                                 std::nullopt,
                                 {d::ConnectionSnapshotConfig::Database{.driver = "sqlite", .read_only = true}},
                                 t,
                                 t,
                                 1};
  EXPECT_EQ(ok(portable<schema::ConnectionRecord>(database)),
            (schema::ConnectionRecord{"d1",
                                      "database",
                                      "D",
                                      std::nullopt,
                                      std::nullopt,
                                      {BundleConnectionConfig::Database{.driver = "sqlite", .read_only = true}}}));
}

}  // namespace
}  // namespace ostrel::bus::workspace_bundle::testing
