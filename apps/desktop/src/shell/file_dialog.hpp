// File dialogs shown outside the program's process: a file chooser lists folders and reads the
// files it shows (their types, the recent files), and each file it opens and closes there would
// drop the program's locks on it, the database's among them (helper_process.hpp). The desktop
// portal's file chooser is asked where one answers on the session bus, else the program's
// helper process shows GTK's dialog. Either is transient for the window and modal: the window's
// content takes no input while a dialog shows, and the window can still be closed (a dialog
// that never answers never holds it).
#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/json.hpp"
#include "shell/helper_process.hpp"

namespace ostrel::desktop {

// A file dialog as the page or a handler asks for it.
struct DialogRequest {
  app::FileDialogOptions options;
  bool save = false;
  bool multiple = false;
  bool directory = false;
  // What a web page's file input accepts (MIME types), as one filter.
  std::vector<std::string> mime_types;
};

// The request of a page's "dialog:open" or "dialog:save" call.
DialogRequest dialog_request(const core::json::Value& args, bool save);

class FileDialogs {
 public:
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;

  explicit FileDialogs(HelperProcesses& helpers);
  ~FileDialogs();
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;

  // On the main thread: shows the dialog over `parent` (may be null) and calls `done` once, on
  // the main loop, with the chosen paths, or nothing when it was cancelled or could not show.
  void show(GtkWindow* parent, DialogRequest request, Done done);
  // Closes every dialog still shown; each caller gets nothing.
  void cancel_all();

  struct Pending;

 private:
  enum class Portal : unsigned char { Unknown, Asking, Answers, Absent };

  Pending* find(unsigned id);
  void with_parent_handle(Pending& p);
  void choose(unsigned id);
  void ask_portal();
  void portal_decided(Portal answer);
  void subscribe_response(Pending& p);
  void via_portal(Pending& p);
  void via_helper(Pending& p);
  void portal_answered(unsigned id, std::optional<std::vector<std::string>> paths);
  void finish(unsigned id, std::optional<std::vector<std::string>> paths);
  void block_input(GtkWindow* parent);
  void unblock_input();

  HelperProcesses& helpers_;
  unsigned next_id_ = 1;
  std::list<Pending> pending_;
  Portal portal_ = Portal::Unknown;
  GDBusConnection* bus_ = nullptr;
  // The window's content, insensitive while dialogs show, and the widget that had the focus.
  GtkWidget* blocked_content_ = nullptr;
  GtkWidget* blocked_focus_ = nullptr;
  int blocked_ = 0;
};

}  // namespace ostrel::desktop
