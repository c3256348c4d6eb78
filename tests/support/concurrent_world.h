// A world on a multi-processor host, built afresh for every run of a
// scenario: the lab's clock, air, controller and host with the driver, the
// host in deterministic or free-running mode, and a protocol that checks
// what it gets. Scenarios start protocol threads (senders, request loops),
// schedule what happens on the air, run, halt, and hand back the run's
// outcome: its record and every fault found. The checks made on every run:
//
//  - the verifier: every violation is a fault (deadlock included);
//  - the controller: every register-protocol error is a fault;
//  - every packet the driver was given is completed exactly once;
//  - every frame arrives at most once and unchanged, both ways: frames carry
//    a tag and a pattern derived from it;
//  - what a protocol thread threw, and what a scenario reports itself.
//
// Everything here may be called from any context: the protocol's records
// have their own mutex.
#ifndef MIREL_TESTS_SUPPORT_CONCURRENT_WORLD_H
#define MIREL_TESTS_SUPPORT_CONCURRENT_WORLD_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "air/access_point.h"
#include "card/controller.h"
#include "driver/mirelnd.h"
#include "lab/lab.h"
#include "platform/host/execution.h"
#include "platform/host/explore.h"
#include "platform/host/host.h"

namespace mirel_test {

using sim::Micros;

// A frame a scenario sends: the tag in the first four payload bytes, then a
// pattern derived from it.
wifi::Ethernet TaggedFrame(const wifi::Mac& to, const wifi::Mac& from, std::uint32_t tag, std::size_t payload);
// The tag of such a frame; nothing when it is not one, or was changed.
std::optional<std::uint32_t> FrameTag(const wifi::Ethernet& frame);
constexpr std::uint16_t kTaggedType = 0x88B5;

// How a scenario is run: the host's mode and schedule, and whether the
// scenario should be small (the systematic search enumerates schedules, so
// its runs must have few choice points).
struct RunSetup {
    host::ExecutionOptions execution;
    bool small = false;
};

class ConcurrentWorld {
  public:
    explicit ConcurrentWorld(const RunSetup& setup);
    ~ConcurrentWorld();
    ConcurrentWorld(const ConcurrentWorld&) = delete;
    ConcurrentWorld& operator=(const ConcurrentWorld&) = delete;

    // Set before AddPeer() or Start().
    host::Registry registry;
    card::ControllerConfig config;
    // The world comes up on one processor, as in serial mode, and goes on
    // several once NDIS heard that the medium is connected (StartConnected);
    // false: on several from MiniportInitialize on.
    bool serial_start = true;
    // The lookahead the protocol asks for (OID_GEN_CURRENT_LOOKAHEAD); what
    // lies beyond it is fetched with MiniportTransferData from inside the
    // indication.
    ULONG lookahead = 64;
    // The protocol answers every tagged frame it receives with a frame to
    // `echo_to`, sent from inside the indication.
    std::optional<wifi::Mac> echo_to;
    // Told of every tagged frame indicated, whole (header, lookahead and
    // what was transferred), while its indication lasts.
    std::function<void(host::ReceiveContext&, const host::Bytes&)> on_frame;

    host::Host& host() const { return lab_.host(); }
    card::Controller& card() const { return lab_.card(); }
    air::Air& air() const { return lab_.air(); }
    lab::Lab& lab() { return lab_; }
    int adapter() const { return adapter_; }
    wifi::Mac StationMac() const;
    bool small() const { return small_; }
    // Goes on several processors now, if it came up on one.
    void GoConcurrent();

    air::AccessPoint& AddPeer(air::PeerConfig config);
    // Builds the world, loads the driver and runs MiniportInitialize on a
    // processor; then asks for the lookahead.
    NDIS_STATUS Start();
    // Start(), then runs until NDIS hears that the medium is connected; then
    // goes on several processors, unless told to stay on one for now.
    bool StartConnected(Micros limit = 3'000'000, bool go_concurrent = true);
    bool MediaConnected();
    void Halt();

    // --- the protocol -----------------------------------------------------------
    // A protocol thread that sends `count` tagged frames of `payload` bytes
    // to `to`, one every `gap`.
    void Sender(const std::string& name, const wifi::Mac& to, unsigned count, Micros gap, std::size_t payload);
    // A protocol thread running `body`.
    void Thread(const std::string& name, std::function<void()> body);
    // `peer` sends `count` tagged frames to the station, one every `gap`,
    // the first after `delay`.
    void PeerSends(air::AccessPoint& peer, unsigned count, Micros gap, std::size_t payload, Micros delay = 0);
    // Runs `what` on the world's clock at `when` from now.
    void At(Micros when, std::function<void()> what);

    void RunFor(Micros us);
    bool RunUntil(const std::function<bool()>& done, Micros limit);
    std::size_t Received() const;  // tagged frames indicated so far

    // A fault the scenario found itself.
    void Fault(const std::string& what);
    // Halts the adapter if it runs, lets the protocol threads end, checks
    // everything, and returns the outcome.
    host::RunOutcome Finish();

  private:
    void OnReceive(host::ReceiveContext& rc);
    std::vector<std::string> Check();

    host::ExecutionOptions execution_;
    bool small_ = false;
    int adapter_ = -1;
    std::uint32_t next_tag_ = 1;
    std::uint32_t next_peer_tag_ = 0x40000000;

    mutable std::mutex mutex_;  // what follows, written from any context
    std::vector<std::string> faults_;
    std::vector<host::PacketId> sent_;
    std::map<std::uint32_t, int> indicated_;  // tag -> times
    std::size_t echoes_ = 0;

    lab::Lab lab_;  // last: it goes first, and with it every context still waiting
};

// Runs one scenario under the schedules of the three strategies (random,
// PCT, systematic with preemption bound 2) within the budget, prints one
// figures line per strategy, and fails the test with the replay of the
// first fault. MIREL_SCHEDULES scales the budget (a number of schedules per
// strategy); MIREL_REPLAY="<schedule>" runs only that schedule and prints
// what it found.
struct Budget {
    unsigned random = 40;
    unsigned pct = 40;
    unsigned systematic = 60;
    // Where the systematic search preempts (explore.h).
    host::Preemptions preemptions = host::Preemptions::kEverywhere;
};
using Scenario = std::function<host::RunOutcome(const RunSetup&)>;
void ExploreScenario(const std::string& name, const Scenario& scenario, Budget budget = {});
// Runs one scenario `runs` times free-running (MIREL_FREE_RUNS overrides)
// and fails the test with the faults of any run.
void RunFree(const std::string& name, const Scenario& scenario, unsigned runs = 3);

}  // namespace mirel_test

#endif  // MIREL_TESTS_SUPPORT_CONCURRENT_WORLD_H
