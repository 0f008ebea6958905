// Handlers of the database area: connections, statements and scripts, history and saved
// SQL, schema and table browsing, row edits and exports; keychain credentials and the reveal
// of a connection's secret.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::db_commands {

using app::CommandCall;
using app::Reply;

Reply database_connections_list(const CommandCall& call);
Reply database_connection_save(const CommandCall& call);
Reply database_connection_delete(const CommandCall& call);
Reply database_connection_test(const CommandCall& call);
Reply database_connection_test_input(const CommandCall& call);
Reply database_catalogs_list(const CommandCall& call);

Reply database_query_execute(const CommandCall& call);
Reply database_script_execute(const CommandCall& call);
Reply database_script_stop(const CommandCall& call);
Reply database_query_history_list(const CommandCall& call);
Reply database_query_history_record(const CommandCall& call);
Reply database_query_history_clear(const CommandCall& call);
Reply database_saved_sql_list(const CommandCall& call);
Reply database_saved_sql_save(const CommandCall& call);
Reply database_saved_sql_delete(const CommandCall& call);

Reply database_schema_get(const CommandCall& call);
Reply database_table_structure(const CommandCall& call);
Reply database_table_browse(const CommandCall& call);
Reply database_row_mutate(const CommandCall& call);
Reply database_export_table(const CommandCall& call);

Reply credential_create(const CommandCall& call);
Reply credential_rotate(const CommandCall& call);
Reply credential_delete(const CommandCall& call);
Reply credential_inspect(const CommandCall& call);
Reply connection_secret_reveal(const CommandCall& call);

}  // namespace ostrel::desktop::db_commands
