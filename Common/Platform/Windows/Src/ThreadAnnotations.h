#pragma once

// Clang's thread-safety attributes, for the compiler to check who holds which lock: a lock
// type is a CAPABILITY, a guard that holds one for its scope a SCOPED_CAPABILITY, a member
// read or written only under a lock is GUARDED_BY it, a function that expects its caller to
// hold a lock REQUIRES it and one that takes the lock itself EXCLUDES it. Built with clang's
// -Wthread-safety (every clang build of this project), a lock taken out of order, a member
// read without its lock or a lock left held is a build error. Other compilers see nothing.
//
// The analysis does not follow recursion: a recursive lock (CriticalSection, Mutex) is
// annotated as a plain one, and code that takes such a lock again while holding it must say
// so with NO_THREAD_SAFETY_ANALYSIS.

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define QUORVEL_THREAD_ANNOTATION(attribute)
#endif

// On a class: objects of it are locks; kind names them in messages ("mutex").
#define CAPABILITY(kind) QUORVEL_THREAD_ANNOTATION(capability(kind))
// On a class: objects of it hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define GUARDED_BY(lock) QUORVEL_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(lock) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a lock member: taken before / after the others named, never the other way round.
#define ACQUIRED_BEFORE(...) QUORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks / does not hold them.
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the locks (none named: the object itself) and returns holding them;
// or it gives them back.
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the locks for reading, or gives them back; the caller holds them
// for reading at least.
#define ACQUIRE_SHARED(...) QUORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the value given first.
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns the lock named.
#define RETURN_CAPABILITY(lock) QUORVEL_THREAD_ANNOTATION(lock_returned(lock))
// On a function: it checks that the calling thread holds the locks; the analysis then knows.
#define ASSERT_CAPABILITY(...) QUORVEL_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// On a function: not analysed (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
