// Fields the driver shares between processors without its lock.
//
// Settings, counters and link flags of the Adapter are read and written
// without Lock by design: an OID set changes a setting that the send path
// reads, the event loop advances counters that a query or the link monitor
// reads, the ISR raises CardRemoved. Each such field is one naturally aligned
// value of at most 32 bits (or a pointer), so the hardware never tears it;
// C++ still calls a plain access that races with another a data race, and
// so do the tools that look for them. These helpers make every access to
// such a field a relaxed atomic one, which is defined behaviour and compiles
// to the same single load or store a plain access would. Every access to such
// a field goes through them, also where the accessing code holds Lock: a
// plain store under the lock would still race with a load made without it.
//
// Relaxed means no ordering beyond the field itself: the value read is one
// that some processor wrote, the latest or an earlier one. That is all the
// design asks of these fields.
#ifndef MIREL_PLATFORM_UNLOCKED_H
#define MIREL_PLATFORM_UNLOCKED_H

#include <atomic>

#include "platform/annotations.h"
#include "platform/ntypes.h"

static_assert(std::atomic_ref<UCHAR>::is_always_lock_free, "byte fields are accessed whole");
static_assert(std::atomic_ref<USHORT>::is_always_lock_free, "16-bit fields are accessed whole");
static_assert(std::atomic_ref<ULONG>::is_always_lock_free, "32-bit fields are accessed whole");
static_assert(std::atomic_ref<PUCHAR>::is_always_lock_free, "pointer fields are accessed whole");

// Marks such a field in its record: `ULONG NetworkMode SHARED_WITHOUT_LOCK;`.
// Under clang's thread-safety analysis the field is then guarded by a rule
// nobody ever holds, so a plain read or write of it fails the build, while
// the helpers below, which are handed the field's address, are not checked.
// The rule is declared only; nothing of it exists at run time.
struct CAPABILITY("the ...Unlocked helpers") SharedFieldRule {};
extern SharedFieldRule UseTheUnlockedHelpers;
#define SHARED_WITHOUT_LOCK GUARDED_BY(UseTheUnlockedHelpers)

namespace mirel_unlocked {
// A relaxed load of Field. atomic_ref cannot refer to a const object, but a
// load never writes through it.
template <typename T>
inline T Load(const T* Field) {
    return std::atomic_ref<T>(*const_cast<T*>(Field)).load(std::memory_order_relaxed);
}

template <typename T>
inline void Store(T* Field, T Value) {
    std::atomic_ref<T>(*Field).store(Value, std::memory_order_relaxed);
}
}  // namespace mirel_unlocked

inline ULONG ReadUlongUnlocked(const ULONG* Field) { return mirel_unlocked::Load(Field); }
inline VOID WriteUlongUnlocked(ULONG* Field, ULONG Value) { mirel_unlocked::Store(Field, Value); }
inline USHORT ReadUshortUnlocked(const USHORT* Field) { return mirel_unlocked::Load(Field); }
inline VOID WriteUshortUnlocked(USHORT* Field, USHORT Value) { mirel_unlocked::Store(Field, Value); }
inline UCHAR ReadUcharUnlocked(const UCHAR* Field) { return mirel_unlocked::Load(Field); }
inline VOID WriteUcharUnlocked(UCHAR* Field, UCHAR Value) { mirel_unlocked::Store(Field, Value); }

template <typename T>
inline T* ReadPointerUnlocked(T* const* Field) {
    return mirel_unlocked::Load(Field);
}

template <typename T>
inline VOID WritePointerUnlocked(T** Field, T* Value) {
    mirel_unlocked::Store(Field, Value);
}

// Adds Amount to a counter (wrapping as ULONG does) as one whole load and one
// whole store, not as one indivisible step: for a field whose writers do not
// run at the same time, such as the traffic counters, which only code holding
// Lock changes. Where writers may meet (the link monitor's tick counts, which
// the event loop and OID requests reset), one of two meeting writes may be
// lost, as the design accepts for those fields.
inline VOID AddUlongUnlocked(ULONG* Field, ULONG Amount) {
    WriteUlongUnlocked(Field, (ULONG)(ReadUlongUnlocked(Field) + Amount));
}

// Increments and decrements as one indivisible step, for a count that
// several processors change at the same time without the lock. Returns the
// new value.
inline UCHAR InterlockedIncrementUchar(UCHAR* Field) {
    return (UCHAR)(std::atomic_ref<UCHAR>(*Field).fetch_add(1, std::memory_order_relaxed) + 1);
}

inline UCHAR InterlockedDecrementUchar(UCHAR* Field) {
    return (UCHAR)(std::atomic_ref<UCHAR>(*Field).fetch_sub(1, std::memory_order_relaxed) - 1);
}

#endif  // MIREL_PLATFORM_UNLOCKED_H
