// The serial host's replay of idle timer firings: a run with it must be the
// run without it in everything anyone can see - the device's accesses and
// their times, the observer's events, the timers, the driver's memory, when
// RunUntil stops - whatever the driver's timer function does. Shown with a
// small polling miniport written here, on a device of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/hal.h"
#include "platform/host/host.h"
#include "platform/ndis.h"
#include "sim/io_device.h"
#include "sim/scheduler.h"

namespace {

using Mode = host::IdleReplay::Mode;

// A board with a status register (it moves only when the test or one of its
// events moves it), a clock register that moves every millisecond on its
// own, a data port that moves on with each read, and an acknowledgement
// port that clears status bits. Every access is logged with its time.
class Board : public sim::IoDevice {
  public:
    static constexpr std::uint32_t kStatus = 0, kClock = 2, kData = 4, kAck = 6;

    explicit Board(sim::Scheduler& clock) : clock_(clock) {}

    std::uint16_t ReadPort(std::uint32_t offset) override {
        const std::uint16_t value = Value(offset);
        if (offset == kData) ++data_;
        Log("R", offset, value);
        return value;
    }
    void WritePort(std::uint32_t offset, std::uint16_t value) override {
        Log("W", offset, value);
        if (offset == kAck) status &= static_cast<std::uint16_t>(~value);
    }
    bool InterruptAsserted() const override { return false; }
    std::optional<std::uint16_t> PeekPort(std::uint32_t offset) const override {
        if (offset == kData) return std::nullopt;
        if (offset == kStatus && stale_peek) return *stale_peek;  // a faulty model
        return Value(offset);
    }
    bool PeekLasts(std::uint32_t offset) const override { return offset == kStatus; }

    std::uint16_t status = 0;
    std::optional<std::uint16_t> stale_peek;
    std::vector<std::string> log;

  private:
    std::uint16_t Value(std::uint32_t offset) const {
        switch (offset) {
            case kStatus: return status;
            case kClock: return static_cast<std::uint16_t>(clock_.Now() / 1000);
            case kData: return data_;
            default: return 0;
        }
    }
    void Log(const char* what, std::uint32_t offset, std::uint16_t value) {
        log.push_back(std::string(what) + std::to_string(offset) + "=" + std::to_string(value) + "@" +
                      std::to_string(clock_.Now()));
    }

    sim::Scheduler& clock_;
    std::uint16_t data_ = 0;
};

// The miniport's state, all in the memory it allocates.
struct PollerState {
    NDIS_SPIN_LOCK lock;
    NDIS_MINIPORT_TIMER timers[3];
    PVOID ports;
    NDIS_HANDLE handle;
    USHORT last_status;
    ULONG changes;
    USHORT seen[16];
    // Switched by the test between runs, as a debugger would.
    UCHAR watch_clock, read_data, count_ticks, kick;
    USHORT last_clock;
    ULONG clock_changes;
    ULONG ticks;
};
PollerState* g_state = nullptr;

USHORT Read(PollerState* s, std::uint32_t offset) {
    return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + offset));
}

// Each poll: the lock, the status (a change is noted, bit 0 acknowledged),
// and what the test switched on.
VOID PollerTick(PVOID, PVOID context, PVOID, PVOID) {
    auto* s = static_cast<PollerState*>(context);
    NdisAcquireSpinLock(&s->lock);
    const USHORT status = Read(s, Board::kStatus);
    if (status != s->last_status) {
        s->last_status = status;
        s->seen[s->changes++ % 16] = status;
    }
    if ((status & 1) != 0) {
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + Board::kAck), 1);
    }
    if (s->watch_clock) {
        const USHORT clock = Read(s, Board::kClock);
        if (clock != s->last_clock) {
            s->last_clock = clock;
            ++s->clock_changes;
        }
    }
    if (s->read_data) Read(s, Board::kData);
    if (s->count_ticks) ++s->ticks;
    if (s->kick) WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + Board::kAck), 0);
    NdisReleaseSpinLock(&s->lock);
}

NDIS_STATUS PollerInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE handle, NDIS_HANDLE) {
    *selected = 0;
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(PollerState), 0x6C6C6F50u) != NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_RESOURCES;
    }
    std::memset(memory, 0, sizeof(PollerState));
    auto* s = static_cast<PollerState*>(memory);
    g_state = s;
    s->handle = handle;
    NdisMSetAttributesEx(handle, s, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceIsa);
    NdisMRegisterIoPortRange(&s->ports, handle, 0x300, 8);
    for (auto& t : s->timers) NdisMInitializeTimer(&t, handle, PollerTick, s);
    return NDIS_STATUS_SUCCESS;
}
VOID PollerHalt(NDIS_HANDLE context) {
    auto* s = static_cast<PollerState*>(context);
    BOOLEAN cancelled = FALSE;
    for (auto& t : s->timers) NdisMCancelTimer(&t, &cancelled);
    NdisMDeregisterIoPortRange(s->handle, 0x300, 8, s->ports);
    NdisFreeMemory(s, sizeof(PollerState), 0);
    g_state = nullptr;
}
NDIS_STATUS PollerQuery(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG written, PULONG) {
    *written = 0;
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS PollerSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }
NDIS_STATUS PollerReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID PollerSend(NDIS_HANDLE, PPNDIS_PACKET, UINT) {}

NTSTATUS PollerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 4;
    c.InitializeHandler = PollerInitialize;
    c.HaltHandler = PollerHalt;
    c.QueryInformationHandler = PollerQuery;
    c.SetInformationHandler = PollerSet;
    c.ResetHandler = PollerReset;
    c.SendPacketsHandler = PollerSend;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

// The observer's events, with their times.
class Onlooker : public host::Observer {
  public:
    explicit Onlooker(sim::Scheduler& clock) : clock_(clock) {}
    void DriverEntered(int adapter, const char* what, KIRQL irql) override { Note("enter", adapter, what, irql); }
    void DriverLeft(int adapter, const char* what, KIRQL irql) override { Note("leave", adapter, what, irql); }
    // Which of the poller's timers (not its address: each run allocates anew).
    void TimerFiring(int adapter, PNDIS_MINIPORT_TIMER timer, PNDIS_TIMER_FUNCTION) override {
        Note("timer", adapter, std::to_string(timer - g_state->timers).c_str(), 0);
    }
    void SpinLockAcquired(int adapter, PNDIS_SPIN_LOCK) override { Note("acquire", adapter, "", 0); }
    void SpinLockReleased(int adapter, PNDIS_SPIN_LOCK) override { Note("release", adapter, "", 0); }
    std::vector<std::string> log;

  private:
    void Note(const char* event, int adapter, const char* what, KIRQL irql) {
        log.push_back(std::string(event) + " " + std::to_string(adapter) + " " + what + " " + std::to_string(irql) +
                      "@" + std::to_string(clock_.Now()));
    }
    sim::Scheduler& clock_;
};

// Everything a run shows.
struct Outcome {
    std::vector<std::string> device;
    std::vector<std::string> observed;
    std::vector<std::uint64_t> fired;
    std::vector<std::string> state;  // the driver's memory at each stop
    std::vector<std::string> stops;  // what RunUntil returned, and when
    std::uint64_t replayed = 0;
    std::uint64_t checked = 0;
};

std::string StateText(const PollerState& s) {
    std::string seen;
    for (ULONG i = 0; i < s.changes && i < 16; ++i) seen += std::to_string(s.seen[i]) + ",";
    return "changes " + std::to_string(s.changes) + " [" + seen + "] clock changes " +
           std::to_string(s.clock_changes) + " ticks " + std::to_string(s.ticks);
}

// One scripted run of the poller: idle stretches, status changes from the
// device's events (one that needs an acknowledgement), a RunUntil on the
// driver's own state, and the driver's memory switched by the test between
// runs.
Outcome RunPoller(Mode mode, bool observe = true, bool faulty_peek = false) {
    sim::Scheduler clock;
    Board board(clock);
    host::Host h(clock);
    Onlooker onlooker(clock);
    h.SetIdleReplay(mode);
    h.SetViolationHandler([](const host::Violation& v) { ADD_FAILURE() << host::RuleName(v.rule) << ": " << v.message; });
    h.AttachDevice(0x300, 8, &board, 10);
    Outcome out;
    if (h.LoadDriver(PollerEntry) != NDIS_STATUS_SUCCESS) {
        ADD_FAILURE() << "the poller did not load";
        return out;
    }
    const int adapter = h.AddAdapter(host::AdapterSetup{});
    if (h.Initialize(adapter) != NDIS_STATUS_SUCCESS) {
        ADD_FAILURE() << "the poller did not start";
        return out;
    }
    if (observe) h.SetObserver(&onlooker);
    PollerState& s = *g_state;
    // Three 1 ms timers, 300 us apart.
    for (int i = 0; i < 3; ++i) {
        h.CallAsDriver(adapter, [&] { NdisMSetPeriodicTimer(&s.timers[i], 1); });
        h.RunFor(300);
    }
    auto stop = [&](bool result) {
        out.state.push_back(StateText(s));
        out.stops.push_back(std::to_string(result) + "@" + std::to_string(clock.Now()));
    };
    auto at = [&](sim::Micros after, std::uint16_t status) {
        clock.At(clock.Now() + after, [&board, status] { board.status = status; });
    };

    h.RunFor(20'000);
    stop(false);
    at(5'300, 2);  // a change the driver notes
    h.RunFor(10'000);
    stop(false);
    at(2'150, 3);  // bit 0: the driver acknowledges it
    h.RunFor(10'000);
    stop(false);
    at(7'777, 4);
    stop(h.RunUntil([&] { return s.changes >= 4; }, 50'000));
    stop(h.RunUntil([&] { return clock.Now() >= 90'000; }, 50'000));
    s.watch_clock = 1;  // a register that moves on its own
    h.RunFor(10'500);
    stop(false);
    s.watch_clock = 0;
    s.read_data = 1;  // a port that moves on with each read
    h.RunFor(3'000);
    stop(false);
    s.read_data = 0;
    s.count_ticks = 1;  // memory that changes at every poll
    h.RunFor(5'000);
    stop(false);
    s.count_ticks = 0;
    s.kick = 1;  // a port written at every poll, the memory left as it was
    h.RunFor(3'000);
    stop(false);
    s.kick = 0;
    // A change due at the very time a timer goes off: the device's event
    // comes first, and that poll sees it.
    const sim::Micros due = h.Timers(adapter)[0].due + 4'000;
    clock.At(due, [&board] { board.status = 5; });
    h.RunFor(10'000);
    stop(false);
    if (faulty_peek) {
        // The model claims the status still reads 4 while it reads 6.
        board.stale_peek = 4;
        at(1'000, 6);
    }
    h.RunFor(20'000);
    stop(false);

    for (const auto& t : h.Timers(adapter)) out.fired.push_back(t.fired);
    out.replayed = h.ReplayedFirings();
    out.checked = h.CheckedFirings();
    h.SetObserver(nullptr);
    h.Halt(adapter);
    out.device = board.log;
    out.observed = onlooker.log;
    return out;
}

void ExpectSameRun(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.stops, b.stops);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.fired, b.fired);
    ASSERT_EQ(a.device.size(), b.device.size());
    for (std::size_t i = 0; i < a.device.size(); ++i) ASSERT_EQ(a.device[i], b.device[i]) << "device access " << i;
    ASSERT_EQ(a.observed.size(), b.observed.size());
    for (std::size_t i = 0; i < a.observed.size(); ++i) ASSERT_EQ(a.observed[i], b.observed[i]) << "observed " << i;
}

TEST(IdleReplayTest, ARunWithReplayIsTheRunWithout) {
    for (bool observe : {true, false}) {
        SCOPED_TRACE(observe ? "with an observer" : "without an observer");
        const Outcome plain = RunPoller(Mode::kOff, observe);
        const Outcome replayed = RunPoller(Mode::kOn, observe);
        ExpectSameRun(plain, replayed);
        EXPECT_EQ(plain.replayed, 0u);
        // 3 polls a millisecond over some 100 ms: most of them idle.
        EXPECT_GT(replayed.replayed, 200u);
        EXPECT_EQ(replayed.state.back(), "changes 6 [2,3,2,4,5,4,] clock changes 11 ticks 15");
    }
}

TEST(IdleReplayTest, CheckModeRunsEveryReplayableFiringAndFindsItAsLearned) {
    const Outcome plain = RunPoller(Mode::kOff);
    const Outcome checked = RunPoller(Mode::kCheck);
    ExpectSameRun(plain, checked);
    EXPECT_EQ(checked.replayed, 0u);
    EXPECT_GT(checked.checked, 200u);
}

// A device model whose peek is wrong would make a replay go astray; the
// check mode stops at the first firing that does not do what was learned.
TEST(IdleReplayDeathTest, CheckModeStopsAtAFiringThatWouldHaveDiffered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RunPoller(Mode::kCheck, false, true), "the idle replay would have differed");
}

}  // namespace
