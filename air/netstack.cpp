/*
 * Builds and parses Ethernet frames that carry ARP and IPv4 ICMP echo, cuts IPv4 datagrams into
 * fragments and puts fragments back together. Endpoint::Handle ties these together: it records
 * each frame and answers an ARP request for its address. It passes IP fragments addressed to it
 * through its Ipv4Reassembly until a datagram is complete, then parses an echo request and answers
 * it, fragmenting the reply when it exceeds the endpoint's MTU. Reassembly keeps one Partial per
 * datagram, keyed by id, protocol, source and destination, at most kMaxPending of them. Every IP
 * header and ICMP checksum comes from InternetChecksum.
 */
#include "air/netstack.h"
#include "sim/recent.h"

#include <algorithm>

namespace net {

// Sums big-endian 16-bit words, pads an odd last byte with a zero low byte, folds the carries back
// in and complements. For bytes FF FF 00 01 the sum 0x10000 folds to 0x0001 and the result is
// 0xFFFE.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (n & 1) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Ethernet ArpRequest(const Mac& sender, const Ip& sender_ip, const Ip& target_ip) {
    Ethernet e;
    e.destination = wifi::kBroadcast;
    e.source = sender;
    e.type = kEtherTypeArp;
    // Fixed ARP fields: hardware type 1, protocol 0x0800, address lengths 6 and 4, op 1 (request);
    // the target MAC added below stays zero.
    e.payload = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    e.payload.insert(e.payload.end(), sender.begin(), sender.end());
    e.payload.insert(e.payload.end(), sender_ip.begin(), sender_ip.end());
    e.payload.insert(e.payload.end(), 6, 0);
    e.payload.insert(e.payload.end(), target_ip.begin(), target_ip.end());
    return e;
}

std::optional<Arp> ParseArp(const Ethernet& e) {
    // 28 bytes is the Ethernet/IPv4 ARP body; longer payloads such as padding pass, and the type
    // and length fields are not checked.
    if (e.type != kEtherTypeArp || e.payload.size() < 28) return std::nullopt;
    const Bytes& p = e.payload;
    Arp a;
    a.op = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
    std::copy(p.begin() + 8, p.begin() + 14, a.sender_mac.begin());
    std::copy(p.begin() + 14, p.begin() + 18, a.sender_ip.begin());
    std::copy(p.begin() + 18, p.begin() + 24, a.target_mac.begin());
    std::copy(p.begin() + 24, p.begin() + 28, a.target_ip.begin());
    return a;
}

namespace {

Bytes IcmpMessage(std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
    // Type, code 0, a zero checksum while summing, then id and seq big-endian.
    Bytes icmp = {type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                  static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    icmp.insert(icmp.end(), data.begin(), data.end());
    std::uint16_t c = InternetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(c >> 8);
    icmp[3] = static_cast<std::uint8_t>(c & 0xFF);
    return icmp;
}

void Put16(Bytes& b, std::size_t at, std::size_t value) {
    b[at] = static_cast<std::uint8_t>(value >> 8);
    b[at + 1] = static_cast<std::uint8_t>(value);
}

// Writes the header checksum of the IPv4 header at the start of `packet`.
void SealHeader(Bytes& packet, std::size_t header_length) {
    // The checksum field must be zero while summing, or the old value would enter the new sum.
    packet[10] = packet[11] = 0;
    Put16(packet, 10, InternetChecksum(packet.data(), header_length));
}

constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kMoreFragments = 0x2000;

}  // namespace

Bytes Ipv4Packet(const Ip& from, const Ip& to, std::uint8_t protocol, std::uint16_t id, bool dont_fragment,
                 const Bytes& payload) {
    // Version 4 with IHL 5 (20 bytes), DF as the only flag, offset 0, TTL 64; the length, id and
    // checksum are filled in below.
    Bytes ip = {0x45, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(dont_fragment ? 0x40 : 0), 0, 64, protocol, 0, 0};
    Put16(ip, 2, 20 + payload.size());
    Put16(ip, 4, id);
    ip.insert(ip.end(), from.begin(), from.end());
    ip.insert(ip.end(), to.begin(), to.end());
    SealHeader(ip, 20);
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

Ethernet IcmpEcho(const Mac& from, const Ip& from_ip, const Mac& to, const Ip& to_ip, std::uint8_t type,
                  std::uint16_t id, std::uint16_t seq, const Bytes& data) {
    Ethernet e;
    e.destination = to;
    e.source = from;
    e.type = kEtherTypeIp;
    // Protocol 1 is ICMP; the id is 0 and DF is set, so FragmentIpv4 hands such a packet back
    // uncut.
    e.payload = Ipv4Packet(from_ip, to_ip, 1, 0, true, IcmpMessage(type, id, seq, data));
    return e;
}

std::optional<Ipv4Header> ParseIpv4(const Bytes& p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
    Ipv4Header h;
    h.header_length = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    h.total_length = static_cast<std::size_t>(p[2] << 8 | p[3]);
    // The buffer may be longer than total_length (padding) but never shorter.
    if (h.header_length < 20 || h.total_length < h.header_length || h.total_length > p.size()) return std::nullopt;
    // Summed over a correct header, stored checksum included, the result is 0.
    if (InternetChecksum(p.data(), h.header_length) != 0) return std::nullopt;
    h.id = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
    std::uint16_t flags = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
    h.dont_fragment = (flags & kDontFragment) != 0;
    h.more_fragments = (flags & kMoreFragments) != 0;
    // The low 13 bits count the offset in 8-byte units.
    h.offset = static_cast<std::size_t>(flags & 0x1FFF) * 8;
    h.protocol = p[9];
    std::copy(p.begin() + 12, p.begin() + 16, h.source.begin());
    std::copy(p.begin() + 16, p.begin() + 20, h.destination.begin());
    return h;
}

std::vector<Bytes> FragmentIpv4(const Bytes& datagram, std::size_t mtu) {
    auto h = ParseIpv4(datagram);
    // Returns the input uncut when it fails to parse, fits, carries DF, or the MTU cannot hold the
    // header plus 8 data bytes.
    if (!h || h->total_length <= mtu || h->dont_fragment || mtu < h->header_length + 8) return {datagram};
    const std::size_t ihl = h->header_length;
    // With mtu 1500 and a 20-byte header, per is 1480. 3008 data bytes become pieces of 1480, 1480
    // and 48 at offset units 0, 185 and 370.
    const std::size_t per = (mtu - ihl) / 8 * 8;  // every fragment but the last carries a multiple of 8
    const std::size_t length = h->total_length - ihl;
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < length; at += per) {
        std::size_t n = std::min(per, length - at);
        Bytes f(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(ihl));
        f.insert(f.end(), datagram.begin() + static_cast<std::ptrdiff_t>(ihl + at),
                 datagram.begin() + static_cast<std::ptrdiff_t>(ihl + at + n));
        Put16(f, 2, ihl + n);
        // A piece keeps MF when data follows it, or when the input was itself a non-final
        // fragment. The input's own offset is added, so cutting a fragment again keeps every
        // position right.
        bool more = at + n < length || h->more_fragments;
        Put16(f, 6, ((h->offset + at) / 8) | (more ? kMoreFragments : 0));
        SealHeader(f, ihl);
        out.push_back(std::move(f));
    }
    return out;
}

std::optional<Bytes> Ipv4Reassembly::Add(const Bytes& packet) {
    auto h = ParseIpv4(packet);
    if (!h) {
        ++refused_;
        return std::nullopt;
    }
    // Trimming to total_length drops any Ethernet padding before the data is stored or returned.
    Bytes whole(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(h->total_length));
    if (!h->IsFragment()) return whole;

    const std::size_t ihl = h->header_length;
    const std::size_t begin = h->offset, end = h->offset + (h->total_length - ihl);
    auto it = std::find_if(partial_.begin(), partial_.end(), [&](const Partial& p) {
        return p.id == h->id && p.protocol == h->protocol && p.source == h->source && p.destination == h->destination;
    });
    // One bad fragment refuses the whole datagram: the count rises and any partial datagram under
    // the same key is discarded.
    auto drop = [&]() -> std::optional<Bytes> {
        ++refused_;
        if (it != partial_.end()) partial_.erase(it);
        return std::nullopt;
    };
    // A middle fragment carries a multiple of 8 bytes; no datagram is longer
    // than 65535 bytes with its header.
    if (h->more_fragments && (end == begin || (end - begin) % 8 != 0)) return drop();
    // The header plus the data must stay within 65535 bytes.
    if (ihl + end > kMaxDatagram) return drop();
    if (it == partial_.end()) {
        // The partial datagram with the smallest age was created first; evicting it counts as one
        // refusal.
        if (partial_.size() >= kMaxPending) {
            auto oldest = std::min_element(partial_.begin(), partial_.end(),
                                           [](const Partial& a, const Partial& b) { return a.age < b.age; });
            partial_.erase(oldest);
            ++refused_;
        }
        partial_.push_back(Partial{h->protocol, h->source, h->destination, h->id, {}, {}, {}, std::nullopt, next_age_++});
        it = partial_.end() - 1;
    }
    Partial& p = *it;
    const std::uint8_t* data = whole.data() + ihl;
    // Ranges [b,e) and [begin,end) overlap unless one ends at or before the other begins. An exact
    // repeat with equal bytes returns nullopt without a count.
    for (const auto& [b, e] : p.got) {
        if (begin >= e || b >= end) continue;
        // The same fragment twice is harmless; any other overlap spoils the datagram.
        if (b == begin && e == end && std::equal(data, data + (end - begin), p.data.begin() + static_cast<std::ptrdiff_t>(b))) {
            return std::nullopt;
        }
        return drop();
    }
    // The last fragment fixes the data length. It is refused if it disagrees with an earlier last
    // fragment or falls short of data already received.
    if (!h->more_fragments) {
        if (p.length && *p.length != end) return drop();
        for (const auto& [b, e] : p.got) {
            if (e > end) return drop();
        }
        p.length = end;
    } else if (p.length && end > *p.length) {
        return drop();
    }
    // Data grows to the farthest end seen; gaps stay zero until their fragments fill them.
    if (p.data.size() < end) p.data.resize(end);
    std::copy(data, data + (end - begin), p.data.begin() + static_cast<std::ptrdiff_t>(begin));
    p.got.emplace_back(begin, end);
    // Only the offset-0 fragment supplies the header, options included.
    if (begin == 0) p.header.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ihl));

    // Ranges never overlap, so their lengths add up to the data length only when every byte is
    // present. For example, 1480 + 1480 + 48 = 3008.
    std::size_t covered = 0;
    for (const auto& [b, e] : p.got) covered += e - b;
    if (!p.length || p.header.empty() || covered != *p.length) return std::nullopt;
    Bytes datagram = p.header;
    // Sets the total length to header plus data, clears the flags and offset, then reseals the
    // checksum.
    Put16(datagram, 2, datagram.size() + *p.length);
    Put16(datagram, 6, 0);
    SealHeader(datagram, datagram.size());
    datagram.insert(datagram.end(), p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(*p.length));
    partial_.erase(it);
    return datagram;
}

std::optional<Echo> ParseEcho(const Ethernet& e) {
    // 28 is a 20-byte IP header plus the 8-byte ICMP echo header.
    if (e.type != kEtherTypeIp || e.payload.size() < 28) return std::nullopt;
    const Bytes& p = e.payload;
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    std::size_t total = static_cast<std::size_t>(p[2] << 8 | p[3]);
    if ((p[0] >> 4) != 4 || p[9] != 1 || ihl < 20 || total > p.size() || total < ihl + 8) return std::nullopt;
    // A fragment holds only part of the message: reassemble it first.
    if ((p[6] << 8 | p[7]) & 0x3FFF) return std::nullopt;
    if (InternetChecksum(p.data(), ihl) != 0) return std::nullopt;
    // The ICMP checksum covers the whole message, so a good one sums to 0.
    if (InternetChecksum(p.data() + ihl, total - ihl) != 0) return std::nullopt;
    Echo echo;
    echo.type = p[ihl];
    echo.id = static_cast<std::uint16_t>(p[ihl + 4] << 8 | p[ihl + 5]);
    echo.seq = static_cast<std::uint16_t>(p[ihl + 6] << 8 | p[ihl + 7]);
    std::copy(p.begin() + 12, p.begin() + 16, echo.source.begin());
    std::copy(p.begin() + 16, p.begin() + 20, echo.destination.begin());
    echo.data.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.begin() + static_cast<std::ptrdiff_t>(total));
    return echo;
}

std::vector<Ethernet> Endpoint::Handle(const Ethernet& in) {
    // Every frame is recorded first, fragments one by one, whatever follows.
    sim::AppendRecent(received_, in, kReceivedKept);
    std::vector<Ethernet> out;
    // The frame's destination is not checked, since requests arrive broadcast; the reply is op 2
    // from mac_ and ip_ back to the requester.
    if (auto arp = ParseArp(in); arp && arp->op == 1 && arp->target_ip == ip_) {
        Ethernet reply;
        reply.destination = arp->sender_mac;
        reply.source = mac_;
        reply.type = kEtherTypeArp;
        reply.payload = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
        reply.payload.insert(reply.payload.end(), mac_.begin(), mac_.end());
        reply.payload.insert(reply.payload.end(), ip_.begin(), ip_.end());
        reply.payload.insert(reply.payload.end(), arp->sender_mac.begin(), arp->sender_mac.end());
        reply.payload.insert(reply.payload.end(), arp->sender_ip.begin(), arp->sender_ip.end());
        out.push_back(reply);
        return out;
    }
    // Only IP frames unicast to this MAC go on.
    if (in.type != kEtherTypeIp || in.destination != mac_) return out;
    Ethernet whole = in;
    // Whole datagrams skip reassembly. A fragment for another IP is dropped before it touches
    // reassembly state. `whole` keeps the incoming Ethernet header.
    if (auto h = ParseIpv4(in.payload); h && h->IsFragment()) {
        if (h->destination != ip_) return out;
        auto datagram = reassembly_.Add(in.payload);
        if (!datagram) return out;
        whole.payload = std::move(*datagram);
    }
    auto echo = ParseEcho(whole);
    if (!echo || echo->type != 8 || echo->destination != ip_) return out;
    ++echoes_answered_;
    // The reply is type 0 echoing id, seq and data, sent to the frame's source MAC.
    Ethernet reply = IcmpEcho(mac_, ip_, in.source, echo->source, 0, echo->id, echo->seq, echo->data);
    // The payload here is the whole IP packet, compared with the endpoint's MTU.
    if (reply.payload.size() <= mtu_) {
        out.push_back(std::move(reply));
        return out;
    }
    // Too large for one frame: a datagram of its own, in fragments.
    Bytes datagram = Ipv4Packet(ip_, echo->source, 1, next_id_++, false, IcmpMessage(0, echo->id, echo->seq, echo->data));
    // The id skips 0 when it wraps.
    if (next_id_ == 0) next_id_ = 1;
    for (Bytes& fragment : FragmentIpv4(datagram, mtu_)) {
        // Each fragment takes its addresses and EtherType from the unfragmented reply.
        Ethernet e = reply;
        e.payload = std::move(fragment);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace net
