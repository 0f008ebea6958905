// How the window's page is drawn. WebKit composites the page with GL by default; without a GPU
// that GL is a software renderer, which costs several times the page's own work on a long
// reply, while WebKit's non-composited drawing costs a fraction of it. So the page is drawn
// without compositing where the machine has no render node that opens, or where Mesa is told to
// render in software; a person's own WEBKIT_DISABLE_COMPOSITING_MODE or
// WEBKIT_FORCE_COMPOSITING_MODE is left to WebKit.
#pragma once
#include <filesystem>

namespace ostrel::desktop {

enum class RenderMode {
  webkit_default,  // WebKit's own hardware-acceleration policy
  no_compositing,  // WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
};

struct RenderFacts {
  bool compositing_set_by_person = false;  // either WebKit compositing variable is in the environment
  bool software_gl_asked = false;  // LIBGL_ALWAYS_SOFTWARE is "1", "true", "yes" or "y"
  bool render_node_opens = false;  // a renderD* node of the DRI folder opens for reading and writing
};

RenderMode choose_render_mode(const RenderFacts& facts);

// Whether a file named renderD* in `dri_folder` opens for reading and writing.
bool a_render_node_opens(const std::filesystem::path& dri_folder);

// The facts of this process: its environment and /dev/dri.
RenderFacts this_machines_render_facts();

}  // namespace ostrel::desktop
