// The peers' small IP stack on its own: echo requests that come as IPv4
// fragments (what a real stack sends for `ping -s 3000`) are put back
// together and answered, the answer cut at the air's MTU; what a careful
// stack refuses is refused, and reassembly keeps only a few datagrams.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "air/netstack.h"

namespace {

using net::Bytes;
using net::Ethernet;

const net::Mac kPeerMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
const net::Mac kStationMac = {0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C};
const net::Ip kPeerIp = {192, 168, 77, 1};
const net::Ip kStationIp = {192, 168, 77, 2};

Bytes Data(std::size_t n, int seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return b;
}

Bytes IcmpBody(std::uint8_t type, std::uint16_t id, std::uint16_t seq, const Bytes& data) {
    // The ICMP message IcmpEcho puts in its datagram.
    Bytes ip = net::IcmpEcho(kStationMac, kStationIp, kPeerMac, kPeerIp, type, id, seq, data).payload;
    return Bytes(ip.begin() + 20, ip.end());
}

// The echo request a station's stack sends for `size` data bytes: one
// datagram (identifier `ip_id`, DF clear), cut at 1500 bytes.
std::vector<Bytes> RequestFragments(std::size_t size, std::uint16_t ip_id, std::uint16_t seq = 1) {
    Bytes datagram = net::Ipv4Packet(kStationIp, kPeerIp, 1, ip_id, false, IcmpBody(8, 0x4242, seq, Data(size, seq)));
    return net::FragmentIpv4(datagram, 1500);
}

Ethernet ToPeer(const Bytes& packet) {
    Ethernet e;
    e.destination = kPeerMac;
    e.source = kStationMac;
    e.type = net::kEtherTypeIp;
    e.payload = packet;
    return e;
}

std::uint16_t FlagsOffset(const Bytes& p) { return static_cast<std::uint16_t>(p[6] << 8 | p[7]); }

// Whether `packet` (an IPv4 packet) has a sound header.
bool Sound(const Bytes& packet) { return net::ParseIpv4(packet).has_value(); }

TEST(Ipv4Fragments, CutAtTheMtuEachCarryingItsOffsetAndFlags) {
    Bytes datagram = net::Ipv4Packet(kStationIp, kPeerIp, 17, 0x1234, false, Data(3008, 1));
    std::vector<Bytes> parts = net::FragmentIpv4(datagram, 1500);
    ASSERT_EQ(parts.size(), 3u);
    std::vector<std::size_t> lengths, offsets;
    for (const Bytes& p : parts) {
        EXPECT_TRUE(Sound(p));
        lengths.push_back(p.size());
        offsets.push_back((FlagsOffset(p) & 0x1FFF) * 8u);
        EXPECT_EQ(p[4] << 8 | p[5], 0x1234);
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1500, 1500, 68}));
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1480, 2960}));
    EXPECT_TRUE(FlagsOffset(parts[0]) & 0x2000);
    EXPECT_TRUE(FlagsOffset(parts[1]) & 0x2000);
    EXPECT_FALSE(FlagsOffset(parts[2]) & 0x2000);

    // One that fits, and one that may not be fragmented, come back whole.
    Bytes fits = net::Ipv4Packet(kStationIp, kPeerIp, 17, 1, false, Data(1480, 2));
    EXPECT_EQ(net::FragmentIpv4(fits, 1500), std::vector<Bytes>{fits});
    Bytes df = net::Ipv4Packet(kStationIp, kPeerIp, 17, 1, true, Data(1481, 2));
    EXPECT_EQ(net::FragmentIpv4(df, 1500), std::vector<Bytes>{df});
}

// A fragmented echo request is answered whatever order its fragments come
// in; the reply, too large for one frame, comes as fragments of one
// datagram that reassemble into the echo reply with the same data.
TEST(EndpointFragments, AnswersAFragmentedEchoWithAFragmentedReply) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        net::Endpoint peer(kPeerMac, kPeerIp);
        std::vector<Bytes> request = RequestFragments(3000, 0x0101, 7);
        ASSERT_EQ(request.size(), 3u);
        std::vector<Ethernet> answers;
        for (int i : order) {
            std::vector<Ethernet> a = peer.Handle(ToPeer(request[static_cast<std::size_t>(i)]));
            if (i != order.back()) {
                EXPECT_TRUE(a.empty()) << "answered before the last fragment";
            }
            answers.insert(answers.end(), a.begin(), a.end());
        }
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(peer.EchoesAnswered(), 1u);
        net::Ipv4Reassembly station;
        std::optional<Bytes> reply;
        std::uint16_t id = answers[0].payload[4] << 8 | answers[0].payload[5];
        for (const Ethernet& e : answers) {
            EXPECT_EQ(e.destination, kStationMac);
            EXPECT_EQ(e.source, kPeerMac);
            EXPECT_LE(e.payload.size(), net::kAirMtu);
            EXPECT_TRUE(Sound(e.payload));
            EXPECT_EQ(e.payload[4] << 8 | e.payload[5], id) << "one datagram";
            EXPECT_FALSE(FlagsOffset(e.payload) & 0x4000) << "DF on a fragment";
            reply = station.Add(e.payload);
        }
        ASSERT_TRUE(reply.has_value());
        Ethernet whole = answers[0];
        whole.payload = *reply;
        auto echo = net::ParseEcho(whole);
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(echo->type, 0);
        EXPECT_EQ(echo->id, 0x4242);
        EXPECT_EQ(echo->seq, 7);
        EXPECT_EQ(echo->destination, kStationIp);
        EXPECT_EQ(echo->data, Data(3000, 7));
        EXPECT_EQ(peer.reassembly().Pending(), 0u);
    }
}

// Two requests in a row get replies with different datagram identifiers,
// so that the station cannot mix their fragments.
TEST(EndpointFragments, EachFragmentedReplyIsADatagramOfItsOwn) {
    net::Endpoint peer(kPeerMac, kPeerIp);
    std::vector<int> ids;
    for (std::uint16_t seq = 1; seq <= 2; ++seq) {
        std::vector<Ethernet> answers;
        for (const Bytes& f : RequestFragments(2000, 0x0200, seq)) {
            auto a = peer.Handle(ToPeer(f));
            answers.insert(answers.end(), a.begin(), a.end());
        }
        ASSERT_EQ(answers.size(), 2u);
        ids.push_back(answers[0].payload[4] << 8 | answers[0].payload[5]);
    }
    EXPECT_NE(ids[0], ids[1]);
}

// What a careful stack refuses: each case spoils the datagram it belongs to
// (no answer, counted), and a sound datagram after it is still answered.
TEST(EndpointFragments, RefusesFragmentsACarefulStackRefuses) {
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>()> fragments;
        bool refusal_counted = true;  // by the reassembly (a lone fragment only waits)
    };
    auto with_flags = [](Bytes p, std::size_t offset, bool more) {
        p[6] = static_cast<std::uint8_t>(((offset / 8) >> 8) | (more ? 0x20 : 0));
        p[7] = static_cast<std::uint8_t>(offset / 8);
        p[10] = p[11] = 0;
        std::uint16_t c = net::InternetChecksum(p.data(), 20);
        p[10] = static_cast<std::uint8_t>(c >> 8);
        p[11] = static_cast<std::uint8_t>(c);
        return p;
    };
    const std::vector<Case> cases = {
        {"overlapping fragments with other data",
         [&] {
             auto f = RequestFragments(3000, 0x0300);
             Bytes other = f[1];
             for (std::size_t i = 20; i < other.size(); ++i) other[i] ^= 0xFF;
             return std::vector<Bytes>{f[0], other, f[1], f[2]};
         }},
        {"a fragment that overlaps the one before by 8 bytes",
         [&] {
             auto f = RequestFragments(3000, 0x0301);
             return std::vector<Bytes>{f[0], with_flags(f[1], 1472, true), f[2]};
         }},
        {"a middle fragment whose length is not a multiple of 8",
         [&] {
             auto f = RequestFragments(3000, 0x0302);
             Bytes odd(f[0].begin(), f[0].end() - 4);
             odd[2] = static_cast<std::uint8_t>((odd.size()) >> 8);
             odd[3] = static_cast<std::uint8_t>(odd.size());
             return std::vector<Bytes>{with_flags(odd, 0, true), f[1], f[2]};
         }},
        {"a datagram longer than 65535 bytes",
         [&] {
             auto f = RequestFragments(3000, 0x0303);
             return std::vector<Bytes>{f[0], f[1], with_flags(f[2], 65528, false)};
         }},
        {"two last fragments that disagree on the length",
         [&] {
             auto f = RequestFragments(3000, 0x0304);
             return std::vector<Bytes>{f[2], with_flags(f[2], 4440, false), f[0], f[1]};
         }},
        {"a fragment whose header does not check",
         [&] {
             auto f = RequestFragments(3000, 0x0305);
             f[1][8] ^= 1;  // the time to live, after the checksum was made
             return f;
         },
         false},
        {"a lone fragment that looks like a whole echo request",
         [&] {
             Bytes whole = net::IcmpEcho(kStationMac, kStationIp, kPeerMac, kPeerIp, 8, 1, 1, Data(64, 3)).payload;
             return std::vector<Bytes>{with_flags(whole, 0, true)};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Endpoint peer(kPeerMac, kPeerIp);
        for (const Bytes& f : c.fragments()) EXPECT_TRUE(peer.Handle(ToPeer(f)).empty());
        EXPECT_EQ(peer.EchoesAnswered(), 0u);
        if (c.refusal_counted) {
            EXPECT_GT(peer.reassembly().Refused(), 0u);
        }
        // A sound request still goes through.
        std::size_t answers = 0;
        for (const Bytes& f : RequestFragments(3000, 0x0400)) answers += peer.Handle(ToPeer(f)).size();
        EXPECT_EQ(answers, 3u);
        EXPECT_EQ(peer.EchoesAnswered(), 1u);
    }
}

TEST(EndpointFragments, AFragmentSeenTwiceIsTakenOnce) {
    net::Endpoint peer(kPeerMac, kPeerIp);
    auto f = RequestFragments(3000, 0x0500);
    std::size_t answers = 0;
    for (const Bytes& p : {f[0], f[0], f[1], f[1], f[2]}) answers += peer.Handle(ToPeer(p)).size();
    EXPECT_EQ(answers, 3u);
    EXPECT_EQ(peer.reassembly().Refused(), 0u);
}

// Fragments of datagrams that never complete cannot pile up: the oldest
// goes when a ninth starts.
TEST(EndpointFragments, KeepsOnlyAFewIncompleteDatagrams) {
    net::Ipv4Reassembly r;
    std::vector<std::vector<Bytes>> datagrams;
    for (std::uint16_t id = 1; id <= net::Ipv4Reassembly::kMaxPending + 1; ++id) {
        datagrams.push_back(RequestFragments(2000, id));
        EXPECT_FALSE(r.Add(datagrams.back()[0]).has_value());
    }
    EXPECT_EQ(r.Pending(), net::Ipv4Reassembly::kMaxPending);
    EXPECT_TRUE(r.Add(datagrams[1][1]).has_value());
    EXPECT_FALSE(r.Add(datagrams[0][1]).has_value()) << "the oldest was kept";
    EXPECT_TRUE(r.Add(datagrams.back()[1]).has_value());
}

// Fragments are only collected for the endpoint's own address: a burst of
// fragments for another host cannot push out a datagram of its own.
TEST(EndpointFragments, CollectsOnlyFragmentsForItsOwnAddress) {
    net::Endpoint peer(kPeerMac, kPeerIp);
    auto own = RequestFragments(3000, 0x0700);
    EXPECT_TRUE(peer.Handle(ToPeer(own[0])).empty());
    for (std::uint16_t id = 1; id <= net::Ipv4Reassembly::kMaxPending; ++id) {
        Bytes other = net::Ipv4Packet(kStationIp, {192, 168, 77, 9}, 1, id, false, IcmpBody(8, 1, 1, Data(2000, 1)));
        EXPECT_TRUE(peer.Handle(ToPeer(net::FragmentIpv4(other, 1500)[0])).empty());
    }
    EXPECT_EQ(peer.reassembly().Pending(), 1u);
    std::size_t answers = peer.Handle(ToPeer(own[1])).size() + peer.Handle(ToPeer(own[2])).size();
    EXPECT_EQ(answers, 3u);
}

// ParseEcho reads only whole datagrams: the first fragment of a request is
// not an echo, even when its bytes would check as one.
TEST(EndpointFragments, ParseEchoTakesNoFragment) {
    Ethernet whole = net::IcmpEcho(kStationMac, kStationIp, kPeerMac, kPeerIp, 8, 1, 1, Data(64, 3));
    ASSERT_TRUE(net::ParseEcho(whole).has_value());
    Ethernet fragment = whole;
    fragment.payload = net::FragmentIpv4(net::Ipv4Packet(kStationIp, kPeerIp, 1, 9, false, Bytes(whole.payload.begin() + 20,
                                                                                                whole.payload.end())),
                                         48)[0];
    // The first 24 bytes of the message, with a checksum made for them alone.
    Bytes& p = fragment.payload;
    p[22] = p[23] = 0;
    std::uint16_t c = net::InternetChecksum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<std::uint8_t>(c >> 8);
    p[23] = static_cast<std::uint8_t>(c);
    EXPECT_FALSE(net::ParseEcho(fragment).has_value());
}

}  // namespace
