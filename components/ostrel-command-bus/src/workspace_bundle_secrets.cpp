// The secrets of an encrypted workspace backup: keychain credentials of connections,
// secret variable values and the secret parts of saved requests.
#include "workspace_bundle_secrets.hpp"
#include "bus_names.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bus_impl.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/string_hash.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "workspace_bundle/api_fields.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/rules.hpp"
#include "workspace_bundle/safety.hpp"

namespace ostrel::bus {

namespace {

namespace schema = workspace_bundle::schema;
namespace json = core::json;

// Selects both the query and the secret kind, so the values of one table cannot be filed under the
// kind of the other.
enum class VariableTable : std::uint8_t { Workspace, Environment };

std::string_view variable_values_sql(VariableTable table) {
  switch (table) {
    case VariableTable::Workspace:
      return "SELECT id, key, value, is_secret FROM workspace_variables WHERE workspace_id=? AND deleted_at IS NULL";
    case VariableTable::Environment:
      return "SELECT id, key, value, is_secret FROM workspace_environment_variables WHERE workspace_id=? AND "
             "deleted_at IS NULL";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is left out.
  return {};
}

std::string_view variable_secret_kind(VariableTable table) {
  switch (table) {
    case VariableTable::Workspace:
      return schema::kWorkspaceVariableSecret;
    case VariableTable::Environment:
      return schema::kEnvironmentVariableSecret;
  }
  return {};
}

// Builds an entry with a single target and leaves field and pointer unset, which suits secrets
// that are a whole value. The request URL below adds its field afterwards.
schema::BackupSecret plain_secret(std::string_view kind, std::string target, schema::SecretText value) {
  schema::BackupSecret secret;
  secret.kind = std::string(kind);
  secret.targets.push_back(std::move(target));
  secret.value = std::move(value);
  return secret;
}

// Every live variable of the table whose value must travel as a secret, in the order read.
Status add_variable_values(core::sqlite::Connection& conn, VariableTable table, std::string_view workspace_id,
                           std::vector<schema::BackupSecret>& out) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query(variable_values_sql(table), {Param(workspace_id)}));
  for (auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string key, row.text("key"));
    OSTREL_TRY_ASSIGN(std::string value, row.text("value"));
    OSTREL_TRY_ASSIGN(bool is_secret, row.boolean("is_secret"));
    // An empty value is skipped, as there is nothing to carry. The check is given key and value
    // besides the flag, so it does not rest on is_secret alone.
    if (!value.empty() && core::redaction::is_sensitive_workspace_variable(key, value, is_secret)) {
      out.push_back(plain_secret(variable_secret_kind(table), std::move(id), schema::secret_text(value)));
    }
    // Wipes the local copy whether or not it was collected. It goes by capacity and not size, so
    // bytes beyond the current length are covered too.
    secrets::secure_wipe(value.data(), value.capacity());
  }
  return {};
}

// Gives the record's rows the shape of the stored JSON text, an array with one element per row, so
// the two can be compared. No rows give an empty array, not null.
json::Value rows_value(const std::vector<core::models::KeyValue>& rows) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

Result<json::Value> parse_part(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return core::fail(AppError::serialization(value.error().to_string()));
  return std::move(*value);
}

}  // namespace

// Gathers connection credentials, then variable values, then request parts, and checks connections
// and requests against the bundle being exported: a row the bundle does not know fails the export
// instead of producing a secret without a target.
Result<std::vector<schema::BackupSecret>> BundleCommands::collect_bundle_secrets_on(
    core::sqlite::Connection& conn, std::string_view workspace_id, const schema::WorkspaceBundle& bundle,
    const std::vector<BundleCredentialUse>& credentials, const BundleCredentialSecrets* prefetched) const {
  std::vector<schema::BackupSecret> out;

  // Connection credentials: one entry per (reference, kind), its connections as targets.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const BundleCredentialUse& use : credentials) {
    const schema::ConnectionRecord* record = workspace_bundle::find_connection(bundle, use.connection_id);
    if (record == nullptr) return core::fail(workspace_bundle::invalid());
    const std::string_view kind = bundle_export::credential_kind(*record);
    // A connection may carry a reference that its present configuration does not use; such a
    // credential is not exported.
    if (kind.empty()) continue;
    auto key = std::make_pair(use.credential_ref, std::string(kind));
    // If connections A and B share a reference and a kind, A creates the entry and B is only added
    // to its targets, without a second read of the store. The same reference under another kind
    // gets an entry of its own.
    if (auto it = index.find(key); it != index.end()) {
      out[it->second].targets.push_back(use.connection_id);
      continue;
    }
    std::optional<schema::SecretText> secret;
    // Three cases meet here. A reference that was not read ahead is read now; one read ahead with
    // success is copied; one whose early read failed leaves secret empty and is not tried again.
    if (const auto* ahead = prefetched != nullptr ? prefetched->find(use.credential_ref) : nullptr) {
      if (*ahead) secret = **ahead;
    } else {
      secret = bundle_export::read_credential(impl_->secret_store, workspace_id, use.credential_ref);
    }
    // One unreadable credential fails the whole collection, so a backup is not written with a
    // secret silently left out.
    if (!secret) return core::fail(AppError::validation("WORKSPACE_BUNDLE_CREDENTIAL_UNAVAILABLE"));
    // The position is recorded before the push, when out.size() is the index the new entry will
    // get. An index stays valid when the vector grows, where a pointer might not.
    index.emplace(std::move(key), out.size());
    out.push_back(plain_secret(kind, use.connection_id, std::move(*secret)));
  }

  // Secret variable values.
  OSTREL_TRY(add_variable_values(conn, VariableTable::Workspace, workspace_id, out));
  OSTREL_TRY(add_variable_values(conn, VariableTable::Environment, workspace_id, out));

  // Secret parts of saved requests: what the bundle shows redacted where the row has text.
  OSTREL_TRY_ASSIGN(auto rows, impl_->api_client->bundle_requests_on(conn, workspace_id));
  // The map points into bundle.requests, which is const and outlives this call, so no record is
  // copied.
  core::StringMap<const schema::ApiRequestRecord*> request_records;
  for (const auto& r : bundle.requests) request_records.emplace(r.id, &r);
  for (const auto& row : rows) {
    const auto found = request_records.find(row.id);
    if (found == request_records.end()) return core::fail(workspace_bundle::invalid());
    const schema::ApiRequestRecord* record = found->second;
    const std::pair<std::string_view, const std::string*> stored[] = {
        {"auth", &row.auth_json}, {"headers", &row.headers_json}, {"query", &row.query_json}};
    for (const auto& [field, text] : stored) {
      OSTREL_TRY_ASSIGN(json::Value live, parse_part(*text));
      // The bundle keeps auth as JSON text but headers and query as lists of rows, so each is
      // brought to a JSON value in its own way before the comparison.
      json::Value shown;
      if (field == "auth") {
        OSTREL_TRY_ASSIGN(shown, parse_part(record->auth_json));
      } else {
        shown = rows_value(field == "headers" ? record->headers : record->query);
      }
      workspace_bundle::api_fields::collect_api_secrets(row.id, field, "", live, shown, out);
      // The parsed stored value holds secrets in clear, so its strings are wiped once the needed
      // ones are collected.
      workspace_bundle::schema::wipe_strings(live);
    }
    // The URL is collected whole when the bundle shows it redacted, unless the stored URL itself
    // contains the redaction mark or is a bundle variable template. In those two cases the row has
    // no hidden text to carry.
    if (workspace_bundle::safety::shows_redaction_mark(record->url) &&
        row.url.find("<redacted>") == std::string::npos && !http::local_bundle::is_bundle_variable_template(row.url)) {
      schema::BackupSecret secret = plain_secret(schema::kApiSecret, row.id, schema::secret_text(row.url));
      // Only the field is set, with no pointer, because the secret is the entire URL and not a
      // place inside a JSON value.
      secret.field = schema::secret_text("url");
      out.push_back(std::move(secret));
    }
  }
  return out;
}

}  // namespace ostrel::bus
