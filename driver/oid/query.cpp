// Query requests: the answer is staged first, then copied into the caller's
// buffer if it fits. Every request is finished before the handler returns.
#include <string.h>

#include "driver/hw/hw.h"
#include "driver/oid/oid.h"

// Returned whole by the OID_GEN_SUPPORTED_LIST query, so its byte length is SUPPORTED_OID_COUNT
// times the size of an NDIS_OID. Each entry should have a branch in QueryBranch or
// PrivateQueryBranch.
const NDIS_OID SupportedOids[SUPPORTED_OID_COUNT] = {
    OID_GEN_MAC_OPTIONS, OID_GEN_SUPPORTED_LIST, OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE, OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION, OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_DRIVER_VERSION, OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_MEDIA_SUPPORTED, OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_PROTOCOL_OPTIONS, OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR, OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER, OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS, OID_802_3_MAXIMUM_LIST_SIZE, OID_802_3_MULTICAST_LIST,
    OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION, OID_802_3_XMIT_MORE_COLLISIONS,
    // private configuration and status
    0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFB, 0xFFFFFFFA, 0xFFFFFFF9, 0xFFFFFFF8, 0xFFFFFFF7, 0xFFFFFFF6,
    0xFFFFFFF5, 0xFFFFFFF4, 0xFFFFFFF3, 0xFFFFFFF2, 0xFFFFFFEF, 0xFFFFFFEE, 0xFFFFFFED, 0xFFFFFFEC, 0xFFFFFFEB,
    0xFFFFFFDF, 0xFFFFFFDE, 0xFFFFFFDC, 0xFFFFFFDB, 0xFFFFFFDA, 0xFFFFFFD9, 0xFFFFFFD8, 0xFFFFFFD7, 0xFFFFFFD6,
    0xFFFFFFD5, 0xFFFFFFD4, 0xFFFFFFD3, 0xFFFFFFD2, 0xFFFFFFD1, 0xFFFFFFCF, 0xFFFFFFCE, 0xFFFFFFCD, 0xFFFFFFBF,
    0xFFFFFFBE, 0xFFFFFFBD, 0xFFFFFFBC, 0xFFFFFFBB, 0xFFFFFFAF, 0xFFFFFFAE, 0xFFFFFFAC, 0xFFFFFFAB, 0xFFFFFFA9,
    0xFFFFFFA8, 0xFFFFFFA7, 0xFFFFFFA6, 0xFFFFFFA5, 0xFFFFFF9F, 0xFFFFFF7F, 0xFFFFFF7E, 0xFFFFFF7D, 0xFFFFFF7C,
    0xFFFFFF7B, 0xFFFFFF7A, 0xFFFFFF79, 0xFFFFFF6F, 0xFFFFFF6E, 0xFFFFFF6D, 0xFFFFFF6C,
    // private maintenance
    0xFFFFFF6B, 0xFFFFFF6A, 0xFFFFFF68, 0xFFFFFF67, 0xFFFFFF66, 0xFFFFFF65, 0xFFFFFF64, 0xFFFFFF5B, 0xFFFFFF5A,
    0xFFFFFF63, 0xFFFFFF62,
    // 802.11
    OID_802_11_BSSID, OID_802_11_SSID, OID_802_11_NETWORK_TYPES_SUPPORTED, OID_802_11_NETWORK_TYPE_IN_USE,
    OID_802_11_POWER_MODE, OID_802_11_TX_POWER_LEVEL, OID_802_11_RSSI, OID_802_11_RSSI_TRIGGER,
    OID_802_11_BSSID_LIST, OID_802_11_BSSID_LIST_SCAN, OID_802_11_INFRASTRUCTURE_MODE,
    OID_802_11_FRAGMENTATION_THRESHOLD, OID_802_11_RTS_THRESHOLD, OID_802_11_NUMBER_OF_ANTENNAS,
    OID_802_11_RX_ANTENNA_SELECTED, OID_802_11_TX_ANTENNA_SELECTED, OID_802_11_SUPPORTED_RATES,
    OID_802_11_DESIRED_RATES, OID_802_11_CONFIGURATION, OID_802_11_STATISTICS, OID_802_11_ADD_WEP,
    OID_802_11_WEP_STATUS, OID_802_11_REMOVE_WEP, OID_802_11_DISASSOCIATE, OID_802_11_AUTHENTICATION_MODE,
    OID_802_11_PRIVACY_FILTER, OID_802_11_RELOAD_DEFAULTS,
    // private, listed last
    0xFFFFFF50, 0xFFFFFF3C,
};

// Eight bytes staged as the OID_802_11_SUPPORTED_RATES answer. The four trailing zero bytes are
// part of the answer and fill it to its fixed length.
static const UCHAR SupportedRates[8] = {0x82, 0x84, 0x8B, 0x96, 0, 0, 0, 0};

// Stages Length bytes (zeros when Bytes is NULL) in the scratch area as the
// answer. Touches only the answer: any level, no lock.
VOID StageAnswer(OID_ANSWER* Answer, const VOID* Bytes, ULONG Length) {
    // Zeroing the whole scratch area first means every byte past Length is zero. The vendor
    // description branch relies on this for its NUL. The caller must keep Length within the
    // scratch area, because the copy is not bounded here.
    memset(Answer->Scratch, 0, sizeof(Answer->Scratch));
    if (Bytes != NULL && Length != 0) memcpy(Answer->Scratch, Bytes, Length);
    // Redirects the answer away from the default Value, so the handler copies the scratch bytes
    // instead.
    Answer->Source = Answer->Scratch;
    Answer->Length = Length;
}

// The link speed, in units of 100 bit/s, of a TransmitRate setting. Any level,
// no lock.
static ULONG LinkSpeed(ULONG TransmitRate) {
    // Rates 1, 2 and 4 map directly; any other value counts as the top speed. For example,
    // TransmitRate 4 gives 55000, which is 5,500,000 bit/s.
    switch (TransmitRate) {
        case 1: return 10000;
        case 2: return 20000;
        case 4: return 55000;
        default: return 110000;
    }
}

// An RSSI in dBm from the link-quality word. Any level, no lock.
static LONG RssiFromQuality(USHORT Quality) {
    // Each threshold is checked from the top down, so the first one exceeded decides. Quality 25
    // fails 40 and 30 but passes 20, giving -70. Anything 5 or below gives -90.
    if (Quality > 40) return -55;
    if (Quality > 30) return -65;
    if (Quality > 20) return -70;
    if (Quality > 10) return -75;
    if (Quality > 5) return -85;
    return -90;
}

// Runs the branch of Oid. Returns NDIS_STATUS_SUCCESS with the answer staged,
// NDIS_STATUS_INVALID_OID when there is no branch, or the status that ends the
// request at once. DISPATCH_LEVEL, called without Lock; a branch that touches
// the controller, or copies a field guarded by Lock, takes it around that.
static NDIS_STATUS QueryBranch(PADAPTER Adapter, NDIS_OID Oid, OID_ANSWER* Answer) {
    switch (Oid) {
        // Points straight at the constant table rather than staging it, so no scratch copy is
        // needed however long the list grows.
        case OID_GEN_SUPPORTED_LIST:
            Answer->Source = SupportedOids;
            Answer->Length = sizeof(SupportedOids);
            return NDIS_STATUS_SUCCESS;
        // Branches that only set Value keep the handler's default Source and Length, so the answer
        // is those four bytes.
        case OID_GEN_HARDWARE_STATUS: Answer->Value = NdisHardwareStatusReady; return NDIS_STATUS_SUCCESS;
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE: Answer->Value = NdisMedium802_3; return NDIS_STATUS_SUCCESS;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_CURRENT_LOOKAHEAD: Answer->Value = 1508; return NDIS_STATUS_SUCCESS;
        case OID_GEN_MAXIMUM_FRAME_SIZE: Answer->Value = 1500; return NDIS_STATUS_SUCCESS;
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
        case OID_GEN_RECEIVE_BLOCK_SIZE: Answer->Value = 1514; return NDIS_STATUS_SUCCESS;
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
        case OID_GEN_RECEIVE_BUFFER_SPACE: Answer->Value = 12112; return NDIS_STATUS_SUCCESS;
        case OID_GEN_LINK_SPEED: Answer->Value = LinkSpeed(Adapter->TransmitRate); return NDIS_STATUS_SUCCESS;
        case OID_GEN_VENDOR_ID: {
            // Four bytes: a fixed first byte, bytes 1 and 2 of the permanent address, and a zero.
            UCHAR Id[4] = {0x01, Adapter->PermanentAddress[1], Adapter->PermanentAddress[2], 0};
            StageAnswer(Answer, Id, 4);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_GEN_VENDOR_DESCRIPTION: {
            // The count stops at VENDOR_DESCRIPTION_SIZE - 1 even when the field holds no NUL, so
            // Length + 1 never exceeds the field size.
            ULONG Length = (ULONG)strnlen((const char*)Adapter->VendorDescription, VENDOR_DESCRIPTION_SIZE - 1);
            StageAnswer(Answer, Adapter->VendorDescription, Length);
            // The extra byte is already zero from StageAnswer's memset. For "ABC", three bytes are
            // staged and the answer is four bytes long.
            Answer->Length = Length + 1;  // the text and its NUL
            return NDIS_STATUS_SUCCESS;
        }
        case OID_GEN_DRIVER_VERSION: {
            USHORT Version = 0x0400;
            StageAnswer(Answer, &Version, 2);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_GEN_VENDOR_DRIVER_VERSION: Answer->Value = 0x00037800; return NDIS_STATUS_SUCCESS;
        case OID_GEN_MAC_OPTIONS:
            Answer->Value = NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
            return NDIS_STATUS_SUCCESS;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            // Any nonzero MediaDisconnected reports disconnected; only zero reports connected.
            Answer->Value = ReadUlongUnlocked(&Adapter->MediaDisconnected) == 0 ? NdisMediaStateConnected
                                                                                 : NdisMediaStateDisconnected;
            return NDIS_STATUS_SUCCESS;
        case OID_GEN_MAXIMUM_SEND_PACKETS: Answer->Value = 8; return NDIS_STATUS_SUCCESS;
        case OID_GEN_XMIT_OK: Answer->Value = ReadUlongUnlocked(&Adapter->FramesSentOk); return NDIS_STATUS_SUCCESS;
        case OID_GEN_RCV_OK: Answer->Value = ReadUlongUnlocked(&Adapter->FramesReceivedOk); return NDIS_STATUS_SUCCESS;
        case OID_GEN_XMIT_ERROR: Answer->Value = ReadUlongUnlocked(&Adapter->SendErrors); return NDIS_STATUS_SUCCESS;
        case OID_GEN_RCV_ERROR: Answer->Value = ReadUlongUnlocked(&Adapter->ReceiveErrors); return NDIS_STATUS_SUCCESS;
        case OID_GEN_RCV_NO_BUFFER:
        case OID_802_3_RCV_ERROR_ALIGNMENT:
        case OID_802_3_XMIT_ONE_COLLISION:
        // These four counters always answer 1 rather than a counted value.
        case OID_802_3_XMIT_MORE_COLLISIONS: Answer->Value = 1; return NDIS_STATUS_SUCCESS;
        // Read without Lock, unlike the current address below.
        case OID_802_3_PERMANENT_ADDRESS: StageAnswer(Answer, Adapter->PermanentAddress, 6); return NDIS_STATUS_SUCCESS;
        case OID_802_3_CURRENT_ADDRESS:
            NdisAcquireSpinLock(&Adapter->Lock);  // a request may be setting it
            StageAnswer(Answer, Adapter->CurrentAddress, 6);
            NdisReleaseSpinLock(&Adapter->Lock);
            return NDIS_STATUS_SUCCESS;
        case OID_802_3_MAXIMUM_LIST_SIZE: Answer->Value = Adapter->MaxMulticastList; return NDIS_STATUS_SUCCESS;

        case OID_802_11_BSSID: {
            // Only LinkState 1 gets a BSSID. Any other state ends the request as not ready before
            // the controller is touched.
            if (ReadUshortUnlocked(&Adapter->LinkState) != 1) return NDIS_STATUS_ADAPTER_NOT_READY;
            UCHAR Bssid[6];
            NdisAcquireSpinLock(&Adapter->Lock);
            USHORT Status = HwGetCurrentBssid(Adapter, Bssid);
            NdisReleaseSpinLock(&Adapter->Lock);
            // A nonzero controller status stages nothing and fails the request.
            if (Status != 0) return NDIS_STATUS_FAILURE;
            StageAnswer(Answer, Bssid, 6);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_SSID: {
            NDIS_802_11_SSID Ssid;
            // Zeroed so the name bytes past Length go out as zeros rather than stack contents.
            memset(&Ssid, 0, sizeof(Ssid));
            NdisAcquireSpinLock(&Adapter->Lock);  // the event loop writes the name under it
            // Clamping to 32 keeps the copy inside Ssid.Ssid, whatever length the event loop
            // stored.
            ULONG Length = Adapter->CurrentSsidLength > 32 ? 32 : Adapter->CurrentSsidLength;
            Ssid.SsidLength = Length;
            memcpy(Ssid.Ssid, Adapter->CurrentSsid, Length);
            NdisReleaseSpinLock(&Adapter->Lock);
            StageAnswer(Answer, &Ssid, sizeof(Ssid));
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_NETWORK_TYPES_SUPPORTED: {
            NDIS_802_11_NETWORK_TYPE_LIST List;
            // Only the one network type is listed.
            List.NumberOfItems = 1;
            List.NetworkType[0] = Ndis802_11DS;
            StageAnswer(Answer, &List, sizeof(List));
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_NETWORK_TYPE_IN_USE: Answer->Value = Ndis802_11DS; return NDIS_STATUS_SUCCESS;
        case OID_802_11_RSSI: {
            UCHAR Quality[6];
            NdisAcquireSpinLock(&Adapter->Lock);
            USHORT Status = HwGetLinkQuality(Adapter, Quality);
            NdisReleaseSpinLock(&Adapter->Lock);
            if (Status != 0) return NDIS_STATUS_FAILURE;
            // The first two of the six bytes form a little-endian word. For example, 0x1E, 0x00
            // gives 30, which is not above 30 but is above 20, so -70.
            LONG Rssi = RssiFromQuality((USHORT)(Quality[0] | (Quality[1] << 8)));
            // Copies the signed value's bytes into the unsigned Value. The default length of 4 is
            // kept.
            memcpy(&Answer->Value, &Rssi, 4);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_RSSI_TRIGGER:
        // Both answer a four-byte zero.
        case OID_802_11_STATISTICS: Answer->Value = 0; return NDIS_STATUS_SUCCESS;
        case OID_802_11_INFRASTRUCTURE_MODE: {
            ULONG Mode = ReadUlongUnlocked(&Adapter->NetworkMode);
            // NetworkMode 0 or 3 reports IBSS; every other mode reports infrastructure.
            Answer->Value = (Mode == 0 || Mode == 3) ? Ndis802_11IBSS : Ndis802_11Infrastructure;
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_SUPPORTED_RATES: StageAnswer(Answer, SupportedRates, 8); return NDIS_STATUS_SUCCESS;
        case OID_802_11_CONFIGURATION: {
            NDIS_802_11_CONFIGURATION Configuration;
            memset(&Configuration, 0, sizeof(Configuration));
            Configuration.Length = sizeof(Configuration);
            Configuration.BeaconPeriod = 100;
            // Channel 6 gives 5 * 5000 + 2412000 = 2437000. Channel 0 wraps in unsigned arithmetic
            // and yields 2407000.
            Configuration.DSConfig = (ReadUlongUnlocked(&Adapter->CurrentChannel) - 1) * 5000 + 2412000;
            StageAnswer(Answer, &Configuration, sizeof(Configuration));
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_BSSID_LIST: {
            // Straight from the list, as it stands at this moment.
            NdisAcquireSpinLock(&Adapter->Lock);
            ULONG Items = Adapter->BssList.NumberOfItems;
            NdisReleaseSpinLock(&Adapter->Lock);
            // Clamped so the length below never reaches past the fixed slots of the list.
            if (Items > BSS_LIST_SLOTS) Items = BSS_LIST_SLOTS;
            // Every slot is a whole NDIS_WLAN_BSSID, whatever its Length field says.
            Answer->Source = &Adapter->BssList;
            // Four bytes for NumberOfItems plus whole slots. Three items give 4 + 3 *
            // sizeof(NDIS_WLAN_BSSID). Source stays inside the Adapter, so the handler's locked
            // copy reads the list directly.
            Answer->Length = 4 + Items * sizeof(NDIS_WLAN_BSSID);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_AUTHENTICATION_MODE:
            // The set handler stores the NDIS mode plus one, so the open mode is kept as 1. Value
            // 1 and any unexpected value both report open.
            switch (Adapter->AuthenticationType) {
                case 2: Answer->Value = Ndis802_11AuthModeShared; break;
                case 3: Answer->Value = Ndis802_11AuthModeAutoSwitch; break;
                default: Answer->Value = Ndis802_11AuthModeOpen; break;
            }
            return NDIS_STATUS_SUCCESS;
        case OID_802_11_PRIVACY_FILTER: Answer->Value = Ndis802_11PrivFilterAcceptAll; return NDIS_STATUS_SUCCESS;
        case OID_802_11_WEP_STATUS: {
            ULONG WepReq = ReadUlongUnlocked(&Adapter->WepReq);
            // ADD_WEP stores 3 for five-byte keys and 7 for thirteen-byte keys. Any other value
            // reports WEP as disabled.
            Answer->Value = (WepReq == 3 || WepReq == 7) ? Ndis802_11WEPEnabled : Ndis802_11WEPDisabled;
            return NDIS_STATUS_SUCCESS;
        }
        default:
            // Every other identifier, including the private ones in the table, is passed on, and
            // its status is returned unchanged.
            return PrivateQueryBranch(Adapter, Oid, Answer);
    }
}

// NDIS query handler: runs the branch of Oid and copies its answer when the
// buffer holds it; every request is finished before it returns. DISPATCH_LEVEL,
// called without Lock; takes it around the copy of the answer.
NDIS_STATUS NDIS_API MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                              PVOID InformationBuffer, ULONG InformationBufferLength,
                                              PULONG BytesWritten, PULONG BytesNeeded) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    OID_ANSWER Answer;
    // The default answer is a four-byte zero in Value. Branches that neither set Value nor stage
    // anything answer with this.
    Answer.Value = 0;
    Answer.Source = &Answer.Value;
    Answer.Length = 4;

    NDIS_STATUS Status = QueryBranch(Adapter, Oid, &Answer);
    // Failures and unknown identifiers return without writing BytesWritten or BytesNeeded.
    if (Status != NDIS_STATUS_SUCCESS) return Status;
    // A short buffer gets the full answer size in BytesNeeded and nothing written. For example, an
    // SSID query with a four-byte buffer reports sizeof(NDIS_802_11_SSID).
    if (Answer.Length > InformationBufferLength) {
        *BytesNeeded = Answer.Length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Answers taken straight from the Adapter (the BSS list, the scan and
    // counter blocks) are copied under Lock, as the event loop writes them.
    NdisAcquireSpinLock(&Adapter->Lock);
    // Every answer is copied under Lock, including scratch and constant ones, so the branches that
    // point into the Adapter need no special case.
    memcpy(InformationBuffer, Answer.Source, Answer.Length);
    NdisReleaseSpinLock(&Adapter->Lock);
    *BytesWritten = Answer.Length;
    // BytesNeeded is left unwritten on success.
    return NDIS_STATUS_SUCCESS;
}
