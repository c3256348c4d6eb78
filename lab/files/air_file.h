// The air file: the networks on the simulated air and the card that listens
// to them.
//
//   # three networks and the card
//   [card]
//   firmware        = newer                # newer | older
//   factory_address = 02:4D:52:1A:2B:3C
//   signal          = -45                  # dBm at which the peers hear the card
//
//   [network open-lab]
//   ssid            = "mirel-open"
//   bssid           = 02:00:5E:10:00:01
//   channel         = 1
//   signal          = -45                  # dBm at which the card hears it
//   mode            = infrastructure       # infrastructure | adhoc | beaconless
//   privacy         = open                 # open | wep40 | wep104
//   ip              = 192.168.77.1
//   beacon_interval = 100
//
//   [network wep-lab]
//   ssid    = "mirel-wep"
//   ...
//   privacy = wep40
//   key0    = 0102030405                   # 10 hex digits (wep40) or 26 (wep104)
//   tx_key  = 0
//
// Rules:
// - Blank lines are skipped; `#` starts a comment outside double quotes.
// - A section starts with `[card]` or `[network NAME]`; NAME (letters,
//   digits, '-', '_', '.') is how the console names the network (`vanish
//   open-lab`); names are unique, letter case ignored. The card section may
//   be left out (its defaults below) and appears at most once.
// - `key = value` lines belong to the section above them. Each key once.
//   Values may be quoted; the SSID must be when it has leading or trailing
//   spaces or `#`.
//
// Network keys (ssid, bssid, channel and ip are required):
//   ssid             1 to 32 characters
//   bssid            the network's address: unicast and locally administered
//                    (first byte with bit 0 clear and bit 1 set), unique
//   address          ad-hoc and beaconless peers only: the peer station's own
//                    address (unicast, unique); default: the bssid
//   channel          1 .. 14
//   signal           -100 .. 0 dBm; default -45
//   mode             infrastructure (an access point, the default), adhoc (a
//                    member of an IBSS), beaconless (a peer of the mode in
//                    which the link counts as up from the start)
//   privacy          open (default), wep40, wep104
//   key0 .. key3     WEP keys in hex (10 or 26 digits as the privacy says;
//                    ':' or '-' between bytes allowed); only with WEP, and
//                    the transmit key must be given
//   tx_key           0 .. 3, the peer's transmit key; default 0; only with WEP
//   ip               the peer's IPv4 address (unicast dotted quad)
//   station_ip       the address the lab's station uses on this network;
//                    default: `ip` with its last number 2 (3 when `ip` ends
//                    in 2); must differ from `ip`
//   beacon_interval  1 .. 65535 time units of 1024 us; default 100
//   associations     accept | refuse; default accept (access points)
//   vendor_replies   yes | no; default yes: the peer answers the driver's
//                    vendor management request
//
// Card keys:
//   firmware         newer | older; default newer
//   factory_address  the card's address: unicast, not a network's address;
//                    default 02:4D:52:1A:2B:3C
//   signal           -100 .. 0 dBm; default -45
//
// Every error names its line: "line 12: 'channel' takes 1 .. 14, got 15",
// "line 4: network 'lab' has no 'bssid'" (the line of its header). One bad
// line means no air.
//
// WriteAirFile writes a setup in this format with every key spelled out, so
// that parsing it gives the same setup; DefaultAir is the air of the default
// run (an open infrastructure network, a 40-bit WEP infrastructure network
// and an ad-hoc cell, on channels 1, 6 and 11) and DefaultAirText its text.
#ifndef MIREL_LAB_FILES_AIR_FILE_H
#define MIREL_LAB_FILES_AIR_FILE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/files/text.h"

namespace lab {

enum class NetworkMode { kInfrastructure, kAdhoc, kBeaconless };
enum class Privacy { kOpen, kWep40, kWep104 };
enum class Firmware { kNewer, kOlder };

struct NetworkSetup {
    std::string name;
    std::string ssid;
    Mac bssid{};
    std::optional<Mac> address;  // ad-hoc and beaconless peers; default bssid
    int channel = 1;
    int signal_dbm = -45;
    NetworkMode mode = NetworkMode::kInfrastructure;
    Privacy privacy = Privacy::kOpen;
    std::array<std::vector<std::uint8_t>, 4> keys;  // empty: not given
    int tx_key = 0;
    Ipv4 ip{};
    Ipv4 station_ip{};
    int beacon_interval = 100;
    bool accept_associations = true;
    bool vendor_replies = true;

    Mac PeerAddress() const { return address.value_or(bssid); }
    bool operator==(const NetworkSetup&) const = default;
};

struct CardSetup {
    Firmware firmware = Firmware::kNewer;
    Mac factory_address = {0x02, 0x4D, 0x52, 0x1A, 0x2B, 0x3C};
    int signal_dbm = -45;
    bool operator==(const CardSetup&) const = default;
};

struct AirSetup {
    CardSetup card;
    std::vector<NetworkSetup> networks;
    // The network of that name (letter case ignored), or nullptr.
    const NetworkSetup* Find(std::string_view name) const;
    bool operator==(const AirSetup&) const = default;
};

struct AirParse {
    std::optional<AirSetup> air;  // only when there is no error
    std::vector<std::string> errors;
    bool ok() const { return air.has_value(); }
};

AirParse ParseAirFile(std::string_view text);
std::string WriteAirFile(const AirSetup& air);
AirSetup DefaultAir();
std::string DefaultAirText();

const char* ModeName(NetworkMode mode);       // "infrastructure", "adhoc", "beaconless"
const char* PrivacyName(Privacy privacy);     // "open", "wep40", "wep104"
const char* FirmwareName(Firmware firmware);  // "newer", "older"
std::size_t KeyLength(Privacy privacy);       // 0, 5, 13

}  // namespace lab

#endif  // MIREL_LAB_FILES_AIR_FILE_H
