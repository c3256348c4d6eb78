// The session's stations: starting and halting adapters, their registries and
// addresses, adding and choosing stations, and the link as the OIDs show it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lab/console/session.h"
#include "lab/files/registry_file.h"
#include "lab/files/text.h"
#include "lab/main/report.h"
#include "lab/main/service.h"

namespace lab::console {

namespace {

// Formats v in upper-case hex after "0x", zero-padded to at least `digits` digits; for example
// Hex(0x1F, 4) gives "0x001F" and Hex(0x888E, 4) gives "0x888E".
std::string Hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace

// A relative path is joined under base, while an absolute path or an empty base leaves the path as
// given; for example base "labs" and path "a.reg" give "labs/a.reg", and "/tmp/a.reg" comes back
// unchanged.
std::string ResolvePath(const std::string& base, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || base.empty()) return path;
    return (std::filesystem::path(base) / p).string();
}

// Starts the adapter and fills the reply. On failure the reply carries the status and the driver's
// reason. On success the protocol is wired to the session first, and the text then says how the
// host services the adapter and which address the protocol reports.
void Session::StartStation(int index, Context& c) {
    Station& s = lab_.station(index);
    std::string why;
    // The scheduler's virtual clock is read on both sides of Start, so after_us is the simulated
    // time that initialization used, not wall time.
    sim::Micros start = lab_.scheduler().Now();
    NDIS_STATUS status = lab_.Start(index, &why);
    sim::Micros took = lab_.scheduler().Now() - start;
    c.reply.status = status;
    c.reply.result.Set("status", StatusName(status)).Set("after_us", took);
    if (status != NDIS_STATUS_SUCCESS) {
        c.reply.text = "MiniportInitialize: " + StatusName(status) + (why.empty() ? "" : ": " + why);
        c.reply.result.Set("why", why);
        return;
    }
    // Receive hooks are installed only after a successful start, so every frame the driver
    // indicates from here on reaches TakeFrame.
    WatchProtocol(index);
    host::Host& h = s.host();
    int a = s.adapter();
    bool interrupt = h.InterruptRegistered(a);
    // With no interrupt registered, the shown timer count is one less than the host's armed
    // timers; for example, 3 armed timers read "polled by 2 timers".
    std::string how = interrupt ? "interrupt-driven on IRQ " + std::to_string(h.Interrupt(a)->vector)
                                : "polled by " + std::to_string(h.ArmedTimers(a) - 1) + " timers";
    std::string address = MacText(s.protocol().mac());
    c.reply.text = "MiniportInitialize: NDIS_STATUS_SUCCESS after " + mirelsim::Duration(took) + ", " + how +
                   "; protocol bound, address " + address;
    c.reply.result.Set("interrupt", interrupt).Set("address", address);
}

// Hooks the station's protocol, if it has one, into the session. Stored frames are turned off,
// each indicated frame is routed to TakeFrame with this station's index, and an address set with
// `ip` is applied again. The callback holds `this`, so the session has to outlive the protocol's
// use of it.
void Session::WatchProtocol(int index) {
    Station& s = lab_.station(index);
    Protocol* p = s.FindProtocol();
    if (p == nullptr) return;
    // A long session keeps counts, not frames.
    p->KeepReceived(false);
    p->on_receive = [this, index](const ReceivedFrame& f) { TakeFrame(index, f); };
    // states_ must already hold an entry for index; AddStation pushes one before it starts the
    // station.
    if (auto ip = states_[static_cast<std::size_t>(index)].ip) p->SetIp(*ip);
}

// Counts each indicated frame and its bytes, then sorts it by kind. In monitor mode the frame is a
// 14-byte controller descriptor head followed by the 802.11 header, and the BSSID is read from it.
// Otherwise the frame is an Ethernet frame, sorted by its type field.
void Session::TakeFrame(int index, const ReceivedFrame& f) {
    RxTally& t = states_[static_cast<std::size_t>(index)].rx;
    ++t.frames;
    t.bytes += f.frame.size();
    const wifi::Bytes& b = f.frame;
    card::Controller* card = lab_.station(index).FindCard();
    if (card != nullptr && card->InMonitorMode()) {
        // The header is the controller's descriptor head; the 802.11 header
        // follows it.
        ++t.monitor;
        // The 14-byte head plus 24 bytes of 802.11 header (frame control, duration and three
        // addresses) is the least needed to read the frame control and any of the addresses below.
        if (b.size() < 14 + 24) {
            ++t.kinds["other"];
            return;
        }
        // Frame control is little-endian; for example bytes 0x80 0x00 give fc 0x0080, which is
        // type 0 and subtype 8 and so counts as a beacon.
        std::uint16_t fc = static_cast<std::uint16_t>(b[14] | b[15] << 8);
        unsigned type = (fc >> 2) & 3, subtype = (fc >> 4) & 0xF;
        const char* kind = type == 0 ? (subtype == 8 ? "beacon" : "management") : type == 1 ? "control"
                                                                                : type == 2 ? "data"
                                                                                            : "other";
        ++t.kinds[kind];
        std::size_t at = 0;
        // These are the To-DS and From-DS bits. Each offset is 14 for the head plus the address's
        // place in the header: 2 bytes of frame control and 2 of duration put address 1 at 4,
        // address 2 at 10 and address 3 at 16. With both bits set, no BSSID is taken.
        switch ((fc >> 8) & 3) {
            case 0: at = 14 + 16; break;  // address 3
            case 1: at = 14 + 4; break;   // to the distribution system: address 1
            case 2: at = 14 + 10; break;  // from it: address 2
            default: break;
        }
        // At most 64 distinct BSSIDs are kept; once the set holds 64, new ones are dropped, while
        // repeats never grow it.
        if (at != 0 && t.bssids.size() < 64) {
            Mac bssid;
            std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 6, bssid.begin());
            t.bssids.insert(MacText(bssid));
        }
        return;
    }
    // A frame shorter than an Ethernet header has no type field to read.
    if (b.size() < 14) {
        ++t.kinds["other"];
        return;
    }
    // The Ethernet type is big-endian; for example bytes 0x08 0x00 give 0x0800, counted as "ipv4"
    // and keyed "0x0800" in types.
    std::uint16_t type = static_cast<std::uint16_t>(b[12] << 8 | b[13]);
    const char* kind = type == 0x0806 ? "arp" : type == 0x0800 ? "ipv4" : type == 0x888E ? "eapol" : "other";
    ++t.kinds[kind];
    // Values below 0x600 are 802.3 length fields rather than types, so they all share one key.
    ++t.types[type < 0x600 ? std::string("802.3 length") : Hex(type, 4)];
}

// Returns the configured network whose BSSID matches the one the station is joined to. It returns
// null when the media is disconnected, when there is no current BSSID, or when nothing matches.
// The pointer refers into options_.air.networks.
const NetworkSetup* Session::JoinedNetwork(int index) {
    Station& s = lab_.station(index);
    if (!s.MediaConnected()) return nullptr;
    std::optional<wifi::Mac> bssid = mirelsim::CurrentBssid(s);
    if (!bssid) return nullptr;
    for (const NetworkSetup& n : options_.air.networks) {
        if (n.bssid == *bssid) return &n;
    }
    return nullptr;
}

std::optional<Ipv4> Session::OwnIp(Context& c) {
    StationState& st = states_[static_cast<std::size_t>(c.station)];
    Protocol* p = lab_.station(c.station).FindProtocol();
    std::optional<Ipv4> ip = st.ip;
    if (!ip) {
        if (const NetworkSetup* n = JoinedNetwork(c.station)) {
            ip = n->station_ip;
            (*ip)[3] = static_cast<std::uint8_t>((*ip)[3] + c.station);
        }
    }
    // Out of every network: the address it had stays.
    if (!ip && p != nullptr && p->ip() != net::Ip{}) ip = p->ip();
    // The failure is reported only through c.error; callers just see nullopt.
    if (!ip) {
        c.error = "station " + std::to_string(c.station) +
                  " has no IPv4 address: it is in no network of the air; give it one with `ip ADDRESS`";
        return std::nullopt;
    }
    if (p != nullptr) p->SetIp(*ip);
    return ip;
}

// --- the adapter ---------------------------------------------------------------------------

void Session::Do(const Init&, Context& c) {
    // A running adapter would be initialized twice, so the command is refused until it has been
    // halted.
    if (lab_.station(c.station).Running()) {
        c.error = "station " + std::to_string(c.station) + "'s adapter is running: halt it first";
        return;
    }
    StartStation(c.station, c);
}

// Halts the adapter and reports what the host and the controller still hold afterwards: memory,
// armed timers, interrupt registration, port state and event mask. Any problems Halted found
// surface as an error, but the first one only, while the report text is still filled in.
void Session::Do(const Halt&, Context& c) {
    if (!NeedRunning(c)) return;
    Station& s = lab_.station(c.station);
    std::vector<std::string> problems;
    Halted(c.station, &problems);
    host::Host& h = s.host();
    int a = s.adapter();
    c.reply.text = "MiniportHalt: memory left " + std::to_string(h.MemoryInUse(a)) + " bytes, timers armed " +
                   std::to_string(h.ArmedTimers(a)) + ", interrupt " +
                   (h.InterruptRegistered(a) ? "still registered" : "deregistered") + "; controller port " +
                   (s.card().PortEnabled() ? "enabled" : "disabled") + ", event mask " + Hex(s.card().InterruptMask(), 4);
    c.reply.result.Set("memory_left", static_cast<unsigned long long>(h.MemoryInUse(a)));
    c.reply.result.Set("timers_armed", static_cast<unsigned long long>(h.ArmedTimers(a)));
    c.reply.result.Set("interrupt_registered", h.InterruptRegistered(a));
    if (!problems.empty()) c.error = problems.front();
}

// With no keyword, lists the registry as file text and as a JSON object of numbers and strings.
// Otherwise it removes or sets one keyword. Values are always stored as text, and the change takes
// effect only when the driver next initializes.
void Session::Do(const RegistryEdit& r, Context& c) {
    Station& s = lab_.station(c.station);
    host::Registry& registry = s.options().registry;
    if (r.keyword.empty()) {
        std::string text = WriteRegistryFile(registry);
        c.reply.text = "registry of station " + std::to_string(c.station) + " (" +
                       states_[static_cast<std::size_t>(c.station)].registry_source + "):\n" + text;
        // Each keyword from Keywords() is expected to be found, because v is dereferenced
        // unchecked.
        json::Value values;
        for (const std::string& k : registry.Keywords()) {
            const host::Registry::Value* v = registry.Find(k);
            values.Set(k, v->kind == host::Registry::Value::Kind::kNumber ? json::Value(v->number) : json::Value(v->text));
        }
        // The result is replaced outright, so nothing set on it earlier survives in a listing.
        c.reply.result = json::Value::MakeObject();
        c.reply.result.Set("keywords", values);
        return;
    }
    std::string when = s.Running() ? " (the driver reads it at the next init: halt, then init)" : " (read at the next init)";
    if (!r.value) {
        registry.Remove(r.keyword);
        c.reply.text = r.keyword + " removed: the driver's default" + when;
    } else {
        registry.SetText(r.keyword, *r.value);
        c.reply.text = r.keyword + " = " + QuoteIfNeeded(*r.value) + when;
    }
    // The marker is appended on every edit, so two edits leave " (changed) (changed)" in the
    // source shown by ShowStations.
    states_[static_cast<std::size_t>(c.station)].registry_source += " (changed)";
    // The card sits where the registry says, as the system's resources would.
    if (r.keyword == "IoBaseAddress" || r.keyword == "InterruptNumber") {
        c.reply.text += "; the card stays where it was plugged in";
    }
    c.reply.result.Set("keyword", r.keyword).Set("value", r.value ? json::Value(*r.value) : json::Value());
}

// The address is kept in three places: the session state, which OwnIp and WatchProtocol read after
// a restart; the station options; and the live protocol, if there is one.
void Session::Do(const SetIp& i, Context& c) {
    StationState& st = states_[static_cast<std::size_t>(c.station)];
    st.ip = i.address;
    lab_.station(c.station).options().ip = i.address;
    if (Protocol* p = lab_.station(c.station).FindProtocol()) p->SetIp(i.address);
    c.reply.text = "station " + std::to_string(c.station) + " is " + Ipv4Text(i.address);
    c.reply.result.Set("ip", Ipv4Text(i.address));
}

// --- stations ------------------------------------------------------------------------------

void Session::Do(const ShowStations&, Context& c) {
    // The first column is blank except for "*" on the current station.
    std::vector<std::vector<std::string>> rows = {{"", "STATION", "ADAPTER", "SERVICED", "ADDRESS", "IP", "REGISTRY"}};
    json::Value list = json::Value::MakeArray();
    for (int i = 0; i < lab_.StationCount(); ++i) {
        Station& s = lab_.station(i);
        StationState& st = states_[static_cast<std::size_t>(i)];
        bool running = s.Running();
        host::Host* h = s.FindHost();
        // The host pointer is dereferenced only for a running station, on the assumption that a
        // running station has a host.
        bool interrupt = running && h->InterruptRegistered(s.adapter());
        std::size_t isr_calls = h != nullptr && s.adapter() >= 0 ? static_cast<std::size_t>(h->IsrCallCount(s.adapter())) : 0;
        std::string serviced = !running ? "-" : interrupt ? "interrupt" : "polled";
        std::string address = s.FindProtocol() ? MacText(s.protocol().mac()) : "-";
        // The protocol's live nonzero address is preferred; an address set with `ip` is the
        // fallback, then "-".
        std::string ip = s.FindProtocol() && s.protocol().ip() != net::Ip{} ? Ipv4Text(s.protocol().ip())
                         : st.ip                                           ? Ipv4Text(*st.ip)
                                                                           : "-";
        rows.push_back({i == current_ ? "*" : "", std::to_string(i), running ? "running" : "halted", serviced, address, ip,
                        st.registry_source});
        json::Value j;
        j.Set("index", i).Set("current", i == current_).Set("running", running).Set("interrupt", interrupt);
        j.Set("isr_calls", static_cast<unsigned long long>(isr_calls)).Set("address", address).Set("ip", ip);
        if (h != nullptr && s.adapter() >= 0) j.Set("timers_armed", static_cast<unsigned long long>(h->ArmedTimers(s.adapter())));
        list.Push(j);
    }
    c.reply.text = mirelsim::Table(rows);
    c.reply.result.Set("current", current_).Set("stations", list);
    c.reply.number = lab_.StationCount();
}

// Switches the current station for later commands and for this context.
void Session::Do(const UseStation& u, Context& c) {
    // Only indexes at or beyond the station count are refused here.
    if (u.index >= lab_.StationCount()) {
        c.error = "there is no station " + std::to_string(u.index) + " (station add makes one)";
        return;
    }
    current_ = u.index;
    c.station = u.index;
    c.reply.keep = false;
    c.reply.text = "station " + std::to_string(u.index) + " is the current station";
    c.reply.result.Set("current", u.index);
}

// Adds a station with a registry read from a file, or the default registry, places its card as
// that registry says, and gives it the air file's card with the last address byte raised by the
// new index. It then makes the station current and starts it, so the reply is the start report
// with a header line put in front.
void Session::Do(const AddStation& a, Context& c) {
    // The count is checked before adding, so the lab can grow to kMaxStation + 1 stations, the
    // number the message states.
    if (lab_.StationCount() > kMaxStation) {
        c.error = "the lab holds " + std::to_string(kMaxStation + 1) + " stations at most";
        return;
    }
    StationOptions o;
    std::string source = "the default registry";
    std::string text = DefaultRegistryText();
    if (!a.registry_file.empty()) {
        std::string path = ResolvePath(options_.base_dir, a.registry_file);
        // The whole file is read as raw bytes and parsed below; only the first parse error is
        // reported, prefixed by the name as the user gave it.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            c.error = "cannot read the registry file " + path;
            return;
        }
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
        source = a.registry_file;
    }
    RegistryParse parse = ParseRegistryFile(text);
    if (!parse.ok()) {
        c.error = source + ": " + parse.errors.front();
        return;
    }
    o.registry = *parse.registry;
    PlaceCardAsRegistrySays(o);
    // The card of the air file, with an address of its own.
    int index = lab_.StationCount();
    CardSetup card = options_.air.card;
    // For example, a factory address ending in 0x10 gives station 2 an address ending in 0x12; the
    // byte wraps past 0xFF.
    card.factory_address[5] = static_cast<std::uint8_t>(card.factory_address[5] + index);
    ApplyCardSetup(card, o);
    o.protocol = true;
    lab_.AddStation(o);
    // The state entry has to exist before StartStation, because WatchProtocol and TakeFrame index
    // states_ by station.
    states_.push_back(StationState{});
    states_.back().registry_source = source;
    if (timeline_) timeline_->AttachStation(index);
    current_ = index;
    c.station = index;
    StartStation(index, c);
    c.reply.text = "station " + std::to_string(index) + " (card " + MacText(card.factory_address) + ", registry " + source +
                   ") is the current station\n" + c.reply.text;
    c.reply.result.Set("index", index);
}

// --- the link --------------------------------------------------------------------------------

void Session::Do(const Link&, Context& c) {
    if (!NeedRunning(c)) return;
    Station& s = lab_.station(c.station);
    auto ask = [&](NDIS_OID oid, ULONG length) { return mirelsim::Query(s, oid, length); };
    json::Value j;
    std::vector<std::vector<std::string>> rows;
    auto row = [&](const std::string& name, const mirelsim::Request& r, const std::string& shown) {
        rows.push_back({name, r.ok() ? shown : StatusName(r.answer.status), r.shown});
    };
    bool connected = s.MediaConnected();
    mirelsim::Request media = ask(OID_GEN_MEDIA_CONNECT_STATUS, 4);
    row("media", media, connected ? "connected" : "disconnected");
    j.Set("media", connected ? "connected" : "disconnected").Set("connected", connected);
    // FindOid's result is dereferenced unchecked, so these private OID names have to be known to
    // the OID table.
    mirelsim::Request state = ask(FindOid("OID_PRIV_LINK_STATE")->number, 4);
    Decoded state_d = DecodeAnswer(state.answer.oid, state.answer.data);
    row("link state", state, state_d.text);
    if (state.ok()) {
        j.Set("link_state", state_d.number.value_or(0));
        // The reply number is the decoded link state, and it is set only when the query succeeded.
        c.reply.number = state_d.number;
    }
    // 36 bytes is the NDIS_802_11_SSID layout: a 4-byte length followed by 32 SSID bytes.
    mirelsim::Request ssid = ask(OID_802_11_SSID, 36);
    std::string ssid_text = mirelsim::CurrentSsid(s);
    row("ssid", ssid, Quoted(ssid_text));
    if (ssid.ok()) j.Set("ssid", ssid_text);
    mirelsim::Request bssid = ask(OID_802_11_BSSID, 6);
    std::optional<wifi::Mac> b = mirelsim::CurrentBssid(s);
    std::string network;
    if (const NetworkSetup* n = JoinedNetwork(c.station)) network = " (" + n->name + ")";
    row("bssid", bssid, b ? MacText(*b) + network : "-");
    if (b) j.Set("bssid", MacText(*b));
    if (!network.empty()) j.Set("network", JoinedNetwork(c.station)->name);
    mirelsim::Request channel = ask(FindOid("OID_PRIV_CURRENT_CHANNEL")->number, 4);
    Decoded channel_d = DecodeAnswer(channel.answer.oid, channel.answer.data);
    row("channel", channel, std::to_string(channel_d.number.value_or(0)));
    if (channel.ok()) j.Set("channel", channel_d.number.value_or(0));
    mirelsim::Request rssi = ask(OID_802_11_RSSI, 4);
    Decoded rssi_d = DecodeAnswer(rssi.answer.oid, rssi.answer.data);
    row("signal", rssi, rssi_d.text);
    if (rssi.ok()) j.Set("rssi_dbm", rssi_d.number.value_or(0));
    mirelsim::Request counters = ask(FindOid("OID_PRIV_COUNTERS")->number, 24);
    Decoded counters_d = DecodeAnswer(counters.answer.oid, counters.answer.data);
    std::string counter_text;
    if (const json::Value::Object* o = counters_d.value.AsObject()) {
        for (const auto& [name, v] : *o) {
            // The "raw" field stays in the JSON counters but is left out of the one-line text.
            if (name == "raw") continue;
            counter_text += (counter_text.empty() ? "" : ", ") + name + " " + v.Serialize();
        }
    }
    if (counters.ok()) j.Set("counters", counters_d.value);
    c.reply.text = mirelsim::Table(rows) + "\ncounters    " + (counters.ok() ? counter_text : StatusName(counters.answer.status)) +
                   "  (" + counters.shown + ")";
    c.reply.result = j;
}

}  // namespace lab::console
