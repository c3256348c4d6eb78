// A device on the simulated I/O bus: a window of 16-bit ports and one
// level-sensitive interrupt line.
#ifndef MIREL_SIM_IO_DEVICE_H
#define MIREL_SIM_IO_DEVICE_H

#include <cstdint>
#include <optional>

namespace sim {

class IoDevice {
  public:
    virtual ~IoDevice() = default;
    // `offset` is the byte offset of the port inside the device's window.
    virtual std::uint16_t ReadPort(std::uint32_t offset) = 0;
    virtual void WritePort(std::uint32_t offset, std::uint16_t value) = 0;
    // Level of the interrupt line right now.
    virtual bool InterruptAsserted() const = 0;
    // What a read of the port would return now, when that read changes
    // nothing in the device but its record of accesses (a status register,
    // not a data port that moves on); nothing when the device cannot say.
    // Looks at the device only: no access is made or recorded.
    virtual std::optional<std::uint16_t> PeekPort(std::uint32_t offset) const {
        (void)offset;
        return std::nullopt;
    }
    // Records a read of the port that gives `value`, when PeekPort has just
    // said it would and nothing has happened to the device since: the
    // device does what such a read does (which may be no more than keeping
    // a record of it) without working the value out again.
    virtual void RepeatRead(std::uint32_t offset, std::uint16_t value) {
        (void)value;
        ReadPort(offset);
    }
    // Whether what PeekPort gives for the port changes only through an
    // access to the device or one of its events on the clock, not with the
    // passing of time alone (a busy bit that clears at a due time does).
    virtual bool PeekLasts(std::uint32_t offset) const {
        (void)offset;
        return false;
    }
};

}  // namespace sim

#endif  // MIREL_SIM_IO_DEVICE_H
