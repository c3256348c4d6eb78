// Uses of the driver's one lock that clang's thread-safety analysis must
// refuse. scripts/lock_violations.sh compiles this file exactly as the tsa
// build compiles a driver source: without LOCK_CASE it must compile, and
// with each LOCK_CASE it must fail with a thread-safety error. A case that
// compiles means that an annotation of the driver's headers has gone, or
// that the analysis is no longer switched on for the driver.
//
// Every routine below is right as written; its case breaks it in one place.
#include "driver/datapath/datapath.h"
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"

#ifndef LOCK_CASE
#define LOCK_CASE 0
#endif

// 1: a guarded field read without the lock.
ULONG QueuedPackets(PADAPTER Adapter) {
#if LOCK_CASE != 1
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    ULONG Queued = Adapter->SendQueueCount;
#if LOCK_CASE != 1
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
    return Queued;
}

// 2: the send pump called without the lock.
VOID Pump(PADAPTER Adapter) {
#if LOCK_CASE != 2
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    SendNextQueued(Adapter);
#if LOCK_CASE != 2
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 3: CardRestart, which takes the lock itself, called with it held.
VOID Restart(PADAPTER Adapter) {
    NdisAcquireSpinLock(&Adapter->Lock);
    HwDisablePort(Adapter);
#if LOCK_CASE != 3
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
    CardRestart(Adapter);
#if LOCK_CASE == 3
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 4: a status indication with the lock held.
VOID Connected(PADAPTER Adapter) {
    NdisAcquireSpinLock(&Adapter->Lock);
    WriteUlongUnlocked(&Adapter->MediaDisconnected, 0);
#if LOCK_CASE != 4
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
    IndicateMediaStatus(Adapter, NDIS_STATUS_MEDIA_CONNECT);
#if LOCK_CASE == 4
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 5: a send completion with the lock held.
VOID CompleteOldest(PADAPTER Adapter) {
    NdisAcquireSpinLock(&Adapter->Lock);
    PNDIS_PACKET Packet = SendDonePop(Adapter);
#if LOCK_CASE != 5
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
    if (Packet != NULL) CompletePacket(Adapter, Packet, NDIS_STATUS_SUCCESS);
#if LOCK_CASE == 5
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 6: a controller register read without the lock.
USHORT Events(PADAPTER Adapter) {
#if LOCK_CASE != 6
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    USHORT Status = HwReadReg(Adapter, REG_EVENT_STATUS);
#if LOCK_CASE != 6
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
    return Status;
}

// 7: a field shared without the lock read plainly instead of as a whole value.
BOOLEAN Disconnected(PADAPTER Adapter) {
#if LOCK_CASE == 7
    return Adapter->MediaDisconnected == 1;
#else
    return ReadUlongUnlocked(&Adapter->MediaDisconnected) == 1;
#endif
}

// 8: a shared counter advanced plainly, even with the lock held.
VOID CountSent(PADAPTER Adapter) {
    NdisAcquireSpinLock(&Adapter->Lock);
#if LOCK_CASE == 8
    Adapter->FramesSentOk++;
#else
    AddUlongUnlocked(&Adapter->FramesSentOk, 1);
#endif
    NdisReleaseSpinLock(&Adapter->Lock);
}

// 9: a routine that returns with the lock still held.
VOID Drain(PADAPTER Adapter) {
    NdisAcquireSpinLock(&Adapter->Lock);
    Adapter->SendQueueDrained = 1;
#if LOCK_CASE != 9
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 10: an escape from the lock where the lock is held.
VOID Quiet(PADAPTER Adapter) {
#if LOCK_CASE == 10
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    {
        LOCK_NOT_NEEDED_DURING_SHUTDOWN(Adapter);
        HwWriteReg(Adapter, REG_INT_ENABLE, 0);
    }
#if LOCK_CASE == 10
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 11: the host WEP engine rekeyed without the lock.
VOID Rekey(PADAPTER Adapter) {
#if LOCK_CASE != 11
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    WepRekey(Adapter, WEP_SELECT_DEFAULT);
#if LOCK_CASE != 11
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

// 12: a received frame indicated without the lock its bookkeeping needs.
VOID Indicate(PADAPTER Adapter, USHORT Length) {
#if LOCK_CASE != 12
    NdisAcquireSpinLock(&Adapter->Lock);
#endif
    IndicateReceivedFrame(Adapter, Length);
#if LOCK_CASE != 12
    NdisReleaseSpinLock(&Adapter->Lock);
#endif
}

#define LOCK_CASES 12
