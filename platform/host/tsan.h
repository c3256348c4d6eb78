// What ThreadSanitizer is told about the host in free-running mode, and
// nothing in any other build.
//
// The host serializes its own records, the clock and the bus with one mutex
// that every platform call takes. Seen by ThreadSanitizer, that mutex would
// order every access of the driver before a platform call against every
// access of another processor after one, and hide exactly the races the
// free-running mode is there to find. So the host's own code runs in an
// ignored region (its reads, writes and synchronization unseen), and the
// orderings NDIS really provides are stated explicitly instead: everything
// that ran before the host went on several processors before every context;
// the test's own calls and threads after what the test did; the DPC after
// the ISR that queued it; a timer's callback after the timer was set and
// after its previous callback; one DPC after the other, one request after
// the other; a call of the test's after the handler it made returned; every
// handler after MiniportInitialize returned; Halt after the
// adapter's sends and requests returned; interrupt deregistration after the
// DPC ended. Nothing else: not a timer callback after whoever moved the
// clock, not anything after a moment when all processors happened to wait.
// The driver's spin lock is a real atomic flag, seen as such.
#ifndef MIREL_PLATFORM_HOST_TSAN_H
#define MIREL_PLATFORM_HOST_TSAN_H

#if defined(__SANITIZE_THREAD__)
#define MIREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIREL_TSAN 1
#endif
#endif

#ifdef MIREL_TSAN
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace host::tsan {

#ifdef MIREL_TSAN
inline thread_local int region = 0;  // nesting of the host's own code on this thread

inline void Enter() {
    if (region++ == 0) {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    }
}
inline void Leave() {
    if (--region == 0) {
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
}
// Leaves the host's region in full; returns its depth for Resume.
inline int Suspend() {
    int depth = region;
    if (depth > 0) {
        region = 1;
        Leave();
    }
    return depth;
}
inline void Resume(int depth) {
    if (depth > 0) {
        Enter();
        region = depth;
    }
}
// An ordering NDIS provides: everything before Release(x) happens before
// everything after a later Acquire(x). Callable inside or outside the region.
inline void Release(const void* x) {
    int depth = Suspend();
    __tsan_release(const_cast<void*>(x));
    Resume(depth);
}
inline void Acquire(const void* x) {
    int depth = Suspend();
    __tsan_acquire(const_cast<void*>(x));
    Resume(depth);
}
#else
inline void Enter() {}
inline void Leave() {}
inline int Suspend() { return 0; }
inline void Resume(int) {}
inline void Release(const void*) {}
inline void Acquire(const void*) {}
#endif

}  // namespace host::tsan

#endif  // MIREL_PLATFORM_HOST_TSAN_H
