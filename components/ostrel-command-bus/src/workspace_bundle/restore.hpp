// The writes of a bundle import that no engine operation covers: restored secrets of
// variables and connections, machine-local paths, saved SQL rows. Every one runs on the
// caller's open transaction and never commits. Table and column names come only from the
// fixed statements here, chosen by a switch on the tag or field, never from bundle text.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"
#include "workspace_bundle/backup_payload.hpp"
#include "workspace_bundle/invalid.hpp"

namespace ostrel::bus::workspace_bundle {

// One secret to put in place after the plan is materialised. `tag` is the id kind of the
// target; `value` the secret, or for connection tags the staged credential reference. The
// value, field and pointer are wiped when released.
struct SecretRestoration {
  std::string target_id;
  std::string tag;
  schema::SecretText value;
  schema::SecretText field;
  schema::SecretText pointer;
};

namespace restore {

// Sets value and is_secret=1 of the live variable (`environment` chooses
// workspace_environment_variables). Exactly one row must change, else
// "WORKSPACE_BUNDLE_MISSING_REFERENCE".
core::Status variable_on(core::sqlite::Connection& conn, bool environment, std::string_view workspace_id,
                         std::string_view variable_id, std::string_view value);

// Sets credential_ref of the live connection of the type ("ssh" or "database"). Exactly one
// row must change, else "WORKSPACE_BUNDLE_MISSING_REFERENCE". The reference is not checked
// here.
core::Status connection_credential_on(core::sqlite::Connection& conn, bool ssh, std::string_view workspace_id,
                                      std::string_view connection_id, std::string_view credential_ref);

// Writes a machine-local path under its key into its record's stored settings with json_set
// (the fields of local_fields.hpp: an SSH connection's key file, a SQLite database
// connection's file, an upload or download step's file). Another field is
// "WORKSPACE_BUNDLE_INVALID"; a statement that changes no row or
// more than one is "WORKSPACE_BUNDLE_MISSING_REFERENCE". The path is stored, never opened.
core::Status local_path_on(core::sqlite::Connection& conn, std::string_view field, std::string_view workspace_id,
                           std::string_view entity_id, std::string_view path);

// Inserts one saved SQL row (revision 1, sync status 'local'). A blank name, a name over
// 120 characters (counted untrimmed) or blank SQL is "WORKSPACE_BUNDLE_INVALID_SQL"; a
// connection id that is not a live database connection of the workspace is
// "WORKSPACE_BUNDLE_SQL_CONNECTION". `sql` keeps the two statements prepared across rows.
core::Status saved_sql_on(core::sqlite::StatementCache& sql, std::string_view id,
                          const core::models::SavedSqlInput& input, std::string_view now);

}  // namespace restore
}  // namespace ostrel::bus::workspace_bundle
