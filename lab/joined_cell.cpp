/*
 * Builds the lab around one adapter and one access point, writing each choice twice: once as a
 * registry keyword for the driver and once in the peer's configuration. This way both ends agree
 * on the network name, rate, preamble and WEP key. Each setup step that fails stores its reason in
 * `error` and returns, leaving the members set after it at their defaults.
 */
#include "lab/joined_cell.h"

namespace lab {

namespace {

unsigned RateKbps(unsigned transmit_rate) {
    // The highest set bit wins: 15 or 12 give 11000, 6 gives 5500, and 0 falls back to 11000.
    if (transmit_rate & 8) return 11000;
    if (transmit_rate & 4) return 5500;
    if (transmit_rate & 2) return 2000;
    if (transmit_rate & 1) return 1000;
    return 11000;
}

}  // namespace

JoinedCell::JoinedCell(const JoinedCellSetup& setup) {
    Lab::Options options;
    air::PeerConfig peer;
    options.registry.SetText("IoBaseAddress", "300")
        .SetText("InterruptNumber", "10")
        .SetText("ESSID", peer.ssid)
        .SetNumber("PollInDriver", setup.polled ? 1 : 0);
    if (setup.transmit_rate) {
        peer.rate_kbps = RateKbps(*setup.transmit_rate);
        options.registry.SetNumber("TransmitRate", *setup.transmit_rate);
    }
    if (setup.short_preamble) {
        peer.short_preamble = *setup.short_preamble;
        options.registry.SetNumber("ShortPreamble", *setup.short_preamble ? 1 : 0);
    }
    // Taken after the overrides, so an unset rate or preamble keeps PeerConfig's own value.
    tx = air::TxVector{peer.rate_kbps, peer.short_preamble};
    if (setup.host_wep) {
        options.registry.SetNumber("WepReq", 3)
            .SetNumber("EncryptInDriver", 1)
            .SetNumber("DecryptInDriver", 1)
            .SetNumber("DefaultKeyId", 0)
            .SetText("DefaultKeys", "0A1B2C3D4E" "1122334455" "66778899AA" "BBCCDDEEFF");
        peer.privacy = true;
        // The first key's ten digits in DefaultKeys, 0A1B2C3D4E, as the five bytes the peer uses
        // with key index 0.
        peer.keys[0] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
        peer.tx_key_index = 0;
    }
    lab = std::make_unique<Lab>(options);
    ap = &lab->AddPeer(peer);
    lab->air().SetSeed(setup.air_seed);
    lab->air().SetCapture(false);
    if (lab->LoadDriver() != 0) {
        error = "DriverEntry failed";
        return;
    }
    adapter = lab->AddAdapter();
    if (setup.trace_limit) lab->card().SetTraceLimit(*setup.trace_limit);
    if (lab->Initialize(adapter) != NDIS_STATUS_SUCCESS) {
        error = "MiniportInitialize failed";
        return;
    }
    if (!lab->RunUntil([&] { return lab->MediaConnected(adapter); }, 3'000'000)) {
        error = "the adapter did not connect";
        return;
    }
    lab->RunFor(50'000);  // the vendor exchange after the connection is over
    // Cleared so that a measurement counts only what happens after setup.
    lab->host().ClearIndications(adapter);
    ap->ClearReceived();
}

}  // namespace lab
