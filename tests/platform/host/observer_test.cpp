// The host's observer: what it is shown of the driver's calls, timers, spin
// locks and indications, against what the host itself records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/observer.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// Appends every observer callback to its own vector in the order the callbacks arrive, so that
// after the run the test can check nesting, timer announcements and lock pairing, and can compare
// indications and completions with what the host recorded.
struct Recorder : host::Observer {
    struct Call {
        bool entered;
        int adapter;
        std::string what;
        KIRQL irql;
    };
    std::vector<Call> calls;
    std::vector<PNDIS_TIMER_FUNCTION> timers;
    // Gets an entry only from DriverEntered, and only when a TimerFiring came before it. So this
    // vector matches `timers` in size only if every firing is followed by an entry.
    std::vector<std::string> timer_then;  // the call that followed each timer
    std::vector<std::pair<bool, PNDIS_SPIN_LOCK>> locks;
    std::vector<int> lock_adapters;
    std::vector<NDIS_STATUS> statuses;
    std::vector<host::Indication> receives;
    std::vector<std::pair<host::PacketId, NDIS_STATUS>> completions;
    // Set by TimerFiring and cleared by the next DriverEntered, whatever that entry names. Two
    // firings with no entry between them would leave one firing with no partner, and the size
    // check below would fail.
    bool timer_pending = false;

    void DriverEntered(int adapter, const char* what, KIRQL irql) override {
        if (timer_pending) timer_then.push_back(what);
        timer_pending = false;
        calls.push_back({true, adapter, what, irql});
    }
    void DriverLeft(int adapter, const char* what, KIRQL irql) override { calls.push_back({false, adapter, what, irql}); }
    void TimerFiring(int, PNDIS_MINIPORT_TIMER, PNDIS_TIMER_FUNCTION function) override {
        timers.push_back(function);
        timer_pending = true;
    }
    void SpinLockAcquired(int adapter, PNDIS_SPIN_LOCK lock) override {
        locks.emplace_back(true, lock);
        lock_adapters.push_back(adapter);
    }
    void SpinLockReleased(int adapter, PNDIS_SPIN_LOCK lock) override {
        locks.emplace_back(false, lock);
        lock_adapters.push_back(adapter);
    }
    void StatusIndicated(int, NDIS_STATUS status) override { statuses.push_back(status); }
    void ReceiveIndicated(int, const host::Indication& indication) override { receives.push_back(indication); }
    void SendCompleted(int, host::PacketId packet, NDIS_STATUS status) override { completions.emplace_back(packet, status); }
};

// The script covers a connected start, one send that is run to completion, one frame from the
// access point that is run until indicated, and then more than a second of idle time before the
// halt. The observer is removed only after Halt, so MiniportHalt's entry and leave are recorded.
TEST_F(World, TheObserverSeesCallsTimersLocksAndIndicationsAsTheyHappen) {
    Recorder r;
    Build();
    host_->SetObserver(&r);
    air::AccessPoint& ap = StartConnected();
    host::PacketId sent = Send(FrameToAp(0x0800, 100, 0x11));
    RunUntil([&] { return host_->Packet(sent).completed; }, 100'000);
    wifi::Ethernet in = FrameToAp(0x0800, 200, 0x22);
    std::swap(in.source, in.destination);
    ap.SendEthernet(in);
    RunUntil([&] { return !Indicated().empty(); }, 100'000);
    RunFor(1'100'000);
    Halt();
    host_->SetObserver(nullptr);

    // Every call entered is left, innermost first, with its name, level and adapter.
    std::vector<const Recorder::Call*> open;
    // Each entry is kept as name@level, for example "MiniportISR@12", so the search below checks
    // the name and the IRQL together.
    std::vector<std::string> seen;
    // The calls are walked as a stack. An entry pushes, and a leave must match the top in name,
    // level and adapter. A leave that finds the stack empty, or a stack still open at the end,
    // means the calls did not nest.
    for (const Recorder::Call& c : r.calls) {
        if (c.entered) {
            open.push_back(&c);
            seen.push_back(c.what + "@" + std::to_string(c.irql));
            continue;
        }
        ASSERT_FALSE(open.empty()) << "left " << c.what << " without entering it";
        EXPECT_EQ(open.back()->what, c.what);
        EXPECT_EQ(open.back()->irql, c.irql);
        EXPECT_EQ(open.back()->adapter, c.adapter);
        open.pop_back();
    }
    EXPECT_TRUE(open.empty());
    for (const char* expected : {"DriverEntry@0", "MiniportInitialize@0", "MiniportISR@12", "MiniportHandleInterrupt@2",
                                 "MiniportEnableInterrupt@12", "MiniportSendPackets@2", "MiniportQueryInformation@2",
                                 "a timer function@2", "MiniportHalt@0"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
    }
    EXPECT_EQ(r.calls.front().what, "DriverEntry");
    EXPECT_EQ(r.calls.front().adapter, -1) << "DriverEntry serves no adapter";
    // The third recorded event must already belong to the adapter, unlike DriverEntry, which
    // reports -1.
    EXPECT_EQ(r.calls[2].adapter, adapter_);

    // Each timer is announced with its function just before its call.
    ASSERT_FALSE(r.timers.empty());
    EXPECT_EQ(r.timers.size(), r.timer_then.size());
    for (const std::string& then : r.timer_then) EXPECT_EQ(then, "a timer function");
    EXPECT_NE(std::find(r.timers.begin(), r.timers.end(), &LinkMonitorTick), r.timers.end());

    // The adapter's Lock, taken and let go in turn, on behalf of the adapter.
    ASSERT_FALSE(r.locks.empty());
    // Even indices must be acquires and odd ones releases, all on the adapter's Lock. So the lock
    // is never taken twice without a release between, and it is released at the end whenever the
    // count of events is even.
    for (std::size_t i = 0; i < r.locks.size(); ++i) {
        EXPECT_EQ(r.locks[i].first, i % 2 == 0) << "event " << i;
        EXPECT_EQ(r.locks[i].second, &A()->Lock);
        EXPECT_EQ(r.lock_adapters[i], adapter_);
    }

    // The indications and completions are the ones the host recorded.
    EXPECT_EQ(r.statuses, host_->StatusIndications(adapter_));
    ASSERT_EQ(r.receives.size(), host_->ReceivedFrames(adapter_).size());
    // The last indication is rebuilt as its header followed by its lookahead. Only then can it be
    // compared byte for byte with the last frame the host recorded.
    wifi::Bytes last = r.receives.back().header;
    last.insert(last.end(), r.receives.back().lookahead.begin(), r.receives.back().lookahead.end());
    EXPECT_EQ(last, host_->ReceivedFrames(adapter_).back());
    // The packet sent above must appear among the completions with a success status.
    EXPECT_NE(std::find(r.completions.begin(), r.completions.end(), std::make_pair(sent, NDIS_STATUS(NDIS_STATUS_SUCCESS))),
              r.completions.end());
}

}  // namespace
