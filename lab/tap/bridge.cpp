/*
 * Joins an EthernetPort to a station's bound Protocol in both directions. Pump reads frames from
 * the port while CanTake allows and sends each through the protocol; the protocol's on_receive,
 * set in the constructor, brings each indicated frame to Indicated, which writes it to the port. A
 * port failure on either side latches failed_, after which nothing more is read or written.
 */
#include "lab/tap/bridge.h"

#include <cstring>

namespace lab::tap {

namespace {
constexpr std::size_t kEthernetHeader = 14;
}

Bridge::Bridge(Station& station, EthernetPort& port, std::size_t max_outstanding)
    : station_(station), port_(port), max_outstanding_(max_outstanding) {
    Protocol& protocol = station_.protocol();
    // The answer replaces the default 1514 only when the query succeeds with at least four bytes;
    // otherwise frames of up to 1514 bytes pass.
    host::QueryResult q = station_.Query(OID_GEN_MAXIMUM_TOTAL_SIZE, 4);
    if (q.status == NDIS_STATUS_SUCCESS && q.data.size() >= 4) {
        ULONG size = 0;
        std::memcpy(&size, q.data.data(), 4);
        max_frame_ = size;
    }
    // The protocol keeps no new frames, and those it kept before are dropped, so memory does not
    // grow with the traffic.
    protocol.KeepReceived(false);
    protocol.ClearReceived();
    protocol.on_receive = [this](const ReceivedFrame& frame) { Indicated(frame); };
}

Bridge::~Bridge() {
    // The hook captures this, so it is removed, but only if the protocol still exists.
    if (Protocol* p = station_.FindProtocol()) p->on_receive = nullptr;
}

bool Bridge::CanTake() const {
    const Protocol* p = station_.FindProtocol();
    // Reading stops for good after a port failure, and pauses while the station is not running or
    // while max_outstanding_ packets await completion.
    return failed_.empty() && p != nullptr && station_.Running() && p->PacketsOutstanding() < max_outstanding_;
}

std::size_t Bridge::Pump(std::size_t budget) {
    std::size_t taken = 0;
    wifi::Bytes frame;
    while (taken < budget && CanTake()) {
        ReadResult r = port_.Read(frame);
        if (r == ReadResult::kNothing) break;
        if (r == ReadResult::kFailed) {
            failed_ = port_.LastError();
            break;
        }
        // Frames that are dropped below still count toward the budget and the return value.
        ++taken;
        ++counts_.read;
        if (frame.size() > max_frame_) {
            ++counts_.too_long;
            continue;
        }
        auto ethernet = wifi::ParseEthernet(frame);
        if (frame.size() < kEthernetHeader || !ethernet) {
            ++counts_.too_short;
            continue;
        }
        ++counts_.sent;
        station_.protocol().Send(*ethernet);
    }
    return taken;
}

void Bridge::Indicated(const ReceivedFrame& frame) {
    ++counts_.indicated;
    // Short transfers are counted even after a failure, because this test comes before the failed_
    // check.
    if (!frame.complete) {
        ++counts_.short_transfer;
        return;
    }
    if (!failed_.empty()) return;
    switch (port_.Write(frame.frame)) {
        case WriteResult::kWritten: ++counts_.written; break;
        case WriteResult::kDown: ++counts_.port_down; break;
        case WriteResult::kBusy: ++counts_.port_busy; break;
        case WriteResult::kFailed: failed_ = port_.LastError(); break;
    }
}

}  // namespace lab::tap
