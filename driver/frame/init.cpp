// Adapter initialization: the medium, the Adapter record, the registry, the
// driver's attributes, the I/O ports, the controller brought up with its whole
// configuration, and either the interrupt or fifty poll timers.
#include <string.h>

#include "driver/datapath/datapath.h"
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"

// Writes an error log entry of initialization, with the value 1. PASSIVE_LEVEL;
// no lock.
static VOID LogError(NDIS_HANDLE Handle, NDIS_ERROR_CODE Code) { NdisWriteErrorLogEntry(Handle, Code, 1, (ULONG)1); }

// Gives the port range back, on the failure exits of initialization.
// PASSIVE_LEVEL; no lock.
static VOID ReleasePorts(PADAPTER Adapter) {
    NdisMDeregisterIoPortRange(Adapter->MiniportHandle, Adapter->IoBaseAddress, 64,
                               (PVOID)(ULONG_PTR)Adapter->IoBase);
}

// Brings the controller up with the whole configuration, registers the
// interrupt (in interrupt-driven operation) and starts the link monitor. On
// failure everything CardInitialize acquired, and the port range, is released
// again; the caller frees the Adapter. PASSIVE_LEVEL, from MiniportInitialize;
// touches the controller without Lock, its events masked until the end.
NDIS_STATUS CardInitialize(PADAPTER Adapter) {
    // Initialization runs alone: the controller's events stay masked until
    // the end, and the link monitor's first tick comes a second after its
    // timer is started.
    LOCK_NOT_NEEDED_DURING_INITIALIZATION(Adapter);
    HwWriteReg(Adapter, REG_INT_ENABLE, 0);
    if (HwResetController(Adapter) != 0) {
        ReleasePorts(Adapter);
        LogError(Adapter->MiniportHandle, NDIS_ERROR_CODE_TIMEOUT);
        return NDIS_STATUS_FAILURE;
    }
    WepInit(Adapter);
    CardApplyConfiguration(Adapter);

    Adapter->VendorEncap = 0;
    Adapter->VendorInfoReceived = 0;
    WriteUcharUnlocked(&Adapter->MonitorMode, 0);
    WriteUcharUnlocked(&Adapter->CardRemoved, 0);
    Adapter->RestartPending = 0;
    Adapter->BssList.NumberOfItems = 0;
    WriteUlongUnlocked(&Adapter->FramesSentOk, 0);
    WriteUlongUnlocked(&Adapter->BytesSent, 0);
    WriteUlongUnlocked(&Adapter->SendErrors, 0);
    WriteUlongUnlocked(&Adapter->FramesReceivedOk, 0);
    WriteUlongUnlocked(&Adapter->BytesReceived, 0);
    WriteUlongUnlocked(&Adapter->ReceiveErrors, 0);
    WriteUlongUnlocked(&Adapter->CurrentChannel, 10);
    WriteUshortUnlocked(&Adapter->LinkLossTicks, 0);
    WriteUshortUnlocked(&Adapter->ScanState, SCAN_STARTED);
    WriteUshortUnlocked(&Adapter->EapolState, 0);

    // No status is told to NDIS yet.
    BOOLEAN Adhoc = ReadUlongUnlocked(&Adapter->NetworkMode) == 3;
    WriteUshortUnlocked(&Adapter->LinkState, Adhoc ? 1 : 0);
    WriteUshortUnlocked(&Adapter->PortStatus, Adhoc ? 1 : 0);
    WriteUlongUnlocked(&Adapter->MediaDisconnected, Adhoc ? 0 : 1);

    if (Adapter->PollInDriver == 0) {
        NDIS_STATUS Status = NdisMRegisterInterrupt(&Adapter->Interrupt, Adapter->MiniportHandle,
                                                    Adapter->InterruptNumber, Adapter->InterruptNumber, TRUE, TRUE,
                                                    NdisInterruptLevelSensitive);
        if (Status != NDIS_STATUS_SUCCESS) {
            HwWriteReg(Adapter, REG_INT_ENABLE, 0);
            ReleasePorts(Adapter);
            LogError(Adapter->MiniportHandle, NDIS_ERROR_CODE_INTERRUPT_CONNECT);
            return Status;
        }
    }

    NdisMInitializeTimer(&Adapter->LinkMonitorTimer, Adapter->MiniportHandle, LinkMonitorTick, Adapter);
    WriteUlongUnlocked(&Adapter->TickCount, 0);
    NdisMSetPeriodicTimer(&Adapter->LinkMonitorTimer, LINK_MONITOR_PERIOD_MS);

    if (Adapter->RadioDisable == 1) {
        HwDisablePort(Adapter);
    } else {
        USHORT Record[RECORD_BUFFER_WORDS] = {0};
        Record[0] = 6;
        Record[1] = RID_FD0D;
        if (HwReadRecord(Adapter, Record) == 0 && Record[4] < 2 && !Adhoc) {
            // Look for any network first; the link monitor puts the name back.
            HwSetEmptyDesiredSsid(Adapter);
            WriteUshortUnlocked(&Adapter->ScanState, SCAN_EMPTY_SSID);
        }
        HwEnablePort(Adapter);
    }

    if (CardAllocateTxBuffers(Adapter) != 0) {
        BOOLEAN Cancelled;
        HwWriteReg(Adapter, REG_INT_ENABLE, 0);
        NdisMCancelTimer(&Adapter->LinkMonitorTimer, &Cancelled);
        if (Adapter->PollInDriver == 0) NdisMDeregisterInterrupt(&Adapter->Interrupt);
        ReleasePorts(Adapter);
        return NDIS_STATUS_FAILURE;
    }

    Adapter->SendQueueHead = Adapter->SendQueueTail = NULL;
    Adapter->SendQueueCount = 0;
    Adapter->SendDoneHead = Adapter->SendDoneTail = NULL;
    HwWriteReg(Adapter, REG_INT_ENABLE, INT_ENABLE_MASK);

    HwGetRecordName(Adapter, RID_CURRENT_SSID, Adapter->CurrentSsid, &Adapter->CurrentSsidLength);
    HwGetRecordName(Adapter, RID_OWN_SSID, Adapter->OwnSsid, &Adapter->OwnSsidLength);
    memset(Adapter->MonitorFilter, 0, 4);

    if (Adhoc) {
        UCHAR Length = Adapter->EssidLength > 32 ? 32 : Adapter->EssidLength;
        COPY_TO_FIELD(Adapter->CurrentSsid, Adapter->Essid, Length);
        Adapter->CurrentSsidLength = Length;
        COPY_TO_FIELD(Adapter->OwnSsid, Adapter->Essid, Length);
        Adapter->OwnSsidLength = Length;
        WriteUlongUnlocked(&Adapter->CurrentChannel, Adapter->Channel);
    }
    return NDIS_STATUS_SUCCESS;
}

// NDIS initialize handler: picks 802.3, allocates and zero-fills the Adapter,
// reads the registry, declares the attributes, claims the ports, brings the
// card up, lets the link monitor act and, in polled operation, starts the
// fifty poll timers. PASSIVE_LEVEL; no lock, as no other handler knows the
// Adapter yet, but for telling the link monitor that initialization is done.
NDIS_STATUS NDIS_API MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                        PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                        NDIS_HANDLE MiniportAdapterHandle,
                                        NDIS_HANDLE WrapperConfigurationContext) {
    (void)OpenErrorStatus;
    UINT Index = MediumArraySize;
    while (Index > 0 && MediumArray[Index - 1] != NdisMedium802_3) Index--;
    if (Index == 0) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *SelectedMediumIndex = Index - 1;

    PVOID Memory = NULL;
    NDIS_STATUS Status = NdisAllocateMemoryWithTag(&Memory, sizeof(ADAPTER), MIREL_POOL_TAG);
    if (Status != NDIS_STATUS_SUCCESS) {
        LogError(MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES);
        return Status;
    }
    PADAPTER Adapter = (PADAPTER)Memory;
    memset(Adapter, 0, sizeof(ADAPTER));
    WriteUlongUnlocked(&Adapter->CurrentLookahead, 1508);
    Adapter->MaxMulticastList = 32;
    Adapter->MiniportHandle = MiniportAdapterHandle;

    Status = ReadRegistryConfiguration(Adapter, WrapperConfigurationContext);
    if (Status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(Adapter, sizeof(ADAPTER), 0);
        return Status;
    }
    // Only 0 (interrupt) and 1 (polled) are defined; any other value asks
    // for polling, so that the adapter always services its events.
    if (Adapter->PollInDriver > 1) Adapter->PollInDriver = 1;

    NdisMSetAttributesEx(MiniportAdapterHandle, Adapter, 0,
                         NDIS_ATTRIBUTE_DESERIALIZE | NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND, NdisInterfaceIsa);

    PVOID PortBase = NULL;
    Status = NdisMRegisterIoPortRange(&PortBase, MiniportAdapterHandle, Adapter->IoBaseAddress, 64);
    if (Status != NDIS_STATUS_SUCCESS) {
        LogError(MiniportAdapterHandle, NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS);
        NdisFreeMemory(Adapter, sizeof(ADAPTER), 0);
        return Status;
    }
    Adapter->IoBase = (ULONG)(ULONG_PTR)PortBase;

    Status = CardInitialize(Adapter);
    if (Status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(Adapter, sizeof(ADAPTER), 0);
        return Status;
    }
    // From here the link monitor's ticks act (see LinkMonitorTick).
    NdisAcquireSpinLock(&Adapter->Lock);
    Adapter->InitializationDone = 1;
    NdisReleaseSpinLock(&Adapter->Lock);

    NdisMRegisterAdapterShutdownHandler(MiniportAdapterHandle, Adapter, MiniportShutdown);

    if (Adapter->PollInDriver == 1) {
        for (int Timer = 0; Timer < POLL_TIMER_COUNT; Timer++) {
            NdisMInitializeTimer(&Adapter->PollTimers[Timer], MiniportAdapterHandle, PollTimerCallback, Adapter);
        }
        // Their phases lie 20 microseconds apart.
        for (int Timer = 0; Timer < POLL_TIMER_COUNT; Timer++) {
            NdisMSetPeriodicTimer(&Adapter->PollTimers[Timer], 1);
            KeStallExecutionProcessor(20);
        }
    }
    return NDIS_STATUS_SUCCESS;
}
