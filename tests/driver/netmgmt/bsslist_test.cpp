// Information frames: scan results into the BSS list, the counter block, and
// the scan request that follows a connection on older firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"
#include "driver/oid/oid.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// One scan-result entry as the test writes it into a frame; the defaults make a listable BSS on
// channel 6 with signal 120 and the name "alpha", and each test changes only the fields it probes.
struct Entry {
    std::uint16_t channel = 6;
    std::uint8_t signal = 120;
    wifi::Mac bssid = {0x02, 0xBB, 0, 0, 0, 1};
    std::uint16_t interval = 100;
    std::uint16_t capability = 0x0001;
    std::uint16_t ssid_length = 5;
    std::string ssid = "alpha";
};

// An information frame of scan results: 62-byte entries, or 64-byte ones for
// a host scan. `length_word` overrides the length word when non-zero.
std::vector<std::uint16_t> ScanFrame(std::uint16_t type, const std::vector<Entry>& entries, std::size_t size = 62,
                                     std::uint16_t length_word = 0) {
    // Eight zero bytes stand for the frame head; the length and type words are written over its
    // first four bytes once the words exist.
    std::vector<std::uint8_t> b(8, 0);
    for (const Entry& e : entries) {
        std::vector<std::uint8_t> x(size, 0);
        x[0] = static_cast<std::uint8_t>(e.channel);
        x[4] = e.signal;
        // Byte 5 is set to 0x5A so a test can tell whether the driver rewrote the signal pair or
        // left it alone.
        x[5] = 0x5A;
        std::copy(e.bssid.begin(), e.bssid.end(), x.begin() + 6);
        x[12] = static_cast<std::uint8_t>(e.interval);
        x[13] = static_cast<std::uint8_t>(e.interval >> 8);
        x[14] = static_cast<std::uint8_t>(e.capability);
        x[16] = static_cast<std::uint8_t>(e.ssid_length);
        std::copy(e.ssid.begin(), e.ssid.end(), x.begin() + 18);
        b.insert(b.end(), x.begin(), x.end());
    }
    std::vector<std::uint16_t> words(b.size() / 2);
    // Bytes are paired little-endian into words; `size` must stay even or the last byte of the
    // last entry is dropped.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    // The length word counts the words after itself: one 62-byte entry gives 8 + 62 = 70 bytes, 35
    // words, and a length word of 34.
    words[0] = length_word != 0 ? length_word : static_cast<std::uint16_t>(words.size() - 1);
    words[1] = type;
    return words;
}

class BssListTest : public World {
  protected:
    // Older firmware lists scan frames at any time, so these tests need no survey state.
    void StartOlder() {
        config_.newer_firmware = false;
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);  // nothing on the air: the list stays ours
    }
    void Deliver(const std::vector<std::uint16_t>& frame) {
        card_->QueueInfoFrame(frame);
        // 5000 units of simulated time are enough for the driver to read the frame and acknowledge
        // EV_INFO, which the check then requires.
        RunFor(5000);
        EXPECT_EQ(card_->EventStatus() & EV_INFO, 0) << "acknowledged";
    }
    const NDIS_WLAN_BSSID& Slot(int i) const { return A()->BssList.Bssid[i]; }
    ULONG Items() const { return A()->BssList.NumberOfItems; }
    std::string Ssid(const NDIS_WLAN_BSSID& s) const {
        return std::string(reinterpret_cast<const char*>(s.Ssid.Ssid), s.Ssid.SsidLength);
    }
    // Counts CMD_INQUIRE commands whose first parameter is `type`, over every command the card has
    // seen since it was set up.
    std::size_t Inquiries(std::uint16_t type) const {
        std::size_t n = 0;
        for (const auto& c : card_->Commands()) n += (c.code == CMD_INQUIRE && c.param0 == type) ? 1 : 0;
        return n;
    }
};

TEST_F(BssListTest, AnEntryFillsASlot) {
    StartOlder();
    Entry e;
    e.capability = 0x0011;  // ESS, privacy
    Deliver(ScanFrame(INFO_TYPE_SCAN, {e}));
    ASSERT_EQ(Items(), 1u);
    const NDIS_WLAN_BSSID& s = Slot(0);
    // Each slot is 104 bytes, and the OID answer below is 108 = a 4-byte item count plus one slot.
    EXPECT_EQ(s.Length, 104u);
    EXPECT_EQ(0, std::memcmp(s.MacAddress, e.bssid.data(), 6));
    EXPECT_EQ(Ssid(s), "alpha");
    EXPECT_EQ(s.Privacy, 1u);
    // On older firmware the RSSI is the signal byte minus 164: 120 gives -44.
    EXPECT_EQ(s.Rssi, 120 - 164);
    EXPECT_EQ(s.NetworkTypeInUse, Ndis802_11DS);
    EXPECT_EQ(s.Configuration.Length, 32u);
    EXPECT_EQ(s.Configuration.BeaconPeriod, 100u);
    EXPECT_EQ(s.Configuration.ATIMWindow, 0u);
    // The frequency in kHz is channel × 5000 + 2407000: channel 6 gives 2437000.
    EXPECT_EQ(s.Configuration.DSConfig, 2437000u);
    EXPECT_EQ(s.InfrastructureMode, Ndis802_11Infrastructure);
    const UCHAR rates[8] = {0x82, 0x84, 0x8B, 0x96, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(s.SupportedRates, rates, 8));
    // The entry in the scan block now carries a quality value.
    EXPECT_EQ(A()->ScanResultBlock[8 + 4], 65);
    // The byte after the quality, which held 0x5A, is cleared.
    EXPECT_EQ(A()->ScanResultBlock[8 + 5], 0);
    auto q = host_->Query(adapter_, OID_802_11_BSSID_LIST, 200);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(*q.bytes_written, 108u);
}

// Each case restarts the adapter so the list starts empty; `listed` says whether the entry reaches
// the list, and `quality` is what replaces the signal byte in the scan block.
TEST_F(BssListTest, SignalAndQualityByFirmwareGeneration) {
    struct Case {
        bool newer;
        std::uint8_t signal;
        bool listed;
        LONG rssi;
        UCHAR quality;
    } cases[] = {
        {false, 200, true, -10, 65}, {false, 154, true, -10, 65}, {false, 109, true, -55, 65}, {false, 108, true, -56, 55},
        {false, 99, true, -65, 55},  {false, 94, true, -70, 40},  {false, 89, true, -75, 30},  {false, 79, true, -85, 20},
        {false, 74, true, -90, 10},  {false, 60, true, -104, 5},  {false, 30, true, -115, 5},  {false, 0, false, 0, 0},
        {true, 0xC4, true, -60, 55}, {true, 0x9C, true, -100, 5}, {true, 0x00, true, 0, 65},
    };
    for (const Case& c : cases) {
        Reset();
        config_.newer_firmware = c.newer;
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        if (c.newer) A()->ScanState = SCAN_SURVEY;  // newer firmware's scan frames count only in a survey
        Entry e;
        e.signal = c.signal;
        Deliver(ScanFrame(INFO_TYPE_SCAN, {e}));
        ASSERT_EQ(Items(), c.listed ? 1u : 0u) << int(c.signal);
        if (c.listed) {
            EXPECT_EQ(Slot(0).Rssi, c.rssi) << (c.newer ? "newer " : "older ") << int(c.signal);
            // Offset 12 is the first entry's signal byte: 8 head bytes plus 4.
            EXPECT_EQ(A()->ScanResultBlock[12], c.quality) << int(c.signal);
        } else {
            // An entry that is not listed leaves both bytes of its signal pair as the frame had
            // them.
            EXPECT_EQ(A()->ScanResultBlock[12], 0) << "a skipped entry keeps its signal byte";
            EXPECT_EQ(A()->ScanResultBlock[13], 0x5A);
        }
        Halt();
    }
}

TEST_F(BssListTest, ChannelModeNameAndIntervalRules) {
    StartOlder();
    std::vector<Entry> entries(6);
    entries[0].channel = 1;
    entries[1].channel = 11;
    entries[1].bssid[5] = 2;
    entries[2].capability = 0x0002;  // IBSS only
    entries[2].bssid[5] = 3;
    entries[3].capability = 0x0003;
    entries[3].bssid[5] = 4;
    // A zero name length lists the entry with all 32 name bytes taken as the name.
    entries[4].ssid_length = 0;  // listed with all 32 bytes of the entry
    entries[4].ssid = "zero-length-name";
    entries[4].bssid[5] = 5;
    entries[5].interval = 0;  // not listed
    entries[5].bssid[5] = 6;
    Deliver(ScanFrame(INFO_TYPE_SCAN, entries));
    // Six entries, five listed: the zero interval of the last keeps it out.
    ASSERT_EQ(Items(), 5u);
    EXPECT_EQ(Slot(0).Configuration.DSConfig, 2412000u);
    EXPECT_EQ(Slot(1).Configuration.DSConfig, 2462000u);
    EXPECT_EQ(Slot(2).InfrastructureMode, Ndis802_11IBSS);
    EXPECT_EQ(Slot(3).InfrastructureMode, Ndis802_11Infrastructure);
    EXPECT_EQ(Slot(4).Ssid.SsidLength, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(4).Ssid.Ssid), 16), "zero-length-name");
    // Offset 8 + 5 × 62 + 4 is the unlisted sixth entry's signal byte; the quality is written
    // there anyway.
    EXPECT_EQ(A()->ScanResultBlock[8 + 5 * 62 + 4], 65) << "the skipped entry's signal was still replaced";
}

TEST_F(BssListTest, TheSameBssidOccupiesOneSlotWithItsNewestValues) {
    StartOlder();
    Entry first;
    first.ssid = "longername";
    first.ssid_length = 10;
    first.signal = 100;
    Deliver(ScanFrame(INFO_TYPE_SCAN, {first}));
    Entry again = first;
    again.ssid = "ab";
    again.ssid_length = 2;
    again.signal = 130;
    again.channel = 3;
    Deliver(ScanFrame(INFO_TYPE_SCAN, {again}));
    ASSERT_EQ(Items(), 1u);
    EXPECT_EQ(Ssid(Slot(0)), "ab");
    // Only the new name's two bytes are copied over the old ten, so "longername" becomes
    // "abngername" while the length says 2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(0).Ssid.Ssid), 10), "abngername") << "bytes past the new name stay";
    EXPECT_EQ(Slot(0).Rssi, 130 - 164);
    // Channel 3 gives 3 × 5000 + 2407000 = 2422000, so the newest frame's values replace the old
    // ones.
    EXPECT_EQ(Slot(0).Configuration.DSConfig, 2422000u);
}

TEST_F(BssListTest, NineteenBssAreListedAtMost) {
    StartOlder();
    auto many = [](int from, int count) {
        std::vector<Entry> v(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)].bssid[5] = static_cast<std::uint8_t>(from + i);
        return v;
    };
    Deliver(ScanFrame(INFO_TYPE_SCAN, many(1, 15)));
    Deliver(ScanFrame(INFO_TYPE_SCAN, many(16, 10)));
    EXPECT_EQ(Items(), 19u);
    EXPECT_EQ(Slot(18).MacAddress[5], 19);
    // 15 + 10 = 25 distinct BSSIDs arrive; the first 19 keep their slots and entries 20 to 25 each
    // overwrite index 19, leaving BSSID 25 there.
    EXPECT_EQ(Slot(19).MacAddress[5], 25) << "every further BSS lands in the twentieth slot";
    auto q = host_->Query(adapter_, OID_802_11_BSSID_LIST, 4 + 20 * 104);
    // Even with room for 20 slots the answer covers only the 19 counted in NumberOfItems: 4 + 19 ×
    // 104 = 1980 bytes.
    EXPECT_EQ(*q.bytes_written, 4u + 19 * 104);
    auto small = host_->Query(adapter_, OID_802_11_BSSID_LIST, 100);
    // A 100-byte buffer is refused and the needed 1980 bytes are reported.
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(*small.bytes_needed, 4u + 19 * 104);
}

TEST_F(BssListTest, HostScanResultsAreConvertedToFifteenEntriesAtMost) {
    StartOlder();
    std::vector<Entry> entries(19);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].bssid[5] = static_cast<std::uint8_t>(i + 1);
        entries[i].channel = static_cast<std::uint16_t>(1 + i % 11);
    }
    // 64-byte host-scan entries are rewritten into the 62-byte scan layout, and no more than 15 of
    // the 19 are kept.
    Deliver(ScanFrame(INFO_TYPE_HOST_SCAN, entries, 64));
    EXPECT_EQ(Items(), 15u);
    const UCHAR* block = A()->ScanResultBlock;
    // The rewritten block carries a length word of (8 + 15 × 62) / 2 = 469 and the plain scan
    // type, not the host-scan one.
    EXPECT_EQ(block[0] | block[1] << 8, (8 + 15 * 62) / 2);
    EXPECT_EQ(block[2] | block[3] << 8, INFO_TYPE_SCAN);
    EXPECT_EQ(block[8 + 14 * 62 + 6 + 5], 15) << "the fifteenth entry's BSSID";
    // Entry 14 is on channel 1 + 14 % 11 = 4.
    EXPECT_EQ(Slot(14).Configuration.DSConfig, (1 + 14 % 11) * 5000u + 2407000u);
}

TEST_F(BssListTest, LengthWordsThatLieReachNothingOutsideWhatWasRead) {
    StartOlder();
    // Nineteen entries on the controller but a length word of 0xFFFF: only
    // 491 words are read, and only the entries wholly inside them are used.
    std::vector<Entry> entries(19);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].bssid[5] = static_cast<std::uint8_t>(i + 1);
    Deliver(ScanFrame(INFO_TYPE_SCAN, entries, 62, 0xFFFF));
    EXPECT_EQ(Items(), 15u);
    // 491 words are 982 bytes, which hold the head and 15 whole 62-byte entries; every byte of the
    // block past 982 stays zero.
    for (std::size_t i = 982; i < SCAN_RESULT_BLOCK_SIZE; ++i) EXPECT_EQ(A()->ScanResultBlock[i], 0) << i;
    // Lengths of three words or less hold no entries.
    A()->BssList.NumberOfItems = 0;
    // The list is cleared by hand so the next two frames can only show that they add nothing.
    std::memset(A()->BssList.Bssid, 0, sizeof A()->BssList.Bssid);
    Deliver(ScanFrame(INFO_TYPE_SCAN, {Entry{}}, 62, 3));
    Deliver(ScanFrame(INFO_TYPE_HOST_SCAN, {Entry{}}, 64, 2));
    EXPECT_EQ(Items(), 0u);
}

TEST_F(BssListTest, AHostScanWithNoEntriesLeavesTheBlockAndTheListAsTheyWere) {
    // Newer firmware is the default setting, and its host-scan results are listed without a
    // survey.
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);  // newer firmware: the signal byte is in dBm
    Entry e;
    // The byte is -45 as an unsigned value; newer firmware reads it back as -45 dBm.
    e.signal = static_cast<std::uint8_t>(-45);
    Deliver(ScanFrame(INFO_TYPE_HOST_SCAN, {e}, 64));
    ASSERT_EQ(Items(), 1u);
    ASSERT_EQ(Slot(0).Rssi, -45);
    // A copy of the whole scan block, compared after each empty frame below.
    std::vector<UCHAR> block(A()->ScanResultBlock, A()->ScanResultBlock + SCAN_RESULT_BLOCK_SIZE);
    struct Case {
        const char* name;
        std::vector<std::uint16_t> frame;
    } cases[] = {
        {"the head alone", ScanFrame(INFO_TYPE_HOST_SCAN, {}, 64)},
        {"a length word of 2", ScanFrame(INFO_TYPE_HOST_SCAN, {}, 64, 2)},
        // 31 words after the head: one short of a 64-byte entry.
        {"too short for one entry", [] { auto f = ScanFrame(INFO_TYPE_HOST_SCAN, {}, 64); f.resize(35, 0x4141); f[0] = 34; return f; }()},
    };
    for (const Case& c : cases) {
        Deliver(c.frame);
        EXPECT_EQ(Items(), 1u) << c.name;
        EXPECT_EQ(Slot(0).Rssi, -45) << c.name;
        // Neither an empty head, a length word of 2, nor a body one byte pair short of an entry
        // may rewrite any byte of the block.
        EXPECT_TRUE(std::equal(block.begin(), block.end(), A()->ScanResultBlock)) << c.name << ": the block is untouched";
    }
}

TEST_F(BssListTest, ASurveyGoesOnReportingTheLastSignalOfANetworkThatWentAway) {
    air::AccessPoint& ap = AddPeer(air::PeerConfig{});
    registry_.SetText("ESSID", "elsewhere");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    auto rssi = [&] {
        auto q = host_->Query(adapter_, OID_802_11_BSSID_LIST, 4 + 20 * 104);
        EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
        ULONG items = 0;
        std::memcpy(&items, q.data.data(), 4);
        EXPECT_EQ(items, 1u);
        LONG value = 0;
        std::memcpy(&value, q.data.data() + 4 + offsetof(NDIS_WLAN_BSSID, Rssi), 4);
        return value;
    };
    EXPECT_EQ(host_->Query(adapter_, OID_PRIV_SURVEY_START, 4).status, NDIS_STATUS_SUCCESS);
    RunFor(2'500'000);
    // While the survey runs, the peer appears in the list with an RSSI of -45.
    EXPECT_EQ(rssi(), -45);
    // The survey goes on; the controller's scans now find nothing.
    ap.PowerOff();
    std::size_t requests = card_->RecordWrites(RID_SCAN_REQUEST);
    RunFor(3'000'000);
    // At least two more scan requests are written in 3,000,000 units of time, so empty results did
    // come in after power-off.
    EXPECT_GE(card_->RecordWrites(RID_SCAN_REQUEST), requests + 2) << "empty scans came in";
    // An empty scan leaves the listed entry and its last RSSI in place.
    EXPECT_EQ(rssi(), -45);
}

TEST_F(BssListTest, NewerFirmwareScanFramesCountOnlyDuringASurvey) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    Deliver(ScanFrame(INFO_TYPE_SCAN, {Entry{}}));
    EXPECT_EQ(Items(), 0u);
    Deliver(ScanFrame(INFO_TYPE_HOST_SCAN, {Entry{}}, 64));
    EXPECT_EQ(Items(), 1u) << "host scan results count at any time";
}

TEST_F(BssListTest, ConnectingOnOlderFirmwareAsksForScanResults) {
    struct Case {
        bool newer;
        std::size_t inquiries;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        Reset();
        config_.newer_firmware = c.newer;
        air::PeerConfig other;
        other.ssid = "neighbour";
        other.address = {0x02, 0x00, 0x5E, 0x20, 0x00, 0x09};
        other.channel = 11;
        AddPeer(other);
        StartConnected();
        RunFor(200'000);
        EXPECT_EQ(Inquiries(INFO_TYPE_SCAN), c.inquiries);
        // Older firmware inquires once after connecting and lists the joined network and the
        // neighbour; newer firmware neither inquires nor lists.
        EXPECT_EQ(Items(), c.newer ? 0u : 2u) << "both networks on the air";
        Halt();
    }
}

TEST_F(BssListTest, ScanRequestOnNewerFirmwareListsWhatIsOnTheAir) {
    for (int i = 0; i < 3; ++i) {
        air::PeerConfig ap;
        ap.ssid = "net-" + std::to_string(i);
        ap.address[5] = static_cast<std::uint8_t>(0x10 + i);
        ap.channel = 1 + 5 * i;
        ap.signal_dbm = -40 - 10 * i;
        ap.privacy = i == 2;
        AddPeer(ap);
    }
    registry_.SetText("ESSID", "net-0");
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    RunFor(500'000);
    // Newer firmware fills the list only from an explicit scan request, and 500,000 units of time
    // bring none.
    EXPECT_EQ(Items(), 0u) << "newer firmware lists nothing unasked";
    Driver([&] {
        // HwRequestScan is called from the driver context with the adapter lock held, and returns
        // 0.
        NdisAcquireSpinLock(&A()->Lock);
        EXPECT_EQ(HwRequestScan(A()), 0);
        NdisReleaseSpinLock(&A()->Lock);
    });
    RunFor(200'000);
    ASSERT_EQ(Items(), 3u);
    // The slots are in order of signal strength: -40, -50, -60, so net-0 comes first.
    EXPECT_EQ(Ssid(Slot(0)), "net-0") << "strongest first";
    EXPECT_EQ(Slot(0).Rssi, -40);
    EXPECT_EQ(Slot(2).Rssi, -60);
    EXPECT_EQ(Slot(2).Privacy, 1u);
    // Slot 1 is net-1 on channel 1 + 5 = 6, which gives 2437000 kHz.
    EXPECT_EQ(Slot(1).Configuration.DSConfig, 2437000u);
}

TEST_F(BssListTest, CounterBlockArrivesWhole) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Counter i is 0x01010101 × (i + 1), so each of its four bytes equals i + 1 and the block
    // offsets are easy to check.
    for (int i = 0; i < 21; ++i) card_->Tallies()[static_cast<std::size_t>(i)] = 0x01010101u * static_cast<std::uint32_t>(i + 1);
    card_->Tallies()[20] = 0x12345678;
    Driver([&] {
        NdisAcquireSpinLock(&A()->Lock);
        // Inquiring for INFO_TYPE_F100 makes the card answer with its 21 counters, which the
        // driver copies into TalliesBlock.
        EXPECT_EQ(HwInquire(A(), INFO_TYPE_F100), 0);
        NdisReleaseSpinLock(&A()->Lock);
    });
    RunFor(5000);
    const UCHAR* t = A()->TalliesBlock;
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[4], 2);
    // The 21st counter sits at bytes 80 to 83, little-endian, so the check shows the block is
    // copied to its full 84 bytes.
    EXPECT_EQ(t[80] | t[81] << 8 | t[82] << 16 | static_cast<ULONG>(t[83]) << 24, 0x12345678u) << "the last counter whole";
}

}  // namespace
