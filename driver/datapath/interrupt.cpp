// Interrupt service and the event loop: every controller event is serviced
// here, one per pass in a fixed priority order, re-reading the event status
// after each; then queued packets are pushed to the card and the packets it
// took are completed.
#include "driver/datapath/datapath.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"

// An information frame that cannot be read is offered this many times in one
// run of the loop; after that it waits, pending, for a later run.
#define INFO_ATTEMPTS_PER_RUN 3
// ... and after this many runs in a row that could not read it, the frame is
// given up: its event is acknowledged, so that the controller may free it. A
// path that stays busy for good would otherwise keep the event raised, and
// each run would busy-wait its attempts again, one run after the other, for
// ever (about three seconds of attempts in all before it is let go).
#define INFO_RUNS_BEFORE_DROP 10

// Claims an interrupt raised by one of the enabled events and masks the
// controller until MiniportEnableInterrupt; all ones in both registers mark the
// card removed. DIRQL, without Lock: touches only REG_INT_ENABLE,
// REG_EVENT_STATUS and CardRemoved.
VOID NDIS_API MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                          NDIS_HANDLE MiniportAdapterContext) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    // Device level: no spin lock can be taken here. Three register accesses,
    // none of them part of a sequence another context could be running.
    LOCK_NOT_NEEDED_IN_ISR(Adapter);
    *InterruptRecognized = FALSE;
    *QueueMiniportHandleInterrupt = FALSE;
    if (ReadUcharUnlocked(&Adapter->CardRemoved) == 1) return;
    USHORT Enabled = HwReadReg(Adapter, REG_INT_ENABLE);
    USHORT Events = (USHORT)(Enabled & HwReadReg(Adapter, REG_EVENT_STATUS));
    if (Events == 0xFFFF) {
        // Both registers read all ones: the card is gone.
        WriteUcharUnlocked(&Adapter->CardRemoved, 1);
    } else if (Events != 0) {
        HwWriteReg(Adapter, REG_INT_ENABLE, 0);
        *InterruptRecognized = TRUE;
        *QueueMiniportHandleInterrupt = TRUE;
    }
}

// Masks every controller event. NDIS calls it at DIRQL, without Lock;
// DownloadStart calls it at DISPATCH_LEVEL with Lock held.
VOID NDIS_API MiniportDisableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    LOCK_NOT_NEEDED_FOR_INTERRUPT_MASK(Adapter);
    HwWriteReg(Adapter, REG_INT_ENABLE, 0);
}

// Opens the working event mask again once MiniportHandleInterrupt has run.
// NDIS calls it at DIRQL, without Lock; MiniportSendPackets calls it at
// DISPATCH_LEVEL without Lock when it refuses packets.
VOID NDIS_API MiniportEnableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    LOCK_NOT_NEEDED_FOR_INTERRUPT_MASK(Adapter);
    HwWriteReg(Adapter, REG_INT_ENABLE, INT_ENABLE_MASK);
}

// Forgets Event and acknowledges it to the controller. DISPATCH_LEVEL, from the
// event loop with Lock held.
static VOID Acknowledge(PADAPTER Adapter, USHORT Event) REQUIRES(Adapter->Lock) {
    Adapter->PendingEvents &= (USHORT)~Event;
    HwAckEvents(Adapter, Event);
}

// The transmission of a frame finished: its descriptor is read back but nothing
// is decided on it; only the counters differ. DISPATCH_LEVEL, from the event
// loop with Lock held.
static VOID TransmitFinished(PADAPTER Adapter, USHORT Event) REQUIRES(Adapter->Lock) {
    USHORT Descriptor[6];
    USHORT FrameId = HwReadReg(Adapter, REG_TX_COMPL_FID);
    HwBapRead(Adapter, FrameId, Descriptor, 0, 6);
    if (Adapter->TxInFlight > 0) Adapter->TxInFlight--;
    if (Event == EV_TX) {
        AddUlongUnlocked(&Adapter->FramesSentOk, 1);
    } else {
        AddUlongUnlocked(&Adapter->SendErrors, 1);
    }
    Acknowledge(Adapter, Event);
}

// The event loop: services one pending event per pass in priority order,
// re-reading the event status after each, then pumps the send queue and
// completes the packets the controller took. DISPATCH_LEVEL, as the deferred
// call after MiniportISR or from a poll timer. Called without Lock; holds it
// throughout and releases it only around receive indications, the media-connect
// indication and NdisMSendComplete. One run at a time: a run that finds
// another still in the loop (poll timers expire on several processors at
// once) leaves it to that one.
VOID NDIS_API MiniportHandleInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    static const USHORT Priority[] = {EV_ALLOC, EV_RX, EV_TX, EV_TX_EXC, EV_INFO, EV_BIT13, EV_BIT15};
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    int InfoAttempts = 0;

    NdisAcquireSpinLock(&Adapter->Lock);
    if (Adapter->EventLoopActive) {
        // The other run has released Lock around an indication or a
        // completion and goes on servicing afterwards; a frame whose event
        // it has not yet acknowledged would otherwise be read and indicated
        // a second time, into RxBuffer while the protocol still reads it.
        NdisReleaseSpinLock(&Adapter->Lock);
        return;
    }
    if (!HwCardPresent(Adapter)) {
        WriteUcharUnlocked(&Adapter->CardRemoved, 1);
        NdisReleaseSpinLock(&Adapter->Lock);
        return;
    }
    Adapter->EventLoopActive = 1;
    Adapter->PendingEvents |= HwReadReg(Adapter, REG_EVENT_STATUS);

    for (;;) {
        USHORT Event = 0;
        for (USHORT Candidate : Priority) {
            if ((Adapter->PendingEvents & Candidate) == 0) continue;
            if (Candidate == EV_INFO && InfoAttempts >= INFO_ATTEMPTS_PER_RUN) continue;
            Event = Candidate;
            break;
        }
        if (Event == 0) break;
        if (!HwCardPresent(Adapter)) {
            Adapter->EventLoopActive = 0;
            NdisReleaseSpinLock(&Adapter->Lock);
            return;
        }
        switch (Event) {
            case EV_ALLOC:
                Acknowledge(Adapter, EV_ALLOC);
                RecycleTxBuffers(Adapter, HwReadReg(Adapter, REG_ALLOC_FID));
                break;
            case EV_RX: {
                USHORT Length = 0;
                if (ReceiveFrame(Adapter, &Length) == 0 && Length != 0) IndicateReceivedFrame(Adapter, Length);
                Acknowledge(Adapter, EV_RX);
                break;
            }
            case EV_TX:
            case EV_TX_EXC:
                TransmitFinished(Adapter, Event);
                break;
            case EV_INFO:
                if (HandleInfoFrame(Adapter, HwReadReg(Adapter, REG_INFO_FID)) == 0) {
                    Adapter->InfoReadFailedRuns = 0;
                    Acknowledge(Adapter, EV_INFO);
                } else if (++InfoAttempts == INFO_ATTEMPTS_PER_RUN &&
                           ++Adapter->InfoReadFailedRuns >= INFO_RUNS_BEFORE_DROP) {
                    // Unreadable run after run: the frame is lost, not the adapter.
                    Adapter->InfoReadFailedRuns = 0;
                    Acknowledge(Adapter, EV_INFO);
                }
                break;
            default:
                Acknowledge(Adapter, Event);
                break;
        }
        Adapter->PendingEvents |= HwReadReg(Adapter, REG_EVENT_STATUS);
    }

    while (Adapter->SendQueueCount > 0) {
        if (SendNextQueued(Adapter) != 0) break;
    }
    while (Adapter->SendDoneHead != NULL) {
        PNDIS_PACKET Packet = SendDonePop(Adapter);
        NdisReleaseSpinLock(&Adapter->Lock);
        CompletePacket(Adapter, Packet, NDIS_STATUS_SUCCESS);
        NdisAcquireSpinLock(&Adapter->Lock);
    }
    Adapter->EventLoopActive = 0;
    NdisReleaseSpinLock(&Adapter->Lock);
}

// Timer function of polled operation: one run of the event loop, counted in
// progress so that MiniportHalt does not free the Adapter under it.
// DISPATCH_LEVEL, without Lock (the loop takes it).
VOID NDIS_API PollTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                PVOID SystemSpecific3) {
    (void)SystemSpecific1;
    (void)SystemSpecific2;
    (void)SystemSpecific3;
    PADAPTER Adapter = (PADAPTER)FunctionContext;
    InterlockedIncrementUchar(&Adapter->TimerCallbacks);
    MiniportHandleInterrupt(Adapter);
    InterlockedDecrementUchar(&Adapter->TimerCallbacks);
}
