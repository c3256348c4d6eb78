/*
 * Every read goes to the real model first. Then the first scripted lie alters the answer if its
 * register matches. That lie lets its skip count of matching reads pass, changes the next count
 * reads, and is then dropped.
 */
#include "fuzz/lying_controller.h"

namespace fuzz {

std::uint16_t LyingController::ReadPort(std::uint32_t offset) {
    ++reads_;
    std::uint16_t value = real_.ReadPort(offset);  // the model sees every read, as the silicon would
    if (lies_.empty()) return value;
    Lie& lie = lies_.front();
    // Registers compare on bits 1..5 only.
    if (!lie.any && (offset & 0x3E) != (lie.offset & 0x3E)) return value;
    if (lie.skip != 0) {
        --lie.skip;
        return value;
    }
    ++told_;
    switch (lie.op) {
        case Lie::Op::kReplace: value = lie.value; break;
        case Lie::Op::kXor: value ^= lie.value; break;
        case Lie::Op::kSet: value |= lie.value; break;
        case Lie::Op::kClear: value = static_cast<std::uint16_t>(value & ~lie.value); break;
    }
    if (--lie.count == 0) lies_.pop_front();
    return value;
}

}  // namespace fuzz
