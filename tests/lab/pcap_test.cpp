// Captures: the bytes written, what the reader gives back, how it refuses
// damaged files, and that a standard analyser reads what we write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "lab/capture/pcap.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which then
// fails any comparison with expected content.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id is appended so two test processes running at once never share a capture file;
// each test removes its file when it ends.
std::string TempPath(const std::string& name) {
    return (fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

// A beacon of "mirel-open" from 02:00:5E:10:00:01 on channel 1.
Bytes Beacon() {
    // Returned by value, so each call builds a fresh copy; the read-back test relies on this by
    // comparing against a second call.
    Bytes f = {0x80, 0x00, 0x00, 0x00,                          // frame control, duration
               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,              // to everyone
               0x02, 0x00, 0x5E, 0x10, 0x00, 0x01,              // from the access point
               0x02, 0x00, 0x5E, 0x10, 0x00, 0x01,              // bssid
               0x10, 0x00,                                      // sequence
               0, 0, 0, 0, 0, 0, 0, 0,                          // timestamp
               0x64, 0x00, 0x01, 0x00,                          // interval 100, ESS
               0x00, 0x0A, 'm', 'i', 'r', 'e', 'l', '-', 'o', 'p', 'e', 'n',
               0x01, 0x04, 0x82, 0x84, 0x8B, 0x96,              // rates
               0x03, 0x01, 0x01};                               // channel 1
    return f;
}

// The expected bytes pin every header and record field in little-endian order. The timestamp
// 1'500'042 µs is split into 1 whole second and 500042 µs. 500042 is 0x0007A14A, which is stored
// as 4A A1 07 00. Both lengths are 3 because the frame is far shorter than the 65535-byte snaplen.
TEST(PcapTest, TheWriterWritesTheClassicLayout) {
    std::string path = TempPath("pcap-layout.pcap");
    {
        lab::pcap::Writer w(lab::pcap::kLinkIeee80211);
        ASSERT_EQ(w.Open(path), "");
        w.Add(1'500'042, Bytes{0xAA, 0xBB, 0xCC});
        EXPECT_EQ(w.Records(), 1u);
        // Close must report no error before the file is read. The enclosing block also ends the
        // writer before FileBytes opens the path.
        ASSERT_EQ(w.Close(), "");
    }
    const Bytes expected = {
        0xD4, 0xC3, 0xB2, 0xA1,  // magic, microseconds
        0x02, 0x00, 0x04, 0x00,  // version 2.4
        0, 0, 0, 0, 0, 0, 0, 0,  // time zone, accuracy
        0xFF, 0xFF, 0x00, 0x00,  // snaplen 65535
        105, 0, 0, 0,            // 802.11 without FCS
        0x01, 0, 0, 0,           // 1 s
        0x4A, 0xA1, 0x07, 0x00,  // 500042 us
        3, 0, 0, 0,              // captured
        3, 0, 0, 0,              // on the air
        0xAA, 0xBB, 0xCC};
    EXPECT_EQ(FileBytes(path), expected);
    fs::remove(path);
}

TEST(PcapTest, WhatIsWrittenReadsBack) {
    std::string path = TempPath("pcap-roundtrip.pcap");
    // 70000 bytes is longer than the 65535-byte snaplen, so its record keeps only the first 65535
    // bytes while its length on the air stays 70000. The value i * 7 is cut to 8 bits, so the
    // content around the cut point varies.
    Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    {
        lab::pcap::Writer w(lab::pcap::kLinkEthernet);
        ASSERT_EQ(w.Open(path), "");
        w.Add(0, Beacon());
        // 999'999 µs is stored as 0 s and 999999 µs, the largest sub-second value still in range.
        // The empty frame gives a record of zero length.
        w.Add(999'999, Bytes{});
        // 3'000'000'000'123 µs splits into 3'000'000 s and 123 µs. This checks that a time too
        // large for 32 bits of microseconds survives the split into seconds and sub-seconds.
        w.Add(3'000'000'000'123ull, big);
        ASSERT_EQ(w.Close(), "");
    }
    // The writer does not inspect frame contents, so beacon bytes written under the Ethernet link
    // type read back unchanged.
    lab::pcap::ReadResult r = lab::pcap::ReadFile(path, lab::pcap::kLinkEthernet);
    ASSERT_TRUE(r.file) << r.error;
    EXPECT_EQ(r.file->link_type, lab::pcap::kLinkEthernet);
    EXPECT_EQ(r.file->snap_length, 65535u);
    ASSERT_EQ(r.file->records.size(), 3u);
    EXPECT_EQ(r.file->records[0], (lab::pcap::Record{0, static_cast<std::uint32_t>(Beacon().size()), Beacon()}));
    EXPECT_EQ(r.file->records[1], (lab::pcap::Record{999'999, 0, {}}));
    // A frame beyond the snaplen is captured up to it, with its whole length.
    EXPECT_EQ(r.file->records[2].time_us, 3'000'000'000'123ull);
    EXPECT_EQ(r.file->records[2].original_length, 70000u);
    EXPECT_EQ(r.file->records[2].data, Bytes(big.begin(), big.begin() + 65535));
    fs::remove(path);
}

// This header stores its fields most significant byte first: the snaplen 00 00 FF FF reads as
// 65535 and the link type 00 00 00 01 as 1. The sub-second field counts nanoseconds, so 2 s and
// 2000 ns become 2'000'000 + 2 = 2'000'002 µs.
TEST(PcapTest, OtherByteOrderAndNanosecondFilesAreRead) {
    const Bytes swapped_nanos = {
        0xA1, 0xB2, 0x3C, 0x4D, 0x00, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1,
        0, 0, 0, 2,                // 2 s
        0x00, 0x00, 0x07, 0xD0,    // 2000 ns
        0, 0, 0, 1, 0, 0, 0, 1, 0x5A};
    lab::pcap::ReadResult r = lab::pcap::Read(swapped_nanos);
    ASSERT_TRUE(r.file) << r.error;
    EXPECT_EQ(r.file->link_type, 1u);
    ASSERT_EQ(r.file->records.size(), 1u);
    EXPECT_EQ(r.file->records[0].time_us, 2'000'002u);
    EXPECT_EQ(r.file->records[0].data, Bytes{0x5A});
}

// A valid header followed by `tail`.
Bytes WithHeader(const Bytes& tail, std::uint32_t snaplen = 65535, std::uint32_t link = 105) {
    // Bytes 16 to 19 of the header hold the snaplen and are overwritten least significant byte
    // first, so 65535 becomes FF FF 00 00 and 4 becomes 04 00 00 00.
    Bytes b = lab::pcap::FileHeader(link);
    for (int i = 0; i < 4; ++i) b[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(snaplen >> (8 * i));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(PcapTest, DamagedFilesAreRefusedWithTheirFault) {
    const Bytes header = lab::pcap::FileHeader(105);
    Bytes version3 = header;
    // Byte 4 is the low byte of the major version, so this file claims version 3.4.
    version3[4] = 3;
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    // In "huge record" the snaplen is 0, yet the expected message is a truncation, so the length
    // is checked against the bytes left before the snaplen check runs. In "second record" the
    // first record takes 16 header bytes plus 1 data byte from byte 24, so the second starts at 41
    // and finds only two bytes. In "microseconds" the sub-second field is 0x000F4240 = 1000000,
    // one past the largest microsecond value.
    const std::vector<Case> cases = {
        {"empty", {}, "not a pcap file: 0 bytes, too short for a pcap header"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "not a pcap file (it starts with 68 65 6C 6C)"},
        {"pcapng", {0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0},
         "a pcapng file, not a classic pcap file (tshark writes classic pcap with -F pcap)"},
        {"short header", Bytes(header.begin(), header.begin() + 20),
         "truncated pcap file header: 20 of 24 bytes"},
        {"version 3", version3, "unsupported pcap version 3.4 (2.4 is read)"},
        {"short record header", WithHeader({1, 0, 0, 0, 0, 0, 0, 0}),
         "record 1 (byte 24): truncated record header, 8 of 16 bytes"},
        {"short record", WithHeader({0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3}),
         "record 1 (byte 24): truncated record, 4 bytes announced, 3 left in the file"},
        {"huge record", WithHeader({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0),
         "record 1 (byte 24): truncated record, 4294967295 bytes announced, 0 left in the file"},
        {"beyond snaplen", WithHeader({0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5}, 4),
         "record 1 (byte 24): 5 bytes captured, longer than the snaplen 4"},
        {"microseconds", WithHeader({0, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "record 1 (byte 24): sub-second field 1000000 out of range"},
        {"second record", WithHeader({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0}),
         "record 2 (byte 41): truncated record header, 2 of 16 bytes"},
    };
    // EXPECT rather than ASSERT, so every failing case is reported in one run.
    for (const Case& c : cases) {
        lab::pcap::ReadResult r = lab::pcap::Read(c.bytes);
        EXPECT_FALSE(r.file) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(PcapTest, TheLinkTypeIsCheckedWhenOneIsExpected) {
    // A link type-1 file is refused when 802.11 is expected. The same bytes with no expectation
    // are accepted.
    lab::pcap::ReadResult r = lab::pcap::Read(WithHeader({}, 65535, 1), lab::pcap::kLinkIeee80211);
    EXPECT_FALSE(r.file);
    EXPECT_EQ(r.error, "the capture holds Ethernet frames (link type 1), not 802.11 (link type 105)");
    EXPECT_TRUE(lab::pcap::Read(WithHeader({}, 65535, 1)).file);
    lab::pcap::ReadResult missing = lab::pcap::ReadFile(TempPath("no-such-capture.pcap"));
    EXPECT_FALSE(missing.file);
    // rfind with position 0 returns 0 only when the message starts with "cannot open ", so only
    // that prefix is checked and the path text after it is not.
    EXPECT_EQ(missing.error.rfind("cannot open ", 0), 0u) << missing.error;
}

// After a failed Open, the writer stays closed and Add does nothing, so Records stays at 0.
TEST(PcapTest, AWriterThatCannotCreateItsFileSaysSo) {
    lab::pcap::Writer w(lab::pcap::kLinkIeee80211);
    std::string error = w.Open("/nonexistent-directory/air.pcap");
    EXPECT_EQ(error, "cannot open /nonexistent-directory/air.pcap for writing");
    EXPECT_FALSE(w.IsOpen());
    w.Add(0, Beacon());  // ignored, no crash
    EXPECT_EQ(w.Records(), 0u);
}

// Runs a command and returns what it printed, or nullopt when it failed.
std::optional<std::string> Output(const std::string& command) {
    // Runs the command through the shell. fgets keeps each newline, so the caller sees the line
    // ends. A nonzero status from pclose, whether a failed exit or an abnormal end, gives nullopt,
    // just as a failed popen does.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = ::pclose(p);
    if (status != 0) return std::nullopt;
    return out;
}

// A standard analyser reads both kinds of capture and decodes the frames.
TEST(PcapTest, TsharkReadsWhatWeWrite) {
    // command -v exits nonzero when tshark is not on the PATH.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    std::string air = TempPath("pcap-air.pcap"), wire = TempPath("pcap-wire.pcap");
    {
        lab::pcap::Writer w(lab::pcap::kLinkIeee80211);
        ASSERT_EQ(w.Open(air), "");
        w.Add(1'000'000, Beacon());
        w.Add(1'102'400, Beacon());
        ASSERT_EQ(w.Close(), "");
    }
    {
        lab::pcap::Writer w(lab::pcap::kLinkEthernet);
        ASSERT_EQ(w.Open(wire), "");
        Bytes arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C, 0x08, 0x06,
                     0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C,
                     192, 168, 77, 2, 0, 0, 0, 0, 0, 0, 192, 168, 77, 1};
        w.Add(2'000'000, arp);
        ASSERT_EQ(w.Close(), "");
    }
    // Only frames with the beacon's SSID are printed, one comma-separated line each, and stderr is
    // discarded so it cannot join the compared text. frame.time_epoch shows the writer's
    // microseconds as seconds with nine decimals: 1'102'400 µs becomes 1.102400000.
    auto beacons = Output("tshark -r " + air + " -Y 'wlan.ssid == \"mirel-open\"'" +
                          " -T fields -E separator=, -e frame.time_epoch -e wlan.fc.type_subtype -e wlan.bssid"
                          " -e wlan.ds.current_channel 2>/dev/null");
    ASSERT_TRUE(beacons) << "tshark could not read " << air;
    EXPECT_EQ(*beacons,
              "1.000000000,0x0008,02:00:5e:10:00:01,1\n"
              "1.102400000,0x0008,02:00:5e:10:00:01,1\n");
    auto arp = Output("tshark -r " + wire + " -T fields -E separator=, -e eth.src -e arp.src.proto_ipv4"
                      " -e arp.dst.proto_ipv4 2>/dev/null");
    ASSERT_TRUE(arp) << "tshark could not read " << wire;
    // tshark prints one line per frame, so a single expected line also checks that the file holds
    // exactly one frame.
    EXPECT_EQ(*arp, "02:4d:52:1a:2b:3c,192.168.77.2,192.168.77.1\n");
    fs::remove(air);
    fs::remove(wire);
}

}  // namespace
