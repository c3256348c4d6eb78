/*
 * Parses the air text into an AirSetup, writes a setup back as text, and builds the default setup.
 * ParseAirFile hands the text to a single-use Parser. Its Run walks the lines: a header opens a
 * Section record, and a key = value line is checked against the last section's key list and its
 * earlier keys, then converted into that section's NetworkSetup or into the CardSetup. After the
 * last line, Finish checks each network section as a whole and CrossCheck compares addresses
 * across all sections. Errors collect with their line numbers, and the setup is handed out only
 * when there are none.
 */
#include "lab/files/air_file.h"

#include <algorithm>
#include <map>

namespace lab {

// The switch names all three enumerators, so "?" is returned only for a value cast from outside
// them.
const char* ModeName(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::kInfrastructure: return "infrastructure";
        case NetworkMode::kAdhoc: return "adhoc";
        case NetworkMode::kBeaconless: return "beaconless";
    }
    return "?";
}

const char* PrivacyName(Privacy privacy) {
    switch (privacy) {
        case Privacy::kOpen: return "open";
        case Privacy::kWep40: return "wep40";
        case Privacy::kWep104: return "wep104";
    }
    return "?";
}

// Any value other than kNewer reads as "older".
const char* FirmwareName(Firmware firmware) { return firmware == Firmware::kNewer ? "newer" : "older"; }

// Returns the WEP key size in bytes (5 bytes is 10 hex digits, 13 bytes is 26). Finish treats 0 as
// "no keys allowed", which is why open maps to 0.
std::size_t KeyLength(Privacy privacy) {
    return privacy == Privacy::kWep40 ? 5 : privacy == Privacy::kWep104 ? 13 : 0;
}

// Linear, case-insensitive scan that returns the first match. Header relies on it to reject
// "[network Lab]" after "[network lab]". The pointer points into networks, so a later push_back
// can leave it dangling.
const NetworkSetup* AirSetup::Find(std::string_view name) const {
    for (const NetworkSetup& n : networks) {
        if (EqualsIgnoringCase(n.name, name)) return &n;
    }
    return nullptr;
}

namespace {

// Entries are lowercase because Run lowercases every key before the lookup. The list order is also
// the candidate list given to DidYouMean.
const std::vector<std::string> kNetworkKeys = {
    "ssid", "bssid", "address", "channel", "signal", "mode", "privacy", "key0", "key1", "key2", "key3",
    "tx_key", "ip", "station_ip", "beacon_interval", "associations", "vendor_replies"};
const std::vector<std::string> kCardKeys = {"firmware", "factory_address", "signal"};

// The empty name fails here. So does any other character, for example "[network open lab]" yields
// the name "open lab", which is rejected for its space.
bool ValidName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Bit 0 of the first byte is the group bit and bit 1 the locally administered bit. For example,
// 02:... is unicast and local, while 01:... is a group address.
bool Unicast(const Mac& m) { return (m[0] & 0x01) == 0; }
bool LocallyAdministered(const Mac& m) { return (m[0] & 0x02) != 0; }
bool UnicastIp(const Ipv4& ip) { return ip[0] != 0 && ip[0] < 224 && ip != Ipv4{255, 255, 255, 255}; }

// One Section is pushed per header line, including rejected headers. network == SIZE_MAX marks a
// header that created no network, so lines under it are dropped. given maps each key to the first
// line that set it; that line is used both for duplicate reports and for pointing later errors at
// the key.
struct Section {
    int line = 0;
    bool card = false;
    std::size_t network = 0;             // index in the air's networks when not the card
    std::map<std::string, int> given;    // key -> line
};

// Run moves setup_ and errors_ out, so each Parser is used for exactly one text.
class Parser {
  public:
    AirParse Run(std::string_view text);

  private:
    void Error(int line, const std::string& message) { errors_.push_back(LineError(line, message)); }
    void Header(int line, std::string_view header);
    void Assign(int line, const std::string& key, const std::string& value);
    void AssignNetwork(int line, NetworkSetup& n, const std::string& key, const std::string& value);
    void AssignCard(int line, const std::string& key, const std::string& value);
    bool Integer(int line, const std::string& key, const std::string& value, long lo, long hi, int* out);
    void Finish(const Section& s);
    void CrossCheck();

    AirSetup setup_;
    std::vector<Section> sections_;
    bool card_seen_ = false;
    std::vector<std::string> errors_;
};

AirParse Parser::Run(std::string_view text) {
    std::vector<std::string_view> lines = SplitLines(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        // Line numbers count from 1, matching the "line N:" in messages.
        int number = static_cast<int>(index) + 1;
        std::string error;
        // StripComment reports problems such as an unclosed quote through error. Such a line is
        // skipped entirely.
        std::string_view line = Trim(StripComment(lines[index], &error));
        if (!error.empty()) {
            Error(number, error);
            continue;
        }
        if (line.empty()) continue;
        if (line.front() == '[') {
            Header(number, line);
            continue;
        }
        // The line is split at the first '=', so a value may itself contain '='.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            Error(number, "missing '=' in '" + std::string(line) + "' (write key = value)");
            continue;
        }
        // Only the key is lowercased ("SSID" matches "ssid"); the value keeps its case.
        std::string key = Lower(Trim(line.substr(0, equals)));
        if (key.empty()) {
            Error(number, "missing key before '='");
            continue;
        }
        auto value = Unquote(Trim(line.substr(equals + 1)), &error);
        if (!value) {
            Error(number, "'" + key + "': " + error);
            continue;
        }
        Assign(number, key, *value);
    }
    // Whole-section checks wait until every line is read, so a section's keys may come in any
    // order, for example key0 before privacy.
    for (const Section& s : sections_) Finish(s);
    CrossCheck();
    AirParse result;
    result.errors = std::move(errors_);
    // An error from any stage, including Finish or CrossCheck, withholds the whole air.
    if (result.errors.empty()) result.air = std::move(setup_);
    return result;
}

void Parser::Header(int line, std::string_view header) {
    if (header.back() != ']') {
        Error(line, "a section header ends with ']': '" + std::string(header) + "'");
        // The rejected header still gets a section, with SIZE_MAX. Its key lines are then silently
        // dropped instead of landing in the previous section or each raising another error.
        sections_.push_back(Section{line, false, SIZE_MAX, {}});
        return;
    }
    // Strips the brackets and surrounding blanks: "[ network lab ]" becomes "network lab".
    std::string_view inside = Trim(header.substr(1, header.size() - 2));
    std::size_t space = inside.find_first_of(" \t");
    // The kind is the text before the first space or tab. With no blank (npos), it is the whole
    // inside.
    std::string kind = Lower(inside.substr(0, space));
    std::string_view name = space == std::string_view::npos ? std::string_view() : Trim(inside.substr(space));
    Section s{line, false, SIZE_MAX, {}};
    if (kind == "card") {
        if (!name.empty()) Error(line, "the card section has no name: write [card]");
        if (card_seen_) Error(line, "a second [card] section");
        // A repeated [card] is reported but still becomes a card section, so its keys go to the
        // same CardSetup.
        card_seen_ = true;
        s.card = true;
    } else if (kind == "network") {
        if (!ValidName(name)) {
            Error(line, name.empty() ? "a network needs a name: [network NAME]"
                                     : "network name '" + std::string(name) +
                                           "' may hold only letters, digits, '-', '_' and '.'");
        } else if (setup_.Find(name) != nullptr) {
            Error(line, "a second network named '" + std::string(name) + "'");
        } else {
            NetworkSetup n;
            n.name = std::string(name);
            setup_.networks.push_back(n);
            // An index is stored instead of a pointer, because later push_backs may reallocate
            // networks.
            s.network = setup_.networks.size() - 1;
        }
    } else {
        Error(line, "unknown section '[" + std::string(inside) + "]': sections are [card] and [network NAME]");
    }
    sections_.push_back(s);
}

void Parser::Assign(int line, const std::string& key, const std::string& value) {
    if (sections_.empty()) {
        Error(line, "'" + key + "' outside a section: start with [network NAME] or [card]");
        return;
    }
    Section& s = sections_.back();
    // Lines under a rejected header were already accounted for by that header's error.
    if (!s.card && s.network == SIZE_MAX) return;  // the header was reported
    const std::vector<std::string>& keys = s.card ? kCardKeys : kNetworkKeys;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        Error(line, "unknown key '" + key + "' in " + (s.card ? "[card]" : "a network") + DidYouMean(key, keys));
        return;
    }
    auto [it, fresh] = s.given.emplace(key, line);
    if (!fresh) {
        Error(line, "'" + key + "' is already set on line " + std::to_string(it->second));
        return;
    }
    if (s.card) {
        AssignCard(line, key, value);
    } else {
        AssignNetwork(line, setup_.networks[s.network], key, value);
    }
}

// An optional '-' is split off and the digits are parsed in base 10, capped at 1000000. The sign
// is then applied and the range checked. For example, "-45" gives 45 and then -45, which lies in
// -100 .. 0. On failure *out is left untouched, so the field keeps its default.
bool Parser::Integer(int line, const std::string& key, const std::string& value, long lo, long hi, int* out) {
    std::string_view digits = value;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    auto n = ParseUnsigned(digits, 10, 1000000);
    long v = n ? (negative ? -static_cast<long>(*n) : static_cast<long>(*n)) : 0;
    if (!n || v < lo || v > hi) {
        Error(line, "'" + key + "' takes " + std::to_string(lo) + " .. " + std::to_string(hi) + ", got '" + value + "'");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

void Parser::AssignNetwork(int line, NetworkSetup& n, const std::string& key, const std::string& value) {
    // Returns the option's index, ignoring case, and the callers cast it to an enum whose order
    // matches the list. On no match it reports every option joined by " | " and returns -1,
    // leaving the field unchanged.
    auto choice = [&](const std::vector<std::string>& options) -> int {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (EqualsIgnoringCase(options[i], value)) return static_cast<int>(i);
        }
        std::string list;
        for (const std::string& o : options) list += (list.empty() ? "" : " | ") + o;
        Error(line, "'" + key + "' takes " + list + ", got '" + value + "'");
        return -1;
    };
    if (key == "ssid") {
        if (value.empty() || value.size() > 32) {
            Error(line, "'ssid' takes 1 to 32 characters, got " + std::to_string(value.size()));
        }
        // The value is stored even when its length is wrong; the recorded error already keeps the
        // setup from being returned.
        n.ssid = value;
    } else if (key == "bssid" || key == "address") {
        auto mac = ParseMac(value);
        // Checks run in order: the format, then the group bit for both keys, then the local bit
        // for bssid only. A peer's own address just needs to be unicast.
        if (!mac) {
            Error(line, "'" + key + "' takes an address like 02:00:5E:10:00:01, got '" + value + "'");
        } else if (!Unicast(*mac)) {
            Error(line, "'" + key + "' " + value + " is a group address (bit 0 of the first byte is set)");
        } else if (key == "bssid" && !LocallyAdministered(*mac)) {
            Error(line, "'bssid' " + value + " is not locally administered (bit 1 of the first byte is clear)");
        } else if (key == "bssid") {
            n.bssid = *mac;
        } else {
            n.address = *mac;
        }
    } else if (key == "channel") {
        Integer(line, key, value, 1, 14, &n.channel);
    } else if (key == "signal") {
        Integer(line, key, value, -100, 0, &n.signal_dbm);
    } else if (key == "mode") {
        if (int c = choice({"infrastructure", "adhoc", "beaconless"}); c >= 0) n.mode = static_cast<NetworkMode>(c);
    } else if (key == "privacy") {
        if (int c = choice({"open", "wep40", "wep104"}); c >= 0) n.privacy = static_cast<Privacy>(c);
    } else if (key.size() == 4 && key.compare(0, 3, "key") == 0) {
        auto bytes = ParseHexBytes(value);
        if (!bytes || bytes->empty()) {
            Error(line, "'" + key + "' takes hexadecimal digits, got '" + value + "'");
        } else {
            n.keys[static_cast<std::size_t>(key[3] - '0')] = *bytes;
        }
    } else if (key == "tx_key") {
        Integer(line, key, value, 0, 3, &n.tx_key);
    } else if (key == "ip" || key == "station_ip") {
        auto ip = ParseIpv4(value);
        if (!ip || !UnicastIp(*ip)) {
            Error(line, "'" + key + "' takes a unicast IPv4 address like 192.168.77.1, got '" + value + "'");
        } else {
            (key == "ip" ? n.ip : n.station_ip) = *ip;
        }
    } else if (key == "beacon_interval") {
        Integer(line, key, value, 1, 65535, &n.beacon_interval);
    } else if (key == "associations") {
        // "accept" is index 0, so it yields true.
        if (int c = choice({"accept", "refuse"}); c >= 0) n.accept_associations = c == 0;
    } else if (key == "vendor_replies") {
        if (int c = choice({"yes", "no"}); c >= 0) n.vendor_replies = c == 0;
    }
}

void Parser::AssignCard(int line, const std::string& key, const std::string& value) {
    // Card keys are checked against kCardKeys by Assign before they reach here.
    CardSetup& c = setup_.card;
    if (key == "firmware") {
        if (EqualsIgnoringCase(value, "newer")) {
            c.firmware = Firmware::kNewer;
        } else if (EqualsIgnoringCase(value, "older")) {
            c.firmware = Firmware::kOlder;
        } else {
            Error(line, "'firmware' takes newer | older, got '" + value + "'");
        }
    } else if (key == "factory_address") {
        auto mac = ParseMac(value);
        if (!mac) {
            Error(line, "'factory_address' takes an address like 02:4D:52:1A:2B:3C, got '" + value + "'");
        } else if (!Unicast(*mac)) {
            Error(line, "'factory_address' " + value + " is a group address (bit 0 of the first byte is set)");
        } else {
            c.factory_address = *mac;
        }
    } else if (key == "signal") {
        Integer(line, key, value, -100, 0, &c.signal_dbm);
    }
}

void Parser::Finish(const Section& s) {
    if (s.card || s.network == SIZE_MAX) return;
    NetworkSetup& n = setup_.networks[s.network];
    // Returns the line where key was given, or the header's line when it was not, so messages
    // point at the best line available.
    auto at = [&](const std::string& key) {
        auto it = s.given.find(key);
        return it == s.given.end() ? s.line : it->second;
    };
    for (const char* required : {"ssid", "bssid", "channel", "ip"}) {
        // A missing required key is reported on the section's header line.
        if (!s.given.count(required)) Error(s.line, "network '" + n.name + "' has no '" + required + "'");
    }
    if (s.given.count("address") && n.mode == NetworkMode::kInfrastructure) {
        Error(at("address"), "'address' is for adhoc and beaconless peers; an access point's address is its bssid");
    }
    std::size_t length = KeyLength(n.privacy);
    for (std::size_t k = 0; k < 4; ++k) {
        std::string key = "key" + std::to_string(k);
        if (!s.given.count(key)) continue;
        if (length == 0) {
            Error(at(key), "'" + key + "' given but network '" + n.name + "' has privacy open");
        } else if (n.keys[k].size() != length) {
            Error(at(key), "'" + key + "' has " + std::to_string(n.keys[k].size()) + " bytes; " +
                               PrivacyName(n.privacy) + " keys have " + std::to_string(length) + " (" +
                               std::to_string(2 * length) + " hex digits)");
        }
    }
    if (length == 0 && s.given.count("tx_key")) {
        Error(at("tx_key"), "'tx_key' given but network '" + n.name + "' has privacy open");
    }
    // With WEP, the slot named by tx_key must hold a key. tx_key defaults to 0, so a wep40 network
    // giving only key1 fails here, and the error points at the header line.
    if (length != 0 && n.keys[static_cast<std::size_t>(n.tx_key)].empty()) {
        Error(at("tx_key"), "network '" + n.name + "' transmits with key" + std::to_string(n.tx_key) +
                                ", which is not given");
    }
    if (!s.given.count("station_ip") && s.given.count("ip")) {
        n.station_ip = n.ip;
        n.station_ip[3] = n.ip[3] == 2 ? 3 : 2;
    }
    // Only an explicit station_ip can collide with ip.
    if (s.given.count("station_ip") && s.given.count("ip") && n.station_ip == n.ip) {
        Error(at("station_ip"), "'station_ip' is the network's own address " + Ipv4Text(n.ip));
    }
}

void Parser::CrossCheck() {
    // Every address on the air is used once: the bssids, the peers' own
    // addresses and the card's.
    std::map<Mac, std::string> owners;
    // The map is seeded with the card's address, so a network reusing it is reported against the
    // card.
    owners[setup_.card.factory_address] = "the card's factory_address";
    for (const Section& s : sections_) {
        if (s.card || s.network == SIZE_MAX) continue;
        const NetworkSetup& n = setup_.networks[s.network];
        for (const char* key : {"bssid", "address"}) {
            auto it = s.given.find(key);
            if (it == s.given.end()) continue;
            // PeerAddress is the explicit address when set. A peer whose address repeats its own
            // bssid is skipped, so it is not counted twice.
            Mac mac = std::string(key) == "bssid" ? n.bssid : n.PeerAddress();
            if (std::string(key) == "address" && mac == n.bssid) continue;  // a member may use the cell's address
            // emplace keeps the first owner. The error lands on the line of the later key and
            // names that first owner.
            auto [owner, fresh] = owners.emplace(mac, "the " + std::string(key) + " of network '" + n.name + "'");
            if (!fresh) Error(it->second, "'" + std::string(key) + "' " + MacText(mac) + " is already " + owner->second);
        }
    }
}

void Line(std::string& out, const std::string& key, const std::string& value) {
    std::string k = key;
    // Pads the key to 15 columns so the '=' signs line up. The longest key written,
    // "factory_address" or "beacon_interval", is exactly 15 characters.
    k.resize(15, ' ');
    out += k + " = " + value + "\n";
}

}  // namespace

AirParse ParseAirFile(std::string_view text) { return Parser().Run(text); }

// Writes the card section first, then one section per network in vector order.
std::string WriteAirFile(const AirSetup& air) {
    std::string out = "[card]\n";
    Line(out, "firmware", FirmwareName(air.card.firmware));
    Line(out, "factory_address", MacText(air.card.factory_address));
    Line(out, "signal", std::to_string(air.card.signal_dbm));
    for (const NetworkSetup& n : air.networks) {
        out += "\n[network " + n.name + "]\n";
        Line(out, "ssid", Quoted(n.ssid));
        Line(out, "bssid", MacText(n.bssid));
        // address is written only when set and not infrastructure, because Finish rejects address
        // on infrastructure networks.
        if (n.address && n.mode != NetworkMode::kInfrastructure) Line(out, "address", MacText(*n.address));
        Line(out, "channel", std::to_string(n.channel));
        Line(out, "signal", std::to_string(n.signal_dbm));
        Line(out, "mode", ModeName(n.mode));
        Line(out, "privacy", PrivacyName(n.privacy));
        // Keys and tx_key appear only with WEP, since Finish rejects both under open privacy.
        if (n.privacy != Privacy::kOpen) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (!n.keys[k].empty()) Line(out, "key" + std::to_string(k), HexBytes(n.keys[k].data(), n.keys[k].size()));
            }
            Line(out, "tx_key", std::to_string(n.tx_key));
        }
        Line(out, "ip", Ipv4Text(n.ip));
        // station_ip is written out even when it was derived, which yields the same value when
        // read back.
        Line(out, "station_ip", Ipv4Text(n.station_ip));
        Line(out, "beacon_interval", std::to_string(n.beacon_interval));
        Line(out, "associations", n.accept_associations ? "accept" : "refuse");
        Line(out, "vendor_replies", n.vendor_replies ? "yes" : "no");
    }
    return out;
}

AirSetup DefaultAir() {
    // The card keeps the CardSetup defaults. The three networks use distinct bssids, channels and
    // subnets, so the setup passes CrossCheck.
    AirSetup air;
    NetworkSetup open;
    open.name = "open-lab";
    open.ssid = "mirel-open";
    open.bssid = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    open.channel = 1;
    open.signal_dbm = -45;
    open.ip = {192, 168, 77, 1};
    open.station_ip = {192, 168, 77, 2};
    air.networks.push_back(open);

    NetworkSetup wep;
    wep.name = "wep-lab";
    wep.ssid = "mirel-wep";
    wep.bssid = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
    wep.channel = 6;
    wep.signal_dbm = -60;
    wep.privacy = Privacy::kWep40;
    wep.keys[0] = {0x01, 0x02, 0x03, 0x04, 0x05};
    wep.tx_key = 0;
    wep.ip = {192, 168, 78, 1};
    wep.station_ip = {192, 168, 78, 2};
    air.networks.push_back(wep);

    NetworkSetup adhoc;
    adhoc.name = "adhoc-lab";
    adhoc.ssid = "mirel-adhoc";
    adhoc.bssid = {0x02, 0x00, 0x5E, 0x30, 0x00, 0x03};
    // The ad-hoc peer's address differs from its bssid, so CrossCheck registers both.
    adhoc.address = Mac{0x02, 0x00, 0x5E, 0x20, 0x00, 0x03};
    adhoc.channel = 11;
    adhoc.signal_dbm = -70;
    adhoc.mode = NetworkMode::kAdhoc;
    adhoc.ip = {192, 168, 79, 1};
    adhoc.station_ip = {192, 168, 79, 2};
    air.networks.push_back(adhoc);
    return air;
}

std::string DefaultAirText() {
    // The leading '#' lines are comments that the parser skips.
    return "# The air of the default run: an open network, a 40-bit WEP network and\n"
           "# an ad-hoc cell, on channels 1, 6 and 11.\n" +
           WriteAirFile(DefaultAir());
}

}  // namespace lab
