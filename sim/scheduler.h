// sim/ - the simulation kernel: this virtual clock with its event queue, and
// the bus-device interface (sim/io_device.h) through which a host reaches a
// device. It includes nothing of the project; everything else may include it.
//
// Virtual time for the simulated world: a clock in microseconds and a queue of
// device-side events (a command finishing, a frame arriving). Nothing here
// sleeps; time moves only when someone advances it. One scheduler may be
// shared by several hosts, controllers and a radio medium so that they all
// live on the same clock.
#ifndef MIREL_SIM_SCHEDULER_H
#define MIREL_SIM_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

using Micros = std::uint64_t;

class Scheduler {
  public:
    using EventId = std::uint64_t;

    // The clock may be read from any thread; it is moved only by whoever
    // owns the scheduler (a host serializes that with its bus).
    Micros Now() const { return now_.load(std::memory_order_relaxed); }

    // Runs `fn` when the clock reaches `when` (at once on the next advance if
    // `when` already passed). Events at the same time run in the order they
    // were scheduled.
    EventId At(Micros when, std::function<void()> fn);
    EventId After(Micros delay, std::function<void()> fn) { return At(Now() + delay, std::move(fn)); }
    // Returns true when the event was still pending.
    bool Cancel(EventId id);

    std::optional<Micros> NextTime() const {
        if (heap_.empty()) return std::nullopt;
        return front_when_;
    }

    // Runs every event due at or before `when`, in time order, and leaves the
    // clock at `when` (never moves it backwards).
    void AdvanceTo(Micros when) {
        if (front_when_ <= when) {
            RunDueUntil(when);
            return;
        }
        if (when > Now()) now_.store(when, std::memory_order_relaxed);
    }

    // Runs the earliest pending event if it is due at or before `limit`;
    // the clock moves to that event's time. Returns false when none was due.
    bool RunNextUntil(Micros limit);

    std::size_t Pending() const { return pending_; }

  private:
    // An event's function waits in a slot; the queue holds (time, id, slot).
    // An id is a sequence number above the slot's index, so ids grow with
    // the order of scheduling, and a slot, reused, is never mistaken for the
    // event it held before: a cancelled event's entry stays in the queue
    // until it comes to the front, where it is dropped.
    static constexpr unsigned kSlotBits = 24;
    static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
    struct Slot {
        EventId id = 0;  // 0: free
        std::function<void()> fn;
    };
    struct Entry {
        Micros when;
        EventId id;
    };
    // Whether `a` runs after `b`: the heap's order (earliest at the front).
    static bool Later(const Entry& a, const Entry& b) { return a.when != b.when ? a.when > b.when : a.id > b.id; }
    bool Live(const Entry& e) const { return slots_[e.id & kSlotMask].id == e.id; }
    void PopFront();
    void DropCancelledFront();
    void RunDueUntil(Micros when);

    std::atomic<Micros> now_{0};
    EventId next_sequence_ = 1;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<Entry> heap_;  // its front is always a live event
    // The front's time, or the end of time when the queue is empty: the one
    // load the clock's advance looks at (it runs at every timer firing).
    Micros front_when_ = ~Micros{0};
    void NoteFront() { front_when_ = heap_.empty() ? ~Micros{0} : heap_.front().when; }
    std::size_t pending_ = 0;
};

}  // namespace sim

#endif  // MIREL_SIM_SCHEDULER_H
