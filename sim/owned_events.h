// Events one owner (the air, a controller) puts on a scheduler: each can be
// cancelled by its token, those scheduled with a tag all at once, and every
// one still pending when the owner goes away. The scheduler holds only
// (this, token), small enough for std::function to keep without an
// allocation; the function waits here, beside its token.
#ifndef MIREL_SIM_OWNED_EVENTS_H
#define MIREL_SIM_OWNED_EVENTS_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/scheduler.h"

namespace sim {

class OwnedEvents {
  public:
    using Token = std::uint64_t;

    explicit OwnedEvents(Scheduler& scheduler) : scheduler_(scheduler) {}
    ~OwnedEvents() {
        for (const Event& e : events_) scheduler_.Cancel(e.id);
    }
    OwnedEvents(const OwnedEvents&) = delete;
    OwnedEvents& operator=(const OwnedEvents&) = delete;

    // Runs `fn` at `when`, as Scheduler::At does.
    Token At(Micros when, std::function<void()> fn, bool tagged = false);
    // Cancels the event, if it has not run.
    void Cancel(Token token);
    // Cancels every pending event scheduled with `tagged`.
    void CancelTagged();

  private:
    struct Event {
        Token token = 0;
        Scheduler::EventId id = 0;
        bool tagged = false;
        std::function<void()> fn;
    };
    void Run(Token token);
    // The pending event with this token, taken out of the list; false when none.
    bool Take(Token token, Event* out);

    Scheduler& scheduler_;
    std::vector<Event> events_;  // a handful
    Token next_token_ = 1;
};

}  // namespace sim

#endif  // MIREL_SIM_OWNED_EVENTS_H
