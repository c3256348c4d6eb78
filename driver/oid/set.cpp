// Set requests: the general and 802.3 sets, and the 802.11 sets of the
// wireless configuration service. Most 802.11 sets only stage a setting and
// raise RestartPending; the SSID set commits everything with a card restart.
// While WinXP is 0 the configuring 802.11 sets succeed and change nothing.
#include <string.h>

#include "driver/datapath/datapath.h"
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"
#include "driver/oid/oid.h"

// Ends a refused set with its counts. Any level, no lock.
NDIS_STATUS RefuseSet(OID_SET* Request, NDIS_STATUS Status, ULONG Read, ULONG Needed) {
    *Request->BytesRead = Read;
    *Request->BytesNeeded = Needed;
    return Status;
}

// TRUE, with the request refused as NDIS_STATUS_INVALID_LENGTH and Needed as
// BytesNeeded, when the buffer is shorter than Needed. Any level, no lock.
BOOLEAN SetTooShort(OID_SET* Request, ULONG Needed, NDIS_STATUS* Status) {
    if (Request->Length >= Needed) return FALSE;
    *Status = RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, Needed);
    return TRUE;
}

// The ULONG at the start of the buffer. Any level, no lock.
ULONG SetUlong(const OID_SET* Request) {
    ULONG Value;
    memcpy(&Value, Request->Buffer, sizeof(Value));
    return Value;
}

// Zeroes the first 13 bytes of every key slot. DISPATCH_LEVEL, with Lock held:
// the receive path decrypts with the keys under it.
static VOID ClearKeySlots(PADAPTER Adapter) REQUIRES(Adapter->Lock) {
    for (int Slot = 0; Slot < WEP_KEY_SLOTS; Slot++) memset(Adapter->WepKeys[Slot], 0, 13);
}

// Marks the medium disconnected and tells NDIS. DISPATCH_LEVEL, called without
// Lock.
static VOID IndicateDisconnect(PADAPTER Adapter) EXCLUDES(Adapter->Lock) {
    WriteUlongUnlocked(&Adapter->MediaDisconnected, 1);
    IndicateMediaStatus(Adapter, NDIS_STATUS_MEDIA_DISCONNECT);
}

// Stores Length (at most 32) characters as the configured network name.
// DISPATCH_LEVEL, called without Lock; takes it, as the event loop and the
// link monitor read the name under it.
VOID StoreEssid(PADAPTER Adapter, const UCHAR* Name, UCHAR Length) {
    NdisAcquireSpinLock(&Adapter->Lock);
    if (Length != 0) COPY_TO_FIELD(Adapter->Essid, Name, Length);
    Adapter->EssidLength = Length;
    NdisReleaseSpinLock(&Adapter->Lock);
}

// TRUE when Ssid names the network the controller reported joined.
// DISPATCH_LEVEL, called without Lock; takes it around the comparison, as the
// event loop writes the current name under it.
static BOOLEAN JoinedTo(PADAPTER Adapter, const NDIS_802_11_SSID* Ssid) EXCLUDES(Adapter->Lock) {
    NdisAcquireSpinLock(&Adapter->Lock);
    BOOLEAN Joined = Ssid->SsidLength == Adapter->CurrentSsidLength &&
                     strncmp((const char*)Ssid->Ssid, (const char*)Adapter->CurrentSsid, Ssid->SsidLength) == 0;
    NdisReleaseSpinLock(&Adapter->Lock);
    return Joined;
}

// OID_802_11_SSID: stages the network name, and commits every staged setting
// with a card restart unless the link to that network stands. DISPATCH_LEVEL,
// called without Lock (CardRestart takes it).
static NDIS_STATUS SetSsid(PADAPTER Adapter, OID_SET* Request) {
    NDIS_STATUS Status;
    if (SetTooShort(Request, sizeof(NDIS_802_11_SSID), &Status)) return Status;
    NDIS_802_11_SSID Ssid;
    memcpy(&Ssid, Request->Buffer, sizeof(Ssid));
    if (Ssid.SsidLength > 32) return RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, 0);
    if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
    if (Ssid.SsidLength == 0) {
        NdisAcquireSpinLock(&Adapter->Lock);
        COPY_TO_FIELD(Adapter->Essid, "ANY", 4);
        Adapter->EssidLength = 3;
        NdisReleaseSpinLock(&Adapter->Lock);
        Adapter->RestartPending = 1;
    } else {
        // The network already joined keeps its link; another one drops it now.
        if (!JoinedTo(Adapter, &Ssid)) {
            Adapter->RestartPending = 1;
            if (ReadUlongUnlocked(&Adapter->MediaDisconnected) != 1) {
                WriteUshortUnlocked(&Adapter->LinkState, 2);
                WriteUshortUnlocked(&Adapter->PortStatus, 2);
                IndicateDisconnect(Adapter);
            }
        }
        StoreEssid(Adapter, Ssid.Ssid, (UCHAR)Ssid.SsidLength);
    }
    if (!(ReadUlongUnlocked(&Adapter->NetworkMode) == 1 && ReadUlongUnlocked(&Adapter->MediaDisconnected) != 1 &&
          Adapter->RestartPending != 1)) {
        CardRestart(Adapter);
    }
    return NDIS_STATUS_SUCCESS;
}

// OID_802_11_ADD_WEP: stores a key; for the transmit key also the key index and
// the host engine's new key; pushes the key records unless open authentication
// keeps the key length. DISPATCH_LEVEL; takes Lock around the whole change.
static NDIS_STATUS AddWep(PADAPTER Adapter, OID_SET* Request) {
    NDIS_STATUS Status;
    if (SetTooShort(Request, 12, &Status)) return Status;
    if (Adapter->WinXP == 0 && ReadUshortUnlocked(&Adapter->EapolState) != 2) return NDIS_STATUS_SUCCESS;
    ULONG KeyIndex, KeyLength;
    memcpy(&KeyIndex, Request->Buffer + 4, 4);
    memcpy(&KeyLength, Request->Buffer + 8, 4);
    if ((KeyIndex & 0x7FFFFFF0u) != 0) return RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, 0);
    // The key material must be there before anything changes.
    ULONG Size = KeyLength == 13 ? 13 : 5;
    if (SetTooShort(Request, 12 + Size, &Status)) return Status;
    const UCHAR* Key = Request->Buffer + 12;

    NdisAcquireSpinLock(&Adapter->Lock);
    ULONG Index = KeyIndex & 0xF;
    ULONG OldWepReq = ReadUlongUnlocked(&Adapter->WepReq);
    ULONG WepReq = KeyLength == 5 ? 3 : KeyLength == 13 ? 7 : 0;
    if (WepReq != OldWepReq) Adapter->RestartPending = 1;
    WriteUlongUnlocked(&Adapter->WepReq, WepReq);
    ULONG Slot = Index <= 3 ? Index : 0;
    if (memcmp(Adapter->WepKeys[Slot], Key, Size) != 0 || Index >= 4) Adapter->RestartPending = 1;
    COPY_TO_FIELD(Adapter->WepKeys[Slot], Key, Size);
    Adapter->WepKeys[Slot][Size] = 0;

    BOOLEAN Push = Adapter->AuthenticationType != 1 || WepReq != OldWepReq;
    USHORT Result = 0;
    if (KeyIndex & 0x80000000u) {
        if (Adapter->DefaultKeyId != Index) Adapter->RestartPending = 1;
        Adapter->DefaultKeyId = Index;
        WepRekey(Adapter, WEP_SELECT_ADD_WEP);
        if (Push) {
            HwSetRecordWord(Adapter, RID_DEFAULT_KEY_ID, RID_LEN_WORD, Adapter->DefaultKeyId);
            Result = HwSetWepFlags(Adapter, WepReq);
        }
    }
    if (Push) {
        if (Index <= 3) HwSetDefaultKey(Adapter, Index);
        HwSetRecordWord(Adapter, RID_AUTHENTICATION_TYPE, 4, Adapter->AuthenticationType);
        Result = HwEnablePort(Adapter);
    }
    NdisReleaseSpinLock(&Adapter->Lock);
    return Result != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

// OID_802_11_DISASSOCIATE: drops the link and the keys, and answers
// NDIS_STATUS_ADAPTER_NOT_READY. DISPATCH_LEVEL, called without Lock; indicates
// without it and takes it around the port disable.
static NDIS_STATUS Disassociate(PADAPTER Adapter) {
    if (Adapter->WinXP == 0) return NDIS_STATUS_ADAPTER_NOT_READY;
    Adapter->RestartPending = 1;
    WriteUshortUnlocked(&Adapter->LinkState, 2);
    WriteUshortUnlocked(&Adapter->PortStatus, 2);
    if (ReadUlongUnlocked(&Adapter->MediaDisconnected) != 1) {
        IndicateDisconnect(Adapter);
        if (ReadUlongUnlocked(&Adapter->NetworkMode) == 1) {
            NdisAcquireSpinLock(&Adapter->Lock);
            HwDisablePort(Adapter);
            NdisReleaseSpinLock(&Adapter->Lock);
        }
    }
    // The receive path decrypts with the keys and fills the vendor fields
    // under Lock.
    NdisAcquireSpinLock(&Adapter->Lock);
    ClearKeySlots(Adapter);
    Adapter->VendorInfoReceived = 0;
    NdisReleaseSpinLock(&Adapter->Lock);
    return NDIS_STATUS_ADAPTER_NOT_READY;
}

// Empties the BSS list and restarts the link monitor's tick count.
// DISPATCH_LEVEL, from the scan request with Lock held.
static VOID ClearBssList(PADAPTER Adapter) REQUIRES(Adapter->Lock) {
    Adapter->BssList.NumberOfItems = 0;
    for (int Slot = 0; Slot < BSS_LIST_SLOTS; Slot++) memset(Adapter->BssList.Bssid[Slot].MacAddress, 0, 6);
    WriteUlongUnlocked(&Adapter->TickCount, 0);
}

// OID_802_11_BSSID_LIST_SCAN: on newer firmware a scan request when the link is
// quiet, on older firmware an empty-SSID scan while disconnected.
// DISPATCH_LEVEL, called without Lock; takes it around the list and the
// controller.
static NDIS_STATUS ListScan(PADAPTER Adapter, OID_SET* Request) {
    if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
    Adapter->ScanRequestCount = (UCHAR)(Adapter->ScanRequestCount + 1);
    BOOLEAN Third = Adapter->ScanRequestCount % 3 == 0;
    if (HwNewerFirmware(Adapter)) {
        NdisAcquireSpinLock(&Adapter->Lock);  // the event loop fills the list under it
        if (Third) ClearBssList(Adapter);
        BOOLEAN Start;
        BOOLEAN Surveying = ReadUshortUnlocked(&Adapter->ScanState) == SCAN_SURVEY;
        if (ReadUlongUnlocked(&Adapter->MediaDisconnected) == 1 && !Surveying) {
            if (Third) ClearBssList(Adapter);
            Start = TRUE;
        } else {
            // Connected, or surveying: only when the link is quiet.
            Start = ReadUlongUnlocked(&Adapter->TxThroughput) <= 12 && ReadUlongUnlocked(&Adapter->RxThroughput) <= 12 &&
                    Adapter->SendQueueCount < 40 && Adapter->TxInFlight <= 3 && !Surveying;
        }
        if (Start) HwRequestScan(Adapter);
        NdisReleaseSpinLock(&Adapter->Lock);
        return NDIS_STATUS_SUCCESS;
    }
    if (ReadUlongUnlocked(&Adapter->MediaDisconnected) != 1) return NDIS_STATUS_SUCCESS;
    USHORT ScanState = ReadUshortUnlocked(&Adapter->ScanState);
    if (ScanState == SCAN_EMPTY_SSID || ScanState == SCAN_SURVEY) return NDIS_STATUS_SUCCESS;
    NdisAcquireSpinLock(&Adapter->Lock);
    ClearBssList(Adapter);
    WriteUshortUnlocked(&Adapter->ScanState, SCAN_EMPTY_SSID);
    HwDisablePort(Adapter);
    USHORT Status = HwSetEmptyDesiredSsid(Adapter);
    HwEnablePort(Adapter);
    NdisReleaseSpinLock(&Adapter->Lock);
    if (Status != 0) return RefuseSet(Request, NDIS_STATUS_FAILURE, 4, 0);
    return NDIS_STATUS_SUCCESS;
}

// The general, 802.3 and 802.11 set branches; the private ones are passed on.
// DISPATCH_LEVEL, called without Lock; a branch that touches the controller
// takes it, or calls CardRestart, which takes it itself.
static NDIS_STATUS StandardSetBranch(PADAPTER Adapter, NDIS_OID Oid, OID_SET* Request) {
    NDIS_STATUS Status;
    switch (Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER: {
            if (Request->Length != 4) return RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, 0);
            ULONG Filter = SetUlong(Request);
            if ((Filter & 0xF074) != 0) return RefuseSet(Request, NDIS_STATUS_NOT_SUPPORTED, 4, 0);
            Adapter->PacketFilter = Filter;
            return NDIS_STATUS_SUCCESS;
        }
        case OID_GEN_CURRENT_LOOKAHEAD: {
            if (Request->Length != 4 || SetUlong(Request) > 1508) return RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, 0);
            WriteUlongUnlocked(&Adapter->CurrentLookahead, SetUlong(Request));
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_3_CURRENT_ADDRESS: {
            if (SetTooShort(Request, 6, &Status)) return Status;
            // The address is kept under Lock: the event loop puts it into
            // vendor frames.
            NdisAcquireSpinLock(&Adapter->Lock);
            USHORT Result = HwSetMacAddress(Adapter, Request->Buffer);
            if (Result == 0) COPY_TO_FIELD(Adapter->CurrentAddress, Request->Buffer, 6);
            NdisReleaseSpinLock(&Adapter->Lock);
            return Result != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
        }
        case OID_802_3_MULTICAST_LIST: {
            if (Request->Length % 6 != 0) return RefuseSet(Request, NDIS_STATUS_INVALID_LENGTH, 0, 0);
            // More addresses than announced are refused, never stored past the list.
            if (Request->Length / 6 > MULTICAST_LIST_MAX) return RefuseSet(Request, NDIS_STATUS_MULTICAST_FULL, 0, 0);
            Adapter->MulticastCount = (USHORT)(Request->Length / 6);
            if (Request->Length != 0) COPY_TO_FIELD(Adapter->MulticastList, Request->Buffer, Request->Length);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_BSSID:
            Adapter->RestartPending = 1;
            return NDIS_STATUS_SUCCESS;
        case OID_802_11_SSID:
            return SetSsid(Adapter, Request);
        case OID_802_11_INFRASTRUCTURE_MODE: {
            if (SetTooShort(Request, 1, &Status)) return Status;
            if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
            ULONG Mode = Request->Buffer[0] == 0 ? 0 : 1;
            if (Mode != ReadUlongUnlocked(&Adapter->NetworkMode)) Adapter->RestartPending = 1;
            WriteUlongUnlocked(&Adapter->NetworkMode, Mode);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_AUTHENTICATION_MODE: {
            if (SetTooShort(Request, 4, &Status)) return Status;
            if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
            ULONG Mode = SetUlong(Request);
            if (Mode > 2) return NDIS_STATUS_SUCCESS;
            ULONG Type = Mode + 1;
            if (Type != Adapter->AuthenticationType) Adapter->RestartPending = 1;
            Adapter->AuthenticationType = Type;
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_WEP_STATUS: {
            if (SetTooShort(Request, 4, &Status)) return Status;
            if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
            ULONG Value = SetUlong(Request);
            ULONG WepReq = ReadUlongUnlocked(&Adapter->WepReq);
            if (Value == Ndis802_11WEPEnabled) {
                if (WepReq == 0) Adapter->RestartPending = 1;  // the next ADD_WEP sets WepReq
            } else if (Value == Ndis802_11WEPDisabled) {
                if (WepReq != 0) Adapter->RestartPending = 1;
                WriteUlongUnlocked(&Adapter->WepReq, 0);
            }
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_ADD_WEP:
            return AddWep(Adapter, Request);
        case OID_802_11_REMOVE_WEP: {
            if (SetTooShort(Request, 4, &Status)) return Status;
            if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
            Adapter->RestartPending = 1;
            ULONG Index = SetUlong(Request) & 0xF;
            NdisAcquireSpinLock(&Adapter->Lock);  // the receive path decrypts with the keys under it
            if (Index <= 3) memset(Adapter->WepKeys[Index], 0, 13);
            NdisReleaseSpinLock(&Adapter->Lock);
            return NDIS_STATUS_SUCCESS;
        }
        case OID_802_11_DISASSOCIATE:
            return Disassociate(Adapter);
        case OID_802_11_BSSID_LIST_SCAN:
            return ListScan(Adapter, Request);
        case OID_802_11_RELOAD_DEFAULTS:
            if (Adapter->WinXP == 0) return NDIS_STATUS_SUCCESS;
            Adapter->RestartPending = 1;
            NdisAcquireSpinLock(&Adapter->Lock);
            ClearKeySlots(Adapter);
            NdisReleaseSpinLock(&Adapter->Lock);
            WriteUlongUnlocked(&Adapter->WepReq, 0);
            return NDIS_STATUS_SUCCESS;
        case OID_802_11_NETWORK_TYPE_IN_USE:
        case OID_802_11_CONFIGURATION:
            return NDIS_STATUS_SUCCESS;
        default:
            return PrivateSetBranch(Adapter, Oid, Request);
    }
}

// NDIS set handler: runs the branch of Oid; on success the whole buffer counts
// as read. Every request is finished before it returns. DISPATCH_LEVEL, called
// without Lock.
NDIS_STATUS NDIS_API MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                            PVOID InformationBuffer, ULONG InformationBufferLength,
                                            PULONG BytesRead, PULONG BytesNeeded) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    OID_SET Request;
    Request.Buffer = (const UCHAR*)InformationBuffer;
    Request.Length = InformationBufferLength;
    Request.BytesRead = BytesRead;
    Request.BytesNeeded = BytesNeeded;
    NDIS_STATUS Status = StandardSetBranch(Adapter, Oid, &Request);
    if (Status == NDIS_STATUS_INVALID_OID) return RefuseSet(&Request, NDIS_STATUS_INVALID_OID, 0, 0);
    if (Status != NDIS_STATUS_SUCCESS) return Status;
    *BytesRead = InformationBufferLength;
    *BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}
