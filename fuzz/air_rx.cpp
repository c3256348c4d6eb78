// Fuzz target: the air. A sequence of received frames at one or two stations,
// in normal or monitor mode, with host decryption on or off and 40- or
// 104-bit keys, interrupt-driven or polled.
//
// Input: one mode byte, then records.
//   mode   bit 0 monitor mode, bit 1 WEP required with keys, bit 2 104-bit
//          keys, bit 3 a second station, bit 4 polled, bit 5 the controller
//          decrypts (the driver does not), bit 6 older firmware
//   record kind byte (bit 7: the second station), then by kind % 4:
//     0  raw receive buffer: length word, bytes (any descriptor, any length)
//     1  802.11 frame as the firmware would hand it up: status word, length
//        word, the frame
//     2  802.11 frame heard by the radio (the controller's own receive path
//        and reassembly): length word, the frame
//     3  let time pass: one byte, in units of 100 us (30 ms at most in all,
//        so that a polled input stays quick)
#include <cstddef>
#include <cstdint>

#include "card/controller.h"
#include "driver/oid/oid.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t mode = in.Byte();
    host::Registry registry = fuzz::BaseRegistry();
    if (mode & 0x02) {
        registry.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0);
        registry.SetText("DefaultKeys", (mode & 0x04) ? "00112233445566778899aabbcc" : "0A1B2C3D4E1111111111222222222233333333333");
        registry.SetNumber("DecryptInDriver", (mode & 0x20) ? 0 : 1);
    }
    if (mode & 0x10) registry.SetNumber("PollInDriver", 1);
    auto lab = fuzz::NewLab(registry, (mode & 0x40) == 0);
    if (mode & 0x08) {
        lab::StationOptions second = lab->options();
        second.port_base = 0x300;
        second.controller.factory_mac = {0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3D};
        lab->AddStation(second);
        fuzz::LimitTraces(*lab);
    }
    for (int i = 0; i < lab->StationCount(); ++i) {
        if (lab->Start(i) != NDIS_STATUS_SUCCESS) fuzz::Finding("station " + std::to_string(i) + " did not start");
        if (mode & 0x01) {
            lab->station(i).Set(OID_PRIV_MONITOR_ON, {});
        }
    }
    lab->RunFor(2'000);

    sim::Micros waited = 0;
    int records = 0;
    while (!in.Empty() && records++ < 64) {
        std::uint8_t kind = in.Byte();
        lab::Station& station = lab->station((kind & 0x80) && lab->StationCount() > 1 ? 1 : 0);
        card::Controller& card = station.card();
        switch (kind % 4) {
            case 0: {
                std::uint16_t length = in.Word() % 4096;
                card.InjectReceiveBuffer(in.Take(length));
                break;
            }
            case 1: {
                std::uint16_t status = in.Word();
                std::uint16_t length = in.Word() % 2400;
                card.InjectReceiveBuffer(fuzz::FirmwareReceiveBuffer(in.Take(length), status));
                break;
            }
            case 2: {
                std::uint16_t length = in.Word() % 2400;
                card.InjectFrame(in.Take(length));
                break;
            }
            default: {
                sim::Micros wait = 100 * static_cast<sim::Micros>(in.Byte());
                if (waited + wait > 30'000) wait = 30'000 - waited;
                waited += wait;
                lab->RunFor(wait);
                continue;
            }
        }
        lab->RunFor(300);
    }
    lab->RunFor(2'000);
    fuzz::CheckProtocolErrors(*lab);
    fuzz::HaltAll(*lab);
    return 0;
}
