// Receive path: a frame from the controller becomes an Ethernet indication.
// Frames are read through path 0 into RxBuffer, discarded when they must be,
// decrypted and reassembled when host WEP decryption is on, converted from
// 802.2 SNAP back to Ethernet II, and left in the Adapter for indication.
#include <string.h>

#include "driver/datapath/datapath.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"

#define MAX_DATA_LENGTH 2304
// Data that fit behind the descriptor in a receive buffer.
#define RX_DATA_ROOM (RX_BUFFER_SIZE - FRAME_DESCRIPTOR_SIZE)

// Little-endian 16-bit load. Any level, no lock.
static USHORT LittleWord(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

// Big-endian 16-bit store. Any level, no lock.
static VOID PutBigEndian(PUCHAR Where, USHORT Value) {
    Where[0] = (UCHAR)(Value >> 8);
    Where[1] = (UCHAR)(Value & 0xFF);
}

// TRUE when host WEP decryption is configured (WepReq and DecryptInDriver both
// non-zero). Reads settings only: any level, no lock.
static BOOLEAN HostDecrypts(PADAPTER Adapter) {
    return ReadUlongUnlocked(&Adapter->WepReq) != 0 && Adapter->DecryptInDriver != 0;
}

// Ends the collection of a fragmented frame, whatever became of it.
// DISPATCH_LEVEL from the receive path, with Lock held.
static VOID AbandonReassembly(PADAPTER Adapter) REQUIRES(Adapter->Lock) {
    Adapter->ReassemblyActive = 0;
    Adapter->ReassemblyOffset = 0;
}

// Monitor mode: the type and BSSID filters, then the 802.11 header and the data
// laid out for indication. DISPATCH_LEVEL from ReceiveFrame, with Lock held.
static USHORT MonitorRule(PADAPTER Adapter, USHORT DataLength, PUSHORT Length) REQUIRES(Adapter->Lock) {
    PUCHAR Rx = Adapter->RxBuffer;
    USHORT FrameControl = LittleWord(Rx + 14);
    USHORT Type = (FrameControl >> 2) & 3;
    USHORT Subtype = (FrameControl >> 4) & 0xF;
    PUCHAR Filter = Adapter->MonitorFilter;
    BOOLEAN Accept;
    switch (Type) {
        case 0: Accept = Subtype == 8 ? Filter[0] == 1 : Filter[1] == 1; break;
        case 1: Accept = Filter[2] == 1; break;
        case 2: Accept = Filter[3] == 1; break;
        default: Accept = TRUE; break;
    }
    if (!Accept) return HW_ERR_TIMEOUT;
    if (Filter[6] == 1) {
        const UCHAR* Bssid = NULL;
        switch ((FrameControl >> 8) & 3) {
            case 0: Bssid = Rx + 30; break;  // address 3
            case 1: Bssid = Rx + 18; break;  // to the distribution system: address 1
            case 2: Bssid = Rx + 24; break;  // from it: address 2
            default: break;
        }
        if (Bssid != NULL && memcmp(Bssid, Filter + 7, 6) != 0) return HW_ERR_TIMEOUT;
    }
    COPY_TO_FIELD(Adapter->RxHeader, Rx, 14);
    // The 24-byte 802.11 header at offset 14, the data right behind it.
    if (DataLength > 0) memmove(Rx + 38, Rx + 60, DataLength);
    WritePointerUnlocked(&Adapter->LookaheadPtr, Rx + 14);
    *Length = (USHORT)(DataLength + 38);
    return 0;
}

// A frame that is no host-decrypted continuation fragment: Ethernet header,
// host decryption, 802.1X success, vendor frames, SNAP conversion; a protected
// first fragment starts the collection of its frame. DISPATCH_LEVEL from
// ReceiveFrame, with Lock held.
static USHORT NormalRule(PADAPTER Adapter, USHORT DataLength, BOOLEAN Protected, BOOLEAN MoreFragments,
                         PUSHORT Length) REQUIRES(Adapter->Lock) {
    PUCHAR Rx = Adapter->RxBuffer;
    COPY_TO_FIELD(Adapter->RxHeader, Rx + 46, 14);
    USHORT Kind = LittleWord(Rx);
    USHORT Len = DataLength;
    USHORT Skip = 0;

    if (WepOn(Adapter) && Adapter->DecryptInDriver == 1 && Protected) {
        if (!WepDecrypt(Adapter, Rx + 60, DataLength)) return HW_ERR_TIMEOUT;
        Len = (USHORT)(DataLength - 8);
        PutBigEndian(Adapter->RxHeader + 12, Len);
        Skip = 4;
        if (Len >= 6) {
            if (memcmp(Rx + 64, SnapBridgeTunnel, 6) == 0) {
                Kind = 0x4000;
            } else if (memcmp(Rx + 64, SnapRfc1042, 6) == 0) {
                Kind = 0x2000;
            }
        }
    }
    Adapter->RxSnapKind = Kind;
    PUCHAR P = Rx + 60 + Skip;
    USHORT Type = Len >= 8 ? (USHORT)((P[6] << 8) | P[7]) : 0;

    if (Type == ETHERTYPE_EAPOL && Len >= 13 && P[9] == 0 && P[12] == 3) {
        WriteUshortUnlocked(&Adapter->EapolState, 2);  // EAP Success
    }

    if (Len >= 8 && memcmp(P, SnapVendorRx, 8) == 0) {
        ParseVendorFrame(Adapter, P + 8, (USHORT)(Len - 8));
        *Length = 0;
        return 0;
    }
    if ((Kind & 0x4000) || ((Kind & 0x2000) && Type != ETHERTYPE_IPX && Type != ETHERTYPE_AARP)) {
        // A SNAP header too short to hold its own type is not a frame.
        if (Len < 8) return HW_ERR_TIMEOUT;
        Adapter->RxHeader[12] = P[6];
        Adapter->RxHeader[13] = P[7];
        Skip += 8;
        Len -= 8;
    }
    PUCHAR Lookahead = Rx + 60 + Skip;
    WritePointerUnlocked(&Adapter->LookaheadPtr, Lookahead);

    if (MoreFragments && HostDecrypts(Adapter) && Protected) {
        // The first fragment: only the next fragment of this frame, from
        // this sender, may continue it.
        USHORT SequenceControl = LittleWord(Rx + 36);
        Adapter->ReassemblyActive = 1;
        Adapter->ReassemblyOffset = Len;
        Adapter->ReassemblySequence = (USHORT)(SequenceControl >> 4);
        Adapter->ReassemblyNextFragment = (UCHAR)((SequenceControl & 0xF) + 1);
        COPY_TO_FIELD(Adapter->ReassemblySender, Rx + 24, 6);
        *Length = 0;
        return 0;
    }
    if (Len < 46) {
        memset(Lookahead + Len, 0, 46u - Len);
        Len = 46;
    }
    *Length = Len;
    return 0;
}

// A host-decrypted fragment after the first, read into the fragment work
// buffer: appended to the frame being collected when it is that frame's next
// fragment from the same sender. DISPATCH_LEVEL from ReceiveFrame, with Lock
// held.
static USHORT ContinuationRule(PADAPTER Adapter, USHORT DataLength, BOOLEAN Protected, BOOLEAN MoreFragments,
                               PUSHORT Length) REQUIRES(Adapter->Lock) {
    PUCHAR F = Adapter->RxFragmentBuffer;
    if (Adapter->ReassemblyActive == 0) return HW_ERR_TIMEOUT;
    // A missing, repeated or foreign fragment would splice bytes that do not
    // belong to the frame: the frame is abandoned instead.
    USHORT SequenceControl = LittleWord(F + 36);
    if ((SequenceControl >> 4) != Adapter->ReassemblySequence ||
        (SequenceControl & 0xF) != Adapter->ReassemblyNextFragment ||
        memcmp(F + 24, Adapter->ReassemblySender, 6) != 0) {
        AbandonReassembly(Adapter);
        return HW_ERR_TIMEOUT;
    }
    USHORT Skip = 0;
    USHORT Len = DataLength;
    if (WepOn(Adapter) && Adapter->DecryptInDriver == 1 && Protected) {
        if (!WepDecrypt(Adapter, F + 60, DataLength)) return HW_ERR_TIMEOUT;
        Skip = 4;
        Len = (USHORT)(DataLength - 8);
    }
    // The frame must stay inside the receive buffer or it is abandoned.
    PUCHAR Rx = Adapter->RxBuffer;
    PUCHAR Lookahead = ReadPointerUnlocked(&Adapter->LookaheadPtr);
    if (Lookahead < Rx || Lookahead > Rx + RX_BUFFER_SIZE ||
        (ULONG)(Lookahead - Rx) + Adapter->ReassemblyOffset + Len > RX_BUFFER_SIZE) {
        AbandonReassembly(Adapter);
        return HW_ERR_TIMEOUT;
    }
    COPY_TO_FIELD_AT(Adapter->RxBuffer, (ULONG)(Lookahead - Rx) + Adapter->ReassemblyOffset, F + 60 + Skip, Len);
    if (MoreFragments) {
        Adapter->ReassemblyOffset = (USHORT)(Adapter->ReassemblyOffset + Len);
        Adapter->ReassemblyNextFragment++;
        *Length = 0;
        return 0;
    }
    *Length = (USHORT)(Adapter->ReassemblyOffset + Len);
    if ((Adapter->RxSnapKind & 0xE000) == 0) PutBigEndian(Adapter->RxHeader + 12, *Length);
    AbandonReassembly(Adapter);
    return 0;
}

// Reads the frame REG_RX_FID names and applies the receive rules; status 0 with
// Length > 0 leaves a frame in RxBuffer for indication. DISPATCH_LEVEL, from
// the event loop on EV_RX with Lock held.
USHORT ReceiveFrame(PADAPTER Adapter, PUSHORT Length) {
    PUCHAR Rx = Adapter->RxBuffer;
    *Length = 0;
    // From here RxBuffer no longer holds the frame indicated last.
    Adapter->RxFrameNumber++;
    USHORT FrameId = HwReadReg(Adapter, REG_RX_FID);
    USHORT Status = HwBapRead(Adapter, FrameId, (PUSHORT)Rx, 0, FRAME_DESCRIPTOR_SIZE / 2);
    if (Status != 0) return Status;

    USHORT DataLength = LittleWord(Rx + 44);
    if (DataLength > MAX_DATA_LENGTH) DataLength = 0;
    if (DataLength == 0) return HW_ERR_TIMEOUT;
    // A frame whose data do not fit the receive buffer is dropped unread.
    if (DataLength > RX_DATA_ROOM) return HW_ERR_TIMEOUT;

    USHORT FrameControl = LittleWord(Rx + 14);
    BOOLEAN Protected = (FrameControl & 0x4000) != 0;
    BOOLEAN MoreFragments = (FrameControl & 0x0400) != 0;
    BOOLEAN Continuation = (LittleWord(Rx + 36) & 0xF) != 0;
    BOOLEAN Fragment = Continuation && HostDecrypts(Adapter) && Protected;

    USHORT Words = (USHORT)(FRAME_DESCRIPTOR_SIZE / 2 + (DataLength + 1) / 2);
    BOOLEAN Monitor = ReadUcharUnlocked(&Adapter->MonitorMode) == 1;
    PUCHAR Target = (Fragment && !Monitor) ? Adapter->RxFragmentBuffer : Rx;
    // Whatever is read into RxBuffer overwrites a partly collected frame.
    if (Target == Rx) AbandonReassembly(Adapter);
    if (Target == Rx) {
        CHECK_FIELD_ROOM(Adapter->RxBuffer, 0, 2u * Words);
    } else {
        CHECK_FIELD_ROOM(Adapter->RxFragmentBuffer, 0, 2u * Words);
    }
    Status = HwBapRead(Adapter, FrameId, (PUSHORT)Target, 0, Words);
    if (Status != 0) return Status;

    if (Monitor) return MonitorRule(Adapter, DataLength, Length);
    if (Fragment) return ContinuationRule(Adapter, DataLength, Protected, MoreFragments, Length);
    return NormalRule(Adapter, DataLength, Protected, MoreFragments, Length);
}

// The receive indication and its completion. Called without Lock, as a
// protocol may send or transfer data from inside them; the receive context is
// the frame's number (RxFrameNumber). DISPATCH_LEVEL, from
// IndicateReceivedFrame.
static VOID IndicateReceive(PADAPTER Adapter, ULONG Frame, PUCHAR Header, PUCHAR Lookahead, UINT LookaheadLength,
                            UINT Length) EXCLUDES(Adapter->Lock) {
    NdisMEthIndicateReceive(Adapter->MiniportHandle, (NDIS_HANDLE)(ULONG_PTR)Frame, Header, 14, Lookahead,
                            LookaheadLength, Length);
}

static VOID IndicateReceiveComplete(PADAPTER Adapter) EXCLUDES(Adapter->Lock) {
    NdisMEthIndicateReceiveComplete(Adapter->MiniportHandle);
}

// Indicates the frame ReceiveFrame left in the Adapter. DISPATCH_LEVEL, from
// the event loop with Lock held; the lock is released for the two NDIS calls.
VOID IndicateReceivedFrame(PADAPTER Adapter, USHORT Length) {
    PUCHAR Header = Adapter->RxHeader;
    PUCHAR Lookahead = ReadPointerUnlocked(&Adapter->LookaheadPtr);
    ULONG Frame = Adapter->RxFrameNumber;
    if (ReadUcharUnlocked(&Adapter->MonitorMode) == 1) {
        WriteUshortUnlocked(&Adapter->IndicatedLength, Length);
        NdisReleaseSpinLock(&Adapter->Lock);
        IndicateReceive(Adapter, Frame, Header, Lookahead, Length, Length);
        IndicateReceiveComplete(Adapter);
        NdisAcquireSpinLock(&Adapter->Lock);
        return;
    }
    WriteUshortUnlocked(&Adapter->IndicatedLength, (USHORT)(Length + 14));
    AddUlongUnlocked(&Adapter->FramesReceivedOk, 1);
    AddUlongUnlocked(&Adapter->BytesReceived, Length + 14u);
    NdisReleaseSpinLock(&Adapter->Lock);
    // Counted without Lock, by two poll timers at once if need be: a protocol
    // that sends from inside the indication only queues.
    InterlockedIncrementUchar(&Adapter->RxIndicating);
    ULONG CurrentLookahead = ReadUlongUnlocked(&Adapter->CurrentLookahead);
    UINT LookaheadLength = Length < CurrentLookahead ? Length : CurrentLookahead;
    IndicateReceive(Adapter, Frame, Header, Lookahead, LookaheadLength, Length);
    InterlockedDecrementUchar(&Adapter->RxIndicating);
    IndicateReceiveComplete(Adapter);
    NdisAcquireSpinLock(&Adapter->Lock);
}

// Copies the frame in RxBuffer, as it was indicated, from ByteOffset on into
// the packet's buffers; a packet with too little room gets what fits and
// NDIS_STATUS_FAILURE. DISPATCH_LEVEL, from MiniportTransferData with Lock
// held.
static NDIS_STATUS CopyIndicatedFrame(PADAPTER Adapter, PNDIS_PACKET Packet, UINT ByteOffset, UINT BytesToTransfer,
                                      PUINT BytesTransferred) REQUIRES(Adapter->Lock) {
    USHORT IndicatedLength = ReadUshortUnlocked(&Adapter->IndicatedLength);
    PUCHAR Lookahead = ReadPointerUnlocked(&Adapter->LookaheadPtr);
    ULONG Indicated = IndicatedLength > 14 ? IndicatedLength - 14u : 0;
    // Nothing lies beyond the indicated data, whatever offset is asked for.
    if (Lookahead == NULL || ByteOffset >= Indicated) return NDIS_STATUS_SUCCESS;
    ULONG Available = Indicated - ByteOffset;
    const UCHAR* Source = Lookahead + ByteOffset;
    const UCHAR* End = Adapter->RxBuffer + RX_BUFFER_SIZE;
    if (Source >= End) return NDIS_STATUS_SUCCESS;
    if (Available > (ULONG)(End - Source)) Available = (ULONG)(End - Source);
    if (BytesToTransfer >= Available) BytesToTransfer = Available;

    PNDIS_BUFFER Buffer = NULL;
    PVOID Address = NULL;
    UINT BufferLength = 0;
    UINT Total = 0;
    UINT Copied = 0;
    NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
    NdisGetFirstBufferFromPacket(Packet, &Buffer, &Address, &BufferLength, &Total);
    while (Copied < BytesToTransfer) {
        if (Buffer == NULL) {
            Status = NDIS_STATUS_FAILURE;
            break;
        }
        NdisQueryBuffer(Buffer, &Address, &BufferLength);
        UINT Chunk = BytesToTransfer - Copied;
        if (Chunk > BufferLength) Chunk = BufferLength;
        if (Chunk != 0) memcpy(Address, Source + Copied, Chunk);
        Copied += Chunk;
        NdisGetNextBuffer(Buffer, &Buffer);
    }
    *BytesTransferred = Copied;
    return Status;
}

// Copies the indicated frame from ByteOffset on into the protocol's packet.
// DISPATCH_LEVEL, from a protocol during or after the indication; takes Lock,
// which the indication is made without. A receive context that no longer
// names the frame in RxBuffer (the event loop has started reading another
// frame into it since) is refused with NDIS_STATUS_FAILURE and nothing copied.
NDIS_STATUS NDIS_API MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                          NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportReceiveContext,
                                          UINT ByteOffset, UINT BytesToTransfer) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    *BytesTransferred = 0;
    NdisAcquireSpinLock(&Adapter->Lock);
    if ((ULONG)(ULONG_PTR)MiniportReceiveContext != Adapter->RxFrameNumber) {
        NdisReleaseSpinLock(&Adapter->Lock);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS Status = CopyIndicatedFrame(Adapter, Packet, ByteOffset, BytesToTransfer, BytesTransferred);
    NdisReleaseSpinLock(&Adapter->Lock);
    return Status;
}
