// Fuzz target: a misbehaving controller. Register reads answer fuzzed values
// during initialization, traffic, a restart and the halt; the driver must
// fail cleanly or keep running, never break the rules of NDIS, and complete
// every packet it was handed exactly once. What the controller model records
// as protocol errors here is the lying controller's doing, not a finding.
//
// Input: one mode byte (bit 0 polled, bit 1 older firmware, bit 2 an access
// point to join), then lies of seven bytes each: skip word, register byte
// (0xFF: any register), operation byte (replace, xor, set bits, clear bits),
// value word, count byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "air/access_point.h"
#include "air/air.h"
#include "card/controller.h"
#include "card/registers.h"
#include "driver/mirelnd.h"
#include "driver/oid/oid.h"
#include "fuzz/harness.h"
#include "fuzz/lying_controller.h"
#include "platform/host/host.h"
#include "sim/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t mode = in.Byte();
    sim::Scheduler scheduler;
    air::Air air(scheduler);
    card::ControllerConfig config;
    config.newer_firmware = (mode & 0x02) == 0;
    card::Controller card(scheduler, config);
    card.AttachAir(air);
    card.SetTraceLimit(256);
    air::PeerConfig ap_config;
    std::unique_ptr<air::AccessPoint> ap;
    if (mode & 0x04) ap = std::make_unique<air::AccessPoint>(air, ap_config);
    fuzz::LyingController liar(card);
    int lies = 0;
    while (in.Remaining() >= 7 && lies++ < 64) {
        fuzz::LyingController::Lie lie;
        lie.skip = in.Word();
        std::uint8_t reg = in.Byte();
        lie.any = reg == 0xFF;
        lie.offset = reg;
        lie.op = static_cast<fuzz::LyingController::Lie::Op>(in.Byte() % 4);
        lie.value = in.Word();
        lie.count = static_cast<std::uint8_t>(in.Byte() | 1);
        liar.Add(lie);
    }

    {
        host::Host host(scheduler);
        fuzz::AbortOnViolation(host);
        host.AttachDevice(0x300, card::kWindowPorts, &liar, 10);
        if (host.LoadDriver(DriverEntry) != NDIS_STATUS_SUCCESS) fuzz::Finding("DriverEntry failed");
        host::AdapterSetup setup;
        setup.registry = fuzz::BaseRegistry();
        if (mode & 0x01) setup.registry.SetNumber("PollInDriver", 1);
        if (ap) setup.registry.SetText("ESSID", ap_config.ssid);
        int adapter = host.AddAdapter(setup);
        if (host.Initialize(adapter) == NDIS_STATUS_SUCCESS) {
            host.RunFor(ap ? 300'000 : 5'000);
            std::vector<std::uint8_t> frame(120, 0x33);
            for (int i = 0; i < 6; ++i) frame[i] = ap_config.address[i];
            host.Send(adapter, {frame, frame, frame});
            host.RunFor(5'000);
            host.Set(adapter, OID_PRIV_RESTART, {});
            host.RunFor(5'000);
            host.Query(adapter, OID_GEN_XMIT_OK, 4);
            host.Send(adapter, {frame});
            host.RunFor(5'000);
            host.Halt(adapter);
            std::size_t left = host.OutstandingPackets(adapter);
            if (left != 0) fuzz::Finding(std::to_string(left) + " packet(s) never completed");
        }
    }
    return 0;
}
