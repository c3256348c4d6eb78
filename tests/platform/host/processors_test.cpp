// The host on several processors, seen through a small miniport written
// here (processors_fixture.h): what NDIS lets run side by side and what it
// keeps apart, replay of a deterministic run, and the search over schedules.
#include "tests/platform/host/processors_fixture.h"

namespace {

using namespace processors_fixture;

// --- what runs side by side ----------------------------------------------------------------------

// Counts how many contexts are inside a section at once.
struct Overlap {
    // `inside` is the number of contexts in the section now. `most` is the highest count seen so
    // far.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void Enter() {
        int now = ++inside;
        int seen = most.load();
        // Raises `most` to `now` unless another context already raised it as high. On failure,
        // compare_exchange_weak reloads `seen`, and the loop ends once `seen` is at least `now`.
        // For example, with two contexts inside, both racing, `most` ends at 2.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void Leave() { --inside; }
};

// Queries and sends stall 300 us each, and timers 2.5 ms, which is longer than their 1 ms period.
// Overlaps therefore show up when the host runs such contexts together, and the test checks which
// ones may meet in each mode.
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
    // The counting query is copied before script_.query is replaced, so the wrapper calls the copy
    // and not itself. OID 99 cancels both periodic timers before counting, which lets the end of
    // each mode stop them before the halt.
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
        // The high-water marks are reset between modes. Otherwise the free-running pass would
        // inherit the deterministic pass's figures.
        requests.most = sends.most = one_timer.most = timers.most = 0;
        std::atomic<int> finished{0};
        Start(mode);
        for (int i = 0; i < 3; ++i) {
            // Three request threads and three send threads each make three calls. `finished`
            // reaches 6 only when all six threads have returned.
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
        // OID 99 stops both timers. The 5 ms that follow give a callback that is still stalling
        // (2.5 ms) time to end before the halt.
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
        // `halted` is set by the halt script only after the interrupt is deregistered, so any DPC
        // that starts later marks the flag.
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
    // Events are due at now, now+50 and so on up to now+350 us. RunFor(120) reaches only those due
    // by then, so the remaining ones fall into or after the halt, where the deregistration is
    // tested.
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
    // The trace is cleared first, so only these writes count. Each writer writes its number twice,
    // so the result has four digits, for example "1212".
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
    // One schedule of each kind, run three times from a fresh host each time. Equal orders and
    // equal trace hashes mean each run replays the one before it.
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

// A valid text must print back exactly. Points out of order ("17.2,3.1"), d=0 for pct, a
// non-numeric seed, an unknown kind, a point without its second part, and a parameter that belongs
// to another kind are all rejected.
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

// Two writes per thread give 4!/(2!·2!) = 6 interleavings. With a bound of 2 the search covers
// them all and ends before the 500-schedule budget. With a bound of 0 only the two serial orders
// remain.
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

// The first run whose order is "2121" reports a fault, and the search stops there. So the count of
// schedules equals the count of runs, and f.replay, parsed back, must reproduce that order.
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
    // Each writer runs two sections under lock[0], writing kParam1 and then kParam0. Only the
    // kParam0 writes are kept, one digit per section, so a run yields four digits as in the plain
    // writer test.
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
        // The event is raised before the trace is cleared and while the mask is still closed. The
        // ISR can therefore come only after the writer's kIntEnable write. The ISR masks again, so
        // it adds at most one 9.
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
    // For each case, the same explorer runs the full search and then the outside-locks search.
    // Both must reach exactly the expected orders, and the second must do so with fewer schedules.
    for (const Case& c : cases) {
        if (c.interrupt) {
            // The interrupt is registered only in the ISR case. Otherwise init is cleared, because
            // script_ persists from one case to the next.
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

}  // namespace
