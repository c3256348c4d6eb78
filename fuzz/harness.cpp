/*
 * Shared helpers for every fuzz target. Input reads the fuzzer's bytes front to back and gives
 * zeros once they run out, so a target can parse a short input without checking its length. NewLab
 * builds a lab whose hosts report verifier violations through Finding. After an input,
 * CheckProtocolErrors and HaltAll turn leftover controller errors and uncompleted packets into
 * findings.
 */
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>

#include "card/controller.h"

namespace fuzz {

std::uint8_t Input::Byte() { return Empty() ? 0 : data_[pos_++]; }

std::uint16_t Input::Word() {
    std::uint16_t low = Byte();
    // The low byte is read in its own statement because the two operands of | are unsequenced, so
    // the order of the two reads would not be fixed; bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t Input::Long() {
    std::uint32_t low = Word();
    return low | static_cast<std::uint32_t>(Word()) << 16;
}

std::vector<std::uint8_t> Input::Take(std::size_t n) {
    // Clamped to what is left, so the copy never runs past size_; at the end of the input the
    // result is empty.
    std::size_t count = n < Remaining() ? n : Remaining();
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return out;
}

void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void AbortOnViolation(host::Host& host) {
    host.SetViolationHandler([](const host::Violation& v) {
        Finding(std::string("verifier: ") + host::RuleName(v.rule) + ": " + v.message);
    });
}

host::Registry BaseRegistry() {
    host::Registry registry;
    registry.SetText("IoBaseAddress", "300");
    registry.SetText("InterruptNumber", "10");
    return registry;
}

std::unique_ptr<lab::Lab> NewLab(const host::Registry& registry, bool newer_firmware) {
    lab::Lab::Options options;
    options.registry = registry;
    options.port_base = 0x300;
    options.irq = 10;
    options.controller.newer_firmware = newer_firmware;
    options.on_host_built = [](host::Host& host) { AbortOnViolation(host); };
    auto lab = std::make_unique<lab::Lab>(std::move(options));
    lab->Build();
    // This covers only the stations that exist now; a target that adds a station later calls
    // LimitTraces again.
    LimitTraces(*lab);
    return lab;
}

void LimitTraces(lab::Lab& lab) {
    for (int i = 0; i < lab.StationCount(); ++i) {
        card::Controller* card = lab.station(i).FindCard();
        if (card != nullptr) card->SetTraceLimit(256);
    }
}

void CheckProtocolErrors(lab::Lab& lab) {
    for (int i = 0; i < lab.StationCount(); ++i) {
        card::Controller* card = lab.station(i).FindCard();
        if (card != nullptr && !card->ProtocolErrors().empty()) {
            // Only the first error is reported, since Finding aborts.
            Finding("controller protocol error on station " + std::to_string(i) + ": " + card->ProtocolErrors().front());
        }
    }
}

std::vector<std::uint8_t> FirmwareReceiveBuffer(const std::vector<std::uint8_t>& frame80211, std::uint16_t status) {
    std::vector<std::uint8_t> f = frame80211;
    // Padding lets the address copies below read a full header; such a frame carries no data.
    if (f.size() < 24) f.resize(24, 0);
    std::size_t data = f.size() - 24;
    // For a 30-byte frame, data is 6 and the buffer is 66 bytes: status at 0-1, header at 14-37,
    // little-endian length at 44-45, addresses at 46-57, big-endian length at 58-59, data at
    // 60-65.
    std::vector<std::uint8_t> b(60 + data, 0);
    b[0] = static_cast<std::uint8_t>(status);
    b[1] = static_cast<std::uint8_t>(status >> 8);
    std::copy(f.begin(), f.begin() + 24, b.begin() + 14);  // frame control .. sequence control
    b[44] = static_cast<std::uint8_t>(data);
    b[45] = static_cast<std::uint8_t>(data >> 8);
    // The 802.3 addresses by the direction bits: to the station from the
    // access point, destination addr1 and source addr3; otherwise addr1, addr2.
    bool from_ds = (f[1] & 0x02) != 0;
    std::copy(f.begin() + 4, f.begin() + 10, b.begin() + 46);
    // With FromDS set, the source comes from bytes 16..21 (addr3); otherwise it comes from 10..15
    // (addr2).
    std::copy(f.begin() + (from_ds ? 16 : 10), f.begin() + (from_ds ? 22 : 16), b.begin() + 52);
    b[58] = static_cast<std::uint8_t>(data >> 8);
    b[59] = static_cast<std::uint8_t>(data);
    std::copy(f.begin() + 24, f.end(), b.begin() + 60);
    return b;
}

void HaltAll(lab::Lab& lab) {
    for (int i = 0; i < lab.StationCount(); ++i) {
        lab::Station& s = lab.station(i);
        // A station without an adapter is skipped: there is nothing to halt or count.
        if (s.adapter() < 0) continue;
        s.Halt();
        std::size_t left = s.host().OutstandingPackets(s.adapter());
        if (left != 0) Finding(std::to_string(left) + " packet(s) never completed on station " + std::to_string(i));
    }
}

}  // namespace fuzz
