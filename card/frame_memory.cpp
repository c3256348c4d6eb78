// The controller's frame memory as the host reaches it: buffers by frame
// identifier, the two buffer access paths (frames and record images), and the
// auxiliary port into internal memory with the firmware's memory block.
#include <algorithm>

#include "card/host_interface.h"

namespace card {

namespace {

// Byte address in auxiliary memory where LoadMemoryBlock writes the firmware's memory block;
// kMemoryBlockWords 16-bit words follow it, so the block spans 1024 bytes.
constexpr std::uint32_t kMemoryBlockAddress = 0x390000;
constexpr unsigned kMemoryBlockWords = 512;

}  // namespace

// --- frame memory ------------------------------------------------------------------

std::uint16_t HostInterface::NewFid() {
    // Steps by 0x62 and wraps to 0x0116 when the result falls below 0x0100 or reaches 0xF000, so
    // identifiers stay in [0x0100, 0xF000); for example 0xEFC0 + 0x62 = 0xF022 wraps to 0x0116. An
    // identifier still present in frames_ is stepped over.
    for (;;) {
        next_fid_ = static_cast<std::uint16_t>(next_fid_ + 0x0062);
        if (next_fid_ < 0x0100 || next_fid_ >= 0xF000) next_fid_ = 0x0116;
        if (frames_.count(next_fid_) == 0) return next_fid_;
    }
}

// tx_buffer marks buffers made by CMD_ALLOCATE; only those count against tx_buffer_limit, so
// received and information frames never use up transmit buffers.
std::uint16_t HostInterface::AllocateFrame(std::vector<std::uint8_t> bytes, bool tx_buffer) {
    std::uint16_t fid = NewFid();
    frames_[fid] = Buffer{std::move(bytes), tx_buffer};
    return fid;
}

// The pointer refers into frames_ and holds until that fid is erased, for example by the
// acknowledgement of a received or information frame; nullptr for an unknown fid.
const std::vector<std::uint8_t>* HostInterface::FrameBytes(std::uint16_t fid) const {
    auto it = frames_.find(fid);
    return it == frames_.end() ? nullptr : &it->second.bytes;
}

// Returns a copy, so observers cannot change frame memory through it.
std::optional<std::vector<std::uint8_t>> HostInterface::Frame(std::uint16_t fid) const {
    auto it = frames_.find(fid);
    if (it == frames_.end()) return std::nullopt;
    return it->second.bytes;
}

std::size_t HostInterface::AllocatedTxBuffers() const {
    return static_cast<std::size_t>(
        std::count_if(frames_.begin(), frames_.end(), [](const auto& f) { return f.second.tx_buffer; }));
}

// --- buffer access paths --------------------------------------------------------------

HostInterface::Buffer& HostInterface::PathBuffer(Path& p) {
    // The cached pointer is trusted only while frames_generation_ is unchanged; Acknowledge bumps
    // the generation whenever it erases a frame. operator[] inserts an empty buffer for a fid no
    // longer present, so words read from it are 0.
    if (p.buffer != nullptr && p.buffer_generation == frames_generation_) return *p.buffer;
    Buffer& b = frames_[p.select];
    p.buffer = &b;
    p.buffer_generation = frames_generation_;
    return b;
}

// Busy for path_busy microseconds after each offset write, or for good while path_busy_forever is
// set for that path.
bool HostInterface::PathBusy(int path) const {
    return faults_.path_busy_forever[path] || scheduler_.Now() < paths_[path].ready_at;
}

// A path set up anew ends the transfer before it: a record image that the
// transfer read from is used up.
void HostInterface::EndPathTransfer(Path& p) {
    if (p.image_read == 0) return;
    auto img = access_images_.find(p.select);
    // Only the image this path read is marked: if a newer CMD_ACCESS replaced it, the serials
    // differ and the new image stays readable.
    if (img != access_images_.end() && img->second.serial == p.image_read) img->second.consumed = true;
    p.image_read = 0;
}

void HostInterface::WriteOffset(int path, std::uint16_t value) {
    Path& p = paths_[path];
    EndPathTransfer(p);
    p.offset = value;
    // Only the low 12 bits give the byte position; the full word stays in p.offset, but
    // RegisterValue reports just those 12 bits plus the busy and error flags.
    p.position = value & 0x0FFF;
    p.ready_at = scheduler_.Now() + config_.timing.path_busy;
    p.active = true;
    p.error = false;
    p.stream = nullptr;
    // Record offsets are not bounds-checked here; the image or staging decides what a word at that
    // position means.
    if (IsRecordId(p.select)) {
        // A record written through a path starts over at its first word.
        if (p.position == 0) write_staging_.erase(p.select);
        return;
    }
    auto it = frames_.find(p.select);
    // An offset is an error for an unknown fid, an odd position or one past the end; a position
    // equal to the size is allowed (0x40 into a 64-byte buffer), and reads there give 0.
    if (it == frames_.end() || p.position > it->second.bytes.size() || (p.position & 1) != 0) {
        p.error = true;
    }
}

std::uint16_t HostInterface::ReadData(int path) {
    Path& p = paths_[path];
    if (!p.active) {
        ProtocolError("data read on path " + std::to_string(path) + " without select and offset");
        return 0;
    }
    if (PathBusy(path)) {
        ProtocolError("data read on path " + std::to_string(path) + " while the path is busy");
        return 0;
    }
    // An error offset reads 0 silently and leaves the position where it was.
    if (p.error) return 0;
    std::uint32_t pos = p.position;
    // The position moves on before the record and frame checks, so a read refused for a missing or
    // used-up image still advances one word.
    p.position += 2;
    if (IsRecordId(p.select)) {
        auto img = access_images_.find(p.select);
        if (img == access_images_.end()) {
            ProtocolError("record " + Hex(p.select) + " read on a path without CMD_ACCESS");
            return 0;
        }
        if (img->second.consumed) {
            ProtocolError("record " + Hex(p.select) + " read again on path " + std::to_string(path) +
                          " without a new CMD_ACCESS: the image it took was already read");
            return 0;
        }
        // Remembers the serial of the image read, so EndPathTransfer can mark it consumed when the
        // path is reselected or its offset rewritten.
        p.image_read = img->second.serial;
        const std::vector<std::uint16_t>& words = img->second.words;
        std::size_t index = pos / 2;
        // Word 0 is the length word and word 1 the identifier; words past the image read 0.
        return index < words.size() ? words[index] : 0;
    }
    Buffer& buffer = PathBuffer(p);
    p.stream = &buffer;
    const auto& bytes = buffer.bytes;
    std::uint16_t lo = pos < bytes.size() ? bytes[pos] : 0;
    std::uint16_t hi = pos + 1 < bytes.size() ? bytes[pos + 1] : 0;
    // Little-endian: bytes 0x34, 0x12 read as 0x1234; a byte past the end counts as 0, so an
    // odd-length buffer's last word has a zero high byte.
    return static_cast<std::uint16_t>(lo | hi << 8);
}

void HostInterface::WriteData(int path, std::uint16_t value) {
    Path& p = paths_[path];
    if (!p.active) {
        ProtocolError("data write on path " + std::to_string(path) + " without select and offset");
        return;
    }
    if (PathBusy(path)) {
        ProtocolError("data write on path " + std::to_string(path) + " while the path is busy");
        return;
    }
    if (p.error) return;
    std::uint32_t pos = p.position;
    p.position += 2;
    if (IsRecordId(p.select)) {
        auto& staging = write_staging_[p.select];
        std::size_t index = pos / 2;
        // Index 256 is byte position 512; such a word is dropped after the error.
        if (index >= 256) {
            ProtocolError("record " + Hex(p.select) + " written beyond 256 words");
            return;
        }
        // Staging grows with zeros, so a first write at offset 4 leaves words 0 and 1 as 0;
        // CMD_ACCESS_WRITE later checks the length word against the staged size.
        if (staging.size() <= index) staging.resize(index + 1, 0);
        staging[index] = value;
        return;
    }
    Buffer& buffer = PathBuffer(p);
    p.stream = &buffer;
    auto& bytes = buffer.bytes;
    // Frame buffers never grow, unlike record staging: in a 64-byte buffer a write at byte 62 fits
    // and one at 64 is refused.
    if (pos + 2 > bytes.size()) {
        ProtocolError("data write beyond the end of buffer " + Hex(p.select) + " (" +
                      std::to_string(bytes.size()) + " bytes) at byte " + std::to_string(pos));
        return;
    }
    bytes[pos] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[pos + 1] = static_cast<std::uint8_t>(value >> 8);
}

// --- auxiliary port ------------------------------------------------------------------

void HostInterface::WriteControl(std::uint16_t value) {
    // control_ is kept even when the write is then rejected; its low 14 bits read back through
    // REG_CONTROL.
    control_ = value;
    bool enable = (value & kAuxEnable) != 0;
    bool disable = (value & kAuxDisable) != 0;
    if (!enable && !disable) return;
    if (enable && disable) {
        ProtocolError("auxiliary port enable and disable written together");
        return;
    }
    // Both switching directions need the key in all three parameter registers.
    if (params_[0] != kAuxKey0 || params_[1] != kAuxKey1 || params_[2] != kAuxKey2) {
        ProtocolError("auxiliary port " + std::string(enable ? "enable" : "disable") +
                      " without the key in PARAM0..PARAM2");
        return;
    }
    // With aux_stuck the write is accepted without any error, but the port state never changes.
    if (faults_.aux_stuck) return;
    std::uint16_t target = enable ? kAuxStateMask : 0;
    // Not tagged as firmware state, so the switch still happens aux_switch microseconds later even
    // if CMD_INIT runs in between.
    Schedule(config_.timing.aux_switch, false, [this, target]() { aux_state_ = target; });
}

// Memory is sparse, one map entry per even address; an odd address reads its containing word, and
// words never written read 0.
std::uint16_t HostInterface::AuxWordAt(std::uint32_t address) const {
    auto it = aux_memory_.find(address & ~1u);
    return it == aux_memory_.end() ? 0 : it->second;
}

std::uint16_t HostInterface::ReadAuxWord() {
    if (!AuxPortOpen()) {
        ProtocolError("auxiliary data read while the port is closed");
        return 0;
    }
    std::uint16_t v = AuxWordAt(aux_address_);
    // Moves on one word and wraps within 23 bits: 0x7FFFFE + 2 becomes 0.
    aux_address_ = (aux_address_ + 2) & 0x7FFFFF;
    return v;
}

void HostInterface::WriteAuxWord(std::uint16_t value) {
    if (!AuxPortOpen()) {
        ProtocolError("auxiliary data write while the port is closed");
        return;
    }
    aux_memory_[aux_address_ & ~1u] = value;
    aux_address_ = (aux_address_ + 2) & 0x7FFFFF;
}

// Even addresses give a word's low byte and odd addresses its high byte, so word 0xBEEF reads as
// bytes EF, BE.
std::vector<std::uint8_t> HostInterface::AuxMemory(std::uint32_t address, std::size_t bytes) const {
    std::vector<std::uint8_t> out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        std::uint32_t a = static_cast<std::uint32_t>(address + i);
        std::uint16_t w = AuxWordAt(a);
        out.push_back(static_cast<std::uint8_t>((a & 1) ? w >> 8 : w & 0xFF));
    }
    return out;
}

// Each byte is a read-modify-write of its containing word, so the other byte of that word is kept.
void HostInterface::SetAuxMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint32_t a = static_cast<std::uint32_t>(address + i);
        std::uint16_t w = AuxWordAt(a);
        if (a & 1) {
            w = static_cast<std::uint16_t>((w & 0x00FF) | bytes[i] << 8);
        } else {
            w = static_cast<std::uint16_t>((w & 0xFF00) | bytes[i]);
        }
        aux_memory_[a & ~1u] = w;
    }
}

// The firmware's memory block and its identification text.
void HostInterface::LoadMemoryBlock() {
    // Fills the block with a generated pattern, then overwrites its first words with the
    // identification text, two characters per word, low byte first.
    for (unsigned i = 0; i < kMemoryBlockWords; ++i) {
        aux_memory_[kMemoryBlockAddress + 2 * i] =
            static_cast<std::uint16_t>(0x3900 ^ (i * 0x9E37u) ^ (i >> 3));
    }
    const char* ident = "MIREL MAC FW 1.4.8";
    // Stops at the terminator: for an even length at ident[2*i], for an odd length after the last
    // character is stored with a zero high byte.
    for (unsigned i = 0; ident[2 * i] != 0; ++i) {
        std::uint16_t lo = static_cast<std::uint8_t>(ident[2 * i]);
        std::uint16_t hi = static_cast<std::uint8_t>(ident[2 * i + 1]);
        aux_memory_[kMemoryBlockAddress + 2 * i] = static_cast<std::uint16_t>(lo | hi << 8);
        if (ident[2 * i + 1] == 0) break;
    }
}

}  // namespace card
