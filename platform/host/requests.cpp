// OID requests: MiniportQueryInformation into an exact-size buffer, and
// MiniportSetInformation, each with what the driver reported back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In the AddressSanitizer build the two guard areas are poisoned, so any driver access to them is
// reported at that moment, including reads and writes that leave the bytes unchanged.
#define MIREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MIREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer these macros only evaluate their arguments, and detection rests on
// GuardedBuffer::GuardsIntact comparing the guard bytes afterwards.
#define MIREL_POISON(p, n) ((void)(p), (void)(n))
#define MIREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace host {

namespace {

// The caller's buffer of an OID request sits between two guard areas: a
// driver that writes past either end changes them (and, in the sanitizer
// build, touches poisoned memory).
constexpr std::size_t kGuard = 32;
// Every guard byte starts with this value, and GuardsIntact compares against it.
constexpr std::uint8_t kGuardByte = 0xC3;

// One allocation laid out as [kGuard guard][length caller bytes][kGuard guard], and data() points
// past the leading guard; with length 0 the two guards abut, so even one byte written at data()
// lands in the trailing guard.
struct GuardedBuffer {
    explicit GuardedBuffer(std::size_t length) : length(length), block(new std::uint8_t[length + 2 * kGuard]) {
        std::memset(block.get(), kGuardByte, length + 2 * kGuard);
        MIREL_POISON(block.get(), kGuard);
        MIREL_POISON(block.get() + kGuard + length, kGuard);
    }
    // The whole block is unpoisoned before the unique_ptr member releases it, since members are
    // destroyed after this body runs.
    ~GuardedBuffer() { MIREL_UNPOISON(block.get(), length + 2 * kGuard); }
    std::uint8_t* data() { return block.get() + kGuard; }
    bool GuardsIntact() {
        // The guards must be unpoisoned before they are read, or the check itself would trip the
        // sanitizer; after this call the guards stay unpoisoned.
        MIREL_UNPOISON(block.get(), length + 2 * kGuard);
        for (std::size_t i = 0; i < kGuard; ++i) {
            // Both guards are checked in one pass: for length 4, the leading guard is block[0..31]
            // and the trailing guard is block[36..67].
            if (block[i] != kGuardByte || block[kGuard + length + i] != kGuardByte) return false;
        }
        return true;
    }
    std::size_t length;
    std::unique_ptr<std::uint8_t[]> block;
};

// Several processors: NDIS hands an adapter one request at a time. Waits
// for the one in progress; false when the adapter stopped running meanwhile
// (the request is then refused without reaching the driver).
bool EnterRequest(Processors& mp, Host::Block& b) {
    // An adapter already stopped is refused at once, without waiting.
    if (b.state != Host::Block::State::kRunning) return false;
    Host::Block* block = &b;
    // The wait also ends when the adapter leaves kRunning, so a halt does not leave a queued
    // request blocked for good.
    mp.WaitUntil(
        [block] { return block->mp.request == nullptr || block->state != Host::Block::State::kRunning; },
        "the adapter's request in progress");
    // The adapter may have stopped while this context waited, so the state is checked again.
    if (b.state != Host::Block::State::kRunning) return false;
    // Claims the adapter's single request slot for this context; LeaveRequest clears it and wakes
    // the waiters.
    b.mp.request = Processors::Current();
    tsan::Acquire(&b.mp.request_sync);  // one request after the other
    return true;
}

void LeaveRequest(Processors& mp, Host::Block& b) {
    // The Release here pairs with the next request's Acquire, so the thread sanitizer sees
    // consecutive requests as ordered.
    tsan::Release(&b.mp.request_sync);
    b.mp.request = nullptr;
    mp.Notify();
}

}  // namespace

QueryResult Host::Query(int adapter, NDIS_OID oid, ULONG buffer_length) {
    // Called off any processor, the query runs itself again on a processor as a request context
    // and returns that inner call's result.
    if (OffProcessor()) {
        QueryResult r;
        RunOnProcessor(ContextKind::kRequest, "MiniportQueryInformation", &B(adapter),
                       [&] { r = Query(adapter, oid, buffer_length); });
        return r;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    // With several processors a request to an adapter that is not running is refused with
    // NDIS_STATUS_ADAPTER_NOT_READY; with none, it is a test error and throws.
    if (mp_ != nullptr) {
        if (!EnterRequest(*mp_, b)) {
            QueryResult refused;
            refused.status = NDIS_STATUS_ADAPTER_NOT_READY;
            return refused;
        }
    } else if (b.state != Block::State::kRunning) {
        throw std::logic_error("Query on an adapter that is not running");
    }
    GuardedBuffer buffer(buffer_length);
    // The buffer is prefilled, so bytes the driver did not write can be told apart in r.data.
    std::memset(buffer.data(), 0xEE, buffer_length);
    // An optional in the result is filled only when the value differs from kSentinel, so a driver
    // that stores kSentinel itself reads as having written nothing.
    ULONG written = kSentinel;
    ULONG needed = kSentinel;
    QueryResult r;
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportQueryInformation", DISPATCH_LEVEL, [&] {
        r.status = characteristics_.QueryInformationHandler(ctx, oid, buffer.data(), buffer_length, &written, &needed);
    });
    if (written != kSentinel) r.bytes_written = written;
    if (needed != kSentinel) r.bytes_needed = needed;
    r.data.assign(buffer.data(), buffer.data() + buffer_length);
    // The guards are checked after the caller's bytes are copied out, so r.data and guards_intact
    // describe the same state.
    r.guards_intact = buffer.GuardsIntact();
    if (mp_ != nullptr) LeaveRequest(*mp_, b);
    return r;
}

SetResult Host::Set(int adapter, NDIS_OID oid, const Bytes& data) {
    if (OffProcessor()) {
        SetResult r;
        RunOnProcessor(ContextKind::kRequest, "MiniportSetInformation", &B(adapter), [&] { r = Set(adapter, oid, data); });
        return r;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    if (mp_ != nullptr) {
        if (!EnterRequest(*mp_, b)) {
            SetResult refused;
            refused.status = NDIS_STATUS_ADAPTER_NOT_READY;
            return refused;
        }
    } else if (b.state != Block::State::kRunning) {
        throw std::logic_error("Set on an adapter that is not running");
    }
    // The buffer is exactly data.size() bytes, matching the length handed to the driver, so
    // reading one byte past it touches the trailing guard.
    GuardedBuffer buffer(data.size());
    // The copy is skipped for empty input, where data.data() may be null.
    if (!data.empty()) std::memcpy(buffer.data(), data.data(), data.size());
    ULONG read = kSentinel;
    ULONG needed = kSentinel;
    SetResult r;
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportSetInformation", DISPATCH_LEVEL, [&] {
        r.status = characteristics_.SetInformationHandler(ctx, oid, buffer.data(), static_cast<ULONG>(data.size()), &read, &needed);
    });
    if (read != kSentinel) r.bytes_read = read;
    if (needed != kSentinel) r.bytes_needed = needed;
    // A driver that writes anywhere into a set buffer, even inside its bounds, makes this false:
    // the guards must be intact and every byte must still equal the input.
    r.buffer_intact = buffer.GuardsIntact() && std::equal(data.begin(), data.end(), buffer.data());
    if (mp_ != nullptr) LeaveRequest(*mp_, b);
    return r;
}

}  // namespace host
