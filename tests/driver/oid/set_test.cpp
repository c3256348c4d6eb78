// The standard sets: Ethernet settings, and the 802.11 sets staged until the
// SSID set commits them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/datapath/datapath.h"
#include "tests/driver/oid/oid_fixture.h"

namespace {

using mirel_test::OidTest;

// Builds the 36-byte buffer an NDIS_802_11_SSID set expects: a 4-byte length in host byte order,
// then 32 bytes of name, zero-padded and cut at 32. The default length_field of 0xFFFFFFFF means
// "use the name's size". Any other value is written as given, so Ssid("x", 33) claims 33 bytes
// while carrying one, which lets a test reach the length check with a full-size buffer.
host::Bytes Ssid(const std::string& name, ULONG length_field = 0xFFFFFFFF) {
    host::Bytes b(36, 0);
    ULONG length = length_field == 0xFFFFFFFF ? static_cast<ULONG>(name.size()) : length_field;
    std::memcpy(b.data(), &length, 4);
    std::memcpy(b.data() + 4, name.data(), std::min<std::size_t>(name.size(), 32));
    return b;
}

// Lays out an add-WEP buffer as three little-endian ULONGs (total length, key index, key length)
// followed by the key bytes. The total is always 12 plus the bytes actually supplied, and a
// nonzero length_field overrides only the key length. So Wep(1, {1, 2, 3}, 13) yields a 15-byte
// buffer whose header promises 13 key bytes.
host::Bytes Wep(ULONG index, const host::Bytes& key, ULONG length_field = 0) {
    ULONG key_length = length_field != 0 ? length_field : static_cast<ULONG>(key.size());
    ULONG header[3] = {12 + static_cast<ULONG>(key.size()), index, key_length};
    host::Bytes b;
    for (ULONG word : header) {
        // Emits the low byte first, so the header is little-endian whatever the host order; Ssid
        // instead copies its length in host order.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    for (std::uint8_t k : key) b.push_back(k);
    return b;
}

// After all the cases the adapter must hold the last value each OID accepted, because a refused
// set has to leave the earlier value in place.
TEST_F(OidTest, EthernetSets) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        NDIS_OID oid;
        host::Bytes data;
        NDIS_STATUS status;
        ULONG read;
    } cases[] = {
        {OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0}, NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, {0x20, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, {0x00, 0x10, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, {0x80, 0x0F, 0x01, 0}, NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0}, NDIS_STATUS_INVALID_LENGTH, 0},
        {OID_GEN_CURRENT_LOOKAHEAD, {0xE4, 0x05, 0, 0}, NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, {0xE5, 0x05, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0},
        {OID_802_3_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS, 0},
        {OID_802_3_MULTICAST_LIST, host::Bytes(7, 1), NDIS_STATUS_INVALID_LENGTH, 0},
        {OID_802_3_MULTICAST_LIST, host::Bytes(33 * 6, 1), NDIS_STATUS_MULTICAST_FULL, 0},
        {OID_802_3_MULTICAST_LIST, host::Bytes(32 * 6, 1), NDIS_STATUS_SUCCESS, 192},
    };
    for (const Case& c : cases) {
        auto r = S(c.oid, c.data);
        // The hex OID and the buffer size identify the failing case, since several cases share an
        // OID.
        EXPECT_EQ(r.status, c.status) << std::hex << c.oid << " " << c.data.size();
        EXPECT_EQ(r.bytes_read, c.read) << std::hex << c.oid << " " << c.data.size();
        EXPECT_EQ(r.bytes_needed, 0u);
    }
    // The accepted bytes 80 0F 01 00, read little-endian, give 0x010F80; the later two-byte set
    // was refused with INVALID_LENGTH and did not overwrite it.
    EXPECT_EQ(A()->PacketFilter, 0x010F80u) << "the last filter accepted";
    // Bytes E4 05 give 0x05E4 = 1508 and were accepted; the next case, 0x05E5 = 1509, was refused
    // and left 1508 in place.
    EXPECT_EQ(A()->CurrentLookahead, 1508u);
    // The 198-byte list (33 entries of 6 bytes) failed with MULTICAST_FULL and the 192-byte list
    // then stored 32 entries; the 7-byte list, not a multiple of 6, was refused as a bad length.
    EXPECT_EQ(A()->MulticastCount, 32);
    // A ULONG setting given a larger buffer reports the whole buffer read.
    EXPECT_EQ(S(OID_GEN_CURRENT_PACKET_FILTER, host::Bytes(4, 0)).bytes_read, 4u);
    // The same rule holds for the private OID: 64 bytes sent, 64 reported read.
    EXPECT_EQ(S(OID_PRIV_MEDIUM_RESERVATION, host::Bytes(64, 0)).bytes_read, 64u);
}

// The address write reaches the controller's MAC record at once, without reinitialising the card;
// a failing record write fails the set and leaves the reported address as it was.
TEST_F(OidTest, CurrentAddressGoesToTheControllerAtOnce) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    host::Bytes mac = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(S(OID_802_3_CURRENT_ADDRESS, mac).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Answer(OID_802_3_CURRENT_ADDRESS), mac);
    EXPECT_EQ(card_->StationAddress(), (card::MacAddress{0x02, 0x12, 0x34, 0x56, 0x78, 0x9A}));
    // The single CMD_INIT is the one from Start, so applying the address did not reinitialise the
    // controller.
    EXPECT_EQ(Commands(CMD_INIT), 1u) << "no restart";
    // Makes the next write of the MAC address record return 3, which the driver must report as
    // NDIS_STATUS_FAILURE.
    card_->faults().record_result[RID_MAC_ADDRESS] = 3;
    EXPECT_EQ(S(OID_802_3_CURRENT_ADDRESS, host::Bytes(6, 0x02)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Answer(OID_802_3_CURRENT_ADDRESS), mac) << "unchanged";
    // Five bytes is one short of a MAC address, so the length check refuses it.
    EXPECT_EQ(S(OID_802_3_CURRENT_ADDRESS, host::Bytes(5, 0x02)).status, NDIS_STATUS_INVALID_LENGTH);
}

// With the WinXP registry value at 0, every standard 802.11 set in the table reports success yet
// leaves the adapter as it was, except DISASSOCIATE, which reports ADAPTER_NOT_READY.
TEST_F(OidTest, WithWinXpOffTheStandardSetsChangeNothing) {
    registry_.SetNumber("WinXP", 0);
    StartConnected();
    // Marks slot 1, so a REMOVE_WEP or RELOAD_DEFAULTS that did act would show here, as such sets
    // do in StagedSettings.
    A()->WepKeys[1][0] = 0x99;
    ULONG mode = A()->NetworkMode, auth = A()->AuthenticationType, wep = A()->WepReq;
    std::size_t inits = Commands(CMD_INIT);
    struct Case {
        NDIS_OID oid;
        host::Bytes data;
        NDIS_STATUS status;
    } cases[] = {
        {OID_802_11_SSID, Ssid("other"), NDIS_STATUS_SUCCESS},
        {OID_802_11_INFRASTRUCTURE_MODE, {0, 0, 0, 0}, NDIS_STATUS_SUCCESS},
        {OID_802_11_AUTHENTICATION_MODE, {1, 0, 0, 0}, NDIS_STATUS_SUCCESS},
        {OID_802_11_WEP_STATUS, {0, 0, 0, 0}, NDIS_STATUS_SUCCESS},
        {OID_802_11_REMOVE_WEP, {1, 0, 0, 0}, NDIS_STATUS_SUCCESS},
        {OID_802_11_RELOAD_DEFAULTS, {0, 0, 0, 0}, NDIS_STATUS_SUCCESS},
        {OID_802_11_BSSID_LIST_SCAN, {}, NDIS_STATUS_SUCCESS},
        {OID_802_11_ADD_WEP, Wep(0x80000002, {1, 2, 3, 4, 5}), NDIS_STATUS_SUCCESS},
        {OID_802_11_DISASSOCIATE, {}, NDIS_STATUS_ADAPTER_NOT_READY},
    };
    for (const Case& c : cases) {
        auto r = S(c.oid, c.data);
        EXPECT_EQ(r.status, c.status) << std::hex << c.oid;
    }
    EXPECT_EQ(A()->NetworkMode, mode);
    EXPECT_EQ(A()->AuthenticationType, auth);
    EXPECT_EQ(A()->WepReq, wep);
    EXPECT_EQ(A()->WepKeys[1][0], 0x99);
    // Nothing was staged, no scan was counted, the controller was not reinitialised and the link
    // stayed up.
    EXPECT_EQ(A()->RestartPending, 0);
    EXPECT_EQ(A()->ScanRequestCount, 0);
    EXPECT_EQ(Commands(CMD_INIT), inits);
    EXPECT_TRUE(MediaConnected());
    // After an EAP Success, keys are taken even with WinXP off.
    A()->EapolState = 2;
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(0x80000002, {1, 2, 3, 4, 5})).status, NDIS_STATUS_SUCCESS);
    // Index 0x80000002 stores the key in slot 2, and the top bit makes it the transmit key, as in
    // AddingKeys, hence DefaultKeyId 2.
    EXPECT_EQ(A()->WepKeys[2][0], 1);
    EXPECT_EQ(A()->DefaultKeyId, 2u);
}

TEST_F(OidTest, SsidSetCommitsWithARestart) {
    air::PeerConfig other;
    other.ssid = "other";
    other.address = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07};
    other.channel = 1;
    // A second network on channel 1 gives the later change of name something real to join.
    AddPeer(other);
    StartConnected();
    std::size_t inits = Commands(CMD_INIT);
    // The network already joined, nothing staged: no restart, no indication.
    EXPECT_EQ(S(OID_802_11_SSID, Ssid("mirel-lab")).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands(CMD_INIT), inits);
    // Only the connect indication from startup is present, so the set added none.
    EXPECT_EQ(host_->StatusIndications(adapter_), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
    // A staged change makes even the same name commit.
    EXPECT_EQ(S(OID_802_11_BSSID, host::Bytes(6, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->RestartPending, 1);
    EXPECT_EQ(S(OID_802_11_SSID, Ssid("mirel-lab")).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands(CMD_INIT), inits + 1);
    EXPECT_EQ(A()->RestartPending, 0);
    // Lets the restart finish re-joining first, so the disconnect indication checked below comes
    // from the change of name alone.
    RunUntil([&] { return A()->LinkState == 1; }, 2'000'000);
    // Another name: the link is reported lost at once, then the card restarts and joins it.
    host_->ClearIndications(adapter_);
    EXPECT_EQ(S(OID_802_11_SSID, Ssid("other")).status, NDIS_STATUS_SUCCESS);
    // The disconnect is indicated during the set itself; the connect for the new network only
    // arrives while polling below.
    EXPECT_EQ(host_->StatusIndications(adapter_), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT});
    EXPECT_EQ(Commands(CMD_INIT), inits + 2);
    // The join to "other" is confirmed both by the controller's BSSID and by the adapter's
    // CurrentSsid.
    ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 6'000'000));
    EXPECT_EQ(card_->JoinedBssid(), other.address);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->CurrentSsid), A()->CurrentSsidLength), "other");
    // An empty name means any network.
    EXPECT_EQ(S(OID_802_11_SSID, Ssid("")).status, NDIS_STATUS_SUCCESS);
    // The adapter's Essid becomes the text "ANY", while the desired-SSID record written to the
    // controller holds an empty name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "ANY");
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "");
    // A name longer than 32 is refused and changes nothing.
    auto r = S(OID_802_11_SSID, Ssid("x", 33));
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_read, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "ANY");
    // So is a buffer too short to hold an NDIS_802_11_SSID.
    host::Bytes cut = Ssid("other");
    cut.resize(35);
    auto short_buffer = S(OID_802_11_SSID, cut);
    EXPECT_EQ(short_buffer.status, NDIS_STATUS_INVALID_LENGTH);
    // bytes_needed reports the size of the whole structure, 4 + 32 = 36.
    EXPECT_EQ(short_buffer.bytes_needed, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(A()->Essid), A()->EssidLength), "ANY");
}

// Each setting is only staged in the adapter: check tells what it stored, pending tells whether
// RestartPending rose, and the final CMD_INIT count shows the controller saw none of it.
TEST_F(OidTest, StagedSettings) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    struct Case {
        NDIS_OID oid;
        host::Bytes data;
        std::function<bool(PADAPTER)> check;
        UCHAR pending;
    } cases[] = {
        {OID_802_11_INFRASTRUCTURE_MODE, {2, 0, 0, 0}, [](PADAPTER a) { return a->NetworkMode == 1; }, 0},
        {OID_802_11_INFRASTRUCTURE_MODE, {0, 0, 0, 0}, [](PADAPTER a) { return a->NetworkMode == 0; }, 1},
        {OID_802_11_AUTHENTICATION_MODE, {1, 0, 0, 0}, [](PADAPTER a) { return a->AuthenticationType == 2; }, 1},
        {OID_802_11_AUTHENTICATION_MODE, {2, 0, 0, 0}, [](PADAPTER a) { return a->AuthenticationType == 3; }, 1},
        {OID_802_11_AUTHENTICATION_MODE, {9, 0, 0, 0}, [](PADAPTER a) { return a->AuthenticationType == 1; }, 0},
        {OID_802_11_WEP_STATUS, {0, 0, 0, 0}, [](PADAPTER a) { return a->WepReq == 0; }, 1},
        {OID_802_11_WEP_STATUS, {1, 0, 0, 0}, [](PADAPTER a) { return a->WepReq == 0; }, 0},
        {OID_802_11_REMOVE_WEP, {2, 0, 0, 0}, [](PADAPTER a) { return a->WepKeys[2][0] == 0; }, 1},
        {OID_802_11_RELOAD_DEFAULTS, {}, [](PADAPTER a) { return a->WepKeys[1][0] == 0 && a->WepReq == 0; }, 1},
        {OID_802_11_NETWORK_TYPE_IN_USE, {1, 0, 0, 0}, [](PADAPTER) { return true; }, 0},
        {OID_802_11_CONFIGURATION, host::Bytes(32, 0), [](PADAPTER) { return true; }, 0},
    };
    for (const Case& c : cases) {
        // RestartPending is cleared and key slots 1 and 2 are seeded with 0x42 before every case,
        // so removals and reloads show as a zero. WepReq is not reset, so the second WEP_STATUS
        // case starts from what the first left.
        A()->RestartPending = 0;
        A()->WepKeys[1][0] = A()->WepKeys[2][0] = 0x42;
        auto r = S(c.oid, c.data);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << c.oid;
        EXPECT_TRUE(c.check(A())) << std::hex << c.oid << " " << int(c.data.empty() ? 0 : c.data[0]);
        EXPECT_EQ(A()->RestartPending, c.pending) << std::hex << c.oid << " " << int(c.data.empty() ? 0 : c.data[0]);
        // Restores NetworkMode 1, the value the mode-2 case found and kept with nothing pending,
        // and AuthenticationType 1, so each case starts from the same values. That is why mode 9
        // leaves type 1 and stages nothing.
        if (c.oid == OID_802_11_INFRASTRUCTURE_MODE && c.data[0] == 0) A()->NetworkMode = 1;
        A()->AuthenticationType = 1;
    }
    EXPECT_EQ(Commands(CMD_INIT), 1u) << "nothing reached the controller";
}

TEST_F(OidTest, AddingKeys) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    host::Bytes key13 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // Index 0x80000001 puts the 13-byte key in slot 1 and makes it the transmit key.
    auto r = S(OID_802_11_ADD_WEP, Wep(0x80000001, key13));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // 7 is the value expected after a 13-byte key; a 5-byte key yields 3 in
    // AddWepWithAKeyIndexOfFourOrMore.
    EXPECT_EQ(A()->WepReq, 7u);
    EXPECT_EQ(0, std::memcmp(A()->WepKeys[1], key13.data(), 13));
    // The slot keeps a zero right after the 13 key bytes.
    EXPECT_EQ(A()->WepKeys[1][13], 0);
    EXPECT_EQ(A()->DefaultKeyId, 1u);
    // Key id 1 shifted into the top two bits of the byte: 1 << 6 = 0x40.
    EXPECT_EQ(A()->TxIv[3], 0x40);
    // The seed carries the key from offset 3, and 3 + 13 = 16 bytes.
    EXPECT_EQ(0, std::memcmp(A()->TxSeed + 3, key13.data(), 13)) << "re-keyed with a 16-byte seed";
    EXPECT_EQ(A()->RestartPending, 1);
    // WEP mode changed: the key, the index and the flags were pushed at once.
    EXPECT_EQ(card_->RecordWrites(RID_DEFAULT_KEY1), 2u);
    EXPECT_EQ((*card_->Record(RID_DEFAULT_KEY_ID))[2], 1);
    EXPECT_EQ((*card_->Record(RID_WEP_FLAGS))[2], 0xF5);

    // The same mode with open authentication only changes the Adapter.
    A()->RestartPending = 0;
    // Records the KEY2 write count, so the next set can be shown to write nothing.
    unsigned writes = card_->RecordWrites(RID_DEFAULT_KEY2);
    // Index 2 has no top bit, so it is not the transmit key; with the WEP mode unchanged and open
    // authentication the key is only stored, though RestartPending still rises.
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(2, key13)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->RecordWrites(RID_DEFAULT_KEY2), writes);
    EXPECT_EQ(A()->RestartPending, 1);
    // A key that differs only after a zero byte still counts as new.
    A()->RestartPending = 0;
    host::Bytes changed = key13;
    changed[0] = 0;
    // First stores a key whose first byte is zero, then changes byte 5; a comparison that stopped
    // at the first zero byte would see the two keys as equal and stage nothing.
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(2, changed)).status, NDIS_STATUS_SUCCESS);
    A()->RestartPending = 0;
    changed[5] = 0x66;
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(2, changed)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->RestartPending, 1);
    // Key index 5 goes to slot 0.
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(5, key13)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(A()->WepKeys[0], key13.data(), 13));
    // Refused: reserved index bits, and key material shorter than its length.
    auto bad = S(OID_802_11_ADD_WEP, Wep(0x10, key13));
    EXPECT_EQ(bad.status, NDIS_STATUS_INVALID_LENGTH);
    // A reserved index bit is refused before any byte is counted as read.
    EXPECT_EQ(bad.bytes_read, 0u);
    auto short_key = S(OID_802_11_ADD_WEP, Wep(1, {1, 2, 3}, 13));
    EXPECT_EQ(short_key.status, NDIS_STATUS_INVALID_LENGTH);
    // 12 header bytes plus the 13 the key length claims give 25.
    EXPECT_EQ(short_key.bytes_needed, 25u);
    // With shared-key authentication every key goes to the controller; a
    // controller failure is reported.
    A()->AuthenticationType = 2;
    // The push to the controller runs CMD_ENABLE, and its injected failure comes back as
    // NDIS_STATUS_FAILURE; the key was already stored in the adapter.
    card_->faults().command_result[CMD_ENABLE] = 3;
    EXPECT_EQ(S(OID_802_11_ADD_WEP, Wep(3, key13)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(0, std::memcmp(A()->WepKeys[3], key13.data(), 13)) << "the key stays stored";
}

TEST_F(OidTest, ScanRequestsOnNewerFirmware) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // Nine requests while disconnected: each one writes the scan-request record, and every third
    // one (3, 6, 9) also empties the list that was set to 5 items before it.
    for (int request = 1; request <= 9; ++request) {
        A()->BssList.NumberOfItems = 5;
        EXPECT_EQ(S(OID_802_11_BSSID_LIST_SCAN, {}).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(A()->BssList.NumberOfItems, request % 3 == 0 ? 0u : 5u) << "request " << request;
    }
    EXPECT_EQ(card_->RecordWrites(RID_SCAN_REQUEST), 9u) << "disconnected: every request scans";
    // Marks the adapter connected, so the throughput rule below decides whether to scan.
    A()->MediaDisconnected = 0;
    // A TxThroughput of 13 suppresses the scan, while 12, set below, lets it through.
    A()->TxThroughput = 13;
    EXPECT_EQ(S(OID_802_11_BSSID_LIST_SCAN, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->RecordWrites(RID_SCAN_REQUEST), 9u) << "connected and busy: no scan";
    A()->TxThroughput = 12;
    EXPECT_EQ(S(OID_802_11_BSSID_LIST_SCAN, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(card_->RecordWrites(RID_SCAN_REQUEST), 10u);
}

TEST_F(OidTest, ScanRequestsOnOlderFirmware) {
    config_.newer_firmware = false;
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    A()->MediaDisconnected = 0;
    EXPECT_EQ(S(OID_802_11_BSSID_LIST_SCAN, {}).status, NDIS_STATUS_SUCCESS);
    // After a request while connected, ScanState still reads SCAN_STARTED and nothing else was
    // done.
    EXPECT_EQ(A()->ScanState, SCAN_STARTED) << "connected: nothing happens";
    A()->MediaDisconnected = 1;
    A()->BssList.NumberOfItems = 4;
    // While disconnected, the request empties the list, writes an empty desired SSID to the
    // controller and moves to SCAN_EMPTY_SSID.
    EXPECT_EQ(S(OID_802_11_BSSID_LIST_SCAN, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->ScanState, SCAN_EMPTY_SSID);
    EXPECT_EQ(A()->BssList.NumberOfItems, 0u);
    EXPECT_EQ(card::NameFromRecord(*card_->Record(RID_DESIRED_SSID)), "");
    // Returns to idle so the next request takes the same path, where the injected fault then fails
    // the desired-SSID write.
    A()->ScanState = SCAN_IDLE;
    card_->faults().record_result[RID_DESIRED_SSID] = 3;
    auto r = S(OID_802_11_BSSID_LIST_SCAN, {});
    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
    // Even the failed request reports 4 bytes read and nothing needed.
    EXPECT_EQ(r.bytes_read, 4u);
    EXPECT_EQ(r.bytes_needed, 0u);
}

TEST_F(OidTest, DisassociateDropsTheLinkAndTheKeys) {
    registry_.SetNumber("WepReq", 0);
    StartConnected();
    A()->WepKeys[0][0] = 0x55;
    auto r = S(OID_802_11_DISASSOCIATE, {});
    EXPECT_EQ(r.status, NDIS_STATUS_ADAPTER_NOT_READY);
    // DISASSOCIATE leaves bytes_read without any value, unlike the refused sets elsewhere, which
    // report 0.
    EXPECT_FALSE(r.bytes_read.has_value());
    EXPECT_EQ(host_->StatusIndications(adapter_),
              (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT}));
    EXPECT_FALSE(card_->PortEnabled()) << "stops associating until the next commit";
    EXPECT_EQ(A()->WepKeys[0][0], 0);
    EXPECT_EQ(A()->VendorInfoReceived, 0);
    // The link is recorded as down, and the next SSID set must commit because RestartPending is 1.
    EXPECT_EQ(A()->LinkState, 2);
    EXPECT_EQ(A()->RestartPending, 1);
}

TEST_F(OidTest, SsidOfTheJoinedNetworkCommitsOutsideInfrastructureMode) {
    // Only re-setting the infrastructure network already joined skips the
    // restart; an ad-hoc or beacon-less network is committed every time.
    struct Case {
        ULONG mode;
        std::vector<NDIS_STATUS> indications;  // made by the set
    } cases[] = {{0, {}}, {3, {NDIS_STATUS_MEDIA_CONNECT}}};
    for (const Case& c : cases) {
        // Reset and adapter_ = -1 drop the previous adapter, so each mode starts a fresh driver
        // with its own registry values.
        Reset();
        adapter_ = -1;
        registry_.SetNumber("NetworkMode", c.mode).SetText("ESSID", "solo");
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        // Waits until the adapter has joined the "solo" network named by ESSID in the chosen
        // NetworkMode.
        ASSERT_TRUE(RunUntil([&] { return MediaConnected() && A()->LinkState == 1; }, 3'000'000)) << c.mode;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(A()->CurrentSsid), A()->CurrentSsidLength), "solo");
        ASSERT_EQ(A()->RestartPending, 0);
        host_->ClearIndications(adapter_);
        std::size_t inits = Commands(CMD_INIT);
        EXPECT_EQ(S(OID_802_11_SSID, Ssid("solo")).status, NDIS_STATUS_SUCCESS);
        // Unlike the infrastructure case in SsidSetCommitsWithARestart, setting the joined name
        // again reinitialises the card.
        EXPECT_EQ(Commands(CMD_INIT), inits + 1) << "mode " << c.mode << ": committed";
        // Neither mode drops the link; mode 3 adds one connect indication during the set, and mode
        // 0 adds none.
        EXPECT_EQ(host_->StatusIndications(adapter_), c.indications) << "mode " << c.mode << ": the link was not dropped";
        Halt();
        // After Halt, each controller protocol error recorded for this mode fails the test
        // separately.
        for (const auto& e : card_->ProtocolErrors()) ADD_FAILURE() << "controller protocol error: " << e;
    }
}

TEST_F(OidTest, AddWepWithAKeyIndexOfFourOrMore) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    host::Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Slot 0 gets the 5-byte key that the first case sends again.
    ASSERT_EQ(S(OID_802_11_ADD_WEP, Wep(0, key)).status, NDIS_STATUS_SUCCESS);  // slot 0, 40-bit WEP
    // Slots 1 to 3 get marker bytes 0x71, 0x72 and 0x73, so any write to them shows.
    for (int slot = 1; slot < 4; ++slot) std::memset(A()->WepKeys[slot], 0x70 + slot, 6);
    // Sums the writes to the four default-key records; an index of 4 or more must add none.
    auto key_records = [&] {
        unsigned n = 0;
        for (std::uint16_t rid : {RID_DEFAULT_KEY0, RID_DEFAULT_KEY1, RID_DEFAULT_KEY2, RID_DEFAULT_KEY3}) n += card_->RecordWrites(rid);
        return n;
    };
    struct Case {
        const char* name;
        ULONG index;
        host::Bytes key;
        ULONG authentication;  // 1 open: the key stays in the Adapter; 2 shared: pushed at once
    } cases[] = {
        {"index 4, the key slot 0 already holds", 4, key, 1},
        {"index 15, a new key", 15, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 1},
        {"transmit key index 5, shared key", 0x80000005, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5}, 2},
    };
    for (const Case& c : cases) {
        A()->RestartPending = 0;
        A()->AuthenticationType = c.authentication;
        unsigned keys_before = key_records();
        unsigned auth_before = card_->RecordWrites(RID_AUTHENTICATION_TYPE);
        std::size_t enables = Commands(CMD_ENABLE);
        auto r = S(OID_802_11_ADD_WEP, Wep(c.index, c.key));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(A()->RestartPending, 1) << c.name << ": raised in any case";
        // The first five bytes are the key, and the sixth checks that a zero follows it.
        EXPECT_EQ(host::Bytes(A()->WepKeys[0], A()->WepKeys[0] + 6), (host::Bytes{c.key[0], c.key[1], c.key[2], c.key[3], c.key[4], 0}))
            << c.name << ": the key lands in slot 0";
        for (int slot = 1; slot < 4; ++slot) {
            EXPECT_EQ(A()->WepKeys[slot][0], 0x70 + slot) << c.name << ": slot " << slot << " untouched";
        }
        // 3 is the WepReq expected with 5-byte keys, against 7 for the 13-byte key in AddingKeys.
        EXPECT_EQ(A()->WepReq, 3u) << c.name;
        EXPECT_EQ(key_records(), keys_before) << c.name << ": no key record for an index of 4 or more";
        // Only shared authentication pushes the key: one authentication-type record write and one
        // CMD_ENABLE.
        bool pushed = c.authentication != 1;
        EXPECT_EQ(card_->RecordWrites(RID_AUTHENTICATION_TYPE), auth_before + (pushed ? 1 : 0)) << c.name;
        EXPECT_EQ(Commands(CMD_ENABLE), enables + (pushed ? 1 : 0)) << c.name;
    }
    // The transmit key: index 5 is the key id, the key of slot 0 is used.
    EXPECT_EQ(A()->DefaultKeyId, 5u);
    EXPECT_EQ((*card_->Record(RID_DEFAULT_KEY_ID))[2], 5);
    EXPECT_EQ(A()->TxIv[3], 0x40) << "key id 5 in the two top bits of the byte: (5 << 6) & 0xFF";
    EXPECT_EQ(host::Bytes(A()->TxSeed + 3, A()->TxSeed + 8), (host::Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
}

TEST_F(OidTest, AddWepWithReservedKeyIndexBitsChangesNothing) {
    ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    // A first valid transmit key sets a baseline for the comparisons below.
    ASSERT_EQ(S(OID_802_11_ADD_WEP, Wep(0x80000001, {1, 2, 3, 4, 5})).status, NDIS_STATUS_SUCCESS);
    A()->RestartPending = 0;
    A()->AuthenticationType = 2;  // a key that got through would be pushed at once
    ADAPTER before;
    // Byte copy of the whole adapter, compared field by field after each refused set.
    std::memcpy(&before, A(), sizeof before);
    host::Bytes key13 = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD};
    // Each index sets some bit other than the low four and the top bit, alone or together with the
    // top bit; the indexes 0 to 15 and 0x80000005 that are accepted elsewhere do not.
    for (ULONG index : {0x00000010u, 0x00000102u, 0x00800000u, 0x40000000u, 0x7FFFFFF0u, 0x80000012u, 0xC0000003u}) {
        // Opens a window of controller commands, which Since reads after the set.
        std::size_t mark = Mark();
        auto r = S(OID_802_11_ADD_WEP, Wep(index, key13));
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH) << std::hex << index;
        EXPECT_EQ(r.bytes_read, 0u) << std::hex << index;
        EXPECT_EQ(r.bytes_needed, 0u) << std::hex << index;
        EXPECT_TRUE(Since(mark).Commands().empty()) << std::hex << index << ": the controller is not touched";
        EXPECT_EQ(A()->WepReq, before.WepReq) << std::hex << index;
        EXPECT_EQ(A()->DefaultKeyId, before.DefaultKeyId) << std::hex << index;
        EXPECT_EQ(A()->RestartPending, 0) << std::hex << index;
        EXPECT_EQ(0, std::memcmp(A()->WepKeys, before.WepKeys, sizeof before.WepKeys)) << std::hex << index;
        EXPECT_EQ(0, std::memcmp(A()->TxIv, before.TxIv, sizeof before.TxIv)) << std::hex << index;
        EXPECT_EQ(0, std::memcmp(A()->TxSeed, before.TxSeed, sizeof before.TxSeed)) << std::hex << index;
    }
}

}  // namespace
