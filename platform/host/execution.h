// How a host runs the driver: on one simulated processor, handler after
// handler (serial, the default), or on several, as NDIS runs a deserialized
// miniport (deterministic or free-running). The multi-processor modes live in
// processors.{h,cpp}; the strategies that make a deterministic run's choices
// in strategy.{h,cpp}; a search over many runs in explore.{h,cpp}.
//
// A deterministic run is decided entirely by its Schedule: the same world,
// the same scenario and the same Schedule give the same run, switch for
// switch. Schedule::ToString() is what a failure prints and Parse() takes it
// back, so any run can be replayed exactly.
#ifndef MIREL_PLATFORM_HOST_EXECUTION_H
#define MIREL_PLATFORM_HOST_EXECUTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class ExecutionMode {
    kSerial,         // one processor; each handler runs to completion
    kDeterministic,  // several processors, one running at a time, switched at scheduling points
    kFreeRunning,    // several processors on real threads, truly concurrent
};

enum class StrategyKind {
    kRandom,      // at each scheduling point, switch to a random context now and then
    kPct,         // random priorities with d-1 priority change points (probabilistic concurrency testing)
    kSystematic,  // the default choices except for the listed deviations (a search enumerates them)
};

const char* StrategyName(StrategyKind kind);

// Everything that decides a deterministic run.
struct Schedule {
    StrategyKind strategy = StrategyKind::kRandom;
    std::uint64_t seed = 1;
    // random: chance in thousandths, at a point where the running context
    // could go on, that the choice is drawn among all enabled contexts
    unsigned switch_permille = 150;
    // PCT: depth d (d-1 priority change points) and the number of scheduling
    // points k the change points are drawn from
    unsigned depth = 3;
    std::uint64_t steps = 4000;
    // systematic: the choices that differ from the default, as (choice point
    // number, option index), in increasing choice point order. At every other
    // choice point the running context goes on, or, when it cannot, the
    // enabled context created first runs.
    std::vector<std::pair<std::uint64_t, unsigned>> deviations;

    // "random/seed=7/switch=150", "pct/seed=7/d=3/k=4000",
    // "systematic/12.1,40.2" (no deviations: "systematic/-").
    std::string ToString() const;
    static std::optional<Schedule> Parse(const std::string& text);
};

struct ExecutionOptions {
    ExecutionMode mode = ExecutionMode::kSerial;
    Schedule schedule;  // deterministic mode
    // free-running: chance in thousandths that a scheduling point yields the
    // processor's thread, to shake up the interleavings
    unsigned yield_permille = 30;
    // free-running: real time a timer callback's thread is kept off its
    // processor after the host handed it the callback, before it enters the
    // driver, as the system may deschedule it just there (0: not on purpose)
    unsigned timer_entry_delay_ms = 0;
    // A deterministic run that passes more scheduling points than this is
    // stopped as a livelock and reported.
    std::uint64_t point_limit = 20'000'000;
    // Deterministic: print every switch (virtual time, scheduling point,
    // from which context to which) to stderr, to follow a replay.
    bool trace = false;
};

// One choice of a deterministic run: where the options outnumbered one.
struct ChoicePoint {
    std::uint32_t options = 0;
    std::uint32_t chosen = 0;
    std::uint32_t default_option = 0;
    bool preemptive = false;  // the running context could have gone on
    // The running context held a spin lock here (it was not releasing it
    // yet: the release's own point comes before it).
    bool in_section = false;
    std::uint32_t isr_options = 0;  // the last this many options are ISRs
};

// What a multi-processor run did: the figures a scenario reports and what
// the systematic search needs to go on from it.
struct RunRecord {
    std::uint64_t points = 0;       // scheduling points passed
    std::uint64_t switches = 0;     // times another context took over
    std::uint64_t preemptions = 0;  // ... while the running one could have gone on
    std::uint64_t contexts = 0;     // execution contexts created
    std::uint64_t nested_isrs = 0;  // ISRs run on a processor that was busy
    std::uint64_t threads = 0;      // worker threads started
    std::uint64_t max_running = 0;  // free-running: most contexts inside the driver at once
    std::uint64_t trace_hash = 0;   // hash of the order in which contexts ran
    bool deadlock = false;
    bool livelock = false;
    std::vector<ChoicePoint> choices;  // deterministic runs only
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_EXECUTION_H
