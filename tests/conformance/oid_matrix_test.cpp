// Every OID, every length, every state: each OID of the supported list, the
// private ones answered outside it and a few the driver does not know, as a
// query and as a set, with buffers of every length from 0 to the OID's size
// plus 8 and a large one (4096 bytes), in each state of the adapter
// (disconnected, connected, surveying, monitor mode, downloading firmware,
// card removed). The host puts guard bytes on both sides of the caller's
// buffer and checks them after every request (the sanitizer build poisons
// them too); a set must leave its buffer as it was.
//
// What each answer must be is written here, from the OID interface, in the
// table below (never taken from the driver's own tables):
//   query, fixed size S: a buffer of S bytes or more answers SUCCESS with
//     BytesWritten = S and BytesNeeded untouched; a shorter one answers
//     NDIS_STATUS_INVALID_LENGTH with BytesNeeded = S and BytesWritten
//     untouched; an OID that reads the controller live may answer FAILURE
//     (nothing written) where the controller cannot answer.
//   query, variable size: the same, with S whatever the answer is now (the
//     threshold is the same for every length of one sweep).
//   set: an OID with no set answers NDIS_STATUS_INVALID_OID with BytesRead
//     and BytesNeeded 0; a buffer shorter than the value the set reads is
//     refused with NDIS_STATUS_INVALID_LENGTH, BytesRead 0 and BytesNeeded
//     that size; a success reads the whole buffer (BytesRead = length,
//     BytesNeeded 0); the sets that want an exact length, a multiple of 6 or
//     at most a given size refuse every other length.
// Each state ends with the configuration put back and a frame each way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/hw/hw.h"
#include "driver/oid/oid.h"
#include "tests/conformance/matrix_world.h"
#include "tests/conformance/report.h"
#include "tests/support/bench.h"

namespace {

using host::Bytes;

// How a query answers: not at all (INVALID_OID), a fixed size, or a size
// that depends on the adapter's state.
enum class Q { kNone, kFixed, kVariable };
// How a set reads its buffer.
enum class S {
    kNone,      // no set: NDIS_STATUS_INVALID_OID, 0 read, 0 needed
    kAtLeast,   // reads `set_size` bytes; shorter is refused with that size needed
    kAny,       // the value is ignored: every length succeeds
    kExactly,   // only `set_size` bytes are accepted; other lengths: INVALID_LENGTH, 0, 0
    kSixes,     // a multiple of 6 bytes; other lengths: INVALID_LENGTH, 0, 0
    kAtMost,    // at most `set_size` bytes; more: INVALID_LENGTH, 0 read, `set_size` needed
    kAddWep,    // the 12-byte header, then the `set_size` - 12 key bytes it names
};

struct Row {
    NDIS_OID oid;
    const char* name;
    Q query;
    ULONG query_size;  // kFixed: the answer's size; kVariable: the largest it can be
    bool live;         // reads the controller when queried: may answer FAILURE where it cannot
    S set;
    ULONG set_size;
    Bytes value;       // what a set is given (cut or zero-extended to the length tried)
};

Bytes U32(ULONG v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const char kSsid[] = "mirel-lab";

Bytes SsidValue() {
    Bytes b = U32(9);
    Bytes name = Text(kSsid);
    b.insert(b.end(), name.begin(), name.end());
    b.resize(36, 0);
    return b;
}

// The OIDs, their answers' sizes and what their sets read, as the OID
// interface defines them. Order matters only at the end: the OIDs that change
// the adapter's state (surveys, monitor mode, restarts, the firmware
// download) come last in each direction.
std::vector<Row> Rows() {
    const Bytes none;
    std::vector<Row> r = {
        // General.
        {OID_GEN_SUPPORTED_LIST, "OID_GEN_SUPPORTED_LIST", Q::kFixed, 540, false, S::kNone, 0, none},
        {OID_GEN_HARDWARE_STATUS, "OID_GEN_HARDWARE_STATUS", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MEDIA_SUPPORTED, "OID_GEN_MEDIA_SUPPORTED", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MEDIA_IN_USE, "OID_GEN_MEDIA_IN_USE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MAXIMUM_LOOKAHEAD, "OID_GEN_MAXIMUM_LOOKAHEAD", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_CURRENT_LOOKAHEAD, "OID_GEN_CURRENT_LOOKAHEAD", Q::kFixed, 4, false, S::kExactly, 4, U32(1508)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, "OID_GEN_MAXIMUM_FRAME_SIZE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, "OID_GEN_MAXIMUM_TOTAL_SIZE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, "OID_GEN_TRANSMIT_BLOCK_SIZE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_RECEIVE_BLOCK_SIZE, "OID_GEN_RECEIVE_BLOCK_SIZE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, "OID_GEN_TRANSMIT_BUFFER_SPACE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_RECEIVE_BUFFER_SPACE, "OID_GEN_RECEIVE_BUFFER_SPACE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_LINK_SPEED, "OID_GEN_LINK_SPEED", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_VENDOR_ID, "OID_GEN_VENDOR_ID", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_VENDOR_DESCRIPTION, "OID_GEN_VENDOR_DESCRIPTION", Q::kFixed, 27, false, S::kNone, 0, none},
        {OID_GEN_DRIVER_VERSION, "OID_GEN_DRIVER_VERSION", Q::kFixed, 2, false, S::kNone, 0, none},
        {OID_GEN_VENDOR_DRIVER_VERSION, "OID_GEN_VENDOR_DRIVER_VERSION", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MAC_OPTIONS, "OID_GEN_MAC_OPTIONS", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MEDIA_CONNECT_STATUS, "OID_GEN_MEDIA_CONNECT_STATUS", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_MAXIMUM_SEND_PACKETS, "OID_GEN_MAXIMUM_SEND_PACKETS", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_XMIT_OK, "OID_GEN_XMIT_OK", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_RCV_OK, "OID_GEN_RCV_OK", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_XMIT_ERROR, "OID_GEN_XMIT_ERROR", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_RCV_ERROR, "OID_GEN_RCV_ERROR", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_RCV_NO_BUFFER, "OID_GEN_RCV_NO_BUFFER", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_GEN_CURRENT_PACKET_FILTER, "OID_GEN_CURRENT_PACKET_FILTER", Q::kNone, 0, false, S::kExactly, 4, U32(0x0B)},
        {OID_GEN_PROTOCOL_OPTIONS, "OID_GEN_PROTOCOL_OPTIONS", Q::kNone, 0, false, S::kNone, 0, none},
        // 802.3.
        {OID_802_3_PERMANENT_ADDRESS, "OID_802_3_PERMANENT_ADDRESS", Q::kFixed, 6, false, S::kNone, 0, none},
        {OID_802_3_CURRENT_ADDRESS, "OID_802_3_CURRENT_ADDRESS", Q::kFixed, 6, false, S::kAtLeast, 6, none},  // value: the station's address
        {OID_802_3_MAXIMUM_LIST_SIZE, "OID_802_3_MAXIMUM_LIST_SIZE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_3_MULTICAST_LIST, "OID_802_3_MULTICAST_LIST", Q::kNone, 0, false, S::kSixes, 6, Bytes(4096, 0)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, "OID_802_3_RCV_ERROR_ALIGNMENT", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_3_XMIT_ONE_COLLISION, "OID_802_3_XMIT_ONE_COLLISION", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_3_XMIT_MORE_COLLISIONS, "OID_802_3_XMIT_MORE_COLLISIONS", Q::kFixed, 4, false, S::kNone, 0, none},
        // 802.11.
        {OID_802_11_BSSID, "OID_802_11_BSSID", Q::kFixed, 6, true, S::kAny, 6, none},
        {OID_802_11_NETWORK_TYPES_SUPPORTED, "OID_802_11_NETWORK_TYPES_SUPPORTED", Q::kFixed, 8, false, S::kNone, 0, none},
        {OID_802_11_NETWORK_TYPE_IN_USE, "OID_802_11_NETWORK_TYPE_IN_USE", Q::kFixed, 4, false, S::kAny, 4, U32(1)},
        {OID_802_11_POWER_MODE, "OID_802_11_POWER_MODE", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_TX_POWER_LEVEL, "OID_802_11_TX_POWER_LEVEL", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_RSSI, "OID_802_11_RSSI", Q::kFixed, 4, true, S::kNone, 0, none},
        {OID_802_11_RSSI_TRIGGER, "OID_802_11_RSSI_TRIGGER", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_11_BSSID_LIST, "OID_802_11_BSSID_LIST", Q::kVariable, 4 + 20 * 104, false, S::kNone, 0, none},
        {OID_802_11_INFRASTRUCTURE_MODE, "OID_802_11_INFRASTRUCTURE_MODE", Q::kFixed, 4, false, S::kAtLeast, 1, U32(1)},
        {OID_802_11_FRAGMENTATION_THRESHOLD, "OID_802_11_FRAGMENTATION_THRESHOLD", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_RTS_THRESHOLD, "OID_802_11_RTS_THRESHOLD", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_NUMBER_OF_ANTENNAS, "OID_802_11_NUMBER_OF_ANTENNAS", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_RX_ANTENNA_SELECTED, "OID_802_11_RX_ANTENNA_SELECTED", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_TX_ANTENNA_SELECTED, "OID_802_11_TX_ANTENNA_SELECTED", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_SUPPORTED_RATES, "OID_802_11_SUPPORTED_RATES", Q::kFixed, 8, false, S::kNone, 0, none},
        {OID_802_11_DESIRED_RATES, "OID_802_11_DESIRED_RATES", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_802_11_CONFIGURATION, "OID_802_11_CONFIGURATION", Q::kFixed, 32, false, S::kAny, 32, none},
        {OID_802_11_STATISTICS, "OID_802_11_STATISTICS", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_11_AUTHENTICATION_MODE, "OID_802_11_AUTHENTICATION_MODE", Q::kFixed, 4, false, S::kAtLeast, 4, U32(0)},
        {OID_802_11_PRIVACY_FILTER, "OID_802_11_PRIVACY_FILTER", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_802_11_WEP_STATUS, "OID_802_11_WEP_STATUS", Q::kFixed, 4, false, S::kAtLeast, 4, U32(1)},
        {OID_802_11_ADD_WEP, "OID_802_11_ADD_WEP", Q::kNone, 0, false, S::kAddWep, 17,
         Bytes{17, 0, 0, 0, 0, 0, 0, 0x80, 5, 0, 0, 0, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}},
        {OID_802_11_REMOVE_WEP, "OID_802_11_REMOVE_WEP", Q::kNone, 0, false, S::kAtLeast, 4, U32(3)},
        {OID_802_11_RELOAD_DEFAULTS, "OID_802_11_RELOAD_DEFAULTS", Q::kNone, 0, false, S::kAny, 4, U32(0)},
        // Private configuration and status.
        {OID_PRIV_NETWORK_MODE, "OID_PRIV_NETWORK_MODE", Q::kFixed, 4, false, S::kAtLeast, 1, U32(1)},
        {OID_PRIV_ESSID, "OID_PRIV_ESSID", Q::kVariable, 33, false, S::kAtMost, 32, Text(kSsid)},
        {OID_PRIV_CHANNEL, "OID_PRIV_CHANNEL", Q::kFixed, 4, false, S::kAtLeast, 1, U32(10)},
        {OID_PRIV_OWN_SSID, "OID_PRIV_OWN_SSID", Q::kVariable, 33, false, S::kNone, 0, none},
        {0xFFFFFFFAu, "0xFFFFFFFA (listed, no handler)", Q::kNone, 0, false, S::kNone, 0, none},
        {OID_PRIV_AP_DENSITY, "OID_PRIV_AP_DENSITY", Q::kFixed, 4, false, S::kAtLeast, 1, U32(1)},
        {OID_PRIV_PS_MODE, "OID_PRIV_PS_MODE", Q::kFixed, 4, false, S::kAtLeast, 1, U32(0)},
        {OID_PRIV_STATION_NAME, "OID_PRIV_STATION_NAME", Q::kVariable, 32, true, S::kNone, 0, none},
        {OID_PRIV_MEDIUM_RESERVATION, "OID_PRIV_MEDIUM_RESERVATION", Q::kFixed, 4, false, S::kAtLeast, 4, U32(3000)},
        {OID_PRIV_TRANSMIT_RATE, "OID_PRIV_TRANSMIT_RATE", Q::kFixed, 4, false, S::kAtLeast, 1, U32(15)},
        {OID_PRIV_SPARE_BYTE, "OID_PRIV_SPARE_BYTE", Q::kNone, 0, false, S::kAtLeast, 1, U32(0)},
        {OID_PRIV_CHANNEL_MASK, "OID_PRIV_CHANNEL_MASK", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_RECORD_FD11, "OID_PRIV_RECORD_FD11", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_RECORD_FD40, "OID_PRIV_RECORD_FD40", Q::kFixed, 4, true, S::kNone, 0, none},
        {OID_PRIV_CURRENT_SSID, "OID_PRIV_CURRENT_SSID", Q::kVariable, 33, false, S::kNone, 0, none},
        {OID_PRIV_BSSID_TEXT, "OID_PRIV_BSSID_TEXT", Q::kFixed, 12, false, S::kNone, 0, none},
        {OID_PRIV_LINK_QUALITY, "OID_PRIV_LINK_QUALITY", Q::kFixed, 8, true, S::kNone, 0, none},
        {OID_PRIV_RATE, "OID_PRIV_RATE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_CURRENT_CHANNEL, "OID_PRIV_CURRENT_CHANNEL", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_PS_STATE, "OID_PRIV_PS_STATE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_INFO_F100, "OID_PRIV_INFO_F100", Q::kFixed, 84, true, S::kNone, 0, none},
        {OID_PRIV_SCAN_RESULTS, "OID_PRIV_SCAN_RESULTS", Q::kFixed, 980, true, S::kNone, 0, none},
        {OID_PRIV_LINK_STATE, "OID_PRIV_LINK_STATE", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_DEFAULT_KEY_ID, "OID_PRIV_DEFAULT_KEY_ID", Q::kFixed, 4, false, S::kAtLeast, 1, U32(0)},
        {OID_PRIV_WEP_KEY0, "OID_PRIV_WEP_KEY0", Q::kVariable, 14, false, S::kAtLeast, 10, Text("0A1B2C3D4E")},
        {OID_PRIV_WEP_KEY1, "OID_PRIV_WEP_KEY1", Q::kFixed, 6, false, S::kAtLeast, 10, Text("0A1B2C3D4E")},
        {OID_PRIV_WEP_KEY2, "OID_PRIV_WEP_KEY2", Q::kFixed, 6, false, S::kAtLeast, 10, Text("0A1B2C3D4E")},
        {OID_PRIV_WEP_KEY3, "OID_PRIV_WEP_KEY3", Q::kFixed, 6, false, S::kAtLeast, 10, Text("0A1B2C3D4E")},
        {OID_PRIV_WEP_REQ, "OID_PRIV_WEP_REQ", Q::kFixed, 4, false, S::kAtLeast, 1, U32(0)},
        {OID_PRIV_DRIVER_VERSION, "OID_PRIV_DRIVER_VERSION", Q::kFixed, 8, false, S::kNone, 0, none},
        {OID_PRIV_IDENTITY_FD02, "OID_PRIV_IDENTITY_FD02", Q::kFixed, 8, false, S::kNone, 0, none},
        {OID_PRIV_IDENTITY_FD20, "OID_PRIV_IDENTITY_FD20", Q::kFixed, 8, false, S::kNone, 0, none},
        {OID_PRIV_NULL, "OID_PRIV_NULL", Q::kFixed, 4, false, S::kNone, 0, none},
        {OID_PRIV_COUNTERS, "OID_PRIV_COUNTERS", Q::kFixed, 24, false, S::kNone, 0, none},
        {OID_PRIV_WINXP, "OID_PRIV_WINXP", Q::kNone, 0, false, S::kAtLeast, 4, U32(1)},
        // Private maintenance.
        {OID_PRIV_MEMORY_READ, "OID_PRIV_MEMORY_READ", Q::kFixed, 1024, true, S::kNone, 0, none},
        {OID_PRIV_DOWNLOAD_STATUS, "OID_PRIV_DOWNLOAD_STATUS", Q::kFixed, 1, false, S::kNone, 0, none},
        {OID_PRIV_INDIRECT_READ, "OID_PRIV_INDIRECT_READ", Q::kFixed, 255, true, S::kNone, 0, none},
        {OID_PRIV_INDIRECT_WRITE, "OID_PRIV_INDIRECT_WRITE", Q::kNone, 0, false, S::kAtLeast, 50, none},  // value: the registers as read
        {OID_PRIV_MONITOR_FILTER, "OID_PRIV_MONITOR_FILTER", Q::kNone, 0, false, S::kAtLeast, 13, none},
        {OID_PRIV_USER_COMMAND, "OID_PRIV_USER_COMMAND", Q::kNone, 0, false, S::kAtLeast, 8,
         Bytes{CMD_INQUIRE & 0xFF, CMD_INQUIRE >> 8, 0x00, 0xF1, 0, 0, 0, 0}},
        {OID_PRIV_VENDOR_INFO, "OID_PRIV_VENDOR_INFO", Q::kFixed, 210, false, S::kNone, 0, none},
        {OID_PRIV_VENDOR_SEND, "OID_PRIV_VENDOR_SEND", Q::kNone, 0, false, S::kAtMost, 43, none},
        {0x0D010299u, "0x0D010299 (unknown)", Q::kNone, 0, false, S::kNone, 0, none},
        {0x00000000u, "0x00000000 (unknown)", Q::kNone, 0, false, S::kNone, 0, none},
        // The ones that move the adapter between states.
        {OID_802_11_BSSID_LIST_SCAN, "OID_802_11_BSSID_LIST_SCAN", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_802_11_SSID, "OID_802_11_SSID", Q::kFixed, 36, false, S::kAtLeast, 36, SsidValue()},
        {OID_802_11_DISASSOCIATE, "OID_802_11_DISASSOCIATE", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_PRIV_SURVEY_START, "OID_PRIV_SURVEY_START", Q::kFixed, 4, true, S::kNone, 0, none},
        {OID_PRIV_SURVEY_STOP, "OID_PRIV_SURVEY_STOP", Q::kFixed, 4, true, S::kNone, 0, none},
        {OID_PRIV_MONITOR_ON, "OID_PRIV_MONITOR_ON", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_PRIV_MONITOR_OFF, "OID_PRIV_MONITOR_OFF", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_PRIV_RESTART, "OID_PRIV_RESTART", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_PRIV_DOWNLOAD_START, "OID_PRIV_DOWNLOAD_START", Q::kNone, 0, false, S::kAny, 4, none},
        {OID_PRIV_DOWNLOAD_PARAMS, "OID_PRIV_DOWNLOAD_PARAMS", Q::kNone, 0, false, S::kAtLeast, 6, Bytes(6, 0)},
        {OID_PRIV_DOWNLOAD_DATA, "OID_PRIV_DOWNLOAD_DATA", Q::kNone, 0, false, S::kAny, 4, none},  // 0 words announced
        {OID_PRIV_DOWNLOAD_REPEAT, "OID_PRIV_DOWNLOAD_REPEAT", Q::kNone, 0, false, S::kAny, 1, none},
        {OID_PRIV_DOWNLOAD_FINISH, "OID_PRIV_DOWNLOAD_FINISH", Q::kNone, 0, false, S::kAny, 4, none},
    };
    return r;
}

enum class State { kDisconnected, kConnected, kSurveying, kMonitor, kDownloading, kRemoved };
const char* const kStateNames[] = {"disconnected", "connected", "surveying", "monitor mode", "downloading firmware", "card removed"};

std::string Hex(ULONG v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

class OidMatrix : public conformance::MatrixWorld {
  protected:
    void Enter(State state) {
        StartOver();
        air::PeerConfig ap;
        if (state == State::kDisconnected) {
            // The access point is there, but the adapter looks for another network.
            ap_ = &AddPeer(ap);
            registry_.SetText("ESSID", "nowhere");
            ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
            RunFor(500'000);
        } else {
            ap_ = &StartConnected(ap);
        }
        card_->SetTraceLimit(256);
        switch (state) {
            case State::kDisconnected: ASSERT_FALSE(MediaConnected()); break;
            case State::kConnected: ASSERT_TRUE(MediaConnected()); break;
            case State::kSurveying: ASSERT_FALSE(host_->Query(adapter_, OID_PRIV_SURVEY_START, 4).bytes_needed); break;
            case State::kMonitor: ASSERT_EQ(host_->Set(adapter_, OID_PRIV_MONITOR_ON, U32(0)).status, NDIS_STATUS_SUCCESS); break;
            case State::kDownloading:
                ASSERT_EQ(host_->Set(adapter_, OID_PRIV_DOWNLOAD_START, U32(0)).status, NDIS_STATUS_SUCCESS);
                break;
            case State::kRemoved:
                sparse_ = true;
                card_->Remove();
                expect_protocol_errors_ = true;  // a removed card reads 0xFFFF where the driver waits
                break;
        }
    }

    Bytes SetValue(const Row& row) {
        if (row.oid == OID_802_3_CURRENT_ADDRESS) {
            auto mac = StationMac();
            return Bytes(mac.begin(), mac.end());
        }
        if (row.oid == OID_PRIV_INDIRECT_WRITE) {
            Bytes v(50, 0);
            host::QueryResult r = host_->Query(adapter_, OID_PRIV_INDIRECT_READ, 255);
            if (r.status == NDIS_STATUS_SUCCESS) {
                for (int i = 1; i < 50 && i < 64; ++i) v[static_cast<std::size_t>(i)] = r.data[static_cast<std::size_t>(i)];
            }
            return v;
        }
        return row.value;
    }

    // Every length from 0 to the size plus 8, and 4096. With the card gone
    // every request that waits for the controller waits out its time-out, so
    // there the lengths are those on either side of the size.
    std::vector<ULONG> Lengths(ULONG size) const {
        std::vector<ULONG> out;
        for (ULONG l = 0; l <= size + 8; ++l) {
            if (!sparse_ || l <= 1 || l + 1 >= size || l == size + 8) out.push_back(l);
        }
        if (size + 8 < 4096) out.push_back(4096);
        return out;
    }

    void Queries(const Row& row, State state) {
        if (row.query == Q::kNone) {
            for (ULONG len : {0ul, 4ul, 8ul, 4096ul}) {
                host::QueryResult r = host_->Query(adapter_, row.oid, len);
                ++requests_;
                EXPECT_EQ(r.status, NDIS_STATUS_INVALID_OID) << row.name << " length " << len;
                EXPECT_FALSE(r.bytes_written) << row.name;
                EXPECT_FALSE(r.bytes_needed) << row.name;
                EXPECT_TRUE(r.guards_intact) << row.name << " length " << len;
            }
            return;
        }
        // The size this sweep expects: the table's, or (variable) what the
        // answer is now, within the largest the table allows.
        ULONG size = row.query_size;
        if (row.query == Q::kVariable) {
            host::QueryResult big = host_->Query(adapter_, row.oid, 4096);
            ++requests_;
            if (row.live && big.status == NDIS_STATUS_FAILURE && state == State::kRemoved) {
                // Nothing to read the answer from: every length fails alike.
                for (ULONG len : Lengths(row.query_size)) {
                    host::QueryResult r = host_->Query(adapter_, row.oid, len);
                    ++requests_;
                    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE) << row.name << " length " << len;
                    EXPECT_FALSE(r.bytes_written) << row.name;
                    EXPECT_TRUE(r.guards_intact) << row.name << " length " << len;
                }
                return;
            }
            ASSERT_EQ(big.status, NDIS_STATUS_SUCCESS) << row.name;
            ASSERT_TRUE(big.bytes_written) << row.name;
            size = *big.bytes_written;
            EXPECT_LE(size, row.query_size) << row.name;
        }
        for (ULONG len : Lengths(row.query == Q::kVariable ? row.query_size : size)) {
            host::QueryResult r = host_->Query(adapter_, row.oid, len);
            ++requests_;
            SCOPED_TRACE(std::string(row.name) + " queried with " + std::to_string(len) + " bytes");
            EXPECT_TRUE(r.guards_intact) << "written outside the caller's buffer";
            const bool not_ready = row.oid == OID_802_11_BSSID && r.status == NDIS_STATUS_ADAPTER_NOT_READY;
            const bool failed = row.live && r.status == NDIS_STATUS_FAILURE;
            if (not_ready || failed) {
                if (not_ready) {
                    EXPECT_NE(state, State::kConnected);
                }
                if (failed) {
                    EXPECT_TRUE(state == State::kRemoved || state == State::kDownloading || state == State::kMonitor);
                }
                EXPECT_FALSE(r.bytes_written);
                EXPECT_EQ(r.data, Bytes(len, 0xEE)) << "a refused query copies nothing";
                continue;
            }
            if (len >= size) {
                EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
                EXPECT_EQ(r.bytes_written, std::optional<ULONG>(size));
                EXPECT_FALSE(r.bytes_needed);
                // Nothing beyond the answer is touched inside the buffer either.
                EXPECT_EQ(Bytes(r.data.begin() + size, r.data.end()), Bytes(len - size, 0xEE));
            } else {
                EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
                EXPECT_EQ(r.bytes_needed, std::optional<ULONG>(size));
                EXPECT_FALSE(r.bytes_written);
                EXPECT_EQ(r.data, Bytes(len, 0xEE)) << "a query too short copies nothing";
            }
        }
    }

    void Sets(const Row& row) {
        const Bytes value = SetValue(row);
        const ULONG top = row.set == S::kNone ? 8 : row.set_size;
        for (ULONG len : Lengths(top)) {
            Bytes buffer = value;
            buffer.resize(len, 0);
            host::SetResult r = host_->Set(adapter_, row.oid, buffer);
            ++requests_;
            SCOPED_TRACE(std::string(row.name) + " set with " + std::to_string(len) + " bytes");
            EXPECT_TRUE(r.buffer_intact) << "a set wrote into or beside its buffer";
            auto refused = [&](ULONG needed) {
                EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
                EXPECT_EQ(r.bytes_read, std::optional<ULONG>(0));
                EXPECT_EQ(r.bytes_needed, std::optional<ULONG>(needed));
            };
            switch (row.set) {
                case S::kNone:
                    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_OID);
                    EXPECT_EQ(r.bytes_read, std::optional<ULONG>(0));
                    EXPECT_EQ(r.bytes_needed, std::optional<ULONG>(0));
                    continue;
                case S::kAtLeast:
                    if (len < row.set_size) {
                        refused(row.set_size);
                        continue;
                    }
                    break;
                case S::kExactly:
                    if (len != row.set_size) {
                        refused(0);
                        continue;
                    }
                    break;
                case S::kSixes:
                    if (len % 6 != 0) {
                        refused(0);
                        continue;
                    }
                    if (len / 6 > 32) {
                        EXPECT_EQ(r.status, NDIS_STATUS_MULTICAST_FULL);
                        continue;
                    }
                    break;
                case S::kAtMost:
                    if (len > row.set_size) {
                        refused(row.set_size);
                        continue;
                    }
                    break;
                case S::kAddWep:
                    if (len < 12 || len < row.set_size) {
                        refused(len < 12 ? 12 : row.set_size);
                        continue;
                    }
                    break;
                case S::kAny: break;
            }
            if (r.status == NDIS_STATUS_SUCCESS) {
                EXPECT_EQ(r.bytes_read, std::optional<ULONG>(len));
                EXPECT_EQ(r.bytes_needed, std::optional<ULONG>(0));
            } else {
                // The sets that may fail past their length check: the ones that
                // talk to the controller, and the disassociation that always
                // answers not ready.
                const bool may_fail = row.oid == OID_802_11_DISASSOCIATE || row.oid == OID_802_3_CURRENT_ADDRESS ||
                                      row.oid == OID_PRIV_RESTART || row.oid == OID_PRIV_MONITOR_ON ||
                                      row.oid == OID_PRIV_MONITOR_OFF || row.oid == OID_802_11_BSSID_LIST_SCAN ||
                                      row.oid == OID_802_11_ADD_WEP || row.oid == OID_PRIV_INDIRECT_WRITE;
                EXPECT_TRUE(may_fail) << "status " << Hex(r.status);
                if (r.bytes_read) {
                    EXPECT_LE(*r.bytes_read, len);
                }
            }
        }
    }

    // Puts the configuration back and restarts; then a frame each way.
    void Recover(State state) {
        if (state == State::kRemoved) return;
        auto set = [&](NDIS_OID oid, const Bytes& v) { return host_->Set(adapter_, oid, v).status; };
        host_->Query(adapter_, OID_PRIV_SURVEY_STOP, 4);
        set(OID_PRIV_MONITOR_OFF, U32(0));
        set(OID_PRIV_DOWNLOAD_FINISH, U32(0));
        EXPECT_EQ(set(OID_PRIV_WEP_REQ, U32(0)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(set(OID_PRIV_NETWORK_MODE, U32(1)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(set(OID_PRIV_ESSID, Text(kSsid)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(set(OID_PRIV_RESTART, U32(0)), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 10'000'000)) << "connected again after " << kStateNames[static_cast<int>(state)];
        RunFor(100'000);
        ap_->ClearReceived();
        host_->ClearIndications(adapter_);
        auto out = FrameToAp(0x88B5, 100, 0x5A);
        Send(out);
        wifi::Ethernet in;
        in.destination = StationMac();
        in.source = ap_->config().address;
        in.type = 0x0800;
        in.payload.assign(200, 0x3C);
        ap_->SendEthernet(in);
        ASSERT_TRUE(RunUntil([&] {
            bool at_ap = false;
            for (const auto& f : ap_->Received()) at_ap |= f.type == 0x88B5;
            return at_ap && !Indicated().empty() && host_->OutstandingPackets(adapter_) == 0;
        }, 2'000'000)) << "a frame each way after " << kStateNames[static_cast<int>(state)];
        EXPECT_EQ(wifi::BuildEthernet(Indicated().back()), wifi::BuildEthernet(in));
    }

    air::AccessPoint* ap_ = nullptr;
    std::size_t requests_ = 0;
    bool sparse_ = false;
};

TEST_F(OidMatrix, EveryOidEveryLengthEveryState) {
    conformance::Stopwatch watch;
    const std::vector<Row> rows = Rows();
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (int s = 0; s <= static_cast<int>(State::kRemoved); ++s) {
        const State state = static_cast<State>(s);
        SCOPED_TRACE(kStateNames[s]);
        Enter(state);
        if (HasFatalFailure()) return;
        requests_ = 0;
        for (const Row& row : rows) {
            Queries(row, state);
            if (HasFatalFailure()) return;
        }
        for (const Row& row : rows) {
            Sets(row);
            if (HasFatalFailure()) return;
        }
        lines.push_back(std::string("- ") + kStateNames[s] + ": " + std::to_string(requests_) + " requests");
        total += requests_;
        Recover(state);
        if (HasFatalFailure()) return;
    }
    lines.insert(lines.begin(), "OID x length x state: " + std::to_string(rows.size()) + " OIDs, " + std::to_string(total) +
                                    " requests (query and set, every length to the size plus 8 and 4096) in 6 states; wall time " +
                                    std::to_string(watch.Seconds()) + " s.");
    conformance::WriteReport("oid_matrix", lines);
}

}  // namespace
