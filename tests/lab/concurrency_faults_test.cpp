// Faults that only several processors show. Each was first reproduced on the
// driver as it was, by a schedule of the deterministic host; each test here
// replays those schedules, in the scenario they were found in, on the driver
// as it is now, and explores that scenario a little further. The scenarios
// are kept as they were when the schedules were found: a schedule names the
// choices of one scenario only. docs/decisions.md lists what each fault was.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/oid/oid.h"
#include "tests/support/concurrent_world.h"

namespace {

using mirel_test::ConcurrentWorld;
using mirel_test::ExploreScenario;
using mirel_test::RunSetup;

std::string Faults(const host::RunOutcome& outcome) {
    std::string s;
    for (const std::string& f : outcome.faults) s += "\n    " + f;
    return s;
}

// Runs `scenario` under each schedule and expects every run clean.
void ReplayClean(const std::string& name, const mirel_test::Scenario& scenario,
                 const std::vector<std::string>& schedules) {
    for (const std::string& text : schedules) {
        auto schedule = host::Schedule::Parse(text);
        ASSERT_TRUE(schedule.has_value()) << text;
        RunSetup setup;
        setup.execution.mode = host::ExecutionMode::kDeterministic;
        setup.execution.schedule = *schedule;
        setup.small = schedule->strategy == host::StrategyKind::kSystematic;
        host::RunOutcome outcome = scenario(setup);
        EXPECT_TRUE(outcome.faults.empty()) << name << " under " << text << ":" << Faults(outcome);
        EXPECT_GT(outcome.record.points, 0u) << name << " ran on several processors";
    }
}

// --- one frame, two runs of the event loop ------------------------------------------------------

// Polled operation up to just before a tick of the link monitor, then two
// protocol threads send and the access point sends while fifty poll timers
// run the event loop; then NDIS halts the adapter. The protocol fetches what
// lies beyond its 64-byte lookahead from inside each indication.
host::RunOutcome PolledTrafficThenHalt(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    // A controller whose buffer path takes longer to open than the poll
    // timers are apart: the next timer falls due while a run reads a frame.
    w.config.timing.path_busy = 30;
    w.registry.SetNumber("PollInDriver", 1);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected(3'000'000, false)) return w.Finish();
    for (const host::TimerInfo& t : w.host().Timers(w.adapter())) {
        if (t.period == 1'000'000 && t.due > w.host().Now() + 1'500) w.RunFor(t.due - w.host().Now() - 1'500);
    }
    w.GoConcurrent();
    w.Sender("sender 1", ap.config().address, 5, 500, 300);
    w.Sender("sender 2", ap.config().address, 5, 700, 1000);
    w.PeerSends(ap, 5, 400, 400);
    w.RunFor(1'700);
    w.Halt();
    return w.Finish();
}

// Before: a poll run indicated a frame with Lock released and its EV_RX not
// yet acknowledged; a second poll run took Lock, read the same frame into
// RxBuffer while the protocol was still reading it, and indicated it again.
TEST(ConcurrencyFault, PolledOperationIndicatesEveryFrameOnce) {
    ReplayClean("polled-then-halt", PolledTrafficThenHalt, {"random/seed=1/switch=150", "pct/seed=1/d=3/k=4011"});
    ExploreScenario("polled-then-halt", PolledTrafficThenHalt, {30, 30, 0});
}

// --- the link monitor against Halt ------------------------------------------------------------

// A site survey runs, so every tick of the link monitor asks the controller
// for a scan under Lock; NDIS halts the adapter just before a tick is due,
// so that the tick and Halt run side by side. With `removed`, the card is
// pulled first: the tick's command then waits out its time-out.
host::RunOutcome HaltAsTheLinkMonitorTicks(const RunSetup& setup, bool removed) {
    ConcurrentWorld w(setup);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected(3'000'000, false)) return w.Finish();
    host::QueryResult survey = w.host().Query(w.adapter(), OID_PRIV_SURVEY_START, 4);
    if (survey.status != NDIS_STATUS_SUCCESS) w.Fault("the survey did not start");
    for (const host::TimerInfo& t : w.host().Timers(w.adapter())) {
        if (t.period == 1'000'000 && t.due > w.host().Now() + 30) w.RunFor(t.due - w.host().Now() - 30);
    }
    if (removed) w.card().Remove();
    w.GoConcurrent();
    w.Halt();
    return w.Finish();
}

host::RunOutcome HaltAsTheLinkMonitorTicksLive(const RunSetup& setup) { return HaltAsTheLinkMonitorTicks(setup, false); }
host::RunOutcome HaltAsTheLinkMonitorTicksRemoved(const RunSetup& setup) { return HaltAsTheLinkMonitorTicks(setup, true); }

// Before: Halt quieted the controller without Lock, its port disable landing
// inside the tick's scan request (a command written while one runs), then
// cancelled the timer and freed the Adapter with the tick still inside: the
// tick went on with freed memory and deregistered ports.
TEST(ConcurrencyFault, HaltWaitsForTheLinkMonitor) {
    ReplayClean("halt-at-tick", HaltAsTheLinkMonitorTicksLive,
                {"systematic/-", "random/seed=1/switch=150", "pct/seed=1/d=3/k=53"});
    ExploreScenario("halt-at-tick", HaltAsTheLinkMonitorTicksLive, {30, 30, 100});
    ExploreScenario("halt-at-tick-removed", HaltAsTheLinkMonitorTicksRemoved, {10, 10, 20});
}

// --- the link monitor inside initialization -------------------------------------------------------

// A controller slow to hand out transmit buffers (850 ms each) keeps
// MiniportInitialize waiting for more than three seconds after it started
// the link monitor, so that three ticks land inside it; the firmware asks
// for a scan with an empty SSID first, which the third tick ends with
// commands of its own. Initialization runs on several processors.
host::RunOutcome TicksInsideInitialization(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    w.serial_start = false;
    w.config.timing.alloc_event = 850'000;
    w.config.fd0d_word2 = 1;
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (w.Start() != NDIS_STATUS_SUCCESS) {
        w.Fault("MiniportInitialize failed");
        return w.Finish();
    }
    if (!w.RunUntil([&w] { return w.MediaConnected(); }, 4'000'000)) w.Fault("the medium was never reported connected");
    return w.Finish();
}

// Before: the third tick, inside initialization's wait for the last transmit
// buffer, put the desired SSID back with commands under Lock while
// initialization, which takes no lock, read its records: two command
// sequences interleaved on the one set of parameter registers.
TEST(ConcurrencyFault, LinkMonitorWaitsForInitialization) {
    ReplayClean("ticks-in-init", TicksInsideInitialization,
                {"systematic/-", "random/seed=1/switch=150", "pct/seed=1/d=3/k=1381539"});
    ExploreScenario("ticks-in-init", TicksInsideInitialization, {3, 3, 3});
}

}  // namespace
