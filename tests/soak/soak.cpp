// mirel_soak: the long run. Frames of random sizes both ways between the
// driver and an access point, with host WEP, the access point's IV wrapping
// its 24 bits and the driver's moving on every second frame, interrupted by
// restarts, link losses and the access point vanishing and returning. It
// stops at the first fault:
//   - a verifier violation or a controller protocol error;
//   - a packet completed twice, or never, or with a failure while the link
//     was up; a frame that does not arrive byte-exact at the other side;
//   - the driver's counters (OID_GEN_XMIT_OK, OID_GEN_RCV_OK) not moving by
//     exactly the frames the air carried;
//   - the memory the adapter holds, or its timers, not flat.
// Prints a progress line every so many frames and a summary at the end.
//
//   mirel_soak [--frames N] [--seed S] [--progress N]
// N counts frames both ways together (default 1000000: half each way).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "air/access_point.h"
#include "card/controller.h"
#include "driver/oid/oid.h"
#include "lab/lab.h"
#include "platform/host/host.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "SOAK FAILED: %s\n", what.c_str());
    std::exit(1);
}

ULONG Counter(lab::Station& station, NDIS_OID oid) {
    host::QueryResult q = station.Query(oid, 4);
    if (q.status != NDIS_STATUS_SUCCESS || q.data.size() < 4) Fail("query of a counter failed");
    return q.data[0] | q.data[1] << 8 | q.data[2] << 16 | static_cast<ULONG>(q.data[3]) << 24;
}

struct Options {
    std::uint64_t frames = 1'000'000;
    std::uint64_t seed = 1;
    std::uint64_t progress = 100'000;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::uint64_t {
            if (i + 1 >= argc) Fail(a + " needs a number");
            return std::strtoull(argv[++i], nullptr, 10);
        };
        if (a == "--frames") o.frames = next();
        else if (a == "--seed") o.seed = next();
        else if (a == "--progress") o.progress = next();
        else Fail("unknown option " + a + " (--frames N, --seed S, --progress N)");
    }
    if (o.progress == 0) o.progress = 1;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    auto wall_start = std::chrono::steady_clock::now();
    const wifi::Bytes key = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

    lab::Lab::Options lab_options;
    lab_options.seed = options.seed;
    lab_options.registry.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10");
    air::PeerConfig ap_config;
    ap_config.privacy = true;
    ap_config.keys[0] = key;
    ap_config.first_iv = 0xFFFF00;  // the access point's IV wraps its 24 bits early in the run
    lab_options.registry.SetText("ESSID", ap_config.ssid);
    lab_options.registry.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0);
    lab_options.registry.SetText("DefaultKeys", "0A1B2C3D4E1111111111222222222233333333333");
    lab_options.registry.SetNumber("IVCount", 1);  // the driver's IV moves on every second frame
    lab_options.on_host_built = [](host::Host& host) {
        host.SetViolationHandler([](const host::Violation& v) {
            Fail(std::string("verifier: ") + host::RuleName(v.rule) + ": " + v.message);
        });
    };
    lab::Lab lab(lab_options);
    air::AccessPoint& ap = lab.AddPeer(ap_config, "ap");
    lab.air().SetCapture(false);  // a million frames are not kept
    if (lab.Start(0) != NDIS_STATUS_SUCCESS) Fail("the adapter did not start");
    lab::Station& station = lab.station(0);
    host::Host& host = station.host();
    card::Controller& card = station.card();
    card.SetTraceLimit(1024);
    const int adapter = station.adapter();
    const wifi::Mac me = card.StationAddress();

    auto wait_connected = [&](const char* after) {
        if (!lab.RunUntil([&] { return station.MediaConnected(); }, 10'000'000)) {
            Fail(std::string("no connection within 10 s after ") + after);
        }
        // Let the vendor request that follows a connection go and come back.
        lab.RunFor(50'000);
        ap.ClearReceived();
        host.ClearIndications(adapter);
    };
    wait_connected("initialization");
    // The whole frame in the lookahead, so that what is indicated can be compared.
    station.Set(OID_GEN_CURRENT_LOOKAHEAD, {0xDC, 0x05, 0, 0});
    const std::size_t memory = host.MemoryInUse(adapter);
    const std::size_t timers = host.Timers(adapter).size();

    std::mt19937_64 random = lab.Random("soak");
    std::uniform_int_distribution<int> payload_size(0, 1500);
    std::uint64_t sent = 0, received = 0, events = 0, restarts = 0, losses = 0, vanishings = 0;
    std::uint64_t next_progress = options.progress;
    const std::uint64_t each_way = options.frames / 2;
    const std::uint64_t event_every = 10'000;  // frames both ways between interruptions
    std::uint64_t next_event = event_every;

    auto make_frame = [&](const wifi::Mac& to, const wifi::Mac& from, std::uint64_t n) {
        wifi::Ethernet e;
        e.destination = to;
        e.source = from;
        e.type = 0x0800;
        e.payload.resize(static_cast<std::size_t>(payload_size(random)));
        for (std::size_t i = 0; i < e.payload.size(); ++i) e.payload[i] = static_cast<std::uint8_t>(n * 7 + i);
        return e;
    };

    while (sent < each_way || received < each_way) {
        // One batch each way; the counters before and after must move by it.
        ULONG xmit_before = Counter(station, OID_GEN_XMIT_OK);
        ULONG rcv_before = Counter(station, OID_GEN_RCV_OK);
        std::vector<wifi::Ethernet> up, down;
        std::vector<wifi::Bytes> up_bytes;
        int batch = 1 + static_cast<int>(random() % 16);
        for (int i = 0; i < batch && sent + up.size() < each_way; ++i) {
            up.push_back(make_frame(ap_config.address, me, sent + up.size()));
            up_bytes.push_back(wifi::BuildEthernet(up.back()));
        }
        for (int i = 0; i < batch && received + down.size() < each_way; ++i) {
            down.push_back(make_frame(me, ap_config.address, received + down.size() + 1'000'003));
        }
        std::vector<host::PacketId> ids = up_bytes.empty() ? std::vector<host::PacketId>{} : host.Send(adapter, up_bytes);
        for (const wifi::Ethernet& e : down) ap.SendEthernet(e);
        auto done = [&] {
            if (host.OutstandingPackets(adapter) != 0) return false;
            if (ap.Received().size() < up.size()) return false;
            std::size_t frames = 0;
            for (const host::Indication& i : host.Indications(adapter)) frames += i.kind == host::Indication::Kind::kReceive;
            return frames >= down.size();
        };
        if (!lab.RunUntil(done, 2'000'000)) {
            Fail("a batch of " + std::to_string(up.size()) + " up and " + std::to_string(down.size()) +
                 " down did not finish within 2 s: " + std::to_string(host.OutstandingPackets(adapter)) +
                 " packets outstanding, " + std::to_string(ap.Received().size()) + " at the access point");
        }
        lab.RunFor(2'000);  // anything more that would come
        for (host::PacketId id : ids) {
            const host::PacketState& p = host.Packet(id);
            if (p.completions != 1 || p.status != NDIS_STATUS_SUCCESS) {
                Fail("packet " + std::to_string(id) + " completed " + std::to_string(p.completions) +
                     " time(s) with status " + std::to_string(p.status));
            }
        }
        const auto& got_up = ap.Received();
        if (got_up.size() != up.size()) Fail("the access point got " + std::to_string(got_up.size()) + " frames of " + std::to_string(up.size()));
        for (std::size_t i = 0; i < up.size(); ++i) {
            if (got_up[i].payload != up[i].payload || got_up[i].type != up[i].type ||
                got_up[i].source != up[i].source || got_up[i].destination != up[i].destination) {
                Fail("frame " + std::to_string(sent + i) + " arrived changed at the access point");
            }
        }
        std::vector<wifi::Bytes> got_down = host.ReceivedFrames(adapter);
        if (got_down.size() != down.size()) Fail("the driver indicated " + std::to_string(got_down.size()) + " frames of " + std::to_string(down.size()));
        for (std::size_t i = 0; i < down.size(); ++i) {
            wifi::Bytes expected = wifi::BuildEthernet(down[i]);
            if (expected.size() < 60) expected.resize(60, 0);  // indicated at the Ethernet minimum, zero-padded
            if (got_down[i] != expected) {
                Fail("frame " + std::to_string(received + i) + " arrived changed at the protocol (" +
                     std::to_string(got_down[i].size()) + " bytes, sent " + std::to_string(expected.size()) + ")");
            }
        }
        ULONG xmit = Counter(station, OID_GEN_XMIT_OK) - xmit_before;
        ULONG rcv = Counter(station, OID_GEN_RCV_OK) - rcv_before;
        if (xmit != up.size() || rcv != down.size()) {
            Fail("the counters moved by " + std::to_string(xmit) + " sent and " + std::to_string(rcv) +
                 " received; the air carried " + std::to_string(up.size()) + " and " + std::to_string(down.size()));
        }
        ap.ClearReceived();
        host.ClearIndications(adapter);
        sent += up.size();
        received += down.size();
        std::uint64_t total = sent + received;

        if (host.MemoryInUse(adapter) != memory || host.Timers(adapter).size() != timers) {
            Fail("memory or timers not flat: " + std::to_string(host.MemoryInUse(adapter)) + " bytes (was " +
                 std::to_string(memory) + ")");
        }
        if (!card.ProtocolErrors().empty()) Fail("controller protocol error: " + card.ProtocolErrors().front());

        if (total >= next_event && total < options.frames) {
            next_event += event_every;
            switch (events++ % 3) {
                case 0:  // a restart through the OID that restarts
                    ++restarts;
                    station.Set(OID_PRIV_RESTART, {});
                    wait_connected("a restart");
                    break;
                case 1:  // the link lost: the station out of the access point's range
                    ++losses;
                    ap.SetSignal(-95);
                    lab.RunUntil([&] { return !station.MediaConnected(); }, 10'000'000);
                    ap.SetSignal(-45);
                    wait_connected("a link loss");
                    break;
                default:  // the access point vanishes and returns
                    ++vanishings;
                    ap.PowerOff();
                    lab.RunUntil([&] { return !station.MediaConnected(); }, 10'000'000);
                    ap.PowerOn();
                    wait_connected("the access point returned");
                    break;
            }
        }
        if (total >= next_progress) {
            next_progress += options.progress;
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            std::printf("soak: %llu frames (%llu up, %llu down), %llu interruptions, virtual %.1f s, wall %.1f s, memory %zu bytes\n",
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(received), static_cast<unsigned long long>(events),
                        static_cast<double>(lab.scheduler().Now()) / 1e6, wall, host.MemoryInUse(adapter));
            std::fflush(stdout);
        }
    }
    station.Halt();
    if (host.OutstandingPackets(adapter) != 0) Fail("packets left after the halt");
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double virt = static_cast<double>(lab.scheduler().Now()) / 1e6;
    std::printf("soak summary: %llu frames up and %llu down, byte-exact, each packet completed once; "
                "%llu restarts, %llu link losses, %llu access point vanishings; "
                "access point IV from 0xFFFF00 past its wrap; memory flat at %zu bytes, verifier clean; "
                "virtual %.1f s, wall %.1f s, %.0f frames per wall second\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(restarts), static_cast<unsigned long long>(losses),
                static_cast<unsigned long long>(vanishings), memory, virt, wall,
                wall > 0 ? static_cast<double>(sent + received) / wall : 0.0);
    return 0;
}
