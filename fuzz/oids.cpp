// Fuzz target: OID requests. Any OID - the ones the adapter says it supports,
// the private ones, or any 32-bit number - queried or set with any buffer, in
// one of the adapter's states: disconnected, connected, in monitor mode,
// surveying, downloading firmware, or with the card removed.
//
// Input: one state byte (value % 6 in the order above; bit 7 polled), then
// records: op byte (bit 0 set, else query; bits 1..7 choose the OID from the
// list, 127 reads a raw 32-bit OID next), length word, and for a set that
// many bytes of buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/controller.h"
#include "driver/oid/oid.h"
#include "fuzz/harness.h"

namespace {

const NDIS_OID kPrivate[] = {
    OID_PRIV_NETWORK_MODE, OID_PRIV_ESSID, OID_PRIV_CHANNEL, OID_PRIV_OWN_SSID, OID_PRIV_AP_DENSITY,
    OID_PRIV_PS_MODE, OID_PRIV_STATION_NAME, OID_PRIV_MEDIUM_RESERVATION, OID_PRIV_TRANSMIT_RATE,
    OID_PRIV_SPARE_BYTE, OID_PRIV_CHANNEL_MASK, OID_PRIV_RECORD_FD11, OID_PRIV_RECORD_FD40,
    OID_PRIV_CURRENT_SSID, OID_PRIV_BSSID_TEXT, OID_PRIV_LINK_QUALITY, OID_PRIV_RATE, OID_PRIV_CURRENT_CHANNEL,
    OID_PRIV_PS_STATE, OID_PRIV_INFO_F100, OID_PRIV_SCAN_RESULTS, OID_PRIV_LINK_STATE, OID_PRIV_RESTART,
    OID_PRIV_DEFAULT_KEY_ID, OID_PRIV_WEP_KEY0, OID_PRIV_WEP_KEY1, OID_PRIV_WEP_KEY2, OID_PRIV_WEP_KEY3,
    OID_PRIV_WEP_REQ, OID_PRIV_DRIVER_VERSION, OID_PRIV_IDENTITY_FD02, OID_PRIV_IDENTITY_FD20,
    OID_PRIV_SURVEY_START, OID_PRIV_SURVEY_STOP, OID_PRIV_NULL, OID_PRIV_COUNTERS, OID_PRIV_WINXP,
    OID_PRIV_MONITOR_ON, OID_PRIV_MONITOR_OFF, OID_PRIV_MEMORY_READ, OID_PRIV_DOWNLOAD_PARAMS,
    OID_PRIV_DOWNLOAD_DATA, OID_PRIV_DOWNLOAD_STATUS, OID_PRIV_DOWNLOAD_REPEAT, OID_PRIV_INDIRECT_READ,
    OID_PRIV_INDIRECT_WRITE, OID_PRIV_DOWNLOAD_START, OID_PRIV_DOWNLOAD_FINISH, OID_PRIV_VENDOR_INFO,
    OID_PRIV_VENDOR_SEND, OID_PRIV_MONITOR_FILTER, OID_PRIV_USER_COMMAND,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t state = in.Byte();
    host::Registry registry = fuzz::BaseRegistry();
    if (state & 0x80) registry.SetNumber("PollInDriver", 1);
    state = static_cast<std::uint8_t>((state & 0x7F) % 6);
    air::PeerConfig ap;
    if (state == 1) registry.SetText("ESSID", ap.ssid);
    auto lab = fuzz::NewLab(registry);
    if (state == 1) lab->AddPeer(ap);
    if (lab->Start(0) != NDIS_STATUS_SUCCESS) fuzz::Finding("the station did not start");
    lab::Station& station = lab->station(0);
    switch (state) {
        case 1:
            if (!lab->RunUntil([&] { return station.MediaConnected(); }, 3'000'000)) fuzz::Finding("no connection");
            break;
        case 2: station.Set(OID_PRIV_MONITOR_ON, {}); break;
        case 3: station.Set(OID_PRIV_SURVEY_START, {}); break;
        case 4: station.Set(OID_PRIV_DOWNLOAD_START, {}); break;
        case 5: station.card().Remove(); break;
        default: break;
    }
    lab->RunFor(1'000);

    // The OIDs to choose from: what the adapter says it supports, then the
    // private ones.
    std::vector<NDIS_OID> oids;
    host::QueryResult supported = station.Query(OID_GEN_SUPPORTED_LIST, 4096);
    if (supported.status == NDIS_STATUS_SUCCESS && supported.bytes_written) {
        for (ULONG i = 0; i + 4 <= *supported.bytes_written; i += 4) {
            oids.push_back(supported.data[i] | supported.data[i + 1] << 8 | supported.data[i + 2] << 16 |
                           static_cast<NDIS_OID>(supported.data[i + 3]) << 24);
        }
    }
    oids.insert(oids.end(), std::begin(kPrivate), std::end(kPrivate));

    int records = 0;
    while (!in.Empty() && records++ < 48) {
        std::uint8_t op = in.Byte();
        unsigned choice = op >> 1;
        NDIS_OID oid = choice == 127 ? in.Long() : oids[choice % oids.size()];
        std::uint16_t length = in.Word() % 10000;
        if (op & 1) {
            std::vector<std::uint8_t> buffer = in.Take(length);
            station.Set(oid, buffer);
        } else {
            station.Query(oid, length);
        }
        lab->RunFor(200);
    }
    lab->RunFor(1'000);
    if (state != 5) fuzz::CheckProtocolErrors(*lab);
    fuzz::HaltAll(*lab);
    return 0;
}
