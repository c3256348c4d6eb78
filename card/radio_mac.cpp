// The radio MAC's station: settings as the firmware reads them from its
// records, joining a network, beacons, scans, and the commands that reach it.
#include "card/radio_mac.h"

#include <algorithm>

#include "card/radio_internal.h"
#include "card/registers.h"

namespace card {

using namespace radio_internal;

namespace {
// Management frames and beacons go at the basic rate, with the long preamble.
constexpr air::TxVector kManagementVector{2000, false};
}  // namespace

RadioMac::RadioMac(sim::Scheduler& scheduler, ControllerConfig config, MacServices& services)
    : scheduler_(scheduler), config_(std::move(config)), services_(services) {}

RadioMac::~RadioMac() {
    if (air_ != nullptr) air_->Detach(radio_id_);
}

// --- settings as the firmware reads them from its records -----------------------------

std::uint16_t RadioMac::RecordWord(std::uint16_t rid, std::size_t data_word, std::uint16_t fallback) const {
    const std::vector<std::uint16_t>* words = services_.FindRecord(rid);
    // Data word n sits at index 2 + n, after the length and type words, so word 0 needs a record
    // of at least three words; a missing or shorter record yields the fallback.
    if (words == nullptr || words->size() <= 2 + data_word) return fallback;
    return (*words)[2 + data_word];
}

std::uint8_t RadioMac::NetworkModeSetting() const {
    // A missing record reads as mode 1, and only the low byte is kept.
    return static_cast<std::uint8_t>(RecordWord(rid::kNetworkMode, 0, 1) & 0xFF);
}

std::string RadioMac::DesiredSsid() const {
    const std::vector<std::uint16_t>* words = services_.FindRecord(rid::kDesiredSsid);
    // A missing record gives an empty name, which Search treats as a match for any network.
    return words == nullptr ? std::string() : NameFromRecord(*words);
}

std::string RadioMac::OwnSsid() const {
    const std::vector<std::uint16_t>* words = services_.FindRecord(rid::kOwnSsid);
    return words == nullptr ? std::string() : NameFromRecord(*words);
}

std::uint16_t RadioMac::WepFlags() const { return RecordWord(rid::kWepFlags, 0, 0); }

int RadioMac::OwnChannel() const {
    int channel = RecordWord(rid::kOwnChannel, 0, 3) & 0xFF;
    // A stored channel outside 1 to 14, including 0, falls back to channel 3, the same as a
    // missing record.
    return channel >= 1 && channel <= 14 ? channel : 3;
}

unsigned RadioMac::RateKbps() const {
    std::uint16_t rate = RecordWord(rid::kTransmitRate, 0, 15);
    // The highest set bit among the low four wins: the fallback 15 gives 11000, a mask of 6 gives
    // 5500, and a mask with none of these bits set also gives 11000.
    if (rate & 8) return 11000;
    if (rate & 4) return 5500;
    if (rate & 2) return 2000;
    if (rate & 1) return 1000;
    return 11000;
}

// The firmware's own default keys: a record of length 4 holds a 40-bit key,
// one of length 8 a 104-bit key (each followed by a byte the key does not use).
std::array<wifi::Bytes, 4> RadioMac::Keys() const {
    std::array<wifi::Bytes, 4> keys;
    for (int k = 0; k < 4; ++k) {
        const std::vector<std::uint16_t>* record = services_.FindRecord(static_cast<std::uint16_t>(rid::kDefaultKey0 + k));
        // A record without even its length and type words leaves that key slot empty.
        if (record == nullptr || record->size() < 2) continue;
        const auto& w = *record;
        // Word 0 is the record length, so 8 or more selects 13 key bytes and anything less 5.
        std::size_t length = w[0] >= 8 ? 13 : 5;
        wifi::Bytes key;
        for (std::size_t i = 0; i < length && 2 + i / 2 < w.size(); ++i) {
            // Bytes come low half first from each data word: byte i is the low byte of word 2 +
            // i/2 when i is even and the high byte when odd, so a 5-byte key ends with the low
            // byte of word 4.
            key.push_back(static_cast<std::uint8_t>((i & 1) ? w[2 + i / 2] >> 8 : w[2 + i / 2] & 0xFF));
        }
        // If the record runs out of data words before the key is complete, the slot stays empty
        // rather than holding a short key.
        if (key.size() == length) keys[static_cast<std::size_t>(k)] = key;
    }
    return keys;
}

// --- joining a network ------------------------------------------------------------------

void RadioMac::AttachAir(air::Air& air, int signal_dbm) {
    air_ = &air;
    // Every later Survey, Transmit, Flush and Detach call names this radio by the id returned
    // here.
    radio_id_ = air.Attach(this, signal_dbm);
}

void RadioMac::OnInit() {
    tallies_.fill(0);
    ++tx_epoch_;
    if (air_ != nullptr) air_->Flush(radio_id_);
    // Each scheduled firmware event captures the generation it was created under and does nothing
    // once it differs, so this bump cancels pending searches, timeouts, beacon watches and
    // beacons.
    station_.generation++;
    station_.state = LinkState::kIdle;
    station_.ibss_owner = false;
    station_.lost = false;
    station_.reassembly = wifi::Reassembly(config_.timing.reassembly_lifetime);
    station_.channel = OwnChannel();
}

void RadioMac::OnPortEnabled(bool enabled) {
    // Enabling or disabling the port both cancel pending link events; only enabling starts a fresh
    // join.
    station_.generation++;
    station_.reassembly.Clear();
    station_.ibss_owner = false;
    if (!enabled) {
        station_.state = LinkState::kIdle;
        return;
    }
    StartJoin();
}

void RadioMac::OnMonitorMode(bool on) {
    if (on) {
        station_.generation++;
        station_.state = LinkState::kIdle;
    } else if (services_.PortEnabled()) {
        // Leaving monitor mode resumes joining only while the port is enabled, since Search would
        // otherwise return at once.
        StartJoin();
    }
}

void RadioMac::StartJoin() {
    station_.state = LinkState::kSearching;
    station_.channel = OwnChannel();
    std::uint64_t generation = ++station_.generation;
    // The first search waits join_scan and carries a fresh generation, so any older search chain
    // stops.
    services_.ScheduleFirmwareEvent(config_.timing.join_scan, [this, generation] { Search(generation); });
}

// The leading 2 is the frame length, counting the type word and the single code word.
void RadioMac::ReportLink(std::uint16_t code) { services_.QueueInfoFrame({2, info::kLinkStatus, code}); }

void RadioMac::Search(std::uint64_t generation) {
    // Stale events, a disabled port or monitor mode end the search chain without rescheduling.
    if (generation != station_.generation || !services_.PortEnabled() || services_.InMonitorMode()) return;
    std::uint8_t mode = NetworkModeSetting();
    if (mode == 3) {
        // The beacon-less mode: the link is up without anyone to join.
        station_.bssid = wifi::Mac{};
        station_.ssid = DesiredSsid();
        station_.channel = OwnChannel();
        station_.state = LinkState::kJoined;
        UpdateLinkRecords();
        return;
    }
    std::string desired = DesiredSsid();
    bool privacy = (WepFlags() & 1) != 0;
    std::optional<air::Sighting> chosen;
    if (air_ != nullptr) {
        for (const air::Sighting& s : air_->Survey(radio_id_)) {
            // Mode 0 looks only for ad-hoc networks; every other mode looks only for
            // infrastructure networks.
            bool kind = mode == 0 ? (s.network.capability & wifi::kCapIbss) != 0 : (s.network.capability & wifi::kCapEss) != 0;
            bool name = desired.empty() || s.network.ssid == desired;
            // The network's privacy bit must equal bit 0 of the WEP flags either way, so a station
            // with WEP on never picks an open network, and one with WEP off never picks a
            // protected network. The first match in survey order is taken.
            bool secure = ((s.network.capability & wifi::kCapPrivacy) != 0) == privacy;
            if (kind && name && secure) {
                chosen = s;
                break;
            }
        }
    }
    if (chosen) {
        station_.bssid = chosen->network.bssid;
        station_.ssid = chosen->network.ssid;
        station_.channel = chosen->network.channel;
        station_.signal = chosen->signal_dbm;
        station_.beacon_interval = chosen->network.beacon_interval;
        station_.capability = chosen->network.capability;
        if (mode == 0) {
            Joined();
            return;
        }
        station_.state = LinkState::kAuthenticating;
        // An authentication type word of 2 selects algorithm 1; any other value, or a missing
        // record, selects 0.
        std::uint16_t algorithm = RecordWord(rid::kAuthenticationType, 0, 1) == 2 ? 1 : 0;
        SendManagement(wifi::kSubAuth, station_.bssid, wifi::AuthBody(algorithm, 1, 0));
        // Joined does not change the generation, so it is the state check that makes this timeout
        // do nothing once the join completes; if it fires while still authenticating or
        // associating, failure is reported and searching resumes under the same generation.
        services_.ScheduleFirmwareEvent(config_.timing.association_timeout, [this, generation] {
            if (generation != station_.generation) return;
            if (station_.state != LinkState::kAuthenticating && station_.state != LinkState::kAssociating) return;
            ReportLink(kLinkAssociationFailed);
            station_.state = LinkState::kSearching;
            services_.ScheduleFirmwareEvent(config_.timing.search_retry, [this, generation] { Search(generation); });
        });
        return;
    }
    if (mode == 0) {
        // Nobody to join: start the ad-hoc network ourselves.
        wifi::Mac own = services_.StationAddress();
        station_.bssid = own;
        // The started network's BSSID is the station address with the 0x02 bit set and the 0x01
        // bit cleared in its first byte: 0x00 becomes 0x02, and 0x03 also becomes 0x02.
        station_.bssid[0] = static_cast<std::uint8_t>((own[0] | 0x02) & 0xFE);
        station_.ssid = desired.empty() ? OwnSsid() : desired;
        station_.channel = OwnChannel();
        station_.beacon_interval = 100;
        station_.capability = static_cast<std::uint16_t>(wifi::kCapIbss | (privacy ? wifi::kCapPrivacy : 0));
        station_.signal = -40;
        station_.ibss_owner = true;
        Joined();
        return;
    }
    // In infrastructure mode with nothing suitable heard, the search repeats after search_retry.
    services_.ScheduleFirmwareEvent(config_.timing.search_retry, [this, generation] { Search(generation); });
}

void RadioMac::Joined() {
    station_.state = LinkState::kJoined;
    station_.last_beacon = scheduler_.Now();
    std::uint16_t code = kLinkConnected;
    // After an out-of-range loss, rejoining the same BSSID reports back in range and a different
    // one AP changed; otherwise the report is connected.
    if (station_.lost) code = station_.bssid == station_.lost_bssid ? kLinkBackInRange : kLinkApChanged;
    station_.lost = false;
    UpdateLinkRecords();
    ReportLink(code);
    std::uint64_t generation = station_.generation;
    // The station that started an ad-hoc network sends its own beacons; in mode 1 it watches for
    // the access point's beacons instead, and a station that joined someone else's ad-hoc network
    // does neither.
    if (station_.ibss_owner) {
        BeaconIbss(generation);
    } else if (NetworkModeSetting() == 1) {
        // The beacon interval counts units of 1024 microseconds, so 100 becomes 102400.
        services_.ScheduleFirmwareEvent(static_cast<Micros>(station_.beacon_interval) * 1024, [this, generation] { WatchBeacons(generation); });
    }
}

void RadioMac::WatchBeacons(std::uint64_t generation) {
    if (generation != station_.generation || station_.state != LinkState::kJoined) return;
    Micros interval = static_cast<Micros>(station_.beacon_interval) * 1024;
    // The link counts as lost once more than beacon_loss intervals pass since last_beacon: with
    // beacon_loss 4 and an interval of 100, that is over 409600 microseconds.
    if (scheduler_.Now() - station_.last_beacon > config_.timing.beacon_loss * interval) {
        LinkLost(kLinkOutOfRange, true);
        return;
    }
    services_.ScheduleFirmwareEvent(interval, [this, generation] { WatchBeacons(generation); });
}

void RadioMac::LinkLost(std::uint16_t code, bool out_of_range) {
    // Only a loss flagged out of range makes the next Joined compare BSSIDs; lost_bssid keeps the
    // network that was left.
    station_.lost = out_of_range;
    station_.lost_bssid = station_.bssid;
    station_.state = LinkState::kSearching;
    // The new generation stops the beacon watch or beacon chain of the lost link before searching
    // again.
    std::uint64_t generation = ++station_.generation;
    ReportLink(code);
    services_.ScheduleFirmwareEvent(config_.timing.search_retry, [this, generation] { Search(generation); });
}

void RadioMac::BeaconIbss(std::uint64_t generation) {
    if (generation != station_.generation || station_.state != LinkState::kJoined || air_ == nullptr) return;
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubBeacon);
    h.addr1 = wifi::kBroadcast;
    h.addr2 = services_.StationAddress();
    h.addr3 = station_.bssid;
    // The sequence number fills the upper 12 bits with fragment number 0 and wraps after 4096
    // frames; SendManagement advances the same counter.
    h.sequence_control = static_cast<std::uint16_t>((tx_sequence_++ & 0x0FFF) << 4);
    wifi::Bytes frame = wifi::Build(h, wifi::BeaconBody(scheduler_.Now(), station_.beacon_interval, station_.capability,
                                                        station_.ssid, station_.channel));
    air_->Transmit(radio_id_, station_.channel, std::move(frame), kManagementVector, nullptr, true);
    services_.ScheduleFirmwareEvent(static_cast<Micros>(station_.beacon_interval) * 1024, [this, generation] { BeaconIbss(generation); });
}

std::optional<air::Network> RadioMac::Advertised() const {
    // Only an ad-hoc network this station started, while it is joined, is offered.
    if (!Listening() || station_.state != LinkState::kJoined || !station_.ibss_owner) return std::nullopt;
    air::Network n;
    n.bssid = station_.bssid;
    n.ssid = station_.ssid;
    n.channel = station_.channel;
    n.beacon_interval = station_.beacon_interval;
    n.capability = station_.capability;
    return n;
}

void RadioMac::SendManagement(std::uint16_t subtype, const wifi::Mac& to, const wifi::Bytes& body) {
    if (air_ == nullptr) return;
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeManagement, subtype);
    h.addr1 = to;
    h.addr2 = services_.StationAddress();
    h.addr3 = station_.bssid;
    h.sequence_control = static_cast<std::uint16_t>((tx_sequence_++ & 0x0FFF) << 4);
    air_->Transmit(radio_id_, station_.channel, wifi::Build(h, body), kManagementVector);
}

// Link records follow the network joined; the link quality follows the signal.
void RadioMac::UpdateLinkRecords() {
    services_.StoreRecord(rid::kCurrentSsid, NameRecord(rid::kCurrentSsid, station_.ssid));
    // The BSSID is packed two bytes per word, low byte first; a length of 4 counts the type word
    // and three address words.
    std::vector<std::uint16_t> bssid = {4, rid::kCurrentBssid};
    for (int i = 0; i < 3; ++i) {
        bssid.push_back(static_cast<std::uint16_t>(station_.bssid[2 * i] | station_.bssid[2 * i + 1] << 8));
    }
    services_.StoreRecord(rid::kCurrentBssid, bssid);
    services_.StoreRecord(rid::kCurrentChannel, {2, rid::kCurrentChannel, static_cast<std::uint16_t>(station_.channel)});
    // Storing the link records also refreshes the link quality record from the current signal.
    OnRecordAccess(rid::kLinkQuality);
}

void RadioMac::OnRecordAccess(std::uint16_t rid) {
    if (rid != rid::kLinkQuality || station_.state != LinkState::kJoined) return;
    int dbm = station_.signal;
    // Quality is the signal plus 95, clamped to 0 to 92, and the signal word is dBm plus 149,
    // clamped to 0 to 255: at -40 dBm these are 55 and 109, and at -100 dBm 0 and 49.
    std::uint16_t quality = static_cast<std::uint16_t>(std::clamp(dbm + 95, 0, 92));
    std::uint16_t signal = static_cast<std::uint16_t>(std::clamp(dbm + 149, 0, 255));
    services_.StoreRecord(rid::kLinkQuality, {4, rid::kLinkQuality, quality, signal, 0x0012});
}

std::uint16_t RadioMac::OnRecordWritten(std::uint16_t rid) {
    // Any other record write is accepted with kOk and no further action.
    if (rid == rid::kScanRequest) {
        // Only newer firmware has this record; it answers with host scan results.
        services_.ScheduleFirmwareEvent(config_.timing.scan, [this] { services_.QueueInfoFrame(ScanFrame(info::kHostScan, 64)); });
    }
    return result::kOk;
}

std::uint16_t RadioMac::OnInquire(std::uint16_t type) {
    if (type == info::kTallies) {
        // Each 32-bit tally goes out as two words, low half first.
        std::vector<std::uint16_t> words = {43, info::kTallies};
        for (std::uint32_t t : tallies_) {
            words.push_back(static_cast<std::uint16_t>(t & 0xFFFF));
            words.push_back(static_cast<std::uint16_t>(t >> 16));
        }
        services_.QueueInfoFrame(words);
        return result::kOk;
    }
    // Only the tallies and scan inquiries are accepted; scan results arrive later, after the scan
    // delay, with 62-byte entries.
    if (type != info::kScan) return result::kBadParameter;
    services_.ScheduleFirmwareEvent(config_.timing.scan, [this] { services_.QueueInfoFrame(ScanFrame(info::kScan, 62)); });
    return result::kOk;
}

// A scan-results information frame: length, type, two words, then one entry
// per network heard on any channel.
std::vector<std::uint16_t> RadioMac::ScanFrame(std::uint16_t type, std::size_t entry_size) const {
    // The eight zero bytes reserve the four header words, so every entry starts at an even offset.
    std::vector<std::uint8_t> bytes(8, 0);
    if (air_ != nullptr) {
        for (const air::Sighting& s : air_->Survey(radio_id_)) {
            std::vector<std::uint8_t> e(entry_size, 0);
            Put16(e, 0, static_cast<std::uint16_t>(s.network.channel));
            Put16(e, 2, 0x0012);
            if (config_.newer_firmware) {
                // Newer firmware stores the signal as a signed dBm byte; older firmware stores dBm
                // plus 164, clamped to 1 to 255, so -40 dBm becomes 124.
                e[4] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(s.signal_dbm, -128, 127)));
            } else {
                e[4] = static_cast<std::uint8_t>(std::clamp(s.signal_dbm + 164, 1, 255));
            }
            std::copy(s.network.bssid.begin(), s.network.bssid.end(), e.begin() + 6);
            Put16(e, 12, s.network.beacon_interval);
            Put16(e, 14, s.network.capability);
            std::size_t n = std::min<std::size_t>(s.network.ssid.size(), 32);
            Put16(e, 16, static_cast<std::uint16_t>(n));
            // The name is cut to 32 bytes at offset 18, ending at 50, where the four rate bytes
            // start.
            std::copy(s.network.ssid.begin(), s.network.ssid.begin() + static_cast<std::ptrdiff_t>(n), e.begin() + 18);
            const std::uint8_t rates[4] = {0x82, 0x84, 0x8B, 0x96};
            std::copy(rates, rates + 4, e.begin() + 50);
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
    }
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = Get16(bytes, 2 * i);
    // The length word counts every word after itself: one 62-byte entry gives 70 bytes, 35 words
    // and a length of 34.
    words[0] = static_cast<std::uint16_t>(words.size() - 1);
    words[1] = type;
    return words;
}

}  // namespace card
