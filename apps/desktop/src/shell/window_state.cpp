/*
 * Turns the window state into JSON and back. Loading starts from the struct's defaults and
 * overwrites them member by member, so one bad member does not cost the others. Saving leaves the
 * old file in place until the new text is fully written.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/core/regular_file.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {

// The bounds, both inclusive, are tested on the wide value, so the cast to int cannot change it.
std::optional<int> int_member(const json::Value& object, std::string_view key, int lo, int hi) {
  const auto* v = object.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto n = v->as_i64();
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return static_cast<int>(*n);
}

// A state file is a few hundred bytes.
constexpr std::size_t kMaxStateBytes = 1 << 16;

}  // namespace

WindowState load_window_state(const std::filesystem::path& file) {
  WindowState state;
  // What is not a regular file at the path (a FIFO) is not waited on: the window opens as usual.
  auto text = core::regular_file::read_up_to(file, kMaxStateBytes);
  if (!text || text->size() > kMaxStateBytes) return state;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return state;
  const auto* main = parsed->find("main");
  if (main == nullptr || !main->is_object()) return state;
  constexpr int kLimit = 1 << 15;
  // Out-of-range sizes fall back to the default before the minimum applies: 800 becomes 1040, but
  // 0 or 40000 gives 1280.
  state.width = std::max(kMinWidth, int_member(*main, "width", 1, kLimit).value_or(state.width));
  state.height = std::max(kMinHeight, int_member(*main, "height", 1, kLimit).value_or(state.height));
  state.x = int_member(*main, "x", -kLimit, kLimit);
  state.y = int_member(*main, "y", -kLimit, kLimit);
  if (const auto* m = main->find("maximized"); m != nullptr && m->is_bool()) state.maximized = m->as_bool();
  return state;
}

bool save_window_state(const std::filesystem::path& file, const WindowState& state) {
  auto main = json::Value::object();
  main["width"] = state.width;
  main["height"] = state.height;
  // An unset coordinate is left out, and loads as unset again.
  if (state.x) main["x"] = *state.x;
  if (state.y) main["y"] = *state.y;
  main["maximized"] = state.maximized;
  auto root = json::Value::object();
  root["main"] = std::move(main);
  std::string text = json::to_string(root) + "\n";

  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even after a failed or
  // short write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace ostrel::desktop
