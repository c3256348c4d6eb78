// card/ - the register-level model of the 802.11b MAC controller on the PC
// Card. It may include sim/ (the clock, the bus interface) and air/ (the
// medium its radio sits on), nothing else of the project.
//
// The host reaches the controller only through 16-bit port reads and writes
// on its 64-byte window. Commands, buffer access paths and the auxiliary port
// take virtual time (set in Timing) and report through the event status
// register, exactly as a driver has to expect from the silicon. Every port
// access is kept in a trace with its virtual time so that tests can assert
// register sequences, and misuse of the register protocol (a data access
// while a path is busy, a command written while one is running, a write
// beyond a buffer, a record read a second time from the image of one
// CMD_ACCESS) is recorded as a protocol error instead of being silently
// absorbed.
//
// The model has two halves, joined only by the hooks and services of
// card/mac_interface.h:
//   - HostInterface (card/host_interface.h): registers, commands, records,
//     frame memory and buffer access paths, the auxiliary port, event queues,
//     faults, trace and protocol errors;
//   - RadioMac (card/radio_mac.h): the station on the air - joining,
//     scanning, transmit, receive and reassembly, the information frames it
//     raises.
// Controller owns both and is what the bus, the lab and the tests hold: it
// adds no behaviour of its own.
#ifndef MIREL_CARD_CONTROLLER_H
#define MIREL_CARD_CONTROLLER_H

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "air/air.h"
#include "air/ieee80211.h"
#include "card/config.h"
#include "card/host_interface.h"
#include "card/radio_mac.h"
#include "card/registers.h"
#include "sim/io_device.h"
#include "sim/scheduler.h"

namespace card {

class Controller : public sim::IoDevice {
  public:
    explicit Controller(sim::Scheduler& scheduler, ControllerConfig config = {});
    ~Controller() override = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // --- the register window -------------------------------------------------
    std::uint16_t ReadPort(std::uint32_t offset) override { return host_.ReadPort(offset); }
    void WritePort(std::uint32_t offset, std::uint16_t value) override { host_.WritePort(offset, value); }
    bool InterruptAsserted() const override { return host_.InterruptAsserted(); }
    std::optional<std::uint16_t> PeekPort(std::uint32_t offset) const override { return host_.PeekPort(offset); }
    bool PeekLasts(std::uint32_t offset) const override { return host_.PeekLasts(offset); }
    void RepeatRead(std::uint32_t offset, std::uint16_t value) override { host_.RepeatRead(offset, value); }

    // --- observation -----------------------------------------------------------
    const AccessTrace& Trace() const { return host_.Trace(); }
    void ClearTrace() { host_.ClearTrace(); }
    void SetTraceLimit(std::size_t entries) { host_.SetTraceLimit(entries); }
    std::uint64_t TraceDropped() const { return host_.TraceDropped(); }
    const std::vector<CommandRecord>& Commands() const { return host_.Commands(); }
    std::uint64_t CommandCount() const { return host_.CommandCount(); }
    const std::vector<std::string>& ProtocolErrors() const { return host_.ProtocolErrors(); }
    void ClearProtocolErrors() { host_.ClearProtocolErrors(); }

    std::uint16_t EventStatus() const { return host_.EventStatus(); }
    std::uint16_t InterruptMask() const { return host_.InterruptMask(); }
    bool PortEnabled() const { return host_.PortEnabled(); }
    bool InMonitorMode() const { return host_.InMonitorMode(); }
    bool AuxPortOpen() const { return host_.AuxPortOpen(); }
    bool Removed() const { return host_.Removed(); }
    std::uint16_t SwSupport0() const { return host_.SwSupport0(); }
    std::uint8_t IndirectRegister(unsigned number) const { return host_.IndirectRegister(number); }
    // The station address the MAC uses now (RID_MAC_ADDRESS as last written).
    MacAddress StationAddress() const { return host_.StationAddress(); }

    // Record as the firmware holds it: length word, identifier, data words.
    std::optional<std::vector<std::uint16_t>> Record(std::uint16_t rid) const { return host_.Record(rid); }
    void SetRecord(std::uint16_t rid, std::vector<std::uint16_t> words) { host_.SetRecord(rid, std::move(words)); }
    // Number of CMD_ACCESS_WRITE commands that stored `rid` since power-on.
    unsigned RecordWrites(std::uint16_t rid) const { return host_.RecordWrites(rid); }

    // Frame memory.
    std::optional<std::vector<std::uint8_t>> Frame(std::uint16_t fid) const { return host_.Frame(fid); }
    std::size_t AllocatedTxBuffers() const { return host_.AllocatedTxBuffers(); }

    // Auxiliary (internal) memory, byte addressed, little-endian words.
    std::vector<std::uint8_t> AuxMemory(std::uint32_t address, std::size_t bytes) const {
        return host_.AuxMemory(address, bytes);
    }
    void SetAuxMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        host_.SetAuxMemory(address, bytes);
    }
    // Blocks copied by program mode 0x0300 and images committed by mode 0x0000.
    unsigned ProgrammedBlocks() const { return host_.ProgrammedBlocks(); }
    unsigned CommittedImages() const { return host_.CommittedImages(); }

    // --- test actions ----------------------------------------------------------
    Faults& faults() { return host_.faults(); }
    // The card is pulled: every read returns 0xFFFF and writes are lost. With
    // `spurious_interrupt` the line is asserted once more, as a card going
    // away often does.
    void Remove(bool spurious_interrupt = false) { host_.Remove(spurious_interrupt); }
    // Writes a register the way the firmware (not the host) would, without a
    // trace entry: for example to overwrite the card-present signature.
    void PokeSwSupport0(std::uint16_t value) { host_.PokeSwSupport0(value); }
    // Raises status bits that carry no frame (EV_BIT13, EV_BIT15).
    void RaiseEvents(std::uint16_t bits) { host_.RaiseEvents(bits); }
    // Queues an information frame (words: length, type, data) for EV_INFO.
    void QueueInfoFrame(const std::vector<std::uint16_t>& words) { host_.QueueInfoFrame(words); }
    // Tally counters reported by CMD_INQUIRE 0xF100 (21 32-bit counters).
    std::array<std::uint32_t, 21>& Tallies() { return mac_.Tallies(); }

    const ControllerConfig& config() const { return host_.config(); }
    sim::Scheduler& scheduler() { return host_.scheduler(); }

    // --- the radio -------------------------------------------------------------
    // Puts the controller's antenna on `air`. Without an air it hears nothing
    // and every transmission fails.
    void AttachAir(air::Air& air, int signal_dbm = -45) { mac_.AttachAir(air, signal_dbm); }
    int RadioId() const { return mac_.RadioId(); }
    int Channel() const { return mac_.Channel(); }
    LinkState Link() const { return mac_.Link(); }
    wifi::Mac JoinedBssid() const { return mac_.JoinedBssid(); }
    // A frame heard by the receiver, as if it came from the air (bypasses
    // every access point: any shape of frame can be offered).
    void InjectFrame(const wifi::Bytes& frame80211, int signal_dbm = -40) { mac_.InjectFrame(frame80211, signal_dbm); }
    // A receive buffer (descriptor and data) exactly as given, raised with EV_RX.
    void InjectReceiveBuffer(std::vector<std::uint8_t> buffer) { host_.InjectReceiveBuffer(std::move(buffer)); }
    // Reports what the hold faults kept back, in transmit order.
    void ReleaseHeldTransmissions() { mac_.ReleaseHeldTransmissions(); }
    std::size_t HeldTransmissions() const { return mac_.HeldTransmissions(); }
    // Hands a transmit buffer back with EV_ALLOC, as the firmware would.
    void RaiseAllocEvent(std::uint16_t fid) { host_.QueueAllocEvent(fid); }
    // Transmit buffers as the last CMD_TRANSMIT of each found them.
    std::vector<std::uint16_t> TransmittedFids() const { return mac_.TransmittedFids(); }
    const RadioCounters& Counters() const { return mac_.Counters(); }

  private:
    // The radio MAC is built first: the host interface powers the firmware on
    // in its constructor and tells the radio MAC so. The host interface goes
    // first, cancelling every event either half scheduled.
    RadioMac mac_;
    HostInterface host_;
};

}  // namespace card

#endif  // MIREL_CARD_CONTROLLER_H
