/*
 * Chooses between WebKit's default rendering and rendering without compositing, from environment
 * variables and the device nodes in /dev/dri. Gathering the facts is kept apart from weighing
 * them, so choose_render_mode depends on its argument alone.
 */
#include "shell/render_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::desktop {

RenderMode choose_render_mode(const RenderFacts& facts) {
  // Tested first, so a person's own setting wins even when software GL is asked for or no render
  // node opens.
  if (facts.compositing_set_by_person) return RenderMode::webkit_default;
  if (facts.software_gl_asked || !facts.render_node_opens) return RenderMode::no_compositing;
  return RenderMode::webkit_default;
}

bool a_render_node_opens(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Opened for real because a node can be listed while this user has no right to it.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

namespace {

// Mesa's reading of a yes/no variable: "1", "true", "yes" or "y" in any case.
bool set_true(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string v(value);
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kTrue{"1", "true", "yes", "y"};
  return std::ranges::find(kTrue, v) != kTrue.end();
}

}  // namespace

RenderFacts this_machines_render_facts() {
  // The two WebKit variables count by being present, even when set to "0" or empty, whereas
  // LIBGL_ALWAYS_SOFTWARE needs a true value.
  return {
      .compositing_set_by_person = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr ||
                                   std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr,
      .software_gl_asked = set_true("LIBGL_ALWAYS_SOFTWARE"),
      .render_node_opens = a_render_node_opens("/dev/dri"),
  };
}

}  // namespace ostrel::desktop
