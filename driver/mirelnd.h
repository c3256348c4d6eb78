// mirelnd - NDIS 4.0 miniport driver for the 11 Mbit/s 802.11b PC Card.
//
// This header declares the Adapter record, the one structure that holds all
// per-card state, and the miniport handlers NDIS calls. The record's fields
// stand in a fixed order, grouped by the subsystem that owns them; zero is the
// initial value of every field (MiniportInitialize zero-fills the record),
// including the spin lock `Lock`.
#ifndef MIREL_DRIVER_MIRELND_H
#define MIREL_DRIVER_MIRELND_H

#include "platform/checked_copy.h"
#include "platform/hal.h"
#include "platform/ndis.h"
#include "platform/unlocked.h"

// --- sizes -------------------------------------------------------------------------
#define POLL_TIMER_COUNT 50
#define TX_BUFFER_COUNT 3
#define TX_BUFFER_SIZE 1660          // bytes of one controller transmit buffer
#define RX_BUFFER_SIZE 1660          // RxBuffer and the fragment work buffer
#define FRAME_DESCRIPTOR_SIZE 60     // controller descriptor in front of every frame
#define TX_STAGING_SIZE 3000
#define MAX_ETHERNET_FRAME 1514      // the largest frame NDIS may hand the driver
#define ETHERNET_HEADER_SIZE 14      // destination, source, type or length
#define KEYSTREAM_LENGTH 2348
#define NAME_FIELD_SIZE 33           // up to 32 characters and a NUL
#define WEP_KEY_SLOTS 4
#define WEP_KEY_SLOT_SIZE 40
#define VENDOR_DESCRIPTION_SIZE 128
#define MULTICAST_LIST_MAX 32
#define AUX_READ_BUFFER_SIZE 1024
#define DOWNLOAD_BUFFER_SIZE 8192
#define DOWNLOAD_BUFFER_WORDS (DOWNLOAD_BUFFER_SIZE / 2)
#define TALLIES_BLOCK_SIZE 84
#define SCAN_RESULT_BLOCK_SIZE 1000
#define BSS_LIST_SLOTS 20
#define INFO_WORK_BUFFER_SIZE 2000
#define MONITOR_FILTER_SIZE 13
#define VENDOR_USER_DATA_SIZE 44
#define LINK_MONITOR_PERIOD_MS 1000
// MiniportHalt waits at most this many times this long for the timer
// callbacks still in progress on other processors.
#define HALT_CALLBACK_WAITS 3000
#define HALT_CALLBACK_WAIT_US 1000

// Pool tag of the Adapter record: the characters M, R, N, D in memory order.
#define MIREL_POOL_TAG ((ULONG)('M' | ('R' << 8) | ('N' << 16) | ((ULONG)'D' << 24)))

// Scan states
#define SCAN_IDLE 0
#define SCAN_SURVEY 1
#define SCAN_STARTED 2
#define SCAN_EMPTY_SSID 3

// --- transmit buffer lists ----------------------------------------------------------
// Circular doubly linked lists with a head node; an entry's link comes first.
typedef struct _TX_LIST_ENTRY {
    struct _TX_LIST_ENTRY* Flink;
    struct _TX_LIST_ENTRY* Blink;
} TX_LIST_ENTRY, *PTX_LIST_ENTRY;

typedef struct _TX_BUFFER_ENTRY {
    TX_LIST_ENTRY Link;
    USHORT FrameId;
} TX_BUFFER_ENTRY, *PTX_BUFFER_ENTRY;

// The BSS list as OID_802_11_BSSID_LIST answers it: a count and 20 slots.
typedef struct _MIREL_BSS_LIST {
    ULONG NumberOfItems;
    NDIS_WLAN_BSSID Bssid[BSS_LIST_SLOTS];
} MIREL_BSS_LIST;

// --- the Adapter record ---------------------------------------------------------------
// Who may touch a field, and how. Every field is of one of four kinds, named
// in the comment of its group:
//
//  - fixed: set at initialization, only read afterwards. No lock.
//  - requests only: touched by OID requests (and by initialization and
//    CardRestart, which only OID requests call). NDIS hands the adapter one
//    request at a time, so no two of these accesses ever meet. No lock.
//  - guarded: GUARDED_BY(Lock). Read and written only with Lock held, which
//    clang checks; the few places that need not hold it (initialization,
//    halt, shutdown, the ISR and the interrupt mask handlers) say so with a
//    LOCK_NOT_NEEDED_... escape.
//    Multi-byte values another context reads (names, addresses, keys, the
//    filter) are guarded even where a request writes them: longer than one
//    store, they could otherwise be read half old and half new.
//  - shared: SHARED_WITHOUT_LOCK. A value of at most 32 bits (or a pointer)
//    that one context reads or writes without Lock while another may touch
//    it: settings that requests change and the data path reads, counters the
//    event loop advances and queries read, the link flags. Every access,
//    with or without Lock, goes through the ...Unlocked helpers of
//    platform/unlocked.h, which clang checks too.
typedef struct _ADAPTER {
    // fixed, except PacketFilter: requests only
    NDIS_HANDLE MiniportHandle;
    NDIS_MINIPORT_INTERRUPT Interrupt;
    ULONG IoBase;
    ULONG PacketFilter;
    NDIS_MINIPORT_TIMER PollTimers[POLL_TIMER_COUNT];

    // registry configuration. Fixed: IoBaseAddress, InterruptNumber,
    // StationName. Guarded: Essid, which the link monitor writes to the
    // controller and the event loop copies in ad-hoc mode; CurrentSsid and
    // OwnSsid, which both read from the controller; CurrentAddress, which the
    // event loop puts into vendor frames; the key index and the keys, with
    // which the data path encrypts and decrypts. Requests only: the saved
    // network of a site survey, the factory address and the radio settings
    // the configuration push takes. Shared: CurrentChannel (the event loop
    // writes it), NetworkMode and WepReq (requests write them, the event loop,
    // the link monitor and the send path read them).
    ULONG IoBaseAddress;
    ULONG InterruptNumber;
    UCHAR Essid[NAME_FIELD_SIZE] GUARDED_BY(Lock);
    UCHAR EssidLength GUARDED_BY(Lock);
    UCHAR CurrentSsid[NAME_FIELD_SIZE] GUARDED_BY(Lock);
    UCHAR CurrentSsidLength GUARDED_BY(Lock);
    UCHAR OwnSsid[NAME_FIELD_SIZE] GUARDED_BY(Lock);
    UCHAR OwnSsidLength GUARDED_BY(Lock);
    UCHAR SavedEssid[NAME_FIELD_SIZE];
    UCHAR SavedEssidLength;
    UCHAR SavedNetworkMode;
    UCHAR StationName[NAME_FIELD_SIZE];
    UCHAR StationNameLength;
    UCHAR PermanentAddress[6];
    UCHAR CurrentAddress[6] GUARDED_BY(Lock);
    ULONG MediumReservation;
    ULONG TransmitRate;
    ULONG Channel;
    ULONG CurrentChannel SHARED_WITHOUT_LOCK;
    USHORT ChannelMask;
    ULONG Fd11Code;
    ULONG PSMode;
    ULONG PSLevel;
    ULONG NetworkMode SHARED_WITHOUT_LOCK;
    ULONG APDensity;
    ULONG WepReq SHARED_WITHOUT_LOCK;
    ULONG DefaultKeyId GUARDED_BY(Lock);
    UCHAR DefaultKeysText[WEP_KEY_SLOT_SIZE];  // fixed
    UCHAR WepKeys[WEP_KEY_SLOTS][WEP_KEY_SLOT_SIZE] GUARDED_BY(Lock);

    // host WEP engine: guarded, as the send path, the receive path and the key
    // requests share the RC4 state. Fixed: the CRC table and the three
    // registry switches.
    UCHAR TxIv[4] GUARDED_BY(Lock);
    USHORT FramesSinceIv GUARDED_BY(Lock);
    USHORT IVCount;
    UCHAR TxSeed[16] GUARDED_BY(Lock);
    UCHAR RxSeedCache[16] GUARDED_BY(Lock);
    UCHAR RxSeedCacheLength GUARDED_BY(Lock);  // bytes of RxSeedCache that make up the cached seed
    USHORT RxKeystreamLength GUARDED_BY(Lock);  // bytes of RxKeystream made for RxSeedCache so far
    UCHAR TxKeystream[KEYSTREAM_LENGTH] GUARDED_BY(Lock);
    UCHAR RxKeystream[KEYSTREAM_LENGTH] GUARDED_BY(Lock);
    ULONG DecryptInDriver;
    ULONG EncryptInDriver;
    ULONG WEPFactor;
    UCHAR Rc4Box[256] GUARDED_BY(Lock);
    USHORT Rc4I GUARDED_BY(Lock);
    USHORT Rc4J GUARDED_BY(Lock);
    ULONG CrcTable[256];
    // CrcTable extended to four bytes at a step: CrcSlices[k][n] is the CRC
    // register of byte n followed by k zero bytes. Built with CrcTable.
    ULONG CrcSlices[4][256];

    ULONG AuthenticationType;  // requests only
    UCHAR CurrentBssid[6] GUARDED_BY(Lock);  // the event loop writes it
    ULONG CurrentLookahead SHARED_WITHOUT_LOCK;  // a request sets it, the event loop reads it
    UCHAR MaxMulticastList;  // fixed

    // transmit staging: the gathered Ethernet frame, then the descriptor and
    // data as they go to the controller. Guarded.
    UCHAR TxStagingBuffer[TX_STAGING_SIZE] GUARDED_BY(Lock);
    alignas(4) UCHAR TxFrameBuffer[TX_BUFFER_SIZE] GUARDED_BY(Lock);

    // receive indication: shared. The receive path sets them under Lock;
    // the indication reads them after releasing it, and MiniportTransferData,
    // called by a protocol during or after the indication, under it.
    PUCHAR LookaheadPtr SHARED_WITHOUT_LOCK;
    USHORT IndicatedLength SHARED_WITHOUT_LOCK;

    USHORT MulticastCount;  // requests only
    UCHAR MulticastList[MULTICAST_LIST_MAX][6];

    USHORT PendingEvents GUARDED_BY(Lock);  // the event loop's
    // Set while a run of the event loop is in it, also while it has released
    // Lock around an indication or a completion; a second run (another poll
    // timer) that finds it set leaves at once. Guarded.
    UCHAR EventLoopActive GUARDED_BY(Lock);
    // filled from controller memory and copied out, both under Lock
    alignas(4) UCHAR AuxReadBuffer[AUX_READ_BUFFER_SIZE] GUARDED_BY(Lock);
    USHORT DownloadBufPage;  // requests only, as the rest of the download state
    USHORT DownloadBufOffset;
    USHORT DownloadBufLength;

    USHORT LinkState SHARED_WITHOUT_LOCK;  // as the other link fields
    ULONG MediaDisconnected SHARED_WITHOUT_LOCK;

    // counters: shared. The event loop and the send path advance them under
    // Lock; queries and the link monitor read them without it.
    ULONG FramesSentOk SHARED_WITHOUT_LOCK;
    ULONG BytesSent SHARED_WITHOUT_LOCK;
    ULONG SendErrors SHARED_WITHOUT_LOCK;
    ULONG FramesReceivedOk SHARED_WITHOUT_LOCK;
    ULONG BytesReceived SHARED_WITHOUT_LOCK;
    ULONG ReceiveErrors SHARED_WITHOUT_LOCK;

    // the information frames: the event loop fills them, queries copy them
    alignas(4) UCHAR TalliesBlock[TALLIES_BLOCK_SIZE] GUARDED_BY(Lock);
    alignas(4) UCHAR ScanResultBlock[SCAN_RESULT_BLOCK_SIZE] GUARDED_BY(Lock);
    alignas(4) UCHAR InfoWorkBuffer[INFO_WORK_BUFFER_SIZE] GUARDED_BY(Lock);

    UCHAR MonitorMode SHARED_WITHOUT_LOCK;  // the monitor requests write it without Lock

    // firmware download: requests only (HwDownloadBlock reads it under Lock,
    // because it drives the controller). Shared: DownloadInProgress, which
    // every command wait reads.
    UCHAR DownloadFailed;
    UCHAR DownloadInProgress SHARED_WITHOUT_LOCK;
    UCHAR DownloadBuffer[DOWNLOAD_BUFFER_SIZE];
    ULONG DownloadAddress;
    USHORT DownloadWordCount;

    // Written by the configuration push. IdentityFd02 is requests only;
    // IdentityFd20 tells newer firmware from older and is read by the link
    // monitor without Lock: shared, word by word.
    USHORT IdentityFd02[3];
    USHORT IdentityFd20[3] SHARED_WITHOUT_LOCK;

    ULONG ShortPreamble;  // requests only
    ULONG FragThresh;     // requests only
    ULONG PollInDriver;   // fixed

    // send queue: packets linked through MiniportReserved. Guarded.
    UCHAR SendQueueDrained GUARDED_BY(Lock);
    PNDIS_PACKET SendQueueHead GUARDED_BY(Lock);
    PNDIS_PACKET SendQueueTail GUARDED_BY(Lock);
    ULONG SendQueueCount GUARDED_BY(Lock);
    PNDIS_PACKET SendDoneHead GUARDED_BY(Lock);
    PNDIS_PACKET SendDoneTail GUARDED_BY(Lock);

    NDIS_SPIN_LOCK Lock;

    UCHAR VendorDescription[VENDOR_DESCRIPTION_SIZE];  // fixed

    // vendor management protocol; the information fields stand in this order
    // and are followed directly by VendorInfoReceived and MonitorFilter.
    // Guarded: the receive path fills them, the send path reads VendorEncap,
    // the event loop reads the monitor filter.
    UCHAR VendorEncap GUARDED_BY(Lock);
    UCHAR VendorString1[32] GUARDED_BY(Lock);
    UCHAR VendorString2[32] GUARDED_BY(Lock);
    UCHAR VendorString3[128] GUARDED_BY(Lock);
    UCHAR VendorByte4 GUARDED_BY(Lock);
    UCHAR VendorByte5 GUARDED_BY(Lock);
    UCHAR VendorByte6 GUARDED_BY(Lock);
    UCHAR VendorByte7 GUARDED_BY(Lock);
    UCHAR VendorByte8 GUARDED_BY(Lock);
    UCHAR VendorByte9 GUARDED_BY(Lock);
    UCHAR VendorBytes10[4] GUARDED_BY(Lock);
    UCHAR VendorInfoReceived GUARDED_BY(Lock);
    UCHAR MonitorFilter[MONITOR_FILTER_SIZE] GUARDED_BY(Lock);

    // receive: guarded. The indication hands NDIS pointers into RxHeader and
    // RxBuffer, read without Lock while it lasts; MiniportTransferData copies
    // from RxBuffer under it (see RxFrameNumber).
    alignas(4) UCHAR RxBuffer[RX_BUFFER_SIZE] GUARDED_BY(Lock);
    UCHAR RxHeader[14] GUARDED_BY(Lock);

    MIREL_BSS_LIST BssList GUARDED_BY(Lock);

    // link monitor state: shared. The link monitor changes it without Lock,
    // the event loop, CardRestart and requests with it or without it.
    USHORT LinkLossTicks SHARED_WITHOUT_LOCK;
    USHORT PortStatus SHARED_WITHOUT_LOCK;
    UCHAR VendorUserData[VENDOR_USER_DATA_SIZE];  // requests only
    USHORT ScanState SHARED_WITHOUT_LOCK;
    USHORT EapolState SHARED_WITHOUT_LOCK;  // the data path writes it, ADD_WEP reads it
    UCHAR CardRemoved SHARED_WITHOUT_LOCK;  // the ISR raises it
    UCHAR WinXP;           // requests only
    UCHAR RestartPending;  // requests only
    NDIS_MINIPORT_TIMER LinkMonitorTimer;
    ULONG TickCount SHARED_WITHOUT_LOCK;
    ULONG RadioDisable;  // fixed
    USHORT UserCommand[4];  // requests only

    // throughput samples: shared, like the counters they are taken from
    ULONG TxThroughput SHARED_WITHOUT_LOCK;
    ULONG RxThroughput SHARED_WITHOUT_LOCK;
    ULONG TxBytesAtSample SHARED_WITHOUT_LOCK;
    ULONG RxBytesAtSample SHARED_WITHOUT_LOCK;

    ULONG TxInFlight GUARDED_BY(Lock);
    // Shared: the timer callbacks (link monitor, poll timers) in progress,
    // counted up and down by each as one indivisible step; MiniportHalt
    // waits until none is left before it gives the Adapter back.
    UCHAR TimerCallbacks SHARED_WITHOUT_LOCK;
    // Set once MiniportInitialize has no more controller work to do; a tick
    // of the link monitor that comes before (a controller slow to hand out
    // its transmit buffers keeps initialization busy for seconds) does
    // nothing. Guarded, so that the tick also sees what initialization wrote.
    UCHAR InitializationDone GUARDED_BY(Lock);
    // Shared: counted up and down by the event loop around an indication,
    // without Lock, possibly by two poll timers at once; read by the send path.
    UCHAR RxIndicating SHARED_WITHOUT_LOCK;

    // transmit buffers in controller memory. Guarded.
    TX_LIST_ENTRY TxBusyList GUARDED_BY(Lock);
    TX_LIST_ENTRY TxFreeList GUARDED_BY(Lock);
    TX_BUFFER_ENTRY TxBufferEntries[TX_BUFFER_COUNT] GUARDED_BY(Lock);
    USHORT TxFreeCount GUARDED_BY(Lock);
    USHORT SpareTxFid GUARDED_BY(Lock);
    UCHAR SpareTxFree GUARDED_BY(Lock);

    UCHAR ScanRequestCount;  // requests only

    // receive fragment state: the encapsulation of the last frame or first
    // fragment, and the host-decrypted frame being collected in RxBuffer
    // (each adapter collects its own). Guarded.
    USHORT RxSnapKind GUARDED_BY(Lock);
    UCHAR ReassemblyActive GUARDED_BY(Lock);        // 1 while a fragmented frame is being collected
    USHORT ReassemblyOffset GUARDED_BY(Lock);       // bytes collected so far, from LookaheadPtr
    USHORT ReassemblySequence GUARDED_BY(Lock);     // its sequence number
    UCHAR ReassemblyNextFragment GUARDED_BY(Lock);  // the only fragment number that may follow
    UCHAR ReassemblySender[6] GUARDED_BY(Lock);     // its transmitter address
    alignas(4) UCHAR RxFragmentBuffer[RX_BUFFER_SIZE] GUARDED_BY(Lock);

    // how long a stuck controller is given before the driver lets go: runs of
    // the event loop in a row that could not read the pending information
    // frame, and attempts in a row to hand the packet at the head of the send
    // queue to the controller. Guarded.
    UCHAR InfoReadFailedRuns GUARDED_BY(Lock);
    UCHAR TxHeadAttempts GUARDED_BY(Lock);
    // the frame in RxBuffer: counted up each time the receive path starts
    // reading a frame into it, and handed to NDIS as the receive context of
    // that frame's indication. MiniportTransferData copies only while its
    // context still names the frame in RxBuffer, so a protocol transferring
    // after its indication returned never gets a mix of two frames.
    ULONG RxFrameNumber GUARDED_BY(Lock);
} ADAPTER, *PADAPTER;

// Buffers marked alignas(4) are filled and read as 16-bit controller words.

// The vendor information answer reads these fields as one run of bytes.
static_assert(offsetof(ADAPTER, VendorInfoReceived) == offsetof(ADAPTER, VendorString1) + 202,
              "vendor information fields are contiguous");
static_assert(offsetof(ADAPTER, MonitorFilter) == offsetof(ADAPTER, VendorInfoReceived) + 1,
              "MonitorFilter follows VendorInfoReceived");
static_assert(sizeof(((ADAPTER*)0)->BssList) == 4 + BSS_LIST_SLOTS * 104, "BSS list layout");

// --- entry point and miniport handlers ---------------------------------------------------
extern "C" NTSTATUS NDIS_API DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NDIS_STATUS NDIS_API MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                        PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                        NDIS_HANDLE MiniportAdapterHandle,
                                        NDIS_HANDLE WrapperConfigurationContext);
VOID NDIS_API MiniportHalt(NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportShutdown(PVOID ShutdownContext);
NDIS_STATUS NDIS_API MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                          NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NDIS_API MiniportSendPackets(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                  UINT NumberOfPackets);
NDIS_STATUS NDIS_API MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                          NDIS_HANDLE MiniportAdapterContext,
                                          NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                          UINT BytesToTransfer);
NDIS_STATUS NDIS_API MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                              PVOID InformationBuffer, ULONG InformationBufferLength,
                                              PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS NDIS_API MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                            PVOID InformationBuffer, ULONG InformationBufferLength,
                                            PULONG BytesRead, PULONG BytesNeeded);
VOID NDIS_API LinkMonitorTick(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                              PVOID SystemSpecific3);
VOID NDIS_API PollTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                PVOID SystemSpecific3);

#endif  // MIREL_DRIVER_MIRELND_H
