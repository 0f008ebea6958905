// The program's helper process: the same executable started again with kHelperArgument, for
// work that may open paths the program does not choose itself (a file dialog listing a
// folder, the desktop looking up what opens a file). Closing any descriptor of a file drops
// every POSIX lock the process holds on it, SQLite's among them; the helper holds none, and
// never opens the data folder or its database.
//
// One exchange per helper: the request, one line of compact JSON, on its standard input; one
// line of JSON back on its standard output, then it ends. Its standard input stays open while
// the program waits: the helper ends without answering once it closes (the program ended). It
// never outlives the program: it is killed when the program ends in any way, and a cancelled
// helper ends even when it was stopped.
#pragma once
#include <sys/types.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kHelperArgument = "--shell-helper";

// The helper's side: reads the request from standard input and does it. The exit status.
int run_shell_helper();

// A file name in a helper's answer: a string when it is UTF-8, else {"bytes": "<base64 of its
// bytes>"}, since JSON carries only UTF-8; and the name read back from either (nullopt for
// anything else).
core::json::Value helper_name_value(std::string_view name);
std::optional<std::string> helper_name_of(const core::json::Value& value);

// The program's side, on the main thread. Each call answers `done` exactly once, on the main
// loop: the helper's answer, or nothing when it could not start, ended without one, or was
// cancelled.
class HelperProcesses {
 public:
  using Done = std::function<void(std::optional<core::json::Value>)>;
  // Runs `spawn` around the start of each helper (to give it the usual file-creation mask and
  // signals).
  using AsUsual = std::function<void(const std::function<void()>& spawn)>;

  explicit HelperProcesses(AsUsual as_usual);
  ~HelperProcesses();
  HelperProcesses(const HelperProcesses&) = delete;
  HelperProcesses& operator=(const HelperProcesses&) = delete;

  // Starts a helper with `request`; the number to cancel it by. A helper that cannot start is
  // answered before this returns.
  unsigned start(const core::json::Value& request, Done done);
  // Ends that helper, if it still runs, and answers its caller with nothing.
  void cancel(unsigned id);

  struct Call;

 private:
  void finished(Call& call, std::optional<core::json::Value> answer);
  void forget(Call& call);

  AsUsual as_usual_;
  unsigned next_id_ = 1;
  std::list<std::unique_ptr<Call>> calls_;
};

}  // namespace ostrel::desktop
