// What the two files of the processors share and nobody else needs: a
// context's worker thread, and a lock adaptor for condition variables.
#ifndef MIREL_PLATFORM_HOST_PROCESSORS_INTERNAL_H
#define MIREL_PLATFORM_HOST_PROCESSORS_INTERNAL_H

#include <atomic>
#include <semaphore>
#include <thread>

#include "platform/host/processors.h"

namespace host {

// The thread a context runs on; kept for the next context once it is done.
struct Worker {
    std::thread thread;
    std::binary_semaphore go{0};
    std::atomic<ExecContext*> context{nullptr};
    std::atomic<bool> quit{false};
};

// Lets a condition variable wait with every level of the host's mutex given up.
class WholeLock {
  public:
    explicit WholeLock(HostMutex& m) : m_(m) {}
    void unlock() { levels_ = m_.ReleaseAll(); }
    void lock() { m_.Restore(levels_); }

  private:
    HostMutex& m_;
    int levels_ = 0;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_PROCESSORS_INTERNAL_H
