/*
 * Keeps two constant tables and answers every lookup against them. The first holds OID records
 * giving each OID's directions, whether the supported list carries it, its answer type, and its
 * set type with size limits. The second pairs NDIS status codes with their names. Each lookup
 * scans its table in order and returns the first match, and any pointer it returns points into the
 * constant table. Text lookups try the text as a number through ParseOidNumber first and only then
 * as a name, adding a missing prefix before comparing lowered forms.
 */
#include "lab/console/oid_catalog.h"

#include <cstdio>

#include "lab/files/text.h"

namespace lab {

namespace {

using A = AnswerType;
using S = SetType;

// Name, number, query, set, listed, answer, set value, set size, set maximum.
const std::vector<OidInfo> kCatalog = {
    // general
    {"OID_GEN_MAC_OPTIONS", OID_GEN_MAC_OPTIONS, true, false, true, A::kFlags, S::kNone, 0, 0},
    {"OID_GEN_SUPPORTED_LIST", OID_GEN_SUPPORTED_LIST, true, false, true, A::kSupportedList, S::kNone, 0, 0},
    {"OID_GEN_HARDWARE_STATUS", OID_GEN_HARDWARE_STATUS, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_GEN_MEDIA_IN_USE", OID_GEN_MEDIA_IN_USE, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_GEN_MAXIMUM_LOOKAHEAD", OID_GEN_MAXIMUM_LOOKAHEAD, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_MAXIMUM_FRAME_SIZE", OID_GEN_MAXIMUM_FRAME_SIZE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_MAXIMUM_TOTAL_SIZE", OID_GEN_MAXIMUM_TOTAL_SIZE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_LINK_SPEED", OID_GEN_LINK_SPEED, true, false, true, A::kLinkSpeed, S::kNone, 0, 0},
    {"OID_GEN_TRANSMIT_BUFFER_SPACE", OID_GEN_TRANSMIT_BUFFER_SPACE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_RECEIVE_BUFFER_SPACE", OID_GEN_RECEIVE_BUFFER_SPACE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_TRANSMIT_BLOCK_SIZE", OID_GEN_TRANSMIT_BLOCK_SIZE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_RECEIVE_BLOCK_SIZE", OID_GEN_RECEIVE_BLOCK_SIZE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_VENDOR_ID", OID_GEN_VENDOR_ID, true, false, true, A::kVendorId, S::kNone, 0, 0},
    {"OID_GEN_VENDOR_DESCRIPTION", OID_GEN_VENDOR_DESCRIPTION, true, false, true, A::kText, S::kNone, 0, 0},
    {"OID_GEN_VENDOR_DRIVER_VERSION", OID_GEN_VENDOR_DRIVER_VERSION, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_DRIVER_VERSION", OID_GEN_DRIVER_VERSION, true, false, true, A::kVersion16, S::kNone, 0, 0},
    {"OID_GEN_CURRENT_LOOKAHEAD", OID_GEN_CURRENT_LOOKAHEAD, true, true, true, A::kUlong, S::kUlong, 0, 0},
    {"OID_GEN_MEDIA_SUPPORTED", OID_GEN_MEDIA_SUPPORTED, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER, false, true, true, A::kNone, S::kUlong, 0, 0},
    {"OID_GEN_PROTOCOL_OPTIONS", OID_GEN_PROTOCOL_OPTIONS, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_GEN_MEDIA_CONNECT_STATUS", OID_GEN_MEDIA_CONNECT_STATUS, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_GEN_MAXIMUM_SEND_PACKETS", OID_GEN_MAXIMUM_SEND_PACKETS, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_XMIT_OK", OID_GEN_XMIT_OK, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_RCV_OK", OID_GEN_RCV_OK, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_XMIT_ERROR", OID_GEN_XMIT_ERROR, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_RCV_ERROR", OID_GEN_RCV_ERROR, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_GEN_RCV_NO_BUFFER", OID_GEN_RCV_NO_BUFFER, true, false, true, A::kUlong, S::kNone, 0, 0},
    // 802.3
    {"OID_802_3_PERMANENT_ADDRESS", OID_802_3_PERMANENT_ADDRESS, true, false, true, A::kMac, S::kNone, 0, 0},
    {"OID_802_3_CURRENT_ADDRESS", OID_802_3_CURRENT_ADDRESS, true, true, true, A::kMac, S::kMac, 0, 0},
    {"OID_802_3_MAXIMUM_LIST_SIZE", OID_802_3_MAXIMUM_LIST_SIZE, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_802_3_MULTICAST_LIST", OID_802_3_MULTICAST_LIST, false, true, true, A::kNone, S::kMacList, 0, 0},
    {"OID_802_3_RCV_ERROR_ALIGNMENT", OID_802_3_RCV_ERROR_ALIGNMENT, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_802_3_XMIT_ONE_COLLISION", OID_802_3_XMIT_ONE_COLLISION, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_802_3_XMIT_MORE_COLLISIONS", OID_802_3_XMIT_MORE_COLLISIONS, true, false, true, A::kUlong, S::kNone, 0, 0},
    // private configuration and status
    {"OID_PRIV_NETWORK_MODE", 0xFFFFFFFEu, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_ESSID", 0xFFFFFFFDu, true, true, true, A::kText, S::kText, 0, 255},
    {"OID_PRIV_CHANNEL", 0xFFFFFFFCu, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_OWN_SSID", 0xFFFFFFFBu, true, false, true, A::kText, S::kNone, 0, 0},
    {"OID_PRIV_AP_DENSITY", 0xFFFFFFF9u, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_PS_MODE", 0xFFFFFFF7u, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_STATION_NAME", 0xFFFFFFF2u, true, false, true, A::kRawText, S::kNone, 0, 0},
    {"OID_PRIV_MEDIUM_RESERVATION", 0xFFFFFFEDu, true, true, true, A::kUlong, S::kUlong, 0, 0},
    {"OID_PRIV_TRANSMIT_RATE", 0xFFFFFFECu, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_SPARE_BYTE", 0xFFFFFFEBu, false, true, true, A::kNone, S::kLowByte, 0, 0},
    {"OID_PRIV_CHANNEL_MASK", 0xFFFFFFD5u, true, false, true, A::kChannelMask, S::kNone, 0, 0},
    {"OID_PRIV_RECORD_FD11", 0xFFFFFFD4u, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_PRIV_RECORD_FD40", 0xFFFFFFBFu, true, false, true, A::kLowWord, S::kNone, 0, 0},
    {"OID_PRIV_CURRENT_SSID", 0xFFFFFFBEu, true, false, true, A::kText, S::kNone, 0, 0},
    {"OID_PRIV_BSSID_TEXT", 0xFFFFFFBDu, true, false, true, A::kRawText, S::kNone, 0, 0},
    {"OID_PRIV_LINK_QUALITY", 0xFFFFFFBCu, true, false, true, A::kWords, S::kNone, 0, 0},
    {"OID_PRIV_RATE", 0xFFFFFFBBu, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_PRIV_CURRENT_CHANNEL", 0xFFFFFFAEu, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_PRIV_PS_STATE", 0xFFFFFFACu, true, false, true, A::kUlong, S::kNone, 0, 0},
    {"OID_PRIV_INFO_F100", 0xFFFFFFA8u, true, false, true, A::kTallies, S::kNone, 0, 0},
    {"OID_PRIV_SCAN_RESULTS", 0xFFFFFFA7u, true, false, true, A::kScanResults, S::kNone, 0, 0},
    {"OID_PRIV_LINK_STATE", 0xFFFFFFA6u, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_PRIV_RESTART", 0xFFFFFF9Fu, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_PRIV_DEFAULT_KEY_ID", 0xFFFFFF7Fu, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_WEP_KEY0", 0xFFFFFF7Eu, true, true, true, A::kKey, S::kKeyText, 0, 0},
    {"OID_PRIV_WEP_KEY1", 0xFFFFFF7Du, true, true, true, A::kKey, S::kKeyText, 0, 0},
    {"OID_PRIV_WEP_KEY2", 0xFFFFFF7Cu, true, true, true, A::kKey, S::kKeyText, 0, 0},
    {"OID_PRIV_WEP_KEY3", 0xFFFFFF7Bu, true, true, true, A::kKey, S::kKeyText, 0, 0},
    {"OID_PRIV_WEP_REQ", 0xFFFFFF7Au, true, true, true, A::kUlong, S::kLowByte, 0, 0},
    {"OID_PRIV_DRIVER_VERSION", 0xFFFFFF6Fu, true, false, true, A::kDriverVersion, S::kNone, 0, 0},
    {"OID_PRIV_IDENTITY_FD02", 0xFFFFFF6Eu, true, false, true, A::kWords, S::kNone, 0, 0},
    {"OID_PRIV_IDENTITY_FD20", 0xFFFFFF6Du, true, false, true, A::kWords, S::kNone, 0, 0},
    // private maintenance
    {"OID_PRIV_MONITOR_ON", 0xFFFFFF6Bu, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_PRIV_MONITOR_OFF", 0xFFFFFF6Au, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_PRIV_MEMORY_READ", 0xFFFFFF68u, true, false, true, A::kHex, S::kNone, 0, 0},
    {"OID_PRIV_DOWNLOAD_PARAMS", 0xFFFFFF67u, false, true, true, A::kNone, S::kBytes, 6, 0},
    {"OID_PRIV_DOWNLOAD_DATA", 0xFFFFFF66u, false, true, true, A::kNone, S::kBytes, 0, 8192},
    {"OID_PRIV_DOWNLOAD_STATUS", 0xFFFFFF65u, true, false, true, A::kByte, S::kNone, 0, 0},
    {"OID_PRIV_DOWNLOAD_REPEAT", 0xFFFFFF64u, false, true, true, A::kNone, S::kBytes, 1, 0},
    {"OID_PRIV_DOWNLOAD_START", 0xFFFFFF5Bu, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_PRIV_DOWNLOAD_FINISH", 0xFFFFFF5Au, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_PRIV_INDIRECT_READ", 0xFFFFFF63u, true, false, true, A::kRegisters, S::kNone, 0, 0},
    {"OID_PRIV_INDIRECT_WRITE", 0xFFFFFF62u, false, true, true, A::kNone, S::kBytes, 50, 0},
    // 802.11
    {"OID_802_11_BSSID", OID_802_11_BSSID, true, true, true, A::kMac, S::kMac, 0, 0},
    {"OID_802_11_SSID", OID_802_11_SSID, true, true, true, A::kSsid, S::kSsid, 0, 0},
    {"OID_802_11_NETWORK_TYPES_SUPPORTED", OID_802_11_NETWORK_TYPES_SUPPORTED, true, false, true, A::kNetworkTypes,
     S::kNone, 0, 0},
    {"OID_802_11_NETWORK_TYPE_IN_USE", OID_802_11_NETWORK_TYPE_IN_USE, true, true, true, A::kEnum, S::kUlong, 0, 0},
    {"OID_802_11_POWER_MODE", OID_802_11_POWER_MODE, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_TX_POWER_LEVEL", OID_802_11_TX_POWER_LEVEL, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_RSSI", OID_802_11_RSSI, true, false, true, A::kDbm, S::kNone, 0, 0},
    {"OID_802_11_RSSI_TRIGGER", OID_802_11_RSSI_TRIGGER, true, false, true, A::kUndefined, S::kNone, 0, 0},
    {"OID_802_11_BSSID_LIST", OID_802_11_BSSID_LIST, true, false, true, A::kBssidList, S::kNone, 0, 0},
    {"OID_802_11_BSSID_LIST_SCAN", OID_802_11_BSSID_LIST_SCAN, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_INFRASTRUCTURE_MODE", OID_802_11_INFRASTRUCTURE_MODE, true, true, true, A::kEnum, S::kUlong, 0, 0},
    {"OID_802_11_FRAGMENTATION_THRESHOLD", OID_802_11_FRAGMENTATION_THRESHOLD, false, false, true, A::kNone,
     S::kNone, 0, 0},
    {"OID_802_11_RTS_THRESHOLD", OID_802_11_RTS_THRESHOLD, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_NUMBER_OF_ANTENNAS", OID_802_11_NUMBER_OF_ANTENNAS, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_RX_ANTENNA_SELECTED", OID_802_11_RX_ANTENNA_SELECTED, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_TX_ANTENNA_SELECTED", OID_802_11_TX_ANTENNA_SELECTED, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_SUPPORTED_RATES", OID_802_11_SUPPORTED_RATES, true, false, true, A::kRates, S::kNone, 0, 0},
    {"OID_802_11_DESIRED_RATES", OID_802_11_DESIRED_RATES, false, false, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_CONFIGURATION", OID_802_11_CONFIGURATION, true, true, true, A::kConfiguration, S::kBytes, 32, 0},
    {"OID_802_11_STATISTICS", OID_802_11_STATISTICS, true, false, true, A::kUndefined, S::kNone, 0, 0},
    {"OID_802_11_ADD_WEP", OID_802_11_ADD_WEP, false, true, true, A::kNone, S::kWep, 0, 0},
    {"OID_802_11_WEP_STATUS", OID_802_11_WEP_STATUS, true, true, true, A::kEnum, S::kUlong, 0, 0},
    {"OID_802_11_REMOVE_WEP", OID_802_11_REMOVE_WEP, false, true, true, A::kNone, S::kUlong, 0, 0},
    {"OID_802_11_DISASSOCIATE", OID_802_11_DISASSOCIATE, false, true, true, A::kNone, S::kNone, 0, 0},
    {"OID_802_11_AUTHENTICATION_MODE", OID_802_11_AUTHENTICATION_MODE, true, true, true, A::kEnum, S::kUlong, 0, 0},
    {"OID_802_11_PRIVACY_FILTER", OID_802_11_PRIVACY_FILTER, true, false, true, A::kEnum, S::kNone, 0, 0},
    {"OID_802_11_RELOAD_DEFAULTS", OID_802_11_RELOAD_DEFAULTS, false, true, true, A::kNone, S::kUlong, 0, 0},
    {"OID_PRIV_VENDOR_SEND", 0xFFFFFF50u, false, true, true, A::kNone, S::kBytes, 0, 43},
    {"OID_PRIV_WINXP", 0xFFFFFF3Cu, false, true, true, A::kNone, S::kUlong, 0, 0},
    // answered without being listed
    {"OID_PRIV_USER_COMMAND", 0xFFFFFF2Fu, false, true, false, A::kNone, S::kBytes, 8, 0},
    {"OID_PRIV_MONITOR_FILTER", 0xFFFFFF3Fu, false, true, false, A::kNone, S::kBytes, 13, 0},
    {"OID_PRIV_COUNTERS", 0xFFFFFF55u, true, false, false, A::kCounters, S::kNone, 0, 0},
    {"OID_PRIV_NULL", 0xFFFFFF56u, true, false, false, A::kUndefined, S::kNone, 0, 0},
    {"OID_PRIV_SURVEY_STOP", 0xFFFFFF57u, true, false, false, A::kUndefined, S::kNone, 0, 0},
    {"OID_PRIV_SURVEY_START", 0xFFFFFF58u, true, false, false, A::kUndefined, S::kNone, 0, 0},
    {"OID_PRIV_VENDOR_INFO", 0xFFFFFF59u, true, false, false, A::kVendorInfo, S::kNone, 0, 0},
};

// One row of the status table: a code and the text StatusName prints for it and ParseStatus
// matches against.
struct StatusEntry {
    NDIS_STATUS code;
    const char* name;
};

// Scanned front to back by StatusName and ParseStatus, each stopping at the first hit, so if two
// rows ever carried the same code the earlier name would be the one printed; StatusNames lists the
// rows in exactly this order.
const StatusEntry kStatuses[] = {
    {NDIS_STATUS_SUCCESS, "NDIS_STATUS_SUCCESS"},
    {NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING"},
    {NDIS_STATUS_MEDIA_CONNECT, "NDIS_STATUS_MEDIA_CONNECT"},
    {NDIS_STATUS_MEDIA_DISCONNECT, "NDIS_STATUS_MEDIA_DISCONNECT"},
    {NDIS_STATUS_FAILURE, "NDIS_STATUS_FAILURE"},
    {NDIS_STATUS_RESOURCES, "NDIS_STATUS_RESOURCES"},
    {NDIS_STATUS_NOT_SUPPORTED, "NDIS_STATUS_NOT_SUPPORTED"},
    {NDIS_STATUS_BAD_VERSION, "NDIS_STATUS_BAD_VERSION"},
    {NDIS_STATUS_BAD_CHARACTERISTICS, "NDIS_STATUS_BAD_CHARACTERISTICS"},
    {NDIS_STATUS_MULTICAST_FULL, "NDIS_STATUS_MULTICAST_FULL"},
    {NDIS_STATUS_ADAPTER_NOT_READY, "NDIS_STATUS_ADAPTER_NOT_READY"},
    {NDIS_STATUS_INVALID_LENGTH, "NDIS_STATUS_INVALID_LENGTH"},
    {NDIS_STATUS_INVALID_DATA, "NDIS_STATUS_INVALID_DATA"},
    {NDIS_STATUS_BUFFER_TOO_SHORT, "NDIS_STATUS_BUFFER_TOO_SHORT"},
    {NDIS_STATUS_INVALID_OID, "NDIS_STATUS_INVALID_OID"},
    {NDIS_STATUS_UNSUPPORTED_MEDIA, "NDIS_STATUS_UNSUPPORTED_MEDIA"},
    {NDIS_STATUS_RESOURCE_CONFLICT, "NDIS_STATUS_RESOURCE_CONFLICT"},
};

// Formats a number as 0x and eight upper-case hex digits, padding with zeros, so 0x10107 becomes
// 0x00010107; the longest result, ten characters plus the terminating zero, fits the 16-byte
// buffer. Unnamed OIDs and unnamed status codes both print this way.
std::string Hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

// Hands out the table itself by const reference, in declaration order, so callers can walk every
// entry, listed or not, without copying it.
const std::vector<OidInfo>& OidCatalog() { return kCatalog; }

// Walks the table in order and returns the address of the first entry whose number matches, or
// nullptr when no entry has it; the pointer refers into the static table and needs no freeing.
const OidInfo* FindOid(std::uint32_t number) {
    for (const OidInfo& info : kCatalog) {
        if (info.number == number) return &info;
    }
    return nullptr;
}

std::optional<std::uint32_t> ParseOidNumber(std::string_view text) {
    // The hex branch needs a 0x or 0X prefix and at least one character after it; a bare 0x is not
    // taken as hex and goes to the decimal parse below. Hex 0x10107 and decimal 65799 arrive at
    // the same number.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        auto n = ParseUnsigned(text.substr(2), 16, 0xFFFFFFFFu);
        if (n) return static_cast<std::uint32_t>(*n);
        return std::nullopt;
    }
    // Anything without the prefix, including an empty text, is left to the decimal parse, whose
    // result alone decides between a number and nullopt.
    auto n = ParseUnsigned(text, 10, 0xFFFFFFFFu);
    if (n) return static_cast<std::uint32_t>(*n);
    return std::nullopt;
}

const OidInfo* FindOid(std::string_view name_or_number) {
    // A text that reads as a number is never looked up as a name, and a number missing from the
    // catalogue yields nullptr here rather than falling through to the name search.
    if (auto number = ParseOidNumber(name_or_number)) return FindOid(*number);
    std::string wanted = Lower(name_or_number);
    // The prefix is added when absent, so gen_link_speed and OID_GEN_LINK_SPEED both become
    // oid_gen_link_speed and meet the lowered OID_GEN_LINK_SPEED entry.
    if (wanted.rfind("oid_", 0) != 0) wanted = "oid_" + wanted;
    // Each comparison lowers the stored name afresh, so a name lookup costs one Lower call per
    // entry until the match.
    for (const OidInfo& info : kCatalog) {
        if (Lower(info.name) == wanted) return &info;
    }
    return nullptr;
}

std::string OidName(std::uint32_t number) {
    // Catalogue name when the number has an entry, otherwise the Hex32 text; FormatAnswer relies
    // on that fallback matching its own 0x%08X text exactly, so the number is not printed twice.
    const OidInfo* info = FindOid(number);
    return info != nullptr ? info->name : Hex32(number);
}

std::string SuggestOid(std::string_view word) {
    std::vector<std::string> names;
    // Whether the lowered word already carries the oid_ prefix decides which form of the names is
    // offered to ClosestName, so a word is only measured against names of its own shape.
    std::string w = Lower(word);
    bool prefixed = w.rfind("oid_", 0) == 0;
    for (const OidInfo& info : kCatalog) {
        // Every catalogue name starts with OID_, so substr(4) drops exactly that prefix:
        // OID_GEN_LINK_SPEED is offered as GEN_LINK_SPEED for a word like gen_link_sped.
        names.push_back(prefixed ? std::string(info.name) : std::string(info.name).substr(4));
    }
    // ClosestName receives the word as typed, not its lowered copy; an empty result means no
    // suggestion and is passed on as an empty string.
    std::string best = ClosestName(word, names);
    // Names offered without the prefix get OID_ back, so a hit on GEN_LINK_SPEED is returned as
    // OID_GEN_LINK_SPEED.
    return best.empty() ? "" : (prefixed ? best : "OID_" + best);
}

std::string StatusName(NDIS_STATUS status) {
    // The first row with the same code wins; a code with no row prints as eight-digit hex through
    // Hex32.
    for (const StatusEntry& s : kStatuses) {
        if (s.code == status) return s.name;
    }
    return Hex32(status);
}

std::optional<NDIS_STATUS> ParseStatus(std::string_view text) {
    // Numeric text is accepted as it stands, hex with 0x or decimal, whether or not the code has a
    // row, so any 32-bit status can be given by number.
    if (auto number = ParseOidNumber(text)) return *number;
    std::string wanted = Lower(text);
    // Adds the ndis_status_ prefix when missing, so pending and NDIS_STATUS_PENDING both end as
    // ndis_status_pending and match the same row.
    if (wanted.rfind("ndis_status_", 0) != 0) wanted = "ndis_status_" + wanted;
    for (const StatusEntry& s : kStatuses) {
        if (Lower(s.name) == wanted) return s.code;
    }
    // A text that is neither a number nor a known name gives nullopt.
    return std::nullopt;
}

std::vector<std::string> StatusNames() {
    // Copies every row's name into an owned string, in table order.
    std::vector<std::string> names;
    for (const StatusEntry& s : kStatuses) names.emplace_back(s.name);
    return names;
}

}  // namespace lab
