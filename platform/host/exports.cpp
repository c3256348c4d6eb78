// The NDIS library and HAL entry points as the driver links against them.
// Each forwards to the host that is running the driver on this thread. On
// several processors each is a scheduling point, made with the host's
// records held (Host::PlatformCall); the spin lock acquisition and the stall
// make their own, as they may wait.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/hal.h"
#include "platform/host/host.h"
#include "platform/ndis.h"

namespace {

// Returns the host installed as current for this thread. Every export below goes through here, and
// the host installs itself only while it is running a driver routine, so a call reached any other
// way finds no host.
host::Host& H(const char* call) {
    host::Host* h = host::Host::Current();
    // With no host to forward to there is no way to carry on, so the process stops at once and
    // names the call.
    if (h == nullptr) {
        std::fprintf(stderr, "mirel host: %s called outside any host context\n", call);
        std::abort();
    }
    return *h;
}

}  // namespace

// The host of this thread, and the call entered: a scheduling point unless
// `point` is false.
#define PLATFORM_CALL(name, point)          \
    host::Host& host_of_call = H(name);     \
    host::Host::PlatformCall platform_call(host_of_call, point)

VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                           PVOID SystemSpecific3) {
    // DriverEntry calls this first. The host hands back a token that NdisMRegisterMiniport later
    // compares against, and reports a first argument that is not the driver object it gave
    // DriverEntry.
    PLATFORM_CALL("NdisInitializeWrapper", true);
    host_of_call.ApiInitializeWrapper(NdisWrapperHandle, SystemSpecific1, SystemSpecific2, SystemSpecific3);
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength) {
    PLATFORM_CALL("NdisMRegisterMiniport", true);
    // The host's verdict on the characteristics; until this succeeds the host refuses to
    // initialize any adapter.
    return host_of_call.ApiRegisterMiniport(NdisWrapperHandle, MiniportCharacteristics, CharacteristicsLength);
}

VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle, NDIS_HANDLE WrapperConfigurationContext) {
    PLATFORM_CALL("NdisOpenConfiguration", true);
    // Accepted only with the WrapperConfigurationContext that MiniportInitialize received. The
    // handle stays open until NdisCloseConfiguration, and everything read through it lives until
    // then.
    host_of_call.ApiOpenConfiguration(Status, ConfigurationHandle, WrapperConfigurationContext);
}

VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType) {
    PLATFORM_CALL("NdisReadConfiguration", true);
    // The parameter pointer written back points into storage owned by the configuration handle, so
    // the value must be copied before the handle is closed.
    host_of_call.ApiReadConfiguration(Status, ParameterValue, ConfigurationHandle, Keyword, ParameterType);
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
    PLATFORM_CALL("NdisReadNetworkAddress", true);
    // On success the address bytes also belong to the configuration handle and go away when it is
    // closed.
    host_of_call.ApiReadNetworkAddress(Status, NetworkAddress, NetworkAddressLength, ConfigurationHandle);
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    PLATFORM_CALL("NdisCloseConfiguration", true);
    host_of_call.ApiCloseConfiguration(ConfigurationHandle);
}

NDIS_STATUS NdisUnicodeStringToAnsiString(PANSI_STRING DestinationString, PUNICODE_STRING SourceString) {
    PLATFORM_CALL("NdisUnicodeStringToAnsiString", true);
    return host_of_call.ApiUnicodeToAnsi(DestinationString, SourceString);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag) {
    PLATFORM_CALL("NdisAllocateMemoryWithTag", true);
    // Memory comes back filled with a non-zero pattern. It is charged to the adapter whose routine
    // is running, and a leak is checked for at Halt.
    return host_of_call.ApiAllocateMemory(VirtualAddress, Length, Tag);
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    PLATFORM_CALL("NdisFreeMemory", true);
    // Length must match the allocated size. Timers inside the freed block are also dropped, and a
    // held lock or registered interrupt object inside it is reported.
    host_of_call.ApiFreeMemory(VirtualAddress, Length, MemoryFlags);
}

VOID NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType) {
    PLATFORM_CALL("NdisMSetAttributesEx", true);
    host_of_call
        .ApiSetAttributesEx(MiniportAdapterHandle, MiniportAdapterContext, CheckForHangTimeInSeconds, AttributeFlags,
                            AdapterType);
}

NDIS_STATUS NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                     UINT NumberOfPorts) {
    PLATFORM_CALL("NdisMRegisterIoPortRange", true);
    // On success PortOffset receives the mapped base that READ_PORT_USHORT and WRITE_PORT_USHORT
    // must be given, not the bus port itself.
    return host_of_call.ApiRegisterIoPortRange(PortOffset, MiniportAdapterHandle, InitialPort, NumberOfPorts);
}

VOID NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts, PVOID PortOffset) {
    PLATFORM_CALL("NdisMDeregisterIoPortRange", true);
    host_of_call.ApiDeregisterIoPortRange(MiniportAdapterHandle, InitialPort, NumberOfPorts, PortOffset);
}

NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle,
                                   UINT InterruptVector, UINT InterruptLevel, BOOLEAN RequestIsr,
                                   BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode) {
    PLATFORM_CALL("NdisMRegisterInterrupt", true);
    // One interrupt per adapter. With RequestIsr the host calls MiniportISR when the line is
    // asserted; otherwise it calls MiniportDisableInterrupt itself and queues
    // MiniportHandleInterrupt.
    return host_of_call
        .ApiRegisterInterrupt(Interrupt, MiniportAdapterHandle, InterruptVector, InterruptLevel, RequestIsr,
                              SharedInterrupt, InterruptMode);
}

VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt) {
    PLATFORM_CALL("NdisMDeregisterInterrupt", true);
    host_of_call.ApiDeregisterInterrupt(Interrupt);
}

VOID NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
    PLATFORM_CALL("NdisMInitializeTimer", true);
    host_of_call.ApiInitializeTimer(Timer, MiniportAdapterHandle, TimerFunction, FunctionContext);
}

VOID NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod) {
    PLATFORM_CALL("NdisMSetPeriodicTimer", true);
    // Periodic and one-shot timers share one host routine; the flag alone decides whether the
    // timer is re-armed after it fires.
    host_of_call.ApiSetTimer(Timer, MillisecondPeriod, true);
}

VOID NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
    PLATFORM_CALL("NdisMSetTimer", true);
    // A zero delay is accepted for a one-shot timer and makes it due at once.
    host_of_call.ApiSetTimer(Timer, MillisecondsToDelay, false);
}

VOID NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
    PLATFORM_CALL("NdisMCancelTimer", true);
    // TimerCancelled reports whether the timer was armed at the moment of the call, so a one-shot
    // timer that already fired gives FALSE.
    host_of_call.ApiCancelTimer(Timer, TimerCancelled);
}

VOID NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                         ADAPTER_SHUTDOWN_HANDLER ShutdownHandler) {
    PLATFORM_CALL("NdisMRegisterAdapterShutdownHandler", true);
    host_of_call.ApiRegisterShutdownHandler(MiniportHandle, ShutdownContext, ShutdownHandler);
}

VOID NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle) {
    PLATFORM_CALL("NdisMDeregisterAdapterShutdownHandler", true);
    host_of_call.ApiDeregisterShutdownHandler(MiniportHandle);
}

// The variadic values are read here, before the host is reached, because a va_list cannot be
// handed on to a method that takes a vector.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...) {
    std::vector<ULONG> values;
    va_list ap;
    va_start(ap, NumberOfErrorValues);
    // At most 64 values are taken whatever the count says, so a count of 100 leaves 64 values in
    // the log entry.
    for (ULONG i = 0; i < NumberOfErrorValues && i < 64; ++i) values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    PLATFORM_CALL("NdisWriteErrorLogEntry", true);
    host_of_call.ApiWriteErrorLogEntry(NdisAdapterHandle, ErrorCode, std::move(values));
}

VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    // The host raises IRQL to DISPATCH_LEVEL if it was lower and remembers the old level for the
    // release.
    PLATFORM_CALL("NdisAcquireSpinLock", false);
    host_of_call.ApiAcquireSpinLock(SpinLock);
}

VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    PLATFORM_CALL("NdisReleaseSpinLock", true);
    // Release goes back to the IRQL recorded when this lock was taken; releasing a lock that is
    // not held is reported.
    host_of_call.ApiReleaseSpinLock(SpinLock);
}

VOID NdisGetFirstBufferFromPacket(PNDIS_PACKET Packet, PNDIS_BUFFER* FirstBuffer, PVOID* FirstBufferVA,
                                  PUINT FirstBufferLength, PUINT TotalBufferLength) {
    PLATFORM_CALL("NdisGetFirstBufferFromPacket", true);
    // The values come from the packet's own buffer chain. The host also reports a packet it does
    // not know or has already seen completed.
    host_of_call.ApiGetFirstBuffer(Packet, FirstBuffer, FirstBufferVA, FirstBufferLength, TotalBufferLength);
}

VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
    PLATFORM_CALL("NdisQueryBuffer", true);
    host_of_call.ApiQueryBuffer(Buffer, VirtualAddress, Length);
}

VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
    PLATFORM_CALL("NdisGetNextBuffer", true);
    // Follows the Next link the host set when it built the packet; the last buffer gives null.
    host_of_call.ApiGetNextBuffer(CurrentBuffer, NextBuffer);
}

VOID NDIS_SET_PACKET_STATUS(PNDIS_PACKET Packet, NDIS_STATUS Status) {
    // A function rather than a field write, so the host can report a status set on an unknown or
    // completed packet.
    PLATFORM_CALL("NDIS_SET_PACKET_STATUS", true);
    host_of_call.ApiSetPacketStatus(Packet, Status);
}

VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    PLATFORM_CALL("NdisMSendComplete", true);
    // The host reports completion with a spin lock held, a second completion, or completion while
    // another outstanding packet still links to this one.
    host_of_call.ApiSendComplete(MiniportAdapterHandle, Packet, Status);
}

VOID NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext, PVOID HeaderBuffer,
                             UINT HeaderBufferSize, PVOID LookaheadBuffer, UINT LookaheadBufferSize, UINT PacketSize) {
    PLATFORM_CALL("NdisMEthIndicateReceive", true);
    // Must be made with no spin lock held. The host copies the header and lookahead into its own
    // record and may call back into MiniportTransferData from inside this call.
    host_of_call
        .ApiIndicateReceive(MiniportAdapterHandle, MiniportReceiveContext, HeaderBuffer, HeaderBufferSize,
                            LookaheadBuffer, LookaheadBufferSize, PacketSize);
}

VOID NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle) {
    PLATFORM_CALL("NdisMEthIndicateReceiveComplete", true);
    host_of_call.ApiIndicateReceiveComplete(MiniportAdapterHandle);
}

VOID NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                         UINT StatusBufferSize) {
    PLATFORM_CALL("NdisMIndicateStatus", true);
    // The status buffer, when given, is copied into the host's record during the call.
    host_of_call.ApiIndicateStatus(MiniportAdapterHandle, GeneralStatus, StatusBuffer, StatusBufferSize);
}

VOID NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle) {
    PLATFORM_CALL("NdisMIndicateStatusComplete", true);
    host_of_call.ApiIndicateStatusComplete(MiniportAdapterHandle);
}

USHORT READ_PORT_USHORT(PUSHORT Port) {
    PLATFORM_CALL("READ_PORT_USHORT", true);
    // Port must be an address inside a range mapped by NdisMRegisterIoPortRange; any other address
    // is reported and reads as 0xFFFF.
    return host_of_call.ApiReadPort(Port);
}

VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    PLATFORM_CALL("WRITE_PORT_USHORT", true);
    // The host checks for interrupts right after the write, since a write can change whether the
    // device asserts its line.
    host_of_call.ApiWritePort(Port, Value);
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    PLATFORM_CALL("KeStallExecutionProcessor", false);
    // Advances simulated time by MicroSeconds, running device events and, when the IRQL allows,
    // ISRs on the way, but no DPC or timer.
    host_of_call.ApiStall(MicroSeconds);
}
