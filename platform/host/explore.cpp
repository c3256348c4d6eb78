// The search over a scenario's schedules (explore.h).
#include "platform/host/explore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <tuple>

namespace host {

// Formats into a fixed 512-byte buffer, which is reused below for the time. Systematic runs report
// how far the bound was covered. Random and PCT runs report that nothing is counted as left.
std::string StrategyFigures::Summary() const {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: %u schedules, %zu distinct interleavings, %llu scheduling points, %llu choice points, "
                  "%llu switches, at most %llu preemptions in a run",
                  StrategyName(strategy), schedules, interleavings.size(), static_cast<unsigned long long>(points),
                  static_cast<unsigned long long>(choices), static_cast<unsigned long long>(switches),
                  static_cast<unsigned long long>(most_preemptions));
    std::string s = line;
    if (strategy == StrategyKind::kSystematic) {
        if (preemptions == Preemptions::kOutsideLocks) s += ", preempting only outside spin-lock sections";
        // `pending` is the number of proposals still queued when the search stopped. It appears
        // twice because it is both the count found and the lower bound on what is left.
        s += exhausted ? ", every schedule within the bound run (0 left)"
                       : ", every schedule of " + std::to_string(deviations_covered) + " deviation(s) run, " +
                             std::to_string(pending) + " more within the bound found and not run (at least " +
                             std::to_string(pending) + " left)";
    } else {
        s += ", drawn at random (no space enumerated: nothing counted as left)";
    }
    s += fault ? ", 1 fault (replay " + replay + ")" : ", 0 faults";
    std::snprintf(line, sizeof line, ", %.2f s", seconds);
    return s + line;
}

// Runs the scenario once and folds its record into `figures`. Only the first faulty run's schedule
// and faults are kept. Returns true when the run was clean, so every caller stops at the first
// fault.
bool Explorer::RunOne(const Schedule& schedule, StrategyFigures& figures, RunOutcome* out) {
    RunOutcome outcome = run_(schedule);
    ++figures.schedules;
    // Runs with equal trace hashes count as one interleaving.
    figures.interleavings.insert(outcome.record.trace_hash);
    figures.points += outcome.record.points;
    figures.choices += outcome.record.choices.size();
    figures.switches += outcome.record.switches;
    // A maximum over runs, not a sum.
    figures.most_preemptions = std::max(figures.most_preemptions, outcome.record.preemptions);
    bool clean = outcome.faults.empty();
    if (!clean && !figures.fault) {
        figures.fault = true;
        figures.replay = schedule.ToString();
        figures.faults = outcome.faults;
    }
    if (out != nullptr) *out = std::move(outcome);
    return clean;
}

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Seeds run consecutively: `first_seed` 5 with `count` 3 gives seeds 5, 6 and 7. A fault ends the
// loop early, so `schedules` can be less than `count`.
StrategyFigures Explorer::Random(unsigned count, std::uint64_t first_seed, unsigned switch_permille) {
    StrategyFigures figures;
    figures.strategy = StrategyKind::kRandom;
    auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        Schedule s;
        s.strategy = StrategyKind::kRandom;
        s.seed = first_seed + i;
        s.switch_permille = switch_permille;
        if (!RunOne(s, figures)) break;
    }
    figures.seconds = Since(start);
    return figures;
}

StrategyFigures Explorer::Pct(unsigned count, unsigned depth, std::uint64_t steps, std::uint64_t first_seed) {
    StrategyFigures figures;
    figures.strategy = StrategyKind::kPct;
    auto start = Clock::now();
    // With `steps` 0, the default schedule's scheduling points are measured once by an uncounted
    // run with no deviations, then cached. The floor of 1 keeps the cache from reading as unset.
    if (steps == 0) {
        if (default_points_ == 0) {
            Schedule plain;
            plain.strategy = StrategyKind::kSystematic;
            default_points_ = std::max<std::uint64_t>(1, run_(plain).record.points);
        }
        steps = default_points_;
    }
    for (unsigned i = 0; i < count; ++i) {
        Schedule s;
        s.strategy = StrategyKind::kPct;
        s.seed = first_seed + i;
        s.depth = depth;
        s.steps = steps;
        if (!RunOne(s, figures)) break;
    }
    figures.seconds = Since(start);
    return figures;
}

StrategyFigures Explorer::Systematic(unsigned budget, unsigned preemption_bound, Preemptions where) {
    StrategyFigures figures;
    figures.strategy = StrategyKind::kSystematic;
    figures.preemptions = where;
    auto start = Clock::now();
    struct Proposal {
        std::vector<std::pair<std::uint64_t, unsigned>> deviations;
        unsigned preemptions = 0;
    };
    // Cheapest first: fewest deviations, then fewest preemptions, then in
    // the order they were proposed.
    std::map<std::tuple<std::size_t, unsigned, std::uint64_t>, Proposal> queue;
    std::uint64_t order = 0;
    // The empty proposal is the default schedule.
    queue.emplace(std::make_tuple(0, 0, order++), Proposal{});
    std::size_t level = 0;  // deviations of the schedules being run
    while (!queue.empty() && figures.schedules < budget) {
        auto head = queue.begin();
        Proposal p = std::move(head->second);
        queue.erase(head);
        // Every child has one more deviation than its parent and the queue pops by size. So the
        // first pop of a larger proposal means every schedule with `level` deviations has already
        // run.
        if (p.deviations.size() > level) {
            figures.deviations_covered = static_cast<unsigned>(level);
            level = p.deviations.size();
        }
        Schedule s;
        s.strategy = StrategyKind::kSystematic;
        s.deviations = p.deviations;
        RunOutcome outcome;
        bool clean = RunOne(s, figures, &outcome);
        // Lets a later `Pct` call with `steps` 0 reuse this run's count.
        if (default_points_ == 0 && p.deviations.empty()) default_points_ = std::max<std::uint64_t>(1, outcome.record.points);
        // The faulty run's children are never queued, so `pending` counts only what earlier runs
        // proposed.
        if (!clean) break;
        // Only choice points after the last deviation are extended, so each deviation list is
        // generated once. For example, {(12, 1)} extends from choice point 13 on.
        std::uint64_t from = p.deviations.empty() ? 0 : p.deviations.back().first + 1;
        const auto& choices = outcome.record.choices;
        for (std::uint64_t j = from; j < choices.size(); ++j) {
            const ChoicePoint& c = choices[j];
            // Only preemptive choice points add to the cost.
            unsigned cost = p.preemptions + (c.preemptive ? 1u : 0u);
            if (cost > preemption_bound) continue;
            // Inside a critical section only an ISR may take over.
            unsigned first = where == Preemptions::kOutsideLocks && c.preemptive && c.in_section
                                 ? c.options - c.isr_options
                                 : 0;
            for (unsigned option = first; option < c.options; ++option) {
                // This run already took that option.
                if (option == c.chosen) continue;
                Proposal next;
                next.deviations = p.deviations;
                next.deviations.emplace_back(j, option);
                next.preemptions = cost;
                queue.emplace(std::make_tuple(next.deviations.size(), cost, order++), std::move(next));
            }
        }
    }
    // A budget stop leaves proposals queued, so the search counts as exhausted only with an empty
    // queue and no fault.
    figures.exhausted = queue.empty() && !figures.fault;
    figures.pending = queue.size();
    if (figures.exhausted) figures.deviations_covered = static_cast<unsigned>(level);
    figures.seconds = Since(start);
    return figures;
}

}  // namespace host
