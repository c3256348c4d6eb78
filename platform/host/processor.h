// One simulated processor as the host runs the driver on it: the level it
// runs at, how deep it is in calls into the driver, whether it is running the
// ISR or deferred work, and the spin locks it holds with the level each was
// taken at. In serial mode the host has one; in the multi-processor modes
// every execution context has its own (processors.h). Every rule that depends
// on where the driver runs reads it through Host::Cpu()
// (platform/host/dispatch.cpp).
#ifndef MIREL_PLATFORM_HOST_PROCESSOR_H
#define MIREL_PLATFORM_HOST_PROCESSOR_H

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ndis.h"

namespace host {

struct Processor {
    KIRQL irql = PASSIVE_LEVEL;
    int depth = 0;             // calls into the driver in progress
    bool in_dispatch = false;  // running deferred work (DPCs, timers)
    bool in_isr = false;       // running the ISR at device level
    std::map<PNDIS_SPIN_LOCK, KIRQL> held_locks;  // lock -> level before acquisition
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
