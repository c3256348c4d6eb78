// The miniport timers: initialized, set (one-shot or periodic) and cancelled
// by the driver, fired in due order at dispatch points (serial mode), or each
// callback as a context of its own (concurrency.cpp). Cancelling a timer
// does not wait for a callback already queued or running, as on Windows.
#include "platform/host/host_records.h"
#include "platform/host/tsan.h"

namespace host {

// Runs the earliest expired timer (timers due at the same time in the order
// they were set) and re-arms it when periodic. Returns false when none is due.
bool Host::FireExpiredTimer() {
    TimerRecord* next = nullptr;
    for (auto& [timer, rec] : timers_) {
        if (!rec->armed || rec->due > Now()) continue;
        if (next == nullptr || rec->due < next->due || (rec->due == next->due && rec->sequence < next->sequence)) {
            next = rec.get();
        }
    }
    if (next == nullptr) return false;
    next->GoOff(Now());
    PNDIS_TIMER_FUNCTION fn = next->function;
    PVOID context = next->context;
    Block* block = next->adapter >= 0 ? &B(next->adapter) : nullptr;
    if (observer_ != nullptr) observer_->TimerFiring(next->adapter, next->timer, fn);
    CallDriver(block, "a timer function", DISPATCH_LEVEL, [&] { fn(nullptr, context, nullptr, nullptr); });
    return true;
}

std::optional<Micros> Host::NextTimerDue() const {
    std::optional<Micros> due;
    for (const auto& [timer, rec] : timers_) {
        if (rec->armed && (!due || rec->due < *due)) due = rec->due;
    }
    return due;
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
    timers_[timer] = std::move(rec);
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
