// A long run keeps what a short one keeps: the records the host, the
// controller model and the access point's stack keep of every frame, every
// command and every interrupt stay bounded however many frames go by, while
// what the tests read of them (recent packets, recent commands with their
// results, recent ISR calls) is still there.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "card/host_interface.h"
#include "card/radio_mac.h"
#include "lab/joined_cell.h"

namespace {

struct Run {
    const char* name;
    bool polled;
};

class LongRun : public ::testing::TestWithParam<Run> {};

// Frames both ways in batches, each batch cleared by the caller as a long
// run clears what it has checked (the access point's frames, the
// indications): what remains is the simulator's own bookkeeping.
TEST_P(LongRun, RecordsStayBoundedOverTenThousandFramesEachWay) {
    lab::JoinedCellSetup setup;
    setup.host_wep = true;
    setup.polled = GetParam().polled;
    setup.trace_limit = 256;
    lab::JoinedCell cell(setup);
    ASSERT_EQ(cell.error, "");
    host::Host& host = cell.lab->host();
    card::Controller& card = cell.lab->card();
    std::size_t indicated = 0;
    host.SetReceiveHandler(cell.adapter, [&](host::ReceiveContext&) { ++indicated; });

    // Up to the access point itself, so that its own stack takes each frame;
    // down from beyond it.
    wifi::Ethernet out;
    out.destination = cell.ap->Address();
    out.source = card.StationAddress();
    out.type = 0x0800;
    out.payload.assign(200, 0x5A);
    wifi::Ethernet in = out;
    in.destination = card.StationAddress();
    in.source = lab::kFarEnd;
    const wifi::Bytes out_bytes = wifi::BuildEthernet(out);

    constexpr std::size_t kFrames = 10'000, kBatch = 16;
    const std::uint64_t commands_before = card.CommandCount();
    std::vector<host::PacketId> first_ids, last_ids;
    for (std::size_t done = 0; done < kFrames; done += kBatch) {
        last_ids = host.Send(cell.adapter, std::vector<wifi::Bytes>(kBatch, out_bytes));
        if (first_ids.empty()) first_ids = last_ids;
        indicated = 0;
        for (std::size_t i = 0; i < kBatch; ++i) cell.ap->SendEthernet(in);
        ASSERT_TRUE(cell.lab->RunUntil(
            [&] { return cell.ap->Received().size() >= kBatch && indicated >= kBatch && host.OutstandingPackets(cell.adapter) == 0; },
            2'000'000))
            << "batch at frame " << done;
        cell.ap->ClearReceived();
        host.ClearIndications(cell.adapter);
    }
    ASSERT_EQ(cell.Violations(), 0u);

    // The packets: the retained completed ones and nothing older.
    EXPECT_LE(host.PacketRecords(), 4096u + kBatch);
    EXPECT_THROW(host.Packet(first_ids.front()), std::out_of_range);
    EXPECT_EQ(host.Packet(last_ids.back()).completions, 1u);
    EXPECT_EQ(host.Packet(last_ids.back()).status, NDIS_STATUS_SUCCESS);

    // The controller's command log: the recent commands, each with its result.
    EXPECT_GE(card.CommandCount() - commands_before, kFrames);
    EXPECT_LE(card.Commands().size(), 2 * card::HostInterface::kCommandsKept);
    ASSERT_FALSE(card.Commands().empty());
    EXPECT_NE(card.Commands().back().result, 0xFFFF) << "the last command's result reached its record";
    EXPECT_LE(card.TransmittedFids().size(), 2 * card::RadioMac::kTransmitsKept);
    EXPECT_LE(card.Trace().size(), 256u);

    // The access point's stack, which nobody clears in a long run.
    EXPECT_LE(cell.ap->endpoint().Received().size(), 2 * net::Endpoint::kReceivedKept);

    // The ISR calls of an interrupt-driven adapter: the recent ones, and the count of all.
    if (!GetParam().polled) {
        EXPECT_GE(host.IsrCallCount(cell.adapter), kFrames);
        EXPECT_LE(host.IsrCalls(cell.adapter).size(), 2 * 4096u);
        EXPECT_TRUE(host.IsrCalls(cell.adapter).back().recognized);
    }
}

INSTANTIATE_TEST_SUITE_P(Serviced, LongRun, ::testing::Values(Run{"interrupt", false}, Run{"polled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
