/*
 * Keeps each event's function in a reusable slot and its (time, id) in a binary heap ordered by
 * Later. Cancel only frees the slot, and the stale heap entries are skipped whenever they reach
 * the front. After every change the front is a live event, and its time is cached in front_when_
 * for AdvanceTo.
 */
#include "sim/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

Scheduler::EventId Scheduler::At(Micros when, std::function<void()> fn) {
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        // Slot indices must fit in kSlotBits, so a 2^24th pending event aborts rather than letting
        // ids of two slots overlap.
        if (slots_.size() > kSlotMask) {
            std::fprintf(stderr, "sim::Scheduler: more than %llu events pending at once\n",
                         static_cast<unsigned long long>(kSlotMask));
            std::abort();
        }
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    // Example: sequence 7 in slot 3 gives id (7 << 24) | 3; when slot 3 is reused later, the id
    // carries a larger sequence, so Live rejects the old entry.
    const EventId id = (next_sequence_++ << kSlotBits) | slot;
    slots_[slot].id = id;
    slots_[slot].fn = std::move(fn);
    heap_.push_back(Entry{when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    NoteFront();
    ++pending_;
    return id;
}

bool Scheduler::Cancel(EventId id) {
    const EventId slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return false;
    slots_[slot].id = 0;
    slots_[slot].fn = nullptr;
    free_slots_.push_back(static_cast<std::uint32_t>(slot));
    --pending_;
    // Cancelled entries wait in the queue until they reach its front; when
    // they outnumber the live ones, the queue is rebuilt without them.
    if (heap_.size() > 2 * pending_ + 64) {
        std::erase_if(heap_, [this](const Entry& e) { return !Live(e); });
        std::make_heap(heap_.begin(), heap_.end(), Later);
        NoteFront();
    } else {
        DropCancelledFront();
    }
    return true;
}

void Scheduler::PopFront() {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
}

void Scheduler::DropCancelledFront() {
    while (!heap_.empty() && !Live(heap_.front())) PopFront();
    NoteFront();
}

bool Scheduler::RunNextUntil(Micros limit) {
    if (heap_.empty() || heap_.front().when > limit) return false;
    const Entry e = heap_.front();
    PopFront();
    Slot& s = slots_[e.id & kSlotMask];
    // The slot is freed and the front cleaned before fn runs, so fn may schedule events, even into
    // this slot, or cancel others.
    std::function<void()> fn = std::move(s.fn);
    s.fn = nullptr;
    s.id = 0;
    free_slots_.push_back(static_cast<std::uint32_t>(e.id & kSlotMask));
    --pending_;
    DropCancelledFront();
    // An event scheduled in the past runs at the current time; the clock never moves back.
    if (e.when > Now()) now_.store(e.when, std::memory_order_relaxed);
    fn();
    return true;
}

void Scheduler::RunDueUntil(Micros when) {
    while (RunNextUntil(when)) {
    }
    if (when > Now()) now_.store(when, std::memory_order_relaxed);
}

}  // namespace sim
