/*
 * Clang's thread-safety attributes, for the analysis a build with -Wthread-safety runs
 * (DOCKEL_THREAD_SAFETY). Other compilers see nothing.
 *
 *   CAPABILITY(name)       a type whose objects are locks (threadMutex_t)
 *   SCOPED_CAPABILITY      an RAII class that holds a lock for its lifetime
 *   GUARDED_BY(lock)       data read and written only with lock held
 *   REQUIRES(lock...)      the caller holds the lock(s) on entry and on return
 *   ACQUIRE / RELEASE      the function takes / lets go of the lock(s)
 *   EXCLUDES(lock...)      the caller must not hold the lock(s)
 *   NO_THREAD_SAFETY_ANALYSIS  the function is not analysed (lock wrappers themselves)
 */
#ifndef DOCKEL_THREADS_ANNOTATIONS_H
#define DOCKEL_THREADS_ANNOTATIONS_H

#if defined(__clang__)
#define DOCKEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOCKEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DOCKEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DOCKEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DOCKEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DOCKEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DOCKEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DOCKEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DOCKEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DOCKEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DOCKEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DOCKEL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif /* DOCKEL_THREADS_ANNOTATIONS_H */
