/*
 * Keeps the registry of radios on the air, keyed by ids handed out in increasing order, with each
 * radio's signal and any per-link overrides. Signal and InRange drive every reach decision.
 * Deliver hands a frame to listeners on its channel, Reachable tells whether a unicast receiver
 * exists, and Survey lists advertised networks. Deliver also feeds the monitor and the capture
 * that WritePcap writes out.
 */
#include "air/air.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace air {

int Air::Attach(Radio* radio, int signal_dbm) {
    // Ids are never reused, even after Detach.
    int id = next_id_++;
    members_[id] = Member{radio, signal_dbm};
    return id;
}

void Air::Detach(int id) {
    members_.erase(id);
    auto c = contenders_.find(id);
    // A radio with no transmitter state leaves the media as they were; otherwise ScheduleAccess
    // runs again for its channel once it is gone.
    if (c == contenders_.end()) return;
    int channel = c->second.channel;
    contenders_.erase(c);  // an exchange it is part of still ends, reporting to no one
    ScheduleAccess(channel);
}

void Air::SetSignal(int id, int signal_dbm) {
    auto it = members_.find(id);
    if (it != members_.end()) it->second.signal = signal_dbm;
}

void Air::SetLinkSignal(int a, int b, int signal_dbm) {
    // Stored under the ordered pair, so a link is symmetric: (5, 2) and (2, 5) share one entry.
    link_signal_[{std::min(a, b), std::max(a, b)}] = signal_dbm;
}

int Air::Signal(int from, int to) const {
    auto link = link_signal_.find({std::min(from, to), std::max(from, to)});
    if (link != link_signal_.end()) return link->second;
    auto it = members_.find(from);
    // An unknown sender gives -200 dBm, below kSensitivity, so it reaches no one.
    return it == members_.end() ? -200 : it->second.signal;
}

int Air::FindByAddress(const Mac& mac) const {
    for (const auto& [id, m] : members_) {
        // The lowest id with the address wins.
        if (m.radio->Address() == mac) return id;
    }
    return -1;
}

bool Air::Reachable(int from, const Mac& to, int channel) const {
    for (const auto& [id, m] : members_) {
        if (id == from || m.radio->Address() != to) continue;
        if (m.radio->Channel() == channel && m.radio->Listening() && InRange(from, id)) return true;
    }
    return false;
}

Micros Air::Airtime(std::size_t bytes, unsigned rate_kbps, bool short_preamble) {
    return dcf::PpduTime(bytes, TxVector{rate_kbps, short_preamble});
}

void Air::Deliver(int channel, int from, const Bytes& frame, Micros start, unsigned attempt) {
    // The monitor sees every frame even with capture off; Now() is when the frame ended.
    if (capture_ || monitor_) {
        Transmission t{scheduler_.Now(), channel, from, frame, start, attempt};
        if (monitor_) monitor_(t);
        if (capture_) captured_.push_back(std::move(t));
    }
    // Snapshot the receivers: a delivery may attach or detach radios. The
    // list's storage is kept for the next delivery; one made from within a
    // radio's OnFrame finds it taken and makes its own.
    std::vector<std::pair<int, Radio*>> receivers = std::move(receivers_scratch_);
    receivers.clear();
    for (const auto& [id, m] : members_) {
        if (id != from && m.radio->Channel() == channel && m.radio->Listening()) receivers.emplace_back(id, m.radio);
    }
    for (auto& [id, radio] : receivers) {
        // Membership is checked again, since an earlier receiver's OnFrame may have detached this
        // one.
        if (members_.count(id) == 0 || !InRange(from, id)) continue;
        radio->OnFrame(frame, Signal(from, id), from);
    }
    receivers_scratch_ = std::move(receivers);
}

std::vector<Sighting> Air::Survey(int listener) const {
    std::vector<Sighting> out;
    for (const auto& [id, m] : members_) {
        if (id == listener) continue;
        auto network = m.radio->Advertised();
        if (!network || !InRange(id, listener)) continue;
        out.push_back(Sighting{*network, Signal(id, listener), id});
    }
    // Stable sort: equal signals keep ascending id order.
    std::stable_sort(out.begin(), out.end(), [](const Sighting& a, const Sighting& b) { return a.signal_dbm > b.signal_dbm; });
    return out;
}

std::string Air::WritePcap(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    if (!out) return "cannot open " + path + " for writing";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    // Written little-endian, so the magic tells readers the byte order; version 2.4, zone 0,
    // accuracy 0, snapshot length 65535.
    put32(0xA1B2C3D4u);  // microsecond timestamps
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(105);  // IEEE 802.11 without FCS
    for (const Transmission& t : captured_) {
        // Each record holds seconds, microseconds and the frame length twice, as nothing is
        // truncated.
        put32(static_cast<std::uint32_t>(t.time / 1000000));
        put32(static_cast<std::uint32_t>(t.time % 1000000));
        put32(static_cast<std::uint32_t>(t.frame.size()));
        put32(static_cast<std::uint32_t>(t.frame.size()));
        out.write(reinterpret_cast<const char*>(t.frame.data()), static_cast<std::streamsize>(t.frame.size()));
    }
    out.close();
    // Checked after close, so a failed flush is reported too.
    if (!out) return "error while writing " + path;
    return "";
}

}  // namespace air
