/*
 * Simulates a peer radio that acts, by its role, as an access point, an IBSS member or a
 * beacon-less peer. Construction attaches it to the Air and starts a beacon chain in which each
 * beacon event schedules the next. Every frame it originates except SendRaw's goes through
 * Transmit, which numbers it and picks the rate; DataHeader builds data headers and Protect
 * applies WEP when privacy is on. Incoming frames pass OnFrame's role filter, decryption and
 * reassembly. Deliver then records them, answers vendor requests and hands the rest to the
 * endpoint, whose replies go back out via SendEthernet.
 */
#include "air/access_point.h"

#include <algorithm>

namespace air {

namespace {
// Management frames go at 2000 kbit/s with the long preamble, whatever the configured data rate.
constexpr TxVector kManagementVector{2000, false};
}

AccessPoint::AccessPoint(Air& air, PeerConfig config)
    : air_(air), config_(std::move(config)), endpoint_(config_.address, config_.ip), iv_(config_.first_iv) {
    // The air id must exist before the first beacon is scheduled, since beacons are sent under it.
    id_ = air_.Attach(this, config_.signal_dbm);
    // Only this first beacon carries the phase; later ones come one bare interval apart.
    ScheduleBeacon(config_.beacon_phase_us);
}

AccessPoint::~AccessPoint() {
    // The pending beacon event captures this, so it is cancelled before the object goes away.
    if (beacon_event_) air_.scheduler().Cancel(*beacon_event_);
    air_.Detach(id_);
}

void AccessPoint::PowerOff() {
    powered_ = false;
    // Frames not yet on the air are forgotten, so nothing queued before power-off goes out after
    // it.
    air_.Flush(id_);
    associations_.clear();
    if (beacon_event_) air_.scheduler().Cancel(*beacon_event_);
    beacon_event_.reset();
}

void AccessPoint::PowerOn() {
    // Returning early keeps a second beacon chain from starting beside the running one.
    if (powered_) return;
    powered_ = true;
    ScheduleBeacon(config_.beacon_phase_us);
}

void AccessPoint::SetSignal(int dbm) {
    config_.signal_dbm = dbm;
    air_.SetSignal(id_, dbm);
}

std::optional<Network> AccessPoint::Advertised() const {
    // A pseudo-IBSS peer or a powered-off station advertises nothing, so it is neither surveyed
    // nor beaconing.
    if (!powered_ || config_.role == Role::kPseudoIbss) return std::nullopt;
    Network n;
    n.bssid = Bssid();
    n.ssid = config_.ssid;
    n.channel = config_.channel;
    n.beacon_interval = config_.beacon_interval;
    n.capability = static_cast<std::uint16_t>((config_.role == Role::kAccessPoint ? wifi::kCapEss : wifi::kCapIbss) |
                                              (config_.privacy ? wifi::kCapPrivacy : 0) | wifi::kCapShortPreamble);
    return n;
}

void AccessPoint::ScheduleBeacon(Micros phase) {
    if (!powered_ || config_.role == Role::kPseudoIbss) return;
    // Intervals are in 1024 µs units: the default 100 gives 102400 µs between beacons.
    Micros interval = static_cast<Micros>(config_.beacon_interval) * 1024;
    beacon_event_ = air_.scheduler().After(interval + phase, [this] {
        // The event has fired, so its id is cleared before the next one is stored, leaving
        // PowerOff nothing stale to cancel.
        beacon_event_.reset();
        Beacon();
        ScheduleBeacon();
    });
}

void AccessPoint::Beacon() {
    // Checked again here, so a beacon that falls due after power-off sends nothing.
    auto network = Advertised();
    if (!network) return;
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubBeacon);
    h.addr1 = wifi::kBroadcast;
    h.addr2 = config_.address;
    h.addr3 = Bssid();
    // A beacon due goes before the data frames waiting.
    Transmit(h, wifi::BeaconBody(air_.scheduler().Now(), network->beacon_interval, network->capability, config_.ssid,
                                 config_.channel),
             true, true);
}

void AccessPoint::Transmit(const wifi::Header& header, const Bytes& body, bool number, bool ahead) {
    wifi::Header h = header;
    // The 12-bit sequence number fills the upper bits, leaving fragment number 0: counter 5 gives
    // 0x0050, and 4096 wraps to 0.
    if (number) h.sequence_control = static_cast<std::uint16_t>((sequence_++ & 0x0FFF) << 4);
    TxVector tx = h.type() == wifi::kTypeManagement ? kManagementVector : TxVector{config_.rate_kbps, config_.short_preamble};
    air_.Transmit(id_, config_.channel, wifi::Build(h, body), tx, nullptr, ahead);
}

wifi::Header AccessPoint::DataHeader(const Mac& destination, const Mac& source) {
    wifi::Header h;
    if (config_.role == Role::kAccessPoint) {
        h.frame_control = wifi::FrameControl(wifi::kTypeData, 0, wifi::kFromDs);
        h.addr1 = destination;
        h.addr2 = config_.address;
        h.addr3 = source;
    } else {
        h.frame_control = wifi::FrameControl(wifi::kTypeData, 0);
        h.addr1 = destination;
        h.addr2 = config_.address;
        // Without DS bits, address 3 is the BSSID for an IBSS member and a value-initialized Mac{}
        // for a pseudo-IBSS peer.
        h.addr3 = config_.role == Role::kIbss ? config_.bssid : Mac{};
    }
    return h;
}

Bytes AccessPoint::Protect(const Bytes& plaintext) {
    // The low two bits of tx_key_index pick one of four key slots; the same index is passed on to
    // WepEncrypt.
    const Bytes& key = config_.keys[static_cast<std::size_t>(config_.tx_key_index & 3)];
    // Each protected frame takes the next IV, masked to 24 bits.
    return wifi::WepEncrypt(key, iv_++ & 0xFFFFFF, config_.tx_key_index, plaintext);
}

// Values above 1500 are EtherTypes, so the payload is wrapped by wifi::Encapsulate with that type.
static Bytes BodyOf(const wifi::Ethernet& e) {
    // An 802.3 frame (length field) carries its LLC data as it is.
    return e.type > 1500 ? wifi::Encapsulate(e.type, e.payload) : e.payload;
}

void AccessPoint::SendEthernet(const wifi::Ethernet& frame) {
    if (!powered_) return;
    wifi::Header h = DataHeader(frame.destination, frame.source);
    Bytes body = BodyOf(frame);
    if (config_.privacy) {
        body = Protect(body);
        h.frame_control |= wifi::kProtected;
    }
    Transmit(h, body);
}

void AccessPoint::SendFragmented(const wifi::Ethernet& frame, std::size_t fragment_size) {
    // A zero fragment size would divide by zero below, so nothing is sent.
    if (!powered_ || fragment_size == 0) return;
    Bytes body = BodyOf(frame);
    // All fragments share one sequence number taken here, so Transmit is told not to number them.
    std::uint16_t sequence = static_cast<std::uint16_t>(sequence_++ & 0x0FFF);
    // Ceiling division: a 10-byte body in 4-byte fragments gives count 3, carrying bytes 0-3, 4-7
    // and 8-9, the first two marked More Fragments. An empty body gives count 0.
    std::size_t count = (body.size() + fragment_size - 1) / fragment_size;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes part(body.begin() + static_cast<std::ptrdiff_t>(i * fragment_size),
                   body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), (i + 1) * fragment_size)));
        wifi::Header h = DataHeader(frame.destination, frame.source);
        if (i + 1 < count) h.frame_control |= wifi::kMoreFragments;
        // Sequence number above, fragment number i in the low four bits.
        h.sequence_control = static_cast<std::uint16_t>(sequence << 4 | (i & 0xF));
        if (config_.privacy) {
            // Each fragment is encrypted alone with its own IV, matching OnFrame, which decrypts
            // before reassembly.
            part = Protect(part);
            h.frame_control |= wifi::kProtected;
        }
        Transmit(h, part, false);
    }
}

void AccessPoint::SendEapSuccess(const Mac& station, std::uint8_t id) {
    if (!powered_) return;
    wifi::Ethernet e;
    e.destination = station;
    e.source = config_.address;
    e.type = net::kEtherTypeEapol;
    e.payload = {0x01, 0x00, 0x00, 0x04, 0x03, id, 0x00, 0x04};
    // EAPOL travels in the clear even on a WEP network.
    Transmit(DataHeader(e.destination, e.source), BodyOf(e));
}

// The body is four fixed bytes, then elements 1 to 10: three NUL-terminated strings, six single
// bytes and one four-byte element; the default string1 gives 9 bytes.
void AccessPoint::SendVendorInfo(const Mac& station) {
    Bytes body = {0x00, 0x02, 10, 0x00};
    auto text = [&](std::uint8_t id, const std::string& s) {
        Bytes value(s.begin(), s.end());
        value.push_back(0);
        wifi::AddElement(body, id, value);
    };
    text(1, config_.vendor.string1);
    text(2, config_.vendor.string2);
    text(3, config_.vendor.string3);
    for (int i = 0; i < 6; ++i) wifi::AddElement(body, static_cast<std::uint8_t>(4 + i), Bytes{config_.vendor.bytes4_9[static_cast<std::size_t>(i)]});
    wifi::AddElement(body, 10, Bytes(config_.vendor.bytes10.begin(), config_.vendor.bytes10.end()));
    wifi::Ethernet e;
    e.destination = station;
    e.source = Bssid();
    e.type = wifi::kEtherTypeVendor;
    e.payload = body;
    // SendEthernet adds encryption when privacy is on and sends nothing while powered off.
    SendEthernet(e);
}

void AccessPoint::SendRaw(const Bytes& frame80211) {
    // Sent as given: no sequence number is written and the data vector is used whatever the
    // frame's type.
    air_.Transmit(id_, config_.channel, frame80211, TxVector{config_.rate_kbps, config_.short_preamble});
}

void AccessPoint::Deauthenticate(const Mac& station) {
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubDeauth);
    h.addr1 = station;
    h.addr2 = config_.address;
    h.addr3 = Bssid();
    // Erased before sending, so data from the station is refused from then on.
    associations_.erase(station);
    Transmit(h, Bytes{0x03, 0x00});  // reason: station leaving
}

void AccessPoint::HandleManagement(const wifi::Header& h, const Bytes& body) {
    // Only an access point answers, and only frames addressed to it.
    if (config_.role != Role::kAccessPoint || h.addr1 != config_.address) return;
    wifi::Header reply;
    reply.addr1 = h.addr2;
    reply.addr2 = config_.address;
    reply.addr3 = config_.address;
    switch (h.subtype()) {
        case wifi::kSubAuth: {
            // The body is algorithm, transaction sequence and status, two bytes each; the reply
            // echoes the algorithm with sequence 2 and status 0, or 1 when associations are
            // refused.
            if (body.size() < 6) return;
            reply.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubAuth);
            std::uint16_t algorithm = static_cast<std::uint16_t>(body[0] | body[1] << 8);
            Transmit(reply, wifi::AuthBody(algorithm, 2, config_.accept_associations ? 0 : 1));
            return;
        }
        case wifi::kSubAssocRequest: {
            // Capability and listen interval take the first four bytes; elements follow, element 0
            // being the SSID.
            if (body.size() < 4) return;
            std::uint16_t capability = static_cast<std::uint16_t>(body[0] | body[1] << 8);
            auto ssid = wifi::FindElement(Bytes(body.begin() + 4, body.end()), 0);
            // Accepted only when associations are allowed, the SSID matches exactly and the
            // station's Privacy bit equals this network's.
            bool ok = config_.accept_associations && ssid && std::string(ssid->begin(), ssid->end()) == config_.ssid &&
                      ((capability & wifi::kCapPrivacy) != 0) == config_.privacy;
            if (ok) associations_.insert(h.addr2);
            reply.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubAssocResponse);
            // Advertised() is never empty here, as the role and power were already checked. The
            // association count is the third field: the first station gets 1, and a repeat request
            // from it leaves the count at 1.
            Transmit(reply, wifi::AssocResponseBody(Advertised()->capability, ok ? 0 : 1,
                                                    static_cast<std::uint16_t>(associations_.size())));
            return;
        }
        case wifi::kSubDeauth:
        case wifi::kSubDisassoc:
            // The sender is forgotten without a reply; an unknown sender changes nothing.
            associations_.erase(h.addr2);
            return;
        default:
            return;
    }
}

void AccessPoint::OnFrame(const Bytes& frame, int, int) {
    if (!powered_) return;
    auto parsed = wifi::Parse(frame);
    if (!parsed) return;
    auto& [h, body] = *parsed;
    if (h.type() == wifi::kTypeManagement) {
        HandleManagement(h, body);
        return;
    }
    if (h.type() != wifi::kTypeData) return;
    if (config_.role == Role::kAccessPoint) {
        // An access point takes only To-DS frames addressed to it; data from an unassociated
        // station counts as dropped.
        if (!h.to_ds() || h.from_ds() || h.addr1 != config_.address) return;
        if (associations_.count(h.addr2) == 0) {
            ++dropped_;
            return;
        }
    } else {
        // Ad-hoc peers take frames without DS bits, unicast to them or to a group; an IBSS member
        // also requires its BSSID in address 3.
        if (h.to_ds() || h.from_ds()) return;
        if (h.addr1 != config_.address && !wifi::IsGroup(h.addr1)) return;
        if (config_.role == Role::kIbss && h.addr3 != config_.bssid) return;
    }
    Bytes plain = body;
    if (h.is_protected()) {
        // Counted before decryption, so a frame that fails to decrypt still counts as protected.
        ++protected_frames_;
        auto decrypted = wifi::WepDecrypt(config_.keys, body);
        if (!decrypted) {
            ++decrypt_failures_;
            return;
        }
        plain = *decrypted;
    }
    if (h.more_fragments() || h.fragment() != 0) {
        // Fragments go in with the current time; an outcome neither pending nor whole counts as
        // dropped.
        wifi::Reassembly::Result r = reassembly_.Add(h, plain, air_.scheduler().Now());
        if (r.outcome == wifi::Reassembly::Outcome::kPending) return;
        if (r.outcome != wifi::Reassembly::Outcome::kWhole) {
            ++dropped_;
            return;
        }
        plain = std::move(r.msdu);
    }
    Deliver(h, plain);
}

void AccessPoint::Deliver(const wifi::Header& h, const Bytes& body) {
    wifi::Ethernet e;
    e.destination = h.Destination();
    e.source = h.Source();
    // A body that decapsulates yields its EtherType; otherwise it is taken as 802.3, with its
    // length as the type field.
    if (auto snap = wifi::Decapsulate(body)) {
        e.type = snap->first;
        e.payload = snap->second;
    } else {
        e.type = static_cast<std::uint16_t>(body.size());
        e.payload = body;
    }
    // Every delivered frame is recorded, even one addressed elsewhere or a vendor request.
    received_.push_back(e);
    // Size 8 is confirmed before bytes 3 to 5 are read; vendor frames never reach the endpoint.
    if (e.type == wifi::kEtherTypeVendor && body.size() >= 8 && body[3] == 0x02 && body[4] == 0x4B && body[5] == 0x7E) {
        ++vendor_requests_;
        if (config_.answer_vendor_requests && e.payload.size() >= 2 && e.payload[0] == 0 && e.payload[1] == 1) {
            SendVendorInfo(e.source);
        }
        return;
    }
    // Only frames for this station or a group reach the endpoint.
    if (e.destination != config_.address && !wifi::IsGroup(e.destination)) return;
    for (const wifi::Ethernet& reply : endpoint_.Handle(e)) SendEthernet(reply);
}

}  // namespace air
