// A controller that misbehaves: it stands on the bus in front of the real
// controller model and, by a script, answers some register reads with other
// values (busy bits that never clear or clear too soon, event bits nobody
// raised, frame identifiers, lengths and result codes out of thin air).
// Writes and the interrupt line pass through unchanged.
#ifndef MIREL_FUZZ_LYING_CONTROLLER_H
#define MIREL_FUZZ_LYING_CONTROLLER_H

#include <cstdint>
#include <deque>

#include "sim/io_device.h"

namespace fuzz {

class LyingController : public sim::IoDevice {
  public:
    // One change to the answers: after `skip` reads of `offset` (any
    // register when `any`) pass untouched, the next `count` are changed.
    struct Lie {
        std::uint16_t skip = 0;
        bool any = false;
        std::uint8_t offset = 0;
        enum class Op { kReplace, kXor, kSet, kClear } op = Op::kReplace;
        std::uint16_t value = 0;
        std::uint8_t count = 1;
    };

    explicit LyingController(sim::IoDevice& real) : real_(real) {}
    void Add(const Lie& lie) { lies_.push_back(lie); }
    std::uint64_t Reads() const { return reads_; }
    std::uint64_t Lies() const { return told_; }

    std::uint16_t ReadPort(std::uint32_t offset) override;
    void WritePort(std::uint32_t offset, std::uint16_t value) override { real_.WritePort(offset, value); }
    bool InterruptAsserted() const override { return real_.InterruptAsserted(); }

  private:
    sim::IoDevice& real_;
    std::deque<Lie> lies_;  // the first is the one in force
    std::uint64_t reads_ = 0;
    std::uint64_t told_ = 0;
};

}  // namespace fuzz

#endif  // MIREL_FUZZ_LYING_CONTROLLER_H
