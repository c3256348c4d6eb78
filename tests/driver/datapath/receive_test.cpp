// The receive path: frames from the air or crafted descriptors, through the
// event loop, to the protocol's receive handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/datapath/datapath.h"
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;
using wifi::Bytes;

// The 40-bit WEP key shared by both fixtures in this file. ReceiveTest::Connect gives it to the
// access point as key 0. The first ten hex digits of the DefaultKeys text spell the same five
// bytes, so driver slot 0 and the peer agree. The tests that build ciphertext by hand encrypt with
// it directly.
const Bytes kKey40 = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

// Each test connects first, then makes the access point send frames or injects a receive buffer
// into the controller. It then checks what the host saw through Indicated, the indication list and
// the adapter's counters.
class ReceiveTest : public World {
  protected:
    // Connected to an access point; with `wep` both sides use host WEP with kKey40 at index 0.
    air::AccessPoint& Connect(bool wep = false) {
        air::PeerConfig ap;
        if (wep) {
            // The DefaultKeys text is four 10-digit hex keys in slot order, and DefaultKeyId 0
            // picks the slot holding kKey40.
            registry_.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0).SetText("DefaultKeys", "0A1B2C3D4E" "1111111111" "2222222222" "3333333333");
            ap.privacy = true;
            ap.keys[0] = kKey40;
        }
        ap_ = &StartConnected(ap);
        // Association traffic is indicated too. Clearing it here makes each test's counts start
        // from zero.
        host_->ClearIndications(adapter_);
        return *ap_;
    }
    // Payload bytes count up from fill and wrap at 256, so a shift, gap or padding in the
    // indicated payload shows up in a byte-wise comparison.
    wifi::Ethernet ToUs(std::uint16_t type, std::size_t payload, std::uint8_t fill = 0x30) {
        wifi::Ethernet e;
        e.destination = StationMac();
        e.source = ap_->config().address;
        e.type = type;
        for (std::size_t i = 0; i < payload; ++i) e.payload.push_back(static_cast<std::uint8_t>(fill + i));
        return e;
    }
    // A data frame from the access point with this body, as it would be on the air.
    Bytes FromAp(const Bytes& body, std::uint16_t extra_flags = 0, std::uint16_t sequence_control = 0x0100) {
        wifi::Header h;
        // This is a FromDs data frame: addr1 is the station, and addr2 and addr3 are the access
        // point. The default sequence control 0x0100 is sequence 16, fragment 0 (0x0100 >> 4 = 16,
        // low four bits 0). extra_flags ORs in kProtected or kMoreFragments.
        h.frame_control = static_cast<std::uint16_t>(wifi::FrameControl(wifi::kTypeData, 0, wifi::kFromDs) | extra_flags);
        h.addr1 = StationMac();
        h.addr2 = ap_->config().address;
        h.addr3 = ap_->config().address;
        h.sequence_control = sequence_control;
        return wifi::Build(h, body);
    }
    std::size_t Indications() const { return Indicated().size(); }
    // Each test waits this long in simulated time after sending before it looks at indications.
    void Settle() { RunFor(20'000); }
    // Counts reads of REG_DATA0 made after the given Mark, which is how much of an injected
    // receive buffer the driver pulled from the controller.
    std::size_t DataReads(std::size_t mark) const { return Since(mark).Reads(REG_DATA0); }

    air::AccessPoint* ap_ = nullptr;
};

TEST_F(ReceiveTest, SnapHeadersBecomeEthernetTypes) {
    Connect();
    Bytes payload(60, 0x77);
    struct Case {
        const char* name;
        Bytes body;
        std::uint16_t type;    // indicated type or length
        std::size_t length;    // indicated payload bytes
        bool keeps_snap;
    } cases[] = {
        {"RFC 1042, IPv4", wifi::Encapsulate(0x0800, payload), 0x0800, 60, false},
        {"RFC 1042, IPX stays 802.3", [&] { Bytes b = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x81, 0x37}; b.insert(b.end(), payload.begin(), payload.end()); return b; }(),
         68, 68, true},
        {"bridge tunnel, IPv4", [&] { Bytes b = {0xAA, 0xAA, 0x03, 0, 0, 0xF8, 0x08, 0x00}; b.insert(b.end(), payload.begin(), payload.end()); return b; }(),
         0x0800, 60, false},
        {"bridge tunnel, IPX", wifi::Encapsulate(0x8137, payload), 0x8137, 60, false},
        {"plain LLC", Bytes(70, 0x42), 70, 70, false},
    };
    // Indications are cleared for each case, so frames.size() counts only this body's frame.
    // Worked example: the IPX body behind an RFC 1042 header is indicated as 802.3 with length 68
    // (8 header bytes + 60 payload), with the header kept at the front. The 70-byte plain LLC body
    // becomes length 70. The other three lose their 8-byte header and report 60 bytes under their
    // own type.
    for (const Case& c : cases) {
        host_->ClearIndications(adapter_);
        ap_->SendRaw(FromAp(c.body));
        Settle();
        auto frames = Indicated();
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].type, c.type) << c.name;
        EXPECT_EQ(frames[0].destination, StationMac()) << c.name;
        EXPECT_EQ(frames[0].source, ap_->config().address) << c.name;
        EXPECT_EQ(frames[0].payload.size(), c.length) << c.name;
        if (c.keeps_snap) {
            EXPECT_EQ(frames[0].payload[0], 0xAA) << c.name;
        }
    }
}

TEST_F(ReceiveTest, ShortPayloadIsPaddedToTheEthernetMinimum) {
    Connect();
    // The sizes straddle the 46-byte Ethernet minimum. 20 and 45 must come back padded with zeros
    // to 46, while 46 and 47 come back unchanged.
    for (std::size_t size : {20, 45, 46, 47}) {
        host_->ClearIndications(adapter_);
        wifi::Ethernet e = ToUs(0x0800, size);
        ap_->SendEthernet(e);
        Settle();
        auto frames = Indicated();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].payload.size(), std::max<std::size_t>(size, 46)) << size;
        EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(), frames[0].payload.begin())) << size;
        for (std::size_t i = size; i < 46; ++i) EXPECT_EQ(frames[0].payload[i], 0) << size << " at " << i;
    }
    // BytesReceived counts the padded payload plus the 14-byte header. That is 46 + 14 = 60 for
    // sizes 20, 45 and 46, and 47 + 14 = 61 for size 47.
    EXPECT_EQ(A()->FramesReceivedOk, 4u);
    EXPECT_EQ(A()->BytesReceived, 60u + 60 + 60 + 61);
}

TEST_F(ReceiveTest, DataLengthsOutsideTheBufferAreDroppedUnread) {
    Connect();
    struct Case {
        std::uint16_t data_length;
        bool indicated;
    } cases[] = {{0, false}, {2305, false}, {2304, false}, {1601, false}, {1600, true}};
    // Only a data length of 1600 is indicated. 0, 1601, 2304 and 2305 are all dropped.
    for (const Case& c : cases) {
        host_->ClearIndications(adapter_);
        // The descriptor is 60 bytes long. Data bytes are appended only in the case whose length
        // is accepted.
        std::vector<std::uint8_t> buffer(60 + (c.indicated ? c.data_length : 0), 0);
        // Bytes 44 and 45 of the descriptor hold the data length, low byte first. For example,
        // 1600 = 0x0640 is written as 0x40, 0x06.
        buffer[44] = static_cast<std::uint8_t>(c.data_length & 0xFF);
        buffer[45] = static_cast<std::uint8_t>(c.data_length >> 8);
        std::size_t mark = Mark();
        card_->InjectReceiveBuffer(buffer);
        Settle();
        EXPECT_EQ(Indications(), c.indicated ? 1u : 0u) << c.data_length;
        if (!c.indicated) {
            EXPECT_EQ(DataReads(mark), 30u) << c.data_length << ": only the descriptor is read";
        }
        // This is checked for every case, indicated or dropped, so a drop path that returns
        // without acknowledging would leave EV_RX set.
        EXPECT_EQ(card_->EventStatus() & EV_RX, 0) << "acknowledged either way";
    }
}

TEST_F(ReceiveTest, HostDecryptionChecksTheIcv) {
    // The first frame goes through the access point's own WEP and must decrypt to the same payload
    // on our side.
    Connect(true);
    wifi::Ethernet e = ToUs(0x0800, 100);
    ap_->SendEthernet(e);
    Settle();
    auto frames = Indicated();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, e.payload);
    // The same frame with one ciphertext bit flipped is dropped.
    Bytes body = wifi::WepEncrypt(kKey40, 0x000777, 0, wifi::Encapsulate(0x0800, e.payload));
    // IV 0x000777 with key index 0 over the encapsulated IPv4 payload. Flipping one ciphertext bit
    // flips the same plaintext bit after decryption, so the CRC-based ICV no longer matches.
    body[30] ^= 0x04;
    ULONG before = A()->FramesReceivedOk;
    ap_->SendRaw(FromAp(body, wifi::kProtected));
    Settle();
    // Nothing was cleared, so the first frame is still counted. A count of 1 means the tampered
    // frame added no indication, and the unchanged FramesReceivedOk shows it was not counted as
    // received either.
    EXPECT_EQ(Indications(), 1u);
    EXPECT_EQ(A()->FramesReceivedOk, before);
}

TEST_F(ReceiveTest, ProtectedFragmentsAreReassembledInTheHost) {
    Connect(true);
    struct Case {
        const char* name;
        wifi::Ethernet frame;
        // Fragment size in bytes handed to SendFragmented. For the 802.3 case the type field 250
        // is itself the payload length.
        std::size_t fragment;
    } cases[] = {
        {"IPv4 in three fragments", ToUs(0x0800, 300), 110},
        {"802.3 in three fragments", ToUs(250, 250), 100},
    };
    // The frames are sent protected, so the host must decrypt and join every fragment before the
    // single indication.
    for (const Case& c : cases) {
        host_->ClearIndications(adapter_);
        ap_->SendFragmented(c.frame, c.fragment);
        Settle();
        auto frames = Indicated();
        ASSERT_EQ(frames.size(), 1u) << c.name << ": indicated once";
        EXPECT_EQ(frames[0].type, c.frame.type) << c.name << ": the length of an 802.3 frame is its reassembled length";
        EXPECT_EQ(frames[0].payload, c.frame.payload) << c.name;
    }
}

TEST_F(ReceiveTest, OrphanAndOversizedFragmentsAreDropped) {
    Connect(true);
    // Builds one protected fragment with IV 0x000900 plus the fragment number, giving each
    // fragment its own IV. Sequence control packs sequence << 4 | number; for example, sequence 41
    // fragment 2 gives 0x290 | 2 = 0x292.
    auto fragment = [&](const Bytes& plain, std::uint16_t number, bool more, std::uint16_t sequence) {
        Bytes body = wifi::WepEncrypt(kKey40, 0x000900u + number, 0, plain);
        std::uint16_t flags = static_cast<std::uint16_t>(wifi::kProtected | (more ? wifi::kMoreFragments : 0));
        return FromAp(body, flags, static_cast<std::uint16_t>(sequence << 4 | number));
    };
    // A continuation fragment with no first fragment before it.
    ap_->SendRaw(fragment(Bytes(100, 1), 1, false, 40));
    Settle();
    EXPECT_EQ(Indications(), 0u);
    // A frame that would outgrow the receive buffer is abandoned.
    Bytes first = wifi::Encapsulate(0x0800, Bytes(792, 2));
    // Sequence 41 carries 792 + 800 + 800 payload bytes plus the encapsulation header across three
    // fragments, far beyond the 1600-byte length accepted in
    // DataLengthsOutsideTheBufferAreDroppedUnread.
    ap_->SendRaw(fragment(first, 0, true, 41));
    ap_->SendRaw(fragment(Bytes(800, 3), 1, true, 41));
    ap_->SendRaw(fragment(Bytes(800, 4), 2, false, 41));
    Settle();
    EXPECT_EQ(Indications(), 0u);
    // ReassemblyActive is back at 0, so the abandoned collection is not left open to swallow the
    // next frame.
    EXPECT_EQ(A()->ReassemblyActive, 0);
    // Ordinary traffic goes on afterwards.
    ap_->SendEthernet(ToUs(0x0800, 64));
    Settle();
    EXPECT_EQ(Indications(), 1u);
}

// Host-decrypted fragments handed up by a controller exactly as given, so
// that any sequence number, fragment number and transmitter can be offered.
class ReassemblyTest : public World {
  protected:
    // kAp transmits the well-formed trains. kStranger differs only in its last byte and is used
    // for the wrong-sender case.
    const wifi::Mac kAp = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    const wifi::Mac kStranger = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x77};

    // Host WEP with slot 0 holding kKey40, as in ReceiveTest::Connect. Start() is used instead of
    // connecting, and fragments go straight into the controller.
    void StartWithHostWep() {
        registry_.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0).SetText("DefaultKeys", "0A1B2C3D4E" "1111111111" "2222222222" "3333333333");
        // ASSERT inside a void helper only returns from the helper, so a failed start does not
        // stop the calling test by itself.
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    }
    // Bytes count up from fill and wrap at 256. This serves both to build the fragments and as the
    // expected indicated payload.
    static Bytes Payload(std::size_t payload, std::uint8_t fill) {
        Bytes p(payload);
        for (std::size_t i = 0; i < payload; ++i) p[i] = static_cast<std::uint8_t>(fill + i);
        return p;
    }
    // The plain bodies of an IPv4 frame of `payload` bytes cut into `size`-byte fragments.
    static std::vector<Bytes> Cut(std::size_t payload, std::uint8_t fill, std::size_t size) {
        // The last piece holds the remainder. For example, Cut(300, 0x10, 110) yields three
        // pieces, Cut(300, 0x10, 100) four and Cut(300, 0x80, 200) two, as the tests assert.
        Bytes whole = wifi::Encapsulate(0x0800, Payload(payload, fill));
        std::vector<Bytes> parts;
        // Each piece covers [at, min(whole.size(), at + size)).
        for (std::size_t at = 0; at < whole.size(); at += size) {
            parts.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                               whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), at + size)));
        }
        return parts;
    }
    // One protected fragment from `sender` to `station`, encrypted with the first key.
    std::vector<std::uint8_t> Fragment(const wifi::Mac& station, const wifi::Mac& sender, std::uint16_t sequence,
                                       std::uint16_t number, bool more, const Bytes& plain) {
        wifi::Header h;
        h.frame_control = wifi::FrameControl(wifi::kTypeData, 0,
                                             static_cast<std::uint16_t>(wifi::kFromDs | wifi::kProtected |
                                                                        (more ? wifi::kMoreFragments : 0)));
        h.addr1 = station;
        h.addr2 = sender;
        h.addr3 = sender;
        h.sequence_control = static_cast<std::uint16_t>(sequence << 4 | number);
        // The IV is 0x000A00 + sequence * 16 + number, distinct for every (sequence, fragment)
        // pair with number below 16. For example, sequence 10 fragment 2 gives 0xA00 + 160 + 2 =
        // 0xAA2.
        Bytes body = wifi::WepEncrypt(kKey40, 0x000A00u + sequence * 16u + number, 0, plain);
        // ReceiveBuffer lays out the header and ciphertext as the controller's receive buffer,
        // ready for InjectReceiveBuffer.
        return mirel_test::ReceiveBuffer(h, body);
    }
    void Offer(card::Controller& card, std::vector<std::uint8_t> buffer) {
        card.InjectReceiveBuffer(std::move(buffer));
        // Simulated time passes after every injection, so buffers reach the driver one at a time
        // and in the order Offer is called.
        RunFor(5000);
    }

    // Only TwoAdaptersReassembleSideBySide creates this. The fixture holds it so the controller
    // lives as long as the test that uses it.
    std::unique_ptr<card::Controller> second_card_;
};

// Each case offers a broken train and expects no indication. It then offers a good train from kAp,
// which must still be reassembled, so a broken train may neither splice foreign data nor leave
// reassembly stuck.
TEST_F(ReassemblyTest, OnlyTheNextFragmentOfTheSameFrameFromTheSameSenderContinuesIt) {
    StartWithHostWep();
    const std::vector<Bytes> x = Cut(300, 0x10, 110);  // fragments 0, 1, 2
    const std::vector<Bytes> y = Cut(300, 0x90, 110);  // another frame, cut alike
    ASSERT_EQ(x.size(), 3u);
    struct Piece {
        const wifi::Mac* sender;
        std::uint16_t sequence, number;
        const Bytes* plain;
        bool more;
    };
    // Pointers let each Piece name either sender.
    const wifi::Mac* ap = &kAp;
    const wifi::Mac* stranger = &kStranger;
    struct Case {
        const char* name;
        std::vector<Piece> train;
    } cases[] = {
        {"fragment 1 missing", {{ap, 10, 0, &x[0], true}, {ap, 10, 2, &x[2], false}}},
        {"fragment 1 twice", {{ap, 11, 0, &x[0], true}, {ap, 11, 1, &x[1], true}, {ap, 11, 1, &x[1], true},
                              {ap, 11, 2, &x[2], false}}},
        {"fragment 1 of another frame", {{ap, 12, 0, &x[0], true}, {ap, 13, 1, &y[1], true}, {ap, 12, 2, &x[2], false}}},
        {"fragment 1 from another sender", {{ap, 14, 0, &x[0], true}, {stranger, 14, 1, &y[1], true},
                                            {ap, 14, 2, &x[2], false}}},
    };
    // Good trains use sequences 100 to 103, one per case. These are distinct from each other and
    // from the broken trains' 10 to 14.
    std::uint16_t good = 100;
    for (const Case& c : cases) {
        host_->ClearIndications(adapter_);
        // The broken train's fragments are offered in the order listed.
        for (const Piece& p : c.train) Offer(*card_, Fragment(StationMac(), *p.sender, p.sequence, p.number, p.more, *p.plain));
        EXPECT_EQ(Indicated().size(), 0u) << c.name << ": nothing spliced is indicated";
        host_->ClearIndications(adapter_);
        // A well-formed train afterwards is reassembled as before.
        for (std::uint16_t n = 0; n < 3; ++n) Offer(*card_, Fragment(StationMac(), kAp, good, n, n < 2, y[n]));
        auto frames = Indicated();
        // Indications were cleared above, so these frames come only from the good train. Its
        // fragments 0 and 1 carry kMoreFragments (n < 2), and fragment 2 closes the frame.
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames.back().type, 0x0800) << c.name;
        EXPECT_EQ(frames.back().payload, Payload(300, 0x90)) << c.name;
        ++good;
    }
}

TEST_F(ReassemblyTest, AFrameReadIntoTheReceiveBufferMeanwhileEndsTheCollection) {
    StartWithHostWep();
    const std::vector<Bytes> x = Cut(300, 0x10, 110);
    // Fragment 0 of sequence 60 opens a collection. The raw frame read into the receive buffer
    // next must end it, so fragments 1 and 2 find nothing to join.
    Offer(*card_, Fragment(StationMac(), kAp, 60, 0, true, x[0]));
    // A raw frame in monitor mode lands in the receive buffer over the first fragment.
    Driver([&] { EXPECT_EQ(CardEnterMonitorMode(A()), 0); });
    // Entering monitor mode leaves every accept flag off, so data must be enabled for the raw
    // frame to be indicated.
    A()->MonitorFilter[3] = 1;  // accept data
    wifi::Header raw;
    raw.frame_control = wifi::FrameControl(wifi::kTypeData, 0, wifi::kFromDs);
    raw.addr1 = StationMac();
    raw.addr2 = raw.addr3 = kAp;
    Offer(*card_, mirel_test::ReceiveBuffer(raw, Bytes(200, 0xEE)));
    EXPECT_EQ(Indicated().size(), 1u) << "the raw frame";
    Driver([&] { EXPECT_EQ(CardLeaveMonitorMode(A()), 0); });
    // Leaving monitor mode restarts the controller, as the counter check in
    // MonitorModeIndicatesRawFramesThroughItsFilter shows. This waits for the restart before the
    // rest of the train is offered.
    RunFor(100'000);
    host_->ClearIndications(adapter_);
    Offer(*card_, Fragment(StationMac(), kAp, 60, 1, true, x[1]));
    Offer(*card_, Fragment(StationMac(), kAp, 60, 2, false, x[2]));
    EXPECT_EQ(Indicated().size(), 0u) << "the rest of the frame has nothing to join";
}

TEST_F(ReassemblyTest, TwoAdaptersReassembleSideBySide) {
    StartWithHostWep();
    // A second card on the same host, receiving at the same time.
    card::ControllerConfig second_config;
    // The second controller sits at I/O base 0x340 on interrupt 11. Its adapter's registry names
    // the same two values as text, so the driver finds that card.
    second_config.factory_mac = {0x00, 0x60, 0xB3, 0x1A, 0x2B, 0x3D};
    second_card_ = std::make_unique<card::Controller>(scheduler_, second_config);
    host_->AttachDevice(0x340, card::kWindowPorts, second_card_.get(), 11);
    host::AdapterSetup setup;
    // This copies the first adapter's registry, WEP settings included, so the second adapter also
    // decrypts with kKey40.
    setup.registry = registry_;
    setup.registry.SetText("IoBaseAddress", "340").SetText("InterruptNumber", "11");
    int second = host_->AddAdapter(setup);
    ASSERT_EQ(host_->Initialize(second), NDIS_STATUS_SUCCESS);
    wifi::Mac second_station = second_card_->StationAddress();

    // Different first-fragment lengths, so that one adapter's progress can
    // never pass for the other's.
    const std::vector<Bytes> x = Cut(300, 0x10, 100);
    const std::vector<Bytes> y = Cut(300, 0x80, 200);
    // x has pieces of 100, 100, 100 and the remainder; y has 200 and the remainder.
    ASSERT_EQ(x.size(), 4u);
    ASSERT_EQ(y.size(), 2u);
    // Offers alternate between the cards with the same sequence 30 and the same transmitter. The
    // second card's train ends while the first still expects fragments 2 and 3.
    Offer(*card_, Fragment(StationMac(), kAp, 30, 0, true, x[0]));
    Offer(*second_card_, Fragment(second_station, kAp, 30, 0, true, y[0]));
    Offer(*card_, Fragment(StationMac(), kAp, 30, 1, true, x[1]));
    Offer(*second_card_, Fragment(second_station, kAp, 30, 1, false, y[1]));
    Offer(*card_, Fragment(StationMac(), kAp, 30, 2, true, x[2]));
    Offer(*card_, Fragment(StationMac(), kAp, 30, 3, false, x[3]));

    // Indicated() reads only the first adapter. The second adapter's frames are parsed from its
    // raw received bytes.
    auto first_frames = Indicated();
    ASSERT_EQ(first_frames.size(), 1u);
    EXPECT_EQ(first_frames[0].payload, Payload(300, 0x10));
    std::vector<wifi::Ethernet> second_frames;
    for (const host::Bytes& f : host_->ReceivedFrames(second)) {
        if (auto e = wifi::ParseEthernet(f)) second_frames.push_back(*e);
    }
    ASSERT_EQ(second_frames.size(), 1u);
    EXPECT_EQ(second_frames[0].payload, Payload(300, 0x80));

    // The second adapter is halted before the fixture tears down, then any protocol errors its
    // controller logged are reported.
    host_->Halt(second);
    for (const auto& e : second_card_->ProtocolErrors()) ADD_FAILURE() << "second controller: " << e;
}

// EapolState moves from 0 to 2 on an EAP Success. Behind the 4-byte EAPOL header, payload[4] is
// the EAP code (3, Success) and payload[5] is the identifier, here the 7 passed to SendEapSuccess.
TEST_F(ReceiveTest, EapSuccessIsNotedAndIndicated) {
    Connect();
    EXPECT_EQ(A()->EapolState, 0);
    ap_->SendEapSuccess(StationMac(), 7);
    Settle();
    EXPECT_EQ(A()->EapolState, 2);
    auto frames = Indicated();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0x888E);
    EXPECT_EQ(frames[0].payload[4], 3);
    EXPECT_EQ(frames[0].payload[5], 7);
}

TEST_F(ReceiveTest, VendorFramesAreConsumed) {
    Connect();
    ULONG frames_before = A()->FramesReceivedOk;
    ULONG bytes_before = A()->BytesReceived;
    // Resetting it first makes the later check of 1 mean exactly one vendor frame was noted.
    A()->VendorInfoReceived = 0;
    ap_->SendVendorInfo(StationMac());
    Settle();
    // The vendor frame is neither indicated nor counted in FramesReceivedOk or BytesReceived; only
    // the vendor fields change.
    EXPECT_EQ(Indications(), 0u);
    EXPECT_EQ(A()->FramesReceivedOk, frames_before);
    EXPECT_EQ(A()->BytesReceived, bytes_before);
    EXPECT_EQ(A()->VendorInfoReceived, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(A()->VendorString1), "MIREL-AP");
    EXPECT_STREQ(reinterpret_cast<const char*>(A()->VendorString3), "access point for the simulated air");
    EXPECT_EQ(A()->VendorByte4, 4);
    EXPECT_EQ(A()->VendorByte9, 9);
    EXPECT_EQ(A()->VendorBytes10[3], 13);
}

// Filter bytes used here: [0] accepts beacons, [3] data, and [6] turns on a BSSID match against
// the six bytes from [7].
TEST_F(ReceiveTest, MonitorModeIndicatesRawFramesThroughItsFilter) {
    Connect();
    Driver([&] { EXPECT_EQ(CardEnterMonitorMode(A()), 0); });
    ASSERT_TRUE(card_->InMonitorMode());
    // All accept flags off: beacons and data are dropped.
    RunFor(500'000);
    // With every accept flag off, 500,000 units pass without a single indication.
    EXPECT_EQ(Indications(), 0u);
    // Beacons only.
    A()->MonitorFilter[0] = 1;
    // 250,000 units must hold at least two beacons, each indicated raw.
    RunFor(250'000);
    auto indications = host_->Indications(adapter_);
    std::size_t beacons = 0;
    // Only receive indications count as beacons; other kinds are skipped.
    for (const auto& i : indications) {
        if (i.kind != host::Indication::Kind::kReceive) continue;
        ++beacons;
        // The lookahead starts at the 802.11 header, the body right behind it.
        // A beacon of "mirel-lab" has a 32-byte body: 24 + 32 + 14 = 70.
        EXPECT_EQ(i.lookahead[0], 0x80) << "frame control of a beacon";
        // The packet size and the lookahead are both the whole raw frame.
        EXPECT_EQ(i.packet_size, 70u);
        EXPECT_EQ(i.lookahead.size(), 70u);
        // Bytes 10 to 15 of the 802.11 header are addr2, the transmitter, which here is the access
        // point.
        EXPECT_TRUE(std::equal(ap_->config().address.begin(), ap_->config().address.end(), i.lookahead.begin() + 10));
        EXPECT_EQ(i.lookahead[24 + 8], 100) << "beacon interval after the timestamp";
        EXPECT_EQ(i.header.size(), 14u);
    }
    EXPECT_GE(beacons, 2u);
    // A BSSID filter for another network keeps even beacons out.
    host_->ClearIndications(adapter_);
    // The repeated 0x66 bytes are a BSSID other than the access point's, so no beacon passes. The
    // access point's own address then lets them through again.
    A()->MonitorFilter[6] = 1;
    std::memset(A()->MonitorFilter + 7, 0x66, 6);
    RunFor(300'000);
    EXPECT_EQ(Indications(), 0u);
    std::memcpy(A()->MonitorFilter + 7, ap_->config().address.data(), 6);
    RunFor(300'000);
    EXPECT_GE(Indications(), 2u);
    // Recorded only for the failure message, since leaving monitor mode restarts the controller
    // and clears FramesSentOk.
    ULONG sent = A()->FramesSentOk;
    Driver([&] { EXPECT_EQ(CardLeaveMonitorMode(A()), 0); });
    EXPECT_FALSE(card_->InMonitorMode());
    EXPECT_EQ(A()->MonitorMode, 0);
    EXPECT_EQ(A()->FramesSentOk, 0u) << "the restart cleared the counters (was " << sent << ")";
}

// With a 100-byte lookahead and a 500-byte payload, 400 bytes lie beyond the lookahead.
TEST_F(ReceiveTest, TransferDataCopiesWhatIsBeyondTheLookahead) {
    Connect();
    A()->CurrentLookahead = 100;
    wifi::Ethernet e = ToUs(0x0800, 500);
    struct Result {
        host::TransferResult rest, tail, beyond, nothing;
        std::size_t lookahead = 0;
        NDIS_HANDLE context = nullptr;
    } r;
    host_->SetReceiveHandler(adapter_, [&](host::ReceiveContext& rc) {
        r.lookahead = rc.lookahead().size();
        r.context = rc.receive_context();
        // Offset 100 and 400 bytes into buffers of 150 and 250 is exactly the part after the
        // lookahead.
        r.rest = rc.TransferData(100, 400, {150, 250});
        r.tail = rc.TransferData(450, 100);     // more than is left
        r.beyond = rc.TransferData(500, 10);    // nothing is left
        r.nothing = rc.TransferData(4000, 10);  // far past the data
    });
    ap_->SendEthernet(e);
    Settle();
    // Removing the handler returns later indications to the default.
    host_->SetReceiveHandler(adapter_, nullptr);
    EXPECT_EQ(r.lookahead, 100u);
    EXPECT_EQ(r.rest.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.rest.bytes_transferred, 400u);
    EXPECT_EQ(r.rest.data, Bytes(e.payload.begin() + 100, e.payload.end()));
    // (450, 100) yields only the 500 - 450 = 50 bytes that are left.
    EXPECT_EQ(r.tail.bytes_transferred, 50u);
    EXPECT_EQ(r.tail.data, Bytes(e.payload.begin() + 450, e.payload.end()));
    EXPECT_EQ(r.beyond.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.beyond.bytes_transferred, 0u);
    EXPECT_EQ(r.nothing.bytes_transferred, 0u);
    // A packet whose buffers end early reports failure with what it could take.
    // (after the indication returned: the frame is still the one in the
    // receive buffer)
    host::TransferResult short_chain = host_->TransferData(adapter_, r.context, 0, 300, {100, 50});
    EXPECT_EQ(short_chain.status, NDIS_STATUS_FAILURE);
    // 300 bytes are asked for, but the buffers hold 100 + 50 = 150. The result is failure with
    // those 150 bytes copied from offset 0.
    EXPECT_EQ(short_chain.bytes_transferred, 150u);
    EXPECT_EQ(short_chain.data, Bytes(e.payload.begin(), e.payload.begin() + 150));
}

// A protocol may keep a receive context and transfer after its indication
// returned. Once the next frame has been read into the receive buffer, the
// old context is refused with nothing copied: it never gets the later
// frame's bytes as its own. The latest frame's context still works.
TEST_F(ReceiveTest, ALateTransferOfAFrameNoLongerInTheBufferIsRefused) {
    Connect();
    // With a 64-byte lookahead, each 400-byte payload leaves 336 bytes to transfer (64 + 336 =
    // 400).
    A()->CurrentLookahead = 64;
    std::vector<NDIS_HANDLE> contexts;
    host_->SetReceiveHandler(adapter_, [&](host::ReceiveContext& rc) { contexts.push_back(rc.receive_context()); });
    wifi::Ethernet first = ToUs(0x0800, 400);
    wifi::Ethernet second = ToUs(0x0800, 400);
    // The payloads are filled with 0x11 and 0x22 so bytes from the wrong frame could never compare
    // equal.
    for (auto& b : first.payload) b = 0x11;
    for (auto& b : second.payload) b = 0x22;
    ap_->SendEthernet(first);
    Settle();
    // Before the second frame is read, the first context still transfers its own bytes.
    host::TransferResult early = host_->TransferData(adapter_, contexts.at(0), 64, 336);
    EXPECT_EQ(early.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(early.data, Bytes(first.payload.begin() + 64, first.payload.end()));
    ap_->SendEthernet(second);
    Settle();
    host_->SetReceiveHandler(adapter_, nullptr);
    ASSERT_EQ(contexts.size(), 2u);
    host::TransferResult stale = host_->TransferData(adapter_, contexts[0], 64, 336);
    EXPECT_EQ(stale.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(stale.bytes_transferred, 0u);
    host::TransferResult latest = host_->TransferData(adapter_, contexts[1], 64, 336);
    EXPECT_EQ(latest.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(latest.data, Bytes(second.payload.begin() + 64, second.payload.end()));
}

// CurrentLookahead is left as Connect found it, yet the 1500-byte payload is indicated whole. Each
// indication's lookahead and packet size equal the payload: 1500, then 300.
TEST_F(ReceiveTest, LookaheadIsTheWholeFrameWhenShorterThanTheCurrentLookahead) {
    Connect();
    ap_->SendEthernet(ToUs(0x0800, 1500));
    ap_->SendEthernet(ToUs(0x0800, 300));
    Settle();
    auto indications = host_->Indications(adapter_);
    std::vector<std::pair<std::size_t, UINT>> seen;
    for (const auto& i : indications) {
        if (i.kind == host::Indication::Kind::kReceive) seen.emplace_back(i.lookahead.size(), i.packet_size);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, UINT>>{{1500, 1500}, {300, 300}}));
}

}  // namespace
