// The session's traffic and air: frames sent and pinged through the driver,
// frames put at the receiver, what was indicated, the networks' peers, and
// the controller model's own view.
#include <cmath>
#include <cstdio>

#include "lab/capture/pcap.h"
#include "lab/console/session.h"
#include "lab/files/text.h"
#include "lab/main/report.h"
#include "lab/main/service.h"

namespace lab::console {

namespace {

// How long a frame sent may take to be completed, and how long an injected
// frame or an EAP Success gets to reach the driver.
constexpr sim::Micros kSendLimit = 1'000'000;
// Injection and SendEapSuccess run the lab this much past the last delivery so the driver can
// indicate what arrived.
constexpr sim::Micros kSettle = 20'000;
// A Ethernet type for the console's own frames (IEEE local experimental).
constexpr std::uint16_t kSendType = 0x88B5;

// Upper-case hex after "0x", zero-padded to `digits` digits; for example Hex(0x1234, 6) gives
// "0x001234".
std::string Hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// Values outside the five listed states read "?".
const char* LinkName(card::LinkState s) {
    switch (s) {
        case card::LinkState::kIdle: return "idle";
        case card::LinkState::kSearching: return "searching";
        case card::LinkState::kAuthenticating: return "authenticating";
        case card::LinkState::kAssociating: return "associating";
        case card::LinkState::kJoined: return "joined";
    }
    return "?";
}

}  // namespace

// Finds a peer by its network name. A miss sets c.error and returns null, which every caller
// checks before going on.
air::AccessPoint* Session::Peer(const std::string& network, Context& c) {
    air::AccessPoint* peer = lab_.FindPeer(network);
    if (peer == nullptr) c.error = "no network named '" + network + "' on the air";
    return peer;
}

// --- traffic -------------------------------------------------------------------------------

void Session::Do(const Send& s, Context& c) {
    if (!NeedRunning(c)) return;
    Station& st = lab_.station(c.station);
    wifi::Mac to{};
    std::string whom;
    if (s.to) {
        to = *s.to;
        whom = MacText(to);
    } else if (s.to_station) {
        if (*s.to_station >= lab_.StationCount() || lab_.station(*s.to_station).FindProtocol() == nullptr) {
            c.error = "station " + std::to_string(*s.to_station) + " has no adapter to send to";
            return;
        }
        to = lab_.station(*s.to_station).protocol().mac();
        whom = "station " + std::to_string(*s.to_station) + " (" + MacText(to) + ")";
    } else if (const NetworkSetup* n = JoinedNetwork(c.station)) {
        to = n->PeerAddress();
        whom = n->name + " (" + MacText(to) + ")";
    } else {
        c.error = "the station is in no network of the air: name the receiver (send 64 to MAC)";
        return;
    }
    wifi::Ethernet e;
    e.destination = to;
    e.source = st.protocol().mac();
    e.type = kSendType;
    e.payload.resize(s.size);
    // Payload bytes count up and wrap at 256; for example, a 300-byte payload ends with bytes 0
    // through 43.
    for (std::uint32_t i = 0; i < s.size; ++i) e.payload[i] = static_cast<std::uint8_t>(i);
    sim::Micros start = lab_.scheduler().Now();
    host::PacketId id = st.Send(e);
    host::Host& h = st.host();
    // The lab runs until the host marks the packet completed or the limit passes, whichever is
    // first.
    lab_.RunUntil([&] { return h.Packet(id).completed; }, kSendLimit);
    const host::PacketState& p = h.Packet(id);
    // The reported frame size adds the 14-byte Ethernet header to the payload; for example, send
    // 64 reports a 78-byte frame.
    std::string frame = std::to_string(s.size + 14) + "-byte frame to " + whom;
    c.reply.result.Set("to", MacText(to)).Set("frame_bytes", s.size + 14).Set("completed", p.completed);
    // An uncompleted send is reported as NDIS_STATUS_PENDING rather than as an error.
    if (!p.completed) {
        c.reply.text = frame + ": not completed within " + mirelsim::Duration(kSendLimit);
        c.reply.status = NDIS_STATUS_PENDING;
        c.reply.result.Set("status", StatusName(NDIS_STATUS_PENDING));
        return;
    }
    c.reply.status = p.status;
    c.reply.text = frame + ": " + StatusName(p.status) + " after " + mirelsim::Duration(p.completed_at - start);
    c.reply.result.Set("status", StatusName(p.status)).Set("after_us", p.completed_at - start);
}

// Pings an address chosen in order: an explicit one, else another station's address, else the
// joined network's own address. It then logs each echo and a summary of loss and round trip in
// virtual time. The sender's own address comes from OwnIp, which also sets it on the protocol.
void Session::Do(const Ping& p, Context& c) {
    if (!NeedRunning(c)) return;
    net::Ip target{};
    std::string whom;
    if (p.to) {
        target = *p.to;
    } else if (p.to_station) {
        Station* other = *p.to_station < lab_.StationCount() ? &lab_.station(*p.to_station) : nullptr;
        Protocol* proto = other != nullptr ? other->FindProtocol() : nullptr;
        // When the other station has no live address, OwnIp runs for it in a scratch context. That
        // derives an address and sets it on that station's protocol, so proto->ip() below returns
        // it. The scratch context's error text is discarded in favour of the message here.
        if (proto == nullptr || proto->ip() == net::Ip{}) {
            Context them;
            them.station = *p.to_station;
            std::optional<Ipv4> ip = other != nullptr && proto != nullptr ? OwnIp(them) : std::nullopt;
            if (!ip) {
                c.error = "station " + std::to_string(*p.to_station) + " has no IPv4 address to ping (give it one with @" +
                          std::to_string(*p.to_station) + " ip ADDRESS)";
                return;
            }
        }
        target = proto->ip();
        whom = " (station " + std::to_string(*p.to_station) + ")";
    } else if (const NetworkSetup* n = JoinedNetwork(c.station)) {
        target = n->ip;
        whom = " (" + n->name + ")";
    } else {
        c.error = "the station is in no network of the air: name the address (ping 3 56 to 192.168.77.1)";
        return;
    }
    std::optional<Ipv4> own = OwnIp(c);
    // OwnIp has already put the reason into c.error.
    if (!own) return;
    std::string lines = "ping " + Ipv4Text(target) + whom + " from " + Ipv4Text(*own) + ": " +
                        mirelsim::Count(p.count, "echo request", "echo requests") + " of " + std::to_string(p.size) + " bytes";
    json::Value echoes = json::Value::MakeArray();
    PingResult r = lab_.Ping(c.station, target, static_cast<int>(p.count), p.size, 1'000'000,
                             [&](std::uint16_t seq, std::optional<sim::Micros> rt) {
                                 // Each reply line adds 8 bytes of ICMP header to the payload
                                 // size; for example, a 56-byte ping reports "64 bytes from".
                                 lines += "\n" + (rt ? std::to_string(p.size + 8) + " bytes from " + Ipv4Text(target) +
                                                           ": icmp_seq=" + std::to_string(seq) + " time=" +
                                                           mirelsim::Duration(*rt)
                                                     : "no reply to icmp_seq=" + std::to_string(seq));
                                 json::Value e;
                                 e.Set("seq", seq).Set("time_us", rt ? json::Value(*rt) : json::Value());
                                 echoes.Push(e);
                             });
    int transmitted = r.transmitted;
    double loss = r.LossPercent();
    if (!r.error.empty()) {
        // Nothing went out (no answer to ARP): every request counts as lost.
        lines += "\n" + r.error;
        // When the lab reports an error, every request counts as transmitted and lost, so the
        // summary reads 100% loss.
        transmitted = static_cast<int>(p.count);
        loss = 100.0;
    }
    char summary[200];
    std::snprintf(summary, sizeof summary,
                  "%d transmitted, %d received, %.0f%% loss; round trip min/avg/max %s/%s/%s ms (virtual time)", transmitted,
                  r.received, loss, mirelsim::Millis(static_cast<double>(r.Min())).c_str(),
                  mirelsim::Millis(r.Average()).c_str(), mirelsim::Millis(static_cast<double>(r.Max())).c_str());
    c.reply.text = lines + "\n" + summary;
    // The loss percentage is kept on the session after the reply is built.
    last_loss_ = loss;
    c.reply.number = r.received;
    json::Value rtt;
    rtt.Set("min", r.Min()).Set("avg", r.Average()).Set("max", r.Max());
    c.reply.result.Set("target", Ipv4Text(target)).Set("from", Ipv4Text(*own)).Set("size", p.size);
    c.reply.result.Set("transmitted", transmitted).Set("received", r.received).Set("loss_percent", loss);
    c.reply.result.Set("rtt_us", rtt).Set("echoes", echoes);
    if (!r.error.empty()) c.reply.result.Set("note", r.error);
}

// Delivers frames at the station's receiver, either every record of an 802.11 pcap file or one
// frame given as hex bytes. It needs only a controller, not a running adapter. Frames indicated
// are measured as the growth of the station's frame tally while the lab runs.
void Session::Do(const Inject& in, Context& c) {
    Station& st = lab_.station(c.station);
    if (st.FindCard() == nullptr) {
        c.error = "station " + std::to_string(c.station) + " has no controller";
        return;
    }
    std::vector<pcap::Record> frames;
    std::string from = "hex bytes";
    if (!in.pcap_path.empty()) {
        std::string path = ResolvePath(options_.base_dir, in.pcap_path);
        pcap::ReadResult r = pcap::ReadFile(path, pcap::kLinkIeee80211);
        if (!r.file) {
            c.error = path + ": " + r.error;
            return;
        }
        frames = r.file->records;
        from = in.pcap_path;
    } else {
        pcap::Record r;
        r.data = in.frame;
        r.original_length = static_cast<std::uint32_t>(in.frame.size());
        frames.push_back(r);
    }
    RxTally& t = states_[static_cast<std::size_t>(c.station)].rx;
    std::uint64_t before = t.frames;
    sim::Micros start = lab_.scheduler().Now();
    sim::Micros last = lab_.Inject(c.station, frames);
    // The lab runs from now through the last delivery plus kSettle; for example, a last delivery
    // 5,000 µs after start runs 25,000 µs. Anything else indicated in that span counts too.
    lab_.RunFor(last - start + kSettle);
    std::uint64_t indicated = t.frames - before;
    c.reply.text = mirelsim::Count(frames.size(), "frame", "frames") + " (" + from + ") delivered at the receiver over " +
                   mirelsim::Duration(last - start) + "; the driver indicated " +
                   mirelsim::Count(indicated, "frame", "frames");
    c.reply.number = static_cast<std::int64_t>(indicated);
    c.reply.result.Set("frames", static_cast<unsigned long long>(frames.size()));
    c.reply.result.Set("indicated", static_cast<unsigned long long>(indicated));
}

// Reports the receive tally since the last call and then clears it. Kinds come in a fixed order;
// kinds with no frames are left out of the text but appear as 0 in the JSON.
void Session::Do(const Received&, Context& c) {
    RxTally& t = states_[static_cast<std::size_t>(c.station)].rx;
    std::string text = mirelsim::Count(t.frames, "frame", "frames") + " indicated (" + std::to_string(t.bytes) +
                       " bytes) since the last look";
    json::Value kinds;
    std::string by_kind;
    for (const char* k : {"arp", "ipv4", "eapol", "beacon", "management", "control", "data", "other"}) {
        // count() guards the lookup, since at() throws for a kind never seen.
        std::uint64_t n = t.kinds.count(k) ? t.kinds.at(k) : 0;
        kinds.Set(k, static_cast<unsigned long long>(n));
        if (n != 0) by_kind += (by_kind.empty() ? "" : ", ") + std::to_string(n) + " " + k;
    }
    if (!by_kind.empty()) text += ": " + by_kind;
    json::Value types, bssids = json::Value::MakeArray();
    for (const auto& [type, n] : t.types) types.Set(type, static_cast<unsigned long long>(n));
    for (const std::string& b : t.bssids) bssids.Push(b);
    if (t.monitor != 0) {
        std::string list;
        for (const std::string& b : t.bssids) list += (list.empty() ? "" : " ") + b;
        text += "\n" + std::to_string(t.monitor) + " of them raw 802.11 frames in monitor mode, of " +
                (list.empty() ? std::string("no BSSID") : "BSSID " + list);
    }
    c.reply.text = text;
    c.reply.number = static_cast<std::int64_t>(t.frames);
    c.reply.result.Set("frames", static_cast<unsigned long long>(t.frames)).Set("bytes", static_cast<unsigned long long>(t.bytes));
    c.reply.result.Set("monitor", static_cast<unsigned long long>(t.monitor)).Set("kinds", kinds);
    // An empty types value is null, so it is replaced by an empty object to keep the field an
    // object.
    c.reply.result.Set("types", types.IsNull() ? json::Value::MakeObject() : types).Set("bssids", bssids);
    t = RxTally{};
}

// --- the air -------------------------------------------------------------------------------

std::string Session::SenderName(int radio) const {
    for (int i = 0; i < lab_.StationCount(); ++i) {
        card::Controller* k = lab_.station(i).FindCard();
        if (k != nullptr && k->RadioId() == radio) return "station " + std::to_string(i);
    }
    for (const auto& peer : lab_.peers()) {
        if (peer->id() == radio) return lab_.PeerName(*peer);
    }
    return "radio " + std::to_string(radio);
}

// Tallies every transmission on the air by kind and by sender. Data frames that parse are also
// split into protected and in-the-clear; frames that fail to parse count only in the first three
// tallies.
void Session::TakeAirFrame(const air::Transmission& t) {
    ++air_.frames;
    ++air_.kinds[AirFrameName(t.frame)];
    ++air_.senders[SenderName(t.from)];
    auto parsed = wifi::Parse(t.frame);
    if (parsed && parsed->first.type() == wifi::kTypeData) {
        ++(parsed->first.is_protected() ? air_.data_protected : air_.data_clear);
    }
}

// Reports the air tally since the last call, in the maps' iteration order, and then clears it.
void Session::Do(const AirLook&, Context& c) {
    std::string text = mirelsim::Count(air_.frames, "frame", "frames") + " on the air since the last look";
    std::string kinds, senders;
    json::Value by_kind = json::Value::MakeObject(), by_sender = json::Value::MakeObject();
    for (const auto& [kind, n] : air_.kinds) {
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
        by_kind.Set(kind, static_cast<unsigned long long>(n));
    }
    for (const auto& [sender, n] : air_.senders) {
        senders += (senders.empty() ? "" : ", ") + sender + " " + std::to_string(n);
        by_sender.Set(sender, static_cast<unsigned long long>(n));
    }
    if (!kinds.empty()) text += ": " + kinds;
    text += "\ndata frames: " + std::to_string(air_.data_protected) + " protected, " + std::to_string(air_.data_clear) +
            " in the clear";
    if (!senders.empty()) text += "\nsent by: " + senders;
    c.reply.text = text;
    c.reply.number = static_cast<std::int64_t>(air_.frames);
    c.reply.result.Set("frames", static_cast<unsigned long long>(air_.frames));
    c.reply.result.Set("data_protected", static_cast<unsigned long long>(air_.data_protected));
    c.reply.result.Set("data_clear", static_cast<unsigned long long>(air_.data_clear));
    c.reply.result.Set("kinds", by_kind).Set("senders", by_sender);
    air_ = AirTally{};
}

// Powers the named peer off; Return below powers it back on.
void Session::Do(const Vanish& v, Context& c) {
    air::AccessPoint* peer = Peer(v.network, c);
    if (peer == nullptr) return;
    peer->PowerOff();
    c.reply.keep = false;
    c.reply.text = v.network + " (\"" + peer->config().ssid + "\" " + MacText(peer->config().address) + ") is off the air";
    c.reply.result.Set("network", v.network).Set("powered", false);
}

void Session::Do(const Return& r, Context& c) {
    air::AccessPoint* peer = Peer(r.network, c);
    if (peer == nullptr) return;
    peer->PowerOn();
    c.reply.keep = false;
    c.reply.text = r.network + " (\"" + peer->config().ssid + "\" " + MacText(peer->config().address) + ") is back on the air";
    c.reply.result.Set("network", r.network).Set("powered", true);
}

// Moving into range uses the network's configured signal, or -45 dBm when the air file has no
// setup for it; moving out of range sets -100 dBm.
void Session::Do(const Range& r, Context& c) {
    air::AccessPoint* peer = Peer(r.network, c);
    if (peer == nullptr) return;
    const NetworkSetup* setup = options_.air.Find(r.network);
    int dbm = r.in ? (setup != nullptr ? setup->signal_dbm : -45) : -100;
    peer->SetSignal(dbm);
    c.reply.keep = false;
    c.reply.text = std::string("the card is ") + (r.in ? "back in range of " : "out of range of ") + r.network + " (" +
                   std::to_string(dbm) + " dBm)";
    c.reply.result.Set("network", r.network).Set("signal_dbm", dbm);
}

// Has the peer send an EAP Success to this station. It counts the EAPOL frames indicated within
// kSettle by taking the tally's difference across the run. The count() checks keep operator[] from
// adding an "eapol" entry.
void Session::Do(const Eap& e, Context& c) {
    air::AccessPoint* peer = Peer(e.network, c);
    if (peer == nullptr || !NeedRunning(c)) return;
    Station& st = lab_.station(c.station);
    wifi::Mac to = st.protocol().mac();
    RxTally& t = states_[static_cast<std::size_t>(c.station)].rx;
    std::uint64_t before = t.kinds.count("eapol") ? t.kinds["eapol"] : 0;
    peer->SendEapSuccess(to);
    lab_.RunFor(kSettle);
    std::uint64_t indicated = (t.kinds.count("eapol") ? t.kinds["eapol"] : 0) - before;
    c.reply.keep = false;
    c.reply.text = e.network + " sent an EAP Success to " + MacText(to) + "; the driver indicated " +
                   mirelsim::Count(indicated, "EAPOL frame", "EAPOL frames");
    c.reply.result.Set("network", e.network).Set("to", MacText(to)).Set("indicated", static_cast<unsigned long long>(indicated));
}

// Reports a peer's power, associations and counters as JSON and as text. The text goes through a
// fixed 400-byte buffer, which snprintf cuts short if the association list is long.
void Session::Do(const PeerState& p, Context& c) {
    air::AccessPoint* peer = Peer(p.network, c);
    if (peer == nullptr) return;
    json::Value j, associations = json::Value::MakeArray();
    std::string list;
    for (const wifi::Mac& m : peer->Associations()) {
        associations.Push(MacText(m));
        list += (list.empty() ? "" : " ") + MacText(m);
    }
    j.Set("network", p.network).Set("ssid", peer->config().ssid).Set("address", MacText(peer->config().address));
    j.Set("powered", peer->Powered()).Set("associations", associations);
    j.Set("received", static_cast<unsigned long long>(peer->Received().size()));
    j.Set("protected", peer->ProtectedFrames()).Set("decrypt_failures", peer->DecryptFailures());
    j.Set("dropped", peer->DroppedFrames()).Set("vendor_requests", peer->VendorRequests());
    j.Set("echoes_answered", peer->endpoint().EchoesAnswered());
    c.reply.result = j;
    c.reply.number = static_cast<std::int64_t>(peer->Received().size());
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s (\"%s\" %s, %s): associated %s\n%zu data frames received (%llu protected), %llu decrypt failures, "
                  "%llu dropped, %llu vendor requests, %llu echoes answered",
                  p.network.c_str(), peer->config().ssid.c_str(), MacText(peer->config().address).c_str(),
                  peer->Powered() ? "on the air" : "off the air", list.empty() ? "-" : list.c_str(), peer->Received().size(),
                  static_cast<unsigned long long>(peer->ProtectedFrames()),
                  static_cast<unsigned long long>(peer->DecryptFailures()), static_cast<unsigned long long>(peer->DroppedFrames()),
                  static_cast<unsigned long long>(peer->VendorRequests()),
                  static_cast<unsigned long long>(peer->endpoint().EchoesAnswered()));
    c.reply.text = text;
}

// --- the controller model ------------------------------------------------------------------

void Session::Do(const CardState&, Context& c) {
    Station& st = lab_.station(c.station);
    if (st.FindCard() == nullptr) {
        c.error = "station " + std::to_string(c.station) + " has no controller";
        return;
    }
    card::Controller& k = st.card();
    const card::RadioCounters& n = k.Counters();
    json::Value j, counters;
    j.Set("port_enabled", k.PortEnabled()).Set("interrupt_mask", Hex(k.InterruptMask(), 4));
    j.Set("event_status", Hex(k.EventStatus(), 4)).Set("monitor_mode", k.InMonitorMode());
    j.Set("aux_port_open", k.AuxPortOpen()).Set("programmed_blocks", k.ProgrammedBlocks());
    j.Set("committed_images", k.CommittedImages()).Set("link", LinkName(k.Link()));
    j.Set("bssid", MacText(k.JoinedBssid())).Set("channel", k.Channel()).Set("address", MacText(k.StationAddress()));
    j.Set("firmware", k.config().newer_firmware ? "newer" : "older");
    j.Set("protocol_errors", static_cast<unsigned long long>(k.ProtocolErrors().size()));
    counters.Set("transmitted", n.transmitted).Set("transmit_failed", n.transmit_failed).Set("received", n.received);
    counters.Set("dropped", n.dropped).Set("decrypt_failed", n.decrypt_failed);
    j.Set("counters", counters);
    c.reply.result = j;
    // A fixed 600-byte buffer; snprintf cuts the text short if it grows past that.
    char text[600];
    std::snprintf(text, sizeof text,
                  "controller of station %d (%s firmware, address %s)\n"
                  "port %s, event mask 0x%04X, events pending 0x%04X, monitor mode %s, auxiliary port %s\n"
                  "firmware download: %u blocks programmed, %u images committed\n"
                  "radio: %s, BSSID %s, channel %d; %llu sent, %llu failed, %llu received, %llu dropped, "
                  "%llu undecryptable\n"
                  "protocol errors: %zu",
                  c.station, k.config().newer_firmware ? "newer" : "older", MacText(k.StationAddress()).c_str(),
                  k.PortEnabled() ? "enabled" : "disabled", k.InterruptMask(), k.EventStatus(),
                  k.InMonitorMode() ? "on" : "off", k.AuxPortOpen() ? "open" : "closed", k.ProgrammedBlocks(),
                  k.CommittedImages(), LinkName(k.Link()), MacText(k.JoinedBssid()).c_str(), k.Channel(),
                  static_cast<unsigned long long>(n.transmitted), static_cast<unsigned long long>(n.transmit_failed),
                  static_cast<unsigned long long>(n.received), static_cast<unsigned long long>(n.dropped),
                  static_cast<unsigned long long>(n.decrypt_failed), k.ProtocolErrors().size());
    c.reply.text = text;
}

// Dumps the controller's auxiliary memory as rows of 16 bytes, each headed by its 8-digit address.
// The reply string holds all the bytes in one hex string.
void Session::Do(const Memory& m, Context& c) {
    Station& st = lab_.station(c.station);
    if (st.FindCard() == nullptr) {
        c.error = "station " + std::to_string(c.station) + " has no controller";
        return;
    }
    std::vector<std::uint8_t> bytes = st.card().AuxMemory(m.address, m.length);
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        char offset[24];
        // Every row after the first starts with a newline, so the text has no trailing newline;
        // for example address 0x100 with 20 bytes gives rows at 00000100 and 00000110, the second
        // holding 4 bytes.
        std::snprintf(offset, sizeof offset, "%s%08X  ", at ? "\n" : "", static_cast<unsigned>(m.address + at));
        text += offset + HexBytes(bytes.data() + at, std::min<std::size_t>(16, bytes.size() - at), " ");
    }
    c.reply.text = text;
    c.reply.string = HexBytes(bytes.data(), bytes.size());
    c.reply.result.Set("address", Hex(m.address, 6)).Set("bytes", *c.reply.string);
}

}  // namespace lab::console
