// The event queue against a plain model of it: every event scheduled is kept
// in a list, and the next to run is the earliest of those still pending,
// the first scheduled among equal times. Random work - events at past,
// present and future times, cancellations of pending, run, cancelled and
// unknown ids, events that schedule and cancel others while they run, and
// runs of cancellations long enough to make the queue drop what it holds
// for nothing - must run the same events in the same order, with the same
// answers from Cancel, Pending and NextTime, and the clock in the same place.
#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace {

using sim::Micros;
using sim::Scheduler;

struct ModelEvent {
    Micros when;
    int tag;
    bool pending;
};

class SchedulerAgainstModel {
  public:
    explicit SchedulerAgainstModel(unsigned seed) : rng_(seed) {}

    // Schedules the event `tag` at `when` in both.
    void Add(Micros when) {
        const int tag = static_cast<int>(model_.size());
        model_.push_back(ModelEvent{when, tag, true});
        ids_.push_back(scheduler_.At(when, [this, tag] { Ran(tag); }));
    }

    // Cancels event `tag` (any: pending, run or cancelled) in both.
    void Cancel(int tag) {
        const bool was = model_[tag].pending;
        model_[tag].pending = false;
        EXPECT_EQ(scheduler_.Cancel(ids_[tag]), was) << "cancel of event " << tag;
    }

    // Advances both to `when`: the scheduler through AdvanceTo, or one event
    // at a time through RunNextUntil. Each event it runs is checked, as it
    // runs, to be the model's next (see Ran).
    void AdvanceTo(Micros when, bool one_at_a_time) {
        limit_ = when;
        if (one_at_a_time) {
            while (scheduler_.RunNextUntil(when)) {
            }
        }
        scheduler_.AdvanceTo(when);
        model_now_ = std::max(model_now_, when);
        auto next = ModelNext();
        EXPECT_TRUE(!next || model_[*next].when > when) << "event " << *next << " was due and did not run";
        Check();
    }

    void Check() {
        EXPECT_EQ(scheduler_.Now(), model_now_);
        std::size_t pending = 0;
        for (const auto& e : model_) pending += e.pending ? 1 : 0;
        EXPECT_EQ(scheduler_.Pending(), pending);
        auto next = ModelNext();
        EXPECT_EQ(scheduler_.NextTime(), next ? std::optional<Micros>(model_[*next].when) : std::nullopt);
    }

    int ran() const { return ran_; }
    std::mt19937& rng() { return rng_; }
    Micros now() const { return model_now_; }
    int events() const { return static_cast<int>(model_.size()); }
    Scheduler& scheduler() { return scheduler_; }

  private:
    std::optional<int> ModelNext() const {
        std::optional<int> best;
        for (const auto& e : model_) {
            if (!e.pending) continue;
            if (!best || e.when < model_[*best].when) best = e.tag;  // earlier tag wins a tie
        }
        return best;
    }

    // The scheduler runs event `tag`: it must be the model's next, and due.
    // Every seventh event then schedules another (now or a little later) and
    // cancels the one scheduled just before it, in both.
    void Ran(int tag) {
        auto next = ModelNext();
        EXPECT_EQ(next, std::optional<int>(tag)) << "ran out of order";
        EXPECT_LE(model_[tag].when, limit_) << "ran before it was due";
        model_[tag].pending = false;
        model_now_ = std::max(model_now_, model_[tag].when);
        EXPECT_EQ(scheduler_.Now(), model_now_);
        ++ran_;
        if (tag % 7 != 0) return;
        Add(model_now_ + static_cast<Micros>(tag % 3) * 5);
        if (tag > 0) Cancel(tag - 1);
    }

    Scheduler scheduler_;
    std::mt19937 rng_;
    std::vector<ModelEvent> model_;
    std::vector<Scheduler::EventId> ids_;
    int ran_ = 0;
    Micros model_now_ = 0;
    Micros limit_ = 0;
};

TEST(Scheduler, RunsWhatAPlainModelRunsInTheSameOrder) {
    struct Case {
        const char* name;
        unsigned seed;
        int steps;
        int cancel_percent;  // of the steps that are not advances
        Micros spread;       // how far ahead events are scheduled
    };
    const Case cases[] = {
        {"few cancellations, many ties", 1, 3000, 10, 4},
        {"many cancellations (the queue drops what it holds for nothing)", 2, 3000, 60, 1000},
        {"cancellations only, then one advance", 3, 2000, 80, 100000},
        {"far and near times mixed", 4, 4000, 30, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulerAgainstModel w(c.seed);
        auto& rng = w.rng();
        for (int step = 0; step < c.steps; ++step) {
            const int roll = static_cast<int>(rng() % 100);
            if (roll < 15 && c.seed != 3) {
                w.AdvanceTo(w.now() + rng() % (c.spread + 1), rng() % 2 == 0);
            } else if (w.events() > 0 && static_cast<int>(rng() % 100) < c.cancel_percent) {
                w.Cancel(static_cast<int>(rng() % w.events()));
            } else {
                // Now and then an event in the past: it runs at the next advance.
                const Micros back = rng() % 8 == 0 ? std::min<Micros>(w.now(), 3) : 0;
                w.Add(w.now() - back + rng() % (c.spread + 1));
            }
            if (step % 97 == 0) w.Check();
        }
        w.AdvanceTo(w.now() + 10 * c.spread + 100, false);
        EXPECT_EQ(w.scheduler().Pending(), 0u);
        EXPECT_GT(w.ran(), 50) << "too little ran for the case to mean anything";
    }
}

TEST(Scheduler, AnIdWhoseSlotWasReusedNamesNothing) {
    Scheduler s;
    std::vector<int> ran;
    const auto first = s.At(10, [&] { ran.push_back(1); });
    EXPECT_TRUE(s.Cancel(first));
    const auto second = s.At(10, [&] { ran.push_back(2); });  // takes the freed slot
    EXPECT_NE(first, second);
    EXPECT_FALSE(s.Cancel(first)) << "the cancelled event's id cancelled the event now in its slot";
    EXPECT_FALSE(s.Cancel(0));
    EXPECT_FALSE(s.Cancel(second + 12345));
    s.AdvanceTo(10);
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_FALSE(s.Cancel(second)) << "an event that ran is not pending";
}

TEST(Scheduler, AnEventCannotCancelItselfWhileItRunsAndTheClockNeverGoesBack) {
    Scheduler s;
    Scheduler::EventId self = 0;
    bool cancelled = true;
    self = s.At(5, [&] { cancelled = s.Cancel(self); });
    s.AdvanceTo(20);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(s.Now(), 20u);
    s.AdvanceTo(10);
    EXPECT_EQ(s.Now(), 20u);
    int late = 0;
    s.At(3, [&] { late = static_cast<int>(s.Now()); });  // already past: runs at the next advance, at now
    EXPECT_TRUE(s.RunNextUntil(20));
    EXPECT_EQ(late, 20);
}

}  // namespace
