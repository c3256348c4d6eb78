// fuzz/ - one fuzz target per input surface of the driver, each driving the
// real driver through the simulated host and the controller model. This file
// holds what they share: a reader over the fuzzer's bytes, a lab whose
// verifier turns every violation into a finding, and the checks made when an
// input has run.
//
// A finding aborts the process with a line saying what was found, so that
// libFuzzer keeps the input and a replay of it fails the same way.
#ifndef MIREL_FUZZ_HARNESS_H
#define MIREL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/host/host.h"

namespace fuzz {

// The fuzzer's bytes, taken front to back; past the end every read gives 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::size_t Remaining() const { return Empty() ? 0 : size_ - pos_; }
    std::uint8_t Byte();
    std::uint16_t Word();  // little-endian
    std::uint32_t Long();  // little-endian
    // Up to `n` bytes (fewer when the input ends first).
    std::vector<std::uint8_t> Take(std::size_t n);

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Prints what was found and aborts.
[[noreturn]] void Finding(const std::string& what);

// Makes every verifier violation of `host` a finding.
void AbortOnViolation(host::Host& host);

// The registry every target starts from: the card where the lab puts it.
host::Registry BaseRegistry();

// A lab whose every host makes violations findings; station 0 has `registry`.
std::unique_ptr<lab::Lab> NewLab(const host::Registry& registry, bool newer_firmware = true);

// Keeps only the last few hundred port accesses of every station's trace:
// an input runs hundreds of thousands of them and none is looked at.
void LimitTraces(lab::Lab& lab);

// Controller protocol errors of every station are findings.
void CheckProtocolErrors(lab::Lab& lab);

// A receive buffer as the firmware hands one up (60-byte descriptor, then
// the data) for an 802.11 frame as it came off the air: status word, the
// header's fields, the data length, and the 802.3 addresses and big-endian
// length the firmware derives. A frame shorter than its header is padded.
std::vector<std::uint8_t> FirmwareReceiveBuffer(const std::vector<std::uint8_t>& frame80211, std::uint16_t status);

// Halts every running station, then checks that no packet is left with the
// host (each was completed exactly once: the host's verifier catches a
// second completion) and that the halt released everything (the verifier).
void HaltAll(lab::Lab& lab);

}  // namespace fuzz

#endif  // MIREL_FUZZ_HARNESS_H
