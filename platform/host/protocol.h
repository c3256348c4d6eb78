// The protocol side of the host, as a test sees it: the packets it sends
// through the driver and what became of them, the indications the driver
// made, MiniportTransferData from inside a receive indication, and the
// answers to OID requests.
#ifndef MIREL_PLATFORM_HOST_PROTOCOL_H
#define MIREL_PLATFORM_HOST_PROTOCOL_H

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ndis.h"
#include "sim/scheduler.h"

namespace host {

using sim::Micros;
using Bytes = std::vector<std::uint8_t>;
using PacketId = std::uint64_t;

struct PacketState {
    // Several processors: the adapter was halting or halted when the
    // protocol sent it, so NDIS never handed it to the driver.
    bool refused = false;
    bool completed = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    int completions = 0;
    Micros completed_at = 0;
};

struct Indication {
    enum class Kind { kReceive, kReceiveComplete, kStatus, kStatusComplete } kind = Kind::kReceive;
    Micros time = 0;
    NDIS_STATUS status = 0;  // kStatus
    Bytes header;            // kReceive
    Bytes lookahead;         // kReceive
    UINT packet_size = 0;    // kReceive
    Bytes status_buffer;     // kStatus
};

struct TransferResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UINT bytes_transferred = 0;
    Bytes data;  // the bytes that landed in the packet's buffers, in order
};

class Host;

// Handed to the protocol's receive handler for one indication.
class ReceiveContext {
  public:
    const Bytes& header() const { return indication_.header; }
    const Bytes& lookahead() const { return indication_.lookahead; }
    UINT packet_size() const { return indication_.packet_size; }
    // The miniport's receive context, for a protocol that transfers later
    // (Host::TransferData).
    NDIS_HANDLE receive_context() const { return receive_context_; }
    // NdisTransferData into a packet of the given buffer sizes (one buffer of
    // `count` bytes when `chunks` is empty).
    TransferResult TransferData(UINT offset, UINT count, std::vector<UINT> chunks = {});
    // Sends from inside the receive indication, as a protocol may.
    std::vector<PacketId> Send(const std::vector<Bytes>& frames);

  private:
    friend class Host;
    ReceiveContext(Host& host, int adapter, NDIS_HANDLE receive_context, const Indication& ind)
        : host_(host), adapter_(adapter), receive_context_(receive_context), indication_(ind) {}
    Host& host_;
    int adapter_;
    NDIS_HANDLE receive_context_;
    const Indication& indication_;
};

struct QueryResult {
    NDIS_STATUS status = 0;
    std::optional<ULONG> bytes_written;  // empty: the driver did not write it
    std::optional<ULONG> bytes_needed;
    Bytes data;  // the caller's buffer after the call
    // The guard bytes on both sides of the caller's buffer came back as they
    // were handed out (the sanitizer build also poisons them).
    bool guards_intact = true;
};

struct SetResult {
    NDIS_STATUS status = 0;
    std::optional<ULONG> bytes_read;
    std::optional<ULONG> bytes_needed;
    // The caller's buffer and the guard bytes on both sides of it came back
    // as they were handed out: a set writes nothing.
    bool buffer_intact = true;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_PROTOCOL_H
