// Dispatch and time: the per-thread context through which the NDIS calls find
// their host, calls into the driver at their level, dispatch points with the
// interrupt DPC and expired timers, the ISR path of the interrupt line, spin
// locks, stalls, and RunFor/RunUntil. Everything that depends on which
// processor the driver runs on is here.
#include <set>
#include <stdexcept>

#include "platform/host/host_records.h"

namespace host {

namespace {

struct Tls {
    Host* host = nullptr;
    Host::Block* block = nullptr;
};
thread_local Tls tls;

class Scope {
  public:
    Scope(Host* host, Host::Block* block) : saved_(tls) { tls = Tls{host, block}; }
    ~Scope() { tls = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Tls saved_;
};

}  // namespace

Host* Host::Current() { return tls.host; }

Host::Block* Host::CurrentBlock() { return tls.block; }

// --- calling the driver -------------------------------------------------------------

void Host::CallDriver(Block* block, const char* what, KIRQL irql, const std::function<void()>& body) {
    Scope scope(this, block);
    Processor& cpu = Cpu();
    KIRQL saved_irql = cpu.irql;
    cpu.irql = irql;
    std::set<PNDIS_SPIN_LOCK> held_before;
    for (const auto& [lock, level] : cpu.held_locks) held_before.insert(lock);
    ++cpu.depth;
    if (observer_ != nullptr) observer_->DriverEntered(block != nullptr ? block->id : -1, what, irql);
    body();
    if (observer_ != nullptr) observer_->DriverLeft(block != nullptr ? block->id : -1, what, irql);
    --cpu.depth;
    for (auto it = cpu.held_locks.begin(); it != cpu.held_locks.end();) {
        if (held_before.count(it->first) == 0) {
            Violate(Rule::kSpinLockHeldOnReturn,
                    "spin lock " + Ptr(it->first) + " still held when " + what + " returned");
            it->first->SpinLock = 0;
            it = cpu.held_locks.erase(it);
        } else {
            ++it;
        }
    }
    cpu.irql = saved_irql;
    if (cpu.depth == 0 && !cpu.in_isr) DispatchPoint();
}

void Host::DispatchPoint() {
    Processor& cpu = Cpu();
    if (cpu.in_dispatch || cpu.depth > 0 || cpu.in_isr) return;
    cpu.in_dispatch = true;
    while (RunDeferredWork()) {
    }
    cpu.in_dispatch = false;
}

// One piece of deferred work: a pending interrupt DPC first, then the
// earliest expired timer. Returns false when there was none.
bool Host::RunDeferredWork() {
    CheckInterrupts();
    if (RunPendingDpc()) return true;
    return FireExpiredTimer();
}

// MiniportHandleInterrupt, then MiniportEnableInterrupt, for the first
// adapter whose ISR queued its DPC.
bool Host::RunPendingDpc() {
    for (auto& bp : blocks_) {
        Block& b = *bp;
        if (!b.interrupt || !b.interrupt->dpc_pending) continue;
        b.interrupt->dpc_pending = false;
        ++b.dpcs;
        NDIS_HANDLE ctx = b.attributes.context;
        CallDriver(&b, "MiniportHandleInterrupt", DISPATCH_LEVEL,
                   [&] { characteristics_.HandleInterruptHandler(ctx); });
        if (b.interrupt && characteristics_.EnableInterruptHandler != nullptr) {
            CallDriver(&b, "MiniportEnableInterrupt", DIRQL_LEVEL,
                       [&] { characteristics_.EnableInterruptHandler(ctx); });
        }
        return true;
    }
    return false;
}

void Host::CheckInterrupts() {
    Processor& cpu = Cpu();
    if (cpu.in_isr || cpu.irql >= DIRQL_LEVEL) return;
    for (Device& d : devices_) {
        if (!d.device->InterruptAsserted()) {
            d.declined = false;
            continue;
        }
        if (d.declined) continue;
        bool claimed = false;
        for (auto& bp : blocks_) {
            Block& b = *bp;
            if (!b.interrupt || b.interrupt->info.vector != d.irq) continue;
            NDIS_HANDLE ctx = b.attributes.context;
            if (b.interrupt->info.request_isr) {
                BOOLEAN recognized = FALSE;
                BOOLEAN queue = FALSE;
                cpu.in_isr = true;
                CallDriver(&b, "MiniportISR", DIRQL_LEVEL, [&] { characteristics_.ISRHandler(&recognized, &queue, ctx); });
                cpu.in_isr = false;
                b.isr_calls.push_back(IsrCall{Now(), recognized != 0, queue != 0});
                if (recognized) {
                    claimed = true;
                    if (queue) b.interrupt->dpc_pending = true;
                    break;
                }
            } else {
                cpu.in_isr = true;
                CallDriver(&b, "MiniportDisableInterrupt", DIRQL_LEVEL,
                           [&] { characteristics_.DisableInterruptHandler(ctx); });
                cpu.in_isr = false;
                b.interrupt->dpc_pending = true;
                claimed = true;
                break;
            }
        }
        if (!claimed) {
            d.declined = true;
        } else if (d.device->InterruptAsserted()) {
            Violate(Rule::kInterruptMisuse, "the ISR claimed the interrupt on vector " + std::to_string(d.irq) +
                                                " but left the line asserted");
            d.declined = true;
        }
    }
}

// --- time ---------------------------------------------------------------------------

void Host::RunFor(Micros us) {
    RunUntil([] { return false; }, us);
}

bool Host::RunUntil(const std::function<bool()>& done, Micros limit) {
    if (Cpu().depth > 0) throw std::logic_error("RunUntil from inside a driver call");
    Micros target = Now() + limit;
    DispatchPoint();
    if (done()) return true;
    for (;;) {
        std::optional<Micros> device = scheduler_.NextTime();
        std::optional<Micros> timer = NextTimerDue();
        std::optional<Micros> next = device;
        if (timer && (!next || *timer < *next)) next = timer;
        if (!next || *next > target) break;
        if (device && *device == *next) {
            scheduler_.RunNextUntil(*next);
        } else {
            scheduler_.AdvanceTo(*next);
        }
        CheckInterrupts();
        DispatchPoint();
        if (done()) return true;
    }
    scheduler_.AdvanceTo(target);
    CheckInterrupts();
    DispatchPoint();
    return done();
}

void Host::ApiStall(ULONG us) {
    ++stall_calls_;
    stalled_us_ += us;
    Micros target = Now() + us;
    while (scheduler_.RunNextUntil(target)) CheckInterrupts();
    scheduler_.AdvanceTo(target);
    CheckInterrupts();
}

// --- spin locks ------------------------------------------------------------------------

void Host::ApiAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
    Processor& cpu = Cpu();
    if (cpu.irql > DISPATCH_LEVEL) {
        Violate(Rule::kSpinLockAtDeviceLevel, "NdisAcquireSpinLock(" + Ptr(lock) + ") above DISPATCH_LEVEL");
    }
    if (cpu.held_locks.count(lock) != 0) {
        Violate(Rule::kSpinLockRecursion,
                "NdisAcquireSpinLock(" + Ptr(lock) + ") while this processor holds it: a deadlock");
        return;
    }
    if (lock->SpinLock != 0) {
        Violate(Rule::kSpinLockUninitialized,
                "NdisAcquireSpinLock(" + Ptr(lock) + ") on storage that is neither zeroed nor a free lock");
    }
    cpu.held_locks[lock] = cpu.irql;
    lock->SpinLock = 1;
    lock->OldIrql = cpu.irql;
    if (cpu.irql < DISPATCH_LEVEL) cpu.irql = DISPATCH_LEVEL;
    if (observer_ != nullptr) observer_->SpinLockAcquired(ObservedAdapter(), lock);
}

void Host::ApiReleaseSpinLock(PNDIS_SPIN_LOCK lock) {
    Processor& cpu = Cpu();
    auto it = cpu.held_locks.find(lock);
    if (it == cpu.held_locks.end()) {
        Violate(Rule::kSpinLockNotHeld, "NdisReleaseSpinLock(" + Ptr(lock) + ") of a lock that is not held");
        return;
    }
    cpu.irql = it->second;
    cpu.held_locks.erase(it);
    lock->SpinLock = 0;
    if (observer_ != nullptr) observer_->SpinLockReleased(ObservedAdapter(), lock);
}

void Host::CheckLocksFree(const char* call) {
    Processor& cpu = Cpu();
    if (cpu.held_locks.empty()) return;
    Violate(Rule::kLockHeldAcrossCall, std::string(call) + " called with spin lock " +
                                           Ptr(cpu.held_locks.begin()->first) + " held");
}

}  // namespace host
