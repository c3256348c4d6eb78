/*
 * Runs `mirelsim tap`. TapCommand parses the words; TapRun loads and checks the registry, the air
 * and the network, watches the signals, opens the TAP interface and hands these to a Run. Run::Go
 * builds the lab and opens the capture and timeline. It then calls BringUp, Join and Bridge, each
 * only if the step before succeeded, halts a running adapter and prints the Summary. Bridge lets
 * virtual time follow the wall clock and moves frames through lab::tap::Bridge until a signal
 * arrives, the port fails or the interface goes away.
 */
#include "lab/tap/tap_run.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "lab/capture/pcap.h"
#include "lab/files/air_file.h"
#include "lab/files/registry_file.h"
#include "lab/files/text.h"
#include "lab/lab.h"
#include "lab/main/report.h"
#include "lab/main/service.h"
#include "lab/tap/bridge.h"
#include "lab/tap/tap_device.h"
#include "lab/timeline.h"

namespace mirelsim {

namespace {

// How much virtual time Join waits for the station to connect: 5 s.
constexpr sim::Micros kConnectLimit = 5'000'000;
// The longest the run sleeps between two looks at the wall clock.
constexpr sim::Micros kLongestSleep = 50'000;
// How often the records that grow with the traffic are emptied.
constexpr sim::Micros kHousekeeping = 1'000'000;
// The bound given to the card's SetTraceLimit, so the controller's access trace stays finite over
// a long bridge.
constexpr std::size_t kTraceEntries = 100'000;

// What the run is given, read and checked before anything runs.
struct Inputs {
    host::Registry registry;
    // The source names show the files in the report; they keep the default wording when no file
    // was given.
    std::string registry_source = "the default registry";
    lab::AirSetup air;
    std::string air_source = "the default air";
    lab::NetworkSetup network;
};

// The whole file as bytes, or nothing when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> NetworkNames(const lab::AirSetup& air) {
    std::vector<std::string> names;
    for (const lab::NetworkSetup& n : air.networks) names.push_back(n.name);
    return names;
}

// Reads and checks every file and picks the network; prints what is wrong.
std::optional<Inputs> LoadInputs(const TapOptions& o) {
    Inputs in;
    bool good = true;
    // Each complaint is printed and clears good, so several problems in the registry and the
    // network choice show in one run before LoadInputs gives up.
    auto complain = [&](const std::string& file, const std::vector<std::string>& errors) {
        for (const std::string& e : errors) std::fprintf(stderr, "mirelsim: %s: %s\n", file.c_str(), e.c_str());
        good = false;
    };
    std::string registry_text = lab::DefaultRegistryText();
    if (!o.registry_file.empty()) {
        auto text = ReadText(o.registry_file);
        // An unreadable registry file is reported, but parsing still runs on an empty text; good
        // is already false, so the load fails at the end.
        if (!text) complain(o.registry_file, {"cannot read " + o.registry_file});
        registry_text = text.value_or("");
        in.registry_source = o.registry_file;
    }
    lab::RegistryParse registry = lab::ParseRegistryFile(registry_text);
    if (!registry.ok()) complain(in.registry_source, registry.errors);
    if (registry.registry) in.registry = *registry.registry;
    // Set after parsing, so --polled overrides any PollInDriver in the registry file.
    if (o.polled) in.registry.SetText("PollInDriver", "1");

    in.air = lab::DefaultAir();
    if (!o.air_file.empty()) {
        in.air_source = o.air_file;
        auto text = ReadText(o.air_file);
        // A missing or bad air file ends the load at once, since no network can be chosen without
        // it.
        if (!text) {
            complain(o.air_file, {"cannot read " + o.air_file});
            return std::nullopt;
        }
        lab::AirParse air = lab::ParseAirFile(*text);
        if (!air.ok()) {
            complain(o.air_file, air.errors);
            return std::nullopt;
        }
        in.air = *air.air;
    }
    const lab::NetworkSetup* network = nullptr;
    if (!o.network.empty()) {
        network = in.air.Find(o.network);
        if (network == nullptr) {
            std::string names;
            for (const std::string& n : NetworkNames(in.air)) names += (names.empty() ? "" : ", ") + n;
            // After any suggestion of a close name, every network is listed, for example '(the
            // networks: open, wep)' for two sections with those names.
            complain(in.air_source, {"no network named '" + o.network + "'" + lab::DidYouMean(o.network, NetworkNames(in.air)) +
                                     " (the networks: " + (names.empty() ? "none" : names) + ")"});
        } else if (network->mode == lab::NetworkMode::kBeaconless) {
            complain(in.air_source, {"the network '" + network->name +
                                     "' is beaconless: tap joins infrastructure and ad-hoc networks"});
        }
    } else {
        // Without --network, the first infrastructure network with open privacy, in file order, is
        // joined.
        for (const lab::NetworkSetup& n : in.air.networks) {
            if (n.mode == lab::NetworkMode::kInfrastructure && n.privacy == lab::Privacy::kOpen) {
                network = &n;
                break;
            }
        }
        if (network == nullptr) {
            complain(in.air_source, {"no open infrastructure network to join: name one with --network"});
        }
    }
    if (!good || network == nullptr) return std::nullopt;
    // Copied because network points into in.air.
    in.network = *network;
    return in;
}

// SIGINT, SIGTERM and SIGHUP as a file descriptor to wait on, blocked for
// the thread meanwhile; the mask is restored when it goes.
class Signals {
  public:
    // The signals are blocked before signalfd is made, so they are not handled the default way
    // (ending the process) but wait to be read from fd_.
    Signals() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
        // The previous mask is kept in old_, and the destructor puts it back.
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        // fd_ is -1 when signalfd fails; TapRun checks fd() and exits with 2.
        fd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~Signals() {
        if (fd_ >= 0) close(fd_);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    int fd() const { return fd_; }
    // The signal received, or 0.
    int Take() const {
        signalfd_siginfo info;
        // The descriptor is nonblocking, and a read that does not bring a whole signalfd_siginfo
        // gives 0.
        if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
        return static_cast<int>(info.ssi_signo);
    }

  private:
    sigset_t set_, old_;
    int fd_ = -1;
};

class Run {
  public:
    // report_ is built from lab_.scheduler(), so lab_ must stay declared before report_ to be
    // constructed first. options_ and tap_ are references that TapRun keeps alive while the Run
    // exists.
    Run(const TapOptions& options, Inputs inputs, lab::tap::TapDevice& tap, std::FILE* out)
        : options_(options), in_(std::move(inputs)), tap_(tap), report_(lab_.scheduler(), out) {}
    int Go(Signals& signals);

  private:
    std::string OpenOutputs();
    bool BringUp();
    bool Join();
    void Bridge(Signals& signals);
    void Housekeeping();
    void FollowCarrier();
    void Halt();
    void Summary();
    lab::Station& station() { return lab_.station(0); }

    const TapOptions& options_;
    Inputs in_;
    lab::tap::TapDevice& tap_;
    lab::Lab lab_;
    Report report_;
    std::unique_ptr<lab::tap::Bridge> bridge_;
    lab::pcap::Writer pcap_{lab::pcap::kLinkIeee80211};
    std::unique_ptr<lab::Timeline> timeline_;
    std::map<std::string, std::uint64_t> air_kinds_;
    std::uint64_t air_frames_ = 0;
    // connected_ is set by the status handler installed in BringUp and by Join. carrier_ stays
    // empty when the first SetCarrier fails, until FollowCarrier records a media change.
    std::optional<bool> connected_;        // as the driver last indicated
    std::optional<bool> carrier_;          // as last given to the interface
    // Cleared on the first SetCarrier failure; FollowCarrier then only reports media changes.
    bool carrier_settable_ = true;
    std::chrono::steady_clock::time_point wall_start_;
    sim::Micros bridged_from_ = 0;         // virtual time when the bridge began
    double bridged_wall_ = 0;              // seconds of wall time the bridge ran
    std::string stopped_by_;
};

int Run::Go(Signals& signals) {
    wall_start_ = std::chrono::steady_clock::now();
    // The seed is one random_device draw times 2^32 plus a second draw, so each run is seeded
    // afresh from two draws.
    BuildRunLab(lab_, std::random_device{}() * 0x100000000ull + std::random_device{}(), in_.registry, in_.air, report_);
    if (std::string e = OpenOutputs(); !e.empty()) {
        std::fprintf(stderr, "mirelsim: %s\n", e.c_str());
        // A capture or timeline that cannot be opened ends the run with 2 before the adapter is
        // started.
        return 2;
    }
    // Every transmission on the air is counted by the frame kind lab::AirFrameName gives and, with
    // --pcap, written to the capture as it happens.
    lab_.AddAirListener([this](const air::Transmission& t) {
        ++air_frames_;
        ++air_kinds_[lab::AirFrameName(t.frame)];
        if (pcap_.IsOpen()) pcap_.Add(t.time, t.frame);
    });
    // Nothing that grows with the traffic is kept: the capture streams to
    // its file, and the controller's access trace is bounded.
    lab_.air().SetCapture(false);
    station().card().SetTraceLimit(kTraceEntries);
    report_.Plain("mirelsim tap: the driver carries the traffic of the TAP interface " + tap_.name());
    // Join runs only if BringUp succeeded, and Bridge only if Join did; a step that fails has
    // already reported why.
    if (BringUp() && Join()) Bridge(signals);
    // Whatever stopped the run, an adapter that came up is halted.
    if (station().Running()) Halt();
    Summary();
    // Any Fail from a step, from the Halt checks or from the Summary makes the exit status 1.
    return report_.Failed() ? 1 : 0;
}

std::string Run::OpenOutputs() {
    if (!options_.pcap.empty()) {
        if (std::string e = pcap_.Open(options_.pcap); !e.empty()) return e;
    }
    if (!options_.trace.empty()) {
        timeline_ = std::make_unique<lab::Timeline>(options_.trace);
        if (!timeline_->Error().empty()) return timeline_->Error();
        timeline_->Attach(lab_);
    }
    return "";
}

bool Run::BringUp() {
    report_.Section("DriverEntry and MiniportInitialize");
    std::string why;
    // why explains a failure beyond the status code, and both go into the report.
    NDIS_STATUS status = lab_.Start(0, &why);
    if (status != NDIS_STATUS_SUCCESS) {
        report_.Fail(lab::StatusName(status) + ": " + why);
        return false;
    }
    host::Host& h = station().host();
    int a = station().adapter();
    // Reports whether MiniportInitialize registered an interrupt or the adapter runs on timers.
    report_.Step(std::string("MiniportInitialize: NDIS_STATUS_SUCCESS, ") +
                 (h.InterruptRegistered(a) ? "interrupt-driven on IRQ " + std::to_string(h.Interrupt(a)->vector)
                                           : "polled by " + std::to_string(h.ArmedTimers(a) - 1) + " timers") +
                 "; registry: " + in_.registry_source + "; air: " + in_.air_source);
    // Media connect and disconnect indications only record the state here; FollowCarrier, called
    // from the bridge loop, passes it on to the interface.
    h.SetStatusHandler(a, [this](NDIS_STATUS s) {
        if (s == NDIS_STATUS_MEDIA_CONNECT) connected_ = true;
        if (s == NDIS_STATUS_MEDIA_DISCONNECT) connected_ = false;
    });
    const wifi::Mac& mac = station().protocol().mac();
    // The interface takes the address the protocol read at Bind.
    if (std::string e = tap_.SetAddress(mac); !e.empty()) {
        report_.Fail(e);
        return false;
    }
    report_.Step(tap_.name() + " has the station's address " + lab::MacText(mac) + " (OID_802_3_CURRENT_ADDRESS)");
    // Until the station is in the network the kernel holds its frames.
    if (std::string e = tap_.SetCarrier(false); !e.empty()) {
        // Without carrier control the carrier stays on; the run goes on and carrier_ stays empty.
        carrier_settable_ = false;
        report_.Step("the carrier of " + tap_.name() + " stays on: " + e);
    } else {
        carrier_ = false;
    }
    return true;
}

bool Run::Join() {
    const lab::NetworkSetup& n = in_.network;
    report_.Section("Join \"" + n.ssid + "\" (" + n.name + "), as the wireless service does");
    // The requests are sent in order and the first one not accepted ends the join; each is
    // reported, including why it was not sent.
    for (const Request& r : JoinNetwork(station(), n)) {
        report_.Step(r.shown + ": " + (r.error.empty() ? lab::StatusName(r.answer.status) : "not sent: " + r.error));
        if (!r.ok()) {
            report_.Fail(r.shown + " was not accepted");
            return false;
        }
    }
    sim::Micros start = lab_.scheduler().Now();
    // The station counts as joined only with media connected and the BSSID equal to the chosen
    // network's, within kConnectLimit of virtual time.
    bool joined = lab_.RunUntil(
        [&] { return station().MediaConnected() && CurrentBssid(station()) == std::optional<wifi::Mac>(n.bssid); },
        kConnectLimit);
    if (!joined) {
        report_.Fail("no connection to \"" + n.ssid + "\" within " + Duration(kConnectLimit));
        return false;
    }
    // Set here too, so that FollowCarrier, first called as Bridge starts, sees connected while
    // carrier_ is still false from BringUp, and turns the carrier on.
    connected_ = true;
    report_.Step("connected after " + Duration(lab_.scheduler().Now() - start) + ": \"" + CurrentSsid(station()) +
                 "\" " + lab::MacText(n.bssid) + ", channel " + std::to_string(n.channel) +
                 (n.privacy == lab::Privacy::kOpen ? "" : std::string(", ") + lab::PrivacyName(n.privacy)));
    return true;
}

void Run::FollowCarrier() {
    // Returns until a media state is known, and when the interface already matches it. For
    // example, connected_ false with carrier_ true turns the carrier off and reports 'media
    // disconnected: mirel0 has lost its carrier'.
    if (!connected_ || connected_ == carrier_) return;
    bool on = *connected_;
    if (carrier_settable_) {
        if (std::string e = tap_.SetCarrier(on); !e.empty()) {
            report_.Step(e);
            carrier_settable_ = false;
        }
    }
    // Without carrier control, only the media change is reported; carrier_ still records it, so
    // each change is reported once.
    std::string what = carrier_settable_ ? (on ? ": " + tap_.name() + " has its carrier" : ": " + tap_.name() + " has lost its carrier") : "";
    report_.Step((on ? "media connected" : "media disconnected") + what);
    carrier_ = on;
}

// Once every kHousekeeping of virtual time, empties the records that grow with traffic: the host's
// indications, the card's trace, and what each peer and its endpoint received.
void Run::Housekeeping() {
    station().host().ClearIndications(station().adapter());
    station().card().ClearTrace();
    for (const auto& peer : lab_.peers()) {
        peer->ClearReceived();
        peer->endpoint().ClearReceived();
    }
}

void Run::Bridge(Signals& signals) {
    const lab::NetworkSetup& n = in_.network;
    // Created with the default kMaxOutstanding; from here on the protocol keeps nothing, and each
    // indicated frame goes to the interface.
    bridge_ = std::make_unique<lab::tap::Bridge>(station(), tap_);
    FollowCarrier();
    report_.Section("Bridging " + tap_.name() + " and \"" + n.ssid + "\", virtual time following the wall clock");
    report_.Step("the access point answers at " + IpText(n.ip) + "; give " + tap_.name() + " an address in its subnet, e.g.");
    report_.Block("ip addr add " + IpText(n.station_ip) + "/24 dev " + tap_.name() + "\nip link set " + tap_.name() +
                      " up\nping " + IpText(n.ip),
                  18);
    report_.Step("bridging; SIGINT (Ctrl-C) or SIGTERM stops");

    using Clock = std::chrono::steady_clock;
    const Clock::time_point wall0 = Clock::now();
    const sim::Micros v0 = lab_.scheduler().Now();
    bridged_from_ = v0;
    // Maps the wall clock onto virtual time as v0 plus the microseconds since wall0, so one second
    // of wall time is one second of virtual time.
    auto wall = [&] {
        return v0 + static_cast<sim::Micros>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - wall0).count());
    };
    sim::Micros next_housekeeping = v0 + kHousekeeping;
    host::Host& h = station().host();
    for (;;) {
        // The simulation up to the wall clock, then what the kernel sent.
        sim::Micros target = wall();
        sim::Micros now = lab_.scheduler().Now();
        // Time never runs backwards: a simulation already past the wall clock runs for 0.
        lab_.RunFor(target > now ? target - now : 0);
        // Pump reads only while the driver can take more; frames left in the kernel's queue wait
        // for a later pass.
        bridge_->Pump();
        FollowCarrier();
        if (!bridge_->Failed().empty()) {
            report_.Fail(bridge_->Failed());
            break;
        }
        // Housekeeping is measured in virtual time and rescheduled from when it ran, not from the
        // previous deadline.
        if (lab_.scheduler().Now() >= next_housekeeping) {
            Housekeeping();
            next_housekeeping = lab_.scheduler().Now() + kHousekeeping;
        }
        // Sleep until the kernel sends, a signal comes or the next event is due.
        sim::Micros due = lab_.scheduler().Now() + kLongestSleep;
        if (auto d = lab_.scheduler().NextTime()) due = std::min(due, *d);
        if (auto t = h.NextTimerDue()) due = std::min(due, *t);
        sim::Micros at = wall();
        // For example, virtual now 1,000,000, next event 1,010,000 and wall 1,002,000 give due
        // 1,010,000 and a sleep of 8,000 µs; a wall clock already past due gives 0.
        sim::Micros sleep = due > at ? due - at : 0;
        // The TAP descriptor is watched for input only while the bridge can take a frame, so a
        // full driver does not keep waking the loop; poll still reports errors and hangup on it.
        struct pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {tap_.fd(), static_cast<short>(bridge_->CanTake() ? POLLIN : 0), 0}};
        // Splits the microseconds into seconds and nanoseconds: 8,000 becomes {0, 8,000,000}.
        struct timespec ts = {static_cast<time_t>(sleep / 1'000'000), static_cast<long>(sleep % 1'000'000) * 1000};
        // The loop ends on a signal only when the signal descriptor is readable; a timeout or a
        // frame from the kernel just starts the next pass.
        if (ppoll(fds, 2, &ts, nullptr) > 0 && (fds[0].revents & POLLIN)) {
            int s = signals.Take();
            stopped_by_ = s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "a signal";
            break;
        }
        // poll returns these flags even when no events were asked for, so the interface vanishing
        // is noticed while reading is paused.
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            report_.Fail("the TAP interface " + tap_.name() + " went away");
            break;
        }
    }
    // One last slice, so that what is under way is accounted for.
    sim::Micros target = wall(), now = lab_.scheduler().Now();
    lab_.RunFor(target > now ? target - now : 0);
    // bridged_from_ and bridged_wall_ feed the clock line of the Summary.
    bridged_wall_ = std::chrono::duration<double>(Clock::now() - wall0).count();
    if (!stopped_by_.empty()) report_.Step("stopped by " + stopped_by_ + " after " + Duration(lab_.scheduler().Now() - v0));
}

void Run::Halt() {
    report_.Section("MiniportHalt");
    // The checks below run after the halt: memory left, timers still armed or an interrupt still
    // registered each fail the run.
    station().Halt();
    host::Host& h = station().host();
    int a = station().adapter();
    char line[200];
    std::snprintf(line, sizeof line, "memory left %zu bytes, timers armed %zu, interrupt %s, port ranges %zu",
                  h.MemoryInUse(a), h.ArmedTimers(a), h.InterruptRegistered(a) ? "still registered" : "deregistered",
                  h.PortRanges(a).size());
    report_.Step(line);
    if (h.MemoryInUse(a) != 0) report_.Fail(std::to_string(h.MemoryInUse(a)) + " bytes of memory left after MiniportHalt");
    if (h.ArmedTimers(a) != 0) report_.Fail("timers still armed after MiniportHalt");
    if (h.InterruptRegistered(a)) report_.Fail("the interrupt is still registered after MiniportHalt");
}

void Run::Summary() {
    report_.Section("Summary");
    lab::Station& s = station();
    if (bridge_) {
        const lab::tap::BridgeCounts& c = bridge_->counts();
        lab::Protocol* p = s.FindProtocol();
        // The protocol is looked up again and may be gone, in which case its counts show as 0.
        std::uint64_t completed = p ? p->PacketsCompleted() : 0, failed = p ? p->PacketsFailed() : 0;
        std::string in = Count(c.read, "frame", "frames") + " read from " + tap_.name() + ", " + std::to_string(c.sent) +
                         " handed to MiniportSendPackets, " + std::to_string(completed) + " completed (" +
                         std::to_string(failed) + " with a failure)";
        if (c.too_long) in += ", " + std::to_string(c.too_long) + " longer than " + std::to_string(bridge_->MaxFrame()) + " bytes not sent";
        if (c.too_short) in += ", " + std::to_string(c.too_short) + " shorter than an Ethernet header not sent";
        std::string out = Count(c.indicated, "frame", "frames") + " indicated, " + std::to_string(c.written) + " written to " +
                          tap_.name();
        if (c.port_down) out += ", " + std::to_string(c.port_down) + " dropped while " + tap_.name() + " was down";
        if (c.port_busy) out += ", " + std::to_string(c.port_busy) + " dropped on a full queue";
        if (c.short_transfer) out += ", " + std::to_string(c.short_transfer) + " not written (MiniportTransferData fell short)";
        report_.Block("kernel->driver " + in, 2);
        report_.Block("driver->kernel " + out, 2);
        if (c.short_transfer) report_.Fail(Count(c.short_transfer, "indication", "indications") + " whose transfer fell short");
        // The MTU hint is the largest frame less the 14-byte Ethernet header: 1514 gives 1500.
        if (c.too_long) {
            report_.Block("               (frames longer than the adapter's largest frame: keep the MTU of " + tap_.name() +
                              " at " + std::to_string(bridge_->MaxFrame() - 14) + ")",
                          2);
        }
    }
    host::Host* h = s.FindHost();
    std::map<std::string, int> rules;
    if (h != nullptr) {
        // Violations are counted per rule name; the map keeps the names in order for the 'rule xN'
        // entries of the verdict.
        for (const host::Violation& v : h->Violations()) ++rules[host::RuleName(v.rule)];
    }
    std::string verdict = rules.empty() ? "no rule broken" : "";
    for (const auto& [rule, n] : rules) verdict += (verdict.empty() ? "" : ", ") + rule + " x" + std::to_string(n);
    if (!rules.empty()) report_.Fail("the verifier saw " + verdict);
    std::size_t memory = h != nullptr && s.adapter() >= 0 ? h->MemoryInUse(s.adapter()) : 0;
    lab::Protocol* p = s.FindProtocol();
    std::uint64_t sent = p ? p->PacketsSent() : 0, completed = p ? p->PacketsCompleted() : 0;
    // Packets sent but not completed when the Summary runs count as lost and fail the run.
    std::size_t lost = p ? p->PacketsOutstanding() : 0;
    if (lost != 0) report_.Fail(Count(lost, "packet", "packets") + " never completed");
    report_.Block("verifier       " + verdict + "; " + std::to_string(memory) + " bytes of memory left; " +
                      std::to_string(sent) + " packets sent, " + std::to_string(completed) + " completed, " +
                      (lost ? std::to_string(lost) : std::string("none")) + " lost",
                  2);
    // Only the first controller error appears on this line, but each one is also reported as a
    // failure below.
    const auto& errors = s.FindCard() ? s.card().ProtocolErrors() : std::vector<std::string>{};
    report_.Block("controller     " + (errors.empty() ? std::string("no protocol error")
                                                      : Count(errors.size(), "protocol error", "protocol errors") + ": " + errors.front()),
                  2);
    for (const std::string& e : errors) report_.Fail("controller protocol error: " + e);
    std::string kinds;
    for (const auto& [kind, n] : air_kinds_) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    report_.Block("air            " + Count(air_frames_, "frame", "frames") + (kinds.empty() ? "" : ": " + kinds), 2);
    if (bridge_) {
        char clock[160];
        std::snprintf(clock, sizeof clock, "%.3f s of virtual time bridged in %.3f s of wall time",
                      static_cast<double>(lab_.scheduler().Now() - bridged_from_) / 1e6, bridged_wall_);
        report_.Block(std::string("clock          ") + clock, 2);
    }
    if (timeline_) {
        std::string e = timeline_->Close();
        if (!e.empty()) report_.Fail("writing the timeline: " + e);
        report_.Block("timeline       " + options_.trace + " (Trace Event JSON)", 2);
    }
    if (pcap_.IsOpen()) {
        // Records is read before Close so the count covers what was written.
        std::size_t frames = pcap_.Records();
        std::string e = pcap_.Close();
        if (!e.empty()) report_.Fail("writing the capture: " + e);
        report_.Block("capture        " + options_.pcap + " (802.11, link type 105, " + Count(frames, "frame", "frames") + ")", 2);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    char tail[80];
    std::snprintf(tail, sizeof tail, "(%.2f s of wall time)", wall);
    report_.Verdict("\nmirelsim tap FAILED " + std::string(tail) + ":", "\nmirelsim tap stopped clean " + std::string(tail) + ".");
}

}  // namespace

int TapRun(const TapOptions& options, std::FILE* out) {
    std::optional<Inputs> inputs = LoadInputs(options);
    // LoadInputs has already printed what was wrong with the files or the network choice.
    if (!inputs) return 2;
    // Signals first: a Ctrl-C from now on stops the run cleanly.
    Signals signals;
    // errno still comes from signalfd, since nothing has been called since then.
    if (signals.fd() < 0) {
        std::fprintf(stderr, "mirelsim: cannot watch for signals: %s\n", std::strerror(errno));
        return 2;
    }
    lab::tap::TapDevice tap;
    // The TapDevice closes its descriptor when TapRun returns, on every path.
    if (std::string e = tap.Open(options.name); !e.empty()) {
        std::fprintf(stderr, "mirelsim: %s\n", e.c_str());
        return 2;
    }
    Run run(options, std::move(*inputs), tap, out);
    return run.Go(signals);
}

int TapCommand(const std::vector<std::string>& words) {
    ParsedTapOptions parsed = ParseTapOptions(words);
    // A parse error prints the message with a pointer to --help and returns 2; nothing is loaded.
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "mirelsim: %s\n(mirelsim tap --help shows the options)\n", parsed.error.c_str());
        return 2;
    }
    // Once parsing succeeded, --help wins over the other options and prints the usage to stdout.
    if (parsed.options.help) {
        std::fputs(TapUsage(), stdout);
        return 0;
    }
    return TapRun(parsed.options);
}

}  // namespace mirelsim
