// What the driver claims besides its ports: pool memory, its attributes, the
// interrupt, the shutdown handler, and entries in the error log.
#include <cstdlib>
#include <cstring>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

namespace host {

namespace {

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

}  // namespace

// --- memory ---------------------------------------------------------------------------

NDIS_STATUS Host::ApiAllocateMemory(PVOID* va, UINT length, ULONG tag) {
    Log("NdisAllocateMemoryWithTag");
    // Queued failure statuses are used one per allocation, in order, and take precedence over
    // call_faults_; each fails exactly one allocation and leaves *va null.
    if (!fail_allocations_.empty()) {
        NDIS_STATUS s = fail_allocations_.front();
        fail_allocations_.pop_front();
        *va = nullptr;
        return s;
    }
    if (auto s = call_faults_.OnCall("NdisAllocateMemoryWithTag")) {
        *va = nullptr;
        return *s;
    }
    // A zero-length request still gets a distinct, non-null block that can be recorded and freed.
    void* p = std::malloc(length == 0 ? 1 : length);
    if (p == nullptr) {
        *va = nullptr;
        return NDIS_STATUS_RESOURCES;
    }
    // Fresh pool memory is not zeroed: fill it so that reliance on zeroes shows.
    std::memset(p, 0xCD, length);
    // The owner is the current adapter block, or -1 when none is current; Memory and MemoryInUse
    // select blocks by this owner.
    memory_[p] = MemoryBlock{length, TagText(tag), CurrentBlock() != nullptr ? CurrentBlock()->id : -1};
    *va = p;
    return NDIS_STATUS_SUCCESS;
}

void Host::ApiFreeMemory(PVOID va, UINT length, UINT flags) {
    (void)flags;
    Log("NdisFreeMemory");
    // Only the exact start address is found; a pointer into the middle of a block counts as never
    // allocated.
    auto it = memory_.find(va);
    if (it == memory_.end()) {
        Violate(Rule::kBadMemoryFree, "NdisFreeMemory of " + Ptr(va) + ", which was not allocated");
        return;
    }
    std::size_t size = it->second.size;
    // A wrong length is reported, but the block is still freed using its recorded size.
    if (size != length) {
        Violate(Rule::kBadMemoryFree, "NdisFreeMemory of " + std::to_string(length) + " bytes for a block of " + std::to_string(size));
    }
    int owner = it->second.adapter;
    auto* begin = static_cast<std::uint8_t*>(va);
    auto* end = begin + size;
    // The block is the half-open range [begin, end), so an object that starts exactly at end is
    // not inside.
    auto inside = [&](const void* p) { return p >= static_cast<void*>(begin) && p < static_cast<void*>(end); };
    bool timers_gone = false;
    // Timers whose objects lie in the freed block are forgotten, and an armed one is reported
    // first; ReindexTimers runs only when at least one was removed.
    for (auto t = timers_.begin(); t != timers_.end();) {
        if (inside(t->first)) {
            if (t->second->armed) Violate(Rule::kTimerMisuse, "memory freed while the timer " + Ptr(t->first) + " in it is armed");
            t = timers_.erase(t);
            timers_gone = true;
        } else {
            ++t;
        }
    }
    if (timers_gone) ReindexTimers();
    Processor& cpu = Cpu();
    // Spin locks in the block that this processor holds are reported and dropped from its held
    // set.
    for (auto l = cpu.held_locks.begin(); l != cpu.held_locks.end();) {
        if (inside(l->first)) {
            Violate(Rule::kSpinLockHeldOnReturn, "memory freed while the spin lock " + Ptr(l->first) + " in it is held");
            l = cpu.held_locks.erase(l);
        } else {
            ++l;
        }
    }
    // A registered interrupt object in the block is only reported; the registration stays in
    // place.
    for (auto& b : blocks_) {
        if (b->interrupt && inside(b->interrupt->object)) {
            Violate(Rule::kInterruptMisuse, "memory freed while the interrupt object in it is registered");
        }
    }
    // Freed memory is kept only with several processors and a block that has an owning adapter.
    if (mp_ != nullptr && owner >= 0) {
        // Another processor still inside a handler of this adapter would
        // work on freed memory. The host keeps the block, unchanged, until
        // it leaves, so that the run goes on and the report stands.
        std::vector<ExecContext*> inside = mp_->Inside(&B(owner), Processors::Current());
        if (!inside.empty()) {
            Violate(Rule::kFreedWhileInUse, std::to_string(size) + " bytes (tag " + it->second.tag +
                                                ") of adapter " + std::to_string(owner) + " freed while " +
                                                inside.front()->name + " is inside a handler of that adapter");
            // The block leaves memory_, so Memory and MemoryInUse no longer count it, but it is
            // not released until the other processor leaves the handler.
            deferred_frees_.push_back(DeferredFree{va, size, owner});
            memory_.erase(it);
            return;
        }
    }
    // Freed memory is overwritten before release, so a driver that reads it afterwards sees the
    // fill instead of its old contents.
    std::memset(va, 0xDD, size);
    std::free(va);
    memory_.erase(it);
}

std::vector<MemoryBlock> Host::Memory(int adapter) const {
    std::vector<MemoryBlock> out;
    for (const auto& [p, m] : memory_) {
        if (m.adapter == adapter) out.push_back(m);
    }
    return out;
}

// Deferred frees are no longer in memory_, so they are not included in this sum.
std::size_t Host::MemoryInUse(int adapter) const {
    std::size_t n = 0;
    for (const auto& [p, m] : memory_) n += m.adapter == adapter ? m.size : 0;
    return n;
}

// --- attributes ---------------------------------------------------------------------

void Host::ApiSetAttributesEx(NDIS_HANDLE handle, NDIS_HANDLE context, UINT hang, ULONG flags, NDIS_INTERFACE_TYPE type) {
    Log("NdisMSetAttributesEx");
    Block* b = BlockFromHandle(handle, "NdisMSetAttributesEx");
    if (b == nullptr) return;
    // The violation is reported, but the attributes are still recorded.
    if (b->state != Block::State::kInitializing) Violate(Rule::kBadCall, "NdisMSetAttributesEx outside MiniportInitialize");
    b->attributes = Attributes{true, context, hang, flags, type};
}

const Host::Attributes& Host::AttributesOf(int adapter) const { return B(adapter).attributes; }

// --- interrupt ------------------------------------------------------------------------

NDIS_STATUS Host::ApiRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE handle, UINT vector, UINT level,
                                       BOOLEAN request_isr, BOOLEAN shared, NDIS_INTERRUPT_MODE mode) {
    Log("NdisMRegisterInterrupt");
    Block* b = BlockFromHandle(handle, "NdisMRegisterInterrupt");
    if (b == nullptr) return NDIS_STATUS_FAILURE;
    // A one-shot failure is used once and cleared, and it takes precedence over call_faults_ and
    // the checks below.
    if (fail_interrupt_registration_) {
        NDIS_STATUS s = *fail_interrupt_registration_;
        fail_interrupt_registration_.reset();
        return s;
    }
    if (auto s = call_faults_.OnCall("NdisMRegisterInterrupt")) return *s;
    // A second registration is reported and refused, and the first stays registered.
    if (b->interrupt) {
        Violate(Rule::kInterruptMisuse, "NdisMRegisterInterrupt while an interrupt is already registered");
        return NDIS_STATUS_RESOURCE_CONFLICT;
    }
    // Asking for an ISR that is not there is reported, but the registration still succeeds.
    if (request_isr && characteristics_.ISRHandler == nullptr) {
        Violate(Rule::kInterruptMisuse, "NdisMRegisterInterrupt asks for the ISR, but no ISR handler is registered");
    }
    b->interrupt = Block::Interrupt{interrupt, InterruptInfo{vector, level, request_isr != 0, shared != 0, mode}, false};
    return NDIS_STATUS_SUCCESS;
}

void Host::ApiDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt) {
    Log("NdisMDeregisterInterrupt");
    for (auto& b : blocks_) {
        if (b->interrupt && b->interrupt->object == interrupt) {
            // Only a call made on a processor in multi-processor mode waits; otherwise the
            // interrupt is dropped at once.
            if (mp_ != nullptr && Processors::Current() != nullptr) {
                // As NDIS does: returns once the ISR and the DPC of the
                // interrupt are over, so that nothing of it runs afterwards.
                Block* block = b.get();
                Device* d = DeviceOfVector(block->interrupt->info.vector);
                ExecContext* self = Processors::Current();
                mp_->WaitUntil(
                    [block, d, self] {
                        // A DPC belonging to the caller counts as finished, so deregistering from
                        // inside the interrupt's own DPC does not wait on itself; a vector without
                        // a device skips the ISR condition.
                        return (block->mp.dpc == nullptr || block->mp.dpc == self) && (d == nullptr || !d->isr_active);
                    },
                    "the DPC and the ISR of its interrupt to end");
                tsan::Acquire(&block->mp.dpc_sync);
                // While waiting, another context may have deregistered or replaced the interrupt;
                // then this call returns without a report.
                if (!b->interrupt || b->interrupt->object != interrupt) return;
            }
            b->interrupt.reset();  // a DPC not yet run is dropped with it
            return;
        }
    }
    // Reached only when no adapter has this object registered.
    Violate(Rule::kInterruptMisuse, "NdisMDeregisterInterrupt of an interrupt that was never registered");
}

bool Host::InterruptRegistered(int adapter) const { return B(adapter).interrupt.has_value(); }

std::optional<Host::InterruptInfo> Host::Interrupt(int adapter) const {
    const Block& b = B(adapter);
    if (!b.interrupt) return std::nullopt;
    return b.interrupt->info;
}

const std::vector<IsrCall>& Host::IsrCalls(int adapter) const { return B(adapter).isr_calls; }

std::uint64_t Host::IsrCallCount(int adapter) const { return B(adapter).isr_call_count; }

std::uint64_t Host::DpcCount(int adapter) const { return B(adapter).dpcs; }

// --- shutdown handler, error log -----------------------------------------------------

void Host::ApiRegisterShutdownHandler(NDIS_HANDLE handle, PVOID context, ADAPTER_SHUTDOWN_HANDLER fn) {
    Log("NdisMRegisterAdapterShutdownHandler");
    Block* b = BlockFromHandle(handle, "NdisMRegisterAdapterShutdownHandler");
    if (b == nullptr) return;
    // Registering again replaces the handler and context without a report.
    b->shutdown_registered = true;
    b->shutdown_handler = fn;
    b->shutdown_context = context;
}

void Host::ApiDeregisterShutdownHandler(NDIS_HANDLE handle) {
    Log("NdisMDeregisterAdapterShutdownHandler");
    Block* b = BlockFromHandle(handle, "NdisMDeregisterAdapterShutdownHandler");
    if (b == nullptr) return;
    // Deregistering without a registration is reported, and the flag is cleared anyway.
    if (!b->shutdown_registered) Violate(Rule::kBadCall, "shutdown handler deregistered but never registered");
    b->shutdown_registered = false;
}

bool Host::ShutdownHandlerRegistered(int adapter) const { return B(adapter).shutdown_registered; }

void Host::ApiWriteErrorLogEntry(NDIS_HANDLE handle, NDIS_ERROR_CODE code, std::vector<ULONG> values) {
    Log("NdisWriteErrorLogEntry");
    Block* b = BlockFromHandle(handle, "NdisWriteErrorLogEntry");
    if (b == nullptr) return;
    // Entries are kept per adapter, in the order written, for ErrorLog.
    b->error_log.push_back(ErrorLogEntry{code, std::move(values)});
}

const std::vector<ErrorLogEntry>& Host::ErrorLog(int adapter) const { return B(adapter).error_log; }

}  // namespace host
