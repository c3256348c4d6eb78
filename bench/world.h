// The world the benchmarks run in: one adapter joined to one access point,
// open or with WEP done by the driver, interrupt-driven or polled; the air
// keeps no capture and the controller a short trace, so that nothing the
// run keeps grows with it.
#ifndef MIREL_BENCH_WORLD_H
#define MIREL_BENCH_WORLD_H

#include <chrono>
#include <string>

#include "lab/joined_cell.h"

namespace bench {

using lab::kFarEnd;

struct World : lab::JoinedCell {
    World(bool host_wep, bool polled, std::size_t trace_limit = 4096) : lab::JoinedCell(Cell(host_wep, polled, trace_limit)) {}

    static lab::JoinedCellSetup Cell(bool host_wep, bool polled, std::size_t trace_limit) {
        lab::JoinedCellSetup cell;
        cell.host_wep = host_wep;
        cell.polled = polled;
        cell.trace_limit = trace_limit;
        return cell;
    }

    // An Ethernet II frame of `bytes` bytes in all, to or from the far end.
    wifi::Bytes Outbound(std::size_t bytes) const { return wifi::BuildEthernet(Frame(bytes, true)); }
    wifi::Ethernet Frame(std::size_t bytes, bool outbound) const {
        wifi::Ethernet e;
        e.destination = outbound ? kFarEnd : lab->card().StationAddress();
        e.source = outbound ? lab->card().StationAddress() : kFarEnd;
        e.type = 0x0800;
        e.payload.assign(bytes - 14, outbound ? 0x5A : 0xA5);
        return e;
    }
};

inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace bench

#endif  // MIREL_BENCH_WORLD_H
