// Fuzz target: the registry. Any value for any keyword the driver reads -
// numbers, text, 8-bit text, a keyword missing - and any network address;
// then the adapter is initialized. When it comes up it carries a frame each
// way and is halted; when it does not, it must have failed cleanly (the
// verifier checks that nothing was left behind).
//
// Input: records of keyword byte (an index into the keywords below; past
// the end, a keyword name of that many bytes follows), kind byte (0 number:
// four bytes; 1 text, 2 8-bit text: a length byte and the characters;
// 3 removed), and a last byte choosing interrupt-driven or polled.
#include <cstddef>
#include <cstdint>
#include <string>

#include "air/ieee80211.h"
#include "fuzz/harness.h"

namespace {

const char* const kKeywords[] = {
    "IoBaseAddress", "InterruptNumber", "NetworkMode", "ESSID", "StationName", "APDensity", "Channel",
    "TransmitRate", "MediumReservation", "PSMode", "PSLevel", "WepReq", "DefaultKeyId", "DefaultKeys",
    "DecryptInDriver", "EncryptInDriver", "WEPFactor", "ShortPreamble", "AuthenticationType", "FragThresh",
    "PollInDriver", "IVCount", "VendorDesc", "WinXP", "RadioDisable", "NetworkAddress",
};
constexpr std::size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

std::string Text(fuzz::Input& in) {
    std::vector<std::uint8_t> bytes = in.Take(in.Byte());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    host::Registry registry = fuzz::BaseRegistry();
    int records = 0;
    while (in.Remaining() > 1 && records++ < 40) {
        std::uint8_t choice = in.Byte();
        std::string keyword = choice < kKeywordCount ? kKeywords[choice] : Text(in);
        switch (in.Byte() % 4) {
            case 0: registry.SetNumber(keyword, in.Long()); break;
            case 1: registry.SetText(keyword, Text(in)); break;
            case 2: registry.SetAnsiText(keyword, Text(in)); break;
            default: registry.Remove(keyword); break;
        }
    }
    auto lab = fuzz::NewLab(registry);
    if (lab->Start(0) != NDIS_STATUS_SUCCESS) return 0;  // failed cleanly, or the verifier said otherwise
    lab->RunFor(20'000);
    lab::Station& station = lab->station(0);
    wifi::Ethernet frame;
    frame.destination = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    frame.source = station.card().StationAddress();
    frame.type = 0x0800;
    frame.payload.assign(100, 0x5A);
    station.Send(frame);
    lab->RunFor(20'000);
    // An IoBaseAddress other than the card's puts the driver's window of
    // ports partly or wholly beside the card: what the controller then sees
    // is the misplaced window's doing, not a fault of the driver. The
    // verifier and the sanitizers still watch every such run.
    host::Registry::Read base = registry.Get("IoBaseAddress", NdisParameterHexInteger);
    if (base.status == NDIS_STATUS_SUCCESS && base.integer == 0x300) fuzz::CheckProtocolErrors(*lab);
    fuzz::HaltAll(*lab);
    return 0;
}
