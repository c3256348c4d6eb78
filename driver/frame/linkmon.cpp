// The link monitor: once a second it samples throughput, ends an empty-SSID
// scan, turns the controller's link status into media connect and disconnect
// indications (a lost link after three ticks of grace), and repeats survey
// scans on firmware that takes scan requests.
#include "driver/frame/frame.h"
#include "driver/hw/hw.h"
#include "driver/netmgmt/netmgmt.h"

// Link status codes 1, 3 and 5 mean connected. Any level, no lock.
static BOOLEAN PortConnected(USHORT PortStatus) { return PortStatus == 1 || PortStatus == 3 || PortStatus == 5; }

// Puts the configured name back after a scan with an empty desired SSID.
// DISPATCH_LEVEL, from the link monitor; takes Lock itself around the
// controller access and makes no NDIS call.
static VOID RestoreDesiredSsid(PADAPTER Adapter) EXCLUDES(Adapter->Lock) {
    NdisAcquireSpinLock(&Adapter->Lock);
    HwInquire(Adapter, INFO_TYPE_SCAN);
    if (ReadUlongUnlocked(&Adapter->NetworkMode) == 1) {
        WriteUshortUnlocked(&Adapter->LinkState, 0);
        WriteUshortUnlocked(&Adapter->PortStatus, 0);
        WriteUlongUnlocked(&Adapter->MediaDisconnected, 1);
    }
    HwDisablePort(Adapter);
    HwSetDesiredSsid(Adapter);
    HwEnablePort(Adapter);
    HwGetRecordName(Adapter, RID_OWN_SSID, Adapter->OwnSsid, &Adapter->OwnSsidLength);
    WriteUshortUnlocked(&Adapter->ScanState, SCAN_IDLE);
    NdisReleaseSpinLock(&Adapter->Lock);
}

// One tick of the link monitor: throughput samples, the end of an empty-SSID
// scan, media connect and disconnect, survey scans on newer firmware.
// DISPATCH_LEVEL, from LinkMonitorTick, without Lock; takes it only around
// controller access and indicates the media status without it. The link fields
// and counters are read and written without Lock, each as a whole.
static VOID LinkMonitorWork(PADAPTER Adapter) EXCLUDES(Adapter->Lock) {
    ULONG Tick = ReadUlongUnlocked(&Adapter->TickCount) + 1;
    WriteUlongUnlocked(&Adapter->TickCount, Tick);

    if (Tick % 3 == 0) {
        // Unsigned differences survive a counter that wrapped around.
        ULONG Sent = ReadUlongUnlocked(&Adapter->BytesSent);
        WriteUlongUnlocked(&Adapter->TxThroughput, (Sent - ReadUlongUnlocked(&Adapter->TxBytesAtSample)) / 5 / 1024);
        WriteUlongUnlocked(&Adapter->TxBytesAtSample, Sent);
        ULONG Received = ReadUlongUnlocked(&Adapter->BytesReceived);
        WriteUlongUnlocked(&Adapter->RxThroughput,
                           (Received - ReadUlongUnlocked(&Adapter->RxBytesAtSample)) / 5 / 1024);
        WriteUlongUnlocked(&Adapter->RxBytesAtSample, Received);
    }

    if (ReadUshortUnlocked(&Adapter->ScanState) == SCAN_EMPTY_SSID) {
        if ((Tick < 3 && PortConnected(ReadUshortUnlocked(&Adapter->PortStatus))) || Tick == 3) {
            RestoreDesiredSsid(Adapter);
        }
    }

    USHORT ScanState = ReadUshortUnlocked(&Adapter->ScanState);
    if (ScanState != SCAN_SURVEY && ScanState != SCAN_EMPTY_SSID) {
        USHORT LinkState;
        if (PortConnected(ReadUshortUnlocked(&Adapter->PortStatus))) {
            WriteUshortUnlocked(&Adapter->LinkLossTicks, 0);
            LinkState = 1;
            WriteUshortUnlocked(&Adapter->LinkState, LinkState);
        } else {
            USHORT Ticks = (USHORT)(ReadUshortUnlocked(&Adapter->LinkLossTicks) + 1);
            WriteUshortUnlocked(&Adapter->LinkLossTicks, Ticks);
            if (Ticks > 3) WriteUshortUnlocked(&Adapter->LinkState, 2);
            LinkState = ReadUshortUnlocked(&Adapter->LinkState);
        }
        ULONG Disconnected = ReadUlongUnlocked(&Adapter->MediaDisconnected);
        if (Disconnected == 0 && LinkState != 1) {
            WriteUlongUnlocked(&Adapter->MediaDisconnected, 1);
            IndicateMediaStatus(Adapter, NDIS_STATUS_MEDIA_DISCONNECT);
        } else if (Disconnected == 1 && LinkState == 1) {
            WriteUlongUnlocked(&Adapter->MediaDisconnected, 0);
            IndicateMediaStatus(Adapter, NDIS_STATUS_MEDIA_CONNECT);
        }
    }

    if (ReadUshortUnlocked(&Adapter->ScanState) == SCAN_SURVEY && HwNewerFirmware(Adapter)) {
        NdisAcquireSpinLock(&Adapter->Lock);
        HwRequestScan(Adapter);
        NdisReleaseSpinLock(&Adapter->Lock);
    }
}

// The link monitor's timer function, once a second: one tick's work once
// initialization is done, counted in progress so that MiniportHalt does not
// free the Adapter under it. Timer function at DISPATCH_LEVEL, called without
// Lock; takes it to see whether initialization is done.
VOID NDIS_API LinkMonitorTick(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                              PVOID SystemSpecific3) {
    (void)SystemSpecific1;
    (void)SystemSpecific2;
    (void)SystemSpecific3;
    PADAPTER Adapter = (PADAPTER)FunctionContext;
    InterlockedIncrementUchar(&Adapter->TimerCallbacks);
    NdisAcquireSpinLock(&Adapter->Lock);
    BOOLEAN Ready = Adapter->InitializationDone == 1;
    NdisReleaseSpinLock(&Adapter->Lock);
    // A tick inside initialization neither counts nor acts: its commands
    // would interleave with those of initialization, which runs without
    // Lock. The ticks are counted from the first one after it.
    if (Ready) LinkMonitorWork(Adapter);
    InterlockedDecrementUchar(&Adapter->TimerCallbacks);
}
