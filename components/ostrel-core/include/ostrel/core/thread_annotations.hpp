// Clang's thread-safety attributes behind short macros; other compilers see nothing. The
// clang build turns the analysis on with -Wthread-safety and makes it an error.
#pragma once

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

#define OSTREL_CAPABILITY(name) OSTREL_THREAD_ANNOTATION(capability(name))
#define OSTREL_SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
#define OSTREL_GUARDED_BY(mu) OSTREL_THREAD_ANNOTATION(guarded_by(mu))
#define OSTREL_PT_GUARDED_BY(mu) OSTREL_THREAD_ANNOTATION(pt_guarded_by(mu))
#define OSTREL_REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSTREL_EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OSTREL_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OSTREL_RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OSTREL_ASSERT_CAPABILITY(mu) OSTREL_THREAD_ANNOTATION(assert_capability(mu))
#define OSTREL_RETURN_CAPABILITY(mu) OSTREL_THREAD_ANNOTATION(lock_returned(mu))
#define OSTREL_NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
