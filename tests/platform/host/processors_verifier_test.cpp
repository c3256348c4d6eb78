// The rules of the verifier that only several processors show, each broken
// on purpose by the small miniport of processors_fixture.h, and the stalls
// of free-running mode that keep timer callbacks in step with Halt.
#include "tests/platform/host/processors_fixture.h"

namespace {

using namespace processors_fixture;

// --- the verifier's rules on several processors -----------------------------------------------------------

TEST_F(ProcessorsTest, SpinLockTakenInTheIsr) {
    script_.init = [](State* s) {
        NdisMRegisterInterrupt(&s->interrupt, s->handle, 10, 10, TRUE, TRUE, NdisInterruptLevelSensitive);
        Port(s, card::reg::kIntEnable, 0x208F);
    };
    script_.isr = [](State* s) {
        NdisAcquireSpinLock(&s->lock[0]);
        NdisReleaseSpinLock(&s->lock[0]);
    };
    Start(host::ExecutionMode::kDeterministic);
    card_->RaiseEvents(card::ev::kBit13);
    host_->RunFor(10);
    auto found = Of(host::Rule::kSpinLockAtDeviceLevel);
    ASSERT_FALSE(found.empty()) << All();
    EXPECT_NE(found[0].find("in the ISR"), std::string::npos) << found[0];
}

TEST_F(ProcessorsTest, TimerCallbackStillRunningWhenHaltReturns) {
    script_.init = [](State* s) { NdisMSetTimer(&s->timer[0], 1); };
    script_.timer = [](State* s, int) {
        Port(s, card::reg::kParam1, 1);
        KeStallExecutionProcessor(500);
        Port(s, card::reg::kParam1, 2);
    };
    Start(host::ExecutionMode::kDeterministic);
    host_->RunFor(1'100);  // the callback is inside its stall
    host_->Halt(adapter_);
    auto after = Of(host::Rule::kCallbackAfterHalt);
    auto freed = Of(host::Rule::kFreedWhileInUse);
    ASSERT_EQ(after.size(), 1u) << All();
    EXPECT_NE(after[0].find("still running when MiniportHalt returned"), std::string::npos) << after[0];
    ASSERT_EQ(freed.size(), 1u) << All();
    EXPECT_NE(freed[0].find("is inside a handler of that adapter"), std::string::npos) << freed[0];
    host_->RunFor(1'000);  // it goes on, on memory the host kept for it
    EXPECT_TRUE(Of(host::Rule::kBadMemoryFree).empty()) << All();
}

// Free-running, the system may keep a callback's thread off its processor
// after the host handed it the callback, and again just after it entered the
// driver; a timer callback at dispatch level on a real processor is never
// kept waiting so. A Halt that cancels its timer and then stalls before it
// looks at the count its callbacks keep (each counts itself in with its
// first instruction) must find a callback dispatched just before the cancel
// counted in, and wait it out.
TEST_F(ProcessorsTest, AStallLetsACallbackDispatchedElsewhereCountItselfIn) {
    std::atomic<int> in_progress{0};
    script_.timer = [&](State* s, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // descheduled before its first instruction
        ++in_progress;
        Port(s, card::reg::kParam1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --in_progress;
    };
    script_.halt = [&](State* s) {
        NdisMSetTimer(&s->timer[0], 1);
        KeStallExecutionProcessor(1'500);  // it falls due and goes to another processor
        BOOLEAN cancelled = TRUE;
        NdisMCancelTimer(&s->timer[0], &cancelled);
        EXPECT_FALSE(cancelled) << "its callback was already dispatched";
        WaitForCallbacksThenRelease(s, in_progress);
    };
    timer_entry_delay_ms_ = 100;
    Start(host::ExecutionMode::kFreeRunning);
    host_->Halt(adapter_);
    EXPECT_TRUE(host_->Violations().empty()) << All();
}

// Processors go on at one pace: while Halt stalls a millisecond, a callback
// busy-waiting on another processor in steps of a microsecond waits about a
// millisecond too, not one step, however slowly its thread really runs. A Halt whose bounded wait (here 100 ms)
// is twenty times what the callback takes must see it count itself out.
TEST_F(ProcessorsTest, ACallbackBusyWaitingElsewhereKeepsPaceWithAStall) {
    std::atomic<int> in_progress{0};
    std::atomic<bool> halting{false};
    script_.init = [](State* s) { NdisMSetTimer(&s->timer[0], 1); };
    script_.timer = [&](State* s, int) {
        ++in_progress;
        for (int i = 0; i < 10'000'000 && !halting; ++i) KeStallExecutionProcessor(1);
        for (int i = 0; i < 5'000; ++i) {
            KeStallExecutionProcessor(1);
            // its thread loses its processor to the system now and then
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Port(s, card::reg::kParam1, 1);
        --in_progress;
    };
    script_.halt = [&](State* s) {
        halting = true;
        BOOLEAN cancelled = TRUE;
        NdisMCancelTimer(&s->timer[0], &cancelled);
        WaitForCallbacksThenRelease(s, in_progress);
    };
    for (auto mode : {host::ExecutionMode::kDeterministic, host::ExecutionMode::kFreeRunning}) {
        in_progress = 0;
        halting = false;
        Start(mode);
        host_->RunFor(1'100);
        ASSERT_EQ(in_progress, 1) << "mode " << static_cast<int>(mode);
        host_->Halt(adapter_);
        EXPECT_TRUE(host_->Violations().empty()) << "mode " << static_cast<int>(mode) << All();
    }
}

// A callback spinning elsewhere for a lock this processor holds cannot keep
// pace with this processor's stalls: it truly waits, and a stall that waited
// for it would wait for itself. Halt holds the lock across a few stalls while
// a callback dispatched on another processor spins for it; the stalls go on
// at once, and once Halt lets the lock go the callback takes it and ends.
TEST_F(ProcessorsTest, AStallDoesNotWaitForACallbackSpinningOnALockItHolds) {
    std::atomic<int> in_progress{0};
    std::atomic<int> ran{0};
    script_.timer = [&](State* s, int) {
        ++in_progress;
        NdisAcquireSpinLock(&s->lock[0]);
        ++ran;
        NdisReleaseSpinLock(&s->lock[0]);
        --in_progress;
    };
    int ran_while_held = -1;
    script_.halt = [&](State* s) {
        NdisMSetTimer(&s->timer[0], 1);
        NdisAcquireSpinLock(&s->lock[0]);
        KeStallExecutionProcessor(1'500);  // it falls due and goes to another processor
        KeStallExecutionProcessor(100);
        ran_while_held = ran;
        NdisReleaseSpinLock(&s->lock[0]);
        WaitForCallbacksThenRelease(s, in_progress);
    };
    Start(host::ExecutionMode::kFreeRunning);
    auto start = std::chrono::steady_clock::now();
    host_->Halt(adapter_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "a stall waited for the callback spinning on the lock it holds";
    EXPECT_EQ(ran_while_held, 0);
    EXPECT_EQ(ran, 1) << "the callback took the lock once it was free";
    EXPECT_TRUE(host_->Violations().empty()) << All();
}

TEST_F(ProcessorsTest, TimerCallbackQueuedWhenHaltReturnsIsWithdrawn) {
    bool ran = false;
    script_.timer = [&](State*, int) { ran = true; };
    // The timer falls due just as Halt's stall ends; under the default
    // schedule Halt, which was running, goes on and frees at once, the
    // callback queued but not started.
    script_.halt = [](State* s) {
        NdisMSetTimer(&s->timer[0], 2);
        KeStallExecutionProcessor(2'000);
        NdisMDeregisterIoPortRange(s->handle, 0x300, 64, s->ports);
        NdisFreeMemory(s, sizeof(State), 0);
    };
    Start(host::ExecutionMode::kDeterministic);
    host_->Halt(adapter_);
    auto after = Of(host::Rule::kCallbackAfterHalt);
    ASSERT_FALSE(after.empty()) << All();
    EXPECT_NE(after[0].find("was queued when MiniportHalt returned"), std::string::npos) << after[0];
    host_->RunFor(5'000);
    EXPECT_FALSE(ran) << "a withdrawn callback never runs";
}

TEST_F(ProcessorsTest, MemoryFreedWhileAnotherProcessorIsInsideAHandler) {
    script_.init = [](State* s) { NdisMSetTimer(&s->timer[0], 1); };
    script_.timer = [](State* s, int) { KeStallExecutionProcessor(500); Port(s, card::reg::kParam1, 1); };
    PVOID block = nullptr;
    script_.query = [&](State*, NDIS_OID oid) {
        if (oid == 1) NdisAllocateMemoryWithTag(&block, 100, 0x6B6C6C42u);
        if (oid == 2) NdisFreeMemory(block, 100, 0);
    };
    Start(host::ExecutionMode::kDeterministic);
    host_->Query(adapter_, 1, 0);
    host_->RunFor(1'100);
    host_->Query(adapter_, 2, 0);  // while the callback stalls
    auto freed = Of(host::Rule::kFreedWhileInUse);
    ASSERT_EQ(freed.size(), 1u) << All();
    EXPECT_NE(freed[0].find("100 bytes (tag Bllk)"), std::string::npos) << freed[0];
    host_->RunFor(1'000);
    host_->Halt(adapter_);
}

TEST_F(ProcessorsTest, ReceiveIndicatedOnTwoProcessorsAtOnce) {
    script_.init = [](State* s) {
        NdisMSetTimer(&s->timer[0], 1);
        NdisMSetTimer(&s->timer[1], 1);
    };
    script_.timer = [](State* s, int) {
        static UCHAR header[14] = {};
        static UCHAR data[46] = {};
        NdisMEthIndicateReceive(s->handle, s, header, 14, data, 46, 46);
        NdisMEthIndicateReceiveComplete(s->handle);
    };
    Start(host::ExecutionMode::kDeterministic);
    host_->SetReceiveHandler(adapter_, [&](host::ReceiveContext&) { host_->Sleep(100); });
    host_->RunFor(1'500);
    auto found = Of(host::Rule::kConcurrentIndication);
    ASSERT_EQ(found.size(), 1u) << All();
    EXPECT_NE(found[0].find("is inside a receive indication of the same adapter"), std::string::npos) << found[0];
    host_->Halt(adapter_);
}

TEST_F(ProcessorsTest, EveryContextWaitingForAnotherIsADeadlock) {
    script_.init = [](State* s) {
        NdisMSetTimer(&s->timer[0], 1);
        NdisMSetTimer(&s->timer[1], 1);
    };
    // Two locks taken in opposite orders: each callback holds its first
    // until the other holds its own (free-running, a stall alone would let
    // one finish before the other's thread begins).
    std::atomic<int> holding{0};
    script_.timer = [&holding](State* s, int which) {
        NdisAcquireSpinLock(&s->lock[which]);
        ++holding;
        for (int i = 0; i < 10'000 && holding < 2; ++i) KeStallExecutionProcessor(1);
        NdisAcquireSpinLock(&s->lock[1 - which]);
        NdisReleaseSpinLock(&s->lock[1 - which]);
        NdisReleaseSpinLock(&s->lock[which]);
    };
    for (auto mode : {host::ExecutionMode::kDeterministic, host::ExecutionMode::kFreeRunning}) {
        holding = 0;
        Start(mode);
        host_->RunFor(1'100);
        auto found = Of(host::Rule::kDeadlock);
        ASSERT_EQ(found.size(), 1u) << "mode " << static_cast<int>(mode) << All();
        EXPECT_NE(found[0].find("waits for"), std::string::npos) << found[0];
        EXPECT_TRUE(host_->Record().deadlock);
        EXPECT_EQ(host_->LiveContexts(), 0u) << "the waiting contexts were unwound";
    }
}

TEST_F(ProcessorsTest, ARunThatNeverEndsIsStoppedAsALivelock) {
    point_limit_ = 5'000;
    script_.query = [](State* s, NDIS_OID) {
        while (Port(s, card::reg::kSwSupport0) != 0x1234) {  // never, and no stall
        }
    };
    Start(host::ExecutionMode::kDeterministic);
    EXPECT_THROW(host_->Query(adapter_, 1, 0), std::runtime_error);
    EXPECT_EQ(Of(host::Rule::kLivelock).size(), 1u) << All();
    EXPECT_TRUE(host_->Record().livelock);
}

}  // namespace
