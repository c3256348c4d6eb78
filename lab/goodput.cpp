/*
 * Saturating runs in one joined cell. Each run builds a JoinedCell, offers every frame at once and
 * runs virtual time until all the frames have arrived or a timeout passes. Finish then turns the
 * frame count and the elapsed virtual time into rates and compares them with one station's
 * theoretical maximum. Setup failures are reported in `error` without measuring; after a timeout
 * the result is still filled from the frames that did arrive.
 */
#include "lab/goodput.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "air/dcf.h"
#include "lab/joined_cell.h"
#include "lab/lab.h"

namespace lab {

namespace {

// One station alone on the medium, always with a frame of `msdu` body bytes
// ready: DIFS, CWmin/2 slots on average, the frame, SIFS, the acknowledgement.
double TheoreticalFramesPerSecond(std::size_t msdu, const air::TxVector& tx) {
    // All terms are in microseconds, so 1e6 / per_frame is frames a second. The sum is DIFS, half
    // the minimum contention window in slots, the data frame (a 24-byte header, the body and the
    // FCS), SIFS and the acknowledgement.
    double per_frame = static_cast<double>(air::dcf::kDifs) + air::dcf::kCwMin / 2.0 * air::dcf::kSlot +
                       static_cast<double>(air::dcf::PpduTime(24 + msdu + air::dcf::kFcsBytes, tx)) +
                       static_cast<double>(air::dcf::kSifs) + static_cast<double>(air::dcf::AckTime(tx));
    return 1e6 / per_frame;
}

// The cell the goodput is measured in.
JoinedCellSetup CellOf(const GoodputSetup& setup) {
    JoinedCellSetup cell;
    cell.host_wep = setup.host_wep;
    cell.polled = setup.polled;
    cell.transmit_rate = setup.transmit_rate;
    cell.short_preamble = setup.short_preamble;
    cell.air_seed = setup.seed;
    return cell;
}

std::size_t BodyBytes(const GoodputSetup& setup) {
    // With the default 1500-byte payload the body is 1508 bytes, or 1516 under WEP.
    return 8 + setup.payload + (setup.host_wep ? 8 : 0);  // SNAP header; IV and ICV
}

void Finish(GoodputResult& r, const GoodputSetup& setup, const air::TxVector& tx, double wall) {
    r.msdu = BodyBytes(setup);
    r.wall_seconds = wall;
    // When no virtual time elapsed, every rate stays at zero instead of dividing by zero.
    if (r.elapsed == 0) return;
    r.frames_per_second = static_cast<double>(r.frames) * 1e6 / static_cast<double>(r.elapsed);
    // Bits per microsecond is Mbit/s: 2000 frames of 1500 bytes in 4,000,000 µs give 24,000,000 /
    // 4,000,000 = 6.
    r.mbps = static_cast<double>(r.frames * setup.payload * 8) / static_cast<double>(r.elapsed);
    r.theoretical_fps = TheoreticalFramesPerSecond(r.msdu, tx);
    r.fraction = r.frames_per_second / r.theoretical_fps;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

GoodputResult SaturateTransmit(const GoodputSetup& setup) {
    GoodputResult r;
    JoinedCell rig(CellOf(setup));
    if (!rig.error.empty()) {
        r.error = rig.error;
        return r;
    }
    wifi::Ethernet e;
    e.destination = kFarEnd;
    e.source = rig.lab->card().StationAddress();
    e.type = 0x0800;
    e.payload.assign(setup.payload, 0x5A);
    const wifi::Bytes frame = wifi::BuildEthernet(e);
    auto wall = std::chrono::steady_clock::now();
    sim::Micros start = rig.lab->scheduler().Now();
    // Up to eight frames per call: 2000 frames take 250 calls, and 2001 take 251, with one frame
    // in the last call.
    for (std::size_t sent = 0; sent < setup.frames;) {
        std::size_t n = std::min<std::size_t>(8, setup.frames - sent);
        rig.lab->host().Send(rig.adapter, std::vector<wifi::Bytes>(n, frame));
        sent += n;
    }
    // The last frame arrives while the controller still holds it (its
    // acknowledgement follows): whatever time the controller spent with
    // nothing to send until then, it spent waiting for the host.
    const int radio = rig.lab->card().RadioId();
    const sim::Micros waited_before = rig.lab->air().Stats(radio).nothing_queued;
    bool all = rig.lab->RunUntil([&] { return rig.ap->Received().size() >= setup.frames; },
                                 static_cast<sim::Micros>(setup.frames) * 100'000);
    r.controller_waited = rig.lab->air().Stats(radio).nothing_queued - waited_before;
    r.frames = rig.ap->Received().size();
    r.elapsed = rig.lab->scheduler().Now() - start;
    if (!all) r.error = "only " + std::to_string(r.frames) + " of " + std::to_string(setup.frames) + " frames arrived";
    r.violations = rig.Violations();
    Finish(r, setup, rig.tx, Since(wall));
    return r;
}

GoodputResult SaturateReceive(const GoodputSetup& setup) {
    GoodputResult r;
    JoinedCell rig(CellOf(setup));
    if (!rig.error.empty()) {
        r.error = rig.error;
        return r;
    }
    std::size_t indicated = 0;
    rig.lab->host().SetReceiveHandler(rig.adapter, [&](host::ReceiveContext& rc) {
        // Only indications of exactly `payload` bytes are counted, so other packets the driver
        // indicates during the run do not count.
        if (rc.packet_size() == setup.payload) ++indicated;
    });
    wifi::Ethernet e;
    e.destination = rig.lab->card().StationAddress();
    e.source = kFarEnd;
    e.type = 0x0800;
    e.payload.assign(setup.payload, 0xA5);
    auto wall = std::chrono::steady_clock::now();
    sim::Micros start = rig.lab->scheduler().Now();
    for (std::size_t i = 0; i < setup.frames; ++i) rig.ap->SendEthernet(e);
    // The card's count before the run. The difference from it below is what the card has received
    // since, so `held` is the number of frames received but not yet indicated.
    const std::uint64_t received_before = rig.lab->card().Counters().received;
    bool all = rig.lab->RunUntil(
        [&] {
            std::size_t held = static_cast<std::size_t>(rig.lab->card().Counters().received - received_before) - indicated;
            // Updated each time the condition is tested, so the result is the largest backlog seen
            // at those points.
            r.receive_backlog = std::max(r.receive_backlog, held);
            return indicated >= setup.frames;
        },
        static_cast<sim::Micros>(setup.frames) * 100'000);
    r.frames = indicated;
    r.elapsed = rig.lab->scheduler().Now() - start;
    if (!all) r.error = "only " + std::to_string(indicated) + " of " + std::to_string(setup.frames) + " frames were indicated";
    r.violations = rig.Violations();
    Finish(r, setup, rig.tx, Since(wall));
    return r;
}

}  // namespace lab
