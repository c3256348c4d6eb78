// What NDIS runs on which processor, and when, in the multi-processor modes:
// the test's calls made on a processor of their own, the timers' callbacks
// (one at a time per timer, different timers side by side), the interrupt
// DPC (one at a time per adapter), the ISR (nested on a busy processor, or on
// an idle one), the clock moved when nothing can run, the checks Halt gets
// (no timer callback of the adapter may be queued or running when it
// returns), and memory freed under another processor's feet.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

namespace host {

// --- setting the mode --------------------------------------------------------------------

void Host::SetExecution(const ExecutionOptions& options) {
    if (mp_ != nullptr && mp_->Live() != 0) throw std::logic_error("SetExecution while contexts are alive");
    if (Processors::Current() != nullptr || cpu_.depth > 0) throw std::logic_error("SetExecution from inside the driver");
    if (mp_ != nullptr) mp_->StopAndDrain("the host changes its execution");
    mp_.reset();
    free_running_ = false;
    lock_holders_.clear();
    execution_ = options;
    if (options.mode == ExecutionMode::kSerial) return;
    mp_ = std::make_unique<Processors>(*this, options);
    free_running_ = options.mode == ExecutionMode::kFreeRunning;
    mp_->Open();
}

void Host::Spawn(const std::string& name, std::function<void()> body) {
    if (mp_ == nullptr) throw std::logic_error("Spawn needs a multi-processor execution mode");
    HostGuard guard(*this);
    mp_->Spawn(ContextKind::kProtocol, name, nullptr, std::move(body));
}

void Host::Sleep(Micros us) {
    if (mp_ == nullptr || Processors::Current() == nullptr) {
        RunFor(us);
        return;
    }
    HostGuard guard(*this);
    mp_->SleepUntil(Now() + us);
}

std::size_t Host::LiveContexts() const { return mp_ == nullptr ? 0 : mp_->Live(); }

RunRecord Host::Record() const { return mp_ == nullptr ? RunRecord{} : mp_->Record(); }

void Host::WithBus(const std::function<void()>& body) {
    HostGuard guard(*this);
    body();
}

bool Host::OffProcessor() const { return mp_ != nullptr && Processors::Current() == nullptr; }

// A call of the test's thread, made on a processor of its own while the
// other contexts go on; returns when it is done.
void Host::RunOnProcessor(ContextKind kind, const std::string& name, Block* block, const std::function<void()>& body) {
    if (mp_->Evaluating()) throw std::logic_error("a condition of RunUntil may look at the world, not call the driver");
    {
        HostGuard guard(*this);
        ExecContext* c = mp_->Spawn(kind, name, block, body);
        mp_->RunUntilDone(c);
    }
    RethrowContextError();
}

void Host::RethrowContextError() {
    std::exception_ptr error;
    {
        HostGuard guard(*this);
        if (context_errors_.empty()) return;
        error = context_errors_.front();
        context_errors_.erase(context_errors_.begin());
    }
    std::rethrow_exception(error);
}

ExecContext* Host::LockHolder(PNDIS_SPIN_LOCK lock) const {
    auto it = lock_holders_.find(lock);
    return it == lock_holders_.end() ? nullptr : it->second;
}

void Host::StopProcessors() {
    if (mp_ != nullptr) mp_->Join();
}

// --- the clock ------------------------------------------------------------------------------

std::optional<Micros> Host::MpNextDue() const {
    std::optional<Micros> next = scheduler_.NextTime();
    for (const auto& [timer, rec] : timers_) {
        if (rec->armed && rec->running == nullptr && (!next || rec->due < *next)) next = rec->due;
    }
    return next;
}

void Host::MpAdvanceTo(Micros when) {
    std::optional<Micros> device = scheduler_.NextTime();
    if (device && *device <= when) {
        scheduler_.RunNextUntil(when);
    } else {
        scheduler_.AdvanceTo(when);
    }
}

// After the clock moved: what fell due starts. Returns whether anything did.
bool Host::MpStartDueWork() {
    bool started = MpFireDueTimers();
    for (auto& bp : blocks_) {
        if (bp->interrupt && bp->interrupt->dpc_pending && bp->mp.dpc == nullptr) {
            MpStartDpc(*bp);
            started = true;
        }
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        Device& d = devices_[i];
        if (!d.device->InterruptAsserted()) {
            d.declined = false;
            continue;
        }
        if (d.declined || d.isr_active) continue;
        if (!LineRegistered(d)) {
            d.declined = true;
            continue;
        }
        // An interrupt on a processor that was idle.
        d.isr_active = true;
        int index = static_cast<int>(i);
        mp_->Spawn(ContextKind::kIsr, "ISR of vector " + std::to_string(d.irq), nullptr, [this, index] {
            HostGuard guard(*this);
            MpRunIsr(index);
        });
        started = true;
    }
    return started;
}

// Free-running: a stall moved the clock on this processor.
void Host::MpTimeMoved() {
    MpFireDueTimers();
    MpCheckLinesHere();
    mp_->Notify();
}

// --- the interrupt --------------------------------------------------------------------------

bool Host::LineRegistered(const Device& d) const {
    for (const auto& bp : blocks_) {
        if (bp->interrupt && bp->interrupt->info.vector == d.irq) return true;
    }
    return false;
}

Host::Device* Host::DeviceOfVector(UINT vector) {
    for (Device& d : devices_) {
        if (d.irq == vector) return &d;
    }
    return nullptr;
}

// The lines whose ISR may run nested on `cpu` now: asserted, registered, not
// being serviced, and the processor below device level.
std::vector<int> Host::MpNestedIsrs(const Processor& cpu) {
    std::vector<int> out;
    if (cpu.in_isr || cpu.irql >= DIRQL_LEVEL) return out;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        Device& d = devices_[i];
        if (!d.device->InterruptAsserted()) {
            d.declined = false;
            continue;
        }
        if (!d.declined && !d.isr_active && LineRegistered(d)) out.push_back(static_cast<int>(i));
    }
    return out;
}

// The ISR for one line, on the current processor.
void Host::MpRunIsr(int device) {
    Device& d = devices_[static_cast<std::size_t>(device)];
    d.isr_active = true;
    ServiceLine(d);
    d.isr_active = false;
    mp_->Notify();
}

// Free-running: an asserted line interrupts the processor that just wrote a
// port or stalled, when it runs below device level.
void Host::MpCheckLinesHere() {
    if (!mp_->FreeRunning() || Processors::Current() == nullptr) return;
    for (int device : MpNestedIsrs(Cpu())) MpRunIsr(device);
}

// Starts the DPC the ISR queued, unless one of the adapter is queued or
// running already: it is then started when that one ends.
void Host::MpStartDpc(Block& b) {
    if (!b.interrupt || !b.interrupt->dpc_pending || b.mp.dpc != nullptr) return;
    b.interrupt->dpc_pending = false;
    ++b.dpcs;
    Block* block = &b;
    ExecContext* c = mp_->Spawn(ContextKind::kDpc, "the DPC of adapter " + std::to_string(b.id), block, [this, block] {
        HostGuard guard(*this);
        tsan::Acquire(&block->mp.dpc_sync);
        NDIS_HANDLE ctx = block->attributes.context;
        CallDriver(block, "MiniportHandleInterrupt", DISPATCH_LEVEL,
                   [&] { characteristics_.HandleInterruptHandler(ctx); });
        if (block->interrupt && characteristics_.EnableInterruptHandler != nullptr) {
            // NDIS holds the interrupt's lock around it: the ISR waits meanwhile.
            Device* d = DeviceOfVector(block->interrupt->info.vector);
            if (d != nullptr) {
                mp_->WaitUntil([d] { return !d->isr_active; }, "the interrupt lock");
                d->isr_active = true;
            }
            CallDriver(block, "MiniportEnableInterrupt", DIRQL_LEVEL,
                       [&] { characteristics_.EnableInterruptHandler(ctx); });
            if (d != nullptr) {
                d->isr_active = false;
                mp_->Notify();
            }
        }
        tsan::Release(&block->mp.dpc_sync);
    });
    if (c->state != ExecContext::State::kDone) b.mp.dpc = c;
}

// --- timers -------------------------------------------------------------------------------

// Starts the callback of every timer that is due and not already in
// progress, earliest first. Returns whether any started.
bool Host::MpFireDueTimers() {
    bool started = false;
    for (;;) {
        std::shared_ptr<TimerRecord> next;
        PNDIS_MINIPORT_TIMER which = nullptr;
        for (const auto& [timer, rec] : timers_) {
            if (!rec->armed || rec->due > Now() || rec->running != nullptr) continue;
            if (!next || rec->due < next->due || (rec->due == next->due && rec->sequence < next->sequence)) {
                next = rec;
                which = timer;
            }
        }
        if (!next) return started;
        next->GoOff(Now());
        PNDIS_TIMER_FUNCTION fn = next->function;
        PVOID context = next->context;
        Block* block = next->adapter >= 0 ? &B(next->adapter) : nullptr;
        ExecContext* c = mp_->Spawn(ContextKind::kTimer, "timer " + Ptr(which), block, [this, next, fn, context, block] {
            HostGuard guard(*this);
            tsan::Acquire(next.get());  // after the timer was set, and after its previous callback
            if (observer_ != nullptr) observer_->TimerFiring(next->adapter, next->timer, fn);
            if (unsigned delay = mp_->options().timer_entry_delay_ms; delay != 0 && mp_->FreeRunning()) {
                HostUnguard off_the_processor(*this);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
            CallDriver(block, "a timer function", DISPATCH_LEVEL, [&] { fn(nullptr, context, nullptr, nullptr); });
            tsan::Release(next.get());
        });
        if (c->state == ExecContext::State::kDone) return started;
        next->running = c;
        started = true;
    }
}

// --- a context ended ------------------------------------------------------------------------

void Host::MpFinished(ExecContext* c) {
    for (auto& [timer, rec] : timers_) {
        if (rec->running == c) rec->running = nullptr;
    }
    if (c->block != nullptr && c->block->mp.dpc == c) {
        c->block->mp.dpc = nullptr;
        MpStartDpc(*c->block);
    }
    if (c->block != nullptr && c->block->mp.request == c) c->block->mp.request = nullptr;
    for (auto it = lock_holders_.begin(); it != lock_holders_.end();) {
        it = it->second == c ? lock_holders_.erase(it) : std::next(it);
    }
    if (c->kind == ContextKind::kProtocol && c->error) context_errors_.push_back(c->error);
    if (c->kind == ContextKind::kTimer && !mp_->Stopping()) MpFireDueTimers();
    MpReleaseDeferred();
}

// --- Halt ------------------------------------------------------------------------------------

// Once MiniportHalt (or a failed MiniportInitialize) returned, no callback
// of the adapter's timers may be in progress: the memory it works on is
// gone. One that was queued but never started is withdrawn (it would have
// run on freed memory); one still running goes on, on memory the host keeps
// until it leaves.
void Host::MpAfterRelease(Block& b, const char* after) {
    for (ExecContext* c : mp_->Contexts(ContextKind::kTimer, &b)) {
        if (c->worker == nullptr) {
            Violate(Rule::kCallbackAfterHalt, "the callback of " + c->name + " was queued when " + after +
                                                  " returned; it would run after the adapter's memory was freed");
            mp_->Drop(c);
        } else {
            Violate(Rule::kCallbackAfterHalt,
                    "the callback of " + c->name + " was still running when " + after + " returned");
        }
    }
}

// Memory freed while another processor was inside a handler of its adapter
// is kept, unchanged, until none is; then it is freed as it would have been.
void Host::MpReleaseDeferred() {
    for (auto it = deferred_frees_.begin(); it != deferred_frees_.end();) {
        const void* adapter = it->adapter >= 0 ? static_cast<const void*>(&B(it->adapter)) : nullptr;
        if (mp_ != nullptr && !mp_->Inside(adapter, nullptr).empty()) {
            ++it;
            continue;
        }
        std::memset(it->block, 0xDD, it->size);
        std::free(it->block);
        it = deferred_frees_.erase(it);
    }
}

}  // namespace host
