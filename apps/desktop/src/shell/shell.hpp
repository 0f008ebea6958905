// The window shell: one GtkApplication (single instance), one window "main" whose web view
// shows the embedded page from the "ostrel-app" URI scheme, and the bridge between the page
// and the program.
//
// Bridge: the page posts JSON text {"id","cmd","args"} to the script message handler
// "ostrel" (call_message.hpp); a message that does not read is answered with the reason
// whenever its id can be found. Each call is admitted first by the permission table (the
// origin is local for pages of our own scheme, remote for any other page); a refused call is
// answered with the refusal text ("Command <cmd> not allowed by ACL", "plugin <group> not
// found").
// "<group>:<op>" names a shell operation, run here on the main thread; any other name is a
// program command handed to the dispatch hook, which runs it on its worker pool. Replies,
// channel messages and events go back as `window.__ostrelIpc(<json>)`, in the order they
// were produced, batched per main-loop turn, and only to the page that made the call:
// after a reload or a navigation, answers meant for the old page are dropped.
//
// The AppHandle half is thread-safe: GTK work asked for from a worker is posted to the main
// loop and waited for.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/app/shell_api.hpp"
#include "shell/links.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";

struct ShellOptions {
  std::string application_id;
  // Started by WebKitWebDriver: the web view is the automation-controlled one and the test
  // setting for dialogs is read.
  bool automation = false;
  // Paths a file dialog returns under automation instead of asking (a JSON array); an empty
  // array means the dialog was cancelled. Unset: dialogs are shown.
  std::optional<std::vector<std::string>> automation_dialog_paths;
  std::filesystem::path window_state_file;
  std::filesystem::path web_data_dir;
  // Where a record of the web process ending on its own is kept (the log folder). Empty: none.
  std::filesystem::path crash_records_dir;
  // Created once the page has painted in the shown window: after the page's first
  // `window:show`, two animation frames have run. Empty: none (scripts/run.sh waits for it).
  std::filesystem::path first_paint_file;
};

// The program half, as the bridge sees it.
struct ShellHooks {
  // Starts an admitted program command; false when the name is unknown (the shell answers
  // "not found"). Must not block the main thread.
  std::function<bool(app::Invocation&&)> dispatch;
  // Called once on the main thread, before the window exists; the handle stays valid until
  // the event loop ends.
  std::function<void(app::AppHandle&)> ready;
};

class Shell {
 public:
  Shell(ShellOptions options, ShellHooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Looks for the running instance of this application id on the session bus. When there is
  // one, hands it this launch's command line (its `ostrel:` URLs), has its window shown and
  // focused, and returns the exit status; nothing when no instance runs or there is no
  // session bus. An instance that does not answer within a few seconds gets a sentence
  // saying so on standard error and status 1. Touches neither the display nor anything of
  // the program's data.
  // Every call on the bus is bounded: a bus that accepts the connection and does not answer
  // within a few seconds counts as none, for this process and the ones it starts.
  std::optional<int> hand_over(int argc, char** argv);
  // Whether `hand_over` found a session bus that did not answer.
  bool without_session_bus() const;

  // Opens the display and starts loading the page in the web view, so that the web engine's
  // processes come up while the program opens its database and the application registers on
  // the session bus; the window takes the view in `run`. Without a display it does nothing
  // (`run` reports it). Only for the instance that will run: after `hand_over` found no other
  // and the data folder is this launch's own.
  void start_page();

  // Runs the application: the first instance creates the window and runs until it is
  // closed; a second launch hands over as above. Without a display it prints "error while
  // running Ostrel: " and the reason, and returns 101. The exit status.
  int run(int argc, char** argv);

  app::AppHandle& handle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::desktop
