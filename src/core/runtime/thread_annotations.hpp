// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which a function needs held or takes. They let the
// compiler check the locking contract a comment would otherwise only state.
// They expand to nothing on other compilers. Use them with runtime::Mutex
// (mutex.hpp): std::mutex carries no annotations in libstdc++.
#pragma once

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (`name` appears in the diagnostics).
#define CAPABILITY(name) ORVANE_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with `mu` held.
#define GUARDED_BY(mu) ORVANE_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer member points to is guarded by `mu`.
#define PT_GUARDED_BY(mu) ORVANE_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller must hold, or must not hold, the named locks.
#define REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or releases the named locks (none named: `this`).
#define ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The same for a lock held shared (a reader of a SharedMutex).
#define REQUIRES_SHARED(...) ORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// Tells the analysis the lock is held here (checked at run time elsewhere).
#define ASSERT_CAPABILITY(mu) ORVANE_THREAD_ANNOTATION(assert_capability(mu))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(mu) ORVANE_THREAD_ANNOTATION(lock_returned(mu))
// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
