// lab/ - the top of the tree. A Lab assembles one world: the virtual clock,
// the air, and on it one or more stations - each a PC Card controller on the
// I/O bus of its own simulated NDIS host, with its own instance of mirelnd
// loaded into that host - and the access points and peers a scenario puts on
// the air. The tests' fixtures (tests/support/bench.h) and the main job
// (lab/mirelsim.cpp) build their worlds with it. It may include every folder
// of the world - sim/, air/, card/, platform/, driver/ - and nothing depends
// on it but the tests.
//
// Stations. Station 0 always exists; its parts are described by options()
// and reached through the single-station calls (card(), host(), LoadDriver,
// AddAdapter, Initialize, Send, ...) that the test fixtures use. AddStation
// adds more, each with its own controller, host and driver, all on the one
// air and the one clock: "two drivers on one air" is two stations. Station(i)
// gives a station's parts and its protocol side; Start(i) brings it up.
//
// Running. RunUntil/RunFor move the one clock for every station: with one
// host they are that host's own RunUntil/RunFor; with several, the lab steps
// from event to event (device events, each host's timers) and lets every host
// take its interrupts, DPCs and expired timers at each step. A host that
// stalls (KeStallExecutionProcessor) runs the clock inside the driver; the
// other hosts take their interrupts and timers when it returns, as a busy
// processor elsewhere would let them wait.
//
// The protocol side. Start() binds a lab::Protocol (lab/protocol.h) to the
// station's adapter when the station's options ask for one (`protocol`; off
// by default, so that the fixtures see the driver alone): it answers ARP and
// ICMP echo for the station's IPv4 address, so that stations and peers can
// ping each other (Ping).
//
// The air. AddNetworks puts the networks of an air file (lab/files/air_file.h)
// on the air as access points and peers, under their names (FindPeer);
// ApplyCardSetup gives a station the card the file describes.
//
// Reproducibility. Everything runs on the virtual clock; where the world draws
// a random number it takes it from Random(stream), a generator seeded from the
// lab's seed (Options::seed) and the stream's name, so that a run repeats
// exactly with the same seed and one part drawing more numbers does not
// change what another draws.
//
// For what builds on the lab:
//   a console     station(i).Query / Set (the protocol's OID requests),
//                 FindPeer(name)->PowerOff() / PowerOn() / SetSignal(),
//                 Inject (frames at a receiver), Ping, RunFor / RunUntil;
//   two drivers   AddStation with its own registry and card address, Start
//                 each, Ping from either side; a Timeline shows both;
//   a TAP bridge  a protocol without an IPv4 address answers nothing: take
//                 frames with Protocol::on_receive (KeepReceived(false) for
//                 long runs), send with Station::Send, and run the clock in
//                 slices that follow the wall clock (RunFor).
//
// Parts are built when first asked (Build(), or anything that needs them),
// from the options as they stand then. DropHost throws the hosts away and
// keeps the controllers and the air; Reset throws everything away but the
// clock and the stations' options, so that one test can start several worlds
// on one clock.
#ifndef MIREL_LAB_LAB_H
#define MIREL_LAB_LAB_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "air/access_point.h"
#include "air/air.h"
#include "air/netstack.h"
#include "card/controller.h"
#include "lab/capture/pcap.h"
#include "lab/files/air_file.h"
#include "lab/protocol.h"
#include "platform/host/host.h"
#include "sim/scheduler.h"

namespace lab {

// What one station is built with.
struct StationOptions {
    card::ControllerConfig controller;  // the controller, when it is built
    host::Registry registry;            // the adapter's, at AddAdapter and Initialize
    ULONG port_base = 0x300;            // where the controller sits on its host's bus ...
    UINT irq = 10;                      // ... and the line its interrupt is on
    bool attach_air = true;  // without the air the controller hears nothing and every transmission fails
    int signal_dbm = -45;    // how strongly the others hear this station's card
    bool protocol = false;   // bind a Protocol to the adapter when Start() brings it up
    Protocol::Settings protocol_settings;
    net::Ip ip{};            // the protocol's IPv4 address (0.0.0.0: none)
};

// The port base and interrupt line a registry names (IoBaseAddress in hex,
// InterruptNumber in decimal, when present and readable), so that the card
// sits where the registry says it is, as the system's resources would.
void PlaceCardAsRegistrySays(StationOptions& options);
// The card of an air file: firmware generation, factory address, signal.
void ApplyCardSetup(const CardSetup& card, StationOptions& options);
// The access point or peer that plays a network of an air file.
air::PeerConfig PeerConfigFor(const NetworkSetup& network);

// The outcome of Lab::Ping.
struct PingResult {
    int transmitted = 0;
    int received = 0;
    std::vector<std::optional<sim::Micros>> round_trips;  // per echo request; empty when unanswered
    std::optional<sim::Micros> arp_time;                  // when an ARP exchange came first
    wifi::Mac peer{};                                     // the address the echoes went to
    std::uint16_t identifier = 0;
    std::uint16_t first_sequence = 0;
    std::string error;  // set when no echo could be sent at all

    double LossPercent() const;
    sim::Micros Min() const;  // over the answered echoes (0 when none)
    sim::Micros Max() const;
    double Average() const;
};

class Station;

class Lab {
  public:
    // Station 0's options, and what holds for the whole lab.
    struct Options : StationOptions {
        // Called with every host the lab builds, before anything runs on it
        // (the tests route its verifier's reports into test failures here).
        std::function<void(host::Host&)> on_host_built;
        std::uint64_t seed = 1;
    };
    Lab();
    explicit Lab(Options options);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Read when a part is built (controller, bus) or an adapter added or
    // initialized.
    Options& options() { return options_; }

    // --- the parts --------------------------------------------------------------
    // Builds what is missing: the air, and for every station its controller
    // (on the air) and a host with the controller on its bus.
    void Build();
    // Throws the hosts away, with the drivers loaded into them and their
    // adapters; the controllers, the air and the peers stay.
    void DropHost();
    // Hosts on several processors: stops what still runs and joins every
    // processor's thread, so that the world can be torn down under no one.
    // DropHost, Reset and the destructor call it first.
    void StopProcessors();
    // Throws everything away but the clock and the stations' options.
    void Reset();

    sim::Scheduler& scheduler() { return scheduler_; }
    // Station 0's parts and the air; each throws std::logic_error while the
    // lab has not built it.
    air::Air& air() const;
    card::Controller& card() const;
    host::Host& host() const;
    // The same, or null while the lab has not built it.
    air::Air* FindAir() const { return air_.get(); }
    card::Controller* FindCard() const;
    host::Host* FindHost() const;

    // Puts an access point or peer on the air (building the parts first),
    // under `name` when one is given (FindPeer).
    air::AccessPoint& AddPeer(air::PeerConfig config, std::string name = "");
    const std::vector<std::unique_ptr<air::AccessPoint>>& peers() const { return peers_; }
    // The peer put on the air under `name` (letter case ignored), or null.
    air::AccessPoint* FindPeer(std::string_view name) const;
    // The name a peer was put on the air under ("" when none).
    std::string PeerName(const air::AccessPoint& peer) const;
    // Every network of `setup` on the air, in order, under its name; the
    // initialization vector each WEP peer starts from is drawn from the
    // lab's seed. Returns the peers.
    std::vector<air::AccessPoint*> AddNetworks(const AirSetup& setup);

    // Every frame the air carries, as it ends (streaming captures, the
    // timeline); listeners stay across Reset. Returns a number for
    // RemoveAirListener.
    int AddAirListener(std::function<void(const air::Transmission&)> listener);
    void RemoveAirListener(int id);

    // --- stations ----------------------------------------------------------------
    // Adds a station (its parts are built at once when the lab is built);
    // returns its number (1, 2, ...).
    int AddStation(StationOptions options);
    int StationCount() const { return static_cast<int>(stations_.size()); }
    Station& station(int index) const;
    // Loads the driver into the station's host (once), adds its adapter
    // (once) and runs MiniportInitialize; on success binds the protocol when
    // the station's options ask for one. Returns Initialize's status, with
    // what went wrong in `why` (the error log entries the driver wrote, a
    // registry without IoBaseAddress); a protocol that cannot bind fails the
    // start with NDIS_STATUS_FAILURE.
    NDIS_STATUS Start(int station, std::string* why = nullptr);

    // --- the driver and station 0's adapter -----------------------------------------
    // Builds the parts and calls DriverEntry through station 0's host; its status.
    NTSTATUS LoadDriver();
    // Adds an adapter to station 0's host with the options' registry; its number.
    int AddAdapter();
    // Runs MiniportInitialize on `adapter`, which gets the options' registry.
    NDIS_STATUS Initialize(int adapter);
    // Runs MiniportHalt on `adapter` when it is running.
    void Halt(int adapter);

    // --- running and the protocol's view ------------------------------------------
    // Runs every station's host until `done()` holds (checked at every step)
    // or `limit` microseconds have passed; whether `done()` held.
    bool RunUntil(const std::function<bool()>& done, sim::Micros limit);
    void RunFor(sim::Micros us);
    // OID_GEN_MEDIA_CONNECT_STATUS of station 0's `adapter` says connected.
    bool MediaConnected(int adapter) const;
    // One Ethernet frame through station 0's MiniportSendPackets, cut into
    // buffers of the given sizes (one buffer when `chunks` is empty).
    host::PacketId Send(int adapter, const wifi::Ethernet& frame, std::vector<UINT> chunks = {});
    // Frames indicated to the protocol of station 0's `adapter`, as Ethernet
    // frames (header + lookahead).
    std::vector<wifi::Ethernet> Indicated(int adapter) const;
    const std::vector<host::Violation>& Violations() const { return host().Violations(); }

    // `count` ICMP echo requests of `size` data bytes (0 .. 1472) from the
    // station's protocol to `ip`, one after another: each waits for its reply
    // at most `timeout`, and the next goes out when the reply is in or the
    // wait is over. The peer's address comes from the protocol's ARP cache or
    // from an ARP exchange first. Round trips are virtual time from the
    // request handed to MiniportSendPackets to the reply taken from its
    // indication. `on_echo(sequence, round trip)` is told each outcome as it
    // happens. Like a ping program run again, each Ping has its own
    // identifier (drawn from the lab's seed, a stream per station) and
    // numbers its requests from 1.
    PingResult Ping(int station, const net::Ip& ip, int count = 4, std::size_t size = 56,
                    sim::Micros timeout = 1'000'000,
                    const std::function<void(std::uint16_t, std::optional<sim::Micros>)>& on_echo = {});

    // Delivers 802.11 frames at the station's receiver as if heard on the air
    // (Controller::InjectFrame): the first now, each later one as much later
    // as its capture timestamp says (one stamped earlier than the first goes
    // with the first). Only schedules them; the clock must run. Returns when
    // the last is delivered. Frames not yet delivered are dropped by Reset.
    sim::Micros Inject(int station, const std::vector<pcap::Record>& frames, int signal_dbm = -40);

    // --- reproducibility -------------------------------------------------------------
    std::uint64_t seed() const { return options_.seed; }
    // A generator for one named stream of random numbers, seeded from the
    // lab's seed and the name: the same seed and name give the same numbers.
    std::mt19937_64 Random(std::string_view stream) const;

  private:
    void BuildStation(Station& station);
    void InstallAirMonitor();

    Options options_;
    sim::Scheduler scheduler_;
    std::unique_ptr<air::Air> air_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::vector<std::unique_ptr<air::AccessPoint>> peers_;
    std::vector<std::string> peer_names_;
    std::vector<std::pair<int, std::function<void(const air::Transmission&)>>> air_listeners_;
    int next_listener_ = 1;
    std::vector<sim::Scheduler::EventId> injections_;
};

// One station of a lab: its controller, its host with the driver, its adapter
// and its protocol side. The lab owns it and builds its parts.
class Station {
  public:
    int index() const { return index_; }
    StationOptions& options() { return *options_; }
    const StationOptions& options() const { return *options_; }

    // The parts; each throws std::logic_error while the lab has not built it.
    card::Controller& card() const;
    host::Host& host() const;
    card::Controller* FindCard() const { return card_.get(); }
    host::Host* FindHost() const { return host_.get(); }
    // The adapter's number in the station's host: -1 until Start or AddAdapter.
    int adapter() const { return adapter_; }
    // The protocol bound by Start; throws while there is none.
    Protocol& protocol() const;
    Protocol* FindProtocol() const { return protocol_.get(); }

    // The protocol's view of the adapter.
    host::QueryResult Query(NDIS_OID oid, ULONG buffer_length) const;
    host::SetResult Set(NDIS_OID oid, const wifi::Bytes& value) const;
    bool MediaConnected() const;
    bool Running() const;
    // One Ethernet frame through MiniportSendPackets: through the protocol
    // when one is bound (so that it is counted and seen), else straight.
    host::PacketId Send(const wifi::Ethernet& frame, std::vector<UINT> chunks = {}) const;
    // Runs MiniportHalt when the adapter is running; the protocol stays
    // bound and sees the completions Halt makes.
    void Halt();

  private:
    friend class Lab;
    Station(int index, StationOptions* options) : index_(index), options_(options) {}

    int index_;
    StationOptions* options_;                 // the lab's options for station 0
    std::unique_ptr<StationOptions> owned_;   // the others own theirs
    std::unique_ptr<card::Controller> card_;
    std::unique_ptr<host::Host> host_;
    int adapter_ = -1;
    std::unique_ptr<Protocol> protocol_;
    std::optional<std::mt19937_64> ping_ids_;  // drawn at the first Ping
};

}  // namespace lab

#endif  // MIREL_LAB_LAB_H
