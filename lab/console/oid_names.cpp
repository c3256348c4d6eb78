/*
 * Maps OID numbers to fixed tables of NDIS value names and flag bits, and provides the name lists
 * of two counter blocks plus a byte-to-text renderer. Every table is a static array, so the spans
 * returned here stay valid for the whole program, and an OID without a table gets an empty span.
 * The set encoder matches console words against these names by dropping the NDIS prefixes, so each
 * table holds the full constant names. Printable is independent of the tables and only escapes raw
 * bytes for display.
 */
#include "lab/console/oid_names.h"

#include <cstdio>

#include "platform/ndis.h"

namespace lab {

namespace {

// Each value is the position of its name in the NDIS enumeration, so Ready is 0 and NotReady is 4.
const NamedValue kHardwareStatus[] = {{0, "NdisHardwareStatusReady"},
                                      {1, "NdisHardwareStatusInitializing"},
                                      {2, "NdisHardwareStatusReset"},
                                      {3, "NdisHardwareStatusClosing"},
                                      {4, "NdisHardwareStatusNotReady"}};
const NamedValue kMedium[] = {{0, "NdisMedium802_3"},     {1, "NdisMedium802_5"},       {2, "NdisMediumFddi"},
                              {3, "NdisMediumWan"},       {4, "NdisMediumLocalTalk"},   {5, "NdisMediumDix"},
                              {6, "NdisMediumArcnetRaw"}, {7, "NdisMediumArcnet878_2"}, {8, "NdisMediumAtm"},
                              {9, "NdisMediumWirelessWan"}};
const NamedValue kMediaState[] = {{0, "NdisMediaStateConnected"}, {1, "NdisMediaStateDisconnected"}};
const NamedValue kNetworkType[] = {{0, "Ndis802_11FH"}, {1, "Ndis802_11DS"}};
const NamedValue kInfrastructure[] = {
    {0, "Ndis802_11IBSS"}, {1, "Ndis802_11Infrastructure"}, {2, "Ndis802_11AutoUnknown"}};
const NamedValue kAuthentication[] = {
    {0, "Ndis802_11AuthModeOpen"}, {1, "Ndis802_11AuthModeShared"}, {2, "Ndis802_11AuthModeAutoSwitch"}};
const NamedValue kWepStatus[] = {{0, "Ndis802_11WEPEnabled"},
                                 {1, "Ndis802_11WEPDisabled"},
                                 {2, "Ndis802_11WEPKeyAbsent"},
                                 {3, "Ndis802_11WEPNotSupported"}};
const NamedValue kPrivacyFilter[] = {{0, "Ndis802_11PrivFilterAcceptAll"}, {1, "Ndis802_11PrivFilter8021xWEP"}};
// These names are plain words rather than NDIS constants, and value 3 has no name; "none yet"
// holds a space, so it must be quoted when typed as a set value.
const NamedValue kLinkState[] = {{0, "none yet"}, {1, "connected"}, {2, "lost"}, {4, "restarting"}};

// Each entry is a single bit, so names can be combined in a flag expression such as
// DIRECTED|BROADCAST.
const NamedValue kMacOptions[] = {{0x1, "NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA"},
                                  {0x2, "NDIS_MAC_OPTION_RECEIVE_SERIALIZED"},
                                  {0x4, "NDIS_MAC_OPTION_TRANSFERS_NOT_PEND"},
                                  {0x8, "NDIS_MAC_OPTION_NO_LOOPBACK"}};
// The bits jump from 0x80 to 0x1000, so the bits in between have no name and can only be set by
// number.
const NamedValue kPacketFilter[] = {{0x1, "NDIS_PACKET_TYPE_DIRECTED"},
                                    {0x2, "NDIS_PACKET_TYPE_MULTICAST"},
                                    {0x4, "NDIS_PACKET_TYPE_ALL_MULTICAST"},
                                    {0x8, "NDIS_PACKET_TYPE_BROADCAST"},
                                    {0x10, "NDIS_PACKET_TYPE_SOURCE_ROUTING"},
                                    {0x20, "NDIS_PACKET_TYPE_PROMISCUOUS"},
                                    {0x40, "NDIS_PACKET_TYPE_SMT"},
                                    {0x80, "NDIS_PACKET_TYPE_ALL_LOCAL"},
                                    {0x1000, "NDIS_PACKET_TYPE_GROUP"},
                                    {0x2000, "NDIS_PACKET_TYPE_ALL_FUNCTIONAL"},
                                    {0x4000, "NDIS_PACKET_TYPE_FUNCTIONAL"},
                                    {0x8000, "NDIS_PACKET_TYPE_MAC_FRAME"}};

const char* const kCounters[] = {"FramesSentOk",     "BytesSent",     "SendErrors",
                                 "FramesReceivedOk", "BytesReceived", "ReceiveErrors"};

// The controller's counter block, in the order it reports the counters.
const char* const kTallies[] = {
    "TxFramesOk",        "RxFramesOk",        "TxFailed",           "TxRetries",          "TxMulticastFrames",
    "TxFragments",       "TxUnicastOctets",   "TxMulticastOctets",  "TxDeferred",         "TxSingleRetry",
    "TxMultipleRetries", "TxRetryLimitHit",   "TxDiscards",         "RxMulticastFrames",  "RxFragments",
    "RxUnicastOctets",   "RxMulticastOctets", "RxFcsErrors",        "RxDiscardsNoBuffer", "RxDuplicates",
    "RxWepUndecryptable"};
// Guards the count the header promises, so adding or dropping a name fails the build.
static_assert(sizeof kTallies / sizeof kTallies[0] == 21, "the counter block holds 21 counters");

}  // namespace

std::span<const NamedValue> EnumNames(std::uint32_t oid) {
    switch (oid) {
        case OID_GEN_HARDWARE_STATUS: return kHardwareStatus;
        // Both OIDs report an NDIS_MEDIUM value, so they share one table.
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE: return kMedium;
        case OID_GEN_MEDIA_CONNECT_STATUS: return kMediaState;
        case OID_802_11_NETWORK_TYPE_IN_USE: return kNetworkType;
        case OID_802_11_INFRASTRUCTURE_MODE: return kInfrastructure;
        case OID_802_11_AUTHENTICATION_MODE: return kAuthentication;
        case OID_802_11_WEP_STATUS: return kWepStatus;
        case OID_802_11_PRIVACY_FILTER: return kPrivacyFilter;
        // This OID has no named constant available here, so it is matched by its number.
        case 0xFFFFFFA6u: return kLinkState;  // OID_PRIV_LINK_STATE
        default: return {};
    }
}

std::span<const NamedValue> FlagNames(std::uint32_t oid) {
    switch (oid) {
        case OID_GEN_MAC_OPTIONS: return kMacOptions;
        case OID_GEN_CURRENT_PACKET_FILTER: return kPacketFilter;
        default: return {};
    }
}

std::span<const char* const> CounterNames() { return kCounters; }
std::span<const char* const> TallyNames() { return kTallies; }

// Bytes from 0x20 to 0x7E are kept as they are, except the backslash, which is escaped too so that
// every "\x" in the output starts an escape; {'A', 0x00, '\\'} gives "A\x00\x5C".
std::string Printable(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = data[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            // Each escape takes five characters including the terminator, which fits the
            // eight-byte buffer.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace lab
