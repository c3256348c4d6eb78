// The token of deterministic mode: which contexts may run, the scheduling
// decision at each point (the strategy's choice among the enabled contexts,
// an ISR nested on the running processor, the clock moved when none can go
// on), handing the token over, deadlock, and stopping every context.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/host/host_records.h"
#include "platform/host/processors_internal.h"
#include "platform/host/tsan.h"

namespace host {

// --- deterministic: the token ---------------------------------------------------------------

bool Processors::IsEnabled(ExecContext* c) const {
    // A running context counts only while it holds the token. Once stopping, a waiting context
    // with a worker is enabled so it can be resumed and unwind, and a sleeping one so it wakes and
    // stops; otherwise a blocked context is enabled only if its condition holds, checked anew at
    // every decision.
    switch (c->state) {
        case ExecContext::State::kReady: return true;
        case ExecContext::State::kRunning: return c == running_;
        case ExecContext::State::kBlocked: return stopping_ ? c->worker != nullptr : c->until();
        case ExecContext::State::kSleeping: return stopping_;
        default: return false;
    }
}

std::vector<Processors::Option> Processors::Enabled(ExecContext* self) {
    std::vector<Option> out;
    // While stopping, contexts that never got a worker are withdrawn rather than started only to
    // be stopped.
    if (stopping_) {
        std::vector<ExecContext*> unstarted;
        for (ExecContext* c : live_) {
            if (c->worker == nullptr) unstarted.push_back(c);
        }
        for (ExecContext* c : unstarted) Drop(c);
    }
    for (ExecContext* c : live_) {
        if (IsEnabled(c)) out.push_back(Option{c, -1});
    }
    // An asserted interrupt adds an ISR option only when the caller is a context that is actually
    // running, never for the test's thread or while stopping.
    if (!stopping_ && self != nullptr && self->state == ExecContext::State::kRunning) {
        for (int device : host_.MpNestedIsrs(self->cpu)) out.push_back(Option{nullptr, device});
    }
    return out;
}

void Processors::NoteRan(ExecContext* c) {
    ++record_.switches;
    // Folds id + 1 into the hash, so the test's thread (0) differs from context id 0, and the hash
    // records the order of switches, not just their count.
    record_.trace_hash = (record_.trace_hash ^ static_cast<std::uint64_t>(c == nullptr ? 0 : c->id + 1)) *
                         1099511628211ull;
}

void Processors::HandTo(ExecContext* next, ExecContext* self) {
    // The next holder is released before self waits, so exactly one side runs at a time. A context
    // that is done does not wait: its worker goes back to the pool.
    if (next == self) return;
    if (options_.trace) {
        std::fprintf(stderr, "[switch] t=%llu point %llu: %s -> %s\n", static_cast<unsigned long long>(host_.Now()),
                     static_cast<unsigned long long>(record_.points), self == nullptr ? "(test)" : self->name.c_str(),
                     next == nullptr ? "(test)" : next->name.c_str());
    }
    if (next != nullptr) NoteRan(next);
    // Set before the release, so the woken context already sees itself as the holder.
    running_ = next;
    if (next == nullptr) {
        main_go_.release();
    } else if (next->worker == nullptr) {
        StartWorker(next);
    } else {
        next->worker->go.release();
    }
    if (self == nullptr) {
        main_go_.acquire();
    } else if (self->state != ExecContext::State::kDone) {
        self->worker->go.acquire();
    }
}

// At quiescence: may the test's thread go on?
bool Processors::MainMayGoOn() {
    // While stopping, the test's thread must get the token back once nothing can go on, whatever
    // its condition says.
    if (stopping_) return true;
    if (!main_in_run_) return false;
    // The flag lets the condition look at the host but tells it not to call into the driver.
    evaluating_ = true;
    bool done = (*main_done_)();
    evaluating_ = false;
    return done;
}

bool Processors::Holds(const std::function<bool()>& done) {
    evaluating_ = true;
    bool result = done();
    evaluating_ = false;
    return result;
}

bool Processors::Deadlocked() const {
    bool blocked = false;
    for (ExecContext* c : live_) {
        // A sleeper means the clock can still move, so waiting is not yet a deadlock. With no
        // blocked context at all, there is nothing to report.
        if (c->state == ExecContext::State::kSleeping) return false;
        if (c->state == ExecContext::State::kBlocked) blocked = true;
    }
    return blocked;
}

void Processors::StopAndDrain(const std::string& why) {
    StopAll(why);
    if (Deterministic()) {
        // A context calling this cannot drain: draining means handing the token round until every
        // other context has unwound.
        if (running_ != nullptr) return;  // only the test's thread drains
        // Each waiting context is resumed in turn and unwinds; the token
        // comes back here when all are done.
        static const std::function<bool()> kNever = [] { return false; };
        // The condition is never consulted while stopping, but Decide expects main_done_ to be
        // set.
        main_done_ = &kNever;
        main_in_run_ = true;
        Decide(nullptr);
        main_in_run_ = false;
        main_done_ = nullptr;
        return;
    }
    bool held = host_.mutex_.HeldHere();
    // The mutex is reentrant in levels, so it is taken only when this thread does not already hold
    // it. The wait below gives up every level so contexts can finish.
    if (!held) host_.mutex_.lock();
    changed_.notify_all();
    {
        WholeLock whole(host_.mutex_);
        changed_.wait(whole, [&] { return Live() == 0; });
    }
    if (!held) host_.mutex_.unlock();
    tsan::Acquire(&done_);  // as a join: what the contexts did comes before
}

void Processors::StopAll(const std::string& why) {
    (void)why;
    stopping_ = true;
    if (FreeRunning()) changed_.notify_all();
}

// The token holder decides who runs next; returns once `self` may go on
// (for the test's thread: once it may return from Run).
void Processors::Decide(ExecContext* self) {
    for (;;) {
        // Stopping is delivered to a context as an exception at its next decision, so its body
        // unwinds and its worker catches it.
        if (stopping_ && self != nullptr && self->state != ExecContext::State::kDone) throw ContextStopped{};
        std::vector<Option> options = Enabled(self);
        if (!options.empty()) {
            int current = -1;
            std::vector<int> ids;
            ids.reserve(options.size());
            for (std::size_t i = 0; i < options.size(); ++i) {
                const Option& o = options[i];
                // ISRs get negative ids: device 0 becomes -1, device 2 becomes -3, so the strategy
                // sees one list with no clash against context ids.
                ids.push_back(o.context != nullptr ? o.context->id : -1 - o.device);
                if (self != nullptr && o.context == self) current = static_cast<int>(i);
            }
            std::size_t pick = 0;
            if (options.size() > 1 && !stopping_) {
                pick = strategy_->Choose(ids, current, self != nullptr ? self->id : -1, record_.points);
                // A pick out of range falls back to the default option, so a strategy can never
                // choose something that is not offered.
                if (pick >= options.size()) pick = Strategy::Default(current);
                ChoicePoint point;
                point.options = static_cast<std::uint32_t>(options.size());
                point.chosen = static_cast<std::uint32_t>(pick);
                point.default_option = static_cast<std::uint32_t>(Strategy::Default(current));
                // Preemptive means self could have gone on; in_section means it did so while
                // holding a spin lock.
                point.preemptive = current >= 0;
                point.in_section = current >= 0 && !self->cpu.held_locks.empty();
                for (const Option& o : options) point.isr_options += o.context == nullptr ? 1u : 0u;
                record_.choices.push_back(point);
                if (options_.trace) {
                    std::string list;
                    for (std::size_t i = 0; i < options.size(); ++i) {
                        const Option& o = options[i];
                        list += (i ? ", " : "") + (o.context != nullptr ? o.context->name : std::string("ISR"));
                        if (o.context != nullptr && o.context->state == ExecContext::State::kReady &&
                            o.context->worker == nullptr) {
                            list += " (new)";
                        }
                    }
                    std::fprintf(stderr, "[choice] t=%llu point %llu, choice %zu%s: %s; took %zu\n",
                                 static_cast<unsigned long long>(host_.Now()),
                                 static_cast<unsigned long long>(record_.points), record_.choices.size() - 1,
                                 current < 0 ? "" : point.in_section ? " (preemptive, in a section)" : " (preemptive)",
                                 list.c_str(), pick);
                }
                if (current >= 0 && pick != static_cast<std::size_t>(current)) ++record_.preemptions;
            } else if (current >= 0) {
                pick = static_cast<std::size_t>(current);
            }
            const Option& chosen = options[pick];
            if (chosen.context == nullptr) {
                ++record_.nested_isrs;
                if (options_.trace) {
                    std::fprintf(stderr, "[switch] t=%llu point %llu: ISR on %s\n",
                                 static_cast<unsigned long long>(host_.Now()),
                                 static_cast<unsigned long long>(record_.points), self->name.c_str());
                }
                // The ISR runs nested on this very thread, then the loop decides again, since the
                // ISR may have enabled or blocked contexts.
                host_.MpRunIsr(chosen.device);
                continue;
            }
            if (chosen.context == self) return;
            // Only a context that could go on becomes ready; a blocked or sleeping one keeps its
            // state until it is woken, and becomes running again once the token returns.
            if (self != nullptr && self->state == ExecContext::State::kRunning) self->state = ExecContext::State::kReady;
            HandTo(chosen.context, self);
            if (self != nullptr && self->state == ExecContext::State::kReady) self->state = ExecContext::State::kRunning;
            return;
        }
        // Nothing is enabled: give the token to the test's thread if its condition holds or
        // stopping is under way.
        if (MainMayGoOn()) {
            HandTo(nullptr, self);
            return;
        }
        if (Deadlocked()) {
            record_.deadlock = true;
            std::string waiting;
            for (ExecContext* c : live_) {
                if (c->state != ExecContext::State::kBlocked) continue;
                waiting += (waiting.empty() ? "" : "; ") + c->name + " waits for " + c->waiting_for;
            }
            host_.Violate(Rule::kDeadlock, "every context waits for another: " + waiting);
            StopAll("deadlock");
            // After the report, everyone is stopping; looping again makes the waiting contexts
            // enabled so they unwind.
            continue;
        }
        // The clock did not move (target reached or nothing to wake), so the test's thread takes
        // the token and Run returns.
        if (!AdvanceOnce(main_target_)) {
            HandTo(nullptr, self);
            return;
        }
    }
}

}  // namespace host
