// Halt, shutdown and reset.
#include "driver/datapath/datapath.h"
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"

// Waits until no timer callback of the adapter is in progress: cancelling a
// timer does not stop a callback already queued or running on another
// processor. Stalls once first, so that a callback queued just before the
// cancel has begun and counted itself; then as long as one is inside, up to
// HALT_CALLBACK_WAITS stalls; and once more after the count is zero, as a
// callback that has just counted itself out still has its return to make.
// PASSIVE_LEVEL, from MiniportHalt once the timers are cancelled, without
// Lock.
static VOID WaitForTimerCallbacks(PADAPTER Adapter) EXCLUDES(Adapter->Lock) {
    for (int Wait = 0; Wait < HALT_CALLBACK_WAITS; Wait++) {
        KeStallExecutionProcessor(HALT_CALLBACK_WAIT_US);
        if (ReadUcharUnlocked(&Adapter->TimerCallbacks) == 0) {
            KeStallExecutionProcessor(HALT_CALLBACK_WAIT_US);
            return;
        }
    }
}

// Undoes MiniportInitialize. No packet is left uncompleted: waiting packets
// fail, packets the controller already took succeed, both before the controller
// is disabled. PASSIVE_LEVEL. Takes Lock while it takes the two queues from a
// possibly running event loop, and while it quiets the controller, as a timer
// callback or the DPC on another processor may be in a command sequence;
// completes the packets without it. Once the timers are cancelled it waits for
// the callbacks still in progress, and releases the interrupt and the ports and
// frees the Adapter only then.
VOID NDIS_API MiniportHalt(NDIS_HANDLE MiniportAdapterContext) {
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    PNDIS_PACKET Waiting;
    PNDIS_PACKET Taken;
    BOOLEAN Cancelled;

    // Under Lock so that no event loop run can be touching the queues.
    NdisAcquireSpinLock(&Adapter->Lock);
    TakeSendPackets(Adapter, &Waiting, &Taken);
    NdisReleaseSpinLock(&Adapter->Lock);
    CompletePacketChain(Adapter, Waiting, NDIS_STATUS_FAILURE);
    CompletePacketChain(Adapter, Taken, NDIS_STATUS_SUCCESS);

    // The port disable is a command: it must not land inside the command
    // sequence of a link monitor tick, a poll run or the DPC. From here the
    // controller raises no interrupt.
    NdisAcquireSpinLock(&Adapter->Lock);
    HwWriteReg(Adapter, REG_INT_ENABLE, 0);
    HwAckEvents(Adapter, EV_ALL);
    HwDisablePort(Adapter);
    NdisReleaseSpinLock(&Adapter->Lock);
    NdisMDeregisterAdapterShutdownHandler(Adapter->MiniportHandle);
    NdisMCancelTimer(&Adapter->LinkMonitorTimer, &Cancelled);
    if (Adapter->PollInDriver == 1) {
        for (int Timer = 0; Timer < POLL_TIMER_COUNT; Timer++) NdisMCancelTimer(&Adapter->PollTimers[Timer], &Cancelled);
    } else {
        NdisMDeregisterInterrupt(&Adapter->Interrupt);
    }
    WaitForTimerCallbacks(Adapter);
    NdisMDeregisterIoPortRange(Adapter->MiniportHandle, Adapter->IoBaseAddress, 64, (PVOID)(ULONG_PTR)Adapter->IoBase);
    NdisFreeMemory(Adapter, sizeof(ADAPTER), 0);
}

// Quiets and resets the controller and completes every packet; frees nothing.
// Called by the system at shutdown, at whatever level it runs; takes no lock,
// since it may run where a spin lock cannot be taken.
VOID NDIS_API MiniportShutdown(PVOID ShutdownContext) {
    PADAPTER Adapter = (PADAPTER)ShutdownContext;
    BOOLEAN Cancelled;

    PNDIS_PACKET Waiting;
    PNDIS_PACKET Taken;

    NdisMCancelTimer(&Adapter->LinkMonitorTimer, &Cancelled);
    {
        // No lock: shutdown may run where spin locks cannot be taken.
        LOCK_NOT_NEEDED_DURING_SHUTDOWN(Adapter);
        HwWriteReg(Adapter, REG_INT_ENABLE, 0);
        HwAckEvents(Adapter, EV_ALL);
        HwDisablePort(Adapter);
        HwResetController(Adapter);
        Adapter->SendQueueDrained = 0;
        TakeSendPackets(Adapter, &Waiting, &Taken);
    }
    CompletePacketChain(Adapter, Waiting, NDIS_STATUS_FAILURE);
    CompletePacketChain(Adapter, Taken, NDIS_STATUS_SUCCESS);
    if (Adapter->PollInDriver == 1) {
        for (int Timer = 0; Timer < POLL_TIMER_COUNT; Timer++) NdisMCancelTimer(&Adapter->PollTimers[Timer], &Cancelled);
    }
}

// NDIS reset handler: reports success and does nothing. DISPATCH_LEVEL; no
// lock.
NDIS_STATUS NDIS_API MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext) {
    (void)AddressingReset;
    (void)MiniportAdapterContext;
    return NDIS_STATUS_SUCCESS;
}
