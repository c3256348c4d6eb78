// The host on several processors, seen through a small miniport written
// here: what NDIS lets run side by side and what it keeps apart, replay of a
// deterministic run, the search over schedules, and the rules of the
// verifier that only concurrency shows, each broken on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/controller.h"
#include "platform/hal.h"
#include "platform/host/explore.h"
#include "platform/host/host.h"
#include "platform/ndis.h"
#include "sim/scheduler.h"

namespace {

// The test miniport's state, in its own pool memory, and the actions the
// current test plugs in.
struct State {
    NDIS_HANDLE handle;
    PVOID ports;
    NDIS_SPIN_LOCK lock[2];
    NDIS_MINIPORT_TIMER timer[2];
    NDIS_MINIPORT_INTERRUPT interrupt;
};

struct Script {
    std::function<void(State*)> init;  // after the default set-up
    std::function<void(State*, NDIS_OID)> query;
    std::function<void(State*)> send;
    std::function<void(State*, int)> timer;
    std::function<void(State*)> isr;
    std::function<void(State*)> dpc;
    std::function<void(State*)> halt;  // instead of the default release
};

Script* g_script = nullptr;
State* g_state = nullptr;

USHORT Port(State* s, USHORT offset) {
    return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + offset));
}
void Port(State* s, USHORT offset, USHORT value) {
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + offset), value);
}

VOID Timer0(PVOID, PVOID context, PVOID, PVOID) { g_script->timer(static_cast<State*>(context), 0); }
VOID Timer1(PVOID, PVOID context, PVOID, PVOID) { g_script->timer(static_cast<State*>(context), 1); }

NDIS_STATUS Initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE handle, NDIS_HANDLE) {
    *selected = 0;
    PVOID p = nullptr;
    NdisAllocateMemoryWithTag(&p, sizeof(State), 0x74736554u);
    std::memset(p, 0, sizeof(State));
    State* s = static_cast<State*>(p);
    g_state = s;
    s->handle = handle;
    NdisMSetAttributesEx(handle, s, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceIsa);
    NdisMRegisterIoPortRange(&s->ports, handle, 0x300, 64);
    NdisMInitializeTimer(&s->timer[0], handle, Timer0, s);
    NdisMInitializeTimer(&s->timer[1], handle, Timer1, s);
    if (g_script->init) g_script->init(s);
    return NDIS_STATUS_SUCCESS;
}

void ReleaseAll(State* s) {
    BOOLEAN cancelled;
    NdisMCancelTimer(&s->timer[0], &cancelled);
    NdisMCancelTimer(&s->timer[1], &cancelled);
    NdisMDeregisterIoPortRange(s->handle, 0x300, 64, s->ports);
    NdisFreeMemory(s, sizeof(State), 0);
}

// A halt's bounded wait for the timer callbacks counted in `in_progress`
// (up to 100 ms, then a millisecond more), after which the ports and the
// memory go.
void WaitForCallbacksThenRelease(State* s, const std::atomic<int>& in_progress) {
    for (int wait = 0; wait < 100; ++wait) {
        KeStallExecutionProcessor(1'000);
        if (in_progress == 0) break;
    }
    KeStallExecutionProcessor(1'000);
    NdisMDeregisterIoPortRange(s->handle, 0x300, 64, s->ports);
    NdisFreeMemory(s, sizeof(State), 0);
}

VOID Halt(NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->halt) {
        g_script->halt(s);
    } else {
        ReleaseAll(s);
    }
}
NDIS_STATUS Query(NDIS_HANDLE context, NDIS_OID oid, PVOID, ULONG, PULONG written, PULONG) {
    if (g_script->query) g_script->query(static_cast<State*>(context), oid);
    *written = 0;
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Set(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }
NDIS_STATUS Reset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID SendPackets(NDIS_HANDLE context, PPNDIS_PACKET packets, UINT count) {
    State* s = static_cast<State*>(context);
    if (g_script->send) g_script->send(s);
    for (UINT i = 0; i < count; ++i) NdisMSendComplete(s->handle, packets[i], NDIS_STATUS_SUCCESS);
}
VOID Isr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->isr) g_script->isr(s);
    Port(s, card::reg::kIntEnable, 0);
    *recognized = TRUE;
    *queue = TRUE;
}
VOID HandleInterrupt(NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->dpc) g_script->dpc(s);
    Port(s, card::reg::kEventAck, 0xFFFF);
}
VOID EnableInterrupt(NDIS_HANDLE context) { Port(static_cast<State*>(context), card::reg::kIntEnable, 0x208F); }

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 4;
    c.InitializeHandler = Initialize;
    c.HaltHandler = Halt;
    c.QueryInformationHandler = Query;
    c.SetInformationHandler = Set;
    c.ResetHandler = Reset;
    c.SendPacketsHandler = SendPackets;
    c.ISRHandler = Isr;
    c.HandleInterruptHandler = HandleInterrupt;
    c.EnableInterruptHandler = EnableInterrupt;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

class ProcessorsTest : public ::testing::Test {
  protected:
    void SetUp() override { g_script = &script_; }
    void TearDown() override {
        host_.reset();
        g_script = nullptr;
    }

    // A fresh host in `mode`, the miniport loaded and initialized.
    void Start(host::ExecutionMode mode, host::Schedule schedule = SystematicDefault()) {
        host_.reset();
        card_ = std::make_unique<card::Controller>(scheduler_);
        host_ = std::make_unique<host::Host>(scheduler_);
        host_->SetViolationHandler([](const host::Violation&) {});
        host_->AttachDevice(0x300, 64, card_.get(), 10);
        host::ExecutionOptions options;
        options.mode = mode;
        options.schedule = schedule;
        options.point_limit = point_limit_;
        options.timer_entry_delay_ms = timer_entry_delay_ms_;
        host_->SetExecution(options);
        ASSERT_EQ(host_->LoadDriver(Entry), NDIS_STATUS_SUCCESS);
        adapter_ = host_->AddAdapter(host::AdapterSetup{});
        ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    }
    static host::Schedule SystematicDefault() {
        host::Schedule s;
        s.strategy = host::StrategyKind::kSystematic;
        return s;
    }
    std::vector<std::string> Of(host::Rule rule) const {
        std::vector<std::string> out;
        for (const auto& v : host_->Violations()) {
            if (v.rule == rule) out.push_back(v.message);
        }
        return out;
    }
    std::string All() const {
        std::string s;
        for (const auto& v : host_->Violations()) s += std::string("\n  ") + host::RuleName(v.rule) + ": " + v.message;
        return s;
    }

    Script script_;
    sim::Scheduler scheduler_;
    std::unique_ptr<card::Controller> card_;
    std::unique_ptr<host::Host> host_;
    int adapter_ = -1;
    std::uint64_t point_limit_ = 20'000'000;
    unsigned timer_entry_delay_ms_ = 0;
};

// --- what runs side by side ----------------------------------------------------------------------

// Counts how many contexts are inside a section at once.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void Enter() {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void Leave() { --inside; }
};

TEST_F(ProcessorsTest, NdisKeepsRequestsOfOneAdapterApartButLetsSendsAndTimersMeet) {
    Overlap requests, sends, one_timer, timers;
    script_.query = [&](State*, NDIS_OID) {
        requests.Enter();
        KeStallExecutionProcessor(300);
        requests.Leave();
    };
    script_.send = [&](State*) {
        sends.Enter();
        KeStallExecutionProcessor(300);
        sends.Leave();
    };
    script_.timer = [&](State*, int which) {
        timers.Enter();
        if (which == 0) one_timer.Enter();
        KeStallExecutionProcessor(2'500);  // longer than its period
        if (which == 0) one_timer.Leave();
        timers.Leave();
    };
    script_.init = [](State* s) {
        NdisMSetPeriodicTimer(&s->timer[0], 1);
        NdisMSetPeriodicTimer(&s->timer[1], 1);
    };
    auto query = script_.query;
    script_.query = [&](State* s, NDIS_OID oid) {
        BOOLEAN cancelled;
        if (oid == 99) {
            NdisMCancelTimer(&s->timer[0], &cancelled);
            NdisMCancelTimer(&s->timer[1], &cancelled);
        }
        query(s, oid);
    };
    for (auto mode : {host::ExecutionMode::kDeterministic, host::ExecutionMode::kFreeRunning}) {
        requests.most = sends.most = one_timer.most = timers.most = 0;
        std::atomic<int> finished{0};
        Start(mode);
        for (int i = 0; i < 3; ++i) {
            host_->Spawn("requests " + std::to_string(i), [&] {
                for (int r = 0; r < 3; ++r) host_->Query(adapter_, 1, 0);
                ++finished;
            });
            host_->Spawn("sends " + std::to_string(i), [&] {
                for (int r = 0; r < 3; ++r) host_->Send(adapter_, {host::Bytes(60, 1)});
                ++finished;
            });
        }
        // The two periodic timers never stop; free-running, their stalls
        // move the clock as fast as the threads go.
        for (int i = 0; i < 1000 && finished < 6; ++i) host_->RunFor(1'000);
        ASSERT_EQ(finished, 6) << "mode " << static_cast<int>(mode);
        EXPECT_EQ(requests.most, 1) << "one request at a time";
        EXPECT_EQ(one_timer.most, 1) << "one callback of a timer at a time";
        if (mode == host::ExecutionMode::kDeterministic) {
            // Free-running, a stall takes no real time: whether two threads
            // meet is up to the system's scheduler.
            EXPECT_GE(sends.most, 2) << "sends from several protocol threads at once";
            EXPECT_EQ(timers.most, 2) << "different timers side by side";
        }
        host_->Query(adapter_, 99, 0);
        host_->RunFor(5'000);
        host_->Halt(adapter_);
        EXPECT_TRUE(host_->Violations().empty()) << All();
    }
}

TEST_F(ProcessorsTest, OneDpcAtATimeAndTheInterruptDeregisteredOnlyOnceItEnded) {
    Overlap dpcs;
    bool dpc_after_halt = false;
    bool halted = false;
    script_.init = [](State* s) {
        NdisMRegisterInterrupt(&s->interrupt, s->handle, 10, 10, TRUE, TRUE, NdisInterruptLevelSensitive);
        Port(s, card::reg::kIntEnable, 0x208F);
    };
    script_.dpc = [&](State*) {
        dpcs.Enter();
        if (halted) dpc_after_halt = true;
        KeStallExecutionProcessor(200);
        dpcs.Leave();
    };
    script_.halt = [&](State* s) {
        Port(s, card::reg::kIntEnable, 0);
        NdisMDeregisterInterrupt(&s->interrupt);
        halted = true;
        ReleaseAll(s);
    };
    Start(host::ExecutionMode::kDeterministic);
    for (int i = 0; i < 8; ++i) scheduler_.At(scheduler_.Now() + 50 * i, [&] { card_->RaiseEvents(card::ev::kBit13); });
    host_->RunFor(120);
    EXPECT_GE(host_->DpcCount(adapter_), 1u);
    host_->Halt(adapter_);
    EXPECT_EQ(dpcs.most, 1);
    EXPECT_FALSE(dpc_after_halt);
    EXPECT_TRUE(host_->Violations().empty()) << All();
}

// --- replay and the search ----------------------------------------------------------------------------

// Two protocol threads that each write two registers: the controller's trace
// tells the order the four writes took.
std::string WriteOrder(host::Host& h, card::Controller& card, int adapter) {
    card.ClearTrace();
    for (USHORT who : {1, 2}) {
        h.Spawn("writer " + std::to_string(who), [&h, adapter, who] {
            h.CallAsDriver(adapter, [who] {
                Port(g_state, card::reg::kParam0, who);
                Port(g_state, card::reg::kParam0, who);
            });
        });
    }
    h.RunFor(10);
    std::string order;
    for (const card::PortAccess& a : card.Trace()) {
        if (a.write && a.offset == card::reg::kParam0) order += std::to_string(a.value);
    }
    return order;
}

TEST_F(ProcessorsTest, ARunReplaysExactlyFromItsSchedule) {
    for (const char* text : {"random/seed=5/switch=500", "pct/seed=3/d=3/k=20", "systematic/0.1,2.1"}) {
        std::vector<std::string> orders;
        std::vector<std::uint64_t> hashes;
        for (int run = 0; run < 3; ++run) {
            Start(host::ExecutionMode::kDeterministic, *host::Schedule::Parse(text));
            orders.push_back(WriteOrder(*host_, *card_, adapter_));
            hashes.push_back(host_->Record().trace_hash);
        }
        EXPECT_EQ(orders[0], orders[1]) << text;
        EXPECT_EQ(orders[0], orders[2]) << text;
        EXPECT_EQ(hashes[0], hashes[2]) << text;
    }
}

TEST_F(ProcessorsTest, SchedulesPrintAndParseBack) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"random/seed=7/switch=150", true},  {"pct/seed=9/d=4/k=1000", true}, {"systematic/-", true},
        {"systematic/3.1,17.2", true},       {"systematic/17.2,3.1", false},  {"pct/seed=1/d=0/k=5", false},
        {"random/seed=x", false},            {"unknown/seed=1", false},       {"systematic/3", false},
        {"random/seed=1/d=3", false},
    };
    for (const Case& c : cases) {
        auto s = host::Schedule::Parse(c.text);
        EXPECT_EQ(s.has_value(), c.valid) << c.text;
        if (s && c.valid) {
            EXPECT_EQ(s->ToString(), c.text);
        }
    }
}

TEST_F(ProcessorsTest, TheSystematicSearchSeesEveryOrderOfTwoContextsAndStops) {
    std::set<std::string> orders;
    host::Explorer explorer([&](const host::Schedule& schedule) {
        Start(host::ExecutionMode::kDeterministic, schedule);
        orders.insert(WriteOrder(*host_, *card_, adapter_));
        host::RunOutcome outcome;
        outcome.record = host_->Record();
        return outcome;
    });
    host::StrategyFigures f = explorer.Systematic(500, 2);
    // Two writes each: six orders, none needing more than two preemptions.
    EXPECT_EQ(orders, (std::set<std::string>{"1122", "1212", "1221", "2112", "2121", "2211"}));
    EXPECT_TRUE(f.exhausted);
    EXPECT_LT(f.schedules, 500u);
    EXPECT_EQ(f.most_preemptions, 2u);
    orders.clear();
    f = explorer.Systematic(500, 0);
    EXPECT_EQ(orders, (std::set<std::string>{"1122", "2211"})) << "without preemptions, one after the other";
}

TEST_F(ProcessorsTest, AFaultyRunEndsTheSearchWithItsReplay) {
    int runs = 0;
    host::Explorer explorer([&](const host::Schedule& schedule) {
        Start(host::ExecutionMode::kDeterministic, schedule);
        std::string order = WriteOrder(*host_, *card_, adapter_);
        ++runs;
        host::RunOutcome outcome;
        outcome.record = host_->Record();
        if (order == "2121") outcome.faults.push_back("order " + order);
        return outcome;
    });
    host::StrategyFigures f = explorer.Systematic(500, 2);
    ASSERT_TRUE(f.fault);
    EXPECT_EQ(f.schedules, static_cast<unsigned>(runs));
    Start(host::ExecutionMode::kDeterministic, *host::Schedule::Parse(f.replay));
    EXPECT_EQ(WriteOrder(*host_, *card_, adapter_), "2121") << f.replay;
}

// The search that preempts only outside spin-lock sections (explore.h) on
// contexts whose port writes all lie inside sections of one lock: it sees
// every order of the sections the full search sees, with fewer runs; and an
// ISR, which takes no lock, still nests between two writes of a section.
TEST_F(ProcessorsTest, PreemptingOnlyOutsideLocksKeepsEveryOrderAndTheIsrInsideASection) {
    auto locked_writers = [&] {
        card_->ClearTrace();
        for (USHORT who : {1, 2}) {
            host_->Spawn("writer " + std::to_string(who), [this, who] {
                host_->CallAsDriver(adapter_, [who] {
                    for (int section = 0; section < 2; ++section) {
                        NdisAcquireSpinLock(&g_state->lock[0]);
                        Port(g_state, card::reg::kParam1, who);
                        Port(g_state, card::reg::kParam0, who);
                        NdisReleaseSpinLock(&g_state->lock[0]);
                    }
                });
            });
        }
        host_->RunFor(10);
    };
    // One writer opens the interrupt mask inside its section with an event
    // pending: from its next write on, the ISR (which writes 9) may nest.
    auto writer_and_isr = [&] {
        card_->RaiseEvents(card::ev::kBit13);
        card_->ClearTrace();
        host_->Spawn("writer", [this] {
            host_->CallAsDriver(adapter_, [] {
                NdisAcquireSpinLock(&g_state->lock[0]);
                Port(g_state, card::reg::kIntEnable, 0x208F);
                Port(g_state, card::reg::kParam0, 1);
                Port(g_state, card::reg::kParam0, 1);
                NdisReleaseSpinLock(&g_state->lock[0]);
            });
        });
        host_->RunFor(10);
    };
    script_.isr = [](State* s) { Port(s, card::reg::kParam0, 9); };
    struct Case {
        const char* what;
        bool interrupt;
        std::function<void()> body;
        std::set<std::string> orders;
    } cases[] = {
        {"two writers, two sections each", false, locked_writers, {"1122", "1212", "1221", "2112", "2121", "2211"}},
        {"a writer and the ISR", true, writer_and_isr, {"119", "191", "911"}},
    };
    for (const Case& c : cases) {
        if (c.interrupt) {
            script_.init = [](State* s) {
                NdisMRegisterInterrupt(&s->interrupt, s->handle, 10, 10, TRUE, TRUE, NdisInterruptLevelSensitive);
            };
        } else {
            script_.init = nullptr;
        }
        std::set<std::string> orders;
        host::Explorer explorer([&](const host::Schedule& schedule) {
            Start(host::ExecutionMode::kDeterministic, schedule);
            c.body();
            std::string order;
            for (const card::PortAccess& a : card_->Trace()) {
                if (a.write && a.offset == card::reg::kParam0) order += std::to_string(a.value);
            }
            orders.insert(order);
            host::RunOutcome outcome;
            outcome.record = host_->Record();
            return outcome;
        });
        host::StrategyFigures everywhere = explorer.Systematic(500, 2);
        std::set<std::string> all = orders;
        orders.clear();
        host::StrategyFigures outside = explorer.Systematic(500, 2, host::Preemptions::kOutsideLocks);
        EXPECT_EQ(all, c.orders) << c.what;
        EXPECT_EQ(orders, c.orders) << c.what << ": preempting only outside the lock's sections";
        EXPECT_TRUE(everywhere.exhausted && outside.exhausted) << c.what;
        EXPECT_LT(outside.schedules, everywhere.schedules) << c.what;
    }
}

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
