// OID requests: MiniportQueryInformation into an exact-size buffer, and
// MiniportSetInformation, each with what the driver reported back.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/host/host_records.h"

namespace host {

QueryResult Host::Query(int adapter, NDIS_OID oid, ULONG buffer_length) {
    Block& b = B(adapter);
    if (b.state != Block::State::kRunning) throw std::logic_error("Query on an adapter that is not running");
    // An exact-size heap block: a driver writing past it is caught.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[buffer_length == 0 ? 1 : buffer_length]);
    std::memset(buffer.get(), 0xEE, buffer_length);
    ULONG written = kSentinel;
    ULONG needed = kSentinel;
    QueryResult r;
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportQueryInformation", DISPATCH_LEVEL, [&] {
        r.status = characteristics_.QueryInformationHandler(ctx, oid, buffer.get(), buffer_length, &written, &needed);
    });
    if (written != kSentinel) r.bytes_written = written;
    if (needed != kSentinel) r.bytes_needed = needed;
    r.data.assign(buffer.get(), buffer.get() + buffer_length);
    return r;
}

SetResult Host::Set(int adapter, NDIS_OID oid, const Bytes& data) {
    Block& b = B(adapter);
    if (b.state != Block::State::kRunning) throw std::logic_error("Set on an adapter that is not running");
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[data.empty() ? 1 : data.size()]);
    if (!data.empty()) std::memcpy(buffer.get(), data.data(), data.size());
    ULONG read = kSentinel;
    ULONG needed = kSentinel;
    SetResult r;
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportSetInformation", DISPATCH_LEVEL, [&] {
        r.status = characteristics_.SetInformationHandler(ctx, oid, buffer.get(), static_cast<ULONG>(data.size()), &read, &needed);
    });
    if (read != kSentinel) r.bytes_read = read;
    if (needed != kSentinel) r.bytes_needed = needed;
    return r;
}

}  // namespace host
