// The world the benchmarks run in: one adapter joined to one access point,
// open or with WEP done by the driver, interrupt-driven or polled; the air
// keeps no capture and the controller a short trace, so that nothing the
// run keeps grows with it.
#ifndef MIREL_BENCH_WORLD_H
#define MIREL_BENCH_WORLD_H

#include <chrono>
#include <memory>
#include <string>

#include "air/access_point.h"
#include "lab/lab.h"

namespace bench {

inline const wifi::Mac kFarEnd = {0x02, 0x00, 0x5E, 0x10, 0x77, 0x01};  // beyond the access point

struct World {
    std::unique_ptr<lab::Lab> lab;
    air::AccessPoint* ap = nullptr;
    int adapter = -1;
    std::string error;

    World(bool host_wep, bool polled, std::size_t trace_limit = 4096) {
        lab::Lab::Options options;
        air::PeerConfig peer;
        options.registry.SetText("IoBaseAddress", "300")
            .SetText("InterruptNumber", "10")
            .SetText("ESSID", peer.ssid)
            .SetNumber("PollInDriver", polled ? 1 : 0);
        if (host_wep) {
            options.registry.SetNumber("WepReq", 3)
                .SetNumber("EncryptInDriver", 1)
                .SetNumber("DecryptInDriver", 1)
                .SetNumber("DefaultKeyId", 0)
                .SetText("DefaultKeys", "0A1B2C3D4E" "1122334455" "66778899AA" "BBCCDDEEFF");
            peer.privacy = true;
            peer.keys[0] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
            peer.tx_key_index = 0;
        }
        lab = std::make_unique<lab::Lab>(options);
        ap = &lab->AddPeer(peer);
        lab->air().SetSeed(1);
        lab->air().SetCapture(false);
        if (lab->LoadDriver() != 0) {
            error = "DriverEntry failed";
            return;
        }
        adapter = lab->AddAdapter();
        lab->card().SetTraceLimit(trace_limit);
        if (lab->Initialize(adapter) != NDIS_STATUS_SUCCESS) {
            error = "MiniportInitialize failed";
            return;
        }
        if (!lab->RunUntil([&] { return lab->MediaConnected(adapter); }, 3'000'000)) {
            error = "the adapter did not connect";
            return;
        }
        lab->RunFor(50'000);  // the vendor exchange after the connection is over
        lab->host().ClearIndications(adapter);
        ap->ClearReceived();
    }

    std::size_t Violations() const { return lab->Violations().size() + lab->card().ProtocolErrors().size(); }

    // An Ethernet II frame of `bytes` bytes in all, to or from the far end.
    wifi::Bytes Outbound(std::size_t bytes) const { return wifi::BuildEthernet(Frame(bytes, true)); }
    wifi::Ethernet Frame(std::size_t bytes, bool outbound) const {
        wifi::Ethernet e;
        e.destination = outbound ? kFarEnd : lab->card().StationAddress();
        e.source = outbound ? lab->card().StationAddress() : kFarEnd;
        e.type = 0x0800;
        e.payload.assign(bytes - 14, outbound ? 0x5A : 0xA5);
        return e;
    }
};

inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace bench

#endif  // MIREL_BENCH_WORLD_H
