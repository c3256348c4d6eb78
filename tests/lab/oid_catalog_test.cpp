// The OID catalogue: the OIDs the driver answers, how set values are laid out
// and how answers read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lab/console/oid_catalog.h"
#include "lab/files/text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One expected row of the catalogue: the OID number, the name the catalogue must give it, and two
// direction characters where position 0 is 'Q' or '-' and position 1 is 'S' or '-'.
struct Listed {
    std::uint32_t number;
    const char* name;  // nullptr: listed without a handler
    const char* directions;
};

// The supported list as the driver answers it, with the directions each OID
// answers (Q query, S set).
const Listed kSupportedList[] = {
        {0x00010113u, "OID_GEN_MAC_OPTIONS", "Q-"},
        {0x00010101u, "OID_GEN_SUPPORTED_LIST", "Q-"},
        {0x00010102u, "OID_GEN_HARDWARE_STATUS", "Q-"},
        {0x00010104u, "OID_GEN_MEDIA_IN_USE", "Q-"},
        {0x00010105u, "OID_GEN_MAXIMUM_LOOKAHEAD", "Q-"},
        {0x00010106u, "OID_GEN_MAXIMUM_FRAME_SIZE", "Q-"},
        {0x00010111u, "OID_GEN_MAXIMUM_TOTAL_SIZE", "Q-"},
        {0x00010107u, "OID_GEN_LINK_SPEED", "Q-"},
        {0x00010108u, "OID_GEN_TRANSMIT_BUFFER_SPACE", "Q-"},
        {0x00010109u, "OID_GEN_RECEIVE_BUFFER_SPACE", "Q-"},
        {0x0001010Au, "OID_GEN_TRANSMIT_BLOCK_SIZE", "Q-"},
        {0x0001010Bu, "OID_GEN_RECEIVE_BLOCK_SIZE", "Q-"},
        {0x0001010Cu, "OID_GEN_VENDOR_ID", "Q-"},
        {0x0001010Du, "OID_GEN_VENDOR_DESCRIPTION", "Q-"},
        {0x00010116u, "OID_GEN_VENDOR_DRIVER_VERSION", "Q-"},
        {0x00010110u, "OID_GEN_DRIVER_VERSION", "Q-"},
        {0x0001010Fu, "OID_GEN_CURRENT_LOOKAHEAD", "QS"},
        {0x00010103u, "OID_GEN_MEDIA_SUPPORTED", "Q-"},
        {0x0001010Eu, "OID_GEN_CURRENT_PACKET_FILTER", "-S"},
        {0x00010112u, "OID_GEN_PROTOCOL_OPTIONS", "--"},
        {0x00010114u, "OID_GEN_MEDIA_CONNECT_STATUS", "Q-"},
        {0x00010115u, "OID_GEN_MAXIMUM_SEND_PACKETS", "Q-"},
        {0x00020101u, "OID_GEN_XMIT_OK", "Q-"},
        {0x00020102u, "OID_GEN_RCV_OK", "Q-"},
        {0x00020103u, "OID_GEN_XMIT_ERROR", "Q-"},
        {0x00020104u, "OID_GEN_RCV_ERROR", "Q-"},
        {0x00020105u, "OID_GEN_RCV_NO_BUFFER", "Q-"},
        {0x01010101u, "OID_802_3_PERMANENT_ADDRESS", "Q-"},
        {0x01010102u, "OID_802_3_CURRENT_ADDRESS", "QS"},
        {0x01010104u, "OID_802_3_MAXIMUM_LIST_SIZE", "Q-"},
        {0x01010103u, "OID_802_3_MULTICAST_LIST", "-S"},
        {0x01020101u, "OID_802_3_RCV_ERROR_ALIGNMENT", "Q-"},
        {0x01020102u, "OID_802_3_XMIT_ONE_COLLISION", "Q-"},
        {0x01020103u, "OID_802_3_XMIT_MORE_COLLISIONS", "Q-"},
        {0xFFFFFFFEu, "OID_PRIV_NETWORK_MODE", "QS"},
        {0xFFFFFFFDu, "OID_PRIV_ESSID", "QS"},
        {0xFFFFFFFCu, "OID_PRIV_CHANNEL", "QS"},
        {0xFFFFFFFBu, "OID_PRIV_OWN_SSID", "Q-"},
        {0xFFFFFFFAu, nullptr, "--"},
        {0xFFFFFFF9u, "OID_PRIV_AP_DENSITY", "QS"},
        {0xFFFFFFF8u, nullptr, "--"},
        {0xFFFFFFF7u, "OID_PRIV_PS_MODE", "QS"},
        {0xFFFFFFF6u, nullptr, "--"},
        {0xFFFFFFF5u, nullptr, "--"},
        {0xFFFFFFF4u, nullptr, "--"},
        {0xFFFFFFF3u, nullptr, "--"},
        {0xFFFFFFF2u, "OID_PRIV_STATION_NAME", "Q-"},
        {0xFFFFFFEFu, nullptr, "--"},
        {0xFFFFFFEEu, nullptr, "--"},
        {0xFFFFFFEDu, "OID_PRIV_MEDIUM_RESERVATION", "QS"},
        {0xFFFFFFECu, "OID_PRIV_TRANSMIT_RATE", "QS"},
        {0xFFFFFFEBu, "OID_PRIV_SPARE_BYTE", "-S"},
        {0xFFFFFFDFu, nullptr, "--"},
        {0xFFFFFFDEu, nullptr, "--"},
        {0xFFFFFFDCu, nullptr, "--"},
        {0xFFFFFFDBu, nullptr, "--"},
        {0xFFFFFFDAu, nullptr, "--"},
        {0xFFFFFFD9u, nullptr, "--"},
        {0xFFFFFFD8u, nullptr, "--"},
        {0xFFFFFFD7u, nullptr, "--"},
        {0xFFFFFFD6u, nullptr, "--"},
        {0xFFFFFFD5u, "OID_PRIV_CHANNEL_MASK", "Q-"},
        {0xFFFFFFD4u, "OID_PRIV_RECORD_FD11", "Q-"},
        {0xFFFFFFD3u, nullptr, "--"},
        {0xFFFFFFD2u, nullptr, "--"},
        {0xFFFFFFD1u, nullptr, "--"},
        {0xFFFFFFCFu, nullptr, "--"},
        {0xFFFFFFCEu, nullptr, "--"},
        {0xFFFFFFCDu, nullptr, "--"},
        {0xFFFFFFBFu, "OID_PRIV_RECORD_FD40", "Q-"},
        {0xFFFFFFBEu, "OID_PRIV_CURRENT_SSID", "Q-"},
        {0xFFFFFFBDu, "OID_PRIV_BSSID_TEXT", "Q-"},
        {0xFFFFFFBCu, "OID_PRIV_LINK_QUALITY", "Q-"},
        {0xFFFFFFBBu, "OID_PRIV_RATE", "Q-"},
        {0xFFFFFFAFu, nullptr, "--"},
        {0xFFFFFFAEu, "OID_PRIV_CURRENT_CHANNEL", "Q-"},
        {0xFFFFFFACu, "OID_PRIV_PS_STATE", "Q-"},
        {0xFFFFFFABu, nullptr, "--"},
        {0xFFFFFFA9u, nullptr, "--"},
        {0xFFFFFFA8u, "OID_PRIV_INFO_F100", "Q-"},
        {0xFFFFFFA7u, "OID_PRIV_SCAN_RESULTS", "Q-"},
        {0xFFFFFFA6u, "OID_PRIV_LINK_STATE", "Q-"},
        {0xFFFFFFA5u, nullptr, "--"},
        {0xFFFFFF9Fu, "OID_PRIV_RESTART", "-S"},
        {0xFFFFFF7Fu, "OID_PRIV_DEFAULT_KEY_ID", "QS"},
        {0xFFFFFF7Eu, "OID_PRIV_WEP_KEY0", "QS"},
        {0xFFFFFF7Du, "OID_PRIV_WEP_KEY1", "QS"},
        {0xFFFFFF7Cu, "OID_PRIV_WEP_KEY2", "QS"},
        {0xFFFFFF7Bu, "OID_PRIV_WEP_KEY3", "QS"},
        {0xFFFFFF7Au, "OID_PRIV_WEP_REQ", "QS"},
        {0xFFFFFF79u, nullptr, "--"},
        {0xFFFFFF6Fu, "OID_PRIV_DRIVER_VERSION", "Q-"},
        {0xFFFFFF6Eu, "OID_PRIV_IDENTITY_FD02", "Q-"},
        {0xFFFFFF6Du, "OID_PRIV_IDENTITY_FD20", "Q-"},
        {0xFFFFFF6Cu, nullptr, "--"},
        {0xFFFFFF6Bu, "OID_PRIV_MONITOR_ON", "-S"},
        {0xFFFFFF6Au, "OID_PRIV_MONITOR_OFF", "-S"},
        {0xFFFFFF68u, "OID_PRIV_MEMORY_READ", "Q-"},
        {0xFFFFFF67u, "OID_PRIV_DOWNLOAD_PARAMS", "-S"},
        {0xFFFFFF66u, "OID_PRIV_DOWNLOAD_DATA", "-S"},
        {0xFFFFFF65u, "OID_PRIV_DOWNLOAD_STATUS", "Q-"},
        {0xFFFFFF64u, "OID_PRIV_DOWNLOAD_REPEAT", "-S"},
        {0xFFFFFF5Bu, "OID_PRIV_DOWNLOAD_START", "-S"},
        {0xFFFFFF5Au, "OID_PRIV_DOWNLOAD_FINISH", "-S"},
        {0xFFFFFF63u, "OID_PRIV_INDIRECT_READ", "Q-"},
        {0xFFFFFF62u, "OID_PRIV_INDIRECT_WRITE", "-S"},
        {0x0D010101u, "OID_802_11_BSSID", "QS"},
        {0x0D010102u, "OID_802_11_SSID", "QS"},
        {0x0D010203u, "OID_802_11_NETWORK_TYPES_SUPPORTED", "Q-"},
        {0x0D010204u, "OID_802_11_NETWORK_TYPE_IN_USE", "QS"},
        {0x0D010216u, "OID_802_11_POWER_MODE", "--"},
        {0x0D010205u, "OID_802_11_TX_POWER_LEVEL", "--"},
        {0x0D010206u, "OID_802_11_RSSI", "Q-"},
        {0x0D010207u, "OID_802_11_RSSI_TRIGGER", "Q-"},
        {0x0D010217u, "OID_802_11_BSSID_LIST", "Q-"},
        {0x0D01011Au, "OID_802_11_BSSID_LIST_SCAN", "-S"},
        {0x0D010108u, "OID_802_11_INFRASTRUCTURE_MODE", "QS"},
        {0x0D010209u, "OID_802_11_FRAGMENTATION_THRESHOLD", "--"},
        {0x0D01020Au, "OID_802_11_RTS_THRESHOLD", "--"},
        {0x0D01020Bu, "OID_802_11_NUMBER_OF_ANTENNAS", "--"},
        {0x0D01020Cu, "OID_802_11_RX_ANTENNA_SELECTED", "--"},
        {0x0D01020Du, "OID_802_11_TX_ANTENNA_SELECTED", "--"},
        {0x0D01020Eu, "OID_802_11_SUPPORTED_RATES", "Q-"},
        {0x0D010210u, "OID_802_11_DESIRED_RATES", "--"},
        {0x0D010211u, "OID_802_11_CONFIGURATION", "QS"},
        {0x0D020212u, "OID_802_11_STATISTICS", "Q-"},
        {0x0D010113u, "OID_802_11_ADD_WEP", "-S"},
        {0x0D01011Bu, "OID_802_11_WEP_STATUS", "QS"},
        {0x0D010114u, "OID_802_11_REMOVE_WEP", "-S"},
        {0x0D010115u, "OID_802_11_DISASSOCIATE", "-S"},
        {0x0D010118u, "OID_802_11_AUTHENTICATION_MODE", "QS"},
        {0x0D010119u, "OID_802_11_PRIVACY_FILTER", "Q-"},
        {0x0D01011Cu, "OID_802_11_RELOAD_DEFAULTS", "-S"},
        {0xFFFFFF50u, "OID_PRIV_VENDOR_SEND", "-S"},
        {0xFFFFFF3Cu, "OID_PRIV_WINXP", "-S"},
};

// Each row of the table is checked against FindOid. A named row must be found with the same name,
// marked as listed, and with matching query and set flags. A row with a null name must not be
// found at all. The failure message uses OidName so the number still prints.
TEST(OidCatalogTest, EveryNamedOidOfTheSupportedListIsThereWithItsDirections) {
    // The count guards the table itself, so that a dropped or doubled row fails here instead of
    // quietly shrinking what the loop checks.
    ASSERT_EQ(std::size(kSupportedList), 135u);
    std::size_t named = 0;
    for (const Listed& l : kSupportedList) {
        const lab::OidInfo* info = lab::FindOid(l.number);
        // For a row with no handler, the catalogue must return null; OidName then falls back to
        // the hex form of the number for the message.
        if (l.name == nullptr) {
            EXPECT_EQ(info, nullptr) << lab::OidName(l.number);
            continue;
        }
        ++named;
        ASSERT_NE(info, nullptr) << l.name;
        EXPECT_STREQ(info->name, l.name);
        EXPECT_TRUE(info->listed) << l.name;
        // The direction string is read by position, so "-S" means set only and "--" means the
        // catalogue neither queries nor sets the OID.
        EXPECT_EQ(info->query, l.directions[0] == 'Q') << l.name;
        EXPECT_EQ(info->set, l.directions[1] == 'S') << l.name;
        // The catalogue keeps an invariant: an OID is queryable exactly when it has an answer
        // layout other than kNone, so every query result has a decoder.
        EXPECT_EQ(info->query, info->answer != lab::AnswerType::kNone) << l.name << ": an answered OID has a decoder";
    }
    // 106 is the 135 rows minus the 29 rows that carry a null name.
    EXPECT_EQ(named, 106u);
}

// These private OIDs are in the catalogue but absent from the supported list, so listed must be
// false while their names and directions are still checked.
TEST(OidCatalogTest, TheSevenUnlistedPrivateOidsAreAnswered) {
    const Listed unlisted[] = {
        {0xFFFFFF2Fu, "OID_PRIV_USER_COMMAND", "-S"}, {0xFFFFFF3Fu, "OID_PRIV_MONITOR_FILTER", "-S"},
        {0xFFFFFF55u, "OID_PRIV_COUNTERS", "Q-"},     {0xFFFFFF56u, "OID_PRIV_NULL", "Q-"},
        {0xFFFFFF57u, "OID_PRIV_SURVEY_STOP", "Q-"},  {0xFFFFFF58u, "OID_PRIV_SURVEY_START", "Q-"},
        {0xFFFFFF59u, "OID_PRIV_VENDOR_INFO", "Q-"},
    };
    for (const Listed& l : unlisted) {
        const lab::OidInfo* info = lab::FindOid(l.number);
        ASSERT_NE(info, nullptr) << l.name;
        EXPECT_STREQ(info->name, l.name);
        EXPECT_FALSE(info->listed) << l.name;
        EXPECT_EQ(info->query, l.directions[0] == 'Q') << l.name;
        EXPECT_EQ(info->set, l.directions[1] == 'S') << l.name;
    }
    // 113 is the 106 listed names plus these 7, which proves the catalogue holds no entries beyond
    // the two tables.
    EXPECT_EQ(lab::OidCatalog().size(), 106u + 7u);
}

// FindOid(text) accepts a name in any letter case, with or without the leading OID_, or a number
// in hex (0x or 0X) or decimal; 65799 is 0x00010107. Only the OID_ prefix may be dropped, so
// LINK_SPEED fails. Text that is empty, a bare 0x, or wider than 32 bits gives null, and so does a
// valid number that the catalogue does not hold.
TEST(OidCatalogTest, OidsAreFoundByNameOrNumber) {
    struct Case {
        const char* text;
        // A zero here marks a case that must not be found; no catalogue OID has number 0.
        std::uint32_t number;  // 0: not in the catalogue
    };
    const Case cases[] = {
        {"OID_GEN_LINK_SPEED", 0x00010107}, {"gen_link_speed", 0x00010107}, {"Oid_Gen_Link_Speed", 0x00010107},
        {"0x00010107", 0x00010107},         {"65799", 0x00010107},          {"0XFFFFFF55", 0xFFFFFF55},
        {"priv_counters", 0xFFFFFF55},      {"802_11_bssid_list", 0x0D010217}, {"OID_GEN_LINK_SPED", 0},
        {"0xFFFFFFFA", 0},                  {"LINK_SPEED", 0},              {"", 0},
        {"0x", 0},                          {"0x100000000", 0},
    };
    for (const Case& c : cases) {
        const lab::OidInfo* info = lab::FindOid(c.text);
        if (c.number == 0) {
            EXPECT_EQ(info, nullptr) << c.text;
        } else {
            ASSERT_NE(info, nullptr) << c.text;
            EXPECT_EQ(info->number, c.number) << c.text;
        }
    }
    // ParseOidNumber still parses a number that FindOid rejects, and OidName renders such a number
    // as eight uppercase hex digits.
    EXPECT_EQ(lab::ParseOidNumber("0xFFFFFFFA"), 0xFFFFFFFAu);
    EXPECT_EQ(lab::OidName(0xFFFFFFFAu), "0xFFFFFFFA");
    EXPECT_EQ(lab::OidName(OID_802_11_SSID), "OID_802_11_SSID");
    // SuggestOid returns the full catalogue name closest to a misspelt input, including lowercase
    // input without OID_, and returns an empty string when nothing is close enough.
    EXPECT_EQ(lab::SuggestOid("OID_GEN_LINK_SPED"), "OID_GEN_LINK_SPEED");
    EXPECT_EQ(lab::SuggestOid("gen_xmit_okk"), "OID_GEN_XMIT_OK");
    EXPECT_EQ(lab::SuggestOid("nothing_like_it"), "");
}

// StatusName names the known NDIS status codes and falls back to eight-digit hex for any other
// code. ParseStatus reads a name in any letter case, with or without NDIS_STATUS_, or a hex
// number, and returns nullopt for a misspelling instead of guessing.
TEST(OidCatalogTest, StatusesHaveTheirNdisNames) {
    EXPECT_EQ(lab::StatusName(0x00000000u), "NDIS_STATUS_SUCCESS");
    EXPECT_EQ(lab::StatusName(0xC0010014u), "NDIS_STATUS_INVALID_LENGTH");
    EXPECT_EQ(lab::StatusName(0xC0010017u), "NDIS_STATUS_INVALID_OID");
    EXPECT_EQ(lab::StatusName(0xC0010011u), "NDIS_STATUS_ADAPTER_NOT_READY");
    EXPECT_EQ(lab::StatusName(0xC00000BBu), "NDIS_STATUS_NOT_SUPPORTED");
    EXPECT_EQ(lab::StatusName(0xC0000001u), "NDIS_STATUS_FAILURE");
    EXPECT_EQ(lab::StatusName(0xC0010009u), "NDIS_STATUS_MULTICAST_FULL");
    EXPECT_EQ(lab::StatusName(0xC0011234u), "0xC0011234");
    EXPECT_EQ(lab::ParseStatus("invalid_length"), 0xC0010014u);
    EXPECT_EQ(lab::ParseStatus("NDIS_STATUS_Failure"), 0xC0000001u);
    EXPECT_EQ(lab::ParseStatus("0xC0011234"), 0xC0011234u);
    EXPECT_EQ(lab::ParseStatus("invalid_lenght"), std::nullopt);
}

// --- set values ------------------------------------------------------------------------

std::string Hex(const Bytes& b) { return lab::HexBytes(b.data(), b.size(), " "); }

// Each case must encode without an error and give exactly these bytes. A ULONG is four
// little-endian bytes: 1508 = 0x5E4 gives E4 05 00 00, and -2 wraps to FE FF FF FF. Enum and flag
// names match in any case with an optional prefix, and flags join with '|' alongside raw numbers,
// so promiscuous|0x100 gives 0x120. The SSID is a 4-byte length followed by a 32-byte zero-padded
// field. For ADD_WEP, the first ULONG is 12 plus the key length (5 gives 0x11), and transmit sets
// the top bit of the index. Private WEP keys and ESSID go out as their ASCII characters. The words
// bytes and text bypass an OID's layout, and an OID outside the catalogue (null info) takes a
// ULONG or bytes.
TEST(OidEncodeTest, ValuesAreLaidOutAsTheDriverReadsThem) {
    struct Case {
        const char* oid;
        std::vector<std::string> words;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {"OID_GEN_CURRENT_LOOKAHEAD", {"1508"}, "E4 05 00 00"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"0x5E4"}, "E4 05 00 00"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"4294967295"}, "FF FF FF FF"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"-2"}, "FE FF FF FF"},
        {"OID_802_11_INFRASTRUCTURE_MODE", {"Ndis802_11IBSS"}, "00 00 00 00"},
        {"OID_802_11_INFRASTRUCTURE_MODE", {"autounknown"}, "02 00 00 00"},
        {"OID_802_11_AUTHENTICATION_MODE", {"AuthModeShared"}, "01 00 00 00"},
        {"OID_802_11_WEP_STATUS", {"WEPDisabled"}, "01 00 00 00"},
        {"OID_GEN_CURRENT_PACKET_FILTER", {"directed|BROADCAST|NDIS_PACKET_TYPE_MULTICAST"}, "0B 00 00 00"},
        {"OID_GEN_CURRENT_PACKET_FILTER", {"promiscuous|0x100"}, "20 01 00 00"},
        {"OID_PRIV_CHANNEL", {"11"}, "0B 00 00 00"},
        {"OID_PRIV_CHANNEL", {"0xFF"}, "FF 00 00 00"},
        {"OID_802_3_CURRENT_ADDRESS", {"02-11-22-33-44-5f"}, "02 11 22 33 44 5F"},
        {"OID_802_3_MULTICAST_LIST", {"01:00:5E:00:00:01", "010203040506"}, "01 00 5E 00 00 01 01 02 03 04 05 06"},
        {"OID_802_3_MULTICAST_LIST", {}, ""},
        {"OID_802_11_SSID", {"ab"},
         "02 00 00 00 61 62 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"OID_802_11_SSID", {""},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"OID_802_11_ADD_WEP", {"index=1", "key=0102030405", "transmit"},
         "11 00 00 00 01 00 00 80 05 00 00 00 01 02 03 04 05"},
        {"OID_802_11_ADD_WEP", {"KEY=01:02:03:04:05:06:07:08:09:0A:0B:0C:0D", "index=0x10"},
         "19 00 00 00 10 00 00 00 0D 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"},
        {"OID_PRIV_WEP_KEY0", {"0102030405060708090a0B0c0D"},
         "30 31 30 32 30 33 30 34 30 35 30 36 30 37 30 38 30 39 30 61 30 42 30 63 30 44"},
        {"OID_PRIV_WEP_KEY3", {"A1B2C3D4E5"}, "41 31 42 32 43 33 44 34 45 35"},
        {"OID_PRIV_ESSID", {"lab 1"}, "6C 61 62 20 31"},
        {"OID_PRIV_DOWNLOAD_PARAMS", {"00", "39", "00", "00", "00", "10"}, "00 39 00 00 00 10"},
        {"OID_PRIV_USER_COMMAND", {"2100", "00FC", "0000", "0000"}, "21 00 00 FC 00 00 00 00"},
        {"OID_PRIV_RESTART", {}, ""},
        {"OID_PRIV_RESTART", {"bytes", "01", "02"}, "01 02"},
        {"OID_802_11_SSID", {"bytes", "21000000"}, "21 00 00 00"},
        {"OID_PRIV_WEP_KEY1", {"text", "01020304ZZ"}, "30 31 30 32 30 33 30 34 5A 5A"},
        {"OID_PRIV_VENDOR_SEND", {}, ""},
        {"0xFFFFFFFA", {"7"}, "07 00 00 00"},
        {"0xFFFFFFFA", {"bytes"}, ""},
    };
    for (const Case& c : cases) {
        const lab::OidInfo* info = lab::FindOid(c.oid);
        lab::Encoded e = lab::EncodeSetValue(info, c.words);
        // The error must be empty before the bytes are compared, so a failed encode shows its
        // message instead of only a byte mismatch.
        EXPECT_EQ(e.error, "") << c.oid;
        // Only the first word is added to the message, which is enough to tell apart cases for the
        // same OID.
        EXPECT_EQ(Hex(e.bytes), c.bytes) << c.oid << " " << (c.words.empty() ? "" : c.words[0]);
    }
}

// Each bad value must give exactly this message, naming the OID and the form it accepts. A ULONG
// accepts -2147483648 through 4294967295, so the two values one step outside fail. The channel
// allows 0 to 255 and an SSID up to 32 bytes. OID_PRIV_WEP_KEY1 accepts only 10 hex characters
// while KEY0 also takes 26. VENDOR_SEND's 88 hex characters make 44 bytes, one over its limit of
// 43. A set with no value still fails when a value is given.
TEST(OidEncodeTest, BadValuesSayWhatTheOidTakes) {
    struct Case {
        const char* oid;
        std::vector<std::string> words;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"OID_GEN_CURRENT_LOOKAHEAD", {}, "OID_GEN_CURRENT_LOOKAHEAD takes one ULONG value"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"1", "2"}, "OID_GEN_CURRENT_LOOKAHEAD takes one ULONG value"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"4294967296"},
         "OID_GEN_CURRENT_LOOKAHEAD takes a number (1234, 0x4D2, -5), got '4294967296'"},
        {"OID_GEN_CURRENT_LOOKAHEAD", {"-2147483649"},
         "OID_GEN_CURRENT_LOOKAHEAD takes a number (1234, 0x4D2, -5), got '-2147483649'"},
        {"OID_802_11_INFRASTRUCTURE_MODE", {"mesh"},
         "OID_802_11_INFRASTRUCTURE_MODE takes a number (1234, 0x4D2, -5) or one of Ndis802_11IBSS, "
         "Ndis802_11Infrastructure, Ndis802_11AutoUnknown, got 'mesh'"},
        {"OID_GEN_CURRENT_PACKET_FILTER", {"directed|bogus"},
         "OID_GEN_CURRENT_PACKET_FILTER: 'bogus' is not one of NDIS_PACKET_TYPE_DIRECTED, NDIS_PACKET_TYPE_MULTICAST, "
         "NDIS_PACKET_TYPE_ALL_MULTICAST, NDIS_PACKET_TYPE_BROADCAST, NDIS_PACKET_TYPE_SOURCE_ROUTING, "
         "NDIS_PACKET_TYPE_PROMISCUOUS, NDIS_PACKET_TYPE_SMT, NDIS_PACKET_TYPE_ALL_LOCAL, NDIS_PACKET_TYPE_GROUP, "
         "NDIS_PACKET_TYPE_ALL_FUNCTIONAL, NDIS_PACKET_TYPE_FUNCTIONAL, NDIS_PACKET_TYPE_MAC_FRAME"},
        {"OID_PRIV_CHANNEL", {"256"}, "OID_PRIV_CHANNEL takes a value 0 .. 255 (the driver uses the low byte), got '256'"},
        {"OID_PRIV_CHANNEL", {"-1"}, "OID_PRIV_CHANNEL takes a value 0 .. 255 (the driver uses the low byte), got '-1'"},
        {"OID_802_3_CURRENT_ADDRESS", {"02:11:22:33:44"},
         "OID_802_3_CURRENT_ADDRESS: '02:11:22:33:44' is not a MAC address like 02:11:22:33:44:55"},
        {"OID_802_3_CURRENT_ADDRESS", {}, "OID_802_3_CURRENT_ADDRESS takes one MAC address"},
        {"OID_802_11_SSID", {"123456789012345678901234567890123"},
         "OID_802_11_SSID: an SSID has at most 32 bytes, '123456789012345678901234567890123' has 33 "
         "(bytes HEX... sends one anyway)"},
        {"OID_802_11_SSID", {"a", "b"}, "OID_802_11_SSID takes one SSID; quote it when it holds spaces"},
        {"OID_802_11_ADD_WEP", {"index=0"}, "OID_802_11_ADD_WEP takes index=N key=HEX [transmit]"},
        {"OID_802_11_ADD_WEP", {"index=0", "key=01x"},
         "OID_802_11_ADD_WEP: key takes 1 to 32 bytes in hex (5 or 13 for WEP), got '01x'"},
        {"OID_802_11_ADD_WEP", {"index=-1", "key=01"},
         "OID_802_11_ADD_WEP: index takes 0 .. 0x7FFFFFFF (0 to 3 name a key), got '-1'"},
        {"OID_802_11_ADD_WEP", {"index=0", "key=01", "tx"},
         "OID_802_11_ADD_WEP: unexpected 'tx'; write index=0 key=0102030405 [transmit]"},
        {"OID_PRIV_WEP_KEY1", {"0102030405060708090A0B0C0D"},
         "OID_PRIV_WEP_KEY1 takes 10 hexadecimal characters (text \"...\" sends other text)"},
        {"OID_PRIV_WEP_KEY0", {"01020304G5"},
         "OID_PRIV_WEP_KEY0 takes 10 or 26 hexadecimal characters (text \"...\" sends other text)"},
        {"OID_PRIV_DOWNLOAD_PARAMS", {"00390000"}, "OID_PRIV_DOWNLOAD_PARAMS takes 6 bytes, got 4"},
        {"OID_PRIV_VENDOR_SEND", {std::string(88, 'A')}, "OID_PRIV_VENDOR_SEND takes at most 43 bytes, got 44"},
        {"OID_PRIV_INDIRECT_WRITE", {"0"}, "OID_PRIV_INDIRECT_WRITE takes hexadecimal bytes (01 02 03, 010203 or 01:02:03)"},
        {"OID_PRIV_RESTART", {"1"}, "OID_PRIV_RESTART takes no value (bytes HEX... sends a buffer all the same)"},
        {"OID_PRIV_ESSID", {std::string(256, 'x')}, "OID_PRIV_ESSID takes at most 255 characters"},
        {"0xFFFFFFFA", {"abc"}, "an OID outside the catalogue takes a ULONG, bytes HEX... or text \"...\""},
        {"OID_PRIV_RESTART", {"bytes", "0"}, "bytes takes hexadecimal bytes (01 02 03, 010203 or 01:02:03)"},
        {"OID_PRIV_RESTART", {"text"}, "text takes one text; quote it when it holds spaces"},
    };
    for (const Case& c : cases) {
        lab::Encoded e = lab::EncodeSetValue(lab::FindOid(c.oid), c.words);
        EXPECT_EQ(e.error, c.error) << c.oid;
        // A failed encode must leave no partial bytes, so a caller cannot send half a value after
        // an error.
        EXPECT_TRUE(e.bytes.empty()) << c.oid;
    }
}

}  // namespace
