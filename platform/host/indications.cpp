// What the driver indicates to the protocol - received frames, the end of a
// receive burst, status changes - with the protocol's handlers, and
// MiniportTransferData on the frame being indicated.
#include <algorithm>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"

namespace host {

namespace {

Indication MakeIndication(Indication::Kind kind, Micros time) {
    Indication i;
    i.kind = kind;
    i.time = time;
    return i;
}

}  // namespace

// Each setter replaces the adapter's handler; an empty one leaves indications recorded but
// unanswered, since the Api calls below test the handler before calling it.
void Host::SetReceiveHandler(int adapter, ReceiveHandler handler) { B(adapter).on_receive = std::move(handler); }

void Host::SetStatusHandler(int adapter, StatusHandler handler) { B(adapter).on_status = std::move(handler); }

void Host::SetSendCompleteHandler(int adapter, SendCompleteHandler handler) {
    B(adapter).on_send_complete = std::move(handler);
}

// The reference is into the block's own vector: a later indication's push_back may move it, and
// ClearIndications empties it.
const std::vector<Indication>& Host::Indications(int adapter) const { return B(adapter).indications; }

void Host::ClearIndications(int adapter) { B(adapter).indications.clear(); }

// Each frame is the header followed by the lookahead only, so a frame indicated with less
// lookahead than its packet size comes back short: a 14-byte header with 46 bytes of lookahead
// gives 60 bytes, even when packet_size is 1514.
std::vector<Bytes> Host::ReceivedFrames(int adapter) const {
    HostGuard guard(const_cast<Host&>(*this));
    std::vector<Bytes> out;
    for (const Indication& i : B(adapter).indications) {
        if (i.kind != Indication::Kind::kReceive) continue;
        Bytes f = i.header;
        f.insert(f.end(), i.lookahead.begin(), i.lookahead.end());
        out.push_back(std::move(f));
    }
    return out;
}

// Only kStatus entries count, in the order they were indicated; status buffers and the completes
// are left out.
std::vector<NDIS_STATUS> Host::StatusIndications(int adapter) const {
    HostGuard guard(const_cast<Host&>(*this));
    std::vector<NDIS_STATUS> out;
    for (const Indication& i : B(adapter).indications) {
        if (i.kind == Indication::Kind::kStatus) out.push_back(i.status);
    }
    return out;
}

// The header and lookahead checks record a violation but do not stop the indication, which is
// still stored and handed on.
void Host::ApiIndicateReceive(NDIS_HANDLE handle, NDIS_HANDLE context, PVOID header, UINT header_size, PVOID lookahead,
                              UINT lookahead_size, UINT packet_size) {
    Log("NdisMEthIndicateReceive");
    CheckLocksFree("NdisMEthIndicateReceive");
    Block* b = BlockFromHandle(handle, "NdisMEthIndicateReceive");
    if (b == nullptr) return;
    if (header_size != 14) Violate(Rule::kBadCall, "Ethernet receive indicated with a header of " + std::to_string(header_size) + " bytes");
    if (lookahead_size > packet_size) {
        Violate(Rule::kBadCall, "receive lookahead of " + std::to_string(lookahead_size) + " bytes exceeds the packet size " +
                                    std::to_string(packet_size));
    }
    // Null in serial mode, where no other context can be indicating; there the indicating list is
    // never touched.
    ExecContext* self = mp_ != nullptr ? Processors::Current() : nullptr;
    if (self != nullptr) {
        if (!b->mp.indicating.empty()) {
            Violate(Rule::kConcurrentIndication, "NdisMEthIndicateReceive on " + self->name + " while " +
                                                     b->mp.indicating.front()->name +
                                                     " is inside a receive indication of the same adapter");
        }
        b->mp.indicating.push_back(self);
    }
    Indication ind = MakeIndication(Indication::Kind::kReceive, Now());
    {
        // The protocol reads the indicated frame where the driver keeps it;
        // on several processors this read is the protocol's, not the host's.
        HostUnguard unguard(*this);
        const auto* h = static_cast<const std::uint8_t*>(header);
        const auto* l = static_cast<const std::uint8_t*>(lookahead);
        ind.header.assign(h, h + header_size);
        ind.lookahead.assign(l, l + lookahead_size);
    }
    ind.packet_size = packet_size;
    // Stored before the observer and the handler run, so the handler already finds this frame
    // among the adapter's indications, and the observer is given the stored copy.
    b->indications.push_back(ind);
    if (observer_ != nullptr) observer_->ReceiveIndicated(b->id, b->indications.back());
    // The handler runs unguarded with a ReceiveContext, through which it may call TransferData or
    // Send while the driver is still inside this indication.
    if (b->on_receive) {
        HostUnguard unguard(*this);
        ReceiveContext rc(*this, b->id, context, ind);
        b->on_receive(rc);
    }
    // The entry is removed by finding it, not by popping the back, because another context may
    // have pushed its own entry after this one.
    if (self != nullptr) {
        auto it = std::find(b->mp.indicating.begin(), b->mp.indicating.end(), self);
        if (it != b->mp.indicating.end()) b->mp.indicating.erase(it);
    }
}

void Host::ApiIndicateReceiveComplete(NDIS_HANDLE handle) {
    Log("NdisMEthIndicateReceiveComplete");
    CheckLocksFree("NdisMEthIndicateReceiveComplete");
    Block* b = BlockFromHandle(handle, "NdisMEthIndicateReceiveComplete");
    if (b == nullptr) return;
    b->indications.push_back(MakeIndication(Indication::Kind::kReceiveComplete, Now()));
}

// The status buffer is copied only when it is non-null and its size is non-zero; otherwise it
// stays empty.
void Host::ApiIndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID buffer, UINT size) {
    Log("NdisMIndicateStatus");
    CheckLocksFree("NdisMIndicateStatus");
    Block* b = BlockFromHandle(handle, "NdisMIndicateStatus");
    if (b == nullptr) return;
    Indication ind = MakeIndication(Indication::Kind::kStatus, Now());
    ind.status = status;
    if (buffer != nullptr && size != 0) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        ind.status_buffer.assign(p, p + size);
    }
    b->indications.push_back(ind);
    if (observer_ != nullptr) observer_->StatusIndicated(b->id, status);
    if (b->on_status) {
        HostUnguard unguard(*this);
        b->on_status(status);
    }
}

void Host::ApiIndicateStatusComplete(NDIS_HANDLE handle) {
    Log("NdisMIndicateStatusComplete");
    CheckLocksFree("NdisMIndicateStatusComplete");
    Block* b = BlockFromHandle(handle, "NdisMIndicateStatusComplete");
    if (b == nullptr) return;
    b->indications.push_back(MakeIndication(Indication::Kind::kStatusComplete, Now()));
}

// With no chunks, the packet gets one buffer of count bytes: for count 100, chunks {} gives one
// 100-byte buffer, and {60, 40} gives two. Every byte starts as 0xEE, so bytes the driver never
// wrote show in the result.
TransferResult Host::DoTransfer(Block& b, NDIS_HANDLE receive_context, UINT offset, UINT count, std::vector<UINT> chunks) {
    HostGuard guard(*this);
    if (chunks.empty()) chunks.push_back(count);
    std::size_t total = 0;
    for (UINT c : chunks) total += c;
    HostPacket& p = NewPacket(b, Bytes(total, 0xEE), chunks);
    // The packet is marked with the driver only for the length of the call, then forgotten once
    // its bytes are copied out.
    p.transfer = true;
    p.with_driver = true;
    // The sentinel value, so that a count the driver never wrote shows in bytes_transferred.
    UINT transferred = 0xA5A5A5A5u;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE ctx = b.attributes.context;
    CallDriver(&b, "MiniportTransferData", DISPATCH_LEVEL, [&] {
        status = characteristics_.TransferDataHandler(&p.packet, &transferred, ctx, receive_context, offset, count);
    });
    p.with_driver = false;
    TransferResult r;
    r.status = status;
    r.bytes_transferred = transferred;
    Bytes all;
    // The buffers are joined in order, each cut to its ByteCount.
    for (std::size_t i = 0; i < p.buffers.size(); ++i) {
        const auto* s = p.storage[i].get();
        all.insert(all.end(), s, s + p.buffers[i].ByteCount);
    }
    // Trimmed only when the count fits: with 100 bytes and 60 transferred, 60 are kept. If the
    // count is still 0xA5A5A5A5, all 100 are kept.
    if (transferred <= all.size()) all.resize(transferred);
    r.data = std::move(all);
    ForgetPacket(p.id);
    return r;
}

// Called off a processor, it runs itself again on one as a driver context; that inner call then
// goes straight to DoTransfer.
TransferResult Host::TransferData(int adapter, NDIS_HANDLE receive_context, UINT offset, UINT count, std::vector<UINT> chunks) {
    if (OffProcessor()) {
        TransferResult r;
        RunOnProcessor(ContextKind::kDriver, "MiniportTransferData", &B(adapter),
                       [&] { r = TransferData(adapter, receive_context, offset, count, chunks); });
        return r;
    }
    return DoTransfer(B(adapter), receive_context, offset, count, std::move(chunks));
}

// Goes straight to DoTransfer, without the processor hop, since it is called from the receive
// handler, inside the indication.
TransferResult ReceiveContext::TransferData(UINT offset, UINT count, std::vector<UINT> chunks) {
    return host_.DoTransfer(host_.B(adapter_), receive_context_, offset, count, std::move(chunks));
}

std::vector<PacketId> ReceiveContext::Send(const std::vector<Bytes>& frames) { return host_.Send(adapter_, frames); }

}  // namespace host
