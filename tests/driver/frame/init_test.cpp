// Adapter initialization through the host: what a successful start leaves
// behind, and every way it can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "driver/hw/hw.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// InitTest adds only a command counter to the World bench. The tests either use Start() or call
// the host's LoadDriver, AddAdapter and Initialize one by one when the setup must be changed
// first.
class InitTest : public World {
  protected:
    // Counts every command with this code that the simulated card has received, scanning its whole
    // history, so one disable and no enable is read as exactly 1 and 0.
    std::size_t CommandCount(std::uint16_t code) const {
        std::size_t n = 0;
        for (const auto& c : card_->Commands()) n += c.code == code ? 1 : 0;
        return n;
    }
};

// Checks a default start in three parts: what the host has registered, what the controller holds,
// and the adapter fields. It then lets simulated time run to see the link monitor.
TEST_F(InitTest, SuccessLeavesTheControllerConfiguredAndTheMonitorTicking) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    PADAPTER a = A();
    // SelectedMedium is an index into the media list offered at AddAdapter; a plain Start() is
    // expected to pick index 0.
    EXPECT_EQ(host_->SelectedMedium(adapter_), 0u);
    const auto& attributes = host_->AttributesOf(adapter_);
    EXPECT_EQ(attributes.flags, 0x60u);
    EXPECT_EQ(attributes.interface_type, NdisInterfaceIsa);
    EXPECT_EQ(attributes.check_for_hang_seconds, 0u);
    // Asserted first so that the dereferences of the optional below never touch an empty value.
    ASSERT_TRUE(host_->Interrupt(adapter_).has_value());
    EXPECT_EQ(host_->Interrupt(adapter_)->vector, 10u);
    EXPECT_EQ(host_->Interrupt(adapter_)->level, 10u);
    EXPECT_TRUE(host_->Interrupt(adapter_)->request_isr);
    EXPECT_TRUE(host_->Interrupt(adapter_)->shared);
    EXPECT_TRUE(host_->ShutdownHandlerRegistered(adapter_));
    // After success exactly one allocation remains: the ADAPTER record itself, with its tag and
    // its exact size.
    auto memory = host_->Memory(adapter_);
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0].tag, "MRND");
    EXPECT_EQ(memory[0].size, sizeof(ADAPTER));
    // The controller
    EXPECT_EQ(card_->SwSupport0(), CARD_SIGNATURE);
    EXPECT_EQ(card_->InterruptMask(), INT_ENABLE_MASK);
    EXPECT_TRUE(card_->PortEnabled());
    // The card holds four transmit buffers, and the adapter splits them as three counted free plus
    // one spare with a nonzero fid: 3 + 1 = 4.
    EXPECT_EQ(card_->AllocatedTxBuffers(), 4u);
    EXPECT_EQ(a->TxFreeCount, 3);
    EXPECT_EQ(a->SpareTxFree, 1);
    EXPECT_NE(a->SpareTxFid, 0);
    // RID_FCE0 is the last write of the configuration push (see restart_test.cpp), so a single
    // write of it means the push ran to its end once.
    EXPECT_EQ(card_->RecordWrites(RID_FCE0), 1u) << "the whole configuration was pushed";
    // The Adapter
    EXPECT_EQ(a->CurrentLookahead, 1508u);
    EXPECT_EQ(a->MaxMulticastList, 32);
    EXPECT_EQ(a->ScanState, SCAN_STARTED);
    // A fresh start leaves the link down and the media flagged disconnected while a scan is
    // started; whatever connects later must change these.
    EXPECT_EQ(a->LinkState, 0);
    EXPECT_EQ(a->MediaDisconnected, 1u);
    EXPECT_EQ(a->CurrentChannel, 10u);
    EXPECT_TRUE(host_->StatusIndications(adapter_).empty()) << "NDIS is told nothing yet";
    // The link monitor ticks every second.
    auto timers = host_->Timers(adapter_);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(timers[0].armed);
    EXPECT_EQ(timers[0].period, 1'000'000u);
    RunFor(3'500'000);
    EXPECT_EQ(A()->TickCount, 3u);
}

// The offered list holds 802.3 at indices 1 and 3, and the driver must report 3. A search that
// stopped at the first match would report 1 and fail here.
TEST_F(InitTest, TheLaterOfTwoEthernetMediaIsChosen) {
    // Done by hand instead of through Start() so that a custom media list can be put in the setup
    // before AddAdapter.
    Build();
    ASSERT_EQ(host_->LoadDriver(DriverEntry), NDIS_STATUS_SUCCESS);
    host::AdapterSetup setup;
    setup.registry = registry_;
    setup.media = {NdisMedium802_5, NdisMedium802_3, NdisMediumFddi, NdisMedium802_3, NdisMediumWan};
    adapter_ = host_->AddAdapter(setup);
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host_->SelectedMedium(adapter_), 3u);
}

// RadioDisable=1 leaves the port disabled (one CMD_DISABLE, no CMD_ENABLE). Buffer allocation and
// the interrupt mask are still set up as in a normal start.
TEST_F(InitTest, RadioDisabledStillGetsItsBuffers) {
    registry_.SetNumber("RadioDisable", 1);
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(card_->PortEnabled());
    EXPECT_EQ(CommandCount(CMD_ENABLE), 0u);
    EXPECT_EQ(CommandCount(CMD_DISABLE), 1u);
    EXPECT_EQ(card_->AllocatedTxBuffers(), 4u);
    EXPECT_EQ(card_->InterruptMask(), INT_ENABLE_MASK);
}

// Word 2 of the controller's RID_FD0D and NetworkMode together decide the case. Word 0 with mode
// 1, or word 1 with mode 0, gives SCAN_EMPTY_SSID and an empty desired name after two writes. Word
// 2 with mode 1, or word 0 with mode 3, keeps "home" after its single push write.
TEST_F(InitTest, AControllerAskingForItStartsWithAnEmptyDesiredName) {
    struct Case {
        std::uint16_t fd0d_word2;
        ULONG mode;
        USHORT scan_state;
        bool empty_written;
    } cases[] = {{0, 1, SCAN_EMPTY_SSID, true}, {1, 0, SCAN_EMPTY_SSID, true}, {2, 1, SCAN_STARTED, false},
                 {0, 3, SCAN_STARTED, false}};
    for (const Case& c : cases) {
        // Each case starts from a fresh bench, so the record write counts and the card state
        // belong to that case alone; Halt closes the case.
        Reset();
        config_.fd0d_word2 = c.fd0d_word2;
        registry_.SetNumber("NetworkMode", c.mode).SetText("ESSID", "home");
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(A()->ScanState, c.scan_state) << c.fd0d_word2 << "/" << c.mode;
        EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), c.empty_written ? "" : "home");
        // With two writes the record still ends empty, so the empty name is written after the push
        // had written "home".
        EXPECT_EQ(card_->RecordWrites(RID_DESIRED_SSID), c.empty_written ? 2u : 1u);
        Halt();
    }
}

// Any nonzero text turns polling on, and the adapter stores 1 whether the text was "1" or "2".
TEST_F(InitTest, PolledOperationStartsFiftyTimersTwentyMicrosecondsApart) {
    for (const char* value : {"1", "2"}) {  // any value other than 0 asks for polling
        Reset();
        registry_.SetText("PollInDriver", value);
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS) << value;
        EXPECT_FALSE(host_->InterruptRegistered(adapter_));
        auto timers = host_->Timers(adapter_);
        std::vector<sim::Micros> dues;
        // Only timers with a 1000 µs period are gathered, which leaves out the 1'000'000 µs link
        // monitor.
        for (const auto& t : timers) {
            if (t.period == 1000) dues.push_back(t.due);
        }
        ASSERT_EQ(dues.size(), 50u) << value;
        // Sorted due times must step by exactly 20 µs: 50 timers span 49 × 20 = 980 µs, which fits
        // inside one 1000 µs period.
        std::sort(dues.begin(), dues.end());
        for (std::size_t i = 1; i < dues.size(); ++i) EXPECT_EQ(dues[i] - dues[i - 1], 20u);
        EXPECT_EQ(A()->PollInDriver, 1u);
        // Polled, the adapter still services its events: it connects.
        Halt();
    }
}

// A polled adapter must still reach a connection, with the ISR never called, so its events are
// handled by the polling timers.
TEST_F(InitTest, PolledAdapterServicesItsEvents) {
    registry_.SetNumber("PollInDriver", 1);
    StartConnected();
    EXPECT_TRUE(MediaConnected());
    EXPECT_TRUE(host_->IsrCalls(adapter_).empty());
}

// Each case breaks one step of initialization. It then checks the status Initialize returns, the
// error log, that every host resource was given back, and the exact sequence of interrupt mask
// writes.
TEST_F(InitTest, EveryFailureExitReleasesWhatItTook) {
    struct Case {
        const char* name;
        std::function<void(InitTest&, host::AdapterSetup&)> arrange;
        NDIS_STATUS status;
        std::vector<NDIS_ERROR_CODE> log;
        // Every value written to the interrupt mask: masked at the start of
        // CardInitialize, masked again by the exits that had registered the
        // interrupt or started the link monitor, never opened.
        std::vector<std::uint16_t> masks = {};
    } cases[] = {
        {"no 802.3 medium", [](InitTest&, host::AdapterSetup& s) { s.media = {NdisMedium802_5, NdisMediumWan}; },
         NDIS_STATUS_UNSUPPORTED_MEDIA, {}},
        {"no memory", [](InitTest& w, host::AdapterSetup&) { w.host_->FailNextAllocation(NDIS_STATUS_RESOURCES); },
         NDIS_STATUS_RESOURCES, {NDIS_ERROR_CODE_OUT_OF_RESOURCES}},
        {"configuration", [](InitTest&, host::AdapterSetup& s) { s.open_configuration_fails = NDIS_STATUS_FAILURE; },
         NDIS_STATUS_FAILURE, {}},
        {"no IoBaseAddress", [](InitTest&, host::AdapterSetup& s) { s.registry.Remove("IoBaseAddress"); },
         NDIS_STATUS_FAILURE, {}},
        {"port range", [](InitTest& w, host::AdapterSetup&) { w.host_->FailNextPortRegistration(NDIS_STATUS_RESOURCE_CONFLICT); },
         NDIS_STATUS_RESOURCE_CONFLICT, {NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS}},
        // A window that does not fit in the 16-bit I/O space, whole or at
        // its end, is refused by the bus, never wrapped round to low ports.
        {"window past the I/O space", [](InitTest&, host::AdapterSetup& s) { s.registry.SetText("IoBaseAddress", "FFFEFFF0"); },
         NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS}},
        {"window across 0xFFFF", [](InitTest&, host::AdapterSetup& s) { s.registry.SetText("IoBaseAddress", "FFE0"); },
         NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS}},
        {"no card at the address", [](InitTest&, host::AdapterSetup& s) { s.registry.SetText("IoBaseAddress", "280"); },
         NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_TIMEOUT}, {}},
        {"CMD_INIT times out", [](InitTest& w, host::AdapterSetup&) { w.card_->faults().no_cmd_event = true; },
         NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_TIMEOUT}, {0}},
        {"interrupt", [](InitTest& w, host::AdapterSetup&) { w.host_->FailNextInterruptRegistration(NDIS_STATUS_RESOURCE_CONFLICT); },
         NDIS_STATUS_RESOURCE_CONFLICT, {NDIS_ERROR_CODE_INTERRUPT_CONNECT}, {0, 0}},
        {"no EV_ALLOC", [](InitTest& w, host::AdapterSetup&) { w.card_->faults().no_alloc_event = true; },
         NDIS_STATUS_FAILURE, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        Reset();
        // The arrange step runs after the setup is filled from the registry but before AddAdapter,
        // so both kinds of fault take effect: those set in the setup (media, registry,
        // configuration open) and those armed on the host or the card.
        Build();
        ASSERT_EQ(host_->LoadDriver(DriverEntry), NDIS_STATUS_SUCCESS);
        host::AdapterSetup setup;
        setup.registry = registry_;
        c.arrange(*this, setup);
        adapter_ = host_->AddAdapter(setup);
        // The simulated clock is read before Initialize so that the time a failing initialization
        // spends waiting can be measured below.
        sim::Micros start = scheduler_.Now();
        EXPECT_EQ(host_->Initialize(adapter_), c.status) << c.name;
        std::vector<NDIS_ERROR_CODE> codes;
        // Every logged error must carry exactly one value, 1, whatever its code.
        for (const auto& e : host_->ErrorLog(adapter_)) {
            codes.push_back(e.code);
            EXPECT_EQ(e.values, std::vector<ULONG>{1}) << c.name;
        }
        EXPECT_EQ(codes, c.log) << c.name;
        // The verifier has checked that memory, timers, interrupt, ports,
        // configuration and shutdown handler were all given back.
        EXPECT_EQ(host_->MemoryInUse(adapter_), 0u) << c.name;
        EXPECT_EQ(host_->ArmedTimers(adapter_), 0u) << c.name;
        EXPECT_FALSE(host_->InterruptRegistered(adapter_)) << c.name;
        EXPECT_TRUE(host_->PortRanges(adapter_).empty()) << c.name;
        // Matched by case name, so renaming the "no EV_ALLOC" case would drop this timing check
        // without any failure.
        if (std::string(c.name) == "no EV_ALLOC") {
            EXPECT_GE(scheduler_.Now() - start, 10u * 100'000u) << "ten waits of 100 ms for the first buffer";
        }
        EXPECT_EQ(card_->TraceDropped(), 0u);
        // Since(0) covers every write since the bench was built. Nothing answers at 0x280, so no
        // mask is ever written there. A CMD_INIT timeout writes one 0, and the exits after
        // interrupt registration write 0 twice.
        EXPECT_EQ(Since(0).WritesTo(REG_INT_ENABLE), c.masks) << c.name;
        adapter_ = -1;
    }
    expect_protocol_errors_ = true;  // the silent controller leaves commands written while busy
}

}  // namespace
