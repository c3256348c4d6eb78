// Packets the protocol sends through the driver: their buffers, the send
// handlers, NdisMSendComplete with its checks, and the buffer and status
// calls the driver makes on a packet.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/host/host_records.h"
#include "platform/host/processors.h"
#include "platform/host/tsan.h"

namespace host {

namespace {

// Completed packets stay inspectable (their buffers, status field and
// state) for the last this many; older ones are dropped with their state, so
// that a run of a million frames keeps what one of a thousand keeps.
constexpr std::size_t kRetainedPackets = 4096;

}  // namespace

// Looks a packet up by the address the driver was handed; null for an address the host never made
// and for a packet already dropped by ForgetPacket.
Host::HostPacket* Host::FindPacket(PNDIS_PACKET packet) {
    auto it = packets_by_address_.find(packet);
    return it == packets_by_address_.end() ? nullptr : it->second;
}

// Splits the frame into one buffer per entry of `chunks`, in order. For example, a 100-byte frame
// with chunks {60, 40} gives two buffers, the second starting at byte 60, and {60, 30} throws.
// With no chunks, a non-empty frame becomes one buffer. An empty frame with no chunks gives a
// packet with no buffers and null Head and Tail.
Host::HostPacket& Host::NewPacket(Block& block, const Bytes& frame, const std::vector<UINT>& chunks) {
    auto p = std::make_unique<HostPacket>();
    p->id = next_packet_id_++;
    p->block = &block;
    std::vector<UINT> sizes = chunks;
    if (sizes.empty() && !frame.empty()) sizes.push_back(static_cast<UINT>(frame.size()));
    std::size_t total = 0;
    for (UINT s : sizes) total += s;
    if (total != frame.size()) throw std::invalid_argument("buffer sizes do not add up to the frame length");
    // The vector is sized before any buffer's address is taken, so the Next, Head and Tail
    // pointers into it are never moved by a later reallocation.
    p->buffers.resize(sizes.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each buffer is its own allocation, so reading past one is caught.
        p->storage.emplace_back(new std::uint8_t[sizes[i] == 0 ? 1 : sizes[i]]);
        if (sizes[i] != 0) std::memcpy(p->storage.back().get(), frame.data() + pos, sizes[i]);
        pos += sizes[i];
        p->buffers[i].VirtualAddress = p->storage.back().get();
        p->buffers[i].ByteCount = sizes[i];
        p->buffers[i].Next = i + 1 < sizes.size() ? &p->buffers[i + 1] : nullptr;
    }
    p->packet.Private.Head = p->buffers.empty() ? nullptr : &p->buffers.front();
    p->packet.Private.Tail = p->buffers.empty() ? nullptr : &p->buffers.back();
    p->packet.Private.Count = static_cast<UINT>(p->buffers.size());
    p->packet.Private.TotalLength = static_cast<UINT>(frame.size());
    p->packet.Private.Status = kSentinel;
    // Filled with a non-zero byte, so the link that ApiSendComplete reads from this area matches
    // another packet only once the driver has written one there.
    std::memset(p->packet.MiniportReserved, 0xCB, sizeof p->packet.MiniportReserved);
    HostPacket& ref = *p;
    packets_by_address_[&ref.packet] = &ref;
    // Keyed by the first buffer's address, which lets ApiQueryBuffer map any buffer back to its
    // packet through the ordered lookup there.
    if (!ref.buffers.empty()) packets_by_buffer_[&ref.buffers.front()] = &ref;
    packet_states_[ref.id] = PacketState{};
    packets_[ref.id] = std::move(p);
    return ref;
}

// Outside the running state, a serial host throws. A multi-processor host marks every packet
// refused and retires it without the driver ever seeing it.
void Host::SendPackets(Block& block, const std::vector<HostPacket*>& packets) {
    if (block.state != Block::State::kRunning) {
        if (mp_ == nullptr) throw std::logic_error("Send on an adapter that is not running");
        // A protocol thread racing with Halt: NDIS refuses the packets itself.
        for (HostPacket* p : packets) {
            p->state.refused = true;
            packet_states_[p->id] = p->state;
            RetirePacket(*p);
        }
        return;
    }
    std::vector<PNDIS_PACKET> array;
    for (HostPacket* p : packets) {
        p->with_driver = true;
        // Transfer packets and packets already completed are not counted as held, so
        // OutstandingPackets and the link check in ApiSendComplete ignore them.
        if (!p->transfer && !p->state.completed) held_by_driver_[p->id] = p;
        array.push_back(&p->packet);
    }
    NDIS_HANDLE ctx = block.attributes.context;
    // Brackets the driver call with the block's count of sends in progress. It is decremented
    // below once the driver has returned.
    if (mp_ != nullptr) ++block.mp.sends;
    if (characteristics_.SendPacketsHandler != nullptr) {
        CallDriver(&block, "MiniportSendPackets", DISPATCH_LEVEL, [&] {
            characteristics_.SendPacketsHandler(ctx, array.data(), static_cast<UINT>(array.size()));
        });
    } else {
        // Without a SendPacketsHandler, packets go one by one to SendHandler. Any status other
        // than NDIS_STATUS_PENDING completes the packet on the spot, unless the driver already
        // completed it from inside the call.
        for (PNDIS_PACKET packet : array) {
            NDIS_STATUS s = NDIS_STATUS_FAILURE;
            CallDriver(&block, "MiniportSend", DISPATCH_LEVEL, [&] { s = characteristics_.SendHandler(ctx, packet, 0); });
            if (s != NDIS_STATUS_PENDING) {
                HostPacket* hp = FindPacket(packet);
                if (hp != nullptr && !hp->state.completed) {
                    MarkCompleted(*hp);
                    hp->state.status = s;
                    hp->state.completions = 1;
                    packet_states_[hp->id] = hp->state;
                    RetirePacket(*hp);
                }
            }
        }
    }
    if (mp_ != nullptr) {
        tsan::Release(&block.mp.send_sync);  // Halt comes after the sends returned
        --block.mp.sends;
        mp_->Notify();
    }
}

// Called off a processor, it reruns itself inside a send context and hands back that run's ids.
// Frames beyond the end of `chunks` each go as a single buffer.
std::vector<PacketId> Host::Send(int adapter, const std::vector<Bytes>& frames,
                                 const std::vector<std::vector<UINT>>& chunks) {
    if (OffProcessor()) {
        std::vector<PacketId> ids;
        RunOnProcessor(ContextKind::kSend, "MiniportSendPackets", &B(adapter), [&] { ids = Send(adapter, frames, chunks); });
        return ids;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    std::vector<HostPacket*> packets;
    std::vector<PacketId> ids;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        HostPacket& p = NewPacket(b, frames[i], i < chunks.size() ? chunks[i] : std::vector<UINT>{});
        packets.push_back(&p);
        ids.push_back(p.id);
    }
    SendPackets(b, packets);
    return ids;
}

// Sends a packet with no buffers and a TotalLength of 0.
PacketId Host::SendEmptyPacket(int adapter) {
    if (OffProcessor()) {
        PacketId id = 0;
        RunOnProcessor(ContextKind::kSend, "MiniportSendPackets", &B(adapter), [&] { id = SendEmptyPacket(adapter); });
        return id;
    }
    HostGuard guard(*this);
    Block& b = B(adapter);
    HostPacket& p = NewPacket(b, Bytes{}, {});
    PacketId id = p.id;
    SendPackets(b, {&p});
    return id;
}

// An unknown id gets one of two messages. A non-zero id below next_packet_id_ was issued and has
// since been dropped by retirement; anything else was never issued.
const PacketState& Host::Packet(PacketId id) const {
    HostGuard guard(const_cast<Host&>(*this));
    auto it = packet_states_.find(id);
    if (it == packet_states_.end()) {
        throw std::out_of_range(id != 0 && id < next_packet_id_
                                    ? "packet " + std::to_string(id) + " no longer retained (the last " +
                                          std::to_string(kRetainedPackets) + " completed are)"
                                    : "no packet " + std::to_string(id));
    }
    return it->second;
}

// Reads what the driver wrote through NDIS_SET_PACKET_STATUS, or kSentinel if it wrote nothing. It
// throws once the packet has been forgotten.
NDIS_STATUS Host::PacketStatusField(PacketId id) const {
    auto it = packets_.find(id);
    if (it == packets_.end()) throw std::out_of_range("packet " + std::to_string(id) + " no longer retained");
    return it->second->packet.Private.Status;
}

std::size_t Host::OutstandingPackets(int adapter) const {
    HostGuard guard(const_cast<Host&>(*this));
    std::size_t n = 0;
    // Counts held packets by the id of the block they were sent on.
    for (const auto& [id, p] : held_by_driver_) n += p->block->id == adapter ? 1 : 0;
    return n;
}

void Host::MarkCompleted(HostPacket& packet) {
    packet.state.completed = true;
    held_by_driver_.erase(packet.id);
}

// The largest of the four record tables, which retirement keeps near kRetainedPackets however many
// frames a run sends.
std::size_t Host::PacketRecords() const {
    HostGuard guard(const_cast<Host&>(*this));
    return std::max({packets_.size(), packet_states_.size(), packets_by_address_.size(), retired_packets_.size()});
}

// Drops every record of a packet: a retired one past the retained few, or
// the host's own packet of a transfer.
void Host::ForgetPacket(PacketId id) {
    // The state record is erased first, so it goes even when the packet itself is already gone.
    packet_states_.erase(id);
    auto it = packets_.find(id);
    if (it == packets_.end()) return;
    HostPacket& p = *it->second;
    packets_by_address_.erase(&p.packet);
    if (!p.buffers.empty()) packets_by_buffer_.erase(&p.buffers.front());
    held_by_driver_.erase(id);
    packets_.erase(it);
}

// Keeps retirements in order. For example, the 4097th retirement forgets the first retired packet
// along with all its lookups.
void Host::RetirePacket(HostPacket& packet) {
    retired_packets_.push_back(packet.id);
    while (retired_packets_.size() > kRetainedPackets) {
        PacketId old = retired_packets_.front();
        retired_packets_.pop_front();
        ForgetPacket(old);
    }
}

void Host::ApiSendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status) {
    Log("NdisMSendComplete");
    CheckLocksFree("NdisMSendComplete");
    // When the handle resolves to no block, the wrong-adapter check below is skipped but the
    // completion still proceeds.
    Block* b = BlockFromHandle(handle, "NdisMSendComplete");
    HostPacket* hp = FindPacket(packet);
    if (hp == nullptr || hp->transfer) {
        Violate(Rule::kPacketUnknown, "NdisMSendComplete of " + Ptr(packet) + ", a packet the host did not send");
        return;
    }
    // A second completion only counts itself. The packet keeps the status and time of its first
    // completion.
    if (hp->state.completed) {
        Violate(Rule::kPacketCompletedTwice, "packet " + std::to_string(hp->id) + " completed again with status " + Hex(status));
        ++hp->state.completions;
        packet_states_[hp->id] = hp->state;
        return;
    }
    if (b != nullptr && hp->block != b) {
        // Reported, but the packet is still completed against the block it was sent on.
        Violate(Rule::kBadCall, "packet " + std::to_string(hp->id) + " completed on another adapter's handle");
    }
    // A packet is still queued in the driver when another packet it still
    // holds links to it through the MiniportReserved area.
    for (const auto& [id, other] : held_by_driver_) {
        if (other == hp) continue;
        PNDIS_PACKET link = nullptr;
        // Reads the first pointer-sized bytes of the other packet's MiniportReserved as its link
        // to a next packet.
        std::memcpy(&link, other->packet.MiniportReserved, sizeof link);
        if (link == packet) {
            Violate(Rule::kPacketCompletedWhileQueued, "packet " + std::to_string(hp->id) +
                                                           " completed while packet " + std::to_string(id) +
                                                           " still links to it");
        }
    }
    MarkCompleted(*hp);
    hp->state.status = status;
    hp->state.completions = 1;
    hp->state.completed_at = Now();
    packet_states_[hp->id] = hp->state;
    // The id and owner are saved before retiring. This packet is the newest retired, so only older
    // ones can be forgotten by RetirePacket.
    PacketId id = hp->id;
    Block* owner = hp->block;
    RetirePacket(*hp);
    if (observer_ != nullptr) observer_->SendCompleted(owner->id, id, status);
    if (owner->on_send_complete) {
        // In free-running mode the host's mutex is released while the protocol's handler runs, so
        // the handler can call back into the host.
        HostUnguard unguard(*this);
        owner->on_send_complete(id, status);
    }
}

// Violations are reported, but the call still answers from the packet's fields. `first` must not
// be null, while the other outputs may be. A packet without buffers yields a null buffer and a
// length of 0.
void Host::ApiGetFirstBuffer(PNDIS_PACKET packet, PNDIS_BUFFER* first, PVOID* va, PUINT length, PUINT total) {
    HostPacket* hp = FindPacket(packet);
    if (hp == nullptr) {
        Violate(Rule::kPacketUnknown, "NdisGetFirstBufferFromPacket on " + Ptr(packet));
    } else if (hp->state.completed) {
        Violate(Rule::kPacketUsedAfterCompletion, "NdisGetFirstBufferFromPacket on completed packet " + std::to_string(hp->id));
    }
    PNDIS_BUFFER b = packet->Private.Head;
    *first = b;
    if (va != nullptr) *va = b != nullptr ? b->VirtualAddress : nullptr;
    if (length != nullptr) *length = b != nullptr ? b->ByteCount : 0;
    if (total != nullptr) *total = packet->Private.TotalLength;
}

// upper_bound finds the first packet whose first buffer lies above `buffer`, so the entry before
// it has the greatest first buffer at or below. For example, with a packet's buffers at slots A,
// A+1 and A+2, a query for A+1 finds that packet. A buffer that no packet owns is read without a
// violation.
void Host::ApiQueryBuffer(PNDIS_BUFFER buffer, PVOID* va, PUINT length) {
    // The packet whose buffers hold this one: the last packet whose first
    // buffer lies at or below it, if its buffers reach that far.
    auto it = packets_by_buffer_.upper_bound(buffer);
    if (it != packets_by_buffer_.begin()) {
        const HostPacket* p = std::prev(it)->second;
        if (buffer <= &p->buffers.back() && p->state.completed) {
            Violate(Rule::kPacketUsedAfterCompletion, "NdisQueryBuffer on a buffer of completed packet " + std::to_string(p->id));
        }
    }
    if (va != nullptr) *va = buffer->VirtualAddress;
    if (length != nullptr) *length = buffer->ByteCount;
}

// No checks: `buffer` must be valid, and the last buffer gives null.
void Host::ApiGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next) { *next = buffer->Next; }

void Host::ApiSetPacketStatus(PNDIS_PACKET packet, NDIS_STATUS status) {
    HostPacket* hp = FindPacket(packet);
    if (hp == nullptr) {
        Violate(Rule::kPacketUnknown, "NDIS_SET_PACKET_STATUS on " + Ptr(packet));
        return;
    }
    if (hp->state.completed) {
        Violate(Rule::kPacketUsedAfterCompletion, "NDIS_SET_PACKET_STATUS on completed packet " + std::to_string(hp->id));
    }
    // A completed packet still gets the status written after the violation is reported; only an
    // unknown packet is left untouched.
    packet->Private.Status = status;
}

}  // namespace host
