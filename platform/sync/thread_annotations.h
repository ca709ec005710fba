#pragma once
// The attributes of clang's thread-safety analysis. Under clang with
// -Wthread-safety a lock that breaks what they state fails the build (the
// product's clang compile runs with -Werror=thread-safety); under other
// compilers they are empty.
//
// A lock type is a capability; data says which lock guards it; a function
// says which lock it needs held (the `...Locked` forms), takes or releases.

#if defined(__clang__)
#define TSA_ATTRIBUTE(x) __attribute__((x))
#else
#define TSA_ATTRIBUTE(x)
#endif

// On a lock type; `name` is what the warnings call it ("mutex").
#define TSA_CAPABILITY(name) TSA_ATTRIBUTE(capability(name))
// On a type whose objects hold a lock from construction to destruction.
#define TSA_SCOPED_CAPABILITY TSA_ATTRIBUTE(scoped_lockable)

// On data: read or written only while the lock is held.
#define TSA_GUARDED_BY(lock) TSA_ATTRIBUTE(guarded_by(lock))
// On a pointer: what it points at is read or written only under the lock.
#define TSA_PT_GUARDED_BY(lock) TSA_ATTRIBUTE(pt_guarded_by(lock))

// On a lock: the order the locks' headers write down.
#define TSA_ACQUIRED_BEFORE(...) TSA_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define TSA_ACQUIRED_AFTER(...) TSA_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On functions: the caller holds the lock / must not hold it.
#define TSA_REQUIRES(...) TSA_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TSA_EXCLUDES(...) TSA_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// On functions: they take, try to take (holding it when they return the
// value given first) or release the lock.
#define TSA_ACQUIRE(...) TSA_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TSA_TRY_ACQUIRE(...) TSA_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TSA_RELEASE(...) TSA_ATTRIBUTE(release_capability(__VA_ARGS__))
// On a function that returns a reference to the lock.
#define TSA_RETURN_CAPABILITY(lock) TSA_ATTRIBUTE(lock_returned(lock))
// On a function the analysis cannot follow; say why beside it.
#define TSA_NO_THREAD_SAFETY_ANALYSIS TSA_ATTRIBUTE(no_thread_safety_analysis)
