// The radio MAC's receiver: what it hears, filtered, decrypted and
// reassembled, handed to the host with the controller's frame descriptor.
#include "card/radio_mac.h"

#include <algorithm>

#include "card/radio_internal.h"
#include "card/registers.h"

namespace card {

using namespace radio_internal;

// Entry point for frames from the air; InjectFrame also comes here, with `from` set to -1. In
// monitor mode the filters below are skipped, so every parsed frame of any type goes up as heard,
// with SNAP recognition off.
void RadioMac::OnFrame(const wifi::Bytes& frame, int signal_dbm, int from) {
    (void)from;
    // While the card is removed or its port disabled, frames vanish without being counted in any
    // tally.
    if (!Listening()) return;
    auto parsed = wifi::Parse(frame);
    // A frame that wifi::Parse rejects counts as dropped and goes no further.
    if (!parsed) {
        ++counters_.dropped;
        return;
    }
    auto& [h, body] = *parsed;
    if (services_.InMonitorMode()) {
        QueueReceive(h, body, false);  // every frame of the channel, as it was
        return;
    }
    // Outside monitor mode only management and data frames are handled; control and other types
    // are ignored and not counted.
    if (h.type() == wifi::kTypeManagement) {
        HandleManagement(h, body, signal_dbm);
    } else if (h.type() == wifi::kTypeData) {
        HandleData(h, body);
    }
}

void RadioMac::HandleManagement(const wifi::Header& h, const wifi::Bytes& body, int signal_dbm) {
    wifi::Mac own = services_.StationAddress();
    switch (h.subtype()) {
        case wifi::kSubBeacon:
            // Only a beacon of the joined BSS refreshes last_beacon and the signal; beacons of
            // other networks change nothing here.
            if (station_.state == LinkState::kJoined && h.addr3 == station_.bssid) {
                station_.last_beacon = scheduler_.Now();
                station_.signal = signal_dbm;
            }
            return;
        case wifi::kSubAuth:
            // An authentication reply counts only while authenticating, when it is addressed to
            // this station and comes from the BSS being joined.
            if (station_.state != LinkState::kAuthenticating || h.addr1 != own || h.addr2 != station_.bssid) return;
            if (body.size() < 6) return;
            // The status code sits after the algorithm and sequence words, at byte 4. A nonzero
            // status ends the attempt as an association failure.
            if (Get16(body, 4) != 0) {
                LinkLost(kLinkAssociationFailed, false);
                return;
            }
            station_.state = LinkState::kAssociating;
            SendManagement(wifi::kSubAssocRequest, station_.bssid,
                           wifi::AssocRequestBody(static_cast<std::uint16_t>(wifi::kCapEss | ((WepFlags() & 1) ? wifi::kCapPrivacy : 0)),
                                                  station_.ssid));
            return;
        case wifi::kSubAssocResponse:
            if (station_.state != LinkState::kAssociating || h.addr1 != own || h.addr2 != station_.bssid) return;
            if (body.size() < 6) return;
            // In an association response the status follows the capability word, at byte 2.
            if (Get16(body, 2) != 0) {
                LinkLost(kLinkAssociationFailed, false);
                return;
            }
            Joined();
            return;
        case wifi::kSubDeauth:
        case wifi::kSubDisassoc:
            // Deauthentication and disassociation end only a joined link, and only from the joined
            // BSSID; they report a disconnect, not an out-of-range loss.
            if (station_.state == LinkState::kJoined && h.addr1 == own && h.addr2 == station_.bssid) {
                LinkLost(kLinkDisconnected, false);
            }
            return;
        default:
            return;
    }
}

void RadioMac::HandleData(wifi::Header h, const wifi::Bytes& body) {
    // Data heard before the station has joined counts as dropped.
    if (station_.state != LinkState::kJoined) {
        ++counters_.dropped;
        return;
    }
    wifi::Mac own = services_.StationAddress();
    bool to_us = h.addr1 == own || wifi::IsGroup(h.addr1);
    bool accept;
    // Mode 1 takes only frames coming from the DS sent by the BSSID; mode 0 takes frames with
    // neither DS bit whose addr3 is the BSSID; any other mode takes every such frame without
    // checking the BSSID. Group addresses pass the to_us check in each mode.
    switch (NetworkModeSetting()) {
        case 1: accept = h.from_ds() && !h.to_ds() && h.addr2 == station_.bssid && to_us; break;
        case 0: accept = !h.from_ds() && !h.to_ds() && h.addr3 == station_.bssid && to_us; break;
        default: accept = !h.from_ds() && !h.to_ds() && to_us; break;
    }
    if (!accept) {
        ++counters_.dropped;
        return;
    }
    // With host decryption every protected frame and fragment goes up as it is.
    if (h.is_protected() && (WepFlags() & 0x80) != 0) {
        QueueReceive(h, body, false);
        return;
    }
    wifi::Bytes plain = body;
    // A failed decryption is counted in decrypt_failed, not in dropped. Clearing the protected bit
    // afterwards makes the descriptor show a plain frame, and it lets QueueReceive look for the
    // SNAP header.
    if (h.is_protected()) {
        auto decrypted = wifi::WepDecrypt(Keys(), body);
        if (!decrypted) {
            ++counters_.decrypt_failed;
            return;
        }
        plain = *decrypted;
        h.frame_control &= static_cast<std::uint16_t>(~wifi::kProtected);
    }
    // The reassembled frame is made to look unfragmented: the more-fragments bit and the fragment
    // number in the low 4 bits of sequence control are cleared. For example, 0x1233 (sequence
    // 0x123, fragment 3) becomes 0x1230.
    if (h.more_fragments() || h.fragment() != 0) {
        // Only the whole MSDU goes up, made of its own fragments in order.
        wifi::Reassembly::Result r = station_.reassembly.Add(h, plain, scheduler_.Now());
        if (r.outcome == wifi::Reassembly::Outcome::kPending) return;
        if (r.outcome != wifi::Reassembly::Outcome::kWhole) {
            ++counters_.dropped;  // a duplicate, or a train that can never be completed
            return;
        }
        plain = std::move(r.msdu);
        h.frame_control &= static_cast<std::uint16_t>(~wifi::kMoreFragments);
        h.sequence_control &= 0xFFF0;
    }
    QueueReceive(h, plain, true);
}

// Hands a frame to the host: the 60-byte descriptor, then the data.
void RadioMac::QueueReceive(const wifi::Header& h, const wifi::Bytes& data, bool recognise_snap) {
    std::vector<std::uint8_t> b(60 + data.size(), 0);
    std::uint16_t status = 0;
    // The SNAP status bits are set only for frames in the clear, when the caller asks: 0x2000 for
    // RFC 1042, 0x4000 for the bridge tunnel. Any other header leaves the status 0.
    if (recognise_snap && !h.is_protected()) {
        if (StartsWith(data, wifi::kSnapRfc1042, 6)) status = 0x2000;
        if (StartsWith(data, wifi::kSnapBridgeTunnel, 6)) status = 0x4000;
    }
    Put16(b, 0, status);
    Put16(b, 14, h.frame_control);
    Put16(b, 16, h.duration);
    std::copy(h.addr1.begin(), h.addr1.end(), b.begin() + 18);
    std::copy(h.addr2.begin(), h.addr2.end(), b.begin() + 24);
    std::copy(h.addr3.begin(), h.addr3.end(), b.begin() + 30);
    Put16(b, 36, h.sequence_control);
    Put16(b, 44, static_cast<std::uint16_t>(data.size()));
    wifi::Mac destination = h.Destination();
    wifi::Mac source = h.Source();
    std::copy(destination.begin(), destination.end(), b.begin() + 46);
    std::copy(source.begin(), source.end(), b.begin() + 52);
    // The length appears twice: as a word at 44 and high byte first at 58..59, so 1500 bytes gives
    // 0x05, 0xDC. OnTransmit reads host buffers with the same layout at 46, 52 and 58.
    b[58] = static_cast<std::uint8_t>(data.size() >> 8);
    b[59] = static_cast<std::uint8_t>(data.size() & 0xFF);
    std::copy(data.begin(), data.end(), b.begin() + 60);
    ++counters_.received;
    ++tallies_[1];
    services_.QueueReceivedFrame(services_.AllocateFrame(std::move(b), false));
}

}  // namespace card
