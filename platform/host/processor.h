// One simulated processor as the host runs the driver on it: the level it
// runs at, how deep it is in calls into the driver, whether it is running the
// ISR or deferred work, and the spin locks it holds with the level each was
// taken at. In serial mode the host has one; in the multi-processor modes
// every execution context has its own (processors.h). Every rule that depends
// on where the driver runs reads it through Host::Cpu()
// (platform/host/dispatch.cpp).
#ifndef MIREL_PLATFORM_HOST_PROCESSOR_H
#define MIREL_PLATFORM_HOST_PROCESSOR_H

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ndis.h"

namespace host {

// The spin locks a processor holds, each with the level before its
// acquisition, in address order: a handful at most, kept in one array so
// that taking and releasing a lock allocates nothing once it has grown.
class HeldLocks {
  public:
    using Entry = std::pair<PNDIS_SPIN_LOCK, KIRQL>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    HeldLocks() { entries_.reserve(4); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator find(PNDIS_SPIN_LOCK lock) {
        iterator it = LowerBound(lock);
        return it != entries_.end() && it->first == lock ? it : entries_.end();
    }
    std::size_t count(PNDIS_SPIN_LOCK lock) { return find(lock) != entries_.end() ? 1 : 0; }
    // The level recorded for `lock`, added when it is not held yet.
    KIRQL& operator[](PNDIS_SPIN_LOCK lock) {
        iterator it = LowerBound(lock);
        if (it == entries_.end() || it->first != lock) it = entries_.insert(it, Entry{lock, KIRQL{}});
        return it->second;
    }
    iterator erase(iterator it) { return entries_.erase(it); }

  private:
    iterator LowerBound(PNDIS_SPIN_LOCK lock) {
        return std::lower_bound(entries_.begin(), entries_.end(), lock,
                                [](const Entry& e, PNDIS_SPIN_LOCK l) { return std::less<>()(e.first, l); });
    }
    std::vector<Entry> entries_;
};

struct Processor {
    KIRQL irql = PASSIVE_LEVEL;
    int depth = 0;             // calls into the driver in progress
    bool in_dispatch = false;  // running deferred work (DPCs, timers)
    bool in_isr = false;       // running the ISR at device level
    HeldLocks held_locks;  // lock -> level before acquisition
    const void* serving = nullptr;  // the adapter (host block) the innermost driver call serves
    PNDIS_SPIN_LOCK spinning_on = nullptr;  // free-running: the spin lock it spins on
};

// The host's mutex in free-running mode: recursive for the thread that holds
// it, and released in full around driver code and the protocol's handlers.
class HostMutex {
  public:
    void lock();
    void unlock();
    // Releases every level this thread holds; returns how many.
    int ReleaseAll();
    void Restore(int levels);
    bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_PROCESSOR_H
