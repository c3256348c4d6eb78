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
};

}  // namespace sim

#endif  // MIREL_SIM_IO_DEVICE_H
