/*
 * Keeps each event's function in a local list and gives the scheduler only a callback that runs it
 * by token. Run and Cancel remove the entry through Take first, so each event either runs or is
 * cancelled, never both, and a stale token finds nothing.
 */
#include "sim/owned_events.h"

#include <algorithm>
#include <utility>

namespace sim {

OwnedEvents::Token OwnedEvents::At(Micros when, std::function<void()> fn, bool tagged) {
    const Token token = next_token_++;
    const Scheduler::EventId id = scheduler_.At(when, [this, token] { Run(token); });
    events_.push_back(Event{token, id, tagged, std::move(fn)});
    return token;
}

bool OwnedEvents::Take(Token token, Event* out) {
    auto it = std::find_if(events_.begin(), events_.end(), [token](const Event& e) { return e.token == token; });
    if (it == events_.end()) return false;
    *out = std::move(*it);
    // The last entry is moved into the vacated place before popping, so removal costs no shifting
    // but the list's order is not kept.
    if (it != events_.end() - 1) *it = std::move(events_.back());
    events_.pop_back();
    return true;
}

void OwnedEvents::Run(Token token) {
    Event e;
    if (Take(token, &e)) e.fn();
}

void OwnedEvents::Cancel(Token token) {
    Event e;
    if (Take(token, &e)) scheduler_.Cancel(e.id);
}

void OwnedEvents::CancelTagged() {
    std::erase_if(events_, [this](const Event& e) {
        if (e.tagged) scheduler_.Cancel(e.id);
        return e.tagged;
    });
}

}  // namespace sim
