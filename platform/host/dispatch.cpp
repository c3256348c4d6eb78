// Dispatch and time: the per-thread context through which the NDIS calls find
// their host, calls into the driver at their level, dispatch points with the
// interrupt DPC and expired timers, the ISR path of the interrupt line, spin
// locks, stalls, and RunFor/RunUntil. Everything that depends on which
// processor the driver runs on is here; in the multi-processor modes the
// processor is the current context's (processors.h), and the deferred work
// runs as contexts of its own (concurrency.cpp) instead of at dispatch points.
#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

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

std::atomic_ref<ULONG_PTR> Flag(PNDIS_SPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(lock->SpinLock); }

}  // namespace

Host* Host::Current() { return tls.host; }

Host::Block* Host::CurrentBlock() { return tls.block; }

// Serial mode has the one processor: no context of this host runs anywhere.
Processor& Host::Cpu() {
    if (mp_ == nullptr) return cpu_;
    ExecContext* c = Processors::Current();
    return c != nullptr ? c->cpu : cpu_;
}

// --- platform calls -------------------------------------------------------------------

// Several processors: takes the host's records (free-running) and makes the
// scheduling point.
void Host::PlatformCall::Enter(bool point) {
    if (guarded_) {
        tsan::Enter();
        host_.mutex_.lock();
    }
    if (point && host_.mp_ != nullptr) {
        try {
            host_.mp_->Point();
        } catch (...) {
            if (guarded_) {
                host_.mutex_.unlock();
                tsan::Leave();
            }
            throw;
        }
    }
}

void Host::PlatformCall::Leave() {
    host_.mutex_.unlock();
    tsan::Leave();
}

// --- calling the driver -------------------------------------------------------------

void Host::CallDriver(Block* block, const char* what, KIRQL irql, BodyRef body) {
    ++driver_entries_;
    Scope scope(this, block);
    Processor& cpu = Cpu();
    KIRQL saved_irql = cpu.irql;
    cpu.irql = irql;
    // The locks held before the call (a handful at most, usually none): on
    // the stack, and only beyond the first few in an allocated array.
    constexpr std::size_t kFew = 8;
    PNDIS_SPIN_LOCK before_few[kFew];
    std::vector<PNDIS_SPIN_LOCK> before_many;
    const std::size_t before = cpu.held_locks.size();
    if (before > kFew) before_many.reserve(before);
    {
        std::size_t i = 0;
        for (const auto& [lock, level] : cpu.held_locks) {
            if (before > kFew) {
                before_many.push_back(lock);
            } else {
                before_few[i++] = lock;
            }
        }
    }
    const PNDIS_SPIN_LOCK* before_begin = before > kFew ? before_many.data() : before_few;
    const void* saved_serving = cpu.serving;
    cpu.serving = block;
    ++cpu.depth;
    if (observer_ != nullptr) observer_->DriverEntered(block != nullptr ? block->id : -1, what, irql);
    if (mp_ != nullptr) {
        bool outermost = cpu.depth == 1;
        if (block != nullptr) tsan::Acquire(&block->mp.init_sync);
        if (outermost) mp_->Entered();
        {
            HostUnguard unguard(*this);
            body();
        }
        if (outermost) mp_->Left();
    } else {
        body();
    }
    if (observer_ != nullptr) observer_->DriverLeft(block != nullptr ? block->id : -1, what, irql);
    --cpu.depth;
    cpu.serving = saved_serving;
    if (!cpu.held_locks.empty()) {
        for (auto it = cpu.held_locks.begin(); it != cpu.held_locks.end();) {
            if (std::find(before_begin, before_begin + before, it->first) == before_begin + before) {
                Violate(Rule::kSpinLockHeldOnReturn,
                        "spin lock " + Ptr(it->first) + " still held when " + what + " returned");
                ForgetLock(it->first);
                it = cpu.held_locks.erase(it);
            } else {
                ++it;
            }
        }
    }
    cpu.irql = saved_irql;
    if (mp_ == nullptr && cpu.depth == 0 && !cpu.in_isr && !cpu.in_dispatch) DispatchPoint();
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
    if (mp_ != nullptr) {
        MpCheckLinesHere();
        return;
    }
    Processor& cpu = Cpu();
    if (cpu.in_isr || cpu.irql >= DIRQL_LEVEL) return;
    for (Device& d : devices_) {
        if (!d.device->InterruptAsserted()) {
            d.declined = false;
            continue;
        }
        if (d.declined) continue;
        ServiceLine(d);
    }
}

// The ISR of every adapter on the line of `d` until one claims the interrupt
// (or, without an ISR, MiniportDisableInterrupt), on the current processor.
bool Host::ServiceLine(Device& d) {
    Processor& cpu = Cpu();
    bool claimed = false;
    for (auto& bp : blocks_) {
        Block& b = *bp;
        if (!b.interrupt || b.interrupt->info.vector != d.irq) continue;
        NDIS_HANDLE ctx = b.attributes.context;
        bool saved_in_isr = cpu.in_isr;
        if (b.interrupt->info.request_isr) {
            BOOLEAN recognized = FALSE;
            BOOLEAN queue = FALSE;
            cpu.in_isr = true;
            CallDriver(&b, "MiniportISR", DIRQL_LEVEL, [&] { characteristics_.ISRHandler(&recognized, &queue, ctx); });
            cpu.in_isr = saved_in_isr;
            b.RecordIsrCall(IsrCall{Now(), recognized != 0, queue != 0});
            if (recognized) {
                claimed = true;
                if (queue && b.interrupt) QueueDpc(b);
                break;
            }
        } else {
            cpu.in_isr = true;
            CallDriver(&b, "MiniportDisableInterrupt", DIRQL_LEVEL,
                       [&] { characteristics_.DisableInterruptHandler(ctx); });
            cpu.in_isr = saved_in_isr;
            if (b.interrupt) QueueDpc(b);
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
    return claimed;
}

void Host::QueueDpc(Block& b) {
    b.interrupt->dpc_pending = true;
    if (mp_ != nullptr) MpStartDpc(b);
}

// --- time ---------------------------------------------------------------------------

// No condition to ask between the steps: nothing but the host and its
// devices runs until the time is up.
void Host::RunFor(Micros us) {
    RunUntil(std::function<bool()>(), us);
}

bool Host::RunUntil(const std::function<bool()>& done, Micros limit) {
    if (mp_ != nullptr) {
        if (Processors::Current() != nullptr) throw std::logic_error("RunUntil from inside a context: Sleep instead");
        bool result = false;
        {
            HostGuard guard(*this);
            result = done ? mp_->Run(done, Now() + limit) : mp_->Run([] { return false; }, Now() + limit);
        }
        RethrowContextError();
        return result;
    }
    if (Cpu().depth > 0) throw std::logic_error("RunUntil from inside a driver call");
    // Whatever the caller did before this run (to the driver's memory too)
    // is not known to the idle replay: it learns afresh.
    ++runs_started_;
    Micros target = Now() + limit;
    DispatchPoint();
    if (done && done()) return true;
    for (;;) {
        std::optional<Micros> device = scheduler_.NextTime();
        std::optional<Micros> timer = NextTimerDue();
        std::optional<Micros> next = device;
        if (timer && (!next || *timer < *next)) next = timer;
        if (!next || *next > target) break;
        if (timer && (!device || *timer < *device) && replay_.mode() == IdleReplay::Mode::kOn) {
            // Timer functions known to find nothing to do, up to the next
            // event of the devices.
            bool finished = false;
            const Micros before_device = device ? std::min(*device - 1, target) : target;
            if (ReplayIdleFirings(done, before_device, &finished)) {
                if (finished) return true;
                continue;
            }
        }
        if (device && *device == *next) {
            scheduler_.RunNextUntil(*next);
        } else {
            scheduler_.AdvanceTo(*next);
        }
        ServiceAndDispatch();
        if (done && done()) return true;
    }
    scheduler_.AdvanceTo(target);
    ServiceAndDispatch();
    return done && done();
}

// The interrupt lines, then the deferred work: a dispatch point looks at
// the lines itself before anything else, so they are looked at here only
// where it will not run.
void Host::ServiceAndDispatch() {
    const Processor& cpu = Cpu();
    if (cpu.in_dispatch || cpu.depth > 0 || cpu.in_isr) {
        CheckInterrupts();
        return;
    }
    DispatchPoint();
}

void Host::ApiStall(ULONG us) {
    ++stall_calls_;
    stalled_us_ += us;
    if (mp_ != nullptr && Processors::Current() != nullptr) {
        if (mp_->Deterministic()) {
            // The processor busy-waits; the others run meanwhile, and the
            // clock moves once none of them can.
            mp_->SleepUntil(Now() + us);
            return;
        }
        mp_->Point();
        mp_->KeepCallbacksInStep(us);
        Micros target = Now() + us;
        while (scheduler_.RunNextUntil(target)) MpTimeMoved();
        scheduler_.AdvanceTo(target);
        MpTimeMoved();
        return;
    }
    Micros target = Now() + us;
    while (scheduler_.RunNextUntil(target)) CheckInterrupts();
    scheduler_.AdvanceTo(target);
    CheckInterrupts();
}

// --- spin locks ------------------------------------------------------------------------

void Host::ApiAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
    Processor& cpu = Cpu();
    if (cpu.irql > DISPATCH_LEVEL) {
        Violate(Rule::kSpinLockAtDeviceLevel, "NdisAcquireSpinLock(" + Ptr(lock) + ") above DISPATCH_LEVEL" +
                                                  (cpu.in_isr ? ", in the ISR" : ""));
    }
    if (cpu.held_locks.count(lock) != 0) {
        Violate(Rule::kSpinLockRecursion,
                "NdisAcquireSpinLock(" + Ptr(lock) + ") while this processor holds it: a deadlock");
        return;
    }
    ExecContext* self = mp_ != nullptr ? Processors::Current() : nullptr;
    if (self == nullptr) {
        if (lock->SpinLock != 0) {
            Violate(Rule::kSpinLockUninitialized,
                    "NdisAcquireSpinLock(" + Ptr(lock) + ") on storage that is neither zeroed nor a free lock");
        }
        lock->SpinLock = 1;
    } else {
        // Another processor may hold it, or be taking it; storage that is
        // not zero while nobody does was never initialized.
        if (LockHolder(lock) == nullptr && Flag(lock).load(std::memory_order_relaxed) != 0 &&
            !mp_->SpinningOn(lock, self)) {
            Violate(Rule::kSpinLockUninitialized,
                    "NdisAcquireSpinLock(" + Ptr(lock) + ") on storage that is neither zeroed nor a free lock");
            Flag(lock).store(0, std::memory_order_relaxed);
        }
        if (mp_->Deterministic()) {
            mp_->WaitForLock(lock);  // the scheduling point of the acquisition
            lock->SpinLock = 1;
        } else {
            mp_->Point();
            cpu.spinning_on = lock;
            {
                // The flag is the driver's lock: ThreadSanitizer sees it as one.
                HostUnguard unguard(*this);
                for (unsigned spins = 1;; ++spins) {
                    ULONG_PTR expected = 0;
                    if (Flag(lock).compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
                        break;
                    }
                    if (spins % 32 == 0) std::this_thread::yield();
                    if (mp_->Stopping()) {
                        cpu.spinning_on = nullptr;
                        throw ContextStopped{};
                    }
                }
            }
            cpu.spinning_on = nullptr;
        }
        lock_holders_[lock] = self;
    }
    cpu.held_locks[lock] = cpu.irql;
    lock->OldIrql = cpu.irql;
    if (cpu.irql < DISPATCH_LEVEL) cpu.irql = DISPATCH_LEVEL;
    if (observer_ != nullptr) observer_->SpinLockAcquired(ObservedAdapter(), lock);
    if (replay_.recording()) replay_.Record({IdleReplay::Effect::Kind::kAcquire, lock});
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
    // Told before the lock is free: another processor may take it at once.
    if (observer_ != nullptr) observer_->SpinLockReleased(ObservedAdapter(), lock);
    ForgetLock(lock);
    if (replay_.recording()) replay_.Record({IdleReplay::Effect::Kind::kRelease, lock});
}

// The lock is free again: no processor holds it any more.
void Host::ForgetLock(PNDIS_SPIN_LOCK lock) {
    if (mp_ == nullptr || lock_holders_.erase(lock) == 0) {
        lock->SpinLock = 0;
        return;
    }
    if (free_running_) {
        // Still with the host's records held, so that nobody finds the lock
        // neither held nor free; but seen by ThreadSanitizer as the release.
        int region = tsan::Suspend();
        Flag(lock).store(0, std::memory_order_release);
        tsan::Resume(region);
    } else {
        lock->SpinLock = 0;
    }
    mp_->Notify();
}

void Host::CheckLocksFree(const char* call) {
    Processor& cpu = Cpu();
    if (cpu.held_locks.empty()) return;
    Violate(Rule::kLockHeldAcrossCall, std::string(call) + " called with spin lock " +
                                           Ptr(cpu.held_locks.begin()->first) + " held");
}

}  // namespace host
