// Fixed pieces of work whose instruction counts the callgrind guard keeps
// (scripts/callgrind_guard.sh): the world is built first, outside the count,
// then MeasuredWork runs one of
//   transmit        40 1514-byte frames with host WEP, protocol to access point
//   receive         40 1514-byte frames with host WEP, access point to protocol
//   idle-interrupt  one virtual second of an associated, interrupt-driven adapter
//   idle-polled     one virtual second of the same adapter polled
//   transmit-polled, receive-polled   the first two with the adapter polled
// and only MeasuredWork is counted (--toggle-collect). Exits non-zero when
// the work did not happen, so that a count of a broken run is never kept.
// MIREL_PATHS_VERBOSE=1 prints the virtual time the work took and how many
// timer firings the host replayed (platform/host/idle_replay.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/world.h"

namespace {

constexpr std::size_t kFrames = 40;

__attribute__((noinline)) bool MeasuredWork(bench::World& w, const char* what, std::size_t& indicated) {
    if (std::strncmp(what, "transmit", 8) == 0) {
        const wifi::Bytes out = w.Outbound(1514);
        for (std::size_t i = 0; i < kFrames; i += 8) w.lab->host().Send(w.adapter, std::vector<wifi::Bytes>(8, out));
        return w.lab->RunUntil([&] { return w.ap->Received().size() >= kFrames; }, 5'000'000);
    }
    if (std::strncmp(what, "receive", 7) == 0) {
        const wifi::Ethernet in = w.Frame(1514, false);
        for (std::size_t i = 0; i < kFrames; ++i) w.ap->SendEthernet(in);
        return w.lab->RunUntil([&] { return indicated >= kFrames; }, 5'000'000);
    }
    w.lab->RunFor(1'000'000);
    return w.lab->MediaConnected(w.adapter);
}

}  // namespace

int main(int argc, char** argv) {
    const char* what = argc == 2 ? argv[1] : "";
    const char* const kinds[] = {"transmit", "receive", "idle-interrupt", "idle-polled", "transmit-polled", "receive-polled"};
    bool known = false;
    for (const char* k : kinds) known = known || std::strcmp(what, k) == 0;
    if (!known) {
        std::fprintf(stderr, "usage: callgrind_paths transmit|receive|idle-interrupt|idle-polled|transmit-polled|receive-polled\n");
        return 2;
    }
    const bool idle = std::strncmp(what, "idle", 4) == 0;
    const bool polled = std::strstr(what, "polled") != nullptr;
    bench::World w(!idle, polled, 64);
    if (!w.error.empty()) {
        std::fprintf(stderr, "callgrind_paths: %s\n", w.error.c_str());
        return 1;
    }
    std::size_t indicated = 0;
    w.lab->host().SetReceiveHandler(w.adapter, [&](host::ReceiveContext& rc) {
        if (rc.packet_size() == 1500) ++indicated;
    });
    const auto v0 = w.lab->scheduler().Now();
    const auto r0 = w.lab->host().ReplayedFirings();
    const bool ok = MeasuredWork(w, what, indicated);
    if (std::getenv("MIREL_PATHS_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s: %.1f virtual ms, %llu timer firings replayed\n", what,
                     static_cast<double>(w.lab->scheduler().Now() - v0) / 1000.0,
                     static_cast<unsigned long long>(w.lab->host().ReplayedFirings() - r0));
    }
    if (!ok || w.Violations() != 0) {
        std::fprintf(stderr, "callgrind_paths: %s did not complete cleanly\n", what);
        return 1;
    }
    return 0;
}
