// The lab's core: several stations on one air, the networks of an air file
// as peers, the station's protocol side and its ping.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab/files/air_file.h"
#include "lab/lab.h"
#include "lab/timeline.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::VerifierGuard;

host::Registry Registry(const std::string& essid, int network_mode = 1) {
    host::Registry r;
    r.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10").SetText("ESSID", essid);
    r.SetText("NetworkMode", std::to_string(network_mode));
    return r;
}

// A lab whose every host reports verifier violations as test failures.
class LabTest : public ::testing::Test {
  protected:
    LabTest() {
        lab_.options().on_host_built = [this](host::Host& h) { guards_.push_back(std::make_unique<VerifierGuard>(h)); };
    }
    void TearDown() override {
        for (int i = 0; i < lab_.StationCount(); ++i) {
            lab::Station& s = lab_.station(i);
            s.Halt();
            if (s.FindCard() == nullptr) continue;
            for (const auto& e : s.card().ProtocolErrors()) ADD_FAILURE() << "station " << i << ": " << e;
        }
    }
    // Station 0 on `essid`, with a protocol at `ip`.
    void UseStationZero(const std::string& essid, net::Ip ip, int network_mode = 1) {
        lab_.options().registry = Registry(essid, network_mode);
        lab_.options().protocol = true;
        lab_.options().ip = ip;
    }
    int AddStation(const std::string& essid, net::Ip ip, wifi::Mac mac, int network_mode = 1) {
        lab::StationOptions o;
        o.registry = Registry(essid, network_mode);
        o.controller.factory_mac = mac;
        o.protocol = true;
        o.ip = ip;
        return lab_.AddStation(o);
    }
    bool Connected(int station) {
        return lab_.RunUntil([&] { return lab_.station(station).MediaConnected(); }, 3'000'000);
    }

    std::vector<std::unique_ptr<VerifierGuard>> guards_;
    lab::Lab lab_;
};

// Two drivers in one ad-hoc cell, each in its own host on its own
// controller: the first starts the cell, the second joins it, and each
// answers the other's ARP and echo requests through its own receive path.
TEST_F(LabTest, TwoStationsEachWithItsOwnHostAndDriverPingEachOther) {
    UseStationZero("mirel-cell", {10, 0, 0, 1}, 0);
    int second = AddStation("mirel-cell", {10, 0, 0, 2}, {0x02, 0x4D, 0x52, 0x00, 0x00, 0x02}, 0);
    ASSERT_EQ(second, 1);
    lab_.Build();
    std::string path = ::testing::TempDir() + "/two_stations_timeline.json";
    lab::Timeline timeline(path);
    timeline.Attach(lab_);
    ASSERT_NE(&lab_.station(0).host(), &lab_.station(1).host());
    ASSERT_NE(&lab_.station(0).card(), &lab_.station(1).card());

    ASSERT_EQ(lab_.Start(0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Connected(0));
    ASSERT_EQ(lab_.Start(1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Connected(1));
    EXPECT_EQ(lab_.station(1).card().JoinedBssid(), lab_.station(0).card().JoinedBssid()) << "one cell, not two";
    // Each host has loaded its own driver and serves its own adapter record.
    EXPECT_NE(lab_.station(0).host().Context(lab_.station(0).adapter()),
              lab_.station(1).host().Context(lab_.station(1).adapter()));

    lab::PingResult there = lab_.Ping(0, {10, 0, 0, 2}, 3);
    ASSERT_EQ(there.error, "");
    EXPECT_EQ(there.received, 3);
    EXPECT_EQ(there.peer, lab_.station(1).protocol().mac());
    lab::PingResult back = lab_.Ping(1, {10, 0, 0, 1}, 3);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.received, 3);
    // Each side's protocol answered the other's requests through its own driver.
    EXPECT_EQ(lab_.station(1).protocol().EchoesAnswered(), 3u);
    EXPECT_EQ(lab_.station(0).protocol().EchoesAnswered(), 3u);
    EXPECT_EQ(lab_.station(0).protocol().PacketsOutstanding(), 0u);
    EXPECT_EQ(lab_.station(1).protocol().PacketsOutstanding(), 0u);

    // The timeline shows both drivers, each as its own process.
    ASSERT_EQ(timeline.Close(), "");
    for (int i = 0; i < 2; ++i) {
        const lab::Timeline::Stats& stats = timeline.StationStats(i);
        EXPECT_EQ(stats.calls_by_name.count("MiniportInitialize"), 1u) << "station " << i;
        EXPECT_GT(stats.calls_by_name.count("MiniportHandleInterrupt"), 0u) << "station " << i;
        EXPECT_GT(stats.lock_acquisitions, 0u) << "station " << i;
    }
    std::ifstream in(path);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"args\":{\"name\":\"station 1 (mirelnd)\"}"), std::string::npos);
    std::remove(path.c_str());
}

// Each station's link monitor ticks on time, once a second from its
// initialization, while the lab runs them all: every host takes its own
// timers on the shared clock, not only when another host's event comes by.
TEST_F(LabTest, EveryHostTakesItsTimersOnTimeOnTheSharedClock) {
    struct Ticks : host::Observer {
        sim::Scheduler* clock = nullptr;
        std::vector<sim::Micros> at;
        void TimerFiring(int, PNDIS_MINIPORT_TIMER, PNDIS_TIMER_FUNCTION function) override {
            if (function == &LinkMonitorTick) at.push_back(clock->Now());
        }
    };
    UseStationZero("ANY", {});
    AddStation("ANY", {}, {0x02, 0x4D, 0x52, 0x00, 0x00, 0x02});
    AddStation("ANY", {}, {0x02, 0x4D, 0x52, 0x00, 0x00, 0x03});
    lab_.Build();
    Ticks ticks[3];
    sim::Micros before[3], after[3];
    for (int i = 0; i < 3; ++i) {
        ticks[i].clock = &lab_.scheduler();
        lab_.station(i).host().SetObserver(&ticks[i]);
        before[i] = lab_.scheduler().Now();
        ASSERT_EQ(lab_.Start(i), NDIS_STATUS_SUCCESS);  // the monitor is set inside
        after[i] = lab_.scheduler().Now();
        lab_.RunFor(123'457);  // the stations' seconds start at different times
    }
    lab_.RunFor(3'200'000);
    for (int i = 0; i < 3; ++i) {
        const std::vector<sim::Micros>& at = ticks[i].at;
        ASSERT_EQ(at.size(), 3u) << "station " << i;
        EXPECT_GE(at[0] - 1'000'000, before[i]) << "station " << i;
        EXPECT_LE(at[0] - 1'000'000, after[i]) << "station " << i;
        EXPECT_EQ(at[1] - at[0], 1'000'000u) << "station " << i;
        EXPECT_EQ(at[2] - at[1], 1'000'000u) << "station " << i;
        lab_.station(i).host().SetObserver(nullptr);
    }
}

// --- the air file's networks as peers ---------------------------------------------------

struct NetworkCase {
    const char* name;
    lab::NetworkMode mode;
    lab::Privacy privacy;
    bool advertised;
    std::uint16_t capability;  // the kind bits of what the air hears
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class NetworksTest : public LabTest, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworksTest, EachNetworkIsOnTheAirAsItsFileDescribesIt) {
    const NetworkCase& c = GetParam();
    lab::AirSetup setup;
    lab::NetworkSetup n;
    n.name = "Net-1";
    n.ssid = "mirel-case";
    n.bssid = {0x02, 0x00, 0x5E, 0x40, 0x00, 0x09};
    n.address = wifi::Mac{0x02, 0x00, 0x5E, 0x41, 0x00, 0x09};
    n.channel = 9;
    n.signal_dbm = -63;
    n.mode = c.mode;
    n.privacy = c.privacy;
    n.keys[1] = c.privacy == lab::Privacy::kWep104 ? std::vector<std::uint8_t>(13, 0x31) : std::vector<std::uint8_t>(5, 0x31);
    if (c.privacy == lab::Privacy::kOpen) n.keys[1].clear();
    n.tx_key = 1;
    n.ip = {192, 168, 90, 1};
    n.beacon_interval = 200;
    setup.networks.push_back(n);
    std::vector<air::AccessPoint*> peers = lab_.AddNetworks(setup);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(lab_.FindPeer("net-1"), peers[0]) << "names are found without regard to letter case";
    EXPECT_EQ(lab_.PeerName(*peers[0]), "Net-1");
    EXPECT_EQ(peers[0]->endpoint().ip(), (net::Ip{192, 168, 90, 1}));
    EXPECT_EQ(peers[0]->config().tx_key_index, 1);
    EXPECT_EQ(peers[0]->config().keys[1], n.keys[1]);
    EXPECT_EQ(peers[0]->Address(), c.mode == lab::NetworkMode::kInfrastructure ? n.bssid : *n.address);

    // What a listening card hears of it.
    auto sightings = lab_.air().Survey(lab_.card().RadioId());
    if (!c.advertised) {
        EXPECT_TRUE(sightings.empty());
        return;
    }
    ASSERT_EQ(sightings.size(), 1u);
    const air::Network& heard = sightings[0].network;
    EXPECT_EQ(heard.ssid, "mirel-case");
    EXPECT_EQ(heard.bssid, n.bssid);
    EXPECT_EQ(heard.channel, 9);
    EXPECT_EQ(heard.beacon_interval, 200);
    EXPECT_EQ(sightings[0].signal_dbm, -63);
    EXPECT_EQ(heard.capability & (wifi::kCapEss | wifi::kCapIbss), c.capability);
    EXPECT_EQ((heard.capability & wifi::kCapPrivacy) != 0, c.privacy != lab::Privacy::kOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NetworksTest,
    ::testing::Values(NetworkCase{"OpenAccessPoint", lab::NetworkMode::kInfrastructure, lab::Privacy::kOpen, true, wifi::kCapEss},
                      NetworkCase{"Wep104AccessPoint", lab::NetworkMode::kInfrastructure, lab::Privacy::kWep104, true,
                                  wifi::kCapEss},
                      NetworkCase{"Wep40AdHocCell", lab::NetworkMode::kAdhoc, lab::Privacy::kWep40, true, wifi::kCapIbss},
                      NetworkCase{"BeaconlessPeer", lab::NetworkMode::kBeaconless, lab::Privacy::kOpen, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Access points switched on together: two on one channel must not send every
// beacon in the same slot (a group frame is never retried, so each would be
// lost to the collision and a listener would hear neither network).
TEST_F(LabTest, TwoNetworksOnOneChannelAreBothHeardBeaconing) {
    lab::AirSetup setup;
    for (int i = 1; i <= 2; ++i) {
        lab::NetworkSetup n;
        n.name = "net-" + std::to_string(i);
        n.ssid = "mirel-" + std::to_string(i);
        n.bssid = {0x02, 0x00, 0x5E, 0x40, 0x00, static_cast<std::uint8_t>(i)};
        n.channel = 6;
        setup.networks.push_back(n);
    }
    std::map<wifi::Mac, int> beacons;
    lab_.AddAirListener([&](const air::Transmission& t) {
        if (t.frame.size() >= 16 && t.frame[0] == 0x80) {
            wifi::Mac from;
            std::copy(t.frame.begin() + 10, t.frame.begin() + 16, from.begin());
            ++beacons[from];
        }
    });
    lab_.Build();
    lab_.AddNetworks(setup);
    lab_.RunFor(1024 * 1024);  // ten intervals
    EXPECT_GE(beacons[setup.networks[0].bssid], 9);
    EXPECT_GE(beacons[setup.networks[1].bssid], 9);
    EXPECT_EQ(lab_.air().ChannelStatsOf(6).collisions, 0u);
}

TEST_F(LabTest, TheCardOfAnAirFileAndTheResourcesOfARegistry) {
    lab::CardSetup card;
    card.firmware = lab::Firmware::kOlder;
    card.factory_address = {0x02, 0x4D, 0x52, 0x77, 0x66, 0x55};
    card.signal_dbm = -71;
    lab::ApplyCardSetup(card, lab_.options());
    lab_.options().registry = Registry("mirel-open");
    lab_.options().registry.SetText("IoBaseAddress", "280").SetText("InterruptNumber", "5");
    lab::PlaceCardAsRegistrySays(lab_.options());
    EXPECT_EQ(lab_.options().port_base, 0x280u);
    EXPECT_EQ(lab_.options().irq, 5u);
    lab_.AddNetworks(lab::DefaultAir());
    ASSERT_EQ(lab_.Start(0), NDIS_STATUS_SUCCESS) << "the card sits where the registry says";
    EXPECT_EQ(lab_.card().StationAddress(), card.factory_address);
    EXPECT_FALSE(lab_.card().config().newer_firmware);
    air::AccessPoint* ap = lab_.FindPeer("open-lab");
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(lab_.air().Signal(lab_.card().RadioId(), ap->id()), -71) << "the peers hear the card as the file says";

    // A registry without the resources leaves the lab's own choice.
    lab::StationOptions plain;
    lab::PlaceCardAsRegistrySays(plain);
    EXPECT_EQ(plain.port_base, 0x300u);
    EXPECT_EQ(plain.irq, 10u);
}

TEST_F(LabTest, TheSeedDecidesWhatIsDrawnAndNothingElse) {
    auto first_ivs = [](std::uint64_t seed) {
        lab::Lab lab;
        lab.options().seed = seed;
        std::vector<std::uint32_t> ivs;
        for (air::AccessPoint* p : lab.AddNetworks(lab::DefaultAir())) ivs.push_back(p->config().first_iv);
        return ivs;
    };
    EXPECT_EQ(first_ivs(5), first_ivs(5));
    EXPECT_NE(first_ivs(5), first_ivs(6));
    // Streams are independent of each other: one stream's draws do not shift another's.
    lab::Lab a, b;
    a.options().seed = b.options().seed = 9;
    auto x = a.Random("network open-lab")();
    b.Random("ping station 0")();
    EXPECT_EQ(b.Random("network open-lab")(), x);
    EXPECT_NE(a.Random("network wep-lab")(), x);
}

// --- the protocol side and its ping -------------------------------------------------------

class PingTest : public LabTest {
  protected:
    void SetUp() override {
        lab_.AddNetworks(lab::DefaultAir());
        UseStationZero("mirel-open", {192, 168, 77, 2});
        ASSERT_EQ(lab_.Start(0), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(Connected(0));
        ap_ = lab_.FindPeer("open-lab");
    }
    air::AccessPoint* ap_ = nullptr;
};

TEST_F(PingTest, EchoesAreCountedAndTimedOnTheVirtualClock) {
    std::vector<air::Transmission> air;
    lab_.AddAirListener([&](const air::Transmission& t) { air.push_back(t); });
    std::vector<std::uint16_t> told;
    lab::PingResult r = lab_.Ping(0, {192, 168, 77, 1}, 3, 100, 1'000'000,
                                  [&](std::uint16_t seq, std::optional<sim::Micros> rt) {
                                      told.push_back(seq);
                                      EXPECT_TRUE(rt.has_value());
                                  });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.transmitted, 3);
    EXPECT_EQ(r.received, 3);
    EXPECT_EQ(r.LossPercent(), 0.0);
    EXPECT_EQ(told, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_TRUE(r.arp_time.has_value()) << "the first ping resolves the address";
    EXPECT_EQ(r.peer, ap_->Address());
    // Each round trip spans the request and the reply on the air: from before
    // the request's first bit to after the reply's last. Before its first bit
    // the request waits out DIFS and its backoff (at most CWmin slots of
    // 20 us): the standard's figures, not the model's.
    std::vector<const air::Transmission*> requests, replies;
    for (const air::Transmission& t : air) {
        auto parsed = wifi::Parse(t.frame);
        if (!parsed || parsed->first.type() != wifi::kTypeData || parsed->second.size() < 100) continue;
        (t.from == ap_->id() ? replies : requests).push_back(&t);
    }
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_EQ(replies.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(r.round_trips[i].has_value());
        sim::Micros on_air = replies[i]->time - requests[i]->start;
        EXPECT_GE(*r.round_trips[i], on_air);
        constexpr sim::Micros kAccess = 50 + 31 * 20;  // DIFS + the longest first backoff
        EXPECT_LE(*r.round_trips[i], on_air + kAccess + 200) << "the reply is taken as soon as it is heard";
    }
    EXPECT_EQ(r.Min(), std::min({*r.round_trips[0], *r.round_trips[1], *r.round_trips[2]}));

    lab::PingResult again = lab_.Ping(0, {192, 168, 77, 1}, 1);
    EXPECT_FALSE(again.arp_time.has_value()) << "the address is known now";
    EXPECT_EQ(again.received, 1);
    EXPECT_NE(again.identifier, r.identifier) << "each ping has its own identifier";
}

TEST_F(PingTest, UnansweredEchoesAreLostNotCounted) {
    lab::PingResult r = lab_.Ping(0, {192, 168, 77, 1}, 4, 56, 300'000,
                                  [&](std::uint16_t seq, std::optional<sim::Micros>) {
                                      if (seq == 2) ap_->PowerOff();
                                  });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.transmitted, 4);
    EXPECT_EQ(r.received, 2);
    EXPECT_EQ(r.LossPercent(), 50.0);
    ASSERT_EQ(r.round_trips.size(), 4u);
    EXPECT_TRUE(r.round_trips[1].has_value());
    EXPECT_FALSE(r.round_trips[2].has_value());
    EXPECT_FALSE(r.round_trips[3].has_value());
    EXPECT_EQ(r.Max(), *r.round_trips[1] > *r.round_trips[0] ? *r.round_trips[1] : *r.round_trips[0]);
}

TEST_F(PingTest, WhatCannotBePingedSaysWhy) {
    struct Case {
        net::Ip station_ip, target;
        std::size_t size;
        const char* error;
    };
    const Case cases[] = {
        {{192, 168, 77, 2}, {192, 168, 77, 1}, 1473, "does not fit one Ethernet frame"},
        {{192, 168, 77, 2}, {192, 168, 77, 99}, 56, "no answer to ARP who-has 192.168.77.99"},
        {{0, 0, 0, 0}, {192, 168, 77, 1}, 56, "has no IPv4 address"},
    };
    for (const Case& c : cases) {
        lab_.station(0).protocol().SetIp(c.station_ip);
        std::uint64_t sent = lab_.station(0).protocol().PacketsSent();
        lab::PingResult r = lab_.Ping(0, c.target, 2, c.size, 200'000);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_EQ(r.transmitted, 0);
        EXPECT_LE(lab_.station(0).protocol().PacketsSent(), sent + 1) << "at most the ARP request went out";
    }
}

// A frame longer than the lookahead reaches the protocol whole: the rest is
// fetched with MiniportTransferData, as a protocol does.
TEST_F(PingTest, TheProtocolFetchesWhatTheLookaheadLeavesOut) {
    lab::Protocol& p = lab_.station(0).protocol();
    p.ClearReceived();
    wifi::Ethernet big;
    big.destination = p.mac();
    big.source = ap_->Address();
    big.type = 0x88B5;
    for (int i = 0; i < 1200; ++i) big.payload.push_back(static_cast<std::uint8_t>(i * 7));
    ap_->SendEthernet(big);
    ASSERT_TRUE(lab_.RunUntil([&] { return !p.Received().empty(); }, 100'000));
    const lab::ReceivedFrame& r = p.Received().front();
    EXPECT_EQ(r.lookahead, 64u);
    EXPECT_EQ(r.packet_size, 1200u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.frame, wifi::BuildEthernet(big));
}

}  // namespace
