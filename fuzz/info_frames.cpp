// Fuzz target: information frames. Frames of any type and any length word
// (which need not match the words that follow it), from newer or older
// firmware, interrupt-driven or polled; after them the queries that copy out
// what the frames filled (tallies, scan results, the BSS list, the link).
//
// Input: one mode byte (bit 0 older firmware, bit 1 polled, bit 2 a survey
// running), then records: length word, type word, count byte, that many
// data words.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/controller.h"
#include "driver/oid/oid.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t mode = in.Byte();
    host::Registry registry = fuzz::BaseRegistry();
    if (mode & 0x02) registry.SetNumber("PollInDriver", 1);
    auto lab = fuzz::NewLab(registry, (mode & 0x01) == 0);
    if (lab->Start(0) != NDIS_STATUS_SUCCESS) fuzz::Finding("the station did not start");
    lab::Station& station = lab->station(0);
    if (mode & 0x04) station.Set(OID_PRIV_SURVEY_START, {});
    lab->RunFor(2'000);

    int records = 0;
    while (!in.Empty() && records++ < 32) {
        std::vector<std::uint16_t> words;
        words.push_back(in.Word());  // the length word, as fuzzed
        words.push_back(in.Word());  // the type
        std::uint8_t count = in.Byte();
        for (unsigned i = 0; i < count && !in.Empty(); ++i) words.push_back(in.Word());
        station.card().QueueInfoFrame(words);
        lab->RunFor(500);
    }
    lab->RunFor(2'000);
    const NDIS_OID readers[] = {OID_PRIV_INFO_F100, OID_PRIV_SCAN_RESULTS, OID_802_11_BSSID_LIST,
                                OID_PRIV_LINK_STATE, OID_PRIV_COUNTERS, OID_GEN_MEDIA_CONNECT_STATUS,
                                OID_802_11_BSSID, OID_802_11_SSID};
    for (NDIS_OID oid : readers) station.Query(oid, 4096);
    fuzz::CheckProtocolErrors(*lab);
    fuzz::HaltAll(*lab);
    return 0;
}
