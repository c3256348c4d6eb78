// The I/O bus: devices attached at their port base, the port ranges the
// driver registers (mapped away from their physical address), and port reads
// and writes resolved through them.
#include <cstdint>

#include "platform/host/host_records.h"

namespace host {

namespace {
constexpr std::uint64_t kIoSpaceSize = 0x10000;  // ports 0 to 0xFFFF
}  // namespace

void Host::AttachDevice(ULONG port_base, ULONG ports, sim::IoDevice* device, UINT irq) {
    devices_.push_back(Device{port_base, ports, device, irq, false});
    port_cache_ = {};
}

Host::Device* Host::DeviceForPort(ULONG port, ULONG* offset) {
    for (Device& d : devices_) {
        if (port >= d.base && port + 2 <= d.base + d.ports) {
            *offset = port - d.base;
            return &d;
        }
    }
    return nullptr;
}

NDIS_STATUS Host::ApiRegisterIoPortRange(PVOID* offset, NDIS_HANDLE handle, UINT initial, UINT count) {
    Log("NdisMRegisterIoPortRange");
    Block* b = BlockFromHandle(handle, "NdisMRegisterIoPortRange");
    if (b == nullptr) return NDIS_STATUS_FAILURE;
    if (fail_port_registration_) {
        NDIS_STATUS s = *fail_port_registration_;
        fail_port_registration_.reset();
        return s;
    }
    if (auto s = call_faults_.OnCall("NdisMRegisterIoPortRange")) return *s;
    // The I/O space of the bus ends at 0xFFFF: a window that does not fit in
    // it (a base read from the registry can be anything) is refused rather
    // than wrapped around the 32-bit address.
    const std::uint64_t end = std::uint64_t{initial} + count;
    if (count == 0 || end > kIoSpaceSize) return NDIS_STATUS_FAILURE;
    for (auto& other : blocks_) {
        for (const auto& r : other->ports) {
            if (r.active && initial < std::uint64_t{r.initial} + r.count && r.initial < end) {
                return NDIS_STATUS_RESOURCE_CONFLICT;
            }
        }
    }
    ULONG mapped = initial + port_mapping_offset_;
    b->ports.push_back(Block::PortRange{initial, count, mapped, true});
    port_cache_ = {};
    *offset = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mapped));
    return NDIS_STATUS_SUCCESS;
}

void Host::ApiDeregisterIoPortRange(NDIS_HANDLE handle, UINT initial, UINT count, PVOID offset) {
    Log("NdisMDeregisterIoPortRange");
    Block* b = BlockFromHandle(handle, "NdisMDeregisterIoPortRange");
    if (b == nullptr) return;
    for (auto& r : b->ports) {
        if (r.active && r.initial == initial && r.count == count &&
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.mapped)) == offset) {
            r.active = false;
            return;
        }
    }
    Violate(Rule::kBadCall, "NdisMDeregisterIoPortRange of " + Hex(initial) + "+" + std::to_string(count) + " at " +
                                Ptr(offset) + ", which is not a registered range");
}

// The remembered window of an address the driver used before, its range
// still registered; null when it must be looked up.
const Host::PortCacheEntry* Host::CachedPort(ULONG address) const {
    const PortCacheEntry& cached = port_cache_[(address >> 1) % port_cache_.size()];
    return cached.active != nullptr && cached.address == address && *cached.active ? &cached : nullptr;
}

// The device window behind a mapped port address that CachedPort does not
// know, or null with the reason. The addresses the driver found are
// remembered (a few, by their low bits) while the ranges and devices stay as
// they are, and while their range is still registered.
Host::Device* Host::ResolvePort(ULONG address, ULONG* offset, bool* found, bool* deregistered) {
    PortCacheEntry& cached = port_cache_[(address >> 1) % port_cache_.size()];
    *deregistered = false;
    *found = false;
    for (auto& b : blocks_) {
        for (const auto& r : b->ports) {
            if (address < r.mapped || address + 2 > r.mapped + r.count) continue;
            if (!r.active) {
                *deregistered = true;
                continue;
            }
            *found = true;
            Device* d = DeviceForPort(r.initial + (address - r.mapped), offset);
            cached = PortCacheEntry{address, &r.active, d, *offset};
            return d;
        }
    }
    return nullptr;
}

USHORT Host::ApiReadPort(PUSHORT port) {
    ULONG address = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port));
    if (const PortCacheEntry* cached = CachedPort(address)) {
        if (cached->device == nullptr) return 0xFFFF;
        if (replay_.recording()) [[unlikely]] return RecordedRead(*cached);
        return cached->device->device->ReadPort(cached->offset);
    }
    return ReadUncachedPort(address);
}

// A read while a timer function is recorded for the idle replay: made, and
// noted with its value.
USHORT Host::RecordedRead(const PortCacheEntry& cached) {
    const USHORT value = cached.device->device->ReadPort(cached.offset);
    replay_.Record({IdleReplay::Effect::Kind::kRead, nullptr, cached.device->device, cached.offset, value});
    return value;
}

// A port read at an address the port cache does not know: looked up, or a
// violation. Kept out of ApiReadPort, whose cached path is every data word.
USHORT Host::ReadUncachedPort(ULONG address) {
    ULONG offset = 0;
    bool found, deregistered;
    Device* d = ResolvePort(address, &offset, &found, &deregistered);
    if (found) return d == nullptr ? 0xFFFF : d->device->ReadPort(offset);
    Violate(deregistered ? Rule::kPortAfterDeregistration : Rule::kPortOutsideRange,
            "READ_PORT_USHORT(" + Hex(address) + ")");
    return 0xFFFF;
}

void Host::ApiWritePort(PUSHORT port, USHORT value) {
    ULONG address = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port));
    if (const PortCacheEntry* cached = CachedPort(address)) {
        if (cached->device != nullptr) cached->device->device->WritePort(cached->offset, value);
        if (!InterruptLinesQuiet()) CheckInterrupts();
        return;
    }
    WriteUncachedPort(address, value);
}

// A port write at an address the port cache does not know: looked up, or a
// violation. Kept out of ApiWritePort, whose cached path is every data word.
void Host::WriteUncachedPort(ULONG address, USHORT value) {
    ULONG offset = 0;
    bool found, deregistered;
    Device* d = ResolvePort(address, &offset, &found, &deregistered);
    if (found) {
        if (d != nullptr) d->device->WritePort(offset, value);
        if (!InterruptLinesQuiet()) CheckInterrupts();
        return;
    }
    Violate(deregistered ? Rule::kPortAfterDeregistration : Rule::kPortOutsideRange,
            "WRITE_PORT_USHORT(" + Hex(address) + ", " + Hex(value) + ")");
}

std::vector<Host::PortRangeInfo> Host::PortRanges(int adapter) const {
    std::vector<PortRangeInfo> out;
    for (const auto& r : B(adapter).ports) {
        if (r.active) out.push_back(PortRangeInfo{r.initial, r.count, r.mapped});
    }
    return out;
}

}  // namespace host
