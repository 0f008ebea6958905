/*
 * Answers the update information command from the build's metadata alone, without using the call.
 */
#include "ostrel/app/build_metadata.hpp"
#include "system/handlers.hpp"

namespace ostrel::desktop::system_commands {

get_update_info_reply get_update_info(const app::CommandCall&) { return app::update_info(app::build_metadata()); }

}  // namespace ostrel::desktop::system_commands
