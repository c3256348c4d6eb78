// The transmit path: what the driver writes into the controller's transmit
// buffers, how packets wait for buffers, and how they are completed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "driver/datapath/datapath.h"
#include "driver/hw/hw.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;
using wifi::Bytes;

// Frames go to the access point through Send or host_->Send. The checks read the controller's last
// transmit buffer, its command log and the adapter counters.
class TransmitTest : public World {
  protected:
    // The payload is rewritten as fill, fill + 1, and so on (wrapping at 256), whatever FrameToAp
    // put there, so byte positions can be checked.
    wifi::Ethernet Frame(std::uint16_t type, std::size_t payload, std::uint8_t fill = 0x5A) {
        wifi::Ethernet e = FrameToAp(type, payload, fill);
        for (std::size_t i = 0; i < payload; ++i) e.payload[i] = static_cast<std::uint8_t>(fill + i);
        return e;
    }
    // Reads the big-endian 802.3 length at offset 58; Little reads descriptor words such as the
    // one at offset 12.
    static std::uint16_t BigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
    }
    static std::uint16_t Little(const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    }
    // Host WEP with four 40-bit keys and DefaultKeyId left unset; the access
    // point holds the first key.
    air::PeerConfig Wep40() {
        // DefaultKeyId is not set. HostEncryptionCarriesIvAndIcv shows this puts key index 3 in
        // the IV while slot 0 supplies the key.
        registry_.SetNumber("WepReq", 3).SetText("DefaultKeys", "0A1B2C3D4E" "1111111111" "2222222222" "3333333333");
        air::PeerConfig ap;
        ap.privacy = true;
        ap.keys[0] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
        ap.keys[3] = ap.keys[0];  // frames say key index 3 (see HostEncryptionCarriesIvAndIcv)
        return ap;
    }
    // Counts CMD_TRANSMIT over the controller's whole command log, so tests subtract an earlier
    // count.
    std::size_t Transmits() const {
        std::size_t n = 0;
        for (const auto& c : card_->Commands()) n += c.code == CMD_TRANSMIT ? 1 : 0;
        return n;
    }
    // Makes the event loop run once: the access point sends a frame to us.
    void Nudge(air::AccessPoint& ap) {
        // Waits, for at most 100,000 units, until one more frame has been received.
        std::size_t before = host_->ReceivedFrames(adapter_).size();
        ap.SendEthernet(net::ArpRequest(ap.config().address, ap.config().ip, {192, 168, 77, 99}));
        RunUntil([&] { return host_->ReceivedFrames(adapter_).size() > before; }, 100'000);
    }
};

TEST_F(TransmitTest, DataLayoutsInTheTransmitBuffer) {
    StartConnected();
    struct Case {
        const char* name;
        std::uint16_t type;
        std::size_t payload;
        std::vector<std::uint8_t> snap;  // empty: no SNAP header
    } cases[] = {
        {"Ethernet II", 0x0800, 100, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}},
        {"IPX", 0x8137, 64, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8}},
        {"AppleTalk ARP", 0x80F3, 46, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8}},
        {"802.3 length 1500", 1500, 1500, {}},
        {"802.3 short", 20, 46, {}},
    };
    // IPv4 gets a SNAP header ending 0x00, IPX and AppleTalk ARP one ending 0xF8, and the two
    // 802.3 cases get none.
    for (const Case& c : cases) {
        // Waits until the previous frame has left and nothing is queued, so LastTransmitBuffer
        // holds this case's frame.
        RunUntil([&] { return A()->TxInFlight == 0 && A()->SendQueueCount == 0; }, 100'000);
        wifi::Ethernet e = Frame(c.type, c.payload);
        Bytes frame = wifi::BuildEthernet(e);
        Send(e);
        auto d = LastTransmitBuffer();
        // The whole transmit buffer comes back, at least 1660 bytes.
        ASSERT_GE(d.size(), 1660u) << c.name;
        // The descriptor word at 12 is 0x0006 for these data frames; compare 0x0086 for EAPOL.
        EXPECT_EQ(Little(d, 12), 0x0006) << c.name;
        // Offsets 46 to 57 hold the destination and source, copied from frame bytes 0 to 11. The
        // first 12 descriptor bytes must be zero.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(d[46 + i], frame[i]) << c.name << " address byte " << i;
        for (int i = 0; i < 12; ++i) EXPECT_EQ(d[i], 0) << c.name << " status";
        if (c.snap.empty()) {
            // 802.3 frames keep their own length field and data as given. "802.3 short" has length
            // 20 but 46 payload bytes, and all 46 are copied.
            EXPECT_EQ(BigEndian(d, 58), c.type) << c.name << ": the frame's own length field";
            EXPECT_TRUE(std::equal(frame.begin() + 14, frame.end(), d.begin() + 60)) << c.name;
        } else {
            // For SNAP frames the length counts 6 SNAP bytes, the 2-byte type and the payload,
            // which is frame.size() - 6. For example, the 100-byte IPv4 frame of 114 bytes gives
            // 108.
            EXPECT_EQ(BigEndian(d, 58), frame.size() - 6) << c.name;
            EXPECT_TRUE(std::equal(c.snap.begin(), c.snap.end(), d.begin() + 60)) << c.name;
            // The frame from byte 12, its type, lands right after the 6 SNAP bytes at offset 66.
            EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), d.begin() + 66)) << c.name;
        }
    }
    // Lets the last frame finish before teardown.
    RunFor(100'000);
}

TEST_F(TransmitTest, HostEncryptionCarriesIvAndIcv) {
    StartConnected(Wep40());
    struct Case {
        std::uint16_t type;
        std::size_t payload;
        std::size_t n;  // bytes after the descriptor
    } cases[] = {{0x0800, 200, 214 + 2}, {60, 60, 74 - 6}};
    // n includes 4 IV and 4 ICV bytes. A 214-byte IPv4 frame gives 200 payload + 8 SNAP/type + 8 =
    // 216 = 214 + 2. A 74-byte 802.3 frame gives 60 data + 8 = 68 = 74 - 6.
    for (const Case& c : cases) {
        RunUntil([&] { return A()->TxInFlight == 0 && A()->SendQueueCount == 0; }, 100'000);
        wifi::Ethernet e = Frame(c.type, c.payload);
        Bytes frame = wifi::BuildEthernet(e);
        Send(e);
        auto d = LastTransmitBuffer();
        EXPECT_EQ(Little(d, 12), 0x0006);
        EXPECT_EQ(BigEndian(d, 58), c.n) << "type " << c.type;
        Bytes body(d.begin() + 60, d.begin() + 60 + static_cast<std::ptrdiff_t>(c.n));
        // DefaultKeyId 255 (unset) puts key index 3 in the IV header while the
        // key itself comes from slot 0: a peer must hold that key at index 3.
        EXPECT_EQ(body[3], 0xC0) << "key byte of DefaultKeyId 255";
        // The top two bits of the fourth IV byte are the key index (0xC0 >> 6 = 3). Decrypting
        // with only key 3 present therefore also proves the IV names index 3.
        std::array<Bytes, 4> keys;
        keys[3] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
        auto plain = wifi::WepDecrypt(keys, body);
        ASSERT_TRUE(plain.has_value()) << "the ICV must check out with an independent WEP";
        // Types above 1500 are Ethernet II and expected behind a SNAP header. Values of 1500 or
        // less are lengths, and the frame body follows unchanged.
        Bytes expected = c.type > 1500 ? wifi::Encapsulate(c.type, e.payload) : Bytes(frame.begin() + 14, frame.end());
        EXPECT_EQ(*plain, expected) << "type " << c.type;
    }
    RunFor(100'000);
}

TEST_F(TransmitTest, EapolGoesOutInTheClearWhileWepIsOn) {
    air::AccessPoint& peer = StartConnected(Wep40());
    struct Case {
        std::uint8_t packet_type;
        USHORT eapol_state;
    } cases[] = {{0 /* EAP packet */, 0}, {1 /* EAPOL-Start */, 1}, {2 /* Logoff */, 1}};
    // An EAP packet leaves EapolState at 0, EAPOL-Start sets 1, and Logoff leaves it at 1.
    for (const Case& c : cases) {
        RunUntil([&] { return A()->TxInFlight == 0 && A()->SendQueueCount == 0; }, 100'000);
        wifi::Ethernet e = Frame(0x888E, 4);
        e.payload = {0x01, c.packet_type, 0x00, 0x00};
        Send(e);
        auto d = LastTransmitBuffer();
        // 0x0086 here, where ordinary frames carry 0x0006.
        EXPECT_EQ(Little(d, 12), 0x0086);
        // The 18-byte frame gives 8 SNAP/type bytes + 4 EAPOL bytes = 12, with no IV or ICV.
        EXPECT_EQ(BigEndian(d, 58), 18 - 6);
        EXPECT_EQ(d[60], 0xAA) << "no IV header";
        EXPECT_EQ(A()->EapolState, c.eapol_state) << "packet type " << int(c.packet_type);
    }
    RunFor(100'000);
    std::size_t clear = 0;
    for (const auto& r : peer.Received()) clear += r.type == 0x888E ? 1 : 0;
    EXPECT_EQ(clear, 3u) << "the access point got all three in the clear";
}

TEST_F(TransmitTest, AtMostThreeBuffersAndOneFrameFromTheSendHandler) {
    air::AccessPoint& ap = StartConnected();
    // With held transmissions no buffer comes back, so transmits stop at the number of buffers.
    card_->faults().hold_transmissions = true;
    std::size_t before = Transmits();
    std::vector<host::Bytes> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(wifi::BuildEthernet(Frame(0x0800, 60, static_cast<std::uint8_t>(i))));
    auto ids = host_->Send(adapter_, frames);
    EXPECT_EQ(Transmits() - before, 1u) << "the send handler starts one frame at most";
    // All five packets are pending, even the one the send handler started.
    for (auto id : ids) EXPECT_EQ(host_->PacketStatusField(id), NDIS_STATUS_PENDING);
    Nudge(ap);  // an event loop run pumps the queue
    EXPECT_EQ(Transmits() - before, 3u) << "three buffers, all busy";
    // Five sent, three started, two queued.
    EXPECT_EQ(A()->SendQueueCount, 2u);
    EXPECT_TRUE(host_->Packet(ids[0]).completed) << "a packet the controller took is completed at once";
    EXPECT_FALSE(host_->Packet(ids[3]).completed);
    card_->faults().hold_transmissions = false;
    // Clearing the flag alone does not free the held frames; ReleaseHeldTransmissions lets them
    // finish.
    card_->ReleaseHeldTransmissions();
    ASSERT_TRUE(RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 500'000));
    EXPECT_EQ(Transmits() - before, 5u);
    for (auto id : ids) EXPECT_EQ(host_->Packet(id).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
    std::size_t got = 0;
    for (const auto& r : ap.Received()) got += r.type == 0x0800 ? 1 : 0;
    EXPECT_EQ(got, 5u);
}

TEST_F(TransmitTest, AtMostFourFramesInFlight) {
    StartConnected();
    card_->faults().hold_tx_status = true;  // buffers come back, the results do not
    std::size_t before = Transmits();
    std::vector<host::Bytes> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(wifi::BuildEthernet(Frame(0x0800, 60, static_cast<std::uint8_t>(i))));
    host_->Send(adapter_, frames);
    RunFor(50'000);
    // Four in flight out of six leaves two queued, even though buffers keep coming back.
    EXPECT_EQ(Transmits() - before, 4u);
    EXPECT_EQ(A()->TxInFlight, 4u);
    EXPECT_EQ(A()->SendQueueCount, 2u);
    card_->faults().hold_tx_status = false;
    card_->ReleaseHeldTransmissions();
    ASSERT_TRUE(RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 500'000));
    EXPECT_EQ(Transmits() - before, 6u);
    RunFor(50'000);
    // Once the held results arrive, TxInFlight drops back to 0.
    EXPECT_EQ(A()->TxInFlight, 0u);
}

TEST_F(TransmitTest, AllocationEventReturnsEveryBufferSentBeforeTheNamedOne) {
    air::AccessPoint& ap = StartConnected();
    card_->faults().hold_transmissions = true;
    std::vector<host::Bytes> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(wifi::BuildEthernet(Frame(0x0800, 60, static_cast<std::uint8_t>(i))));
    host_->Send(adapter_, frames);
    Nudge(ap);
    auto fids = card_->TransmittedFids();
    ASSERT_GE(fids.size(), 3u);
    // The three frame ids most recently handed to the controller, oldest first.
    std::vector<std::uint16_t> busy(fids.end() - 3, fids.end());
    EXPECT_EQ(A()->TxFreeCount, 0);
    // The controller hands back the second busy buffer: the first comes with
    // it. Three frames are still in flight, so the pump sends one more (the
    // fourth in flight) in the first returned buffer, and the other waits.
    card_->RaiseAllocEvent(busy[1]);
    // The second returned buffer heads the free list, and one frame still waits in the queue.
    RunFor(10'000);
    auto after = card_->TransmittedFids();
    ASSERT_EQ(after.size(), fids.size() + 1);
    EXPECT_EQ(after.back(), busy[0]);
    EXPECT_EQ(A()->TxFreeCount, 1) << "the second returned buffer is free";
    EXPECT_EQ(reinterpret_cast<PTX_BUFFER_ENTRY>(A()->TxFreeList.Flink)->FrameId, busy[1]);
    EXPECT_EQ(A()->TxInFlight, 4u);
    EXPECT_EQ(A()->SendQueueCount, 1u);
    card_->faults().hold_transmissions = false;
    card_->ReleaseHeldTransmissions();
    RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 500'000);
    RunFor(50'000);
}

// The path fault makes the first Send fail to hand its frame to the controller. The packet stays
// queued and uncompleted.
TEST_F(TransmitTest, FailedPathWriteLeavesThePacketAtTheHeadForTheNextPump) {
    air::AccessPoint& ap = StartConnected();
    card_->faults().path_busy_forever[1] = true;
    ULONG bytes = A()->BytesSent;
    auto first = Send(Frame(0x0800, 60, 0x11));
    EXPECT_FALSE(host_->Packet(first).completed);
    EXPECT_EQ(A()->SendQueueCount, 1u);
    // One error is counted for the failed attempt. BytesSent grows only when the controller takes
    // the frame.
    EXPECT_EQ(A()->SendErrors, 1u);
    EXPECT_EQ(A()->BytesSent, bytes) << "counted when the controller takes it, not at each attempt";
    // All three buffers are free, including the one taken for the failed attempt.
    EXPECT_EQ(A()->TxFreeCount, 3) << "the buffer went back to the free list";
    card_->faults().path_busy_forever[1] = false;
    // The second Send pumps again. The first packet, still at the head, goes before it.
    auto second = Send(Frame(0x0800, 60, 0x22));
    ASSERT_TRUE(RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 500'000));
    EXPECT_EQ(host_->Packet(first).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host_->Packet(second).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
    std::vector<std::uint8_t> order;
    for (const auto& r : ap.Received()) {
        if (r.type == 0x0800) order.push_back(r.payload[0]);
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0x11, 0x22})) << "sent in queue order";
}

// A transmit command that never reports its completion: the controller sends
// the frame but the driver sees a time-out. The packet is failed after a few
// attempts instead of being written and sent again on every pump, the
// packets behind it go on, and once the controller answers again packets are
// sent once each. (A driver that never lets go sends the first frame again
// and again until the fault ends at 3 s, and then completes it as sent.)
TEST_F(TransmitTest, APacketTheControllerNeverConfirmsFailsAfterAFewAttempts) {
    air::AccessPoint& ap = StartConnected();
    // The fault withholds the command event for the listed code and is cleared 3,000,000 units
    // from now.
    card_->faults().no_cmd_event_for.insert(0x010B);
    scheduler_.At(scheduler_.Now() + 3'000'000, [&] { card_->faults().no_cmd_event_for.clear(); });
    auto first = Send(Frame(0x0800, 60, 0x11));
    auto second = Send(Frame(0x0800, 60, 0x22));
    // Both packets complete within 2,000,000 units, while the fault is still on, and both as
    // failures.
    ASSERT_TRUE(RunUntil([&] { return host_->Packet(second).completed; }, 2'000'000));
    EXPECT_EQ(host_->Packet(first).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(host_->Packet(first).completions, 1u);
    EXPECT_EQ(host_->Packet(second).status, NDIS_STATUS_FAILURE);
    // Runs past the 3,000,000 mark, so the fault has ended.
    RunFor(3'000'000);
    // Counts frames of type 0x0800 the access point received with the given first payload byte.
    auto copies = [&](std::uint8_t fill) {
        std::size_t n = 0;
        for (const auto& r : ap.Received()) n += (r.type == 0x0800 && r.payload[0] == fill) ? 1 : 0;
        return n;
    };
    EXPECT_LE(copies(0x11), 3u) << "a few attempts, not one per pump";
    EXPECT_GE(copies(0x11), 1u);
    // The controller answers again: the next packet goes once, and succeeds.
    auto third = Send(Frame(0x0800, 60, 0x33));
    // With the controller answering again, the next packet is sent once and succeeds.
    ASSERT_TRUE(RunUntil([&] { return host_->Packet(third).completed; }, 500'000));
    EXPECT_EQ(host_->Packet(third).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
    EXPECT_EQ(copies(0x33), 1u);
    EXPECT_EQ(host_->OutstandingPackets(adapter_), 0u);
}

TEST_F(TransmitTest, PacketsThatCanNeverBeSentFailWithoutHoldingUpTheRest) {
    air::AccessPoint& ap = StartConnected();
    // Too long for Ethernet, in three buffers; then one with no buffers; then a good one.
    host::Bytes jumbo = wifi::BuildEthernet(Frame(0x0800, 1515 - 14));
    // 1515 - 14 = 1501 payload bytes make a 1515-byte frame, one over the 1514 maximum. It is
    // passed in buffers of 500, 500 and 515.
    auto jumbo_id = host_->Send(adapter_, {jumbo}, {{500, 500, 515}})[0];
    // This packet has no buffers at all.
    auto empty_id = host_->SendEmptyPacket(adapter_);
    auto good = Send(Frame(0x0800, 60, 0x33));
    EXPECT_EQ(host_->Packet(jumbo_id).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(host_->Packet(empty_id).status, NDIS_STATUS_FAILURE);
    ASSERT_TRUE(RunUntil([&] { return host_->Packet(good).completed; }, 500'000));
    EXPECT_EQ(host_->Packet(good).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
    std::size_t got = 0;
    for (const auto& r : ap.Received()) got += r.type == 0x0800 ? 1 : 0;
    // Only the good frame reached the access point.
    EXPECT_EQ(got, 1u);
    // A frame of exactly 1514 bytes still goes.
    auto max = Send(Frame(0x0800, 1500));
    // 1500 payload + 14 header = 1514, the largest frame that goes.
    ASSERT_TRUE(RunUntil([&] { return host_->Packet(max).completed; }, 500'000));
    EXPECT_EQ(host_->Packet(max).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
    EXPECT_EQ(ap.Received().back().payload.size(), 1500u);
}

TEST_F(TransmitTest, PacketsShorterThanAnEthernetHeaderFailOnceAndDoNotWedgeTheQueue) {
    air::AccessPoint& ap = StartConnected();
    struct Case {
        const char* name;
        host::Bytes frame;
        std::vector<UINT> chunks;
    } cases[] = {
        {"13 bytes", host::Bytes(13, 0x66), {}},
        {"13 bytes in two buffers", host::Bytes(13, 0x66), {6, 7}},
        {"two empty buffers", {}, {0, 0}},
    };
    // Both 13-byte cases are one byte short of the 14-byte header. fill advances by 2 per case, so
    // each case's pair of good frames is told apart in the access point's list.
    std::uint8_t fill = 0x70;
    for (const Case& c : cases) {
        RunUntil([&] { return A()->TxInFlight == 0 && A()->SendQueueCount == 0; }, 100'000);
        ULONG errors = A()->SendErrors;
        ULONG bytes = A()->BytesSent;
        auto bad = host_->Send(adapter_, {c.frame}, {c.chunks})[0];
        EXPECT_EQ(host_->Packet(bad).status, NDIS_STATUS_FAILURE) << c.name << ": failed at once";
        EXPECT_EQ(A()->SendErrors, errors + 1) << c.name;
        EXPECT_EQ(A()->BytesSent, bytes) << c.name << ": nothing was handed to the controller";
        // The packets behind it go out as usual, and later pumps do not count it again.
        auto good = Send(Frame(0x0800, 60, fill));
        auto next = Send(Frame(0x0800, 60, static_cast<std::uint8_t>(fill + 1)));
        ASSERT_TRUE(RunUntil([&] { return host_->Packet(good).completed && host_->Packet(next).completed; }, 500'000))
            << c.name;
        EXPECT_EQ(host_->Packet(good).status, NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(host_->Packet(next).status, NDIS_STATUS_SUCCESS) << c.name;
        RunFor(50'000);
        EXPECT_EQ(A()->SendErrors, errors + 1) << c.name;
        // Each good frame is 60 + 14 = 74 bytes, two per case. The bad packet added nothing.
        EXPECT_EQ(A()->BytesSent, bytes + 2 * 74) << c.name;
        std::vector<std::uint8_t> order;
        for (const auto& r : ap.Received()) {
            if (r.type == 0x0800 && !r.payload.empty()) order.push_back(r.payload[0]);
        }
        ASSERT_GE(order.size(), 2u) << c.name;
        // The last two frames the access point received are this case's, in send order.
        EXPECT_EQ(order[order.size() - 2], fill) << c.name;
        EXPECT_EQ(order.back(), fill + 1) << c.name;
        fill = static_cast<std::uint8_t>(fill + 2);
    }
    // The shortest frame that can be sent, a bare Ethernet header, still goes.
    host::Bytes header = wifi::BuildEthernet(Frame(0x0800, 0));
    // A payload of 0 leaves only the 14-byte header.
    ASSERT_EQ(header.size(), 14u);
    auto bare = host_->Send(adapter_, {header})[0];
    ASSERT_TRUE(RunUntil([&] { return host_->Packet(bare).completed; }, 500'000));
    EXPECT_EQ(host_->Packet(bare).status, NDIS_STATUS_SUCCESS);
    RunFor(50'000);
}

TEST_F(TransmitTest, WhenNothingCanBeSentPacketsCompleteAtOnce) {
    StartConnected();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        NDIS_STATUS status;
        bool mask_rewritten;
    } cases[] = {
        {"medium disconnected", [&] { A()->MediaDisconnected = 1; }, NDIS_STATUS_SUCCESS, true},
        {"monitor mode", [&] { A()->MonitorMode = 1; }, NDIS_STATUS_FAILURE, true},
        {"card gone", [&] { card_->PokeSwSupport0(0); }, NDIS_STATUS_FAILURE, false},
    };
    // A disconnected medium completes packets as sent; monitor mode and a missing card fail them.
    // Writing 0 where CARD_SIGNATURE otherwise sits makes the card look gone, and then no
    // interrupt mask is written.
    for (const Case& c : cases) {
        c.arrange();
        std::size_t before = Transmits();
        std::size_t mark = Mark();
        auto ids = host_->Send(adapter_, {wifi::BuildEthernet(Frame(0x0800, 60)), wifi::BuildEthernet(Frame(0x0800, 60))});
        for (auto id : ids) EXPECT_EQ(host_->Packet(id).status, c.status) << c.name;
        EXPECT_EQ(Transmits(), before) << c.name;
        // Writes to REG_INT_ENABLE since the mark. Where rewritten, they are 0 and then
        // INT_ENABLE_MASK.
        auto masks = Since(mark).WritesTo(REG_INT_ENABLE);
        if (c.mask_rewritten) {
            EXPECT_EQ(masks, (std::vector<std::uint16_t>{0, INT_ENABLE_MASK})) << c.name;
        } else {
            EXPECT_TRUE(masks.empty()) << c.name;
        }
        // Restores every condition before the next case.
        A()->MediaDisconnected = 0;
        A()->MonitorMode = 0;
        card_->PokeSwSupport0(CARD_SIGNATURE);
    }
}

TEST_F(TransmitTest, SendingFromInsideAReceiveIndicationOnlyQueues) {
    air::AccessPoint& ap = StartConnected();
    // Starts at 99, so the check fails if the handler never ran.
    std::size_t queued_during = 99;
    std::size_t transmits_during = 0;
    host_->SetReceiveHandler(adapter_, [&](host::ReceiveContext& rc) {
        std::size_t before = Transmits();
        rc.Send({wifi::BuildEthernet(Frame(0x0800, 60, 0x44))});
        transmits_during = Transmits() - before;
        // The packet sent inside the indication is only queued, with no transmit started.
        queued_during = A()->SendQueueCount;
    });
    Nudge(ap);
    host_->SetReceiveHandler(adapter_, nullptr);
    EXPECT_EQ(transmits_during, 0u);
    EXPECT_EQ(queued_during, 1u);
    ASSERT_TRUE(RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 200'000));
    RunFor(50'000);
    EXPECT_EQ(ap.Received().back().payload[0], 0x44) << "it went out with the event loop's pump";
}

TEST_F(TransmitTest, CountersFollowTheControllersResults) {
    StartConnected();
    ULONG ok = A()->FramesSentOk;
    // The next two transmissions fail, and the third of the three sends succeeds.
    card_->faults().fail_transmissions = 2;
    for (int i = 0; i < 3; ++i) Send(Frame(0x0800, 100));
    RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0 && A()->TxInFlight == 0; }, 500'000);
    EXPECT_EQ(A()->FramesSentOk - ok, 1u);
    EXPECT_EQ(A()->SendErrors, 2u) << "two EV_TX_EXC";
    // BytesSent must stay a multiple of the 114-byte frame (100 + 14).
    EXPECT_EQ(A()->BytesSent % 114, 0u);
}

}  // namespace
