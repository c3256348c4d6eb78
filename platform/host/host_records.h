// Shared by the host's sources only: the host's records of what it handed
// the driver - one Block per adapter (its handle), the open configuration
// handles, the packets, the timers - and the small helpers its messages use.
#ifndef MIREL_PLATFORM_HOST_HOST_RECORDS_H
#define MIREL_PLATFORM_HOST_HOST_RECORDS_H

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/recent.h"

namespace host {

// What the host writes where the driver is to store a result, so that a
// result the driver never wrote shows.
constexpr ULONG kSentinel = 0xA5A5A5A5u;

inline std::string Hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

inline std::string Ptr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

struct Host::Config {
    Block* block = nullptr;
    std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
    std::deque<std::u16string> strings;
    Bytes network_address;
};

struct Host::Block {
    int id = 0;
    AdapterSetup setup;
    enum class State { kAdded, kInitializing, kRunning, kHalting, kHalted, kFailed } state = State::kAdded;
    UINT selected_medium = 0xFFFFFFFFu;
    Attributes attributes;
    struct PortRange {
        UINT initial, count;
        ULONG mapped;
        bool active;
    };
    std::vector<PortRange> ports;
    struct Interrupt {
        PNDIS_MINIPORT_INTERRUPT object;
        InterruptInfo info;
        bool dpc_pending;
    };
    std::optional<Interrupt> interrupt;
    bool shutdown_registered = false;
    ADAPTER_SHUTDOWN_HANDLER shutdown_handler = nullptr;
    PVOID shutdown_context = nullptr;
    std::vector<std::unique_ptr<Config>> configs;
    std::vector<ErrorLogEntry> error_log;
    std::vector<Indication> indications;
    ReceiveHandler on_receive;
    StatusHandler on_status;
    SendCompleteHandler on_send_complete;
    // The ISR calls, the most recent kIsrCallsKept at least (older ones are
    // dropped in one go each time twice as many have piled up), and how many
    // there were in all.
    static constexpr std::size_t kIsrCallsKept = 4096;
    std::vector<IsrCall> isr_calls;
    std::uint64_t isr_call_count = 0;
    void RecordIsrCall(const IsrCall& call) {
        sim::AppendRecent(isr_calls, call, kIsrCallsKept);
        ++isr_call_count;
    }
    std::uint64_t dpcs = 0;
    std::uint8_t config_context = 0;  // its address is the WrapperConfigurationContext
    std::vector<std::string> config_reads;
    // Several processors: what of the adapter is in progress where.
    struct Concurrency {
        ExecContext* dpc = nullptr;      // the DPC context, queued or running
        ExecContext* request = nullptr;  // the OID request in progress
        int sends = 0;               // MiniportSendPackets calls in progress
        std::vector<ExecContext*> indicating;  // contexts inside NdisMEthIndicateReceive
        // Addresses that stand for the orderings NDIS provides (tsan.h).
        char init_sync = 0, dpc_sync = 0, request_sync = 0, send_sync = 0;
    } mp;
};

struct Host::HostPacket {
    PacketId id = 0;
    Block* block = nullptr;
    NDIS_PACKET packet{};
    std::vector<NDIS_BUFFER> buffers;
    std::vector<std::unique_ptr<std::uint8_t[]>> storage;
    bool with_driver = false;
    bool transfer = false;  // a packet handed to MiniportTransferData
    PacketState state;
};

// Timers live in the driver's memory; the host keys them by address.
struct Host::TimerRecord {
    PNDIS_MINIPORT_TIMER timer = nullptr;  // its key, for the observer
    int adapter = -1;
    PNDIS_TIMER_FUNCTION function = nullptr;
    PVOID context = nullptr;
    bool armed = false;
    Micros due = 0;
    Micros period = 0;
    std::uint64_t sequence = 0;
    std::uint64_t fired = 0;
    ExecContext* running = nullptr;  // several processors: its callback's context, queued or running

    // It goes off at `now`: a periodic timer is due again at its first
    // period after now, a one-shot one is disarmed.
    void GoOff(Micros now) {
        if (period != 0) {
            Micros next = due + period;
            while (next <= now) next += period;
            due = next;
        } else {
            armed = false;
        }
        ++fired;
    }
};

// --- the timer index (built and rebuilt in timers.cpp) ---------------------------
// Inline here: every timer firing takes the entry in front off and, when
// periodic, puts it back in.

// Puts an entry in its place, after every entry due before it or together
// with it. The place is looked for from the back: a periodic timer going
// off again is due after all the others but the few slow ones, which move
// up one place each.
inline void Host::QueueTimer(const TimerDue& entry) const {
    timer_queue_.push_back(entry);
    std::size_t at = timer_queue_.size() - 1;
    while (at > timer_front_ && timer_queue_[at - 1] > entry) {
        timer_queue_[at] = timer_queue_[at - 1];
        --at;
    }
    timer_queue_[at] = entry;
}

// Takes the entry in front off the index.
inline void Host::PopTimer() const {
    ++timer_front_;
    if (timer_front_ >= 32 && 2 * timer_front_ >= timer_queue_.size()) CompactTimers();
}

// The armed timer due first (of those due together, the one set first), or
// null. Stale entries in front are dropped first (DropStaleTimers): a timer
// cancelled or set anew since (its sequence moved on), and one whose
// periodic due time moved on without the index (a callback started on
// another processor), which is indexed again at its new time.
inline Host::TimerRecord* Host::EarliestTimer() const {
    if (timer_front_ < timer_queue_.size()) {
        const TimerDue& first = timer_queue_[timer_front_];
        TimerRecord& r = *first.record;
        if (r.armed && r.sequence == first.sequence && r.due == first.due) return &r;
    }
    return DropStaleTimers();
}

// The timer EarliestTimer has just given goes off now; periodic, its entry
// goes back in at its next due time.
inline void Host::GoOffFront(TimerRecord& timer) {
    timer.GoOff(Now());
    const std::uint64_t sequence = timer_queue_[timer_front_].sequence;
    PopTimer();
    if (timer.armed) QueueTimer(TimerDue{timer.due, sequence, &timer});
}

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_HOST_RECORDS_H
