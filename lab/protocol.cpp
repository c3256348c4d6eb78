/*
 * A minimal protocol bound to one adapter of a host. Bind reads the adapter's MAC and sets the
 * packet filter and lookahead over OIDs, then installs receive and send-complete handlers, which
 * the destructor removes. Each received frame is rebuilt from its header, lookahead and a
 * TransferData for the rest, passed to on_receive and optionally kept. A complete frame is then
 * parsed, so ARP requests and ICMP echo requests for the set IP are answered and echo replies
 * timed. Every send goes through SendFrames, which reports to on_send, counts frames and matches
 * completions to ids, including completions that arrive while the send call is still running.
 */
#include "lab/protocol.h"

#include <algorithm>
#include <cstring>

#include "lab/console/oid_catalog.h"

namespace lab {

namespace {

// The value is copied in host byte order as four bytes.
wifi::Bytes Ulong(ULONG value) {
    wifi::Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// An all-zero address means no IP has been set, and then nothing is answered.
bool Unset(const net::Ip& ip) { return ip == net::Ip{}; }

}  // namespace

Protocol::Protocol(host::Host& host, int adapter) : host_(host), adapter_(adapter) {}

Protocol::~Protocol() {
    // Handlers are cleared only if Bind installed them; they capture this.
    if (!bound_) return;
    host_.SetReceiveHandler(adapter_, nullptr);
    host_.SetSendCompleteHandler(adapter_, nullptr);
}

std::string Protocol::Bind(const Settings& settings) {
    // The address is read first, and the handlers are installed only after both sets succeed. Any
    // failure returns the OID with its status name and leaves bound_ false.
    if (!host_.Running(adapter_)) return "the adapter is not running";
    host::QueryResult address = host_.Query(adapter_, OID_802_3_CURRENT_ADDRESS, 6);
    if (address.status != NDIS_STATUS_SUCCESS || address.data.size() < 6) {
        return "OID_802_3_CURRENT_ADDRESS answered " + StatusName(address.status);
    }
    std::copy_n(address.data.begin(), 6, mac_.begin());
    host::SetResult filter = host_.Set(adapter_, OID_GEN_CURRENT_PACKET_FILTER, Ulong(settings.packet_filter));
    if (filter.status != NDIS_STATUS_SUCCESS) return "OID_GEN_CURRENT_PACKET_FILTER answered " + StatusName(filter.status);
    host::SetResult lookahead = host_.Set(adapter_, OID_GEN_CURRENT_LOOKAHEAD, Ulong(settings.lookahead));
    if (lookahead.status != NDIS_STATUS_SUCCESS) return "OID_GEN_CURRENT_LOOKAHEAD answered " + StatusName(lookahead.status);
    host_.SetReceiveHandler(adapter_, [this](host::ReceiveContext& context) { Take(context); });
    host_.SetSendCompleteHandler(adapter_, [this](host::PacketId id, NDIS_STATUS status) { OnSendComplete(id, status); });
    bound_ = true;
    return "";
}

void Protocol::SetIp(const net::Ip& ip) { ip_ = ip; }

host::PacketId Protocol::Send(const wifi::Ethernet& frame, std::vector<UINT> chunks) {
    // Wraps one frame with its chunk layout; the single id that comes back is returned.
    return SendFrames({wifi::BuildEthernet(frame)}, {std::move(chunks)}, nullptr)[0];
}

std::optional<wifi::Mac> Protocol::ArpLookup(const net::Ip& ip) const {
    auto it = arp_.find(ip);
    if (it == arp_.end()) return std::nullopt;
    return it->second;
}

std::optional<sim::Micros> Protocol::EchoReplyTime(std::uint16_t id, std::uint16_t seq) const {
    auto it = echo_replies_.find({id, seq});
    if (it == echo_replies_.end()) return std::nullopt;
    return it->second;
}

void Protocol::Take(host::ReceiveContext& context) {
    ReceivedFrame r;
    r.time = host_.Now();
    r.frame = context.header();
    // The frame is rebuilt as header, then lookahead, then the rest fetched by TransferData.
    r.frame.insert(r.frame.end(), context.lookahead().begin(), context.lookahead().end());
    r.lookahead = context.lookahead().size();
    r.packet_size = context.packet_size();
    if (r.packet_size > r.lookahead) {
        UINT rest = static_cast<UINT>(r.packet_size - r.lookahead);
        // The rest starts right after the lookahead. With a packet_size of 1500 and 256 bytes of
        // lookahead, this fetches 1244 bytes from offset 256.
        host::TransferResult t = context.TransferData(static_cast<UINT>(r.lookahead), rest);
        if (t.status != NDIS_STATUS_SUCCESS || t.bytes_transferred != rest || t.data.size() != rest) {
            // Any shortfall, whether a failed status, a short count or short data, marks the frame
            // incomplete and counts it.
            r.complete = false;
            ++transfers_short_;
        }
        // Data from a short transfer that still reported success is appended anyway.
        if (t.status == NDIS_STATUS_SUCCESS) r.frame.insert(r.frame.end(), t.data.begin(), t.data.end());
    }
    // Observers and the kept list see every frame, including incomplete ones; only complete frames
    // are parsed and answered.
    if (on_receive) on_receive(r);
    if (keep_) received_.push_back(r);
    if (!r.complete) return;
    if (auto e = wifi::ParseEthernet(r.frame)) Answer(context, *e);
}

void Protocol::Answer(host::ReceiveContext& context, const wifi::Ethernet& frame) {
    if (auto arp = net::ParseArp(frame)) {
        // Both requests (op 1) and replies (op 2) teach the sender's mapping; a later one
        // overwrites an earlier one.
        if (arp->op == 1 || arp->op == 2) arp_[arp->sender_ip] = arp->sender_mac;
        if (arp->op == 1 && !Unset(ip_) && arp->target_ip == ip_) {
            wifi::Ethernet reply;
            reply.destination = arp->sender_mac;
            reply.source = mac_;
            reply.type = net::kEtherTypeArp;
            // The ARP header for Ethernet and IPv4 (hardware type 1, protocol 0x0800, lengths 6
            // and 4, opcode 2 for a reply). It is followed by our MAC and IP as sender, and the
            // requester's MAC and IP as target.
            reply.payload = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
            reply.payload.insert(reply.payload.end(), mac_.begin(), mac_.end());
            reply.payload.insert(reply.payload.end(), ip_.begin(), ip_.end());
            reply.payload.insert(reply.payload.end(), arp->sender_mac.begin(), arp->sender_mac.end());
            reply.payload.insert(reply.payload.end(), arp->sender_ip.begin(), arp->sender_ip.end());
            ++arp_answered_;
            // Sent through the receive context, with no chunk layout.
            SendFrames({wifi::BuildEthernet(reply)}, {}, &context);
        }
        return;
    }
    auto echo = net::ParseEcho(frame);
    // Echoes count only when addressed to our IP and to our own MAC, so broadcast frames are
    // ignored.
    if (!echo || Unset(ip_) || echo->destination != ip_ || frame.destination != mac_) return;
    if (echo->type == 0) {
        // emplace keeps the first arrival time when a reply repeats an id and sequence pair.
        echo_replies_.emplace(std::make_pair(echo->id, echo->seq), host_.Now());
    } else if (echo->type == 8) {
        ++echoes_answered_;
        wifi::Ethernet reply = net::IcmpEcho(mac_, ip_, frame.source, echo->source, 0, echo->id, echo->seq, echo->data);
        SendFrames({wifi::BuildEthernet(reply)}, {}, &context);
    }
}

std::vector<host::PacketId> Protocol::SendFrames(const std::vector<wifi::Bytes>& frames,
                                                 const std::vector<std::vector<UINT>>& chunks,
                                                 host::ReceiveContext* from) {
    for (const wifi::Bytes& f : frames) {
        // on_send sees each frame before the driver does.
        if (on_send) on_send(f, host_.Now());
    }
    sent_ += frames.size();
    // sending_ counts nested sends; a completion for an id not yet known is parked in early_ until
    // the id is returned here.
    ++sending_;
    std::vector<host::PacketId> ids = from != nullptr ? from->Send(frames) : host_.Send(adapter_, frames, chunks);
    --sending_;
    for (host::PacketId id : ids) {
        auto early = early_.find(id);
        if (early != early_.end()) {
            Completed(early->second);
        } else {
            outstanding_.insert(id);
        }
    }
    // Parked completions are dropped only when the outermost send returns, since an inner send may
    // still claim them.
    if (sending_ == 0) early_.clear();
    return ids;
}

void Protocol::OnSendComplete(host::PacketId id, NDIS_STATUS status) {
    // An id outside any send that is not outstanding is ignored.
    if (outstanding_.erase(id) != 0) {
        Completed(status);
    } else if (sending_ > 0) {
        // Completed before MiniportSendPackets returned its id to us; a second
        // completion of one of ours is the verifier's to report.
        early_.emplace(id, status);
    }
}

void Protocol::Completed(NDIS_STATUS status) {
    ++completed_;
    if (status != NDIS_STATUS_SUCCESS) ++failed_;
}

}  // namespace lab
