// Lock annotations: what the driver says about its one spin lock, in a form
// the compiler checks. Under clang they become the thread-safety attributes,
// and a build with -Wthread-safety refuses a guarded field touched without
// the lock, a routine that needs the lock called without it, and a routine
// that must run without it (because it calls into NDIS, which may call back
// into the driver) called with it held. Other compilers see nothing.
//
// The vocabulary:
//   CAPABILITY("spin lock")     the type is a lock (NDIS_SPIN_LOCK)
//   GUARDED_BY(Lock)            the field is read and written only with Lock held
//   PT_GUARDED_BY(Lock)         what the pointer field points to is
//   REQUIRES(Adapter->Lock)     the caller holds Lock for the whole call
//   EXCLUDES(Adapter->Lock)     the caller does not hold Lock
//   ACQUIRE(x), RELEASE(x)      the routine takes, or gives back, the lock x
//   ASSERT_CAPABILITY(x)        from this call on, x counts as held
//   NO_THREAD_SAFETY_ANALYSIS   the routine is not checked at all
//
// Where the design touches the controller or a guarded field without the
// lock on purpose, the spot says so with one of the LOCK_NOT_NEEDED_...
// escapes below. Each opens a scope, up to the end of the enclosing block,
// in which the analysis treats Lock as held; nothing happens at run time.
// They are the only way around the analysis the driver uses, so
//   grep -rn 'LOCK_NOT_NEEDED_' driver/
// lists every place that touches guarded state without the lock.
#ifndef MIREL_PLATFORM_ANNOTATIONS_H
#define MIREL_PLATFORM_ANNOTATIONS_H

#if defined(__clang__)
#define MIREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MIREL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MIREL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MIREL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MIREL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) MIREL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) MIREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MIREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MIREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MIREL_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS MIREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// The marker behind the escapes: an object that "takes" the lock it is given
// for the analysis' sake and "gives it back" when its scope ends. It does
// nothing, holds nothing and compiles to nothing.
template <typename LockType>
class SCOPED_CAPABILITY LockNotNeededScope {
  public:
    explicit LockNotNeededScope(LockType& Lock) ACQUIRE(Lock) { (void)Lock; }
    ~LockNotNeededScope() RELEASE() {}
    LockNotNeededScope(const LockNotNeededScope&) = delete;
    LockNotNeededScope& operator=(const LockNotNeededScope&) = delete;
};

#define MIREL_LOCK_NOT_NEEDED(Adapter, Why) \
    LockNotNeededScope<decltype((Adapter)->Lock)> LockNotNeeded##Why((Adapter)->Lock)

// MiniportInitialize, which runs alone: no handler of the adapter can run
// before it returns, the controller's events stay masked until its end, and
// the link monitor's first tick comes a second after its timer starts.
#define LOCK_NOT_NEEDED_DURING_INITIALIZATION(Adapter) MIREL_LOCK_NOT_NEEDED(Adapter, DuringInitialization)
// MiniportShutdown: it may run at any level, where no spin lock can be taken,
// and only quiets the controller and empties the queues.
#define LOCK_NOT_NEEDED_DURING_SHUTDOWN(Adapter) MIREL_LOCK_NOT_NEEDED(Adapter, DuringShutdown)
// MiniportISR at device level: a spin lock cannot be taken there, and it
// touches only REG_INT_ENABLE, REG_EVENT_STATUS and CardRemoved.
#define LOCK_NOT_NEEDED_IN_ISR(Adapter) MIREL_LOCK_NOT_NEEDED(Adapter, InIsr)
// One write of REG_INT_ENABLE, by the interrupt enable and disable handlers:
// no register sequence reads or writes the mask, so the write cannot break
// one, and the handlers run at device level.
#define LOCK_NOT_NEEDED_FOR_INTERRUPT_MASK(Adapter) MIREL_LOCK_NOT_NEEDED(Adapter, ForInterruptMask)

#endif  // MIREL_PLATFORM_ANNOTATIONS_H
