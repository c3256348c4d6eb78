// The host interface's register machine: the register window, the command
// protocol with its result codes and events, and the event queues.
#include "card/host_interface.h"
#include "sim/recent.h"

#include <algorithm>
#include <cstdio>

namespace card {

// Zero-padded uppercase hex with a 0x prefix: Hex(0x1A, 4) gives 0x001A.
std::string HostInterface::Hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
    return buf;
}

// ResetFirmware powers the firmware on and reaches the radio MAC through mac_, so the radio MAC
// must already be constructed.
HostInterface::HostInterface(sim::Scheduler& scheduler, ControllerConfig config, MacHooks& mac)
    : scheduler_(scheduler), config_(std::move(config)), mac_(mac) {
    ResetFirmware();
    LoadMemoryBlock();
}

// --- scheduling ----------------------------------------------------------------

void HostInterface::Schedule(Micros delay, bool firmware, std::function<void()> fn) {
    // Delays are relative to now; events tagged as firmware are the ones CancelFirmwareEvents
    // drops, while untagged ones such as command completions survive.
    events_.At(scheduler_.Now() + delay, std::move(fn), firmware);
}

void HostInterface::CancelFirmwareEvents() { events_.CancelTagged(); }

// --- the register window ---------------------------------------------------------

void HostInterface::ProtocolError(std::string what) {
    // Each message is stamped with virtual time, for example "t=400us: ...".
    protocol_errors_.push_back("t=" + std::to_string(scheduler_.Now()) + "us: " + what);
}

// ReadPort and WritePort past the next word of a frame transfer under way.
std::uint16_t HostInterface::ReadPortChecked(std::uint32_t offset) {
    // Every read is traced with the value returned, also a refused one or one on a removed card; a
    // removed card reads 0xFFFF without any protocol error.
    std::uint16_t value;
    if (removed_) {
        value = 0xFFFF;
    } else if (offset >= kWindowPorts || (offset & 1) != 0) {
        ProtocolError("16-bit read at odd or out-of-window offset " + Hex(offset));
        value = 0xFFFF;
    } else {
        value = ReadRegister(static_cast<std::uint16_t>(offset));
    }
    TraceAccess(false, static_cast<std::uint16_t>(offset), value);
    return value;
}

void HostInterface::WritePortChecked(std::uint32_t offset, std::uint16_t value) {
    // An odd or out-of-window write is dropped after the error.
    if (offset >= kWindowPorts || (offset & 1) != 0) {
        ProtocolError("16-bit write at odd or out-of-window offset " + Hex(offset));
        return;
    }
    WriteRegister(static_cast<std::uint16_t>(offset), value);
}

// Covers only the short busy window after a command write; command_running_ lasts until the
// command completes.
bool HostInterface::CommandBusy() const {
    return faults_.command_busy_forever || scheduler_.Now() < command_busy_until_;
}

// Only the three data ports change state when read; every other register goes through
// RegisterValue, which PeekPort shares.
std::uint16_t HostInterface::ReadRegister(std::uint16_t offset) {
    switch (offset) {
        case reg::kData0: return ReadData(0);
        case reg::kData1: return ReadData(1);
        case reg::kAuxData: return ReadAuxWord();
        default: return RegisterValue(offset);
    }
}

// The registers whose read changes nothing: every one but the data ports of
// the two paths and the auxiliary data port, which move on with each word.
std::uint16_t HostInterface::RegisterValue(std::uint16_t offset) const {
    switch (offset) {
        case reg::kCommand:
            // Bit 15 is the busy flag; the low 15 bits echo the last command written.
            return static_cast<std::uint16_t>((CommandBusy() ? kBusy : 0) | (last_command_ & 0x7FFF));
        case reg::kParam0: return params_[0];
        case reg::kParam1: return params_[1];
        case reg::kParam2: return params_[2];
        case reg::kStatus: return status_;
        case reg::kResp0: return resp0_;
        case reg::kInfoFid: return info_q_.current;
        // aux_state_ is ORed over the low 14 bits of the host's last control write, so the port
        // state shows only after the switch delay.
        case reg::kControl: return static_cast<std::uint16_t>(aux_state_ | (control_ & 0x3FFF));
        case reg::kSelect0: return paths_[0].select;
        case reg::kSelect1: return paths_[1].select;
        case reg::kOffset0:
        case reg::kOffset1: {
            const Path& p = paths_[offset == reg::kOffset0 ? 0 : 1];
            std::uint16_t v = p.offset & 0x0FFF;
            if (PathBusy(offset == reg::kOffset0 ? 0 : 1)) v |= kBusy;
            if (p.error) v |= kPathError;
            return v;
        }
        case reg::kRxFid: return rx_q_.current;
        case reg::kAllocFid: return alloc_q_.current;
        case reg::kTxComplFid: return tx_q_.current;
        case reg::kSwSupport0: return sw_support_[0];
        case reg::kSwSupport1: return sw_support_[1];
        case reg::kSwSupport2: return sw_support_[2];
        case reg::kEventStatus: return event_status_;
        case reg::kIntEnable: return int_enable_;
        // The 23-bit auxiliary address splits into page = address >> 7 and offset = low 7 bits:
        // 0x3C0000 reads as page 0x7800, offset 0.
        case reg::kAuxPage: return static_cast<std::uint16_t>(aux_address_ >> 7);
        case reg::kAuxOffset: return static_cast<std::uint16_t>(aux_address_ & 0x7F);
        default: return 0;
    }
}

// False for REG_COMMAND and the two offset registers, whose busy bits clear as virtual time passes
// without any port access.
bool HostInterface::PeekLasts(std::uint32_t offset) const {
    return offset != reg::kCommand && offset != reg::kOffset0 && offset != reg::kOffset1;
}

// Data ports are refused because reading them advances a position; a peek leaves no trace entry.
std::optional<std::uint16_t> HostInterface::PeekPort(std::uint32_t offset) const {
    if (removed_) return std::uint16_t{0xFFFF};
    if (offset >= kWindowPorts || (offset & 1) != 0) return std::nullopt;
    if (offset == reg::kData0 || offset == reg::kData1 || offset == reg::kAuxData) return std::nullopt;
    return RegisterValue(static_cast<std::uint16_t>(offset));
}

void HostInterface::WriteRegister(std::uint16_t offset, std::uint16_t value) {
    switch (offset) {
        case reg::kCommand:
            // A command written while busy or running is dropped, not queued.
            if (faults_.command_busy_forever || CommandBusy()) {
                ProtocolError("command " + Hex(value) + " written while REG_COMMAND is busy");
                return;
            }
            // command_running_ covers the gap between the busy bit clearing and the command
            // completing.
            if (command_running_) {
                ProtocolError("command " + Hex(value) + " written while command " +
                              Hex(last_command_) + " is still running");
                return;
            }
            StartCommand(value);
            return;
        case reg::kParam0:
        case reg::kParam1:
        case reg::kParam2:
            // The parameter is stored even while busy; only the error is recorded.
            if (CommandBusy()) ProtocolError(std::string(RegisterName(offset)) + " written while REG_COMMAND is busy");
            params_[(offset - reg::kParam0) / 2] = value;
            return;
        case reg::kControl: WriteControl(value); return;
        case reg::kSelect0:
        case reg::kSelect1: {
            Path& p = paths_[offset == reg::kSelect0 ? 0 : 1];
            EndPathTransfer(p);
            // Reselecting ends any transfer and clears active, so an offset must be written again
            // before data can move.
            p.select = value;
            p.buffer = nullptr;
            p.stream = nullptr;
            p.active = false;
            return;
        }
        case reg::kOffset0: WriteOffset(0, value); return;
        case reg::kOffset1: WriteOffset(1, value); return;
        case reg::kSwSupport0: sw_support_[0] = value; return;
        case reg::kSwSupport1: sw_support_[1] = value; return;
        case reg::kSwSupport2: sw_support_[2] = value; return;
        case reg::kIntEnable: int_enable_ = value; return;
        case reg::kEventAck: Acknowledge(value); return;
        case reg::kData0: WriteData(0, value); return;
        case reg::kData1: WriteData(1, value); return;
        case reg::kAuxPage:
            // A page write keeps the offset bits, and an offset write keeps the page bits.
            aux_address_ = (static_cast<std::uint32_t>(value) << 7) | (aux_address_ & 0x7F);
            return;
        case reg::kAuxOffset:
            aux_address_ = (aux_address_ & ~0x7Fu) | (value & 0x7Fu);
            return;
        case reg::kAuxData: WriteAuxWord(value); return;
        default:
            ProtocolError(std::string("write of ") + Hex(value) + " to read-only register " +
                          RegisterName(offset) + " (" + Hex(offset, 2) + ")");
            return;
    }
}

// --- commands --------------------------------------------------------------------

Micros HostInterface::CommandTime(std::uint16_t code) const {
    const Timing& t = config_.timing;
    // Only the low byte selects the timing; modifier bits above it do not change it.
    switch (code & 0x00FF) {
        case cmd::kInit: return t.command_init;
        case cmd::kEnable: return t.command_enable;
        case cmd::kDisable: return t.command_disable;
        case cmd::kProgram: return t.command_program;
        default: return t.command_default;
    }
}

void HostInterface::StartCommand(std::uint16_t code) {
    last_command_ = code;
    // The previous result stays readable, no longer marked as posted.
    status_ = static_cast<std::uint16_t>(status_ & ~kStatusPosted);
    command_busy_until_ = scheduler_.Now() + config_.timing.command_busy;
    command_running_ = true;
    const CommandRecord command{scheduler_.Now(), code, params_[0], params_[1], params_[2], 0xFFFF};
    // AppendRecent keeps at most kCommandsKept records and the returned count adds to
    // commands_dropped_, so command number n sits at index n - commands_dropped_.
    commands_dropped_ += sim::AppendRecent(commands_, command, kCommandsKept);
    const std::uint64_t number = CommandCount() - 1;
    // Completion never comes before the busy bit clears: with command_busy 2 and command_default
    // 20, EV_CMD follows 20 microseconds after the write; with command_busy 30 it follows 30.
    Micros done = std::max(CommandTime(code), config_.timing.command_busy);
    // Command completions belong to the command protocol, not to the firmware
    // state that CMD_INIT throws away.
    Schedule(done, false, [this, command, number]() { CompleteCommand(command, number); });
}

// Runs command `number` (counted from the first written) and posts its
// result; its record in the log, if still kept, gets the result too.
void HostInterface::CompleteCommand(const CommandRecord& c, std::uint64_t number) {
    std::uint16_t result;
    // A forced result skips Execute entirely, so the command has none of its side effects.
    auto forced = faults_.command_result.find(c.code);
    if (forced != faults_.command_result.end()) {
        result = forced->second;
    } else {
        result = Execute(c.code, c.param0, c.param1, c.param2);
    }
    // A record already pushed out of the log is left alone: with 3 dropped, number 2 updates
    // nothing.
    if (number >= commands_dropped_ && number - commands_dropped_ < commands_.size()) {
        commands_[number - commands_dropped_].result = result;
    }
    command_running_ = false;
    // The posted flag, the result's low 7 bits in bits 8..14 and the command's low byte together
    // form the status word.
    status_ = static_cast<std::uint16_t>(kStatusPosted | ((result & 0x7F) << 8) | (c.code & 0x00FF));
    // These faults hold back only the event; the status word already shows the result.
    if (faults_.no_cmd_event || faults_.no_cmd_event_for.count(c.code) != 0) return;
    event_status_ |= ev::kCmd;
}

std::uint16_t HostInterface::Execute(std::uint16_t code, std::uint16_t p0, std::uint16_t p1,
                                     std::uint16_t p2) {
    switch (code & 0x00FF) {
        case cmd::kInit:
            ResetFirmware();
            return result::kOk;
        case cmd::kEnable:
            port_enabled_ = true;
            mac_.OnPortEnabled(true);
            return result::kOk;
        case cmd::kDisable:
            port_enabled_ = false;
            mac_.OnPortEnabled(false);
            return result::kOk;
        case cmd::kDiagnose:
            return result::kOk;
        case cmd::kAllocate: {
            // Sizes from 1 to 2400 bytes are accepted; the limit counts the tx buffers still
            // present in frames_.
            if (p0 == 0 || p0 > 2400) return result::kBadParameter;
            if (AllocatedTxBuffers() >= config_.tx_buffer_limit) return result::kNoMemory;
            std::uint16_t fid = AllocateFrame(std::vector<std::uint8_t>(p0, 0), true);
            if (!faults_.no_alloc_event) {
                // Tagged as firmware state, so CMD_INIT cancels an EV_ALLOC that has not been
                // raised yet.
                Schedule(config_.timing.alloc_event, true, [this, fid]() { QueueAllocEvent(fid); });
            }
            return result::kOk;
        }
        case cmd::kTransmit: {
            auto it = frames_.find(p0);
            if (it == frames_.end() || !it->second.tx_buffer) return result::kBadParameter;
            // Bit 0x0100 of the command word is passed on to the radio MAC as a flag.
            return mac_.OnTransmit(p0, (code & 0x0100) != 0);
        }
        case cmd::kInquire:
            return mac_.OnInquire(p0);
        case cmd::kAccess: {
            std::uint16_t rid = p0;
            auto forced = faults_.record_result.find(rid);
            // A forced record result applies to reads and writes alike and comes before any other
            // effect.
            if (forced != faults_.record_result.end()) return forced->second;
            if ((code & 0x0100) == 0) {
                // The radio MAC is told even when the record does not exist.
                mac_.OnRecordAccess(rid);
                auto rec = records_.find(rid);
                if (rec == records_.end()) return result::kNoSuchRecord;
                // Each access takes a fresh copy with a new serial, not yet consumed; later
                // changes to records_ leave that copy unchanged.
                access_images_[rid] = RecordImage{rec->second, next_image_serial_++, false};
                return result::kOk;
            }
            auto staged = write_staging_.find(rid);
            if (staged == write_staging_.end()) {
                ProtocolError("CMD_ACCESS_WRITE of " + Hex(rid) + " without record data on a path");
                return result::kBadState;
            }
            // The staged words are used up even when the write is then refused.
            std::vector<std::uint16_t> words = std::move(staged->second);
            write_staging_.erase(staged);
            if (records_.find(rid) == records_.end()) return result::kNoSuchRecord;
            // Existing records from 0xFD00 up can be read but not written.
            if (rid >= 0xFD00) return result::kReadOnly;
            // A mismatch is only reported and the words are stored anyway; {3, rid, a, b} passes
            // because 3 + 1 equals the 4 words.
            if (words.size() < 2 || words[1] != rid || words.size() != static_cast<std::size_t>(words[0]) + 1) {
                ProtocolError("record " + Hex(rid) + " written with " + std::to_string(words.size()) +
                              " words but length word " + (words.empty() ? std::string("-") : Hex(words[0])));
            }
            records_[rid] = words;
            access_images_.erase(rid);  // an image taken before the write no longer holds the record
            ++record_writes_[rid];
            // The radio MAC's answer becomes the command's result.
            return mac_.OnRecordWritten(rid);
        }
        case cmd::kProgram:
            return ExecuteProgram(static_cast<std::uint16_t>(code & 0x0300), p0, p1, p2);
        case cmd::kReadIndirect:
            // Even offsets 0..126 address the 64 indirect bytes; the value read comes back in
            // RESP0.
            if ((p0 & 1) != 0 || p0 > 126) return result::kBadParameter;
            resp0_ = indirect_[p0 / 2];
            return result::kOk;
        case cmd::kWriteIndirect:
            if ((p0 & 1) != 0 || p0 > 126 || p1 > 0xFF) return result::kBadParameter;
            indirect_[p0 / 2] = static_cast<std::uint8_t>(p1);
            return result::kOk;
        case cmd::kMonitor: {
            // The subcode in the high byte is 0x0B to switch monitor mode on and 0x0F to switch it
            // off; any other subcode is refused without telling the radio MAC.
            std::uint16_t sub = static_cast<std::uint16_t>(code >> 8);
            if (sub == 0x0B) {
                monitor_mode_ = true;
            } else if (sub == 0x0F) {
                monitor_mode_ = false;
            } else {
                return result::kBadParameter;
            }
            mac_.OnMonitorMode(monitor_mode_);
            return result::kOk;
        }
        default:
            return result::kUnknownCommand;
    }
}

std::uint16_t HostInterface::ExecuteProgram(std::uint16_t mode, std::uint16_t p0, std::uint16_t p1,
                                            std::uint16_t p2) {
    // Every program mode needs the auxiliary port open.
    if (!AuxPortOpen()) return result::kBadState;
    // PARAM1 supplies the high 16 bits of the address and PARAM0 the low ones.
    std::uint32_t address = static_cast<std::uint32_t>(p1) << 16 | p0;
    switch (mode) {
        case 0x0000:
            // A commit is refused while a block is armed and not yet copied.
            if (program_armed_) return result::kBadState;
            ++committed_images_;
            return result::kOk;
        case 0x0100:
            program_address_ = address;
            return result::kOk;
        case 0x0200:
            // Length must be even and between 2 and download_buffer_length bytes.
            if (p2 == 0 || (p2 & 1) != 0 || p2 > config_.download_buffer_length) return result::kBadParameter;
            program_address_ = address;
            program_length_ = p2;
            program_armed_ = true;
            return result::kOk;
        case 0x0300: {
            if (!program_armed_) return result::kBadState;
            // The download buffer's address is built the same way as the auxiliary page and offset
            // registers: page 0x7800, offset 0 gives 0x3C0000.
            std::uint32_t src = static_cast<std::uint32_t>(config_.download_buffer_page) << 7 |
                                (config_.download_buffer_offset & 0x7F);
            // The copy goes word by word; an odd target address is aligned down to its containing
            // word.
            for (std::uint32_t i = 0; i < program_length_; i += 2) {
                aux_memory_[(program_address_ + i) & ~1u] = AuxWordAt(src + i);
            }
            program_armed_ = false;
            ++programmed_blocks_;
            return result::kOk;
        }
        default:
            return result::kBadParameter;
    }
}

// --- events ------------------------------------------------------------------------

void HostInterface::Enqueue(FidQueue& q, std::uint16_t fid, bool ok) {
    // Each queue raises only one event at a time; the rest wait until it is acknowledged.
    q.waiting.emplace_back(fid, ok);
    if (!q.raised) RaiseNext(q);
}

void HostInterface::RaiseNext(FidQueue& q) {
    if (q.raised || q.waiting.empty()) return;
    auto [fid, ok] = q.waiting.front();
    q.waiting.pop_front();
    q.current = fid;
    q.current_ok = ok;
    q.raised = true;
    // ok picks bit_ok and otherwise bit_alt, so one transmit queue can report either EV_TX or
    // EV_TX_EXC.
    event_status_ |= ok ? q.bit_ok : q.bit_alt;
}

void HostInterface::Acknowledge(std::uint16_t bits) {
    // A queue is released only by the bit it actually raised, and one write can acknowledge
    // several queues.
    for (FidQueue* q : {&alloc_q_, &rx_q_, &tx_q_, &info_q_}) {
        if (!q->raised) continue;
        std::uint16_t bit = q->current_ok ? q->bit_ok : q->bit_alt;
        if ((bits & bit) == 0) continue;
        event_status_ &= static_cast<std::uint16_t>(~bit);
        q->raised = false;
        // A received frame or an information frame is released by its acknowledgement.
        if (q == &rx_q_ || q == &info_q_) {
            // Transmit and allocation buffers stay in frame memory; only received and information
            // frames are freed here, which invalidates the cached path buffers.
            frames_.erase(q->current);
            ++frames_generation_;
            for (Path& p : paths_) p.stream = nullptr;
        }
        if (!q->waiting.empty()) {
            // With event_requeue 0 the next event is raised at once; otherwise after the delay,
            // tagged as firmware state.
            if (config_.timing.event_requeue == 0) {
                RaiseNext(*q);
            } else {
                Schedule(config_.timing.event_requeue, true, [this, q]() { RaiseNext(*q); });
            }
        }
    }
    const std::uint16_t queued = ev::kAlloc | ev::kRx | ev::kTx | ev::kTxExc | ev::kInfo;
    // Bits that belong to no queue are cleared directly; queue bits change only through their
    // queues, so acknowledging EV_RX with nothing raised does nothing.
    event_status_ &= static_cast<std::uint16_t>(~(bits & ~queued));
}

// Only sets bits; they clear again through Acknowledge.
void HostInterface::RaiseEvents(std::uint16_t bits) { event_status_ |= bits; }

void HostInterface::InjectReceiveBuffer(std::vector<std::uint8_t> buffer) {
    // Stored as a received frame rather than a tx buffer, so it is freed when acknowledged.
    QueueReceivedFrame(AllocateFrame(std::move(buffer), false));
}

void HostInterface::QueueInfoFrame(const std::vector<std::uint16_t>& words) {
    // Words are stored little-endian, one after another, as the host will read them.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 2);
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    std::uint16_t fid = AllocateFrame(std::move(bytes), false);
    Enqueue(info_q_, fid, true);
}

void HostInterface::QueueReceivedFrame(std::uint16_t fid) { Enqueue(rx_q_, fid, true); }
void HostInterface::QueueTxCompletion(std::uint16_t fid, bool ok) { Enqueue(tx_q_, fid, ok); }
void HostInterface::QueueAllocEvent(std::uint16_t fid) { Enqueue(alloc_q_, fid, true); }

// Counts down: with fail_transmissions 2, the next two calls return true and later ones false.
bool HostInterface::TakeTransmitFailure() {
    if (faults_.fail_transmissions == 0) return false;
    --faults_.fail_transmissions;
    return true;
}

}  // namespace card
