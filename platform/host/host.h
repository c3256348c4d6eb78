// platform/host/ - the simulated NDIS host: plays Windows for a miniport
// driver on a virtual clock and checks, as a driver verifier would, that the
// driver keeps the rules of NDIS. It implements the NDIS and HAL calls that
// platform/ndis.h and platform/hal.h declare, and may include platform/ and
// sim/ (the clock, the bus interface), nothing else of the project.
//
// A Host owns no global state. The NDIS and HAL entry points the driver calls
// are plain functions (exports.cpp); they find the host (and the adapter being
// served) through a per-thread context that the host sets whenever it calls
// into the driver. Several hosts, each with several adapters, can therefore
// live in one process, and a scheduler may be shared between hosts so that
// they and the devices on their buses run on one clock.
//
// Execution model. By default one simulated processor (processor.h), serial:
// handlers run at the level NDIS would call them at, each to completion.
// KeStallExecutionProcessor moves the clock; while it does, device events
// happen and an asserted, registered interrupt line runs the driver's ISR at
// device level, exactly as hardware would interrupt a busy-waiting driver.
// Deferred work - the interrupt DPC (MiniportHandleInterrupt, then
// MiniportEnableInterrupt) and expired timers - runs at the next dispatch
// point: when control returns to the host from the outermost driver call, and
// while the host advances the clock itself (RunFor). All of this lives in
// dispatch.cpp, the one place that knows which processor the driver runs on.
//
// SetExecution() puts the host on several processors instead, as NDIS runs a
// deserialized miniport (execution.h, processors.h): sends, the DPC, the
// timers, requests and the ISR each run as a context of their own, either one
// at a time with a strategy choosing at every platform call who goes on
// (deterministic, replayable), or truly concurrently (free-running). The
// calls below work the same in every mode; in the multi-processor modes a
// call made from the test's thread (Send, Query, Initialize, Halt, ...) runs
// as a context while everything else goes on, and Spawn() starts protocol
// threads of the test's own. The policies - which context may run beside
// which - are in concurrency.cpp.
//
// Host is the facade tests use; its parts are found by name:
//   verifier.{h,cpp}    rules, violations, what must be released after Halt
//   dispatch.cpp        calls into the driver, dispatch points, DPCs, the ISR
//                       path, spin locks, stalls, RunFor/RunUntil
//   processors.{h,cpp}  several processors: contexts, the deterministic token,
//                       the free-running counterparts (execution.h: modes)
//   strategy.{h,cpp}    the strategies of a deterministic run
//   concurrency.cpp     what NDIS runs on which processor, and when
//   timers.cpp          the miniport timers
//   adapters.cpp        the driver's registration and each adapter's life
//   configuration.cpp   configuration handles over the registry (registry.h)
//   resources.cpp       memory, attributes, interrupt, shutdown handler, error log
//   call_faults.{h,cpp} platform calls made to fail at their n-th use
//   ports.cpp           the I/O bus, port ranges and port access
//   packets.cpp         packets, buffers, send completion
//   indications.cpp     receive and status indications, TransferData
//   requests.cpp        OID queries and sets
//   host_records.h      the host's records of what it handed the driver
#ifndef MIREL_PLATFORM_HOST_HOST_H
#define MIREL_PLATFORM_HOST_HOST_H

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/hal.h"
#include "platform/host/call_faults.h"
#include "platform/host/execution.h"
#include "platform/host/idle_replay.h"
#include "platform/host/observer.h"
#include "platform/host/processor.h"
#include "platform/host/protocol.h"
#include "platform/host/registry.h"
#include "platform/host/verifier.h"
#include "platform/ndis.h"
#include "sim/io_device.h"
#include "sim/scheduler.h"

namespace host {

class Processors;
struct ExecContext;
enum class ContextKind;

using DriverEntryFunction = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

// --- adapters ----------------------------------------------------------------

struct AdapterSetup {
    Registry registry;
    std::vector<NDIS_MEDIUM> media = {NdisMedium802_3};
    // NdisOpenConfiguration fails with this status when set.
    std::optional<NDIS_STATUS> open_configuration_fails;
};

struct ErrorLogEntry {
    NDIS_ERROR_CODE code;
    std::vector<ULONG> values;
};

struct MemoryBlock {
    std::size_t size;
    std::string tag;  // the four tag characters in memory order
    int adapter;      // -1 when no adapter was being served
};

struct TimerInfo {
    PNDIS_MINIPORT_TIMER timer;
    bool armed;
    Micros due;
    Micros period;  // 0 for a one-shot timer
    std::uint64_t fired;
};

struct IsrCall {
    Micros time;
    bool recognized;
    bool queued;
};

class Host {
  public:
    explicit Host(sim::Scheduler& scheduler);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    sim::Scheduler& scheduler() { return scheduler_; }
    Micros Now() const { return scheduler_.Now(); }

    // --- processors ----------------------------------------------------------
    // Serial (the default), deterministic or free-running. Allowed whenever
    // no context is alive; a new run record starts.
    void SetExecution(const ExecutionOptions& options);
    const ExecutionOptions& Execution() const { return execution_; }
    bool Concurrent() const { return mp_ != nullptr; }
    // Multi-processor modes: stops every context still alive and joins every
    // processor's thread. Whoever owns the host calls it before letting go of
    // the host, so that no thread of the host runs while the owner tears it
    // down; the host starts no context after it.
    void StopProcessors();
    // Starts a protocol thread of the test: `body` runs as a context of its
    // own beside the host's work; the host calls it makes (Send, Query, Set,
    // Sleep, ...) run on its processor. Multi-processor modes only.
    void Spawn(const std::string& name, std::function<void()> body);
    // From a spawned context: lets `us` of virtual time pass meanwhile. From
    // the test's thread: RunFor(us).
    void Sleep(Micros us);
    // Contexts not yet done.
    std::size_t LiveContexts() const;
    // What the multi-processor run did so far (empty in serial mode).
    RunRecord Record() const;
    // Runs `body` with the host's records and the bus held, for a test that
    // changes the world (the air, a peer, the card) from a spawned context
    // while the contexts run free.
    void WithBus(const std::function<void()>& body);

    // --- the driver ----------------------------------------------------------
    // Calls DriverEntry the way the system loads a driver. Returns its status.
    NTSTATUS LoadDriver(DriverEntryFunction entry);
    bool DriverRegistered() const { return registered_; }
    const NDIS_MINIPORT_CHARACTERISTICS& Characteristics() const { return characteristics_; }
    UINT CharacteristicsLength() const { return characteristics_length_; }
    // The arguments DriverEntry gave NdisInitializeWrapper.
    struct WrapperCall {
        PVOID system_specific1, system_specific2, system_specific3;
    };
    const std::vector<WrapperCall>& WrapperCalls() const { return wrapper_calls_; }
    // Makes the next NdisMRegisterMiniport fail with `status`.
    void FailMiniportRegistration(NDIS_STATUS status) { fail_registration_ = status; }

    // --- the bus -------------------------------------------------------------
    // Puts a device on the I/O bus at `port_base` with its interrupt on `irq`.
    void AttachDevice(ULONG port_base, ULONG ports, sim::IoDevice* device, UINT irq);
    // Puts `device` in place of the one at `port_base` (same ports and
    // interrupt) and returns that one.
    sim::IoDevice* ReplaceDevice(ULONG port_base, sim::IoDevice* device);
    // Registered port ranges are mapped at physical + offset (default 0x10000)
    // so that a driver that confuses the two addresses is caught.
    void SetPortMappingOffset(ULONG offset) { port_mapping_offset_ = offset; }

    // --- adapter lifecycle ---------------------------------------------------
    int AddAdapter(AdapterSetup setup);
    AdapterSetup& Setup(int adapter);
    NDIS_STATUS Initialize(int adapter);
    UINT SelectedMedium(int adapter) const;
    void Halt(int adapter);
    void Shutdown(int adapter);
    // Calls MiniportReset. AddressingReset starts out holding *addressing_reset
    // (0xCC when none is given) and is handed back as the driver left it.
    NDIS_STATUS Reset(int adapter, BOOLEAN* addressing_reset = nullptr);
    bool Running(int adapter) const;
    NDIS_HANDLE Context(int adapter) const;  // MiniportAdapterContext
    NDIS_HANDLE Handle(int adapter);          // MiniportAdapterHandle
    // Runs `body` as if the driver were running for `adapter` at `irql`: the
    // NDIS and HAL calls it makes are served and checked as the driver's own.
    // For tests that exercise driver internals below the handler level.
    void CallAsDriver(int adapter, const std::function<void()>& body, KIRQL irql = DISPATCH_LEVEL);
    // Runs `body` as driver code inside MiniportInitialize of `adapter`,
    // handing it the miniport handle and the WrapperConfigurationContext.
    void CallAsInitialize(int adapter, const std::function<void(NDIS_HANDLE handle, NDIS_HANDLE context)>& body);
    // The keywords the driver read with NdisReadConfiguration, in order;
    // "(network address)" marks NdisReadNetworkAddress.
    const std::vector<std::string>& ConfigurationReads(int adapter) const;

    // Fault injection on the host side.
    void FailNextAllocation(NDIS_STATUS status = NDIS_STATUS_FAILURE) { fail_allocations_.push_back(status); }
    void FailNextPortRegistration(NDIS_STATUS status) { fail_port_registration_ = status; }
    void FailNextInterruptRegistration(NDIS_STATUS status) { fail_interrupt_registration_ = status; }
    // Any failable platform call made to fail at its n-th use (call_faults.h).
    CallFaults& CallFailures() { return call_faults_; }

    // --- time ------------------------------------------------------------------
    // Advances the clock by `us`, delivering device events, interrupts, DPCs
    // and timers in time order.
    void RunFor(Micros us);
    // Runs until `done()` holds (checked at every dispatch point) or `limit`
    // microseconds have passed. Returns whether `done()` held; an empty
    // `done` is never asked (RunFor).
    bool RunUntil(const std::function<bool()>& done, Micros limit);
    // When the earliest armed timer is due (none: empty). With the clock's
    // next device event, what a lab running several hosts on one clock
    // needs to know how far it may move the clock.
    std::optional<Micros> NextTimerDue() const;

    // --- protocol side -----------------------------------------------------------
    // Sends frames through MiniportSendPackets in one call. Each frame is cut
    // into buffers of the given sizes (one buffer when `chunks` is empty).
    std::vector<PacketId> Send(int adapter, const std::vector<Bytes>& frames,
                               const std::vector<std::vector<UINT>>& chunks = {});
    // A packet with no buffers at all.
    PacketId SendEmptyPacket(int adapter);
    // A packet's state: while the driver holds it and for the last few
    // thousand completed (std::out_of_range past them).
    const PacketState& Packet(PacketId id) const;
    // The host's records of packets (states, buffers, addresses): bounded by
    // the packets in flight plus the retained completed ones, however many
    // were sent.
    std::size_t PacketRecords() const;
    std::size_t OutstandingPackets(int adapter) const;
    // NDIS_SET_PACKET_STATUS as last set by the driver.
    NDIS_STATUS PacketStatusField(PacketId id) const;

    using ReceiveHandler = std::function<void(ReceiveContext&)>;
    void SetReceiveHandler(int adapter, ReceiveHandler handler);
    using StatusHandler = std::function<void(NDIS_STATUS status)>;
    void SetStatusHandler(int adapter, StatusHandler handler);
    // Called for every NdisMSendComplete, after it has been checked.
    using SendCompleteHandler = std::function<void(PacketId id, NDIS_STATUS status)>;
    void SetSendCompleteHandler(int adapter, SendCompleteHandler handler);
    const std::vector<Indication>& Indications(int adapter) const;
    void ClearIndications(int adapter);
    // Received frames rebuilt from header + lookahead (complete when the
    // lookahead covered the packet).
    std::vector<Bytes> ReceivedFrames(int adapter) const;
    std::vector<NDIS_STATUS> StatusIndications(int adapter) const;
    TransferResult TransferData(int adapter, NDIS_HANDLE receive_context, UINT offset, UINT count,
                                std::vector<UINT> chunks = {});

    QueryResult Query(int adapter, NDIS_OID oid, ULONG buffer_length);
    SetResult Set(int adapter, NDIS_OID oid, const Bytes& buffer);

    // --- accounting ----------------------------------------------------------------
    const std::vector<ErrorLogEntry>& ErrorLog(int adapter) const;
    std::vector<MemoryBlock> Memory(int adapter) const;
    std::size_t MemoryInUse(int adapter) const;
    std::vector<TimerInfo> Timers(int adapter) const;
    std::size_t ArmedTimers(int adapter) const;
    bool InterruptRegistered(int adapter) const;
    struct InterruptInfo {
        UINT vector, level;
        bool request_isr, shared;
        NDIS_INTERRUPT_MODE mode;
    };
    std::optional<InterruptInfo> Interrupt(int adapter) const;
    struct PortRangeInfo {
        UINT initial_port, ports;
        ULONG mapped;
    };
    std::vector<PortRangeInfo> PortRanges(int adapter) const;
    bool ShutdownHandlerRegistered(int adapter) const;
    int OpenConfigurationHandles(int adapter) const;
    struct Attributes {
        bool set = false;
        NDIS_HANDLE context = nullptr;
        UINT check_for_hang_seconds = 0;
        ULONG flags = 0;
        NDIS_INTERFACE_TYPE interface_type = 0;
    };
    const Attributes& AttributesOf(int adapter) const;
    // The most recent ISR calls (a few thousand at least), and how many
    // there were since the adapter was added.
    const std::vector<IsrCall>& IsrCalls(int adapter) const;
    std::uint64_t IsrCallCount(int adapter) const;
    std::uint64_t DpcCount(int adapter) const;
    std::uint64_t Stalls() const { return stall_calls_; }
    Micros StalledMicros() const { return stalled_us_; }
    // Every NDIS library call the driver made, by name, in order (bounded).
    const std::deque<std::string>& CallLog() const { return call_log_; }
    void ClearCallLog() { call_log_.clear(); }

    // --- observer ------------------------------------------------------------------
    // Shows an onlooker the driver's calls, timers, spin locks and
    // indications as they happen (observer.h); null for none.
    void SetObserver(Observer* observer) { observer_ = observer; }
    Observer* GetObserver() const { return observer_; }

    // --- idle timer firings ----------------------------------------------------------
    // Whether the serial host replays a timer function that found nothing to
    // do instead of calling it again (idle_replay.h). Only for a driver that
    // keeps no state of its own outside the memory it allocates and the
    // packets it holds: off in a new host. EnableIdleReplay turns it on, or
    // to what MIREL_IDLE_REPLAY says.
    void EnableIdleReplay() { replay_.SetMode(IdleReplay::ModeFromEnvironment()); }
    void SetIdleReplay(IdleReplay::Mode mode) { replay_.SetMode(mode); }
    // Timer firings replayed, and firings found to match what was learned
    // in mode kCheck.
    std::uint64_t ReplayedFirings() const { return replay_.replayed(); }
    std::uint64_t CheckedFirings() const { return replay_.checked(); }

    // --- verifier ------------------------------------------------------------------
    const std::vector<Violation>& Violations() const { return verifier_.Violations(); }
    void ClearViolations() { verifier_.Clear(); }
    bool HasViolation(Rule rule) const { return verifier_.Has(rule); }
    // Called for every violation as it happens (after it is recorded). The
    // default handler prints it to stderr.
    void SetViolationHandler(std::function<void(const Violation&)> handler) { verifier_.SetHandler(std::move(handler)); }

    // --- entry points used by the NDIS/HAL functions ---------------------------------
    struct Block;
    static Host* Current();
    static Block* CurrentBlock();

    // Every platform call of the driver: a scheduling point on several
    // processors, made with the host's records held (exports.cpp).
    // In serial mode it does nothing, and costs a test or two.
    class PlatformCall {
      public:
        PlatformCall(Host& host, bool point) : host_(host), guarded_(host.free_running_) {
            if (guarded_ || (point && host.mp_ != nullptr)) {
                Enter(point);
            } else {
                ++host.serial_calls_;
            }
        }
        ~PlatformCall() {
            if (guarded_) Leave();
        }
        PlatformCall(const PlatformCall&) = delete;
        PlatformCall& operator=(const PlatformCall&) = delete;

      private:
        void Enter(bool point);
        void Leave();
        Host& host_;
        bool guarded_;
    };

    // Called by the exported platform functions; not for tests.
    void ApiInitializeWrapper(PNDIS_HANDLE handle, PVOID s1, PVOID s2, PVOID s3);
    NDIS_STATUS ApiRegisterMiniport(NDIS_HANDLE wrapper, PNDIS_MINIPORT_CHARACTERISTICS chars, UINT length);
    void ApiOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, NDIS_HANDLE context);
    void ApiReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE handle,
                              PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
    void ApiReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle);
    void ApiCloseConfiguration(NDIS_HANDLE handle);
    NDIS_STATUS ApiUnicodeToAnsi(PANSI_STRING dst, PUNICODE_STRING src);
    NDIS_STATUS ApiAllocateMemory(PVOID* va, UINT length, ULONG tag);
    void ApiFreeMemory(PVOID va, UINT length, UINT flags);
    void ApiSetAttributesEx(NDIS_HANDLE handle, NDIS_HANDLE context, UINT hang, ULONG flags,
                            NDIS_INTERFACE_TYPE type);
    NDIS_STATUS ApiRegisterIoPortRange(PVOID* offset, NDIS_HANDLE handle, UINT initial, UINT count);
    void ApiDeregisterIoPortRange(NDIS_HANDLE handle, UINT initial, UINT count, PVOID offset);
    NDIS_STATUS ApiRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE handle, UINT vector,
                                     UINT level, BOOLEAN request_isr, BOOLEAN shared,
                                     NDIS_INTERRUPT_MODE mode);
    void ApiDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt);
    void ApiInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE handle, PNDIS_TIMER_FUNCTION fn,
                            PVOID context);
    void ApiSetTimer(PNDIS_MINIPORT_TIMER timer, UINT ms, bool periodic);
    void ApiCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled);
    void ApiRegisterShutdownHandler(NDIS_HANDLE handle, PVOID context, ADAPTER_SHUTDOWN_HANDLER fn);
    void ApiDeregisterShutdownHandler(NDIS_HANDLE handle);
    void ApiWriteErrorLogEntry(NDIS_HANDLE handle, NDIS_ERROR_CODE code, std::vector<ULONG> values);
    void ApiAcquireSpinLock(PNDIS_SPIN_LOCK lock);
    void ApiReleaseSpinLock(PNDIS_SPIN_LOCK lock);
    void ApiGetFirstBuffer(PNDIS_PACKET packet, PNDIS_BUFFER* first, PVOID* va, PUINT length, PUINT total);
    void ApiQueryBuffer(PNDIS_BUFFER buffer, PVOID* va, PUINT length);
    void ApiGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next);
    void ApiSetPacketStatus(PNDIS_PACKET packet, NDIS_STATUS status);
    void ApiSendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status);
    void ApiIndicateReceive(NDIS_HANDLE handle, NDIS_HANDLE context, PVOID header, UINT header_size,
                            PVOID lookahead, UINT lookahead_size, UINT packet_size);
    void ApiIndicateReceiveComplete(NDIS_HANDLE handle);
    void ApiIndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID buffer, UINT size);
    void ApiIndicateStatusComplete(NDIS_HANDLE handle);
    USHORT ApiReadPort(PUSHORT port);
    void ApiWritePort(PUSHORT port, USHORT value);
    void ApiStall(ULONG us);

  private:
    friend class ReceiveContext;
    friend class Processors;
    friend class HostGuard;
    friend class HostUnguard;
    struct HostPacket;
    struct Config;
    struct TimerRecord;
    struct Device {
        ULONG base, ports;
        sim::IoDevice* device;
        UINT irq;
        bool declined = false;  // last interrupt went unclaimed; wait for the line to drop
        bool isr_active = false;  // several processors: its ISR (or the interrupt lock) is taken
    };

    // observer.cpp: the adapter being served, for the observer (-1: none).
    int ObservedAdapter() const;
    // adapters.cpp
    Block& B(int adapter);
    const Block& B(int adapter) const;
    Block* BlockFromHandle(NDIS_HANDLE handle, const char* call);
    void Log(const char* call);
    // verifier.cpp
    void Violate(Rule rule, const std::string& message);
    void VerifyReleased(Block& block, const char* after);
    // dispatch.cpp
    // The processor the driver runs on now: the current context's, or the
    // one of serial mode.
    Processor& Cpu();
    // What a call into the driver runs: any callable, by reference, called
    // without a copy or an allocation (it lives as long as the call).
    class BodyRef {
      public:
        template <class F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, BodyRef>)
        BodyRef(F&& f)  // NOLINT: converts from any callable, as std::function does
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* o) { (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
        void operator()() const { call_(object_); }

      private:
        void* object_;
        void (*call_)(void*);
    };
    // Runs `body` as a call into the driver for `block` at `irql`.
    void CallDriver(Block* block, const char* what, KIRQL irql, BodyRef body);
    void DispatchPoint();
    bool RunDeferredWork();
    bool RunPendingDpc();
    void CheckInterrupts();
    // Runs the ISR (or disables the interrupt) of the adapters on the line of
    // `d` on the current processor; returns whether one claimed it.
    bool ServiceLine(Device& d);
    void QueueDpc(Block& b);
    void ForgetLock(PNDIS_SPIN_LOCK lock);
    void CheckLocksFree(const char* call);
    // concurrency.cpp: the policies of the multi-processor modes
    bool OffProcessor() const;
    void RunOnProcessor(ContextKind kind, const std::string& name, Block* block, const std::function<void()>& body);
    std::optional<Micros> MpNextDue() const;
    void MpAdvanceTo(Micros when);
    bool MpStartDueWork();
    bool MpFireDueTimers();
    std::vector<int> MpNestedIsrs(const Processor& cpu);
    void MpRunIsr(int device);
    void MpStartDpc(Block& b);
    void MpFinished(ExecContext* c);
    void MpTimeMoved();
    void MpCheckLinesHere();
    void MpAfterRelease(Block& b, const char* after);
    void MpReleaseDeferred();
    ExecContext* LockHolder(PNDIS_SPIN_LOCK lock) const;
    void RethrowContextError();
    Device* DeviceOfVector(UINT vector);
    bool LineRegistered(const Device& d) const;
    // timers.cpp
    bool FireExpiredTimer();
    // The timer EarliestTimer has just given, due now, goes off (inline, in
    // host_records.h).
    inline void GoOffFront(TimerRecord& timer);
    // idle_firings.cpp: the timer function of `timer`, called in the driver
    // (recorded, to be learned) or replayed when what it does is known.
    void RunTimerFunction(TimerRecord& timer);
    IdleReplay::Key ReplayKey(const TimerRecord& timer) const;
    // Replays the learned firings due up to `limit` (the next event of the
    // devices excluded), an instant at a time, asking `done` after each;
    // returns whether it replayed any, `*finished` whether `done` said so.
    bool ReplayIdleFirings(const std::function<bool()>& done, Micros limit, bool* finished);
    void ReplayFiringObserved(TimerRecord& timer);
    void CopyDriverMemory(std::vector<std::uint8_t>& into) const;
    bool DriverMemoryIs(const std::vector<std::uint8_t>& copy) const;
    bool LinesQuiet() const;
    // The armed timers by (due, sequence), earliest first: entries are
    // checked against their record when they reach the front, so that
    // cancelling, setting anew or a periodic timer going off elsewhere
    // (concurrency.cpp) needs no search. Records leave the index only
    // through ReindexTimers.
    struct TimerDue {
        Micros due;
        std::uint64_t sequence;
        TimerRecord* record;
        friend bool operator>(const TimerDue& a, const TimerDue& b) {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };
    void ServiceAndDispatch();  // dispatch.cpp
    void IndexTimer(TimerRecord& record) const;
    // host_records.h, inline: the index's every-firing steps.
    inline void QueueTimer(const TimerDue& entry) const;
    inline void PopTimer() const;
    inline TimerRecord* EarliestTimer() const;
    // timers.cpp: its rare ones.
    TimerRecord* DropStaleTimers() const;
    void CompactTimers() const;
    void ReindexTimers() const;
    // configuration.cpp
    Config* ConfigFromHandle(NDIS_HANDLE handle, const char* call);
    // ports.cpp
    Device* DeviceForPort(ULONG port, ULONG* offset);
    struct PortCacheEntry {
        ULONG address = 0;
        const bool* active = nullptr;  // of the registered range it is in
        Device* device = nullptr;
        ULONG offset = 0;
    };
    const PortCacheEntry* CachedPort(ULONG address) const;
    // Serial mode, every line low and none waiting to drop after an
    // unclaimed interrupt: CheckInterrupts would change nothing, and a port
    // write need not call it.
    bool InterruptLinesQuiet() const {
        if (mp_ != nullptr) return false;
        for (const Device& d : devices_) {
            if (d.declined || d.device->InterruptAsserted()) return false;
        }
        return true;
    }
    Device* ResolvePort(ULONG address, ULONG* offset, bool* found, bool* deregistered);
    [[gnu::noinline]] USHORT ReadUncachedPort(ULONG address);
    [[gnu::noinline]] USHORT RecordedRead(const PortCacheEntry& cached);
    [[gnu::noinline]] void WriteUncachedPort(ULONG address, USHORT value);
    // packets.cpp
    HostPacket* FindPacket(PNDIS_PACKET packet);
    HostPacket& NewPacket(Block& block, const Bytes& frame, const std::vector<UINT>& chunks);
    void SendPackets(Block& block, const std::vector<HostPacket*>& packets);
    void RetirePacket(HostPacket& packet);
    void ForgetPacket(PacketId id);
    void MarkCompleted(HostPacket& packet);
    // indications.cpp
    TransferResult DoTransfer(Block& block, NDIS_HANDLE receive_context, UINT offset, UINT count,
                              std::vector<UINT> chunks);

    sim::Scheduler& scheduler_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Device> devices_;
    ULONG port_mapping_offset_ = 0x10000;
    std::array<PortCacheEntry, 16> port_cache_{};  // ports.cpp; emptied when a range or device is added

    bool wrapper_initialized_ = false;
    std::vector<WrapperCall> wrapper_calls_;
    bool registered_ = false;
    NDIS_MINIPORT_CHARACTERISTICS characteristics_{};
    UINT characteristics_length_ = 0;
    std::optional<NDIS_STATUS> fail_registration_;
    std::deque<NDIS_STATUS> fail_allocations_;
    std::optional<NDIS_STATUS> fail_port_registration_;
    std::optional<NDIS_STATUS> fail_interrupt_registration_;
    CallFaults call_faults_;

    Processor cpu_;
    ExecutionOptions execution_;
    std::unique_ptr<Processors> mp_;
    std::atomic<bool> free_running_{false};  // read by every platform call, on any thread
    HostMutex mutex_;
    std::map<PNDIS_SPIN_LOCK, ExecContext*> lock_holders_;  // several processors
    struct DeferredFree {
        void* block;
        std::size_t size;
        int adapter;
    };
    std::vector<DeferredFree> deferred_frees_;  // freed while another processor was inside
    std::vector<std::exception_ptr> context_errors_;  // what spawned contexts threw, for the test's thread

    std::map<PVOID, MemoryBlock> memory_;
    std::map<PNDIS_MINIPORT_TIMER, std::shared_ptr<TimerRecord>> timers_;
    std::uint64_t timer_sequence_ = 0;
    // timers.cpp: the index, earliest first from timer_front_ on (the entries
    // before it were taken off and are given back in batches).
    mutable std::vector<TimerDue> timer_queue_;
    mutable std::size_t timer_front_ = 0;
    std::uint8_t wrapper_token_ = 0;  // its address is the wrapper handle
    std::uint8_t driver_object_[64] = {};
    std::map<PNDIS_PACKET, HostPacket*> packets_by_address_;
    // Each retained packet by the address of its first buffer, and the sent
    // packets the driver still holds: lookups and the completion checks cost
    // the same for the millionth packet as for the first.
    std::map<const NDIS_BUFFER*, HostPacket*> packets_by_buffer_;
    std::map<PacketId, HostPacket*> held_by_driver_;
    std::map<PacketId, std::unique_ptr<HostPacket>> packets_;
    std::map<PacketId, PacketState> packet_states_;
    std::deque<PacketId> retired_packets_;
    PacketId next_packet_id_ = 1;

    std::uint64_t stall_calls_ = 0;
    Micros stalled_us_ = 0;
    // Serial mode: platform calls and calls into the driver made so far,
    // runs started, rules broken (what the idle replay holds against).
    std::uint64_t serial_calls_ = 0;
    std::uint64_t driver_entries_ = 0;
    std::uint64_t runs_started_ = 0;
    std::uint64_t violations_seen_ = 0;
    IdleReplay replay_;
    std::deque<std::string> call_log_;
    Verifier verifier_;
    Observer* observer_ = nullptr;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_HOST_H
