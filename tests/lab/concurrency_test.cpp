// Scenarios on a host with several processors, as NDIS runs the driver:
// sends from protocol threads, the interrupt DPC, fifty poll timers, the link
// monitor, OID requests and the ISR side by side. Each scenario runs in
// deterministic mode under random, PCT and systematic schedules (the budget
// `make test` affords; MIREL_SCHEDULES raises it, scripts/explore.sh runs the
// longer search) and free-running, which the tsan build runs under
// ThreadSanitizer. Every run checks the verifier, the controller's register
// protocol, that every packet is completed once and every frame arrives at
// most once and unchanged (tests/support/concurrent_world.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver/oid/oid.h"
#include "tests/support/concurrent_world.h"

namespace {

using mirel_test::ConcurrentWorld;
using mirel_test::ExploreScenario;
using mirel_test::RunFree;
using mirel_test::RunSetup;
using Bytes = host::Bytes;

Bytes Ulong(ULONG value) {
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

Bytes SsidValue(const std::string& ssid) {
    NDIS_802_11_SSID s{};
    s.SsidLength = static_cast<ULONG>(ssid.size());
    std::memcpy(s.Ssid, ssid.data(), ssid.size());
    Bytes b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

Bytes AddWepValue(ULONG index, const Bytes& key) {
    Bytes b = Ulong(static_cast<ULONG>(12 + key.size()));
    Bytes i = Ulong(index), l = Ulong(static_cast<ULONG>(key.size()));
    b.insert(b.end(), i.begin(), i.end());
    b.insert(b.end(), l.begin(), l.end());
    b.insert(b.end(), key.begin(), key.end());
    return b;
}

const Bytes kKey = {0x11, 0x22, 0x33, 0x44, 0x55};

// A network with 40-bit WEP, which the driver encrypts and decrypts itself.
air::PeerConfig WepNetwork(ConcurrentWorld& w) {
    w.registry.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0).SetText("DefaultKeys", "1122334455" "0000000000" "0000000000" "0000000000");
    air::PeerConfig ap;
    ap.privacy = true;
    ap.keys[0] = kKey;
    w.registry.SetText("ESSID", ap.ssid);
    return ap;
}

std::string Say(const std::string& what, NDIS_STATUS status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", status);
    return what + " ended with status " + buf;
}

// --- traffic both ways with host WEP while the link flaps ---------------------------------------

// Two protocol threads send, the access point sends, and the protocol answers
// every frame from inside its indication, all encrypted in the host; the
// access point goes away long enough for NDIS to hear of it, and comes back.
host::RunOutcome WepTrafficWhileTheLinkFlaps(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    air::PeerConfig config = WepNetwork(w);
    air::AccessPoint& ap = w.AddPeer(config);
    if (!w.StartConnected()) return w.Finish();
    w.echo_to = config.address;
    unsigned n = w.small() ? 2 : 5;
    w.Sender("sender 1", config.address, n, 1'500'000, 200);
    w.Sender("sender 2", config.address, n, 1'300'000, 1400);
    w.PeerSends(ap, n, 1'400'000, 600, 1'000);
    // Out for six seconds: missed beacons, then four ticks of the link monitor
    // before NDIS hears of it.
    w.At(50'000, [&ap] { ap.PowerOff(); });
    w.At(6'000'000, [&ap] { ap.PowerOn(); });
    w.RunFor(7'500'000);
    std::vector<NDIS_STATUS> statuses = w.host().StatusIndications(w.adapter());
    std::vector<NDIS_STATUS> expected = {NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT};
    if (statuses != expected) w.Fault("NDIS did not hear of the link going and coming back");
    if (w.Received() == 0) w.Fault("no frame from the access point was indicated");
    if (ap.DecryptFailures() != 0) w.Fault("the access point could not decrypt a frame");
    return w.Finish();
}

TEST(ConcurrentScenario, WepTrafficWhileTheLinkFlaps) { ExploreScenario("wep-traffic-link-flap", WepTrafficWhileTheLinkFlaps); }
TEST(ConcurrentScenarioFree, WepTrafficWhileTheLinkFlaps) { RunFree("wep-traffic-link-flap", WepTrafficWhileTheLinkFlaps); }

// --- OID sets that restart the card ---------------------------------------------------------------

// While frames go both ways, a request thread adds the key again, changes a
// private setting and restarts the card with it, restarts through the SSID,
// and asks for counters in between.
host::RunOutcome RestartsUnderTraffic(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    air::PeerConfig config = WepNetwork(w);
    air::AccessPoint& ap = w.AddPeer(config);
    if (!w.StartConnected()) return w.Finish();
    unsigned n = w.small() ? 2 : 6;
    w.Sender("sender", config.address, n, 900, 700);
    w.PeerSends(ap, n, 800, 300);
    w.Thread("requests", [&w, &config] {
        host::Host& h = w.host();
        int a = w.adapter();
        auto set = [&](NDIS_OID oid, const Bytes& value, const char* what) {
            host::SetResult r = h.Set(a, oid, value);
            if (r.status != NDIS_STATUS_SUCCESS && r.status != NDIS_STATUS_ADAPTER_NOT_READY) w.Fault(Say(what, r.status));
        };
        set(OID_802_11_ADD_WEP, AddWepValue(0x80000000u, kKey), "OID_802_11_ADD_WEP");
        h.Query(a, OID_GEN_XMIT_OK, 4);
        h.Sleep(1'500);
        set(OID_PRIV_TRANSMIT_RATE, Ulong(4), "OID_PRIV_TRANSMIT_RATE");
        set(OID_PRIV_RESTART, Ulong(0), "OID_PRIV_RESTART");
        if (!w.small()) {
            h.Query(a, OID_802_11_STATISTICS, 200);
            h.Sleep(30'000);
            set(OID_802_11_SSID, SsidValue("elsewhere"), "OID_802_11_SSID");
            h.Sleep(2'000);
            set(OID_802_11_SSID, SsidValue(config.ssid), "OID_802_11_SSID");
        }
    });
    w.RunFor(w.small() ? 6'000 : 60'000);
    if (!w.RunUntil([&w] { return w.MediaConnected(); }, 4'000'000)) w.Fault("the link never came back after the restarts");
    return w.Finish();
}

TEST(ConcurrentScenario, OidSetsThatRestartTheCard) { ExploreScenario("restarts", RestartsUnderTraffic); }
TEST(ConcurrentScenarioFree, OidSetsThatRestartTheCard) { RunFree("restarts", RestartsUnderTraffic); }

// --- sends during a restart -------------------------------------------------------------------------

// Two protocol threads send bursts while a request restarts the card. The
// restart closes the interrupt mask under Lock but releases Lock around each
// completion of the packets it fails or that the controller had taken; a
// send on another processor may take Lock just there, queue, start a
// transmission and open the mask again in the middle of the restart.
host::RunOutcome SendsDuringARestart(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected()) return w.Finish();
    unsigned n = w.small() ? 3 : 8;
    w.Sender("sender 1", ap.config().address, n, 120, 1200);
    w.Sender("sender 2", ap.config().address, n, 170, 300);
    w.Thread("restart", [&w] {
        w.host().Sleep(w.small() ? 150 : 400);
        host::SetResult r = w.host().Set(w.adapter(), OID_PRIV_RESTART, Ulong(0));
        if (r.status != NDIS_STATUS_SUCCESS) w.Fault(Say("OID_PRIV_RESTART", r.status));
    });
    w.RunFor(w.small() ? 3'000 : 8'000);
    if (!w.RunUntil([&w] { return w.MediaConnected(); }, 4'000'000)) w.Fault("the link never came back after the restart");
    return w.Finish();
}

TEST(ConcurrentScenario, SendsDuringARestart) { ExploreScenario("sends-restart", SendsDuringARestart); }
TEST(ConcurrentScenarioFree, SendsDuringARestart) { RunFree("sends-restart", SendsDuringARestart); }

// --- a transfer after the indication returned --------------------------------------------------------

// What late transfers gave, over all runs of a test.
struct LateTransfers {
    std::atomic<unsigned> intact{0};   // the frame's own bytes
    std::atomic<unsigned> changed{0};  // success, with other bytes (a later frame's)
    std::atomic<unsigned> refused{0};  // a failure status
};

// The access point sends frames longer than the lookahead; a protocol
// thread keeps the receive context of the latest one and calls
// MiniportTransferData for the rest of it again after its indication has
// returned, while the next frames are being received. The driver must stay
// within its buffers and the packet's, never claim more than was asked, and
// either give the frame's own bytes or refuse (the frame is no longer in the
// receive buffer): another frame's bytes, or a mix of two, are a fault. What
// it gave is counted.
host::RunOutcome TransferAfterTheIndication(const RunSetup& setup, LateTransfers& seen) {
    ConcurrentWorld w(setup);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    struct Latest {
        std::mutex mutex;
        NDIS_HANDLE context = nullptr;
        UINT offset = 0;
        Bytes rest;
    } latest;
    w.on_frame = [&latest](host::ReceiveContext& rc, const Bytes& frame) {
        std::size_t start = rc.header().size() + rc.lookahead().size();
        if (frame.size() <= start) return;
        std::lock_guard<std::mutex> lock(latest.mutex);
        latest.context = rc.receive_context();
        latest.offset = static_cast<UINT>(rc.lookahead().size());
        latest.rest.assign(frame.begin() + static_cast<std::ptrdiff_t>(start), frame.end());
    };
    if (!w.StartConnected()) return w.Finish();
    unsigned n = w.small() ? 3 : 8;
    w.PeerSends(ap, n, 350, 500);
    w.Thread("late transfers", [&w, &latest, &seen, n] {
        for (unsigned i = 0; i < n + 2; ++i) {
            w.host().Sleep(300);
            NDIS_HANDLE context;
            UINT offset;
            Bytes rest;
            {
                std::lock_guard<std::mutex> lock(latest.mutex);
                if (latest.rest.empty()) continue;
                context = latest.context;
                offset = latest.offset;
                rest = latest.rest;
            }
            host::TransferResult t = w.host().TransferData(w.adapter(), context, offset, static_cast<UINT>(rest.size()));
            if (t.status != NDIS_STATUS_SUCCESS) {
                ++seen.refused;
            } else if (t.bytes_transferred > rest.size()) {
                w.Fault("a late MiniportTransferData claimed " + std::to_string(t.bytes_transferred) + " bytes of " +
                        std::to_string(rest.size()));
            } else if (t.data == rest) {
                ++seen.intact;
            } else {
                ++seen.changed;
                w.Fault("a late MiniportTransferData gave " + std::to_string(t.bytes_transferred) +
                        " bytes that are not the frame's own");
            }
        }
    });
    w.RunFor(w.small() ? 3'000 : 6'000);
    return w.Finish();
}

void ReportLateTransfers(const char* how, const LateTransfers& seen) {
    std::printf("[ figures  ] late transfers %s: %u gave the frame's own bytes, %u another frame's, %u were refused\n",
                how, seen.intact.load(), seen.changed.load(), seen.refused.load());
}

TEST(ConcurrentScenario, TransferAfterTheIndicationReturned) {
    LateTransfers seen;
    ExploreScenario("late-transfer", [&seen](const RunSetup& s) { return TransferAfterTheIndication(s, seen); });
    ReportLateTransfers("(deterministic)", seen);
}
TEST(ConcurrentScenarioFree, TransferAfterTheIndicationReturned) {
    LateTransfers seen;
    RunFree("late-transfer", [&seen](const RunSetup& s) { return TransferAfterTheIndication(s, seen); });
    ReportLateTransfers("(free-running)", seen);
}

// --- scans and surveys ------------------------------------------------------------------------------

// Every entry of a copied scan block or BSS list must describe one network
// as it is: a BSSID, name and channel that belong together. A copy taken
// while the event loop rewrites the block mixes two.
struct Network {
    wifi::Mac bssid;
    std::string ssid;
    int channel;
};

void CheckScanBlock(ConcurrentWorld& w, const Bytes& block, const std::vector<Network>& networks) {
    if (block.size() < 8) return;
    unsigned length = block[0] | block[1] << 8;
    if (length <= 3) return;
    unsigned count = (length - 3) / 31;
    for (unsigned i = 0; i < count && 8 + 62 * (i + 1) <= block.size(); ++i) {
        const std::uint8_t* e = block.data() + 8 + 62 * i;
        wifi::Mac bssid;
        std::memcpy(bssid.data(), e + 6, 6);
        unsigned ssid_length = e[16];
        std::string ssid(reinterpret_cast<const char*>(e + 18), std::min(ssid_length, 32u));
        bool found = false;
        for (const Network& n : networks) {
            if (n.bssid == bssid && n.ssid == ssid && n.channel == e[0]) found = true;
        }
        if (!found) w.Fault("a torn scan block: entry " + std::to_string(i) + " names no network on the air (" + ssid + ")");
    }
}

void CheckBssList(ConcurrentWorld& w, const Bytes& list, const std::vector<Network>& networks) {
    if (list.size() < 4) return;
    ULONG items = 0;
    std::memcpy(&items, list.data(), 4);
    for (ULONG i = 0; i < items && 4 + sizeof(NDIS_WLAN_BSSID) * (i + 1) <= list.size(); ++i) {
        NDIS_WLAN_BSSID entry;
        std::memcpy(&entry, list.data() + 4 + sizeof(NDIS_WLAN_BSSID) * i, sizeof entry);
        wifi::Mac bssid;
        std::memcpy(bssid.data(), entry.MacAddress, 6);
        std::string ssid(reinterpret_cast<const char*>(entry.Ssid.Ssid), std::min<ULONG>(entry.Ssid.SsidLength, 32));
        bool found = false;
        for (const Network& n : networks) {
            if (n.bssid == bssid && n.ssid == ssid && entry.Configuration.DSConfig == n.channel * 5000u + 2407000u) {
                found = true;
            }
        }
        if (!found) w.Fault("a torn BSS list: entry " + std::to_string(i) + " names no network on the air (" + ssid + ")");
    }
}

// Older firmware, which writes scan results straight into the scan block:
// a request thread asks for scans, copies the scan block and the BSS list
// and runs a site survey, while a network comes and goes and frames flow.
host::RunOutcome ScansAndSurveys(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    w.config.newer_firmware = false;
    air::PeerConfig home;
    air::PeerConfig north = home;
    north.ssid = "north";
    north.address = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
    north.channel = 1;
    air::PeerConfig south = home;
    south.ssid = "south-network-with-a-long-name";
    south.address = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x03};
    south.channel = 11;
    std::vector<Network> networks;
    for (const air::PeerConfig* c : {&home, &north, &south}) networks.push_back(Network{c->address, c->ssid, c->channel});
    air::AccessPoint& ap = w.AddPeer(home);
    w.AddPeer(north);
    air::AccessPoint& far = w.AddPeer(south);
    w.registry.SetText("ESSID", home.ssid);
    if (!w.StartConnected()) return w.Finish();
    unsigned rounds = w.small() ? 1 : 4;
    w.Sender("sender", home.address, rounds * 2, 20'000, 400);
    w.PeerSends(ap, rounds * 2, 18'000, 500);
    for (unsigned i = 0; i < rounds * 2; ++i) {
        w.At(15'000 + 30'000 * i, [&far, i] { i % 2 == 0 ? far.PowerOff() : far.PowerOn(); });
    }
    w.Thread("scans", [&w, rounds, networks] {
        host::Host& h = w.host();
        int a = w.adapter();
        for (unsigned r = 0; r < rounds; ++r) {
            h.Set(a, OID_802_11_BSSID_LIST_SCAN, Ulong(0));
            host::QueryResult block = h.Query(a, OID_PRIV_SCAN_RESULTS, 980);
            if (block.status == NDIS_STATUS_SUCCESS) CheckScanBlock(w, block.data, networks);
            h.Sleep(w.small() ? 45'000 : 25'000);
            block = h.Query(a, OID_PRIV_SCAN_RESULTS, 980);
            if (block.status == NDIS_STATUS_SUCCESS) CheckScanBlock(w, block.data, networks);
            host::QueryResult list = h.Query(a, OID_802_11_BSSID_LIST, 4 + 20 * sizeof(NDIS_WLAN_BSSID));
            if (list.status == NDIS_STATUS_SUCCESS) CheckBssList(w, list.data, networks);
            if (r == 1) {
                h.Query(a, OID_PRIV_SURVEY_START, 4);
                h.Sleep(60'000);
                block = h.Query(a, OID_PRIV_SCAN_RESULTS, 980);
                if (block.status == NDIS_STATUS_SUCCESS) CheckScanBlock(w, block.data, networks);
                h.Query(a, OID_PRIV_SURVEY_STOP, 4);
            }
        }
    });
    w.RunFor(w.small() ? 60'000 : 250'000);
    if (!w.RunUntil([&w] { return w.MediaConnected(); }, 4'000'000)) w.Fault("the link never came back after the survey");
    return w.Finish();
}

TEST(ConcurrentScenario, ScansAndSurveys) { ExploreScenario("scans-surveys", ScansAndSurveys); }
TEST(ConcurrentScenarioFree, ScansAndSurveys) { RunFree("scans-surveys", ScansAndSurveys); }

// --- polled operation with all fifty timers -------------------------------------------------------------

// Fifty 1 ms poll timers run the event loop, 20 microseconds apart, while
// two protocol threads send, the access point sends, and the protocol
// fetches what lies beyond the lookahead and answers from inside each
// indication.
//
// Small (the systematic search): one frame from each sender and two from
// the access point, short ones (still longer than the lookahead), so that
// fewer poll callbacks meet the traffic in the window the search explores.
host::RunOutcome PolledTraffic(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    w.registry.SetNumber("PollInDriver", 1);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected()) return w.Finish();
    w.echo_to = ap.config().address;
    unsigned n = w.small() ? 1 : 6;
    w.Sender("sender 1", ap.config().address, n, 700, w.small() ? 20 : 300);
    w.Sender("sender 2", ap.config().address, n, 900, w.small() ? 46 : 1200);
    w.PeerSends(ap, w.small() ? 2 : n + 2, 500, w.small() ? 100 : 400);
    w.RunFor(w.small() ? 6'000 : 12'000);  // the medium's backoff delays the first frames
    if (w.Received() == 0) w.Fault("no frame from the access point was indicated");
    return w.Finish();
}

// The systematic search preempts only outside Lock's sections here: fifty
// poll timers bring a callback waiting at every word a section moves
// through the buffer path (explore.h).
mirel_test::Budget PolledBudget() {
    mirel_test::Budget b;
    b.preemptions = host::Preemptions::kOutsideLocks;
    return b;
}

TEST(ConcurrentScenario, PolledOperationWithAllFiftyTimers) { ExploreScenario("polled", PolledTraffic, PolledBudget()); }
TEST(ConcurrentScenarioFree, PolledOperationWithAllFiftyTimers) { RunFree("polled", PolledTraffic); }

// --- surprise removal ------------------------------------------------------------------------------------

// The card is pulled in the middle of traffic, with one last spurious
// interrupt; the protocol goes on sending until the adapter is halted.
host::RunOutcome SurpriseRemoval(const RunSetup& setup) {
    ConcurrentWorld w(setup);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected()) return w.Finish();
    unsigned n = w.small() ? 2 : 6;
    w.Sender("sender 1", ap.config().address, n, 600, 300);
    w.Sender("sender 2", ap.config().address, n, 800, 900);
    w.PeerSends(ap, n, 500, 400);
    w.At(w.small() ? 700 : 2'000, [&w] { w.card().Remove(true); });
    w.Thread("requests", [&w] {
        w.host().Sleep(1'000);
        w.host().Query(w.adapter(), OID_GEN_XMIT_OK, 4);
        w.host().Query(w.adapter(), OID_PRIV_LINK_QUALITY, 8);
    });
    w.RunFor(w.small() ? 2'500 : 8'000);
    return w.Finish();
}

TEST(ConcurrentScenario, SurpriseRemoval) { ExploreScenario("surprise-removal", SurpriseRemoval); }
TEST(ConcurrentScenarioFree, SurpriseRemoval) { RunFree("surprise-removal", SurpriseRemoval); }

// --- halt during traffic -------------------------------------------------------------------------------------

// NDIS halts the adapter while frames flow both ways and, in polled
// operation, the poll timers run; the link monitor ticks just before. The
// protocol threads go on sending: NDIS refuses what comes after the halt.
host::RunOutcome HaltDuringTraffic(const RunSetup& setup, bool polled) {
    ConcurrentWorld w(setup);
    if (polled) w.registry.SetNumber("PollInDriver", 1);
    air::AccessPoint& ap = w.AddPeer({});
    w.registry.SetText("ESSID", ap.config().ssid);
    if (!w.StartConnected(3'000'000, false)) return w.Finish();
    // Up to just before the next tick of the link monitor, on one processor.
    for (const host::TimerInfo& t : w.host().Timers(w.adapter())) {
        if (t.period == 1'000'000 && t.due > w.host().Now() + 1'500) w.RunFor(t.due - w.host().Now() - 1'500);
    }
    w.GoConcurrent();
    unsigned n = w.small() ? 2 : 5;
    w.Sender("sender 1", ap.config().address, n, 500, 300);
    w.Sender("sender 2", ap.config().address, n, 700, 1000);
    w.PeerSends(ap, n, 400, 400);
    w.RunFor(w.small() ? 1'400 : 1'700);
    w.Halt();
    return w.Finish();
}

TEST(ConcurrentScenario, HaltDuringTraffic) {
    ExploreScenario("halt-interrupts", [](const RunSetup& s) { return HaltDuringTraffic(s, false); });
    ExploreScenario("halt-polled", [](const RunSetup& s) { return HaltDuringTraffic(s, true); }, PolledBudget());
}
TEST(ConcurrentScenarioFree, HaltDuringTraffic) {
    RunFree("halt-interrupts", [](const RunSetup& s) { return HaltDuringTraffic(s, false); });
    RunFree("halt-polled", [](const RunSetup& s) { return HaltDuringTraffic(s, true); });
}

}  // namespace
