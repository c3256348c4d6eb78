// Where the controller's two halves meet. The host interface (HostInterface:
// ports, commands, records, frame memory, events) tells the radio MAC
// (RadioMac: the station on the air) what the host commanded through
// MacHooks; the radio MAC reaches records, frame memory and the host's event
// queues only through MacServices. Nothing else passes between them.
#ifndef MIREL_CARD_MAC_INTERFACE_H
#define MIREL_CARD_MAC_INTERFACE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/config.h"

namespace card {

// The host interface's calls into the radio MAC, made while it executes a
// command. Result codes are those of REG_STATUS (result::).
class MacHooks {
  public:
    // CMD_INIT reset the firmware: the records hold their defaults again.
    virtual void OnInit() = 0;
    // CMD_ENABLE (true) or CMD_DISABLE (false) changed the port.
    virtual void OnPortEnabled(bool enabled) = 0;
    // CMD_MONITOR switched the raw-frame monitor mode.
    virtual void OnMonitorMode(bool on) = 0;
    // CMD_TRANSMIT of the transmit buffer `fid`; with `reclaim` the buffer
    // comes back with EV_ALLOC.
    virtual std::uint16_t OnTransmit(std::uint16_t fid, bool reclaim) = 0;
    // CMD_INQUIRE of an information type.
    virtual std::uint16_t OnInquire(std::uint16_t type) = 0;
    // CMD_ACCESS_WRITE stored a record the host wrote.
    virtual std::uint16_t OnRecordWritten(std::uint16_t rid) = 0;
    // CMD_ACCESS is about to take its image of a record.
    virtual void OnRecordAccess(std::uint16_t rid) = 0;

  protected:
    ~MacHooks() = default;
};

// The host interface's services to the radio MAC.
class MacServices {
  public:
    // Runs `fn` after `delay`, as firmware work: CMD_INIT drops it.
    virtual void ScheduleFirmwareEvent(Micros delay, std::function<void()> fn) = 0;

    // The state the host set by command, and whether the card is still there.
    virtual bool PortEnabled() const = 0;
    virtual bool InMonitorMode() const = 0;
    virtual bool Removed() const = 0;

    // Records as the firmware holds them (length word, identifier, data
    // words); null when there is no such record. StoreRecord is the
    // firmware's own update, not a host write.
    virtual const std::vector<std::uint16_t>* FindRecord(std::uint16_t rid) const = 0;
    virtual void StoreRecord(std::uint16_t rid, std::vector<std::uint16_t> words) = 0;
    // The station address the MAC uses now (RID_MAC_ADDRESS as last written).
    virtual MacAddress StationAddress() const = 0;

    // Frame memory: a new buffer and its identifier, and a buffer's bytes
    // (null when there is no such buffer).
    virtual std::uint16_t AllocateFrame(std::vector<std::uint8_t> bytes, bool tx_buffer) = 0;
    virtual const std::vector<std::uint8_t>* FrameBytes(std::uint16_t fid) const = 0;

    // Events for the host, each in line behind the others of its kind.
    virtual void QueueReceivedFrame(std::uint16_t fid) = 0;           // EV_RX
    virtual void QueueTxCompletion(std::uint16_t fid, bool ok) = 0;   // EV_TX or EV_TX_EXC
    virtual void QueueAllocEvent(std::uint16_t fid) = 0;              // EV_ALLOC
    virtual void QueueInfoFrame(const std::vector<std::uint16_t>& words) = 0;  // EV_INFO

    // The transmission faults a test set: TakeTransmitFailure uses up one of
    // the transmissions that are to fail.
    virtual bool TakeTransmitFailure() = 0;
    virtual bool HoldTransmissions() const = 0;
    virtual bool HoldTxStatus() const = 0;

    // Misuse of the register protocol that the radio side notices.
    virtual void ProtocolError(std::string what) = 0;

  protected:
    ~MacServices() = default;
};

}  // namespace card

#endif  // MIREL_CARD_MAC_INTERFACE_H
