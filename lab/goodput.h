// Saturated traffic through the whole world, measured in virtual time: one
// adapter joined to an access point, and either the protocol handing the
// driver more frames than the air can carry, or the access point sending to
// the station as fast as the medium lets it. The figure that matters is how
// close the frames come to the medium's theoretical maximum for frames of
// their size: whether the controller ever waits for the host.
#ifndef MIREL_LAB_GOODPUT_H
#define MIREL_LAB_GOODPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scheduler.h"

namespace lab {

struct GoodputSetup {
    bool host_wep = false;  // WEP done by the driver (40-bit keys); off: an open network
    bool polled = false;    // PollInDriver: fifty 1 ms timers instead of the interrupt
    // The station's TransmitRate keyword (1, 2, 4 or 8 for one rate; 15
    // lets the controller choose, which is 11 Mbit/s) and ShortPreamble.
    unsigned transmit_rate = 15;
    bool short_preamble = true;
    std::size_t frames = 2000;
    std::size_t payload = 1500;  // bytes of Ethernet payload per frame
    std::uint64_t seed = 1;      // the air's
};

struct GoodputResult {
    std::size_t frames = 0;       // frames that arrived (at the access point, or indicated)
    sim::Micros elapsed = 0;      // virtual time from the first frame offered to the last one's arrival
    std::size_t msdu = 0;         // bytes of frame body each took on the air (SNAP, IV and ICV included)
    double mbps = 0;              // Ethernet payload bits per virtual microsecond
    double frames_per_second = 0;
    double theoretical_fps = 0;   // one saturating station's maximum for that body, with no collisions
    double fraction = 0;          // frames_per_second / theoretical_fps
    double wall_seconds = 0;      // what the run cost in real time
    // Whether the controller ever waited for the host. Transmit: virtual
    // time during which the controller had nothing to send before the last
    // frame arrived. Receive: the most frames the controller held, received,
    // that the driver had not yet indicated.
    sim::Micros controller_waited = 0;
    std::size_t receive_backlog = 0;
    std::size_t violations = 0;   // verifier violations and controller protocol errors seen
    std::string error;            // non-empty when the run could not be made
};

// The protocol queues `frames` Ethernet frames through MiniportSendPackets
// (eight per call) at once; measured until the access point has them all.
GoodputResult SaturateTransmit(const GoodputSetup& setup);
// The access point queues `frames` frames for the station at once; measured
// until the driver has indicated them all.
GoodputResult SaturateReceive(const GoodputSetup& setup);

}  // namespace lab

#endif  // MIREL_LAB_GOODPUT_H
