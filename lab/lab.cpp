/*
 * Assembles and runs a simulated world of one shared scheduler, a lazily built air, named peers on
 * that air and a list of stations, each owning its controller, host, adapter number and optional
 * protocol. Build creates whatever is missing from the options as they stand. Start then loads the
 * driver, adds and initializes the adapter and binds the protocol. RunUntil moves the one clock
 * for all hosts. It hands off to a lone host, or with several it steps event by event and services
 * every host after each step. Teardown keeps a fixed order: processors stopped first, then peers,
 * protocols, hosts, cards and the air. Every random draw comes from Random, keyed by the seed and
 * a stream name.
 */
#include "lab/lab.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "driver/mirelnd.h"
#include "lab/files/text.h"

namespace lab {

namespace {

// Returns the built part, or throws std::logic_error naming `name` while the pointer is empty;
// every part accessor goes through it.
template <class T>
T& Built(const std::unique_ptr<T>& part, const char* name) {
    if (!part) throw std::logic_error(std::string("the lab has no ") + name + " yet: Build() first");
    return *part;
}

// splitmix64: spreads a seed over all 64 bits.
std::uint64_t Mix(std::uint64_t x) {
    // Applied twice by Random, once to the name's hash and once to the seed combined with it.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string IpText(const net::Ip& ip) { return Ipv4Text(ip); }

}  // namespace

// --- free functions -------------------------------------------------------------------

void PlaceCardAsRegistrySays(StationOptions& options) {
    // Each read stands alone: a value that is absent or unreadable leaves the current port_base or
    // irq (0x300 and 10 by default) as it is.
    host::Registry::Read base = options.registry.Get("IoBaseAddress", NdisParameterHexInteger);
    if (base.status == NDIS_STATUS_SUCCESS) options.port_base = base.integer;
    host::Registry::Read irq = options.registry.Get("InterruptNumber", NdisParameterInteger);
    if (irq.status == NDIS_STATUS_SUCCESS) options.irq = irq.integer;
}

void ApplyCardSetup(const CardSetup& card, StationOptions& options) {
    // Only Firmware::kNewer sets the flag; every other generation clears it.
    options.controller.newer_firmware = card.firmware == Firmware::kNewer;
    options.controller.factory_mac = card.factory_address;
    options.signal_dbm = card.signal_dbm;
}

air::PeerConfig PeerConfigFor(const NetworkSetup& network) {
    air::PeerConfig c;
    switch (network.mode) {
        case NetworkMode::kInfrastructure: c.role = air::Role::kAccessPoint; break;
        case NetworkMode::kAdhoc: c.role = air::Role::kIbss; break;
        case NetworkMode::kBeaconless: c.role = air::Role::kPseudoIbss; break;
    }
    c.ssid = network.ssid;
    // An access point's own address is its BSSID; a cell member has its own.
    c.address = network.mode == NetworkMode::kInfrastructure ? network.bssid : network.PeerAddress();
    c.bssid = network.bssid;
    c.channel = network.channel;
    c.signal_dbm = network.signal_dbm;
    // Any privacy setting other than kOpen turns privacy on; all four key slots are copied
    // whichever one transmits.
    c.privacy = network.privacy != Privacy::kOpen;
    for (std::size_t k = 0; k < 4; ++k) c.keys[k] = network.keys[k];
    c.tx_key_index = network.tx_key;
    // Narrowed to 16 bits to fit the peer's field.
    c.beacon_interval = static_cast<std::uint16_t>(network.beacon_interval);
    c.ip = network.ip;
    c.answer_vendor_requests = network.vendor_replies;
    c.accept_associations = network.accept_associations;
    return c;
}

double PingResult::LossPercent() const {
    // Nothing sent counts as no loss rather than a division by zero; 4 sent and 3 received gives
    // 25.0.
    if (transmitted == 0) return 0.0;
    return 100.0 * static_cast<double>(transmitted - received) / static_cast<double>(transmitted);
}

sim::Micros PingResult::Min() const {
    std::optional<sim::Micros> m;
    for (const auto& rt : round_trips) {
        // Unanswered echoes are skipped, so with none answered the result stays empty and Min
        // gives 0.
        if (rt && (!m || *rt < *m)) m = rt;
    }
    return m.value_or(0);
}

sim::Micros PingResult::Max() const {
    sim::Micros m = 0;
    for (const auto& rt : round_trips) {
        if (rt) m = std::max(m, *rt);
    }
    return m;
}

double PingResult::Average() const {
    double sum = 0;
    int n = 0;
    for (const auto& rt : round_trips) {
        if (!rt) continue;
        sum += static_cast<double>(*rt);
        ++n;
    }
    // Averages only the answered echoes: {1000, none, 3000} gives 2000.
    return n == 0 ? 0.0 : sum / n;
}

// --- the lab --------------------------------------------------------------------------

Lab::Lab() : Lab(Options{}) {}

Lab::Lab(Options options) : options_(std::move(options)) {
    // Station 0 points at the lab's own options instead of owning a copy, so edits made through
    // options() reach it at build time.
    stations_.push_back(std::unique_ptr<Station>(new Station(0, &options_)));
}

Lab::~Lab() {
    // Every processor's thread ends first: they reach the protocols, the
    // hosts and the cards. Peers and stations leave the air before it goes;
    // protocols before hosts.
    StopProcessors();
    peers_.clear();
    for (auto& s : stations_) {
        s->protocol_.reset();
        s->host_.reset();
        s->card_.reset();
    }
}

// Safe to call again: the air is made once and BuildStation skips stations that already have a
// host.
void Lab::Build() {
    if (!air_) {
        // The medium's backoff draws come from the lab's seed too.
        air_ = std::make_unique<air::Air>(scheduler_, Random("air")());
        // A Reset drops the air and the next Build reinstalls the monitor, which is why listeners
        // survive a Reset.
        InstallAirMonitor();
    }
    for (auto& s : stations_) BuildStation(*s);
}

void Lab::BuildStation(Station& s) {
    // A station whose host was dropped but whose card was kept gets a fresh host around the same
    // card.
    if (s.host_) return;
    if (!s.card_) {
        s.card_ = std::make_unique<card::Controller>(scheduler_, s.options().controller);
        // The card joins the air only when first built; changing attach_air later has no effect
        // until Reset drops the card.
        if (s.options().attach_air) s.card_->AttachAir(*air_, s.options().signal_dbm);
    }
    s.host_ = std::make_unique<host::Host>(scheduler_);
    // mirelnd keeps all its state in the memory it allocates: its idle poll
    // firings may be replayed.
    s.host_->EnableIdleReplay();
    // The host gets a raw pointer to the card, which the station owns and outlives the host (hosts
    // are always reset before cards).
    s.host_->AttachDevice(s.options().port_base, card::kWindowPorts, s.card_.get(), s.options().irq);
    if (options_.on_host_built) options_.on_host_built(*s.host_);
}

void Lab::InstallAirMonitor() {
    // Passes every transmission to all listeners in the order they were added.
    air_->SetMonitor([this](const air::Transmission& t) {
        for (auto& [id, listener] : air_listeners_) listener(t);
    });
}

void Lab::StopProcessors() {
    for (auto& s : stations_) {
        if (s->host_) s->host_->StopProcessors();
    }
}

// Protocols go before hosts because each protocol was built on its host. adapter_ returns to -1,
// so the next Start adds a fresh adapter to the new host.
void Lab::DropHost() {
    StopProcessors();
    for (auto& s : stations_) {
        s->protocol_.reset();
        s->host_.reset();
        s->adapter_ = -1;
    }
}

void Lab::Reset() {
    StopProcessors();
    // Pending injections hold raw pointers to cards that are about to be destroyed, so they are
    // cancelled first.
    for (sim::Scheduler::EventId id : injections_) scheduler_.Cancel(id);
    injections_.clear();
    // Peers were built on the air, so they go before it; peer_names_ is cleared with them to keep
    // the two vectors parallel.
    peers_.clear();
    peer_names_.clear();
    DropHost();
    for (auto& s : stations_) {
        s->card_.reset();
        // The ping generator restarts, so the first Ping after a Reset draws the same identifier
        // as in a fresh lab.
        s->ping_ids_.reset();
    }
    air_.reset();
}

air::Air& Lab::air() const { return Built(air_, "air"); }
// Goes through station 0, whose accessors throw while its part is unbuilt.
card::Controller& Lab::card() const { return stations_[0]->card(); }
host::Host& Lab::host() const { return stations_[0]->host(); }
card::Controller* Lab::FindCard() const { return stations_[0]->FindCard(); }
host::Host* Lab::FindHost() const { return stations_[0]->FindHost(); }

air::AccessPoint& Lab::AddPeer(air::PeerConfig config, std::string name) {
    Build();
    // peers_ and peer_names_ grow together, so index i in one matches index i in the other; an
    // empty name is allowed.
    peers_.push_back(std::make_unique<air::AccessPoint>(*air_, std::move(config)));
    peer_names_.push_back(std::move(name));
    return *peers_.back();
}

air::AccessPoint* Lab::FindPeer(std::string_view name) const {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        // Unnamed peers are skipped so an empty query finds nothing; with duplicate names the
        // first added wins.
        if (!peer_names_[i].empty() && EqualsIgnoringCase(peer_names_[i], name)) return peers_[i].get();
    }
    return nullptr;
}

std::string Lab::PeerName(const air::AccessPoint& peer) const {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        // Matches by identity; a peer from another lab yields "".
        if (peers_[i].get() == &peer) return peer_names_[i];
    }
    return "";
}

std::vector<air::AccessPoint*> Lab::AddNetworks(const AirSetup& setup) {
    std::vector<air::AccessPoint*> out;
    for (const NetworkSetup& n : setup.networks) {
        air::PeerConfig config = PeerConfigFor(n);
        // A WEP peer's first IV: any 24-bit value, from the seed.
        config.first_iv = static_cast<std::uint32_t>(Random("network " + Lower(n.name))() & 0xFFFFFF);
        // Its clock's phase: a tenth of a beacon interval at most, whole
        // slots, from the seed.
        std::uint64_t slots = static_cast<std::uint64_t>(config.beacon_interval) * 1024 / 10 / 20;
        // The draw modulo slots + 1, times 20, gives a phase from 0 to 10240 microseconds for that
        // example, both ends included.
        config.beacon_phase_us = static_cast<std::uint32_t>(Random("beacon " + Lower(n.name))() % (slots + 1) * 20);
        out.push_back(&AddPeer(std::move(config), n.name));
    }
    return out;
}

int Lab::AddAirListener(std::function<void(const air::Transmission&)> listener) {
    // Ids start at 1 and only increase, so a removed id is never handed out again.
    int id = next_listener_++;
    air_listeners_.emplace_back(id, std::move(listener));
    return id;
}

void Lab::RemoveAirListener(int id) {
    // An unknown id removes nothing.
    std::erase_if(air_listeners_, [id](const auto& l) { return l.first == id; });
}

// --- stations -----------------------------------------------------------------------

int Lab::AddStation(StationOptions options) {
    int index = static_cast<int>(stations_.size());
    // The options live on the heap and belong to the station, so the pointer it holds stays valid
    // as stations_ grows.
    auto owned = std::make_unique<StationOptions>(std::move(options));
    auto station = std::unique_ptr<Station>(new Station(index, owned.get()));
    station->owned_ = std::move(owned);
    stations_.push_back(std::move(station));
    // Once the air exists the new station is built at once; otherwise the next Build builds it.
    if (air_) BuildStation(*stations_.back());
    return index;
}

Station& Lab::station(int index) const {
    if (index < 0 || index >= StationCount()) {
        throw std::out_of_range("the lab has no station " + std::to_string(index));
    }
    return *stations_[static_cast<std::size_t>(index)];
}

NDIS_STATUS Lab::Start(int index, std::string* why) {
    Build();
    Station& s = station(index);
    host::Host& h = s.host();
    // DriverEntry runs once per host; later Starts reuse the registration.
    if (!h.DriverRegistered()) {
        NTSTATUS entry = h.LoadDriver(DriverEntry);
        if (entry != NDIS_STATUS_SUCCESS) {
            if (why != nullptr) *why = "DriverEntry failed";
            return static_cast<NDIS_STATUS>(entry);
        }
    }
    // The adapter is added only once per host; a later Start reinitializes the same one.
    if (s.adapter_ < 0) {
        host::AdapterSetup setup;
        setup.registry = s.options().registry;
        s.adapter_ = h.AddAdapter(setup);
    }
    // The old binding is dropped before Initialize, so a restart never keeps a protocol from the
    // previous run.
    s.protocol_.reset();
    // The registry is copied again at every Start, so options changed since AddAdapter are the
    // ones Initialize sees.
    h.Setup(s.adapter_).registry = s.options().registry;
    NDIS_STATUS status = h.Initialize(s.adapter_);
    if (status != NDIS_STATUS_SUCCESS) {
        if (why != nullptr) {
            *why = "MiniportInitialize failed";
            for (const host::ErrorLogEntry& e : h.ErrorLog(s.adapter_)) {
                char entry[48];
                // Each entry adds its code in hex and then its values, so code 0x1A with values 3
                // and 7 appends "; error log 0x0000001A 3 7".
                std::snprintf(entry, sizeof entry, "; error log 0x%08X", e.code);
                *why += entry;
                for (ULONG v : e.values) *why += " " + std::to_string(v);
            }
            if (!s.options().registry.Has("IoBaseAddress")) *why += "; the registry has no IoBaseAddress";
        }
        return status;
    }
    if (s.options().protocol) {
        s.protocol_ = std::make_unique<Protocol>(h, s.adapter_);
        std::string bind = s.protocol_->Bind(s.options().protocol_settings);
        // Bind returns "" on success and a reason otherwise; on failure the protocol is discarded
        // and the start fails.
        if (!bind.empty()) {
            s.protocol_.reset();
            if (why != nullptr) *why = "the protocol could not bind: " + bind;
            return NDIS_STATUS_FAILURE;
        }
        // The address is set only after a successful bind.
        s.protocol_->SetIp(s.options().ip);
    }
    return status;
}

NTSTATUS Lab::LoadDriver() {
    Build();
    return host().LoadDriver(DriverEntry);
}

int Lab::AddAdapter() {
    host::AdapterSetup setup;
    setup.registry = options_.registry;
    int adapter = host().AddAdapter(setup);
    // The first adapter added becomes station 0's, so Station calls address it. There is no Build
    // here, so host() throws while the lab is unbuilt.
    if (stations_[0]->adapter_ < 0) stations_[0]->adapter_ = adapter;
    return adapter;
}

NDIS_STATUS Lab::Initialize(int adapter) {
    // Like Start, Initialize copies the registry each time so that later edits count.
    host().Setup(adapter).registry = options_.registry;
    return host().Initialize(adapter);
}

void Lab::Halt(int adapter) {
    host::Host* h = FindHost();
    // Does nothing with no host, a negative adapter, or an adapter that is not running.
    if (h != nullptr && adapter >= 0 && h->Running(adapter)) h->Halt(adapter);
}

// --- running --------------------------------------------------------------------------

bool Lab::RunUntil(const std::function<bool()>& done, sim::Micros limit) {
    std::vector<host::Host*> hosts;
    for (auto& s : stations_) {
        if (s->host_) hosts.push_back(s->host_.get());
    }
    if (hosts.empty()) throw std::logic_error("the lab has no host yet: Build() first");
    // A lone host runs the clock itself and checks `done` in its own RunUntil.
    if (hosts.size() == 1) return hosts[0]->RunUntil(done, limit);

    // Several hosts on one clock: step from event to event, and let every
    // host take its interrupts, DPCs and expired timers at each step.
    sim::Micros target = scheduler_.Now() + limit;
    auto service = [&] {
        for (host::Host* h : hosts) h->RunFor(0);
    };
    // Work already pending is serviced and `done` checked before the clock moves.
    service();
    if (done && done()) return true;
    sim::Micros last = scheduler_.Now();
    std::uint64_t steps_at_last = 0;
    for (;;) {
        // The next step is the earliest of the scheduler's next event and every host's next timer.
        std::optional<sim::Micros> device = scheduler_.NextTime();
        std::optional<sim::Micros> next = device;
        for (host::Host* h : hosts) {
            std::optional<sim::Micros> timer = h->NextTimerDue();
            if (timer && (!next || *timer < *next)) next = timer;
        }
        // The loop ends when nothing is due or the next event lies past the limit.
        if (!next || *next > target) break;
        // A timer already overdue is taken at the current time, so the clock never goes backward.
        sim::Micros when = std::max(*next, scheduler_.Now());
        if (device && *device <= when) {
            scheduler_.RunNextUntil(when);
        } else {
            // With only a host timer due, the clock just advances; the host fires the timer in
            // service().
            scheduler_.AdvanceTo(when);
        }
        service();
        if (done && done()) return true;
        // More than a million steps without the clock moving throws instead of looping forever.
        if (scheduler_.Now() != last) {
            last = scheduler_.Now();
            steps_at_last = 0;
        } else if (++steps_at_last > 1'000'000) {
            throw std::logic_error("the lab's clock is stuck at " + std::to_string(last) + " us");
        }
    }
    // Whatever the loop reached, the clock ends exactly at the limit and the hosts are serviced
    // once more; with an empty `done` the result is false.
    scheduler_.AdvanceTo(target);
    service();
    return done && done();
}

// Without a condition: a single host runs undisturbed until the time is up.
void Lab::RunFor(sim::Micros us) {
    // An empty condition is never consulted, so the run always lasts the full time.
    RunUntil(std::function<bool()>(), us);
}

bool Lab::MediaConnected(int adapter) const {
    auto q = host().Query(adapter, OID_GEN_MEDIA_CONNECT_STATUS, 4);
    // Only the first byte of the 4-byte answer is read; 0 counts as connected, and a failed query
    // counts as not connected.
    return q.status == NDIS_STATUS_SUCCESS && q.data[0] == 0;
}

host::PacketId Lab::Send(int adapter, const wifi::Ethernet& frame, std::vector<UINT> chunks) {
    return host().Send(adapter, {wifi::BuildEthernet(frame)}, {chunks})[0];
}

std::vector<wifi::Ethernet> Lab::Indicated(int adapter) const {
    std::vector<wifi::Ethernet> out;
    for (const host::Bytes& f : host().ReceivedFrames(adapter)) {
        // Frames that do not parse as Ethernet are left out.
        if (auto e = wifi::ParseEthernet(f)) out.push_back(*e);
    }
    return out;
}

PingResult Lab::Ping(int index, const net::Ip& ip, int count, std::size_t size, sim::Micros timeout,
                     const std::function<void(std::uint16_t, std::optional<sim::Micros>)>& on_echo) {
    PingResult r;
    Station& s = station(index);
    Protocol* p = s.FindProtocol();
    if (p == nullptr) {
        r.error = "station " + std::to_string(index) + " has no protocol bound to its adapter";
        return r;
    }
    if (p->ip() == net::Ip{}) {
        r.error = "station " + std::to_string(index) + " has no IPv4 address";
        return r;
    }
    // Checks run in order: a protocol, then an address, then the size; the first failure fills
    // `error` and nothing is sent.
    if (size > 1472) {
        r.error = "an echo request of " + std::to_string(size) + " data bytes does not fit one Ethernet frame (1472 at most)";
        return r;
    }
    // The generator is made once per station and kept, so successive Pings draw successive
    // identifiers (low 16 bits).
    if (!s.ping_ids_) s.ping_ids_ = Random("ping station " + std::to_string(index));
    r.identifier = static_cast<std::uint16_t>((*s.ping_ids_)() & 0xFFFF);
    r.first_sequence = 1;
    // The ARP cache is tried first; only a miss sends a request and waits up to `timeout`, and
    // arp_time stays empty on a hit.
    std::optional<wifi::Mac> peer = p->ArpLookup(ip);
    if (!peer) {
        sim::Micros asked = scheduler_.Now();
        p->Send(net::ArpRequest(p->mac(), p->ip(), ip));
        if (!RunUntil([&] { return p->ArpLookup(ip).has_value(); }, timeout)) {
            r.error = "no answer to ARP who-has " + IpText(ip);
            return r;
        }
        r.arp_time = scheduler_.Now() - asked;
        peer = p->ArpLookup(ip);
    }
    r.peer = *peer;
    for (int i = 0; i < count; ++i) {
        std::uint16_t seq = static_cast<std::uint16_t>(r.first_sequence + i);
        wifi::Bytes data(size);
        // Payload byte k is k + seq cut to 8 bits: sequence 2 carries 2, 3, 4, and so on.
        for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<std::uint8_t>(k + seq);
        sim::Micros sent = scheduler_.Now();
        // Type 8 is the ICMP echo request.
        p->Send(net::IcmpEcho(p->mac(), p->ip(), *peer, ip, 8, r.identifier, seq, data));
        ++r.transmitted;
        std::optional<sim::Micros> round_trip;
        // When the wait runs out, the round trip stays empty and the next request goes out at
        // once.
        if (RunUntil([&] { return p->EchoReplyTime(r.identifier, seq).has_value(); }, timeout)) {
            round_trip = *p->EchoReplyTime(r.identifier, seq) - sent;
            ++r.received;
        }
        r.round_trips.push_back(round_trip);
        if (on_echo) on_echo(seq, round_trip);
    }
    return r;
}

sim::Micros Lab::Inject(int index, const std::vector<pcap::Record>& frames, int signal_dbm) {
    // The card is captured by raw pointer; Reset cancels the events before the card goes.
    card::Controller* card = &station(index).card();
    sim::Micros now = scheduler_.Now();
    sim::Micros last = now;
    if (frames.empty()) return last;
    std::uint64_t first = frames.front().time_us;
    for (const pcap::Record& r : frames) {
        // Times are offsets from the first record, with earlier stamps clamped to 0: stamps 5000,
        // 5300 and 4900 are delivered at now, now + 300 and now.
        sim::Micros at = now + (r.time_us > first ? r.time_us - first : 0);
        last = std::max(last, at);
        // Event ids are kept only so that Reset can cancel them; fired ones are never pruned.
        injections_.push_back(
            scheduler_.At(at, [card, signal_dbm, data = r.data] { card->InjectFrame(data, signal_dbm); }));
    }
    return last;
}

std::mt19937_64 Lab::Random(std::string_view stream) const {
    std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the name
    for (char c : stream) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001B3ull;
    }
    // The generator is returned fresh each time, so two calls with one name yield the same
    // numbers; callers keep one when they need a stream to continue.
    return std::mt19937_64(Mix(options_.seed ^ Mix(h)));
}

// --- a station ------------------------------------------------------------------------

card::Controller& Station::card() const { return Built(card_, "controller for this station"); }
host::Host& Station::host() const { return Built(host_, "host for this station"); }

Protocol& Station::protocol() const {
    if (!protocol_) throw std::logic_error("station " + std::to_string(index_) + " has no protocol bound");
    return *protocol_;
}

host::QueryResult Station::Query(NDIS_OID oid, ULONG buffer_length) const {
    return host().Query(adapter_, oid, buffer_length);
}

host::SetResult Station::Set(NDIS_OID oid, const wifi::Bytes& value) const { return host().Set(adapter_, oid, value); }

// Running needs a built host, an assigned adapter and the host saying it runs.
bool Station::Running() const { return host_ && adapter_ >= 0 && host_->Running(adapter_); }

bool Station::MediaConnected() const {
    // Without this check the query would reach an unbuilt host or a halted adapter.
    if (!Running()) return false;
    auto q = Query(OID_GEN_MEDIA_CONNECT_STATUS, 4);
    return q.status == NDIS_STATUS_SUCCESS && q.data[0] == 0;
}

host::PacketId Station::Send(const wifi::Ethernet& frame, std::vector<UINT> chunks) const {
    // A bound protocol sends the frame itself and so counts and sees it; otherwise it goes
    // straight to the host as one packet.
    if (protocol_) return protocol_->Send(frame, std::move(chunks));
    return host().Send(adapter_, {wifi::BuildEthernet(frame)}, {chunks})[0];
}

void Station::Halt() {
    if (!Running()) return;
    host_->Halt(adapter_);
}

}  // namespace lab
