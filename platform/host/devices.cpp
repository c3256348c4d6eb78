// Changing what answers at a place on the I/O bus while the driver runs: the
// benchmarks put a device there whose answers cost nothing, to time the
// driver's own work between its port accesses.
#include <stdexcept>

#include "platform/host/host_records.h"

namespace host {

sim::IoDevice* Host::ReplaceDevice(ULONG port_base, sim::IoDevice* device) {
    for (Device& d : devices_) {
        if (d.base == port_base) {
            sim::IoDevice* old = d.device;
            d.device = device;
            d.declined = false;
            return old;
        }
    }
    throw std::invalid_argument("no device at port " + Hex(port_base));
}

}  // namespace host
