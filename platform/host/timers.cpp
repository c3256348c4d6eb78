// The miniport timers: initialized, set (one-shot or periodic) and cancelled
// by the driver, fired in due order at dispatch points (serial mode), or each
// callback as a context of its own (concurrency.cpp). Cancelling a timer
// does not wait for a callback already queued or running, as on Windows.
#include <algorithm>
#include <vector>

#include "platform/host/host_records.h"
#include "platform/host/tsan.h"

namespace host {

void Host::IndexTimer(TimerRecord& record) const {
    // Entries left behind by cancelled or re-set timers are dropped when
    // they reach the front; should they pile up (a timer set anew far more
    // often than it expires), the index is built again from the records.
    if (timer_queue_.size() - timer_front_ > 4 * timers_.size() + 64) {
        ReindexTimers();
        return;
    }
    QueueTimer(TimerDue{record.due, record.sequence, &record});
}

// The entries taken off the front are given back once they are as many as
// those left.
void Host::CompactTimers() const {
    timer_queue_.erase(timer_queue_.begin(), timer_queue_.begin() + static_cast<std::ptrdiff_t>(timer_front_));
    timer_front_ = 0;
}

void Host::ReindexTimers() const {
    timer_queue_.clear();
    timer_front_ = 0;
    for (const auto& [timer, rec] : timers_) {
        if (rec->armed) timer_queue_.push_back(TimerDue{rec->due, rec->sequence, rec.get()});
    }
    std::sort(timer_queue_.begin(), timer_queue_.end(), [](const TimerDue& a, const TimerDue& b) { return b > a; });
}

// EarliestTimer when the entry in front is stale: drops it, and each stale
// one after it, then gives the timer due first.
Host::TimerRecord* Host::DropStaleTimers() const {
    while (timer_front_ < timer_queue_.size()) {
        const TimerDue first = timer_queue_[timer_front_];
        TimerRecord& r = *first.record;
        if (r.armed && r.sequence == first.sequence && r.due == first.due) return &r;
        PopTimer();
        if (r.armed && r.sequence == first.sequence) IndexTimer(r);
    }
    return nullptr;
}

// Runs the earliest expired timer (timers due at the same time in the order
// they were set) and re-arms it when periodic. Returns false when none is due.
bool Host::FireExpiredTimer() {
    TimerRecord* next = EarliestTimer();
    if (next == nullptr || next->due > Now()) return false;
    GoOffFront(*next);
    RunTimerFunction(*next);
    return true;
}

std::optional<Micros> Host::NextTimerDue() const {
    const TimerRecord* next = EarliestTimer();
    if (next == nullptr) return std::nullopt;
    return next->due;
}

void Host::ApiInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE handle, PNDIS_TIMER_FUNCTION fn, PVOID context) {
    Log("NdisMInitializeTimer");
    Block* b = BlockFromHandle(handle, "NdisMInitializeTimer");
    if (b == nullptr) return;
    auto it = timers_.find(timer);
    if (it != timers_.end() && it->second->armed) {
        Violate(Rule::kTimerMisuse, "NdisMInitializeTimer of the armed timer " + Ptr(timer));
    }
    auto rec = std::make_shared<TimerRecord>();
    rec->timer = timer;
    rec->adapter = b->id;
    rec->function = fn;
    rec->context = context;
    if (it != timers_.end()) {
        it->second = std::move(rec);
        ReindexTimers();
    } else {
        timers_[timer] = std::move(rec);
    }
}

void Host::ApiSetTimer(PNDIS_MINIPORT_TIMER timer, UINT ms, bool periodic) {
    Log(periodic ? "NdisMSetPeriodicTimer" : "NdisMSetTimer");
    auto it = timers_.find(timer);
    if (it == timers_.end()) {
        Violate(Rule::kTimerMisuse, "timer " + Ptr(timer) + " set before NdisMInitializeTimer");
        return;
    }
    if (periodic && ms == 0) {
        Violate(Rule::kTimerMisuse, "periodic timer with a period of 0 ms");
        return;
    }
    TimerRecord& r = *it->second;
    r.armed = true;
    r.due = Now() + static_cast<Micros>(ms) * 1000;
    r.period = periodic ? static_cast<Micros>(ms) * 1000 : 0;
    r.sequence = ++timer_sequence_;
    IndexTimer(r);
    tsan::Release(&r);  // the callback comes after the timer was set
}

void Host::ApiCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled) {
    Log("NdisMCancelTimer");
    auto it = timers_.find(timer);
    if (it == timers_.end()) {
        Violate(Rule::kTimerMisuse, "NdisMCancelTimer of " + Ptr(timer) + ", which was never initialized");
        if (cancelled != nullptr) *cancelled = FALSE;
        return;
    }
    if (cancelled != nullptr) *cancelled = it->second->armed ? TRUE : FALSE;
    it->second->armed = false;
}

std::vector<TimerInfo> Host::Timers(int adapter) const {
    std::vector<TimerInfo> out;
    for (const auto& [timer, rec] : timers_) {
        if (rec->adapter == adapter) out.push_back(TimerInfo{timer, rec->armed, rec->due, rec->period, rec->fired});
    }
    return out;
}

std::size_t Host::ArmedTimers(int adapter) const {
    std::size_t n = 0;
    for (const auto& [timer, rec] : timers_) n += (rec->adapter == adapter && rec->armed) ? 1 : 0;
    return n;
}

}  // namespace host
