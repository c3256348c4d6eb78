/*
 * Joins an open access point whose SSID matches the registry's ESSID, then sends an ARP request
 * through the driver and expects the access point's reply among the indicated frames.
 */
#include <gtest/gtest.h>

#include "tests/support/bench.h"

namespace {

using mirel_test::World;

TEST_F(World, JoinsAnOpenNetworkAndExchangesArp) {
    air::PeerConfig ap;
    ap.ssid = "mirel-lab";
    AddPeer(ap);
    registry_.SetText("ESSID", "mirel-lab");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 3'000'000));
    EXPECT_EQ(card_->Link(), card::LinkState::kJoined);
    Send(net::ArpRequest(StationMac(), {192, 168, 77, 2}, {192, 168, 77, 1}));
    ASSERT_TRUE(RunUntil([&] { return !Indicated().empty(); }, 1'000'000));
    auto arp = net::ParseArp(Indicated().back());
    ASSERT_TRUE(arp.has_value());
    // ARP op 2 is a reply, so the access point answered the request rather than echoing it back.
    EXPECT_EQ(arp->op, 2);
    EXPECT_EQ(arp->sender_mac, ap.address);
}

}  // namespace
