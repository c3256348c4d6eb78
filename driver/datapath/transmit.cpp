// Transmit path: packets from NDIS are queued, gathered into an Ethernet
// frame, converted to an 802.3 frame with an 802.2 SNAP header, optionally
// encrypted in the host, written into one of three controller transmit
// buffers and sent. The controller hands buffers back in transmit order.
#include <string.h>

#include "driver/datapath/datapath.h"
#include "driver/hw/hw.h"

const UCHAR SnapBridgeTunnel[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8, 0x00, 0x00};
const UCHAR SnapRfc1042[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const UCHAR SnapVendorTx[8] = {0xAA, 0xAA, 0x03, 0x02, 0x4B, 0x7E, 0x81, 0xAE};
const UCHAR SnapVendorRx[8] = {0xAA, 0xAA, 0x03, 0x02, 0x4B, 0x7E, 0x81, 0xAE};

// --- packet queues: linked through the first pointer of MiniportReserved -----------

// The queue link of a packet: the first pointer of its MiniportReserved area.
// Touches only the packet: any level; the queue's owner provides the exclusion.
PNDIS_PACKET PacketLink(PNDIS_PACKET Packet) {
    PNDIS_PACKET Next;
    memcpy(&Next, Packet->MiniportReserved, sizeof(Next));
    return Next;
}

// Sets the queue link of a packet. As PacketLink.
VOID SetPacketLink(PNDIS_PACKET Packet, PNDIS_PACKET Next) {
    memcpy(Packet->MiniportReserved, &Next, sizeof(Next));
}

// Takes the head of a packet list. Touches only that list: the caller provides
// the exclusion (Lock, except in shutdown).
static PNDIS_PACKET PacketListPop(PNDIS_PACKET* Head, PNDIS_PACKET* Tail) {
    PNDIS_PACKET Packet = *Head;
    if (Packet == NULL) return NULL;
    *Head = PacketLink(Packet);
    if (*Head == NULL) *Tail = NULL;
    SetPacketLink(Packet, NULL);
    return Packet;
}

// Appends a packet to a packet list. As PacketListPop.
static VOID PacketListAppend(PNDIS_PACKET* Head, PNDIS_PACKET* Tail, PNDIS_PACKET Packet) {
    SetPacketLink(Packet, NULL);
    if (*Tail != NULL) {
        SetPacketLink(*Tail, Packet);
    } else {
        *Head = Packet;
    }
    *Tail = Packet;
}

// Takes the packet at the head of the send queue. Called with Lock held, or by
// MiniportShutdown without it.
PNDIS_PACKET SendQueuePop(PADAPTER Adapter) {
    PNDIS_PACKET Packet = PacketListPop(&Adapter->SendQueueHead, &Adapter->SendQueueTail);
    if (Packet != NULL && Adapter->SendQueueCount > 0) Adapter->SendQueueCount--;
    Adapter->TxHeadAttempts = 0;  // the next packet starts its own count
    return Packet;
}

// Takes the oldest packet the controller took. Called with Lock held (event
// loop, CardRestart).
PNDIS_PACKET SendDonePop(PADAPTER Adapter) { return PacketListPop(&Adapter->SendDoneHead, &Adapter->SendDoneTail); }

// Files a packet the controller took, for completion. Called with Lock held
// (SendNextQueued).
VOID SendDoneAppend(PADAPTER Adapter, PNDIS_PACKET Packet) {
    PacketListAppend(&Adapter->SendDoneHead, &Adapter->SendDoneTail, Packet);
}

// Appends a packet to the send queue. Called with Lock held
// (MiniportSendPackets).
static VOID SendQueueAppend(PADAPTER Adapter, PNDIS_PACKET Packet) REQUIRES(Adapter->Lock) {
    PacketListAppend(&Adapter->SendQueueHead, &Adapter->SendQueueTail, Packet);
    Adapter->SendQueueCount++;
}

// Empties both send queues: the waiting packets, counted as send errors, and
// the packets the controller already took, each as a chain in queue order.
// Called with Lock held by MiniportHalt, without it by MiniportShutdown.
VOID TakeSendPackets(PADAPTER Adapter, PNDIS_PACKET* Waiting, PNDIS_PACKET* Taken) {
    PNDIS_PACKET WaitingTail = NULL;
    *Waiting = NULL;
    while (Adapter->SendQueueHead != NULL && Adapter->SendQueueCount > 0) {
        AddUlongUnlocked(&Adapter->SendErrors, 1);
        PacketListAppend(Waiting, &WaitingTail, SendQueuePop(Adapter));
    }
    Adapter->SendQueueHead = Adapter->SendQueueTail = NULL;
    Adapter->SendQueueCount = 0;
    *Taken = Adapter->SendDoneHead;
    Adapter->SendDoneHead = Adapter->SendDoneTail = NULL;
}

// Hands a packet back to NDIS with Status. Called without Lock, as NDIS may
// call into the driver from the completion: at DISPATCH_LEVEL from the send
// path, the event loop and CardRestart, which release it first, and from halt
// and shutdown.
VOID CompletePacket(PADAPTER Adapter, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    NdisMSendComplete(Adapter->MiniportHandle, Packet, Status);
}

// Completes a chain from TakeSendPackets with Status. Called without Lock: at
// PASSIVE_LEVEL by MiniportHalt, at any level by MiniportShutdown.
VOID CompletePacketChain(PADAPTER Adapter, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    while (Packet != NULL) {
        PNDIS_PACKET Next = PacketLink(Packet);
        SetPacketLink(Packet, NULL);
        CompletePacket(Adapter, Packet, Status);
        Packet = Next;
    }
}

// --- transmit buffer lists -----------------------------------------------------------

// Circular list primitives over a head node. They touch only the list given;
// the caller holds Lock, or initializes without it.
static VOID ListInit(PTX_LIST_ENTRY Head) { Head->Flink = Head->Blink = Head; }

static BOOLEAN ListEmpty(const TX_LIST_ENTRY* Head) { return Head->Flink == Head; }

static PTX_LIST_ENTRY ListRemoveHead(PTX_LIST_ENTRY Head) {
    PTX_LIST_ENTRY Entry = Head->Flink;
    Head->Flink = Entry->Flink;
    Entry->Flink->Blink = Head;
    return Entry;
}

static VOID ListInsertTail(PTX_LIST_ENTRY Head, PTX_LIST_ENTRY Entry) {
    Entry->Blink = Head->Blink;
    Entry->Flink = Head;
    Head->Blink->Flink = Entry;
    Head->Blink = Entry;
}

static VOID ListInsertHead(PTX_LIST_ENTRY Head, PTX_LIST_ENTRY Entry) {
    Entry->Flink = Head->Flink;
    Entry->Blink = Head;
    Head->Flink->Blink = Entry;
    Head->Flink = Entry;
}

// Empties both buffer lists and the free count. From CardAllocateTxBuffers:
// PASSIVE_LEVEL at initialization without Lock, DISPATCH_LEVEL in CardRestart
// with Lock held.
VOID InitializeTxLists(PADAPTER Adapter) {
    ListInit(&Adapter->TxBusyList);
    ListInit(&Adapter->TxFreeList);
    Adapter->TxFreeCount = 0;
}

// TRUE when no transmit buffer is free; a list head never set up (zeroed)
// counts as empty. Called with Lock held (send path, vendor senders).
BOOLEAN TxFreeListEmpty(PADAPTER Adapter) {
    return Adapter->TxFreeList.Flink == NULL || ListEmpty(&Adapter->TxFreeList);
}

// Puts a newly allocated buffer on the free list. From CardAllocateTxBuffers,
// as InitializeTxLists.
VOID TxFreeListAppend(PADAPTER Adapter, PTX_BUFFER_ENTRY Entry) {
    ListInsertTail(&Adapter->TxFreeList, &Entry->Link);
    Adapter->TxFreeCount++;
}

// EV_ALLOC: the controller returns buffers in the order they were sent, so
// every busy buffer up to the named one comes back with it. DISPATCH_LEVEL,
// from the event loop with Lock held.
VOID RecycleTxBuffers(PADAPTER Adapter, USHORT FrameId) {
    if (FrameId == Adapter->SpareTxFid) return;
    if (Adapter->TxBusyList.Flink == NULL) return;
    while (!ListEmpty(&Adapter->TxBusyList)) {
        PTX_BUFFER_ENTRY Entry = (PTX_BUFFER_ENTRY)ListRemoveHead(&Adapter->TxBusyList);
        ListInsertTail(&Adapter->TxFreeList, &Entry->Link);
        Adapter->TxFreeCount++;
        if (Entry->FrameId == FrameId) break;
    }
}

// --- frame building -------------------------------------------------------------------

// Big-endian 16-bit store. Any level, no lock.
static VOID PutBigEndian(PUCHAR Where, USHORT Value) {
    Where[0] = (UCHAR)(Value >> 8);
    Where[1] = (UCHAR)(Value & 0xFF);
}

// Builds the descriptor and the 802.3 and SNAP data of an Ethernet frame,
// host-encrypted when asked, writes them into the first free transmit buffer
// through path 1 and issues the transmit command; on failure the buffer goes
// back to the free list. DISPATCH_LEVEL with Lock held: from SendNextQueued and
// the vendor senders.
USHORT TransmitFrame(PADAPTER Adapter, const UCHAR* Frame, USHORT Length) {
    PUCHAR D = Adapter->TxFrameBuffer;
    // Nothing longer than the largest Ethernet frame is ever built: the
    // descriptor and data must fit one controller buffer.
    if (Length < ETHERNET_HEADER_SIZE || Length > MAX_ETHERNET_FRAME) return HW_ERR_TIMEOUT;
    if (TxFreeListEmpty(Adapter)) return HW_ERR_TIMEOUT;

    memset(D, 0, 68);
    USHORT Type = (USHORT)((Frame[12] << 8) | Frame[13]);
    USHORT Control = TX_CONTROL;
    BOOLEAN Eapol = Type == ETHERTYPE_EAPOL;
    if (Eapol && Length > 15 && Frame[15] == 1) WriteUshortUnlocked(&Adapter->EapolState, 1);  // EAPOL-Start
    if (WepOn(Adapter) && Eapol) Control = TX_CONTROL_EAPOL;  // goes out in the clear
    BOOLEAN Encrypt = WepOn(Adapter) && Adapter->EncryptInDriver == 1 && !Eapol;
    D[12] = (UCHAR)(Control & 0xFF);
    D[13] = (UCHAR)(Control >> 8);
    if (Encrypt) {
        WepIvStep(Adapter);
        memcpy(D + 60, Adapter->TxIv, 4);
    }

    const UCHAR* Snap = SnapRfc1042;
    if (Adapter->VendorEncap == 1) {
        Snap = SnapVendorTx;
    } else if (Type == ETHERTYPE_IPX || Type == ETHERTYPE_AARP) {
        Snap = SnapBridgeTunnel;
    }

    USHORT N;
    PUCHAR Body = D + 60 + (Encrypt ? 4 : 0);  // where the data after the IV header begin
    if (Type > 1500) {
        // SNAP header, then the Ethernet type and payload.
        memcpy(D + 46, Frame, 12);
        memcpy(Body, Snap, 6);
        memcpy(Body + 6, Frame + 12, Length - 12);
        N = Encrypt ? (USHORT)(Length + 2) : (USHORT)(Length - 6);
        PutBigEndian(D + 58, N);
    } else if (!Encrypt) {
        // Already an 802.3 frame: its own length field goes out unchanged.
        memcpy(D + 46, Frame, Length);
        N = (USHORT)(Length - 14);
    } else {
        memcpy(D + 46, Frame, 12);
        memcpy(Body, Frame + 14, Length - 14);
        N = (USHORT)(Length - 6);
        PutBigEndian(D + 58, N);
    }
    if (Encrypt) {
        ULONG Icv = WepIcv(Adapter, D + 64, (USHORT)(N - 8));
        PUCHAR Tail = D + 60 + N - 4;
        Tail[0] = (UCHAR)(Icv & 0xFF);
        Tail[1] = (UCHAR)((Icv >> 8) & 0xFF);
        Tail[2] = (UCHAR)((Icv >> 16) & 0xFF);
        Tail[3] = (UCHAR)(Icv >> 24);
        XorTxKeystream(Adapter, D + 64, (USHORT)(N - 4));
    }

    PTX_BUFFER_ENTRY Entry = (PTX_BUFFER_ENTRY)ListRemoveHead(&Adapter->TxFreeList);
    Adapter->TxFreeCount--;
    USHORT Status = HwBapWrite(Adapter, Entry->FrameId, (const USHORT*)D, 0, (USHORT)((N + 60 + 1) / 2));
    if (Status == 0) Status = HwIssueCommandWithTimeout(Adapter, CMD_TRANSMIT, Entry->FrameId);
    if (Status == 0) {
        ListInsertTail(&Adapter->TxBusyList, &Entry->Link);
    } else {
        ListInsertHead(&Adapter->TxFreeList, &Entry->Link);
        Adapter->TxFreeCount++;
    }
    return Status;
}

// --- the send queue --------------------------------------------------------------------

// Attempts to hand one packet to the controller before it is failed.
#define TX_ATTEMPTS_PER_PACKET 3

// Completes the packet at the head of the queue, which cannot be sent at all,
// with NDIS_STATUS_FAILURE. DISPATCH_LEVEL with Lock held; the lock is released
// around the completion.
static VOID FailHeadPacket(PADAPTER Adapter) REQUIRES(Adapter->Lock) {
    PNDIS_PACKET Packet = SendQueuePop(Adapter);
    NDIS_SET_PACKET_STATUS(Packet, NDIS_STATUS_FAILURE);
    NdisReleaseSpinLock(&Adapter->Lock);
    CompletePacket(Adapter, Packet, NDIS_STATUS_FAILURE);
    NdisAcquireSpinLock(&Adapter->Lock);
}

// Writes the packet at the head of the queue to the card. A packet that can
// never be sent (no buffers, shorter than an Ethernet header, longer than an
// Ethernet frame) is failed and the next one is tried, so that it does not hold
// up the packets behind it. DISPATCH_LEVEL with Lock held, from
// MiniportSendPackets and the event loop's pump; the lock is released only
// around the completion of such a packet.
USHORT SendNextQueued(PADAPTER Adapter) {
    for (;;) {
        if (!HwCardPresent(Adapter)) return HW_ERR_TIMEOUT;
        if (Adapter->SendQueueHead == NULL || Adapter->SendQueueCount == 0) {
            Adapter->SendQueueDrained = 1;
            Adapter->SendQueueCount = 0;
            return 0;
        }
        if (TxFreeListEmpty(Adapter) || Adapter->TxInFlight > 3) return HW_ERR_TIMEOUT;

        PNDIS_PACKET Packet = Adapter->SendQueueHead;
        PNDIS_BUFFER Buffer = NULL;
        PVOID Address = NULL;
        UINT BufferLength = 0;
        UINT Total = 0;
        NdisGetFirstBufferFromPacket(Packet, &Buffer, &Address, &BufferLength, &Total);
        if (Buffer == NULL) {
            FailHeadPacket(Adapter);
            continue;
        }

        ULONG Length = 0;
        BOOLEAN TooLong = FALSE;
        while (Buffer != NULL) {
            NdisQueryBuffer(Buffer, &Address, &BufferLength);
            if (Length + BufferLength > MAX_ETHERNET_FRAME) {
                TooLong = TRUE;
                break;
            }
            if (BufferLength != 0) COPY_TO_FIELD_AT(Adapter->TxStagingBuffer, Length, Address, BufferLength);
            Length += BufferLength;
            NdisGetNextBuffer(Buffer, &Buffer);
        }
        // Longer than an Ethernet frame, or too short to hold its header (a
        // packet whose buffers are all empty included): TransmitFrame would
        // refuse it on every pump. It is failed and counted once.
        if (TooLong || Length < ETHERNET_HEADER_SIZE) {
            AddUlongUnlocked(&Adapter->SendErrors, 1);
            FailHeadPacket(Adapter);
            continue;
        }

        USHORT Status = TransmitFrame(Adapter, Adapter->TxStagingBuffer, (USHORT)Length);
        if (Status != 0) {
            AddUlongUnlocked(&Adapter->SendErrors, 1);
            if (++Adapter->TxHeadAttempts < TX_ATTEMPTS_PER_PACKET) {
                return Status;  // the packet stays at the head and is tried again
            }
            // The controller refused it every time (a path or a transmit
            // command that never finishes): the packet fails, so that it is
            // not written and sent again on every pump, each time waiting
            // out the time-out, while the packets behind it wait too.
            FailHeadPacket(Adapter);
            return Status;
        }
        // Counted once, when the controller has taken the frame.
        AddUlongUnlocked(&Adapter->BytesSent, Length);
        Adapter->TxInFlight++;
        SendDoneAppend(Adapter, SendQueuePop(Adapter));
        return 0;
    }
}

// Completes every packet of the array with Status. Called without Lock.
static VOID CompleteAll(PADAPTER Adapter, PPNDIS_PACKET PacketArray, UCHAR Count, NDIS_STATUS Status)
    EXCLUDES(Adapter->Lock) {
    for (UCHAR Index = 0; Index < Count; Index++) CompletePacket(Adapter, PacketArray[Index], Status);
}

// NDIS send-packets handler: queues the packets and sends at most one; the
// event loop pumps the rest. At or below DISPATCH_LEVEL, on any processor.
// Called without Lock; takes it, masking the controller's events meanwhile, and
// completes the packets it refuses at once without it.
VOID NDIS_API MiniportSendPackets(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                  UINT NumberOfPackets) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    UCHAR Count = (UCHAR)NumberOfPackets;

    NdisAcquireSpinLock(&Adapter->Lock);
    if (!HwCardPresent(Adapter)) {
        NdisReleaseSpinLock(&Adapter->Lock);
        CompleteAll(Adapter, PacketArray, Count, NDIS_STATUS_FAILURE);
        return;
    }
    HwWriteReg(Adapter, REG_INT_ENABLE, 0);
    // Refused packets are completed without Lock; MiniportEnableInterrupt
    // then opens the mask again, one register write that needs no lock.
    if (ReadUcharUnlocked(&Adapter->MonitorMode) == 1) {
        NdisReleaseSpinLock(&Adapter->Lock);
        CompleteAll(Adapter, PacketArray, Count, NDIS_STATUS_FAILURE);
        MiniportEnableInterrupt(Adapter);
        return;
    }
    if (ReadUlongUnlocked(&Adapter->MediaDisconnected) == 1) {
        // Nobody to send to: the packets are dropped as sent.
        NdisReleaseSpinLock(&Adapter->Lock);
        CompleteAll(Adapter, PacketArray, Count, NDIS_STATUS_SUCCESS);
        MiniportEnableInterrupt(Adapter);
        return;
    }
    // Each packet is marked pending as it is queued: once queued it may be
    // completed at any time, after which it is no longer ours to touch.
    for (UCHAR Index = 0; Index < Count; Index++) {
        NDIS_SET_PACKET_STATUS(PacketArray[Index], NDIS_STATUS_PENDING);
        SendQueueAppend(Adapter, PacketArray[Index]);
    }
    // From inside a receive indication only queue; the event loop sends.
    if (ReadUcharUnlocked(&Adapter->RxIndicating) == 0) SendNextQueued(Adapter);
    HwWriteReg(Adapter, REG_INT_ENABLE, INT_ENABLE_MASK);
    NdisReleaseSpinLock(&Adapter->Lock);
}
