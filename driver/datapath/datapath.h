// Data path: interrupt service and event dispatch, transmit, receive and the
// host WEP engine.
#ifndef MIREL_DRIVER_DATAPATH_DATAPATH_H
#define MIREL_DRIVER_DATAPATH_DATAPATH_H

#include "driver/mirelnd.h"

// --- host WEP engine -------------------------------------------------------------------

// Which slot the transmit key comes from (the two selection rows).
#define WEP_SELECT_DEFAULT 0   // initialization, OID_PRIV_DEFAULT_KEY_ID
#define WEP_SELECT_ADD_WEP 1   // OID_802_11_ADD_WEP for the transmit key

BOOLEAN WepOn(PADAPTER Adapter);
VOID WepInit(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID WepRekey(PADAPTER Adapter, ULONG Selection) REQUIRES(Adapter->Lock);
VOID WepIvStep(PADAPTER Adapter) REQUIRES(Adapter->Lock);
ULONG WepIcv(PADAPTER Adapter, const UCHAR* Data, USHORT Length);
VOID XorTxKeystream(PADAPTER Adapter, PUCHAR Data, USHORT Length) REQUIRES(Adapter->Lock);
VOID XorRxKeystream(PADAPTER Adapter, PUCHAR Data, USHORT Length) REQUIRES(Adapter->Lock);
BOOLEAN WepDecrypt(PADAPTER Adapter, PUCHAR Data, USHORT DataLength) REQUIRES(Adapter->Lock);
VOID Rc4KeySchedule(PADAPTER Adapter, const UCHAR* Seed, ULONG SeedLength) REQUIRES(Adapter->Lock);
VOID Rc4Keystream(PADAPTER Adapter, PUCHAR Destination) REQUIRES(Adapter->Lock);
VOID CrcBuildTable(PADAPTER Adapter);
ULONG CrcUpdate(PADAPTER Adapter, ULONG Crc, const UCHAR* Data, USHORT Length);
ULONG CrcFinish(ULONG Crc);

// --- transmit -------------------------------------------------------------------------

#define TX_CONTROL 0x0006
#define TX_CONTROL_EAPOL 0x0086
#define ETHERTYPE_EAPOL 0x888E
#define ETHERTYPE_IPX 0x8137
#define ETHERTYPE_AARP 0x80F3
#define ETHERTYPE_VENDOR 0x81AE

extern const UCHAR SnapBridgeTunnel[8];
extern const UCHAR SnapRfc1042[8];
extern const UCHAR SnapVendorTx[8];
extern const UCHAR SnapVendorRx[8];

USHORT SendNextQueued(PADAPTER Adapter) REQUIRES(Adapter->Lock);
USHORT TransmitFrame(PADAPTER Adapter, const UCHAR* Frame, USHORT Length) REQUIRES(Adapter->Lock);
VOID RecycleTxBuffers(PADAPTER Adapter, USHORT FrameId) REQUIRES(Adapter->Lock);
BOOLEAN TxFreeListEmpty(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID InitializeTxLists(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID TxFreeListAppend(PADAPTER Adapter, PTX_BUFFER_ENTRY Entry) REQUIRES(Adapter->Lock);
PNDIS_PACKET PacketLink(PNDIS_PACKET Packet);
VOID SetPacketLink(PNDIS_PACKET Packet, PNDIS_PACKET Next);
PNDIS_PACKET SendQueuePop(PADAPTER Adapter) REQUIRES(Adapter->Lock);
PNDIS_PACKET SendDonePop(PADAPTER Adapter) REQUIRES(Adapter->Lock);
VOID SendDoneAppend(PADAPTER Adapter, PNDIS_PACKET Packet) REQUIRES(Adapter->Lock);
// Empties both send queues: the waiting packets (counted as send errors) and
// the packets the controller already took, each as a chain in queue order.
// Called with Lock held by MiniportHalt, without it by MiniportShutdown.
VOID TakeSendPackets(PADAPTER Adapter, PNDIS_PACKET* Waiting, PNDIS_PACKET* Taken) REQUIRES(Adapter->Lock);
// Hands one packet back to NDIS; called without Lock, as NDIS may call into
// the driver from the completion.
VOID CompletePacket(PADAPTER Adapter, PNDIS_PACKET Packet, NDIS_STATUS Status) EXCLUDES(Adapter->Lock);
// Completes a chain from TakeSendPackets; called without Lock (halt, shutdown).
VOID CompletePacketChain(PADAPTER Adapter, PNDIS_PACKET Packet, NDIS_STATUS Status) EXCLUDES(Adapter->Lock);

// --- receive -------------------------------------------------------------------------

USHORT ReceiveFrame(PADAPTER Adapter, PUSHORT Length) REQUIRES(Adapter->Lock);
VOID IndicateReceivedFrame(PADAPTER Adapter, USHORT Length) REQUIRES(Adapter->Lock);

#endif  // MIREL_DRIVER_DATAPATH_DATAPATH_H
