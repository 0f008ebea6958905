/*
 * Passes the update check and the update install to the updater in the app state and turns each
 * result into the command's JSON reply, with a failure sent as the JSON form of its error.
 */
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/update.hpp"
#include "support.hpp"
#include "system/handlers.hpp"

namespace ostrel::desktop::system_commands {

namespace update = app::update;

namespace {

std::unexpected<core::json::Value> failed(const update::UpdateCommandError& error) {
  return std::unexpected(to_json(error));
}

}  // namespace

check_for_update_reply check_for_update(const CommandCall& call) {
  auto found = call.state.updates->check_for_update();
  if (!found) return failed(found.error());
  // Finding no update is a success that answers null, so the caller can tell it from the error
  // reply above.
  return *found ? to_json(**found) : core::json::Value(nullptr);
}

install_update_reply install_update(const CommandCall& call, std::shared_ptr<app::Channel> on_event) {
  // A message that cannot be delivered is dropped; the download goes on.
  auto send = [&](const update::DownloadEvent& event) { (void)on_event->send(to_json(event)); };
  // The lambda borrows on_event by reference, so it is valid only until this function returns.
  auto installed = call.state.updates->install_update(send);
  if (!installed) return failed(installed.error());
  return core::json::Value(nullptr);
}

}  // namespace ostrel::desktop::system_commands
