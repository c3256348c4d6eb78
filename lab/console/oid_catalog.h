// The OID catalogue: every OID the driver answers, standard and private, with
// what it takes and how its answer reads, for the console's `query` and `set`.
//
// Lookup. `FindOid` takes a name, with or without the OID_ prefix and in any
// letter case (OID_GEN_LINK_SPEED, gen_link_speed), or a number in hex (0x...)
// or decimal. Every OID of the supported list that has a name is in the
// catalogue, with the directions it answers (`query`, `set`; listed OIDs that
// answer neither are there too, so that they can be named), and so are the
// seven private OIDs answered without being listed.
//
// Set values (EncodeSetValue, from the console's tokens after the OID):
//   ULONG        1234, 0x4D2, or a negative number (a LONG); the enumerations
//                also take their NDIS names, with or without the Ndis802_11
//                or NdisMediaState prefix (Ndis802_11IBSS, ibss, AuthModeShared)
//   low byte     0 .. 255 (sent as a ULONG: the driver takes its first byte)
//   MAC address  02:11:22:33:44:55, 02-11-22-33-44-55 or 021122334455
//   MAC list     zero or more MAC addresses
//   SSID         one text (quote it for spaces): NDIS_802_11_SSID, 36 bytes;
//                "" is the empty name (any network)
//   WEP key      index=0 key=0102030405 [transmit]: NDIS_802_11_WEP, header
//                and key material; transmit sets bit 31 of KeyIndex
//   key text     10 or 26 hexadecimal characters, sent as text
//   text         the bytes of one text, no zero byte added
//   bytes        hexadecimal bytes, exactly or at most the size the OID takes
//   none         nothing (an empty buffer)
// Any OID, known or not, also takes `bytes HEX...` (the buffer exactly as
// given, whatever its size) and `text "..."`, for requests a utility would
// not make; an OID outside the catalogue takes a ULONG or those two.
//
// Query answers (DecodeAnswer): ULONGs in decimal and hex, enumerations and
// flags by name, the link speed in Mbit/s, signed dBm, MAC addresses, SSIDs,
// NDIS_802_11_CONFIGURATION field by field, the network type list, supported
// rates, OID_802_11_BSSID_LIST as a table (SSID, BSSID, channel from
// DSConfig, RSSI, privacy, mode), the supported list with names, the private
// counters and the controller's counter block by name, the vendor
// information fields, the scan result block, indirect registers, text
// answers, and a hex dump for the rest. Each decoder reads only the bytes it
// was given; an answer shorter than its layout is shown as a hex dump with a
// note.
//
// Every answer has a human form and a JSON object (one per answer):
//   {"oid":"OID_GEN_LINK_SPEED","number":"0x00010107","direction":"query",
//    "status":"NDIS_STATUS_SUCCESS","bytes_written":4,
//    "value":{"raw":"B0AD0100","ulong":110000,"hex":"0x0001ADB0",...}}
// A set answer has "bytes_read" and "bytes_needed"; a failed request
// "bytes_needed" (when the driver named it) and no "value".
#ifndef MIREL_LAB_CONSOLE_OID_CATALOG_H
#define MIREL_LAB_CONSOLE_OID_CATALOG_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lab/trace/json.h"
#include "platform/ndis.h"

namespace lab {

enum class SetType { kNone, kUlong, kLowByte, kMac, kMacList, kSsid, kWep, kKeyText, kText, kBytes };

enum class AnswerType {
    kNone,            // not answered
    kUlong,
    kEnum,            // a ULONG with named values
    kFlags,           // a ULONG of named bits
    kLinkSpeed,       // ULONG in units of 100 bit/s
    kVersion16,       // a 16-bit major.minor
    kVendorId,
    kDbm,             // signed LONG
    kMac,
    kSsid,            // NDIS_802_11_SSID
    kConfiguration,   // NDIS_802_11_CONFIGURATION
    kNetworkTypes,    // NDIS_802_11_NETWORK_TYPE_LIST
    kRates,           // 8 rate bytes
    kBssidList,       // NDIS_802_11_BSSID_LIST
    kSupportedList,   // ULONG OIDs
    kText,            // text ending with a zero byte
    kRawText,         // text without a zero byte
    kChannelMask,     // a ULONG of channel bits
    kCounters,        // the six traffic counters
    kTallies,         // the controller's 21 counters
    kVendorInfo,      // the received flag and the vendor information fields
    kWords,           // 16-bit words (the last one undefined)
    kDriverVersion,   // words 3, 7, 8
    kKey,             // key bytes and the zero byte after them
    kByte,
    kLowWord,         // a 16-bit value in a ULONG
    kRegisters,       // 64 indirect register values
    kScanResults,     // the scan result block
    kUndefined,       // success with a value that means nothing
    kHex,
};

struct OidInfo {
    const char* name;
    std::uint32_t number;
    bool query;
    bool set;
    bool listed;          // in the answer to OID_GEN_SUPPORTED_LIST
    AnswerType answer;
    SetType set_type;
    std::uint32_t set_size;  // kBytes: exact size, 0 for any size up to set_max
    std::uint32_t set_max;   // kBytes, kText: largest value; 0 for no limit
};

const std::vector<OidInfo>& OidCatalog();
const OidInfo* FindOid(std::uint32_t number);
// A name (with or without OID_, any case) or a number (0x... or decimal).
// Numbers outside the catalogue give nullopt; use ParseOidNumber for them.
const OidInfo* FindOid(std::string_view name_or_number);
std::optional<std::uint32_t> ParseOidNumber(std::string_view text);
// "OID_GEN_LINK_SPEED", or "0xFFFFFFFA" for an OID without a name.
std::string OidName(std::uint32_t number);
// OID names close to `word`, for "did you mean" hints.
std::string SuggestOid(std::string_view word);

// "NDIS_STATUS_SUCCESS", ... or "0xC0011234" for a code without a name.
std::string StatusName(NDIS_STATUS status);
// A status name (with or without NDIS_STATUS_, any case) or a number.
std::optional<NDIS_STATUS> ParseStatus(std::string_view text);
std::vector<std::string> StatusNames();

// --- set values -----------------------------------------------------------------
struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::string error;  // "" when the value is good
};
// `info` may be nullptr (an OID outside the catalogue).
Encoded EncodeSetValue(const OidInfo* info, const std::vector<std::string>& tokens);
// Integers as the console writes them: decimal, 0x hex, negative (a LONG).
std::optional<std::int64_t> ParseInteger(std::string_view text);

// --- answers -------------------------------------------------------------------------
struct Decoded {
    std::string text;                   // human form; may span lines
    json::Value value;                  // JSON form
    std::optional<std::int64_t> number; // for `expect value == N`
    std::optional<std::string> string;  // for `expect value == "text"`
};
Decoded DecodeAnswer(std::uint32_t oid, std::span<const std::uint8_t> data);

struct OidAnswer {
    std::uint32_t oid = 0;
    bool set = false;                 // a set request rather than a query
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    std::uint32_t bytes_written = 0;  // query: BytesWritten; set: BytesRead
    std::optional<std::uint32_t> bytes_needed;
    std::vector<std::uint8_t> data;   // the answer bytes (query)
};
std::string FormatAnswer(const OidAnswer& answer);
json::Value AnswerJson(const OidAnswer& answer);

}  // namespace lab

#endif  // MIREL_LAB_CONSOLE_OID_CATALOG_H
