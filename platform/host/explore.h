// A search over the schedules of one scenario in deterministic mode. The
// scenario is a function that builds a fresh world, runs it under the
// Schedule it is given and reports what it found wrong; the explorer runs it
// under many schedules of one strategy and keeps the figures:
//
//  - random and PCT: one run per seed, seeds counted up from a base;
//  - systematic: iterative context bounding. The first run takes every
//    default choice; every run then proposes, for each of its choice points
//    after its last deviation, each other option as one more deviation. A
//    deviation at a point where the running context could have gone on is a
//    preemption; schedules with more preemptions than the bound are never
//    run. The proposals are run cheapest first (fewest deviations, then
//    fewest preemptions), so a budget covers every schedule of one deviation
//    before any of two, and the search is exhaustive when it runs out of
//    proposals.
//
//    With `Preemptions::kOutsideLocks` a running context that holds a spin
//    lock is not preempted for another context (an ISR still may nest): the
//    critical section runs as one step, and preemptions go before its
//    acquisition and after its release. A driver whose shared data and
//    controller registers are touched only under its lock (the ISR's
//    registers and the fields read through the unlocked helpers excepted)
//    cannot tell a preemption inside a section from one at its edges, so
//    every outcome of the full search is still reached, with no more
//    preemptions; docs/decisions.md ("Several processors") says what the
//    search then assumes of the driver.
//
// The first run that finds something ends the search of its strategy; its
// Schedule, printed, replays it exactly.
#ifndef MIREL_PLATFORM_HOST_EXPLORE_H
#define MIREL_PLATFORM_HOST_EXPLORE_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/execution.h"

namespace host {

// What one run of a scenario found.
struct RunOutcome {
    RunRecord record;
    std::vector<std::string> faults;  // empty: the run was clean
};

using ScenarioRun = std::function<RunOutcome(const Schedule& schedule)>;

// Where the systematic search may preempt the running context.
enum class Preemptions {
    kEverywhere,    // at every choice point
    kOutsideLocks,  // only where it holds no spin lock (an ISR may nest anywhere)
};

// The figures of one strategy on one scenario.
struct StrategyFigures {
    StrategyKind strategy = StrategyKind::kRandom;
    unsigned schedules = 0;                 // runs made
    std::set<std::uint64_t> interleavings;  // distinct orders in which contexts ran
    std::uint64_t points = 0;               // scheduling points over all runs
    std::uint64_t choices = 0;              // choice points over all runs
    std::uint64_t switches = 0;
    std::uint64_t most_preemptions = 0;     // in any one run
    unsigned deviations_covered = 0;        // systematic: every schedule of this many deviations was run
    bool exhausted = false;                 // systematic: nothing left within the bound
    std::uint64_t pending = 0;              // systematic: schedules within the bound found but not run
    Preemptions preemptions = Preemptions::kEverywhere;  // systematic
    double seconds = 0;
    // The first faulty run, if any.
    bool fault = false;
    std::string replay;
    std::vector<std::string> faults;

    // One line: "pct: 40 schedules, 37 interleavings, ... 0 faults, 1.2 s".
    std::string Summary() const;
};

class Explorer {
  public:
    explicit Explorer(ScenarioRun run) : run_(std::move(run)) {}

    // `count` random schedules, seeds from `first_seed` on.
    StrategyFigures Random(unsigned count, std::uint64_t first_seed = 1, unsigned switch_permille = 150);
    // `count` PCT schedules of depth `depth` over `steps` scheduling points
    // (0: as many as the default schedule takes), seeds from `first_seed` on.
    StrategyFigures Pct(unsigned count, unsigned depth = 3, std::uint64_t steps = 0, std::uint64_t first_seed = 1);
    // Up to `budget` schedules with at most `preemption_bound` preemptions.
    StrategyFigures Systematic(unsigned budget, unsigned preemption_bound = 2,
                               Preemptions where = Preemptions::kEverywhere);
    // One run of exactly this schedule.
    RunOutcome Replay(const Schedule& schedule) { return run_(schedule); }

  private:
    bool RunOne(const Schedule& schedule, StrategyFigures& figures, RunOutcome* out = nullptr);

    ScenarioRun run_;
    std::uint64_t default_points_ = 0;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_EXPLORE_H
