// Query answers of the OID catalogue: each layout read field by field, short
// or lying answers never read past their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lab/console/oid_catalog.h"
#include "lab/files/text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes v little-endian into four existing bytes; the caller must have sized b so that at+4 does
// not exceed it.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One NDIS_WLAN_BSSID entry of 104 bytes, fields at their published offsets.
Bytes BssEntry(const std::string& ssid, std::uint8_t last, std::int32_t rssi, std::uint32_t khz, bool privacy,
               std::uint32_t mode) {
    // The entry's Length word is set to the full 104 bytes. The MAC ends in the given byte so that
    // entries can be told apart. The SSID length word keeps the full size while the copy is
    // clipped to the 32-byte field. The decoder reads the beacon period at offset 64, the DS
    // frequency in kHz at 72, and the mode at 92, where 1 reads as infrastructure and 0 as adhoc.
    Bytes e(104, 0);
    Put32(e, 0, 104);
    Bytes mac = {0x02, 0x00, 0x5E, 0x10, 0x00, last};
    std::copy(mac.begin(), mac.end(), e.begin() + 4);
    Put32(e, 12, static_cast<std::uint32_t>(ssid.size()));
    std::memcpy(e.data() + 16, ssid.data(), std::min<std::size_t>(ssid.size(), 32));
    Put32(e, 48, privacy ? 1 : 0);
    Put32(e, 52, static_cast<std::uint32_t>(rssi));
    Put32(e, 56, 1);
    Put32(e, 60, 32);
    Put32(e, 64, 100);
    Put32(e, 72, khz);
    Put32(e, 92, mode);
    return e;
}

// A missing key records a test failure but returns a shared static null value instead of crashing,
// so later chained calls such as AsArray still run and report.
const lab::json::Value& Member(const lab::json::Value& v, const char* key) {
    const lab::json::Value* m = v.Get(key);
    EXPECT_NE(m, nullptr) << key << " in " << v.Serialize();
    static const lab::json::Value null;
    return m != nullptr ? *m : null;
}

TEST(OidDecodeTest, TheBssidListReadsAsATable) {
    Bytes list(4, 0);
    Put32(list, 0, 2);
    Bytes a = BssEntry("mirel-open", 1, -45, 2412000, false, 1);
    Bytes b = BssEntry("cell\x01", 3, -70, 2484000, true, 0);
    list.insert(list.end(), a.begin(), a.end());
    list.insert(list.end(), b.begin(), b.end());
    lab::Decoded d = lab::DecodeAnswer(OID_802_11_BSSID_LIST, list);
    EXPECT_EQ(d.number, 2);
    EXPECT_EQ(Member(d.value, "networks").Serialize(),
              R"([{"ssid":"mirel-open","ssid_length":10,"bssid":"02:00:5E:10:00:01","channel":1,)"
              R"("ds_config_khz":2412000,"rssi_dbm":-45,"privacy":false,"mode":"infrastructure","beacon_period":100,)"
              R"("length":104},{"ssid":"cell\u0001","ssid_length":5,"bssid":"02:00:5E:10:00:03","channel":14,)"
              R"("ds_config_khz":2484000,"rssi_dbm":-70,"privacy":true,"mode":"adhoc","beacon_period":100,"length":104}])");
    EXPECT_NE(d.text.find("\"mirel-open\"                       02:00:5E:10:00:01   1   -45 open    infrastructure"),
              std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("\"cell\\x01\""), std::string::npos) << d.text;
}

// The count claims 3 entries, but the buffer holds 4 + 104 + 50 = 158 bytes, so only entry 0 is
// whole. The walk must stop without reading past the end, and the note names the first entry that
// does not fit.
TEST(OidDecodeTest, AListThatClaimsMoreThanItHoldsStopsAtItsEnd) {
    Bytes list(4, 0);
    Put32(list, 0, 3);
    Bytes a = BssEntry("one", 1, -50, 2437000, false, 1);
    list.insert(list.end(), a.begin(), a.end());
    list.resize(4 + 104 + 50);  // half of a second entry
    lab::Decoded d = lab::DecodeAnswer(OID_802_11_BSSID_LIST, list);
    ASSERT_NE(Member(d.value, "networks").AsArray(), nullptr);
    EXPECT_EQ(Member(d.value, "networks").AsArray()->size(), 1u);
    ASSERT_NE(d.value.Get("note"), nullptr);
    EXPECT_EQ(*d.value.Get("note")->AsString(), "entry 1 lies beyond the 158 bytes answered");
    // An entry whose Length is below its size ends the walk too.
    Bytes bad(4, 0);
    Put32(bad, 0, 2);
    Bytes e = BssEntry("x", 1, -50, 2437000, false, 1);
    Put32(e, 0, 8);
    bad.insert(bad.end(), e.begin(), e.end());
    bad.insert(bad.end(), e.begin(), e.end());
    d = lab::DecodeAnswer(OID_802_11_BSSID_LIST, bad);
    EXPECT_EQ(Member(d.value, "networks").AsArray()->size(), 1u);
    ASSERT_NE(d.value.Get("note"), nullptr);
    EXPECT_EQ(*d.value.Get("note")->AsString(), "entry 0 has Length 8");
}

// Each answer is checked in two forms: the human text and the JSON fields. Link speed is in units
// of 100 bit/s, so 110000 reads as 11 Mbit/s. Flag bits without a name print as hex in the text
// but are left out of the JSON flags. RSSI is signed, so C9 FF FF FF reads as -55. Each rate byte
// holds a basic marker in its top bit and a rate in 500 kbit/s units in the low seven bits, so
// 0x8B reads as 5.5 basic; zero bytes end the list. Short answers give a hex dump and a note
// instead of reading past their bytes.
TEST(OidDecodeTest, AnswersReadAsTheirLayoutSays) {
    struct Case {
        std::uint32_t oid;
        Bytes data;
        std::string text;   // the human form
        std::string value;  // the JSON form, without "raw"
    };
    Bytes ssid(36, 0);
    Put32(ssid, 0, 9);
    std::memcpy(ssid.data() + 4, "mirel-wep", 9);
    Bytes configuration(32, 0);
    Put32(configuration, 0, 32);
    Put32(configuration, 4, 100);
    Put32(configuration, 12, 2462000);
    Bytes counters(24, 0);
    for (std::size_t i = 0; i < 6; ++i) Put32(counters, 4 * i, static_cast<std::uint32_t>(10 + i));
    const std::vector<Case> cases = {
        {OID_GEN_LINK_SPEED, {0xB0, 0xAD, 0x01, 0x00}, "110000 (0x0001ADB0) = 11 Mbit/s",
         R"({"ulong":110000,"hex":"0x0001ADB0","bits_per_second":11000000})"},
        {OID_GEN_LINK_SPEED, {0xD8, 0xD6, 0x00, 0x00}, "55000 (0x0000D6D8) = 5.5 Mbit/s",
         R"({"ulong":55000,"hex":"0x0000D6D8","bits_per_second":5500000})"},
        {OID_GEN_MEDIA_CONNECT_STATUS, {1, 0, 0, 0}, "1 (0x00000001) NdisMediaStateDisconnected",
         R"({"ulong":1,"hex":"0x00000001","name":"NdisMediaStateDisconnected"})"},
        {OID_802_11_AUTHENTICATION_MODE, {7, 0, 0, 0}, "7 (0x00000007) (no name)", R"({"ulong":7,"hex":"0x00000007"})"},
        {OID_GEN_MAC_OPTIONS, {0x0C, 0, 0, 0x80},
         "2147483660 (0x8000000C) NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK | 0x80000000",
         R"({"ulong":2147483660,"hex":"0x8000000C","flags":["NDIS_MAC_OPTION_TRANSFERS_NOT_PEND","NDIS_MAC_OPTION_NO_LOOPBACK"]})"},
        {OID_GEN_DRIVER_VERSION, {0x00, 0x04}, "4.0 (0x0400)", R"({"ushort":1024,"hex":"0x0400","version":"4.0"})"},
        {OID_802_11_RSSI, {0xC9, 0xFF, 0xFF, 0xFF}, "-55 dBm", R"({"dbm":-55})"},
        {OID_802_3_CURRENT_ADDRESS, {0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C}, "02:4D:52:1A:2B:3C",
         R"({"mac":"02:4D:52:1A:2B:3C"})"},
        {OID_802_11_SSID, ssid, "\"mirel-wep\" (SsidLength 9)", R"({"ssid_length":9,"ssid":"mirel-wep"})"},
        {OID_802_11_CONFIGURATION, configuration,
         "Length 32, BeaconPeriod 100 Kus, ATIMWindow 0 Kus, DSConfig 2462000 kHz (channel 11)",
         R"({"length":32,"beacon_period":100,"atim_window":0,"ds_config_khz":2462000,"channel":11})"},
        {OID_802_11_NETWORK_TYPES_SUPPORTED, {1, 0, 0, 0, 1, 0, 0, 0}, "1 type(s): Ndis802_11DS",
         R"({"count":1,"types":["Ndis802_11DS"]})"},
        {OID_802_11_SUPPORTED_RATES, {0x82, 0x84, 0x8B, 0x96, 0, 0, 0, 0},
         "1 (basic), 2 (basic), 5.5 (basic), 11 (basic) Mbit/s",
         R"({"rates":[{"mbps":1,"basic":true},{"mbps":2,"basic":true},{"mbps":5.5,"basic":true},{"mbps":11,"basic":true}]})"},
        {OID_GEN_VENDOR_DESCRIPTION, {'L', 'a', 'b', 0}, "\"Lab\"", R"({"text":"Lab"})"},
        {OID_GEN_VENDOR_DESCRIPTION, {'L', 'a', 'b'}, "\"Lab\" (no terminating zero byte)", R"({"text":"Lab"})"},
        {0xFFFFFFF2u, {'s', 't', 'a'}, "\"sta\"", R"({"text":"sta"})"},
        {0xFFFFFF6Fu, {3, 0, 7, 0, 8, 0, 0, 0}, "3.7.8", R"({"words":[3,7,8],"version":"3.7.8"})"},
        {0xFFFFFF6Du, {0x1F, 0, 1, 0, 4, 0, 0, 0}, "0x001F 0x0001 0x0004", R"({"words":[31,1,4]})"},
        {0xFFFFFF7Eu, {1, 2, 3, 4, 5, 0}, "0102030405 (5-byte key)", R"({"key":"0102030405"})"},
        {0xFFFFFF65u, {1}, "1", R"({"byte":1})"},
        {0xFFFFFFBFu, {0x02, 0x00, 0xAA, 0xBB}, "2 (0x0002)", R"({"value":2})"},
        {0xFFFFFFD5u, {0xFF, 0x07, 0, 0}, "2047 (0x000007FF) channels 1 2 3 4 5 6 7 8 9 10 11",
         R"({"ulong":2047,"hex":"0x000007FF","channels":[1,2,3,4,5,6,7,8,9,10,11]})"},
        {0xFFFFFFA6u, {4, 0, 0, 0}, "4 (0x00000004) restarting", R"({"ulong":4,"hex":"0x00000004","name":"restarting"})"},
        {0xFFFFFF55u, counters,
         "FramesSentOk         10\nBytesSent            11\nSendErrors           12\nFramesReceivedOk     13\n"
         "BytesReceived        14\nReceiveErrors        15",
         R"({"FramesSentOk":10,"BytesSent":11,"SendErrors":12,"FramesReceivedOk":13,"BytesReceived":14,"ReceiveErrors":15})"},
        {OID_802_11_STATISTICS, {0, 0, 0, 0}, "(a value that means nothing: 00000000)", R"({})"},
        {OID_GEN_SUPPORTED_LIST, {0x07, 0x01, 0x01, 0x00, 0xFA, 0xFF, 0xFF, 0xFF},
         "2 OIDs\n  0x00010107  OID_GEN_LINK_SPEED\n  0xFFFFFFFA  (no handler)",
         R"({"count":2,"oids":[{"number":"0x00010107","name":"OID_GEN_LINK_SPEED"},{"number":"0xFFFFFFFA","name":null}]})"},
        // Short answers are shown as they are, never read past.
        {OID_GEN_LINK_SPEED, {0xB0, 0xAD}, "2 bytes, 4 expected:\n0000  B0 AD",
         R"j({"note":"answer shorter than its layout (4 bytes)"})j"},
        {OID_802_11_SSID, {1, 0, 0, 0, 'a'}, "5 bytes, 36 expected:\n0000  01 00 00 00 61",
         R"j({"note":"answer shorter than its layout (36 bytes)"})j"},
        {0xFFFFFF68u, Bytes(18, 0xEE),
         "0000  EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE\n0010  EE EE", R"({})"},
    };
    for (const Case& c : cases) {
        lab::Decoded d = lab::DecodeAnswer(c.oid, c.data);
        EXPECT_EQ(d.text, c.text) << lab::OidName(c.oid);
        // The JSON form starts with the raw bytes, then the decoded fields.
        lab::json::Value expected;
        expected.Set("raw", lab::HexBytes(c.data.data(), c.data.size()));
        std::string rest = c.value.substr(1);
        std::string head = expected.Serialize();
        head.pop_back();
        EXPECT_EQ(d.value.Serialize(), head + (rest == "}" ? "}" : "," + rest)) << lab::OidName(c.oid);
    }
}

// The counter block is 21 ULONGs (84 bytes). Field 0 of the object is raw, so field 1 is the first
// counter and field 21 is the last, 100 + 20 = 120. One byte short gives the short-answer text
// instead of a partial read.
TEST(OidDecodeTest, CounterBlocksAndVendorInformationReadByName) {
    Bytes tallies(84, 0);
    for (std::size_t i = 0; i < 21; ++i) Put32(tallies, 4 * i, static_cast<std::uint32_t>(100 + i));
    lab::Decoded t = lab::DecodeAnswer(0xFFFFFFA8u, tallies);
    const auto* fields = t.value.AsObject();
    ASSERT_NE(fields, nullptr);
    ASSERT_EQ(fields->size(), 22u);  // raw and 21 counters
    EXPECT_EQ((*fields)[1].first, "TxFramesOk");
    EXPECT_EQ((*fields)[2].first, "RxFramesOk");
    EXPECT_EQ((*fields)[3].first, "TxFailed");
    EXPECT_EQ((*fields)[21].second.Serialize(), "120");
    EXPECT_EQ(lab::DecodeAnswer(0xFFFFFFA8u, Bytes(83, 0)).text.rfind("83 bytes, 84 expected", 0), 0u);

    // The vendor block holds 32-byte string fields at offsets 1, 33 and 65. The field at 33 is
    // filled with no zero byte, so all 32 characters must still be read without running into the
    // next field. Bytes 193 to 198 read as a number list, bytes 199 to 202 as hex, and six bytes
    // from 204 as the monitor filter.
    Bytes info(210, 0);
    info[0] = 1;
    std::memcpy(info.data() + 1, "MIREL-AP", 8);
    std::memset(info.data() + 33, 'B', 32);  // a full field: no zero byte inside it
    std::memcpy(info.data() + 65, "long text", 9);
    for (std::size_t i = 0; i < 6; ++i) info[193 + i] = static_cast<std::uint8_t>(4 + i);
    info[199] = 10;
    info[202] = 13;
    info[203] = 1;
    info[204] = 0xAB;
    lab::Decoded v = lab::DecodeAnswer(0xFFFFFF59u, info);
    EXPECT_EQ(*Member(v.value, "VendorString1").AsString(), "MIREL-AP");
    EXPECT_EQ(*Member(v.value, "VendorString2").AsString(), std::string(32, 'B'));
    EXPECT_EQ(*Member(v.value, "VendorString3").AsString(), "long text");
    EXPECT_EQ(Member(v.value, "VendorByte4_9").Serialize(), "[4,5,6,7,8,9]");
    EXPECT_EQ(*Member(v.value, "VendorBytes10").AsString(), "0A00000D");
    EXPECT_EQ(*Member(v.value, "monitor_filter").AsString(), "AB0000000000");
    EXPECT_EQ(Member(v.value, "received").Serialize(), "1");
}

// The first byte is the length word counting 16-bit words: 3 of header plus 31 (62 bytes) per
// entry, so 65 means two entries, which start at offset 8. In an entry, the channel is at +0, the
// signal at +4, the BSSID at +6, the beacon interval at +12, the capability at +14, the SSID
// length at +16 and the SSID at +18. A length of 40 is clipped to the 32 bytes an SSID can hold.
TEST(OidDecodeTest, TheScanResultBlockListsItsEntries) {
    Bytes block(980, 0);
    block[0] = 3 + 31 * 2;  // two entries
    block[2] = 0x01;
    block[3] = 0xF1;
    std::size_t e = 8;
    block[e] = 6;
    block[e + 4] = 55;
    Bytes mac = {0x02, 0, 0x5E, 0x10, 0, 0x01};
    std::copy(mac.begin(), mac.end(), block.begin() + static_cast<std::ptrdiff_t>(e + 6));
    block[e + 12] = 100;
    block[e + 14] = 0x11;
    block[e + 16] = 40;  // longer than an SSID can be: 32 are shown
    std::memset(block.data() + e + 18, 'S', 32);
    lab::Decoded d = lab::DecodeAnswer(0xFFFFFFA7u, block);
    EXPECT_EQ(d.number, 2);
    const auto* entries = Member(d.value, "entries").AsArray();
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].Serialize(), R"({"channel":6,"bssid":"02:00:5E:10:00:01","signal":55,"beacon_interval":100,)"
                                         R"("capability":"0x0011","ssid":"SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"})");
    // A length word that claims more entries than the answer holds stops at
    // the last whole entry.
    Bytes cut(8 + 62 + 30, 0);
    // The word 0x01FF claims far more entries than the 100 bytes hold. Only the 8-byte header and
    // one 62-byte entry fit, so the trailing 30 bytes are not read as an entry.
    cut[0] = 0xFF;
    cut[1] = 0x01;
    EXPECT_EQ(lab::DecodeAnswer(0xFFFFFFA7u, cut).number, 1);
}

// An OidAnswer carries the OID, whether it was a set, the status, the bytes written or read, an
// optional bytes-needed count and the data. FormatAnswer prints a header line, and then the
// decoded text indented when there is data. AnswerJson puts the decoded value under value.
TEST(OidAnswerTest, AnswersPrintAndBecomeOneJsonObject) {
    lab::OidAnswer ok{OID_GEN_LINK_SPEED, false, NDIS_STATUS_SUCCESS, 4, std::nullopt, {0xB0, 0xAD, 0x01, 0x00}};
    EXPECT_EQ(lab::FormatAnswer(ok), "OID_GEN_LINK_SPEED (0x00010107): NDIS_STATUS_SUCCESS, 4 bytes\n"
                                     "  110000 (0x0001ADB0) = 11 Mbit/s");
    EXPECT_EQ(lab::AnswerJson(ok).Serialize(),
              R"({"oid":"OID_GEN_LINK_SPEED","number":"0x00010107","direction":"query","status":"NDIS_STATUS_SUCCESS",)"
              R"("bytes_written":4,"value":{"raw":"B0AD0100","ulong":110000,"hex":"0x0001ADB0","bits_per_second":11000000}})");

    // A failed query with a needed size reports bytes needed and no decoded value.
    lab::OidAnswer short_buffer{OID_GEN_SUPPORTED_LIST, false, NDIS_STATUS_INVALID_LENGTH, 0, 540u, {}};
    EXPECT_EQ(lab::FormatAnswer(short_buffer),
              "OID_GEN_SUPPORTED_LIST (0x00010101): NDIS_STATUS_INVALID_LENGTH, 540 bytes needed");
    EXPECT_EQ(lab::AnswerJson(short_buffer).Serialize(),
              R"({"oid":"OID_GEN_SUPPORTED_LIST","number":"0x00010101","direction":"query",)"
              R"("status":"NDIS_STATUS_INVALID_LENGTH","bytes_written":0,"bytes_needed":540})");

    // A set reports bytes read instead of written. An OID outside the catalogue shows its hex form
    // in both oid and number.
    lab::OidAnswer set{0xFFFFFFFAu, true, NDIS_STATUS_INVALID_OID, 0, 0u, {}};
    EXPECT_EQ(lab::FormatAnswer(set), "0xFFFFFFFA set: NDIS_STATUS_INVALID_OID, 0 bytes read, 0 bytes needed");
    EXPECT_EQ(lab::AnswerJson(set).Serialize(),
              R"({"oid":"0xFFFFFFFA","number":"0xFFFFFFFA","direction":"set","status":"NDIS_STATUS_INVALID_OID",)"
              R"("bytes_read":0,"bytes_needed":0})");

    // A list with a count of zero still prints the column header under its zero-network line.
    lab::OidAnswer list{OID_802_11_BSSID_LIST, false, NDIS_STATUS_SUCCESS, 4, std::nullopt, {0, 0, 0, 0}};
    EXPECT_EQ(lab::FormatAnswer(list), "OID_802_11_BSSID_LIST (0x0D010217): NDIS_STATUS_SUCCESS, 4 bytes\n"
                                       "  0 networks\n"
                                       "    SSID                               BSSID              CH  RSSI PRIVACY MODE");
}

}  // namespace
