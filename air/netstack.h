// A tiny Ethernet endpoint for the simulated access points and peers: it
// answers ARP requests and ICMP echo requests for its IPv4 address and keeps
// every frame it was given. Builders and parsers for tests sit beside it.
//
// IP fragments. A datagram larger than the air's MTU travels as IPv4
// fragments (a `ping -s 3000` from a real IP stack): the endpoint puts them
// back together before it looks at the datagram, and cuts an answer that does
// not fit one frame into fragments of its own. Reassembly keeps a few
// datagrams at once and refuses what a careful stack refuses: fragments that
// overlap, a datagram longer than 65535 bytes, a middle fragment whose length
// is not a multiple of 8, a header that does not check.
#ifndef MIREL_AIR_NETSTACK_H
#define MIREL_AIR_NETSTACK_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "air/ieee80211.h"

namespace net {

using wifi::Bytes;
using wifi::Ethernet;
using wifi::Mac;
using Ip = std::array<std::uint8_t, 4>;

constexpr std::uint16_t kEtherTypeIp = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint16_t kEtherTypeEapol = 0x888E;
// The largest IPv4 packet one frame on the air carries (an Ethernet payload).
constexpr std::size_t kAirMtu = 1500;
constexpr std::size_t kMaxDatagram = 65535;

Ethernet ArpRequest(const Mac& sender, const Ip& sender_ip, const Ip& target_ip);
// An IPv4 ICMP echo request (type 8) or reply (type 0).
Ethernet IcmpEcho(const Mac& from, const Ip& from_ip, const Mac& to, const Ip& to_ip, std::uint8_t type,
                  std::uint16_t id, std::uint16_t seq, const Bytes& data);
struct Echo {
    std::uint8_t type;
    std::uint16_t id, seq;
    Ip source, destination;
    Bytes data;
};
// An ICMP echo in one whole IPv4 datagram; nullopt for anything else, a
// fragment included.
std::optional<Echo> ParseEcho(const Ethernet& e);
struct Arp {
    std::uint16_t op;
    Mac sender_mac, target_mac;
    Ip sender_ip, target_ip;
};
std::optional<Arp> ParseArp(const Ethernet& e);
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t n);

// An IPv4 packet (20-byte header, no options) around `payload`.
Bytes Ipv4Packet(const Ip& from, const Ip& to, std::uint8_t protocol, std::uint16_t id, bool dont_fragment,
                 const Bytes& payload);
// The IPv4 header fields a fragment is judged by; nullopt when `packet` is
// not IPv4 with a sound header (version, lengths, checksum). Bytes after the
// total length (Ethernet padding) are not part of the packet.
struct Ipv4Header {
    std::size_t header_length = 0;  // IHL in bytes
    std::size_t total_length = 0;
    std::uint16_t id = 0;
    bool dont_fragment = false, more_fragments = false;
    std::size_t offset = 0;  // of this fragment's data in the datagram, in bytes
    std::uint8_t protocol = 0;
    Ip source{}, destination{};
    bool IsFragment() const { return more_fragments || offset != 0; }
};
std::optional<Ipv4Header> ParseIpv4(const Bytes& packet);
// Cuts an IPv4 datagram into packets of at most `mtu` bytes, each carrying
// the datagram's header (options included) with its own offset, flags and
// checksum. A datagram that fits comes back as it is; so does one that may
// not be fragmented (DF) or is not sound IPv4, for the caller to refuse.
std::vector<Bytes> FragmentIpv4(const Bytes& datagram, std::size_t mtu = kAirMtu);

// Puts IPv4 fragments back together.
class Ipv4Reassembly {
  public:
    static constexpr std::size_t kMaxPending = 8;  // datagrams collected at once; the oldest goes first

    // Takes one IPv4 packet: a whole datagram comes back at once; a fragment
    // that completes its datagram brings the datagram (the first fragment's
    // header, without fragment flags, with the whole length). nullopt while
    // a datagram is incomplete, and for whatever is refused (counted).
    std::optional<Bytes> Add(const Bytes& packet);
    std::size_t Pending() const { return partial_.size(); }
    std::uint64_t Refused() const { return refused_; }

  private:
    struct Partial {
        std::uint8_t protocol;
        Ip source, destination;
        std::uint16_t id;
        Bytes header;                                          // the first fragment's, once it came
        Bytes data;                                            // grows as fragments come
        std::vector<std::pair<std::size_t, std::size_t>> got;  // [begin, end) ranges received
        std::optional<std::size_t> length;                     // the data's, once the last fragment came
        std::uint64_t age;
    };
    std::vector<Partial> partial_;
    std::uint64_t next_age_ = 0;
    std::uint64_t refused_ = 0;
};

class Endpoint {
  public:
    Endpoint(Mac mac, Ip ip, std::size_t mtu = kAirMtu) : mac_(mac), ip_(ip), mtu_(mtu) {}
    const Mac& mac() const { return mac_; }
    const Ip& ip() const { return ip_; }
    // Takes one frame; returns the answers it calls for. An echo reply that
    // fits one frame goes as IcmpEcho builds it; a larger one goes as
    // fragments of a datagram with an identifier of its own.
    std::vector<Ethernet> Handle(const Ethernet& in);
    // The frames given, fragments as they came: the most recent kReceivedKept
    // at least (older ones are dropped in one go each time twice as many
    // have piled up), so that a long run does not keep every frame.
    static constexpr std::size_t kReceivedKept = 1024;
    const std::vector<Ethernet>& Received() const { return received_; }
    void ClearReceived() { received_.clear(); }
    std::uint64_t EchoesAnswered() const { return echoes_answered_; }
    const Ipv4Reassembly& reassembly() const { return reassembly_; }

  private:
    Mac mac_;
    Ip ip_;
    std::size_t mtu_;
    std::vector<Ethernet> received_;
    Ipv4Reassembly reassembly_;
    std::uint16_t next_id_ = 1;
    std::uint64_t echoes_answered_ = 0;
};

}  // namespace net

#endif  // MIREL_AIR_NETSTACK_H
