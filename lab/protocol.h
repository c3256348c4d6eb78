// The protocol side of one station: a protocol bound to the adapter, small
// enough to read whole, as the lab's stations use it to talk through the
// driver.
//
// Bind() does what a protocol binding does first: it asks the adapter for its
// address (OID_802_3_CURRENT_ADDRESS) and sets the packet filter and the
// lookahead (OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD). From
// then on every receive indication is taken the way a protocol takes it: the
// header and the lookahead, and, when the packet is longer than the
// lookahead, the rest fetched with MiniportTransferData. Each frame so taken
// is kept (with whether the transfer brought all of it) and handed to
// `on_receive`. A frame that asks for an answer is answered from inside the
// indication, as a protocol may: an ARP request for the station's IPv4
// address, an ICMP echo request to it. ARP and echo replies are kept for the
// lab's Ping.
//
// Every frame the protocol sends goes through MiniportSendPackets and is
// handed to `on_send` (a capture of what the protocol sent); completions are
// counted, so that a packet the driver never completes shows as lost.
//
// Without an IPv4 address the protocol answers nothing: something that
// carries frames to and from another network stack (a TAP device) takes
// every frame through `on_receive` and sends with Send. For long runs,
// KeepReceived(false) stops keeping the frames taken.
#ifndef MIREL_LAB_PROTOCOL_H
#define MIREL_LAB_PROTOCOL_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "air/ieee80211.h"
#include "air/netstack.h"
#include "platform/host/host.h"

namespace lab {

// One frame as the protocol took it from an indication.
struct ReceivedFrame {
    sim::Micros time = 0;
    wifi::Bytes frame;        // Ethernet header, lookahead, then what MiniportTransferData brought
    std::size_t lookahead = 0;  // data bytes that came with the indication
    std::size_t packet_size = 0;  // data bytes the indication announced
    bool complete = true;       // false: the transfer of the rest failed or fell short
};

class Protocol {
  public:
    struct Settings {
        // The lookahead the protocol asks for: the headers of an IP packet and
        // a little more, so that longer frames take MiniportTransferData.
        ULONG lookahead = 64;
        // Directed, multicast and broadcast frames.
        ULONG packet_filter = 0x0B;
    };

    Protocol(host::Host& host, int adapter);
    ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Binds to the adapter (which must be running): "" or what failed.
    std::string Bind(const Settings& settings);
    std::string Bind() { return Bind(Settings{}); }
    bool bound() const { return bound_; }
    int adapter() const { return adapter_; }

    // The adapter's address, as OID_802_3_CURRENT_ADDRESS answered at Bind.
    const wifi::Mac& mac() const { return mac_; }
    // The station's IPv4 address (0.0.0.0: none; nothing is answered).
    const net::Ip& ip() const { return ip_; }
    void SetIp(const net::Ip& ip);

    // Sends one Ethernet frame through MiniportSendPackets, cut into buffers
    // of the given sizes (one buffer when `chunks` is empty).
    host::PacketId Send(const wifi::Ethernet& frame, std::vector<UINT> chunks = {});

    // What was indicated, in order.
    const std::vector<ReceivedFrame>& Received() const { return received_; }
    void ClearReceived() { received_.clear(); }
    void KeepReceived(bool keep) { keep_ = keep; }

    // The ARP cache: addresses learned from ARP replies and requests.
    std::optional<wifi::Mac> ArpLookup(const net::Ip& ip) const;
    // When the echo reply of (identifier, sequence) was taken, if it was.
    std::optional<sim::Micros> EchoReplyTime(std::uint16_t id, std::uint16_t seq) const;

    // --- accounting -----------------------------------------------------------------
    std::uint64_t PacketsSent() const { return sent_; }
    std::uint64_t PacketsCompleted() const { return completed_; }
    std::uint64_t PacketsFailed() const { return failed_; }  // completed with a status other than success
    // Sent and not (yet) completed.
    std::size_t PacketsOutstanding() const { return outstanding_.size(); }
    std::uint64_t TransfersShort() const { return transfers_short_; }
    std::uint64_t ArpAnswered() const { return arp_answered_; }
    std::uint64_t EchoesAnswered() const { return echoes_answered_; }

    std::function<void(const ReceivedFrame&)> on_receive;
    std::function<void(const wifi::Bytes& frame, sim::Micros time)> on_send;

  private:
    void Take(host::ReceiveContext& context);
    void Answer(host::ReceiveContext& context, const wifi::Ethernet& frame);
    // Sends through MiniportSendPackets, or from inside the indication of `from`.
    std::vector<host::PacketId> SendFrames(const std::vector<wifi::Bytes>& frames,
                                           const std::vector<std::vector<UINT>>& chunks, host::ReceiveContext* from);
    void OnSendComplete(host::PacketId id, NDIS_STATUS status);
    void Completed(NDIS_STATUS status);

    host::Host& host_;
    int adapter_;
    bool bound_ = false;
    bool keep_ = true;
    wifi::Mac mac_{};
    net::Ip ip_{};
    std::vector<ReceivedFrame> received_;
    std::map<net::Ip, wifi::Mac> arp_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, sim::Micros> echo_replies_;
    std::set<host::PacketId> outstanding_;
    int sending_ = 0;                               // sends in progress (they nest)
    std::map<host::PacketId, NDIS_STATUS> early_;  // completed while being sent
    std::uint64_t sent_ = 0, completed_ = 0, failed_ = 0, transfers_short_ = 0;
    std::uint64_t arp_answered_ = 0, echoes_answered_ = 0;
};

}  // namespace lab

#endif  // MIREL_LAB_PROTOCOL_H
