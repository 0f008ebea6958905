// Handing the heap's free pages back to the system after a large text has gone.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::sync::detail {

// glibc raises its threshold for mapping a block of its own each time it frees such a block,
// up to 32 MiB: from then on, large texts come from the heap, whose freed blocks stay
// resident, and the next, slightly larger text is taken beside them. Called once such a
// text is let go, so the process holds about what it uses.
inline void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ostrel::sync::detail
