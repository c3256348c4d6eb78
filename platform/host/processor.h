// One simulated processor as the host runs the driver on it: the level it
// runs at, how deep it is in calls into the driver, whether it is running the
// ISR or deferred work, and the spin locks it holds with the level each was
// taken at. The host has one today; every rule that depends on where the
// driver runs reads it through Host::Cpu() (platform/host/dispatch.cpp).
#ifndef MIREL_PLATFORM_HOST_PROCESSOR_H
#define MIREL_PLATFORM_HOST_PROCESSOR_H

#include <map>

#include "platform/ndis.h"

namespace host {

struct Processor {
    KIRQL irql = PASSIVE_LEVEL;
    int depth = 0;             // calls into the driver in progress
    bool in_dispatch = false;  // running deferred work (DPCs, timers)
    bool in_isr = false;       // running the ISR at device level
    std::map<PNDIS_SPIN_LOCK, KIRQL> held_locks;  // lock -> level before acquisition
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_PROCESSOR_H
