// Which lock guards which data, said so that the compiler can check it.
//
// With clang these are its thread-safety attributes: a member marked
// GUARDED_BY(mu_) may only be touched while mu_ is held, a function marked
// REQUIRES(mu_) only be called with it held, and so on. The clang build
// (the fuzz library) compiles with -Wthread-safety as an error, so an
// access outside its lock fails the build there. Other compilers (g++) see
// nothing. Locks are qm::Mutex and qm::MutexLock (base/mutex.h): the
// standard library's mutex carries no attributes.
#pragma once

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (`name` says what kind, in messages).
#define CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// On a class: an object of it holds a lock from its construction to its
// destruction (a scoped lock).
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)

// On a member or global: read or written only with the lock held.
#define GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) QM_THREAD_ANNOTATION(pt_guarded_by(x))

// On locks: the order in which they must be taken.
#define ACQUIRED_BEFORE(...) QM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the lock and returns holding it (without
// arguments on a lock's or a scoped lock's own member: that object).
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it lets go of a lock the caller held.
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the lock is held, so the
// analysis may assume it afterwards.
#define ASSERT_CAPABILITY(x) QM_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns (a reference to) the lock `x`.
#define RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not checked. For the rare correct locking the
// analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)
