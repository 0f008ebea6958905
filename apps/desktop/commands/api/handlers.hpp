// Handlers of the API client area: saved requests and their order, sends and their
// cancellation, the timeout preference, collections, folders, history, API environments, the
// multipart file pick and collection files (import and export).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::api_commands {

using app::CommandCall;
using app::Reply;

Reply api_request_save(const CommandCall& call);
Reply api_request_update(const CommandCall& call);
Reply api_request_duplicate(const CommandCall& call);
Reply api_request_delete(const CommandCall& call);
Reply api_saved_requests(const CommandCall& call);

Reply api_send_request(const CommandCall& call);
Reply api_send_request_v2(const CommandCall& call);
Reply api_cancel_request(const CommandCall& call);

Reply api_client_preferences_get(const CommandCall& call);
Reply api_client_preferences_update(const CommandCall& call);

Reply api_collection_list(const CommandCall& call);
Reply api_collection_create(const CommandCall& call);
Reply api_collection_rename(const CommandCall& call);
Reply api_collection_delete(const CommandCall& call);

Reply api_collection_folders_list(const CommandCall& call);
Reply api_collection_folder_create(const CommandCall& call);
Reply api_collection_folder_rename(const CommandCall& call);
Reply api_collection_folder_delete(const CommandCall& call);

Reply api_request_move(const CommandCall& call);
Reply api_requests_reorder(const CommandCall& call);
Reply api_collection_folder_move(const CommandCall& call);
Reply api_collection_folders_reorder(const CommandCall& call);

Reply api_history_list(const CommandCall& call);
Reply api_history_detail(const CommandCall& call);

Reply api_environments_list(const CommandCall& call);
Reply api_environment_create(const CommandCall& call);
Reply api_environment_update(const CommandCall& call);
Reply api_environment_delete(const CommandCall& call);
Reply api_environment_activate(const CommandCall& call);

Reply api_request_file_pick(const CommandCall& call);
Reply api_collection_import_preview(const CommandCall& call);
Reply api_collection_import(const CommandCall& call);
Reply api_collection_export(const CommandCall& call);

// An optional argument as the view the bus operations take.
inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace ostrel::desktop::api_commands
