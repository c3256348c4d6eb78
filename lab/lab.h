// lab/ - the top of the tree. A Lab assembles one world: the virtual clock,
// the air, the PC Card controller on the I/O bus of a simulated NDIS host,
// mirelnd loaded into that host, and the access points and peers a scenario
// puts on the air. The tests' fixtures (tests/support/bench.h) and the main
// job (lab/mirelsim.cpp) build their worlds with it. It may include every
// folder of the world - sim/, air/, card/, platform/, driver/ - and nothing
// depends on it but the tests.
//
// The lab builds its parts when first asked (Build(), or anything that needs
// them), from its options as they stand then. It can throw the host away and
// keep the card and the air (DropHost), or throw everything away but the clock
// (Reset), so that one test can start several worlds on one clock.
#ifndef MIREL_LAB_LAB_H
#define MIREL_LAB_LAB_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "air/access_point.h"
#include "air/air.h"
#include "air/netstack.h"
#include "card/controller.h"
#include "platform/host/host.h"
#include "sim/scheduler.h"

namespace lab {

class Lab {
  public:
    struct Options {
        card::ControllerConfig controller;  // the controller, when it is built
        host::Registry registry;            // the adapter's, at AddAdapter and Initialize
        ULONG port_base = 0x300;            // where the controller sits on the bus ...
        UINT irq = 10;                      // ... and the line its interrupt is on
        bool attach_air = true;  // without the air the controller hears nothing and every transmission fails
        // Called with every host the lab builds, before anything runs on it
        // (the tests route its verifier's reports into test failures here).
        std::function<void(host::Host&)> on_host_built;
    };
    Lab() = default;
    explicit Lab(Options options) : options_(std::move(options)) {}
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Read when a part is built (controller, bus) or an adapter added or
    // initialized.
    Options& options() { return options_; }

    // --- the parts --------------------------------------------------------------
    // Builds what is missing: the air, the controller (on the air), and a host
    // with the controller on its bus.
    void Build();
    // Throws the host away, with the driver loaded into it and its adapters;
    // the controller, the air and the peers stay.
    void DropHost();
    // Throws everything away but the clock: peers, host, controller, air.
    void Reset();

    sim::Scheduler& scheduler() { return scheduler_; }
    // The parts; each throws std::logic_error while the lab has not built it.
    air::Air& air() const;
    card::Controller& card() const;
    host::Host& host() const;
    // The same, or null while the lab has not built it.
    air::Air* FindAir() const { return air_.get(); }
    card::Controller* FindCard() const { return card_.get(); }
    host::Host* FindHost() const { return host_.get(); }

    // Puts an access point or peer on the air (building the parts first).
    air::AccessPoint& AddPeer(air::PeerConfig config);
    const std::vector<std::unique_ptr<air::AccessPoint>>& peers() const { return peers_; }

    // --- the driver and its adapter ---------------------------------------------
    // Builds the parts and calls DriverEntry through the host; its status.
    NTSTATUS LoadDriver();
    // Adds an adapter to the host with the options' registry; its number.
    int AddAdapter();
    // Runs MiniportInitialize on `adapter`, which gets the options' registry.
    NDIS_STATUS Initialize(int adapter);
    // Runs MiniportHalt on `adapter` when it is running.
    void Halt(int adapter);

    // --- running and the protocol's view ------------------------------------------
    bool RunUntil(const std::function<bool()>& done, sim::Micros limit) { return host().RunUntil(done, limit); }
    void RunFor(sim::Micros us) { host().RunFor(us); }
    // OID_GEN_MEDIA_CONNECT_STATUS says connected.
    bool MediaConnected(int adapter) const;
    // One Ethernet frame through MiniportSendPackets, cut into buffers of
    // the given sizes (one buffer when `chunks` is empty).
    host::PacketId Send(int adapter, const wifi::Ethernet& frame, std::vector<UINT> chunks = {});
    // Frames indicated to the protocol, as Ethernet frames (header + lookahead).
    std::vector<wifi::Ethernet> Indicated(int adapter) const;
    const std::vector<host::Violation>& Violations() const { return host().Violations(); }

  private:
    Options options_;
    sim::Scheduler scheduler_;
    std::unique_ptr<air::Air> air_;
    std::unique_ptr<card::Controller> card_;
    std::unique_ptr<host::Host> host_;
    std::vector<std::unique_ptr<air::AccessPoint>> peers_;
};

}  // namespace lab

#endif  // MIREL_LAB_LAB_H
