// The miniport timers: initialized, set (one-shot or periodic) and cancelled
// by the driver, fired in due order at dispatch points (serial mode), or each
// callback as a context of its own (concurrency.cpp). Cancelling a timer
// does not wait for a callback already queued or running, as on Windows.
#include <algorithm>
#include <functional>

#include "platform/host/host_records.h"
#include "platform/host/tsan.h"

namespace host {

namespace {

// The heap's order (TimerDue's >): the earliest due first, and of timers due
// at the same time the one set first.
constexpr std::greater<> Later;

}  // namespace

void Host::IndexTimer(TimerRecord& record) const {
    // Entries left behind by cancelled or re-set timers are dropped when
    // they reach the top; should they pile up (a timer set anew far more
    // often than it expires), the heap is built again from the records.
    if (timer_heap_.size() > 4 * timers_.size() + 64) {
        ReindexTimers();
        return;
    }
    timer_heap_.push_back(TimerDue{record.due, record.sequence, &record});
    std::push_heap(timer_heap_.begin(), timer_heap_.end(), Later);
}

void Host::ReindexTimers() const {
    timer_heap_.clear();
    for (const auto& [timer, rec] : timers_) {
        if (rec->armed) timer_heap_.push_back(TimerDue{rec->due, rec->sequence, rec.get()});
    }
    std::make_heap(timer_heap_.begin(), timer_heap_.end(), Later);
}

// Restores the heap's order after the entry on top became later.
void Host::SiftDownTop() {
    const std::size_t n = timer_heap_.size();
    const TimerDue moving = timer_heap_.front();
    std::size_t i = 0;
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && timer_heap_[child] > timer_heap_[child + 1]) ++child;
        if (!(moving > timer_heap_[child])) break;
        timer_heap_[i] = timer_heap_[child];
        i = child;
    }
    timer_heap_[i] = moving;
}

// The armed timer due first (of those due together, the one set first), or
// null. Drops the stale entries it finds on top: a timer cancelled or set
// anew since (its sequence moved on), and one whose periodic due time moved
// on without the index (a callback started on another processor), which is
// indexed again at its new time.
Host::TimerRecord* Host::EarliestTimer() const {
    while (!timer_heap_.empty()) {
        const TimerDue top = timer_heap_.front();
        TimerRecord& r = *top.record;
        if (r.armed && r.sequence == top.sequence && r.due == top.due) return &r;
        std::pop_heap(timer_heap_.begin(), timer_heap_.end(), Later);
        timer_heap_.pop_back();
        if (r.armed && r.sequence == top.sequence) IndexTimer(r);
    }
    return nullptr;
}

// Runs the earliest expired timer (timers due at the same time in the order
// they were set) and re-arms it when periodic. Returns false when none is due.
bool Host::FireExpiredTimer() {
    TimerRecord* next = EarliestTimer();
    if (next == nullptr || next->due > Now()) return false;
    next->GoOff(Now());
    if (next->armed) {
        // Periodic: its entry, on top, moves down to its next due time.
        timer_heap_.front().due = next->due;
        SiftDownTop();
    } else {
        std::pop_heap(timer_heap_.begin(), timer_heap_.end(), Later);
        timer_heap_.pop_back();
    }
    PNDIS_TIMER_FUNCTION fn = next->function;
    PVOID context = next->context;
    Block* block = next->adapter >= 0 ? &B(next->adapter) : nullptr;
    if (observer_ != nullptr) observer_->TimerFiring(next->adapter, next->timer, fn);
    CallDriver(block, "a timer function", DISPATCH_LEVEL, [&] { fn(nullptr, context, nullptr, nullptr); });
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
