// The controller's host interface: the 64-byte register window, the command
// protocol, the records, the frame memory with its two buffer access paths,
// the auxiliary port into internal memory, the event queues, fault injection
// and the access trace. What a command asks of the station on the air goes to
// the radio MAC through MacHooks; the radio MAC reaches back through the
// MacServices this class provides.
#ifndef MIREL_CARD_HOST_INTERFACE_H
#define MIREL_CARD_HOST_INTERFACE_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card/access_trace.h"
#include "card/config.h"
#include "card/mac_interface.h"
#include "card/registers.h"
#include "sim/owned_events.h"
#include "sim/scheduler.h"

namespace card {


struct CommandRecord {
    Micros time;  // when the command was written
    std::uint16_t code;
    std::uint16_t param0, param1, param2;
    std::uint16_t result;  // result code, 0xFFFF while the command has not completed
};

class HostInterface final : public MacServices {
  public:
    // Powers the firmware on: CMD_INIT's state, and `mac` told so.
    HostInterface(sim::Scheduler& scheduler, ControllerConfig config, MacHooks& mac);
    HostInterface(const HostInterface&) = delete;
    HostInterface& operator=(const HostInterface&) = delete;

    // --- the register window -------------------------------------------------
    // Every access is traced; the next word of a frame transfer under way
    // is moved here, anything else decided by the checked part.
    std::uint16_t ReadPort(std::uint32_t offset) {
        std::uint16_t value;
        if ((offset == reg::kData0 || offset == reg::kData1) && !removed_ &&
            StreamRead(static_cast<int>(offset - reg::kData0) >> 1, &value)) {
            TraceAccess(false, static_cast<std::uint16_t>(offset), value);
            return value;
        }
        return ReadPortChecked(offset);
    }
    void WritePort(std::uint32_t offset, std::uint16_t value) {
        TraceAccess(true, static_cast<std::uint16_t>(offset), value);
        if (removed_) return;
        if ((offset == reg::kData0 || offset == reg::kData1) &&
            StreamWrite(static_cast<int>(offset - reg::kData0) >> 1, value)) {
            return;
        }
        WritePortChecked(offset, value);
    }
    bool InterruptAsserted() const {
        if (removed_) return spurious_pending_;
        return (event_status_ & int_enable_) != 0;
    }
    // The value a read of `offset` would give now, for the registers whose
    // read has no effect; nothing for the data and auxiliary ports and for
    // an access the controller would report as a protocol error.
    std::optional<std::uint16_t> PeekPort(std::uint32_t offset) const;
    // Whether that value moves only with an access or an event of the
    // controller: all but the command register and the two offset
    // registers, whose busy bits clear when their time comes.
    bool PeekLasts(std::uint32_t offset) const;
    // A read of a register whose value a peek gave: only its trace entry.
    void RepeatRead(std::uint32_t offset, std::uint16_t value) {
        TraceAccess(false, static_cast<std::uint16_t>(offset), value);
    }

    // --- observation -----------------------------------------------------------
    const AccessTrace& Trace() const { return trace_; }
    void ClearTrace() { trace_.clear(); }
    void SetTraceLimit(std::size_t entries) { trace_.SetLimit(entries); }
    std::uint64_t TraceDropped() const { return trace_.Dropped(); }
    // The commands written, the most recent kCommandsKept at least (older
    // ones are dropped in one go each time twice as many have piled up), and
    // how many were written in all.
    static constexpr std::size_t kCommandsKept = 4096;
    const std::vector<CommandRecord>& Commands() const { return commands_; }
    std::uint64_t CommandCount() const { return commands_dropped_ + commands_.size(); }
    const std::vector<std::string>& ProtocolErrors() const { return protocol_errors_; }
    void ClearProtocolErrors() { protocol_errors_.clear(); }

    std::uint16_t EventStatus() const { return event_status_; }
    std::uint16_t InterruptMask() const { return int_enable_; }
    bool AuxPortOpen() const { return aux_state_ == kAuxStateMask; }
    std::uint16_t SwSupport0() const { return sw_support_[0]; }
    std::uint8_t IndirectRegister(unsigned number) const;

    std::optional<std::vector<std::uint16_t>> Record(std::uint16_t rid) const;
    void SetRecord(std::uint16_t rid, std::vector<std::uint16_t> words);
    unsigned RecordWrites(std::uint16_t rid) const;

    std::optional<std::vector<std::uint8_t>> Frame(std::uint16_t fid) const;
    std::size_t AllocatedTxBuffers() const;

    std::vector<std::uint8_t> AuxMemory(std::uint32_t address, std::size_t bytes) const;
    void SetAuxMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    unsigned ProgrammedBlocks() const { return programmed_blocks_; }
    unsigned CommittedImages() const { return committed_images_; }

    // --- test actions ----------------------------------------------------------
    Faults& faults() { return faults_; }
    void Remove(bool spurious_interrupt);
    void PokeSwSupport0(std::uint16_t value) { sw_support_[0] = value; }
    void RaiseEvents(std::uint16_t bits);
    void InjectReceiveBuffer(std::vector<std::uint8_t> buffer);

    const ControllerConfig& config() const { return config_; }
    sim::Scheduler& scheduler() { return scheduler_; }

    // --- MacServices ---------------------------------------------------------------
    void ScheduleFirmwareEvent(Micros delay, std::function<void()> fn) override {
        Schedule(delay, true, std::move(fn));
    }
    bool PortEnabled() const override { return port_enabled_; }
    bool InMonitorMode() const override { return monitor_mode_; }
    bool Removed() const override { return removed_; }
    const std::vector<std::uint16_t>* FindRecord(std::uint16_t rid) const override;
    void StoreRecord(std::uint16_t rid, std::vector<std::uint16_t> words) override;
    MacAddress StationAddress() const override;
    std::uint16_t AllocateFrame(std::vector<std::uint8_t> bytes, bool tx_buffer) override;
    const std::vector<std::uint8_t>* FrameBytes(std::uint16_t fid) const override;
    void QueueReceivedFrame(std::uint16_t fid) override;
    void QueueTxCompletion(std::uint16_t fid, bool ok) override;
    void QueueAllocEvent(std::uint16_t fid) override;
    void QueueInfoFrame(const std::vector<std::uint16_t>& words) override;
    bool TakeTransmitFailure() override;
    bool HoldTransmissions() const override { return faults_.hold_transmissions; }
    bool HoldTxStatus() const override { return faults_.hold_tx_status; }
    void ProtocolError(std::string what) override;

  private:
    struct Buffer;
    struct Path {
        std::uint16_t select = 0;
        std::uint16_t offset = 0;  // as written
        std::uint32_t position = 0;  // byte position of the next data access
        Micros ready_at = 0;
        bool error = false;
        bool active = false;  // select and offset written since the last reset
        std::uint64_t image_read = 0;  // serial of the record image this transfer read from
        // The frame buffer selected, found once for the whole transfer; good
        // while no buffer has been released since (frames_generation_).
        Buffer* buffer = nullptr;
        std::uint64_t buffer_generation = 0;
        // Set by a data access that passed every check of a frame transfer
        // (set up, ready, no error, a frame buffer, not a record): the
        // buffer it found. Cleared when the path is set up again and when a
        // buffer is released; while it stays, those checks give the same
        // answer (the path, once ready, stays ready: the clock only moves
        // on, and only a new offset makes the path busy again).
        Buffer* stream = nullptr;
    };
    // What CMD_ACCESS makes readable: a snapshot of the record for one path
    // transfer. Once words have been read from it and a path is set up again,
    // it is consumed; reading it once more takes a new CMD_ACCESS.
    struct RecordImage {
        std::vector<std::uint16_t> words;
        std::uint64_t serial = 0;
        bool consumed = false;
    };
    struct Buffer {
        std::vector<std::uint8_t> bytes;
        bool tx_buffer = false;
    };
    // Events that carry a frame identifier wait in line behind each other.
    struct FidQueue {
        std::uint16_t bit_ok;
        std::uint16_t bit_alt;  // EV_TX_EXC shares the completion register
        std::uint16_t reg;
        std::deque<std::pair<std::uint16_t, bool>> waiting;  // fid, ok
        bool raised = false;
        bool current_ok = true;
        std::uint16_t current = 0;
    };

    // host_interface.cpp: scheduling, registers, commands, events
    static std::string Hex(std::uint32_t v, int width = 4);
    void Schedule(Micros delay, bool firmware, std::function<void()> fn);
    void CancelFirmwareEvents();
    bool CommandBusy() const;
    std::uint16_t ReadPortChecked(std::uint32_t offset);
    void WritePortChecked(std::uint32_t offset, std::uint16_t value);
    void TraceAccess(bool write, std::uint16_t offset, std::uint16_t value) {
        trace_.Record(scheduler_.Now(), write, offset, value);
    }
    std::uint16_t ReadRegister(std::uint16_t offset);
    std::uint16_t RegisterValue(std::uint16_t offset) const;
    void WriteRegister(std::uint16_t offset, std::uint16_t value);
    void StartCommand(std::uint16_t code);
    void CompleteCommand(const CommandRecord& command, std::uint64_t number);
    std::uint16_t Execute(std::uint16_t code, std::uint16_t p0, std::uint16_t p1, std::uint16_t p2);
    std::uint16_t ExecuteProgram(std::uint16_t mode, std::uint16_t p0, std::uint16_t p1,
                                 std::uint16_t p2);
    Micros CommandTime(std::uint16_t code) const;
    void Acknowledge(std::uint16_t bits);
    void RaiseNext(FidQueue& q);
    void Enqueue(FidQueue& q, std::uint16_t fid, bool ok);
    // frame_memory.cpp: frame memory, buffer access paths, auxiliary port
    std::uint16_t NewFid();
    bool PathBusy(int path) const;
    void WriteOffset(int path, std::uint16_t value);
    void EndPathTransfer(Path& p);
    std::uint16_t ReadData(int path);
    void WriteData(int path, std::uint16_t value);
    // The next word of a frame transfer that a data access already checked
    // (Path::stream), moved without going through the checks again, when
    // the word lies inside the buffer and no fault holds the path busy.
    // False when ReadData or WriteData must decide (and say why).
    bool StreamRead(int path, std::uint16_t* value);
    bool StreamWrite(int path, std::uint16_t value);
    void WriteControl(std::uint16_t value);
    std::uint16_t ReadAuxWord();
    void WriteAuxWord(std::uint16_t value);
    std::uint16_t AuxWordAt(std::uint32_t address) const;
    void LoadMemoryBlock();
    // records.cpp: firmware state after CMD_INIT
    void ResetFirmware();
    void LoadDefaultRecords();
    bool IsRecordId(std::uint16_t id) const { return id >= 0xFC00 && id <= 0xFDFF; }

    sim::Scheduler& scheduler_;
    ControllerConfig config_;
    MacHooks& mac_;
    Faults faults_;

    // registers
    std::uint16_t params_[3] = {0, 0, 0};
    std::uint16_t status_ = 0;
    std::uint16_t resp0_ = 0;
    std::uint16_t last_command_ = 0;
    Micros command_busy_until_ = 0;
    bool command_running_ = false;
    std::uint16_t event_status_ = 0;
    std::uint16_t int_enable_ = 0;
    std::uint16_t sw_support_[3] = {0, 0, 0};
    std::uint16_t control_ = 0;
    std::uint16_t aux_state_ = 0;
    std::uint32_t aux_address_ = 0;
    Path paths_[2];

    FidQueue alloc_q_{0x0008, 0x0008, 0, {}, false, true, 0};
    FidQueue rx_q_{0x0001, 0x0001, 0, {}, false, true, 0};
    FidQueue tx_q_{0x0002, 0x0004, 0, {}, false, true, 0};
    FidQueue info_q_{0x0080, 0x0080, 0, {}, false, true, 0};

    // firmware state
    bool removed_ = false;
    bool spurious_pending_ = false;
    bool port_enabled_ = false;
    bool monitor_mode_ = false;
    std::array<std::uint8_t, 64> indirect_{};
    std::map<std::uint16_t, std::vector<std::uint16_t>> records_;
    std::map<std::uint16_t, RecordImage> access_images_;  // CMD_ACCESS snapshots
    std::uint64_t next_image_serial_ = 1;
    std::map<std::uint16_t, std::vector<std::uint16_t>> write_staging_;  // path writes to a rid
    std::map<std::uint16_t, unsigned> record_writes_;
    std::map<std::uint16_t, Buffer> frames_;
    std::uint64_t frames_generation_ = 1;  // moves on whenever a buffer is released
    // The buffer a path has selected (created empty when there is none, as a
    // data access to a released buffer always did).
    Buffer& PathBuffer(Path& p);
    std::uint16_t next_fid_ = 0;
    std::map<std::uint32_t, std::uint16_t> aux_memory_;  // even byte address -> word
    // program state
    bool program_armed_ = false;
    std::uint32_t program_address_ = 0;
    std::uint16_t program_length_ = 0;
    unsigned programmed_blocks_ = 0;
    unsigned committed_images_ = 0;

    AccessTrace trace_{2'000'000};
    std::vector<CommandRecord> commands_;
    std::uint64_t commands_dropped_ = 0;  // written before the first one kept
    std::vector<std::string> protocol_errors_;

    // Events this controller put on the scheduler. Firmware events (tagged)
    // are dropped by CMD_INIT; all are cancelled when the controller goes away.
    sim::OwnedEvents events_{scheduler_};
};

// The data ports of the two paths, a word apart: the path is (offset - kData0) / 2.
static_assert(reg::kData1 == reg::kData0 + 2);

inline bool HostInterface::StreamRead(int path, std::uint16_t* value) {
    Path& p = paths_[path];
    if (p.stream == nullptr || faults_.path_busy_forever[path]) return false;
    const std::uint8_t* bytes = p.stream->bytes.data();
    const std::uint32_t pos = p.position;
    if (pos + 2 > p.stream->bytes.size()) return false;
    *value = static_cast<std::uint16_t>(bytes[pos] | bytes[pos + 1] << 8);
    p.position = pos + 2;
    return true;
}

inline bool HostInterface::StreamWrite(int path, std::uint16_t value) {
    Path& p = paths_[path];
    if (p.stream == nullptr || faults_.path_busy_forever[path]) return false;
    std::uint8_t* bytes = p.stream->bytes.data();
    const std::uint32_t pos = p.position;
    if (pos + 2 > p.stream->bytes.size()) return false;
    bytes[pos] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[pos + 1] = static_cast<std::uint8_t>(value >> 8);
    p.position = pos + 2;
    return true;
}

}  // namespace card

#endif  // MIREL_CARD_HOST_INTERFACE_H
