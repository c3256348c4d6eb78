// Carries Ethernet frames between a port (a Linux TAP interface) and the
// driver of one lab station, as the station's protocol side.
//
// Towards the driver: every frame read from the port goes through
// MiniportSendPackets, one packet a frame, as the protocol's own send (so
// that its completion is counted and a packet never completed shows as
// lost). A frame longer than the adapter's largest frame
// (OID_GEN_MAXIMUM_TOTAL_SIZE) or shorter than an Ethernet header is not
// handed over, as NDIS hands a miniport nothing of the kind; it is counted.
// While `max_outstanding` packets wait for their completion the bridge reads
// nothing more, so that a sender faster than the air fills the kernel's
// queue (which drops, as a real interface's does) instead of the driver's.
//
// Towards the port: every frame the driver indicates, taken as the protocol
// takes it (header and lookahead, then MiniportTransferData for the rest),
// is written whole; one whose transfer fell short is not written (counted).
// A write the port cannot take (its interface down, its queue full) drops
// the frame and is counted.
//
// The protocol keeps nothing it takes (KeepReceived(false)) and, having no
// IPv4 address of its own, answers nothing: the stack behind the port does.
#ifndef MIREL_LAB_TAP_BRIDGE_H
#define MIREL_LAB_TAP_BRIDGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lab/lab.h"
#include "lab/tap/port.h"

namespace lab::tap {

struct BridgeCounts {
    // port -> driver
    std::uint64_t read = 0;       // frames read from the port
    std::uint64_t sent = 0;       // handed to MiniportSendPackets
    std::uint64_t too_long = 0;   // longer than the adapter's largest frame: not sent
    std::uint64_t too_short = 0;  // shorter than an Ethernet header: not sent
    // driver -> port
    std::uint64_t indicated = 0;       // frames the driver indicated
    std::uint64_t written = 0;         // written to the port
    std::uint64_t short_transfer = 0;  // MiniportTransferData fell short: not written
    std::uint64_t port_down = 0;       // the port took nothing (interface down)
    std::uint64_t port_busy = 0;       // the port's queue was full
};

class Bridge {
  public:
    static constexpr std::size_t kMaxOutstanding = 64;

    // `station` must be running with a protocol bound.
    Bridge(Station& station, EthernetPort& port, std::size_t max_outstanding = kMaxOutstanding);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Reads up to `budget` frames from the port, while the driver may take
    // more, and sends each. Returns the frames read; a broken port stops
    // the bridge (Failed()).
    std::size_t Pump(std::size_t budget = 64);
    // Whether the driver may take another packet now.
    bool CanTake() const;

    const BridgeCounts& counts() const { return counts_; }
    // The adapter's largest frame, as OID_GEN_MAXIMUM_TOTAL_SIZE answered.
    std::size_t MaxFrame() const { return max_frame_; }
    // "" or how the port broke.
    const std::string& Failed() const { return failed_; }

  private:
    void Indicated(const ReceivedFrame& frame);

    Station& station_;
    EthernetPort& port_;
    std::size_t max_outstanding_;
    std::size_t max_frame_ = 1514;
    BridgeCounts counts_;
    std::string failed_;
};

}  // namespace lab::tap

#endif  // MIREL_LAB_TAP_BRIDGE_H
