// Network management: information frames from the controller, the BSS list
// and the site survey, and the vendor management protocol.
#ifndef MIREL_DRIVER_NETMGMT_NETMGMT_H
#define MIREL_DRIVER_NETMGMT_NETMGMT_H

#include "driver/mirelnd.h"

#define SCAN_ENTRY_SIZE 62
#define HOST_SCAN_ENTRY_SIZE 64
#define SCAN_ENTRIES_OFFSET 8
#define BSS_LIST_VISIBLE 19

// Tells NDIS that the medium is connected or disconnected, with the
// completion that follows every indication. DISPATCH_LEVEL, called without
// Lock.
VOID IndicateMediaStatus(PADAPTER Adapter, NDIS_STATUS Status) EXCLUDES(Adapter->Lock);
USHORT HandleInfoFrame(PADAPTER Adapter, USHORT FrameId) REQUIRES(Adapter->Lock);
BOOLEAN ConvertHostScanResults(PADAPTER Adapter, const UCHAR* Frame) REQUIRES(Adapter->Lock);
VOID BuildBssListFromScan(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID UpdateBssList(PADAPTER Adapter, const NDIS_WLAN_BSSID* Slot) REQUIRES(Adapter->Lock);
VOID StartAnySurvey(PADAPTER Adapter) REQUIRES(Adapter->Lock);

BOOLEAN SendVendorRequest(PADAPTER Adapter) REQUIRES(Adapter->Lock);
BOOLEAN SendVendorReport(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID ParseVendorFrame(PADAPTER Adapter, const UCHAR* Body, USHORT BodyLength) REQUIRES(Adapter->Lock);

#endif  // MIREL_DRIVER_NETMGMT_NETMGMT_H
