// Lock annotations for clang's -Wthread-safety (the TV_THREAD_SAFETY build); nothing elsewhere.
#pragma once

#if defined(__clang__)
#define TV_TSA(x) __attribute__((x))
#else
#define TV_TSA(x)
#endif

// A lock type, and a guard that holds one for its scope.
#define TV_CAPABILITY(name) TV_TSA(capability(name))
#define TV_SCOPED_CAPABILITY TV_TSA(scoped_lockable)
// A function that takes / lets go of the lock (or, on a guard, the lock it was given).
#define TV_ACQUIRE(...) TV_TSA(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_TSA(release_capability(__VA_ARGS__))
// A function that aborts unless the calling thread holds the lock: past it, the lock is held.
#define TV_ASSERT_CAPABILITY(x) TV_TSA(assert_capability(x))
// The caller must hold / must not hold the lock.
#define TV_REQUIRES(...) TV_TSA(requires_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_TSA(locks_excluded(__VA_ARGS__))
// A field that may be read or written only while the lock is held.
#define TV_GUARDED_BY(x) TV_TSA(guarded_by(x))
// The lock's own implementation, which the analysis cannot follow.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_TSA(no_thread_safety_analysis)
