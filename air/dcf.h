// What the 802.11b air charges for a frame: the PHY's times (DSSS at 1 and
// 2 Mbit/s, CCK at 5.5 and 11 Mbit/s, long and short PLCP preambles) and the
// distributed coordination function's (interframe spaces, slots, contention
// window, acknowledgement, retry limit). air::Air (air/air.h) runs the
// coordination function with these figures.
#ifndef MIREL_AIR_DCF_H
#define MIREL_AIR_DCF_H

#include <cstddef>
#include <cstdint>

#include "sim/scheduler.h"

namespace air {

using sim::Micros;

// How a frame is sent: its data rate and its PLCP preamble. The short
// preamble does not exist at 1 Mbit/s: a frame at that rate always carries
// the long one.
struct TxVector {
    unsigned rate_kbps = 2000;  // 1000, 2000, 5500 or 11000
    bool short_preamble = false;
};

namespace dcf {

constexpr Micros kSlot = 20;
constexpr Micros kSifs = 10;
constexpr Micros kDifs = kSifs + 2 * kSlot;  // 50
constexpr unsigned kCwMin = 31;
constexpr unsigned kCwMax = 1023;
// Transmissions of one frame before it is given up (the short retry limit:
// no frame here is long enough for RTS/CTS).
constexpr unsigned kRetryLimit = 7;

constexpr Micros kLongPlcp = 192;   // 144 us preamble + 48 us PLCP header, at 1 Mbit/s
constexpr Micros kShortPlcp = 96;   // 72 us preamble at 1 Mbit/s + 24 us header at 2 Mbit/s
constexpr std::size_t kFcsBytes = 4;
constexpr std::size_t kAckBytes = 14;  // frame control, duration, receiver address, FCS

// The basic rate set of the BSS: control responses go at the highest of
// these that is not faster than the frame they answer.
constexpr unsigned kBasicRatesKbps[] = {1000, 2000};

// The PLCP preamble and header in front of a frame sent with `tx`.
Micros Plcp(const TxVector& tx);
// Time on the air of an MPDU of `bytes` (FCS included) sent with `tx`: the
// PLCP, then the bits at the data rate, rounded up to the microsecond as the
// PLCP length field counts them.
Micros PpduTime(std::size_t bytes, const TxVector& tx);
// The acknowledgement of a frame sent with `tx`: at the highest basic rate
// not above its rate, with the same preamble.
TxVector AckVector(const TxVector& tx);
Micros AckTime(const TxVector& tx);
// How long a sender waits for an acknowledgement after its frame ended:
// SIFS, a slot, and the time the PHY takes to announce a frame's start.
Micros AckTimeout(const TxVector& tx);
// The space a station leaves after a frame it could not decode (a
// collision): room for the acknowledgement it may not have heard, sent at
// the lowest rate with the long preamble.
Micros Eifs();

}  // namespace dcf

}  // namespace air

#endif  // MIREL_AIR_DCF_H
