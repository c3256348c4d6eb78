// Load and unload: the adapter is initialized and halted over and over,
// interrupt-driven and polled, with traffic both ways in between. Each halt
// gives everything back and leaves the controller quiet; nothing grows from
// one cycle to the next; every packet is completed exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/conformance/report.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

class LoadUnload : public World {};

TEST_F(LoadUnload, CyclesLeaveNothingBehindAndTheControllerQuiet) {
    // A thousand cycles per mode in a full run (MIREL_CONFORMANCE_FULL=1, some
    // 15 s); `make test` runs 250, and 50 in the sanitizer build.
    const int cycles = conformance::FullRun() ? 1000 : conformance::SanitizerBuild() ? 50 : 250;
    conformance::Stopwatch watch;
    std::vector<std::string> lines;
    std::size_t total_cycles = 0, frames_out = 0, frames_in = 0;
    for (bool polled : {false, true}) {
        const char* mode = polled ? "polled" : "interrupt";
        Reset();
        registry_.SetNumber("PollInDriver", polled ? 1 : 0);
        air::AccessPoint& ap = AddPeer({});
        registry_.SetText("ESSID", ap.config().ssid);
        Build();
        ASSERT_EQ(lab_.LoadDriver(), NDIS_STATUS_SUCCESS);
        card_->SetTraceLimit(4096);
        lab_.options().registry = registry_;
        adapter_ = lab_.AddAdapter();
        std::size_t host_memory_after_first = 0;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE(std::string(mode) + " cycle " + std::to_string(cycle));
            ASSERT_EQ(lab_.Initialize(adapter_), NDIS_STATUS_SUCCESS);
            ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 3'000'000));
            // Traffic: two frames out, one in.
            ap.ClearReceived();
            host_->ClearIndications(adapter_);
            auto out1 = FrameToAp(0x0800, 100 + cycle % 400, static_cast<std::uint8_t>(cycle));
            auto out2 = FrameToAp(0x88B5, 28, 0xA5);  // short: the driver pads nothing
            Send(out1, {7, 0, 50, static_cast<UINT>(14 + out1.payload.size() - 57)});
            Send(out2);
            wifi::Ethernet in;
            in.destination = StationMac();
            in.source = ap.config().address;
            in.type = 0x0800;
            in.payload.assign(64 + cycle % 700, static_cast<std::uint8_t>(cycle * 7));
            ap.SendEthernet(in);
            // What the access point hands its network, without the driver's own
            // management frames.
            auto data_at_ap = [&] {
                std::vector<wifi::Bytes> frames;
                for (const auto& f : ap.Received()) {
                    if (f.type == 0x0800 || f.type == 0x88B5) frames.push_back(wifi::BuildEthernet(f));
                }
                return frames;
            };
            bool done = RunUntil([&] {
                return host_->OutstandingPackets(adapter_) == 0 && data_at_ap().size() >= 2 &&
                       !host_->Indications(adapter_).empty();
            }, 1'000'000);
            ASSERT_TRUE(done);
            frames_out += 2;
            ++frames_in;
            EXPECT_EQ(data_at_ap(), (std::vector<wifi::Bytes>{wifi::BuildEthernet(out1), wifi::BuildEthernet(out2)}));
            auto indicated = Indicated();
            EXPECT_EQ(wifi::BuildEthernet(indicated.back()), wifi::BuildEthernet(in));
            ASSERT_EQ(indicated.size(), 1u);
            // A packet left queued for halt to fail now and then.
            if (cycle % 3 == 2) Send(FrameToAp(0x0800, 60, 1));
            lab_.Halt(adapter_);
            ASSERT_EQ(host_->OutstandingPackets(adapter_), 0u) << "halt completed every packet";
            ASSERT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
            ASSERT_EQ(host_->Timers(adapter_).size(), 0u) << "no timer record outlives the Adapter";
            ASSERT_EQ(card_->InterruptMask(), 0u) << "the controller's events are masked";
            ASSERT_FALSE(card_->PortEnabled());
            ASSERT_TRUE(card_->ProtocolErrors().empty()) << card_->ProtocolErrors().front();
            // The host's own memory (all adapters, and none) does not grow.
            std::size_t host_memory = host_->MemoryInUse(-1) + host_->MemoryInUse(adapter_);
            if (cycle == 0) host_memory_after_first = host_memory;
            ASSERT_EQ(host_memory, host_memory_after_first);
            ++total_cycles;
            if (HasFatalFailure()) return;
        }
        lines.push_back(std::string(mode) + ": " + std::to_string(cycles) + " Initialize/Halt cycles");
    }
    lines.push_back("Load/unload cycles: " + std::to_string(total_cycles) + "; frames sent " +
                    std::to_string(frames_out) + ", received " + std::to_string(frames_in) + "; wall time " +
                    std::to_string(watch.Seconds()) + " s.");
    conformance::WriteReport("load_unload", lines);
}

}  // namespace
