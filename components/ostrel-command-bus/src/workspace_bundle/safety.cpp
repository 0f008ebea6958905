/*
 * Blanks the values of a bundle that the redaction rules pick out, and lists what has to be set up
 * again after an import. sanitize changes the bundle in place, record by record, and ends with
 * templates::apply; preview only reads and finds blanked texts by their mark. The sanitising
 * functions collect blanks in a local list, which add_blanks moves to the caller's list under the
 * kind and name of the record. A null list switches off the naming, not the blanking. When
 * sanitize fails, the bundle is left partly changed.
 */
#include "workspace_bundle/safety.hpp"
#include "bus_names.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/secrets.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local_fields.hpp"
#include "workspace_bundle/portable.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle/templates.hpp"

namespace ostrel::bus::workspace_bundle::safety {

namespace json = core::json;
namespace redaction = core::redaction;

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// False for a connection that is not SSH, whatever method is asked for.
bool has_auth_method(const schema::ConnectionRecord& c, std::string_view method) {
  const auto* ssh = c.config.ssh();
  return ssh != nullptr && ssh->auth_method == method;
}

bool has_local_path(const schema::WorkspaceBundle& bundle, std::string_view entity_id, std::string_view field) {
  return std::any_of(bundle.local_paths.begin(), bundle.local_paths.end(),
                     [&](const schema::LocalPath& p) { return p.entity_id == entity_id && p.field == field; });
}

// Appends each blank of `blanks` to `out` under the record.
void add_blanks(std::vector<BundleBlank>* out, std::string_view kind, std::string_view name,
                redaction::Blanks& blanks) {
  if (out != nullptr) {
    for (redaction::Blank& b : blanks) {
      out->push_back({std::string(kind), std::string(name), std::move(b.part), std::move(b.name)});
    }
  }
  // Emptied even when nothing is recorded. sanitize uses one list for many records, and leftovers
  // would be named again under the next record.
  blanks.clear();
}

void sanitize_variable_value(const std::string& key, core::domain::SnapshotVariableValue& value, bool& is_secret,
                             std::string_view kind, std::vector<BundleBlank>* blanked) {
  using Kind = core::domain::SnapshotVariableValue::Kind;
  // Only a plain value takes part in the secret test as text; any other kind is passed as empty.
  const std::string_view plain = value.kind == Kind::Plain ? std::string_view(value.value) : std::string_view();
  if (redaction::is_secret_variable(key, plain, is_secret || value.kind == Kind::SecretRedacted)) {
    // A stored secret reaches the bundle already blanked (its value never read); it is named too.
    if (blanked != nullptr && (value.kind == Kind::SecretRedacted || !plain.empty())) {
      // A plain value that was empty is still marked secret below, but it is not named, since
      // nothing was lost.
      blanked->push_back({std::string(kind), key, "value", {}});
    }
    // The flag is set even if only the name or the value gave the variable away, because preview
    // finds secret variables by this flag alone.
    is_secret = true;
    value = core::domain::SnapshotVariableValue::secret_redacted();
  }
}

// A stored value the store's read already left out: a secret held in the keychain.
bool held_elsewhere(std::string_view value) {
  return shows_redaction_mark(value) || contains(value, redaction::kSecretReferenceMarker);
}

// The string members of the auth whose value the bundle changed or the store held elsewhere,
// by member name.
void diff_auth(const json::Value& before, const json::Value* after, std::string_view name, redaction::Blanks& out) {
  // Walks both trees side by side. A null `after` means the counterpart is absent or of another
  // shape, and then each non-empty string below counts as changed. Array items keep the name of
  // their array: with {"a":["x","y"]} before and {"a":["x"]} after, item 1 has no counterpart, so
  // {"auth","a"} is recorded. Numbers and booleans are not compared.
  if (before.is_object()) {
    for (const json::Member& m : before.as_object()) {
      const json::Value* next = after != nullptr && after->is_object() ? after->find(m.key) : nullptr;
      diff_auth(m.value, next, m.key, out);
    }
  } else if (before.is_array()) {
    const auto& items = before.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::Value* next =
          after != nullptr && after->is_array() && i < after->as_array().size() ? &after->as_array()[i] : nullptr;
      diff_auth(items[i], next, name, out);
    }
  } else if (before.is_string() && !before.as_string().empty() &&
             (held_elsewhere(before.as_string()) || after == nullptr || !after->is_string() ||
              after->as_string() != before.as_string())) {
    out.push_back({"auth", std::string(name)});
  }
}

// The rows whose value the bundle changed or the store held elsewhere, by row name.
void diff_rows(const std::vector<core::models::KeyValue>& before, const std::vector<core::models::KeyValue>& after,
               std::string_view part, redaction::Blanks& out) {
  // Rows are paired by position, so both lists must have the same order. A row with no counterpart
  // counts as changed, and one that was empty before is skipped.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].value.empty()) continue;
    if (held_elsewhere(before[i].value) || i >= after.size() || after[i].value != before[i].value) {
      out.push_back({std::string(part), before[i].key});
    }
  }
}

// The members of a body that its record's snapshot blanked already (a secret number, an
// object under a secret name): they leave as "<redacted>" too, so they are named.
void note_marked_members(std::string_view body, redaction::Blanks& out) {
  static const std::string kQuotedMarker = "\"" + std::string(redaction::kRedacted) + "\"";
  redaction::SensitiveMembers members(body);
  while (auto member = members.next()) {
    // Compares the raw text of the value, quotes included, so a longer string that merely contains
    // the marker does not match.
    if (body.substr(member->value_begin, member->value_end - member->value_begin) != kQuotedMarker) continue;
    const redaction::Blank blank{"body", member->name};
    // The scrub of the body may have recorded the same member already; without this test it would
    // be named twice.
    if (std::ranges::find(out, blank) == out.end()) out.push_back(blank);
  }
}

// The form rows and multipart text parts of a body whose value the bundle changed or the
// store held elsewhere, by row or part name.
void diff_body_rows(std::string_view kind, const std::optional<std::string>& before,
                    const std::optional<std::string>& after, redaction::Blanks& out) {
  if (!before || !after) return;
  std::vector<core::models::KeyValue> was, now;
  if (kind == "multipart-form-data") {
    auto a = core::models::parse_multipart_definition(*before);
    auto b = core::models::parse_multipart_definition(*after);
    // If either text cannot be read, nothing is named here. sanitize_request then makes up for it
    // with one entry for the whole body if the text changed.
    if (!a || !b) return;
    for (const auto& part : *a) {
      if (const auto* t = part.text()) was.push_back({t->key, t->value, true});
    }
    for (const auto& part : *b) {
      if (const auto* t = part.text()) now.push_back({t->key, t->value, true});
    }
  } else if (http::domain::secrets::is_form_body_kind(kind)) {
    auto a = core::models::from_json_text<std::vector<core::models::KeyValue>>(*before);
    auto b = core::models::from_json_text<std::vector<core::models::KeyValue>>(*after);
    if (!a || !b) return;
    was = std::move(*a);
    now = std::move(*b);
  } else {
    return;
  }
  // With different row counts the pairing by position would name the wrong rows, so none is named
  // and the entry for the whole body takes over.
  if (was.size() != now.size()) return;
  diff_rows(was, now, "body", out);
}

core::Status sanitize_request(schema::ApiRequestRecord& request, std::vector<BundleBlank>* blanked) {
  // Copies of the old texts, taken first because the request is replaced as a whole further down.
  // The portable sanitiser returns only a status, so what it blanked is found by comparing against
  // these copies.
  const std::string original_url = request.url;
  const std::optional<std::string> original_body = request.body;
  const std::vector<core::models::KeyValue> original_headers = request.headers;
  const std::vector<core::models::KeyValue> original_query = request.query;
  const std::string original_auth = request.auth_json;
  redaction::Blanks blanks;
  redaction::Blanks* record = blanked != nullptr ? &blanks : nullptr;
  json::Value value = schema::to_value(request);
  // Fixed values for the workspace, the times and the revision, put in before the snapshot is read
  // from this value.
  value.insert("workspaceId", json::Value("portable"));
  value.insert("createdAt", json::Value("portable"));
  value.insert("updatedAt", json::Value("portable"));
  value.insert("revision", json::Value(1));
  OSTREL_TRY_ASSIGN(auto snapshot, core::from_value<core::domain::ApiRequestSnapshot>(value));
  OSTREL_TRY(http::domain::sanitize_portable_api_request(snapshot));
  // From here on the request holds the sanitised texts, and the passes below work on top of them.
  OSTREL_TRY_ASSIGN(request, portable<schema::ApiRequestRecord>(std::move(snapshot)));

  // A URL with a secret reference in it is replaced whole, not only at the place of the reference.
  if (contains(request.url, redaction::kSecretReferenceMarker)) request.url = std::string(redaction::kRedacted);
  request.url = redaction::redact_url_text(request.url, record, "url");
  // Covers a URL that changed without any part being named. The empty list is a valid test only
  // because the URL is the first thing recorded, so this must stay ahead of the header and query
  // rows.
  if (record != nullptr && blanks.empty() && request.url != original_url) blanks.push_back({"url", "url"});
  for (auto* rows : {&request.headers, &request.query}) {
    // This pass runs with or without a record. The comparison below then sees the result of both
    // passes.
    for (core::models::KeyValue& kv : *rows) kv.value = redaction::redact_named_value(kv.key, kv.value);
  }
  if (record != nullptr) {
    diff_rows(original_headers, request.headers, "header", blanks);
    diff_rows(original_query, request.query, "query", blanks);
    auto before = json::parse(original_auth);
    auto after = json::parse(request.auth_json);
    // An old auth text that does not parse is skipped without an error. If only the new one does
    // not parse, each non-empty string of the old one is named.
    if (before) diff_auth(*before, after ? &*after : nullptr, "auth", blanks);
  }

  auto settings_document = json::parse(request.settings_json);
  if (!settings_document) return fail(invalid());
  // Settings are read into their type and written out again before redaction. Unlike the auth
  // text, settings that cannot be read fail the whole sanitising.
  auto settings = json::read_as<core::models::ApiRequestSettings>(*settings_document);
  if (!settings) return fail(invalid());
  json::Value settings_value = core::models::to_json(*settings);
  redaction::redact_value(settings_value, record, "settings");
  request.settings_json = json::to_string(settings_value);

  using redaction::TextKind;
  if (request.pre_request_script) {
    request.pre_request_script = scrub_text(*request.pre_request_script, TextKind::Code, record, "pre-request script");
  }
  if (request.post_response_script) {
    request.post_response_script =
        scrub_text(*request.post_response_script, TextKind::Code, record, "post-response script");
  }
  if (request.body) {
    // The list may already hold URL, header or script entries, so the size is kept to tell later
    // whether the body added any.
    const std::size_t before = blanks.size();
    // scrub takes a JSON value, so the body is moved into a JSON string and moved back afterwards.
    // In between request.body is moved from, and only original_body has the old text.
    json::Value body(std::move(*request.body));
    scrub(body, record, "body");
    request.body = std::move(body.as_string());
    if (record != nullptr && original_body) note_marked_members(*original_body, blanks);
    // Form rows and multipart parts are named one by one.
    if (record != nullptr) diff_body_rows(request.body_kind, original_body, request.body, blanks);
    // Last resort for a changed body whose parts could not be named. If the list held 2 entries
    // before and still holds 2 after the three passes, one entry for the whole body is added.
    if (record != nullptr && blanks.size() == before && request.body != original_body)
      blanks.push_back({"body", "body"});
  }
  add_blanks(blanked, "request", request.name, blanks);
  return {};
}

// Only SQLite connections change here: they lose host, port, database name, user name and SSL
// mode. An SSH connection has no database settings and leaves at the first test, as do other
// drivers. Nothing is recorded as blanked.
void sanitize_connection(schema::ConnectionRecord& connection) {
  auto* database = std::get_if<schema::BundleConnectionConfig::Database>(&connection.config.variant);
  if (database == nullptr || database->driver != "sqlite") return;
  connection.host.reset();
  connection.port.reset();
  database->database_name.reset();
  database->username.reset();
  database->ssl_mode.reset();
}

core::Status sanitize_step(schema::SshTaskStepRecord& step, std::vector<BundleBlank>* blanked) {
  // The file path is inserted into this object further down, so settings of another shape are
  // refused at the start.
  if (!step.config_json.is_object()) return fail(invalid());
  redaction::Blanks blanks;
  scrub(step.config_json, blanked != nullptr ? &blanks : nullptr, "config");
  add_blanks(blanked, "task step", step.name, blanks);
  // scrub has this key among its hidden members, so the placeholder is written after it.
  if (is_transfer_step(step.step_type))
    step.config_json.insert(std::string(kTransferFilePath.key), json::Value(kLocalPathPlaceholder));
  return {};
}

core::Status sanitize_flow(schema::FlowRecord& flow, std::vector<BundleBlank>* blanked) {
  redaction::Blanks blanks;
  redaction::Blanks* record = blanked != nullptr ? &blanks : nullptr;
  for (auto& input : flow.inputs) {
    if (input.description)
      *input.description = scrub_text(*input.description, redaction::TextKind::Plain, record, "input");
    // The default of a secret input is removed, not replaced by a mark. The flag or a
    // secret-looking name is enough. An absent or null default is not named, as nothing was lost.
    if (input.secret || redaction::is_secret_rule_name(input.name)) {
      if (record != nullptr && input.default_value && !input.default_value->is_null()) {
        blanks.push_back({"input", input.name});
      }
      input.default_value.reset();
    } else if (input.default_value) {
      // The default of an input that is not secret stays, with only the parts scrub picks out
      // blanked.
      scrub(*input.default_value, record, "input");
    }
  }
  for (auto& step : flow.steps) {
    // The node goes through JSON so that scrub reaches texts at any depth. If the scrubbed form no
    // longer reads as a node, the flow fails and the old node stays in place.
    json::Value node = core::models::flow::to_json(step.node);
    scrub(node, record, "step " + step.name);
    OSTREL_TRY_ASSIGN(step.node, core::from_value<core::models::flow::FlowNode>(node));
  }
  add_blanks(blanked, "flow", flow.name, blanks);
  return {};
}

void add_issue(WorkspaceBundlePreview& preview, const std::string& entity_id, const std::string& name,
               std::string_view code, std::string_view field, std::string_view status = "missing") {
  preview.reconfigure.push_back({entity_id, name, std::string(code), std::string(field), std::string(status)});
}

void preview_connections(const schema::WorkspaceBundle& bundle, WorkspaceBundlePreview& preview) {
  for (const auto& c : bundle.connections) {
    const bool required = std::find(bundle.credential_requirements.begin(), bundle.credential_requirements.end(),
                                    c.id) != bundle.credential_requirements.end();
    // A password connection needs its credential even if the bundle does not list it as a
    // requirement. Both reasons share one condition, so the connection gets a single credential
    // issue.
    if (required || has_auth_method(c, "password")) add_issue(preview, c.id, c.name, "connection", "credential");
    for (const LocalPathField& f : {kKeyFilePath, kSqliteFilePath}) {
      // A path that came with the bundle is not missing; preview lists it at its end as a path to
      // check.
      if (holds_path(c, f.owner) && !has_local_path(bundle, c.id, f.key)) {
        add_issue(preview, c.id, c.name, "localPath", f.key);
      }
    }
  }
}

bool has_enabled_file_part(const schema::ApiRequestRecord& r) {
  if (r.body_kind != "multipart-form-data") return false;
  // An absent body is passed on as an absent text. A definition that cannot be read counts as
  // having no files, and a file part that is switched off does not count either.
  auto parts = core::models::parse_multipart_definition(r.body ? std::optional<std::string_view>(*r.body)
                                                               : std::optional<std::string_view>());
  if (!parts) return false;
  return std::any_of(parts->begin(), parts->end(),
                     [](const core::models::ApiMultipartPart& p) { return p.is_file() && p.enabled(); });
}

void preview_requests(const schema::WorkspaceBundle& bundle, WorkspaceBundlePreview& preview) {
  for (const auto& r : bundle.requests) {
    // Headers and query are turned into JSON text so that one test covers all their rows. Each
    // field gives at most one issue: two marked headers and one marked query row make two issues,
    // "headers" and "query".
    const std::pair<std::string_view, std::string> texts[] = {
        {"auth", r.auth_json},
        {"url", r.url},
        {"headers", core::models::to_json_text(r.headers)},
        {"query", core::models::to_json_text(r.query)},
        {"body", r.body.value_or("")},
        {"preRequestScript", r.pre_request_script.value_or("")},
        {"postResponseScript", r.post_response_script.value_or("")},
    };
    for (const auto& [field, text] : texts) {
      if (shows_redaction_mark(text)) add_issue(preview, r.id, r.name, "redacted", field);
    }
    // Independent of the loop above, so a multipart body can be listed both as redacted and as
    // needing its files.
    if (has_enabled_file_part(r)) add_issue(preview, r.id, r.name, "files", "body");
  }
}

// The name shown for a local path: the first connection with the id, else the first step.
std::string path_owner_name(const schema::WorkspaceBundle& bundle, std::string_view entity_id) {
  for (const auto& c : bundle.connections) {
    if (c.id == entity_id) return c.name;
  }
  for (const auto& s : bundle.ssh_steps) {
    if (s.id == entity_id) return s.name;
  }
  // An id that matches no record gives an empty name; the path is still listed.
  return {};
}

}  // namespace

void scrub(json::Value& value, core::redaction::Blanks* blanks, std::string_view part) {
  // The list is kept here so that request bodies, step settings, flow inputs and flow nodes all
  // treat the same path keys as hidden.
  static constexpr std::array<std::string_view, 3> kHidden = {"filePath", kTransferFilePath.key, kSqliteFilePath.key};
  core::redaction::scrub(value, {.hidden_members = kHidden, .blanks = blanks, .part = part});
}

// A header blank reads "request Login › header › X-Key". Without a member the text ends after the
// part, as in "variable TOKEN › value".
std::string describe(const BundleBlank& blank) {
  std::string out = blank.kind + " " + blank.name + " \u203a " + blank.part;
  if (!blank.member.empty()) out += " \u203a " + blank.member;
  return out;
}

core::Status sanitize(schema::WorkspaceBundle& bundle, std::vector<BundleBlank>* blanked) {
  // Values come first, descriptions in a second pass, so a variable can be named twice: once for
  // its value and once for its description.
  for (auto& v : bundle.variables) sanitize_variable_value(v.key, v.value, v.is_secret, "variable", blanked);
  for (auto& v : bundle.environment_variables) {
    sanitize_variable_value(v.key, v.value, v.is_secret, "environment variable", blanked);
  }
  // Shared by variables, collections and tasks. That works because add_blanks empties it after
  // each record.
  redaction::Blanks texts;
  redaction::Blanks* text_record = blanked != nullptr ? &texts : nullptr;
  for (auto& v : bundle.variables) {
    if (v.description)
      *v.description = scrub_text(*v.description, redaction::TextKind::Plain, text_record, "description");
    add_blanks(blanked, "variable", v.key, texts);
  }
  for (auto& v : bundle.environment_variables) {
    if (v.description)
      *v.description = scrub_text(*v.description, redaction::TextKind::Plain, text_record, "description");
    add_blanks(blanked, "environment variable", v.key, texts);
  }
  for (auto& collection : bundle.collections) {
    if (collection.description) {
      *collection.description =
          scrub_text(*collection.description, redaction::TextKind::Plain, text_record, "description");
    }
    add_blanks(blanked, "collection", collection.name, texts);
  }
  for (auto& task : bundle.ssh_tasks) {
    task.description = scrub_text(task.description, redaction::TextKind::Plain, text_record, "description");
    add_blanks(blanked, "SSH task", task.name, texts);
  }
  // Requests, steps and flows can fail, and the first failure ends the run with the records before
  // it already changed.
  for (auto& request : bundle.requests) OSTREL_TRY(sanitize_request(request, blanked));
  for (auto& connection : bundle.connections) sanitize_connection(connection);
  for (auto& step : bundle.ssh_steps) OSTREL_TRY(sanitize_step(step, blanked));
  redaction::Blanks blanks;
  for (auto& saved : bundle.saved_sql) {
    saved.sql = scrub_text(saved.sql, redaction::TextKind::Plain, blanked != nullptr ? &blanks : nullptr, "sql");
    add_blanks(blanked, "saved SQL", saved.name, blanks);
  }
  for (auto& flow : bundle.flows) OSTREL_TRY(sanitize_flow(flow, blanked));
  // Comes last, so the templates are applied to texts that are already scrubbed.
  return templates::apply(bundle);
}

WorkspaceBundlePreview preview(const schema::WorkspaceBundle& bundle) {
  WorkspaceBundlePreview out;
  out.name = bundle.workspace.name;
  // Trimmed and lowercased, so " Prod " becomes "prod". A blank type becomes "dev".
  out.environment_type = core::text::ascii_lower(core::text::trim(bundle.workspace.environment_type));
  if (out.environment_type.empty()) out.environment_type = "dev";
  out.counts = {
      {"variables", bundle.variables.size()},
      {"environments", bundle.environments.size()},
      {"environmentVariables", bundle.environment_variables.size()},
      {"collections", bundle.collections.size()},
      {"folders", bundle.folders.size()},
      {"requests", bundle.requests.size()},
      {"connections", bundle.connections.size()},
      {"sshTasks", bundle.ssh_tasks.size()},
      {"sshSteps", bundle.ssh_steps.size()},
      {"savedSql", bundle.saved_sql.size()},
      {"flows", bundle.flows.size()},
  };

  // A description the text rule blanked has nothing on this machine to take it back from.
  const auto description = [&](const std::string& id, const std::string& name, std::string_view text) {
    if (shows_redaction_mark(text)) add_issue(out, id, name, "redacted", "description");
  };
  preview_connections(bundle, out);
  for (const auto& v : bundle.variables) {
    // Goes by the flag alone; the value is not looked at.
    if (v.is_secret) add_issue(out, v.id, v.key, "secret", "value");
    description(v.id, v.key, v.description.value_or(""));
  }
  for (const auto& v : bundle.environment_variables) {
    if (v.is_secret) add_issue(out, v.id, v.key, "secret", "value");
    description(v.id, v.key, v.description.value_or(""));
  }
  for (const auto& c : bundle.collections) description(c.id, c.name, c.description.value_or(""));
  preview_requests(bundle, out);
  for (const auto& t : bundle.ssh_tasks) description(t.id, t.name, t.description);
  for (const auto& s : bundle.ssh_steps) {
    // Listed only when the bundle brings no path for the step. One that it does bring appears
    // under "pathCheck" below instead.
    if (is_transfer_step(s.step_type) && !has_local_path(bundle, s.id, kTransferFilePath.key)) {
      add_issue(out, s.id, s.name, "localPath", kTransferFilePath.key);
    }
    // The settings are searched as one text, so several marks in a step still give one issue.
    if (shows_redaction_mark(json::to_string(s.config_json))) add_issue(out, s.id, s.name, "redacted", "config");
  }
  for (const auto& q : bundle.saved_sql) {
    if (shows_redaction_mark(q.sql)) add_issue(out, q.id, q.name, "redacted", "sql");
  }
  for (const auto& f : bundle.flows) {
    std::string text;
    // The flow is searched in its written form, so a mark in any part that is written, not only in
    // a step, is reported under "steps".
    schema::write_flow_compact(text, f);
    if (shows_redaction_mark(text)) add_issue(out, f.id, f.name, "redacted", "steps");
  }
  for (const auto& p : bundle.local_paths) {
    // Each path in the bundle is listed, since nothing here tests whether the file exists on this
    // machine.
    add_issue(out, p.entity_id, path_owner_name(bundle, p.entity_id), "pathCheck", p.field, "unchecked");
  }
  out.paths = bundle.local_paths;
  return out;
}

}  // namespace ostrel::bus::workspace_bundle::safety
