// The request frame and the standard queries.
#include <gtest/gtest.h>


#include "tests/driver/oid/oid_fixture.h"

namespace {

using mirel_test::OidTest;

// The supported list, in the order NDIS is given it: 135 OIDs, among them
// private values that have no handler at all.
const ULONG kSupportedList[135] = {
        0x00010113,  //   1 OID_GEN_MAC_OPTIONS
        0x00010101,  //   2 OID_GEN_SUPPORTED_LIST
        0x00010102,  //   3 OID_GEN_HARDWARE_STATUS
        0x00010104,  //   4 OID_GEN_MEDIA_IN_USE
        0x00010105,  //   5 OID_GEN_MAXIMUM_LOOKAHEAD
        0x00010106,  //   6 OID_GEN_MAXIMUM_FRAME_SIZE
        0x00010111,  //   7 OID_GEN_MAXIMUM_TOTAL_SIZE
        0x00010107,  //   8 OID_GEN_LINK_SPEED
        0x00010108,  //   9 OID_GEN_TRANSMIT_BUFFER_SPACE
        0x00010109,  //  10 OID_GEN_RECEIVE_BUFFER_SPACE
        0x0001010A,  //  11 OID_GEN_TRANSMIT_BLOCK_SIZE
        0x0001010B,  //  12 OID_GEN_RECEIVE_BLOCK_SIZE
        0x0001010C,  //  13 OID_GEN_VENDOR_ID
        0x0001010D,  //  14 OID_GEN_VENDOR_DESCRIPTION
        0x00010116,  //  15 OID_GEN_VENDOR_DRIVER_VERSION
        0x00010110,  //  16 OID_GEN_DRIVER_VERSION
        0x0001010F,  //  17 OID_GEN_CURRENT_LOOKAHEAD
        0x00010103,  //  18 OID_GEN_MEDIA_SUPPORTED
        0x0001010E,  //  19 OID_GEN_CURRENT_PACKET_FILTER
        0x00010112,  //  20 OID_GEN_PROTOCOL_OPTIONS
        0x00010114,  //  21 OID_GEN_MEDIA_CONNECT_STATUS
        0x00010115,  //  22 OID_GEN_MAXIMUM_SEND_PACKETS
        0x00020101,  //  23 OID_GEN_XMIT_OK
        0x00020102,  //  24 OID_GEN_RCV_OK
        0x00020103,  //  25 OID_GEN_XMIT_ERROR
        0x00020104,  //  26 OID_GEN_RCV_ERROR
        0x00020105,  //  27 OID_GEN_RCV_NO_BUFFER
        0x01010101,  //  28 OID_802_3_PERMANENT_ADDRESS
        0x01010102,  //  29 OID_802_3_CURRENT_ADDRESS
        0x01010104,  //  30 OID_802_3_MAXIMUM_LIST_SIZE
        0x01010103,  //  31 OID_802_3_MULTICAST_LIST
        0x01020101,  //  32 OID_802_3_RCV_ERROR_ALIGNMENT
        0x01020102,  //  33 OID_802_3_XMIT_ONE_COLLISION
        0x01020103,  //  34 OID_802_3_XMIT_MORE_COLLISIONS
        0xFFFFFFFE,  //  35 OID_PRIV_NETWORK_MODE
        0xFFFFFFFD,  //  36 OID_PRIV_ESSID
        0xFFFFFFFC,  //  37 OID_PRIV_CHANNEL
        0xFFFFFFFB,  //  38 OID_PRIV_OWN_SSID
        0xFFFFFFFA,  //  39 (no handler)
        0xFFFFFFF9,  //  40 OID_PRIV_AP_DENSITY
        0xFFFFFFF8,  //  41 (no handler)
        0xFFFFFFF7,  //  42 OID_PRIV_PS_MODE
        0xFFFFFFF6,  //  43 (no handler)
        0xFFFFFFF5,  //  44 (no handler)
        0xFFFFFFF4,  //  45 (no handler)
        0xFFFFFFF3,  //  46 (no handler)
        0xFFFFFFF2,  //  47 OID_PRIV_STATION_NAME
        0xFFFFFFEF,  //  48 (no handler)
        0xFFFFFFEE,  //  49 (no handler)
        0xFFFFFFED,  //  50 OID_PRIV_MEDIUM_RESERVATION
        0xFFFFFFEC,  //  51 OID_PRIV_TRANSMIT_RATE
        0xFFFFFFEB,  //  52 OID_PRIV_SPARE_BYTE
        0xFFFFFFDF,  //  53 (no handler)
        0xFFFFFFDE,  //  54 (no handler)
        0xFFFFFFDC,  //  55 (no handler)
        0xFFFFFFDB,  //  56 (no handler)
        0xFFFFFFDA,  //  57 (no handler)
        0xFFFFFFD9,  //  58 (no handler)
        0xFFFFFFD8,  //  59 (no handler)
        0xFFFFFFD7,  //  60 (no handler)
        0xFFFFFFD6,  //  61 (no handler)
        0xFFFFFFD5,  //  62 OID_PRIV_CHANNEL_MASK
        0xFFFFFFD4,  //  63 OID_PRIV_RECORD_FD11
        0xFFFFFFD3,  //  64 (no handler)
        0xFFFFFFD2,  //  65 (no handler)
        0xFFFFFFD1,  //  66 (no handler)
        0xFFFFFFCF,  //  67 (no handler)
        0xFFFFFFCE,  //  68 (no handler)
        0xFFFFFFCD,  //  69 (no handler)
        0xFFFFFFBF,  //  70 OID_PRIV_RECORD_FD40
        0xFFFFFFBE,  //  71 OID_PRIV_CURRENT_SSID
        0xFFFFFFBD,  //  72 OID_PRIV_BSSID_TEXT
        0xFFFFFFBC,  //  73 OID_PRIV_LINK_QUALITY
        0xFFFFFFBB,  //  74 OID_PRIV_RATE
        0xFFFFFFAF,  //  75 (no handler)
        0xFFFFFFAE,  //  76 OID_PRIV_CURRENT_CHANNEL
        0xFFFFFFAC,  //  77 OID_PRIV_PS_STATE
        0xFFFFFFAB,  //  78 (no handler)
        0xFFFFFFA9,  //  79 (no handler)
        0xFFFFFFA8,  //  80 OID_PRIV_INFO_F100
        0xFFFFFFA7,  //  81 OID_PRIV_SCAN_RESULTS
        0xFFFFFFA6,  //  82 OID_PRIV_LINK_STATE
        0xFFFFFFA5,  //  83 (no handler)
        0xFFFFFF9F,  //  84 OID_PRIV_RESTART
        0xFFFFFF7F,  //  85 OID_PRIV_DEFAULT_KEY_ID
        0xFFFFFF7E,  //  86 OID_PRIV_WEP_KEY0
        0xFFFFFF7D,  //  87 OID_PRIV_WEP_KEY1
        0xFFFFFF7C,  //  88 OID_PRIV_WEP_KEY2
        0xFFFFFF7B,  //  89 OID_PRIV_WEP_KEY3
        0xFFFFFF7A,  //  90 OID_PRIV_WEP_REQ
        0xFFFFFF79,  //  91 (no handler)
        0xFFFFFF6F,  //  92 OID_PRIV_DRIVER_VERSION
        0xFFFFFF6E,  //  93 OID_PRIV_IDENTITY_FD02
        0xFFFFFF6D,  //  94 OID_PRIV_IDENTITY_FD20
        0xFFFFFF6C,  //  95 (no handler)
        0xFFFFFF6B,  //  96 OID_PRIV_MONITOR_ON
        0xFFFFFF6A,  //  97 OID_PRIV_MONITOR_OFF
        0xFFFFFF68,  //  98 OID_PRIV_MEMORY_READ
        0xFFFFFF67,  //  99 OID_PRIV_DOWNLOAD_PARAMS
        0xFFFFFF66,  // 100 OID_PRIV_DOWNLOAD_DATA
        0xFFFFFF65,  // 101 OID_PRIV_DOWNLOAD_STATUS
        0xFFFFFF64,  // 102 OID_PRIV_DOWNLOAD_REPEAT
        0xFFFFFF5B,  // 103 OID_PRIV_DOWNLOAD_START
        0xFFFFFF5A,  // 104 OID_PRIV_DOWNLOAD_FINISH
        0xFFFFFF63,  // 105 OID_PRIV_INDIRECT_READ
        0xFFFFFF62,  // 106 OID_PRIV_INDIRECT_WRITE
        0x0D010101,  // 107 OID_802_11_BSSID
        0x0D010102,  // 108 OID_802_11_SSID
        0x0D010203,  // 109 OID_802_11_NETWORK_TYPES_SUPPORTED
        0x0D010204,  // 110 OID_802_11_NETWORK_TYPE_IN_USE
        0x0D010216,  // 111 OID_802_11_POWER_MODE
        0x0D010205,  // 112 OID_802_11_TX_POWER_LEVEL
        0x0D010206,  // 113 OID_802_11_RSSI
        0x0D010207,  // 114 OID_802_11_RSSI_TRIGGER
        0x0D010217,  // 115 OID_802_11_BSSID_LIST
        0x0D01011A,  // 116 OID_802_11_BSSID_LIST_SCAN
        0x0D010108,  // 117 OID_802_11_INFRASTRUCTURE_MODE
        0x0D010209,  // 118 OID_802_11_FRAGMENTATION_THRESHOLD
        0x0D01020A,  // 119 OID_802_11_RTS_THRESHOLD
        0x0D01020B,  // 120 OID_802_11_NUMBER_OF_ANTENNAS
        0x0D01020C,  // 121 OID_802_11_RX_ANTENNA_SELECTED
        0x0D01020D,  // 122 OID_802_11_TX_ANTENNA_SELECTED
        0x0D01020E,  // 123 OID_802_11_SUPPORTED_RATES
        0x0D010210,  // 124 OID_802_11_DESIRED_RATES
        0x0D010211,  // 125 OID_802_11_CONFIGURATION
        0x0D020212,  // 126 OID_802_11_STATISTICS
        0x0D010113,  // 127 OID_802_11_ADD_WEP
        0x0D01011B,  // 128 OID_802_11_WEP_STATUS
        0x0D010114,  // 129 OID_802_11_REMOVE_WEP
        0x0D010115,  // 130 OID_802_11_DISASSOCIATE
        0x0D010118,  // 131 OID_802_11_AUTHENTICATION_MODE
        0x0D010119,  // 132 OID_802_11_PRIVACY_FILTER
        0x0D01011C,  // 133 OID_802_11_RELOAD_DEFAULTS
        0xFFFFFF50,  // 134 OID_PRIV_VENDOR_SEND
        0xFFFFFF3C,  // 135 OID_PRIV_WINXP
};

// The supported list is 135 ULONGs, or 540 bytes. Any shorter buffer is refused with the full size
// needed and nothing written.
TEST_F(OidTest, SupportedListIsAnsweredVerbatim) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    auto none = Q(OID_GEN_SUPPORTED_LIST, 0);
    EXPECT_EQ(none.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(none.bytes_needed, 540u);
    EXPECT_FALSE(none.bytes_written.has_value());
    // 539 bytes is one short.
    auto short_by_one = Q(OID_GEN_SUPPORTED_LIST, 539);
    EXPECT_EQ(short_by_one.status, NDIS_STATUS_INVALID_LENGTH);
    auto list = Q(OID_GEN_SUPPORTED_LIST, 540);
    ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.bytes_written, 540u);
    EXPECT_FALSE(list.bytes_needed.has_value());
    std::vector<ULONG> oids(135);
    // The answer is compared entry by entry with kSupportedList, order included.
    std::memcpy(oids.data(), list.data.data(), 540);
    for (std::size_t i = 0; i < oids.size(); ++i) {
        EXPECT_EQ(oids[i], kSupportedList[i]) << "entry " << i + 1 << std::hex << ": 0x" << oids[i];
    }
}

// An OID with no branch in a given direction answers NDIS_STATUS_INVALID_OID. A query then leaves
// both counts unset, while a set reports both as 0.
TEST_F(OidTest, RequestsWithoutABranch) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        NDIS_OID oid;
        bool query, set;  // has a branch in that direction
    } cases[] = {
        {0xFFFFFFFA, false, false}, {OID_GEN_SUPPORTED_LIST, true, false}, {OID_GEN_CURRENT_PACKET_FILTER, false, true},
        {OID_GEN_PROTOCOL_OPTIONS, false, false}, {OID_802_3_MULTICAST_LIST, false, true}, {OID_802_11_POWER_MODE, false, false},
        {0x12345678, false, false},
    };
    // Each OID is queried with 16 bytes and set with 4, and only the directions without a branch
    // are checked. 0xFFFFFFFA is in the supported list yet has neither branch.
    for (const Case& c : cases) {
        auto q = Q(c.oid, 16);
        if (!c.query) {
            EXPECT_EQ(q.status, NDIS_STATUS_INVALID_OID) << std::hex << c.oid;
            EXPECT_FALSE(q.bytes_written.has_value());
            EXPECT_FALSE(q.bytes_needed.has_value());
        }
        if (!c.set) {
            auto s = S(c.oid, host::Bytes(4, 0));
            EXPECT_EQ(s.status, NDIS_STATUS_INVALID_OID) << std::hex << c.oid;
            EXPECT_EQ(s.bytes_read, 0u);
            EXPECT_EQ(s.bytes_needed, 0u);
        }
    }
}

TEST_F(OidTest, GeneralAnswers) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        NDIS_OID oid;
        ULONG value;
    } cases[] = {
        {OID_GEN_HARDWARE_STATUS, 0},          {OID_GEN_MEDIA_SUPPORTED, 0},        {OID_GEN_MEDIA_IN_USE, 0},
        {OID_GEN_MAXIMUM_LOOKAHEAD, 1508},     {OID_GEN_CURRENT_LOOKAHEAD, 1508},   {OID_GEN_MAXIMUM_FRAME_SIZE, 1500},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, 1514},    {OID_GEN_TRANSMIT_BLOCK_SIZE, 1514}, {OID_GEN_RECEIVE_BLOCK_SIZE, 1514},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, 12112}, {OID_GEN_RECEIVE_BUFFER_SPACE, 12112}, {OID_GEN_VENDOR_DRIVER_VERSION, 0x00037800},
        {OID_GEN_MAC_OPTIONS, 12},             {OID_GEN_MAXIMUM_SEND_PACKETS, 8},   {OID_GEN_RCV_NO_BUFFER, 1},
        {OID_802_3_RCV_ERROR_ALIGNMENT, 1},    {OID_802_3_XMIT_ONE_COLLISION, 1},   {OID_802_3_XMIT_MORE_COLLISIONS, 1},
        {OID_802_3_MAXIMUM_LIST_SIZE, 32},     {OID_GEN_MEDIA_CONNECT_STATUS, 1},   {OID_802_11_NETWORK_TYPE_IN_USE, 1},
        {OID_802_11_PRIVACY_FILTER, 0},        {OID_GEN_LINK_SPEED, 110000},
    };
    // OID_GEN_LINK_SPEED is in units of 100 bps, so 110000 is 11 Mbps at the default rate.
    // OID_GEN_MEDIA_CONNECT_STATUS 1 is the NDIS disconnected value.
    for (const Case& c : cases) EXPECT_EQ(Ulong(c.oid), c.value) << std::hex << c.oid;
    // The current lookahead is answered as 1508 whatever was set.
    EXPECT_EQ(SetUlong(OID_GEN_CURRENT_LOOKAHEAD, 256).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ulong(OID_GEN_CURRENT_LOOKAHEAD), 1508u);
    EXPECT_EQ(A()->CurrentLookahead, 256u);
}

TEST_F(OidTest, AnswersFromTheSettings) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Speed {
        ULONG rate, speed;
    } speeds[] = {{1, 10000}, {2, 20000}, {4, 55000}, {8, 110000}, {15, 110000}, {3, 110000}};
    // Rates 1, 2, 4 and 8 give 1, 2, 5.5 and 11 Mbps in units of 100 bps. Any other value, 15 or 3
    // here, answers 11 Mbps.
    for (const Speed& s : speeds) {
        A()->TransmitRate = s.rate;
        EXPECT_EQ(Ulong(OID_GEN_LINK_SPEED), s.speed) << s.rate;
    }
    struct Mode {
        ULONG network_mode, answer;
    } modes[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
    // Network modes 1 and 2 answer 1, infrastructure in the NDIS enumeration, while 0 and 3 answer
    // 0, independent BSS.
    for (const Mode& m : modes) {
        A()->NetworkMode = m.network_mode;
        EXPECT_EQ(Ulong(OID_802_11_INFRASTRUCTURE_MODE), m.answer) << m.network_mode;
    }
    // Network mode 1 is set before the authentication cases.
    A()->NetworkMode = 1;
    struct Auth {
        ULONG type, answer;
    } auths[] = {{1, 0}, {2, 1}, {3, 2}, {0, 0}, {4, 0}};
    // Types 1, 2 and 3 map to the NDIS open, shared and auto-switch values 0, 1 and 2. Any other
    // type answers open.
    for (const Auth& a : auths) {
        A()->AuthenticationType = a.type;
        EXPECT_EQ(Ulong(OID_802_11_AUTHENTICATION_MODE), a.answer) << a.type;
    }
    struct Wep {
        ULONG wep_req, answer;
    } weps[] = {{0, 1}, {3, 0}, {7, 0}, {1, 1}};
    // WepReq 0 and 1 answer 1, WEP disabled in NDIS, while 3 and 7 answer 0, enabled.
    for (const Wep& w : weps) {
        A()->WepReq = w.wep_req;
        EXPECT_EQ(Ulong(OID_802_11_WEP_STATUS), w.answer) << w.wep_req;
    }
    // DSConfig is in kHz. Channel 11 is 2412 + 5 × (11 − 1) = 2462 MHz, answered as 2462000.
    A()->CurrentChannel = 11;
    auto configuration = Answer(OID_802_11_CONFIGURATION);
    ASSERT_EQ(configuration.size(), 32u);
    NDIS_802_11_CONFIGURATION c;
    std::memcpy(&c, configuration.data(), 32);
    EXPECT_EQ(c.Length, 32u);
    EXPECT_EQ(c.BeaconPeriod, 100u);
    EXPECT_EQ(c.DSConfig, 2462000u);
}

TEST_F(OidTest, SizedAnswers) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // A two-byte buffer is exact. The answer is 0x0400 little-endian: major version 4 in the high
    // byte, minor 0.
    auto version = Q(OID_GEN_DRIVER_VERSION, 2);
    EXPECT_EQ(version.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(version.bytes_written, 2u);
    EXPECT_EQ(version.data, (host::Bytes{0x00, 0x04}));
    // One byte is refused with 2 needed.
    auto small = Q(OID_GEN_DRIVER_VERSION, 1);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.bytes_needed, 2u);
    // 26 characters plus a terminating zero make 27 bytes.
    auto description = Answer(OID_GEN_VENDOR_DESCRIPTION);
    ASSERT_EQ(description.size(), 27u);
    EXPECT_EQ(description.back(), 0);
    EXPECT_EQ(std::string(description.begin(), description.end() - 1), "VORTANE 11Mbps WirelessLAN");
    auto id = Answer(OID_GEN_VENDOR_ID);
    // The vendor ID is 0x01 followed by factory MAC bytes 1 and 2 and a zero.
    EXPECT_EQ(id, (host::Bytes{0x01, config_.factory_mac[1], config_.factory_mac[2], 0}));
    EXPECT_EQ(Answer(OID_802_3_PERMANENT_ADDRESS), host::Bytes(config_.factory_mac.begin(), config_.factory_mac.end()));
    // Rates are in 500 kbps units with the basic-rate bit 0x80: 2, 4, 11 and 22 give 1, 2, 5.5 and
    // 11 Mbps, padded with zeros to 8 bytes.
    EXPECT_EQ(Answer(OID_802_11_SUPPORTED_RATES), (host::Bytes{0x82, 0x84, 0x8B, 0x96, 0, 0, 0, 0}));
    // The answer is a count of 1 followed by the single type 1, each a ULONG.
    EXPECT_EQ(Answer(OID_802_11_NETWORK_TYPES_SUPPORTED), (host::Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(OidTest, SsidAnswerIsTheNetworkJoined) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        std::string name;
        bool terminated;
    } cases[] = {{"home", true}, {std::string(32, 'w'), false}, {"", true}};
    for (const Case& c : cases) {
        // The field is filled with 0x77 first, so a zero after a short name shows that the answer
        // writes it. A 32-character name leaves no room for one, and the empty name gets a zero at
        // offset 4.
        std::memset(A()->CurrentSsid, 0x77, sizeof A()->CurrentSsid);
        std::memcpy(A()->CurrentSsid, c.name.data(), c.name.size());
        A()->CurrentSsidLength = static_cast<UCHAR>(c.name.size());
        auto a = Answer(OID_802_11_SSID);
        // The answer is a 4-byte length followed by the 32-byte name field.
        ASSERT_EQ(a.size(), 36u);
        ULONG length;
        std::memcpy(&length, a.data(), 4);
        EXPECT_EQ(length, c.name.size());
        EXPECT_EQ(std::string(a.begin() + 4, a.begin() + 4 + static_cast<std::ptrdiff_t>(c.name.size())), c.name);
        if (c.terminated) {
            EXPECT_EQ(a[4 + c.name.size()], 0) << c.name;
        }
    }
}

TEST_F(OidTest, BssidAndSignalAreReadFromTheController) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);  // nothing on the air: not connected
    // With nothing on the air, the BSSID query answers NDIS_STATUS_ADAPTER_NOT_READY and reports
    // no counts.
    auto bssid = Q(OID_802_11_BSSID, 6);
    EXPECT_EQ(bssid.status, NDIS_STATUS_ADAPTER_NOT_READY);
    EXPECT_FALSE(bssid.bytes_written.has_value());
    EXPECT_FALSE(bssid.bytes_needed.has_value());
    struct Case {
        std::uint16_t quality;
        LONG dbm;
    } cases[] = {{41, -55}, {40, -65}, {31, -65}, {30, -70}, {21, -70}, {20, -75}, {11, -75},
                 {10, -85}, {6, -85},  {5, -90},  {0, -90},  {0xFFFF, -55}};
    // The quality is the third word of the record, after length and id. Above 40 gives −55 dBm,
    // 31-40 gives −65, 21-30 gives −70, 11-20 gives −75, 6-10 gives −85 and 0-5 gives −90. 0xFFFF,
    // read unsigned, falls into the top band.
    for (const Case& c : cases) {
        card_->SetRecord(RID_LINK_QUALITY, {4, RID_LINK_QUALITY, c.quality, 0x40, 0});
        // The negative dBm value comes back as a ULONG and is cast back to LONG.
        LONG dbm = static_cast<LONG>(Ulong(OID_802_11_RSSI));
        EXPECT_EQ(dbm, c.dbm) << c.quality;
    }
    // A failed record read (result 4) fails the RSSI query. The trigger and statistics queries
    // still succeed once the fault is cleared.
    card_->faults().record_result[RID_LINK_QUALITY] = 4;
    EXPECT_EQ(Q(OID_802_11_RSSI).status, NDIS_STATUS_FAILURE);
    card_->faults().record_result.clear();
    EXPECT_EQ(Q(OID_802_11_RSSI_TRIGGER).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Q(OID_802_11_STATISTICS).status, NDIS_STATUS_SUCCESS);
}

TEST_F(OidTest, BssidWhileConnected) {
    air::AccessPoint& ap = StartConnected();
    // While connected, the BSSID is the access point's address, and a refused current-BSSID record
    // read fails the query.
    EXPECT_EQ(Answer(OID_802_11_BSSID), host::Bytes(ap.config().address.begin(), ap.config().address.end()));
    card_->faults().record_result[RID_CURRENT_BSSID] = 4;
    EXPECT_EQ(Q(OID_802_11_BSSID).status, NDIS_STATUS_FAILURE);
}

TEST_F(OidTest, BssidListLength) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // With no entries, the list is only its 4-byte item count.
    EXPECT_EQ(Answer(OID_802_11_BSSID_LIST).size(), 4u);
    A()->BssList.NumberOfItems = 3;
    for (int i = 0; i < 3; ++i) A()->BssList.Bssid[i].Length = 104;
    // The size is the count plus each entry's Length: 4 + 3 × 104 = 316.
    EXPECT_EQ(Answer(OID_802_11_BSSID_LIST).size(), 316u);
    // A 100-byte buffer is refused with the full 316 bytes needed.
    auto small = Q(OID_802_11_BSSID_LIST, 100);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.bytes_needed, 316u);
}

TEST_F(OidTest, CountersFollowTheTraffic) {
    air::AccessPoint& ap = StartConnected();
    wifi::Ethernet e;
    e.destination = ap.config().address;
    e.source = StationMac();
    // 0x0800 is the IPv4 type, giving a 100-byte frame addressed to the access point.
    e.type = 0x0800;
    e.payload.assign(100, 7);
    Send(e);
    // The 50 ms let the frame go out.
    RunFor(50'000);
    EXPECT_EQ(Ulong(OID_GEN_XMIT_OK), A()->FramesSentOk);
    // At least two frames were sent successfully, this one among them.
    EXPECT_GE(A()->FramesSentOk, 2u);
    EXPECT_EQ(Ulong(OID_GEN_XMIT_ERROR), 0u);
    EXPECT_EQ(Ulong(OID_GEN_RCV_ERROR), 0u);
    // While connected, OID_GEN_MEDIA_CONNECT_STATUS is 0, the NDIS connected value.
    EXPECT_EQ(Ulong(OID_GEN_MEDIA_CONNECT_STATUS), 0u);
}

}  // namespace
