// One adapter joined to one access point, as the goodput runs and the
// benchmarks want it: open or with 40-bit WEP done by the driver,
// interrupt-driven or polled, at a rate and preamble of the registry's
// choosing. The air keeps no capture, so that nothing a long run keeps grows
// with it.
#ifndef MIREL_LAB_JOINED_CELL_H
#define MIREL_LAB_JOINED_CELL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "air/access_point.h"
#include "lab/lab.h"

namespace lab {

struct JoinedCellSetup {
    bool host_wep = false;  // WEP done by the driver (40-bit keys); off: an open network
    bool polled = false;    // PollInDriver: fifty 1 ms timers instead of the interrupt
    // The TransmitRate keyword (1, 2, 4 or 8 for one rate; 15 lets the
    // controller choose, which is 11 Mbit/s) and ShortPreamble, for the
    // station and its access point alike; unset: the driver's defaults.
    std::optional<unsigned> transmit_rate;
    std::optional<bool> short_preamble;
    std::uint64_t air_seed = 1;
    std::optional<std::size_t> trace_limit;  // the controller's access trace; unset: its own
};

// Beyond the access point: where the cell's traffic comes from and goes to.
inline const wifi::Mac kFarEnd = {0x02, 0x00, 0x5E, 0x10, 0x77, 0x01};

struct JoinedCell {
    std::unique_ptr<Lab> lab;
    air::AccessPoint* ap = nullptr;
    int adapter = -1;
    air::TxVector tx;   // how the access point's data frames go on the air
    std::string error;  // why the adapter is not joined; empty when it is

    explicit JoinedCell(const JoinedCellSetup& setup);
    // Verifier violations and controller protocol errors so far.
    std::size_t Violations() const { return lab->Violations().size() + lab->card().ProtocolErrors().size(); }
};

}  // namespace lab

#endif  // MIREL_LAB_JOINED_CELL_H
