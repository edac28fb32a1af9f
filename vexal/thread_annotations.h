// Annotations that let clang check, at compile time, which lock guards what
// (-Wthread-safety): on a member, the mutex that guards it; on a function,
// the mutexes it needs held, takes, lets go, or must not be called with.
// Under other compilers they expand to nothing.
//
//   GUARDED_BY(mu)         the member is read and written only with mu held
//   PT_GUARDED_BY(mu)      what the pointer points to, likewise
//   ACQUIRED_BEFORE(mu...) this mutex is taken before those, never while
//   ACQUIRED_AFTER(mu...)  this mutex is taken after those, never before
//   REQUIRES(mu...)        the caller holds mu
//   EXCLUDES(mu...)        the caller does not hold mu (the function takes it)
//   ACQUIRE(mu...)         the function takes mu and returns with it held
//   RELEASE(mu...)         the function lets go of mu, which was held
//   CAPABILITY(name)       the class is a lock
//   SCOPED_CAPABILITY      the class holds a lock for its lifetime (RAII)
//   ASSERT_CAPABILITY(mu)  the function checks that mu is held
//
// The lock types to annotate are those of vexal/mutex.h.
#ifndef VEXAL_THREAD_ANNOTATIONS_H_
#define VEXAL_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VEXAL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXAL_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) VEXAL_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VEXAL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VEXAL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VEXAL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) VEXAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) VEXAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) VEXAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) VEXAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef CAPABILITY
#define CAPABILITY(x) VEXAL_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VEXAL_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VEXAL_THREAD_ANNOTATION(assert_capability(x))
#endif

#endif  // VEXAL_THREAD_ANNOTATIONS_H_
