// Port accesses per frame, counted by the controller model, against the
// words that must cross the 16-bit port: the 30-word descriptor and the
// frame's data words (the floor). Every access above the floor is counted
// by what it is for (see kLegend), for 60-, 576- and 1514-byte Ethernet
// frames, open and with host WEP, transmit and receive, interrupt-driven.
// A frame's count is the fewest seen over several frames, so that a beacon
// or a timer falling inside one frame's window does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "bench/world.h"
#include "card/registers.h"

namespace {

const char* const kLegend =
    "Port accesses above the floor (descriptor + data words), per frame:\n"
    "  desc_again    receive: the descriptor is read once to learn the data length, then again\n"
    "                at the head of the whole frame (every path transfer starts at offset 0)\n"
    "  card_present  reads of the card-present signature: the send handler, the send pump,\n"
    "                the event loop on each pass\n"
    "  event_status  reads of the event status: the interrupt handler, and the event loop,\n"
    "                which re-reads it until no event is left\n"
    "  event_ack     acknowledgement writes, one per event serviced (receive, transmit,\n"
    "                buffer hand-back, command)\n"
    "  int_mask      interrupt-enable writes: masked and restored by the send handler and\n"
    "                around the event loop\n"
    "  path_setup    select and offset writes and the busy poll of the offset register\n"
    "  command       the transmit command: parameter, command, its completion status\n"
    "  frame_ids     the received frame's, the handed-back buffer's, the completed frame's id\n";

struct Count {
    std::size_t total = 0, data = 0;
    std::map<std::string, std::size_t> by_kind;
};

Count Classify(const card::AccessTrace& trace) {
    namespace reg = card::reg;
    Count c;
    for (const card::PortAccess& a : trace) {
        ++c.total;
        std::string kind;
        switch (a.offset) {
            case reg::kData0:
            case reg::kData1: ++c.data; continue;
            case reg::kSwSupport0: kind = "card_present"; break;
            case reg::kEventStatus: kind = "event_status"; break;
            case reg::kEventAck: kind = "event_ack"; break;
            case reg::kIntEnable: kind = "int_mask"; break;
            case reg::kSelect0:
            case reg::kSelect1:
            case reg::kOffset0:
            case reg::kOffset1: kind = "path_setup"; break;
            case reg::kCommand:
            case reg::kParam0:
            case reg::kParam1:
            case reg::kParam2:
            case reg::kStatus:
            case reg::kResp0:
            case reg::kResp1:
            case reg::kResp2: kind = "command"; break;
            case reg::kRxFid:
            case reg::kAllocFid:
            case reg::kTxComplFid:
            case reg::kInfoFid: kind = "frame_ids"; break;
            default: kind = "other"; break;
        }
        ++c.by_kind[kind];
    }
    return c;
}

void PortAccesses(benchmark::State& state, bool transmit) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const bool wep = state.range(1) != 0;
    bench::World w(wep, false, 1 << 16);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::size_t indicated = 0;
    w.lab->host().SetReceiveHandler(w.adapter, [&](host::ReceiveContext&) { ++indicated; });
    const wifi::Bytes out = w.Outbound(bytes);
    const wifi::Ethernet in = w.Frame(bytes, false);
    Count best;
    best.total = ~std::size_t{0};
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < 12 && ok; ++i) {
            w.lab->card().ClearTrace();
            if (transmit) {
                w.ap->ClearReceived();
                w.lab->host().Send(w.adapter, {out});
                ok = w.lab->RunUntil([&] { return !w.ap->Received().empty(); }, 1'000'000);
            } else {
                indicated = 0;
                w.ap->SendEthernet(in);
                ok = w.lab->RunUntil([&] { return indicated != 0; }, 1'000'000);
            }
            w.lab->RunFor(3'000);  // the hand-back and completion events are serviced
            Count c = Classify(w.lab->card().Trace());
            if (c.total < best.total) best = c;
        }
    }
    if (!ok || w.Violations() != 0) {
        state.SkipWithError(ok ? "violations" : "the frame did not arrive");
        return;
    }
    // Data bytes after the descriptor: SNAP header (8) in place of the
    // Ethernet header (14), and the IV header and ICV (8) with host WEP.
    const std::size_t n = bytes - 6 + (wep ? 8 : 0);
    const std::size_t floor = 30 + (n + 1) / 2;
    state.counters["accesses"] = static_cast<double>(best.total);
    state.counters["floor"] = static_cast<double>(floor);
    state.counters["above"] = static_cast<double>(best.total) - static_cast<double>(floor);
    state.counters["ratio"] = static_cast<double>(best.total) / static_cast<double>(floor);
    if (!transmit) state.counters["desc_again"] = static_cast<double>(best.data) - static_cast<double>(floor);
    for (const auto& [kind, count] : best.by_kind) state.counters[kind] = static_cast<double>(count);
    state.SetLabel(std::string(transmit ? "transmit " : "receive ") + std::to_string(bytes) + " bytes, " +
                   (wep ? "host WEP" : "open"));
}
BENCHMARK_CAPTURE(PortAccesses, transmit, true)
    ->Name("Ports/Transmit")
    ->ArgsProduct({{60, 576, 1514}, {0, 1}})
    ->ArgNames({"bytes", "wep"})
    ->Iterations(1);
BENCHMARK_CAPTURE(PortAccesses, receive, false)
    ->Name("Ports/Receive")
    ->ArgsProduct({{60, 576, 1514}, {0, 1}})
    ->ArgNames({"bytes", "wep"})
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    std::fputs(kLegend, stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
