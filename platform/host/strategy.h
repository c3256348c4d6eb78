// The strategies that make a deterministic run's choices. At every
// scheduling point where more than one thing could run next, the processors
// (processors.h) hand the strategy the options - the contexts that are
// enabled, by creation order, then an ISR on the running processor when an
// interrupt line is asserted - and the strategy picks one:
//
//  - Random: goes on with the running context, except that now and then
//    (switch_permille) it draws among all options.
//  - PCT, probabilistic concurrency testing (Burckhardt, Kothari, Musuvathi,
//    Nagarakatte, ASPLOS 2010): every context gets a random priority of at
//    least d when it is created; d-1 change points are drawn among the first
//    k scheduling points, and at the i-th the running context's priority
//    drops to i. The enabled option of highest priority always runs. A fault
//    of depth d is found with probability at least 1/(n k^(d-1)).
//  - Systematic: the default choice (go on with the running context, or when
//    it cannot, run the oldest enabled context) except at the listed
//    deviations. The search in explore.h enumerates deviations the way
//    iterative context bounding does (Musuvathi, Qadeer, PLDI 2007, as in
//    CHESS): by the number of preemptions, up to a bound.
#ifndef MIREL_PLATFORM_HOST_STRATEGY_H
#define MIREL_PLATFORM_HOST_STRATEGY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "platform/host/execution.h"

namespace host {

class Strategy {
  public:
    virtual ~Strategy() = default;
    static std::unique_ptr<Strategy> Make(const Schedule& schedule);

    // Options are ids: a context's number (from 0, in creation order), or a
    // negative number for an ISR on the running processor.
    // `current` is the index of the running context among the options, -1
    // when it cannot go on; `running` is its id (-1: none); `step` counts
    // the scheduling points passed so far.
    virtual std::size_t Choose(const std::vector<int>& options, int current, int running, std::uint64_t step) = 0;

    // The default choice: go on when possible, else the first option.
    static std::size_t Default(int current) { return current >= 0 ? static_cast<std::size_t>(current) : 0; }
};

class RandomStrategy final : public Strategy {
  public:
    explicit RandomStrategy(const Schedule& s) : random_(s.seed), switch_permille_(s.switch_permille) {}
    std::size_t Choose(const std::vector<int>& options, int current, int running, std::uint64_t step) override;

  private:
    std::mt19937_64 random_;
    unsigned switch_permille_;
};

class PctStrategy final : public Strategy {
  public:
    explicit PctStrategy(const Schedule& s);
    std::size_t Choose(const std::vector<int>& options, int current, int running, std::uint64_t step) override;

  private:
    std::uint64_t Priority(int id);

    std::mt19937_64 random_;
    unsigned depth_;
    std::vector<std::uint64_t> change_points_;  // ascending
    std::size_t next_change_ = 0;
    std::map<int, std::uint64_t> priority_;
};

class SystematicStrategy final : public Strategy {
  public:
    explicit SystematicStrategy(const Schedule& s) : deviations_(s.deviations) {}
    std::size_t Choose(const std::vector<int>& options, int current, int running, std::uint64_t step) override;

  private:
    std::vector<std::pair<std::uint64_t, unsigned>> deviations_;
    std::size_t next_ = 0;
    std::uint64_t choice_ = 0;  // choice points seen so far
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_STRATEGY_H
