// Halt, shutdown and reset.
#include <gtest/gtest.h>

#include "driver/hw/hw.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

class HaltTest : public World {
  protected:
    wifi::Ethernet Frame() const { return FrameToAp(0x0800, 80, 0x21); }
    // Five packets: one taken by the controller (waiting for the event loop
    // to complete it), four waiting in the send queue.
    std::vector<host::PacketId> Backlog() {
        // With transmissions held, the controller never finishes the first packet, so the backlog
        // cannot drain and the other four stay queued behind it.
        card_->faults().hold_transmissions = true;
        auto ids = host_->Send(adapter_, std::vector<host::Bytes>(5, wifi::BuildEthernet(Frame())));
        EXPECT_NE(A()->SendDoneHead, nullptr);
        EXPECT_EQ(A()->SendQueueCount, 4u);
        return ids;
    }
};

TEST_F(HaltTest, HaltCompletesEveryPacketBeforeTheControllerIsDisabled) {
    StartConnected();
    auto ids = Backlog();
    bool port_enabled_at_every_completion = true;
    // The flag is ANDed at each completion, so a single completion after the port was disabled
    // leaves it false.
    host_->SetSendCompleteHandler(adapter_, [&](host::PacketId, NDIS_STATUS) {
        port_enabled_at_every_completion = port_enabled_at_every_completion && card_->PortEnabled();
    });
    Halt();
    EXPECT_TRUE(port_enabled_at_every_completion);
    EXPECT_EQ(host_->Packet(ids[0]).status, NDIS_STATUS_SUCCESS) << "taken by the controller";
    // Only the packet the controller had taken succeeds; the four still queued are failed rather
    // than sent.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(host_->Packet(ids[i]).status, NDIS_STATUS_FAILURE);
    // The verifier has checked that nothing is left; the controller is quiet.
    EXPECT_EQ(card_->InterruptMask(), 0);
    EXPECT_FALSE(card_->PortEnabled());
    EXPECT_EQ(host_->MemoryInUse(adapter_), 0u);
    EXPECT_EQ(host_->ArmedTimers(adapter_), 0u);
    EXPECT_FALSE(host_->InterruptRegistered(adapter_));
    EXPECT_FALSE(host_->ShutdownHandlerRegistered(adapter_));
    EXPECT_TRUE(host_->PortRanges(adapter_).empty());
}

TEST_F(HaltTest, HaltUndoesTheKindOfOperationThatWasStarted) {
    struct Case {
        const char* poll;
        std::size_t cancelled_poll_timers;
        bool deregisters_interrupt;
    } cases[] = {{"0", 0, true}, {"1", 50, false}};
    for (const Case& c : cases) {
        Reset();
        registry_.SetText("PollInDriver", c.poll);
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        // Clearing the log after Start keeps Start's own timer and interrupt calls out of the
        // counts.
        host_->ClearCallLog();
        Halt();
        std::size_t cancels = 0, deregistrations = 0;
        for (const auto& call : host_->CallLog()) {
            cancels += call == "NdisMCancelTimer" ? 1 : 0;
            deregistrations += call == "NdisMDeregisterInterrupt" ? 1 : 0;
        }
        EXPECT_EQ(cancels, 1 + c.cancelled_poll_timers) << "PollInDriver " << c.poll;
        EXPECT_EQ(deregistrations, c.deregisters_interrupt ? 1u : 0u) << "PollInDriver " << c.poll;
    }
}

TEST_F(HaltTest, ShutdownQuietsTheControllerCompletesEverythingAndFreesNothing) {
    StartConnected();
    auto ids = Backlog();
    // The mark limits the command list below to what Shutdown itself issues.
    std::size_t mark = Mark();
    host_->Shutdown(adapter_);
    EXPECT_EQ(host_->Packet(ids[0]).status, NDIS_STATUS_SUCCESS);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(host_->Packet(ids[i]).status, NDIS_STATUS_FAILURE);
    auto commands = Since(mark).Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, CMD_DISABLE);
    // Shutdown disables the controller and then leaves it in reset with an init command, and it
    // issues no third command.
    EXPECT_EQ(commands[1].code, CMD_INIT) << "left reset";
    EXPECT_EQ(card_->InterruptMask(), 0);
    EXPECT_EQ(host_->ArmedTimers(adapter_), 0u);
    // The adapter block is still allocated and the interrupt still registered: Shutdown quiets the
    // hardware but releases nothing.
    EXPECT_EQ(host_->MemoryInUse(adapter_), sizeof(ADAPTER)) << "nothing is freed";
    EXPECT_TRUE(host_->InterruptRegistered(adapter_));
    // Silent afterwards: no tick, no interrupt, no port access.
    std::uint64_t dpcs = host_->DpcCount(adapter_);
    ULONG ticks = A()->TickCount;
    std::size_t quiet = Mark();
    // Over a long run no DPC, tick or port access may happen.
    RunFor(3'000'000);
    EXPECT_EQ(host_->DpcCount(adapter_), dpcs);
    EXPECT_EQ(A()->TickCount, ticks);
    EXPECT_TRUE(Since(quiet).accesses.empty());
    // The hold is lifted so the card is not left holding transmissions.
    card_->faults().hold_transmissions = false;
}

TEST_F(HaltTest, ShutdownInPolledOperationStopsThePollTimers) {
    registry_.SetNumber("PollInDriver", 1);
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Fifty-one armed timers, the common one plus the fifty poll timers that Halt also cancels.
    EXPECT_EQ(host_->ArmedTimers(adapter_), 51u);
    host_->Shutdown(adapter_);
    EXPECT_EQ(host_->ArmedTimers(adapter_), 0u);
}

TEST_F(HaltTest, ResetReportsSuccessAndTouchesNothing) {
    StartConnected();
    Backlog();
    USHORT link = A()->LinkState;
    ULONG queued = A()->SendQueueCount;
    std::size_t mark = Mark();
    // AddressingReset holds values the driver would have to overwrite to set
    // it either way: they stay.
    for (BOOLEAN held : {BOOLEAN{TRUE}, BOOLEAN{FALSE}, BOOLEAN{0xA5}}) {
        BOOLEAN value = held;
        EXPECT_EQ(host_->Reset(adapter_, &value), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(value, held) << "AddressingReset is not written";
    }
    EXPECT_TRUE(Since(mark).accesses.empty()) << "the controller is not touched";
    EXPECT_EQ(A()->LinkState, link);
    EXPECT_EQ(A()->SendQueueCount, queued);
    card_->faults().hold_transmissions = false;
    // Releasing the held packet and running until none is outstanding lets the backlog finish,
    // showing Reset left it in place.
    card_->ReleaseHeldTransmissions();
    RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 1'000'000);
}

}  // namespace
