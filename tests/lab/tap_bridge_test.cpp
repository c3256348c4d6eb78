// TAP mode's bridge on a port that is a queue: what a kernel would write to
// the interface goes through MiniportSendPackets onto the air, and what the
// driver indicates comes back to the port whole, fetched past the lookahead
// with MiniportTransferData. The real interface is exercised by
// tests/lab/tap_ping.sh, as root.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "air/netstack.h"
#include "lab/lab.h"
#include "lab/tap/bridge.h"
#include "tests/support/bench.h"

namespace {

using lab::tap::ReadResult;
using lab::tap::WriteResult;
using wifi::Bytes;

// A port whose reads come from a queue and whose writes are kept.
class QueuePort : public lab::tap::EthernetPort {
  public:
    ReadResult Read(Bytes& frame) override {
        if (fail_reads) {
            error_ = "the queue broke";
            return ReadResult::kFailed;
        }
        if (to_read.empty()) return ReadResult::kNothing;
        frame = to_read.front();
        to_read.pop_front();
        return ReadResult::kFrame;
    }
    WriteResult Write(const Bytes& frame) override {
        if (write_result == WriteResult::kWritten) written.push_back(frame);
        if (write_result == WriteResult::kFailed) error_ = "the queue is gone";
        return write_result;
    }
    const std::string& LastError() const override { return error_; }

    std::deque<Bytes> to_read;
    std::vector<Bytes> written;
    WriteResult write_result = WriteResult::kWritten;
    bool fail_reads = false;

  private:
    std::string error_;
};

const net::Ip kStationIp = {192, 168, 77, 2};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lab::Lab::Options& o = lab_.options();
        o.on_host_built = [this](host::Host& h) { guard_ = std::make_unique<mirel_test::VerifierGuard>(h); };
        o.registry.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10").SetText("ESSID", "mirel-lab");
        o.protocol = true;
        ap_ = &lab_.AddPeer(air::PeerConfig{});  // "mirel-lab", 192.168.77.1
        ASSERT_EQ(lab_.Start(0), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(lab_.RunUntil([&] { return station().MediaConnected(); }, 3'000'000));
        // The driver's own vendor request after the join is not the bridge's.
        ASSERT_TRUE(lab_.RunUntil([&] { return ap_->VendorRequests() > 0; }, 1'000'000));
        lab_.RunFor(20'000);
        ap_->ClearReceived();
    }
    void TearDown() override {
        bridge_.reset();
        station().Halt();
        for (const auto& e : station().card().ProtocolErrors()) ADD_FAILURE() << e;
        EXPECT_EQ(station().protocol().PacketsOutstanding(), 0u) << "a packet was never completed";
    }
    lab::Station& station() { return lab_.station(0); }
    wifi::Mac StationMac() { return station().protocol().mac(); }
    lab::tap::Bridge& MakeBridge(std::size_t max_outstanding = lab::tap::Bridge::kMaxOutstanding) {
        bridge_ = std::make_unique<lab::tap::Bridge>(station(), port_, max_outstanding);
        return *bridge_;
    }
    // Pumps the port into the driver and runs the clock until `done`.
    bool Bridge(const std::function<bool()>& done, sim::Micros limit = 500'000) {
        return lab_.RunUntil([&] {
            bridge_->Pump();
            return done();
        }, limit);
    }
    Bytes EchoRequest(std::size_t size, std::uint16_t seq) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 5 + seq);
        return wifi::BuildEthernet(
            net::IcmpEcho(StationMac(), kStationIp, ap_->Address(), ap_->config().ip, 8, 0x3131, seq, data));
    }

    std::unique_ptr<mirel_test::VerifierGuard> guard_;
    lab::Lab lab_;
    air::AccessPoint* ap_ = nullptr;
    QueuePort port_;
    std::unique_ptr<lab::tap::Bridge> bridge_;
};

// An ARP request and echo requests of a few sizes, as a kernel writes them
// to the interface, cross the air unchanged; each answer comes back to the
// port byte for byte as the access point built it, the long ones fetched
// past the 64-byte lookahead.
TEST_F(BridgeTest, FramesCrossTheAirBothWaysUnchanged) {
    MakeBridge();
    std::vector<Bytes> sent = {wifi::BuildEthernet(net::ArpRequest(StationMac(), kStationIp, ap_->config().ip)),
                               EchoRequest(56, 1), EchoRequest(1400, 2), EchoRequest(1472, 3)};
    for (const Bytes& f : sent) port_.to_read.push_back(f);
    ASSERT_TRUE(Bridge([&] { return port_.written.size() == sent.size(); }));
    ASSERT_EQ(ap_->Received().size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(wifi::BuildEthernet(ap_->Received()[i]), sent[i]) << "frame " << i << " on the air";
    }
    auto arp = net::ParseArp(*wifi::ParseEthernet(port_.written[0]));
    ASSERT_TRUE(arp.has_value());
    EXPECT_EQ(arp->op, 2);
    EXPECT_EQ(arp->sender_mac, ap_->Address());
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        auto request = net::ParseEcho(*wifi::ParseEthernet(sent[seq]));
        Bytes reply = wifi::BuildEthernet(
            net::IcmpEcho(ap_->Address(), ap_->config().ip, StationMac(), kStationIp, 0, 0x3131, seq, request->data));
        const Bytes& got = port_.written[seq];
        ASSERT_GE(got.size(), reply.size()) << "seq " << seq;
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), got.begin())) << "seq " << seq;
    }
    const lab::tap::BridgeCounts& c = bridge_->counts();
    EXPECT_EQ(c.read, sent.size());
    EXPECT_EQ(c.sent, sent.size());
    EXPECT_EQ(c.indicated, sent.size());
    EXPECT_EQ(c.written, sent.size());
}

// A request the kernel sent as IP fragments is answered with fragments that
// the kernel can put back together: the peer's reply as one datagram.
TEST_F(BridgeTest, FragmentedEchoIsAnsweredInFragments) {
    MakeBridge();
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
    Bytes icmp = net::IcmpEcho(StationMac(), kStationIp, ap_->Address(), ap_->config().ip, 8, 7, 1, data).payload;
    icmp.erase(icmp.begin(), icmp.begin() + 20);
    Bytes datagram = net::Ipv4Packet(kStationIp, ap_->config().ip, 1, 0x5555, false, icmp);
    for (const Bytes& f : net::FragmentIpv4(datagram, 1500)) {
        wifi::Ethernet e{ap_->Address(), StationMac(), net::kEtherTypeIp, f};
        port_.to_read.push_back(wifi::BuildEthernet(e));
    }
    ASSERT_TRUE(Bridge([&] { return port_.written.size() == 3; }));
    net::Ipv4Reassembly kernel;
    std::optional<Bytes> reply;
    for (const Bytes& f : port_.written) reply = kernel.Add(wifi::ParseEthernet(f)->payload);
    ASSERT_TRUE(reply.has_value());
    auto echo = net::ParseEcho(wifi::Ethernet{StationMac(), ap_->Address(), net::kEtherTypeIp, *reply});
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->type, 0);
    EXPECT_EQ(echo->data, data);
}

// NDIS hands a miniport no frame longer than its largest (1514 bytes) nor
// shorter than an Ethernet header; the bridge does the same and counts them.
TEST_F(BridgeTest, FramesTheAdapterCannotTakeAreCountedNotSent) {
    MakeBridge();
    EXPECT_EQ(bridge_->MaxFrame(), 1514u);
    struct Case {
        std::size_t size;
        bool sent;
    };
    const std::vector<Case> cases = {{13, false}, {14, true}, {60, true}, {1514, true}, {1515, false}, {9014, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        wifi::Ethernet e{ap_->Address(), StationMac(), 0x88B5, Bytes(c.size > 14 ? c.size - 14 : 0, 0x5A)};
        Bytes frame = wifi::BuildEthernet(e);
        frame.resize(c.size);
        port_.to_read.push_back(frame);
        std::uint64_t before = station().protocol().PacketsSent();
        std::size_t on_air = ap_->Received().size();
        EXPECT_EQ(bridge_->Pump(), 1u);
        lab_.RunFor(20'000);
        EXPECT_EQ(station().protocol().PacketsSent() - before, c.sent ? 1u : 0u);
        EXPECT_EQ(ap_->Received().size() - on_air, c.sent ? 1u : 0u);
    }
    EXPECT_EQ(bridge_->counts().too_short, 1u);
    EXPECT_EQ(bridge_->counts().too_long, 2u);
    EXPECT_EQ(bridge_->counts().sent, 3u);
}

// While the driver holds its share of packets the bridge reads nothing more:
// the rest waits in the port (the kernel's queue), and goes once packets
// complete.
TEST_F(BridgeTest, ReadsNothingWhileTheDriverHoldsItsShare) {
    MakeBridge(2);
    for (std::uint16_t seq = 1; seq <= 5; ++seq) port_.to_read.push_back(EchoRequest(1000, seq));
    EXPECT_EQ(bridge_->Pump(), 2u);
    EXPECT_FALSE(bridge_->CanTake());
    EXPECT_EQ(bridge_->Pump(), 0u);
    EXPECT_EQ(port_.to_read.size(), 3u);
    ASSERT_TRUE(lab_.RunUntil([&] { return bridge_->CanTake(); }, 100'000));
    ASSERT_TRUE(Bridge([&] { return port_.written.size() == 5; }));
    EXPECT_EQ(ap_->endpoint().EchoesAnswered(), 5u);
}

// A write the port cannot take drops that frame and goes on; a broken port
// stops the bridge, with the port's own words.
TEST_F(BridgeTest, WritesThePortRefusesAreCountedAndABrokenPortStopsIt) {
    MakeBridge();
    port_.write_result = WriteResult::kDown;
    port_.to_read.push_back(EchoRequest(56, 1));
    ASSERT_TRUE(Bridge([&] { return bridge_->counts().indicated == 1; }));
    EXPECT_EQ(bridge_->counts().port_down, 1u);
    port_.write_result = WriteResult::kBusy;
    port_.to_read.push_back(EchoRequest(56, 2));
    ASSERT_TRUE(Bridge([&] { return bridge_->counts().indicated == 2; }));
    EXPECT_EQ(bridge_->counts().port_busy, 1u);
    EXPECT_TRUE(bridge_->Failed().empty());

    port_.write_result = WriteResult::kWritten;
    port_.to_read.push_back(EchoRequest(56, 3));
    ASSERT_TRUE(Bridge([&] { return port_.written.size() == 1; }));

    port_.fail_reads = true;
    port_.to_read.push_back(EchoRequest(56, 4));
    bridge_->Pump();
    EXPECT_EQ(bridge_->Failed(), "the queue broke");
    EXPECT_FALSE(bridge_->CanTake());
    EXPECT_EQ(bridge_->Pump(), 0u);
}

}  // namespace
