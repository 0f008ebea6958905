// GDK's own headers of the window systems the shell names windows in (X11, Wayland). The X11
// one defines macros (None, Bool, Status) that later headers do not survive: include this last,
// in sources compiled alone (not batched with others).
#pragma once
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
