// The catalogue of configuration and information records and their accessors.
// Each accessor builds the record image in a local buffer, sets the length
// and identifier words, and transfers it. Byte strings lie in the data words
// low byte first.
#include "driver/hw/hw.h"

#define RECORD_DATA(Record) ((PUCHAR)&(Record)[2])

// Reads a one-byte record (the low byte of its data word). Up to
// DISPATCH_LEVEL; the caller's Lock.
USHORT HwGetRecordByte(PADAPTER Adapter, USHORT Rid, PUCHAR Value) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_BYTE;
    Record[1] = Rid;
    USHORT Status = HwReadRecord(Adapter, Record);
    *Value = (UCHAR)(Record[2] & 0xFF);
    return Status;
}

// Writes the low byte of Value as a one-byte record. Up to DISPATCH_LEVEL; the
// caller's Lock.
USHORT HwSetRecordByte(PADAPTER Adapter, USHORT Rid, ULONG Value) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_BYTE;
    Record[1] = Rid;
    Record[2] = (USHORT)(Value & 0xFF);
    return HwWriteRecord(Adapter, Record);
}

// Reads a one-word record. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwGetRecordWord(PADAPTER Adapter, USHORT Rid, PUSHORT Value) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_WORD;
    Record[1] = Rid;
    USHORT Status = HwReadRecord(Adapter, Record);
    *Value = Record[2];
    return Status;
}

// Writes Value as the first data word of a record whose length word is Length:
// 2 for a plain word record, 4 for RID_AUTHENTICATION_TYPE, whose two further
// data words are written as zero. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetRecordWord(PADAPTER Adapter, USHORT Rid, USHORT Length, ULONG Value) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = Length;
    Record[1] = Rid;
    Record[2] = (USHORT)Value;
    return HwWriteRecord(Adapter, Record);
}

// Reads a name record. Destination holds NAME_FIELD_SIZE bytes: up to 32
// characters and a NUL. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwGetRecordName(PADAPTER Adapter, USHORT Rid, PUCHAR Destination, PUCHAR Length) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_NAME;
    Record[1] = Rid;
    USHORT Status = HwReadRecord(Adapter, Record);
    USHORT Count = Record[2];
    if (Count > 32) Count = 32;
    CopyBytes(Destination, (PUCHAR)&Record[3], (UCHAR)Count);
    Destination[Count] = 0;
    *Length = (UCHAR)Count;
    return Status;
}

// Writes a name record of at most 32 characters. Up to DISPATCH_LEVEL; the
// caller's Lock.
USHORT HwSetRecordName(PADAPTER Adapter, USHORT Rid, const UCHAR* Name, UCHAR Length) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    if (Length > 32) Length = 32;
    Record[0] = RID_LEN_NAME;
    Record[1] = Rid;
    Record[2] = Length;
    CopyBytes((PUCHAR)&Record[3], Name, Length);
    return HwWriteRecord(Adapter, Record);
}

// "ANY" in any mix of letter cases, and exactly three characters long, means
// "join any network". Any level, no lock.
BOOLEAN HwIsAnySsid(const UCHAR* Name, ULONG Length) {
    return Length == 3 && (Name[0] == 'A' || Name[0] == 'a') && (Name[1] == 'N' || Name[1] == 'n') &&
           (Name[2] == 'Y' || Name[2] == 'y');
}

// Writes the empty desired SSID: join any network. Up to DISPATCH_LEVEL; the
// caller's Lock.
USHORT HwSetEmptyDesiredSsid(PADAPTER Adapter) {
    return HwSetRecordName(Adapter, RID_DESIRED_SSID, (const UCHAR*)"", 0);
}

// Writes Essid as the desired SSID, "ANY" as the empty one. Up to
// DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetDesiredSsid(PADAPTER Adapter) {
    if (HwIsAnySsid(Adapter->Essid, Adapter->EssidLength)) return HwSetEmptyDesiredSsid(Adapter);
    return HwSetRecordName(Adapter, RID_DESIRED_SSID, Adapter->Essid, Adapter->EssidLength);
}

// Writes Essid as the station's own SSID. Up to DISPATCH_LEVEL; the caller's
// Lock.
USHORT HwSetOwnSsid(PADAPTER Adapter) {
    return HwSetRecordName(Adapter, RID_OWN_SSID, Adapter->Essid, Adapter->EssidLength);
}

// Writes RID_PS_MODE, then RID_PS_LEVEL. Up to DISPATCH_LEVEL; the caller's
// Lock.
USHORT HwSetPowerSave(PADAPTER Adapter, ULONG Mode, ULONG Level) {
    HwSetRecordByte(Adapter, RID_PS_MODE, Mode);
    return HwSetRecordByte(Adapter, RID_PS_LEVEL, Level);
}

// Reads RID_PS_MODE and RID_PS_LEVEL; the first failure is returned. Up to
// DISPATCH_LEVEL; the caller's Lock.
USHORT HwGetPowerSave(PADAPTER Adapter, PUCHAR Mode, PUCHAR Level) {
    USHORT Status = HwGetRecordByte(Adapter, RID_PS_MODE, Mode);
    USHORT Second = HwGetRecordByte(Adapter, RID_PS_LEVEL, Level);
    return Status != 0 ? Status : Second;
}

// Writes the transmit rate, and in NetworkMode 3 the basic rates as well. Up to
// DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetTransmitRate(PADAPTER Adapter, ULONG Rate) {
    USHORT Status = HwSetRecordWord(Adapter, RID_TRANSMIT_RATE, RID_LEN_WORD, Rate);
    if (ReadUlongUnlocked(&Adapter->NetworkMode) == 3) HwSetRecordWord(Adapter, RID_BASIC_RATES, RID_LEN_WORD, 0x000F);
    return Status;
}

// The RID_WEP_FLAGS word for Value and the host WEP settings. Reads settings
// only: any level, no lock.
USHORT HwComputeWepFlags(PADAPTER Adapter, ULONG Value) {
    USHORT Flags = (USHORT)(Value & 0x0D);
    if (Adapter->EncryptInDriver == 1) Flags |= 0x10;
    switch (Adapter->WEPFactor) {
        case 1: Flags |= 0x20; break;
        case 2: Flags |= 0x40; break;
        case 3: Flags |= 0x60; break;
        default: break;
    }
    if (Adapter->DecryptInDriver == 1) Flags |= 0x80;
    return Flags;
}

// Writes RID_WEP_FLAGS. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetWepFlags(PADAPTER Adapter, ULONG Value) {
    return HwSetRecordWord(Adapter, RID_WEP_FLAGS, RID_LEN_WORD, HwComputeWepFlags(Adapter, Value));
}

// Writes key slot Index: the key and the zero byte after it, 13 + 1 bytes for
// 104-bit WEP, 5 + 1 otherwise. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetDefaultKey(PADAPTER Adapter, ULONG Index) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    if (Index >= WEP_KEY_SLOTS) return HW_ERR_TIMEOUT;
    UCHAR Bytes = ReadUlongUnlocked(&Adapter->WepReq) == 7 ? 14 : 6;
    Record[0] = (USHORT)(Bytes / 2 + 1);
    Record[1] = (USHORT)(RID_DEFAULT_KEY0 + Index);
    CopyBytes(RECORD_DATA(Record), Adapter->WepKeys[Index], Bytes);
    return HwWriteRecord(Adapter, Record);
}

// Writes the station address. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwSetMacAddress(PADAPTER Adapter, const UCHAR* Address) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_ADDRESS;
    Record[1] = RID_MAC_ADDRESS;
    CopyBytes(RECORD_DATA(Record), Address, 6);
    return HwWriteRecord(Adapter, Record);
}

// Reads the BSSID joined; all 0xFF when the read fails. Up to DISPATCH_LEVEL;
// the caller's Lock.
USHORT HwGetCurrentBssid(PADAPTER Adapter, PUCHAR Destination) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_ADDRESS;
    Record[1] = RID_CURRENT_BSSID;
    USHORT Status = HwReadRecord(Adapter, Record);
    if (Status != 0) {
        FillBytes(Destination, 0xFF, 6);
    } else {
        CopyBytes(Destination, RECORD_DATA(Record), 6);
    }
    return Status;
}

// Copies the three data words of RID_LINK_QUALITY. The low byte of word 1,
// limited to 0x31..0x9A, is kept for the vendor management report. Up to
// DISPATCH_LEVEL; the caller's Lock.
USHORT HwGetLinkQuality(PADAPTER Adapter, PUCHAR Destination) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = RID_LEN_ADDRESS;
    Record[1] = RID_LINK_QUALITY;
    USHORT Status = HwReadRecord(Adapter, Record);
    CopyBytes(Destination, RECORD_DATA(Record), 6);
    if (Status == 0) {
        UCHAR Signal = (UCHAR)(Record[3] & 0xFF);
        if (Signal >= 0x9A) Signal = 0x9A;
        if (Signal <= 0x31) Signal = 0x31;
        Adapter->VendorUserData[43] = Signal;
    }
    return Status;
}

// Asks newer firmware to scan every channel (RID_SCAN_REQUEST); the results
// arrive in an information frame. Up to DISPATCH_LEVEL; the caller's Lock.
USHORT HwRequestScan(PADAPTER Adapter) {
    USHORT Record[RECORD_BUFFER_WORDS] = {0};
    Record[0] = 4;
    Record[1] = RID_SCAN_REQUEST;
    Record[2] = 0x1FFF;
    Record[3] = 0x0003;
    Record[4] = 0x0000;
    return HwWriteRecord(Adapter, Record);
}

// Newer firmware asks for scans with RID_SCAN_REQUEST: data word 2 of
// RID_IDENTITY_FD20 at least 1 and data word 3 at least 3, both tested apart.
// Reads the identity kept in the Adapter only: any level, no lock.
BOOLEAN HwNewerFirmware(PADAPTER Adapter) {
    return ReadUshortUnlocked(&Adapter->IdentityFd20[1]) >= 1 && ReadUshortUnlocked(&Adapter->IdentityFd20[2]) >= 3;
}
