// What the air carries and how much of it the driver uses, in virtual time,
// each figure beside the one it is measured against:
//   Air/OneStation    one station saturating the medium with 1500-byte
//                     bodies, against the theoretical maximum worked out from
//                     the standard's timing (DIFS, CWmin/2 slots, the frame,
//                     SIFS, the acknowledgement), for each rate and preamble;
//   Air/Stations      n saturating stations against Bianchi's analysis;
//   Driver/Transmit   the protocol queueing 60-, 576- or 1514-byte frames
//   Driver/Receive    through MiniportSendPackets, or the access point
//                     sending them at full rate, against the theoretical
//                     maximum for frames of that size: host WEP on and off,
//                     interrupt-driven and polled. ctrl_waited_us is the
//                     time the controller had nothing to send (the host was
//                     late), rx_backlog the most received frames it held
//                     that the driver had not yet indicated.
// Each benchmark is one run; its wall time is what the simulation cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "air/air.h"
#include "lab/goodput.h"
#include "sim/scheduler.h"
#include "tests/support/dot11b.h"

namespace {

// A radio that only sends.
class Sender : public air::Radio {
  public:
    Sender(air::Air& air, wifi::Mac mac) : air_(air), mac_(mac) { id_ = air_.Attach(this); }
    ~Sender() override { air_.Detach(id_); }
    int Channel() const override { return 6; }
    void OnFrame(const wifi::Bytes&, int, int) override {}
    wifi::Mac Address() const override { return mac_; }

    void Queue(const wifi::Mac& to, std::size_t body, const air::TxVector& tx, std::size_t frames) {
        wifi::Header h;
        h.frame_control = wifi::FrameControl(wifi::kTypeData, 0);
        h.addr1 = to;
        h.addr2 = mac_;
        h.addr3 = to;
        const wifi::Bytes frame = wifi::Build(h, wifi::Bytes(body, 0x5A));
        for (std::size_t i = 0; i < frames; ++i) {
            air_.Transmit(id_, 6, frame, tx, [this](const air::TxOutcome& o) {
                ++finished_;
                delivered_ += o.delivered ? 1 : 0;
            });
        }
    }
    std::size_t finished_ = 0, delivered_ = 0;

  private:
    air::Air& air_;
    wifi::Mac mac_;
    int id_;
};

const wifi::Mac kSink = {0x02, 0, 0, 0, 0, 0x51};

// n stations each queue `frames` bodies of 1500 bytes; measured while all
// still have frames to send. Returns Mbit/s of body in virtual time.
double Saturate(int n, const air::TxVector& tx, std::size_t frames, std::uint64_t seed) {
    sim::Scheduler s;
    air::Air air(s, seed);
    air.SetCapture(false);
    Sender sink(air, kSink);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < n; ++i) senders.push_back(std::make_unique<Sender>(air, wifi::Mac{0x02, 0, 0, 0, 1, static_cast<std::uint8_t>(i)}));
    s.AdvanceTo(1000);
    for (auto& sender : senders) sender->Queue(kSink, 1500, tx, frames);
    auto one_done = [&] {
        for (auto& sender : senders) {
            if (sender->finished_ == frames) return true;
        }
        return false;
    };
    while (!one_done() && s.RunNextUntil(~sim::Micros{0} / 2)) {
    }
    std::size_t delivered = 0;
    for (auto& sender : senders) delivered += sender->delivered_;
    return static_cast<double>(delivered) * 1500 * 8 / static_cast<double>(s.Now() - 1000);
}

void AirOneStation(benchmark::State& state) {
    const unsigned rate = static_cast<unsigned>(state.range(0));
    const bool short_preamble = state.range(1) != 0;
    double model = 0;
    for (auto _ : state) model = Saturate(1, air::TxVector{rate, short_preamble}, 5000, 1);
    double theory = dot11b::TheoreticalMbps(1500, rate, short_preamble);
    state.counters["model_Mbps"] = model;
    state.counters["theory_Mbps"] = theory;
    state.counters["ratio"] = model / theory;
    state.SetLabel(std::to_string(rate / 1000.0).substr(0, rate == 5500 ? 3 : rate >= 10000 ? 2 : 1) + " Mbit/s, " +
                   (short_preamble && rate != 1000 ? "short" : "long") + " preamble" +
                   (short_preamble && rate == 1000 ? " (short asked: none at 1 Mbit/s)" : ""));
}
BENCHMARK(AirOneStation)
    ->Name("Air/OneStation")
    ->ArgsProduct({{1000, 2000, 5500, 11000}, {0, 1}})
    ->ArgNames({"kbps", "short"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void AirStations(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const air::TxVector tx{11000, false};
    double model = 0;
    for (auto _ : state) model = Saturate(n, tx, 20000 / static_cast<std::size_t>(n) + 500, 1);
    double analysis = dot11b::BianchiMbps(n, 1500, tx.rate_kbps, tx.short_preamble);
    state.counters["model_Mbps"] = model;
    state.counters["bianchi_Mbps"] = analysis;
    state.counters["ratio"] = model / analysis;
    state.counters["vs_one_station"] = model / dot11b::TheoreticalMbps(1500, tx.rate_kbps, tx.short_preamble);
    state.SetLabel(std::to_string(n) + (n == 1 ? " station" : " stations") + ", 11 Mbit/s, long preamble");
}
BENCHMARK(AirStations)->Name("Air/Stations")->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->ArgName("n")->Iterations(1)->Unit(benchmark::kMillisecond);

void DriverGoodput(benchmark::State& state, bool transmit) {
    lab::GoodputSetup setup;
    setup.payload = static_cast<std::size_t>(state.range(0)) - 14;
    setup.host_wep = state.range(1) != 0;
    setup.polled = state.range(2) != 0;
    setup.frames = 3000;
    lab::GoodputResult r;
    for (auto _ : state) r = transmit ? lab::SaturateTransmit(setup) : lab::SaturateReceive(setup);
    if (!r.error.empty() || r.violations != 0) {
        state.SkipWithError((r.error.empty() ? std::to_string(r.violations) + " violations" : r.error).c_str());
        return;
    }
    std::size_t body = 8 + setup.payload + (setup.host_wep ? 8 : 0);
    double theory_fps = 1e6 / dot11b::FrameCycle(body, 11000, true);
    state.counters["frames_per_s"] = r.frames_per_second;
    state.counters["theory_per_s"] = theory_fps;
    state.counters["ratio"] = r.frames_per_second / theory_fps;
    state.counters["payload_Mbps"] = r.mbps;
    if (transmit) {
        state.counters["ctrl_waited_us"] = static_cast<double>(r.controller_waited);
    } else {
        state.counters["rx_backlog"] = static_cast<double>(r.receive_backlog);
    }
    state.counters["virtual_per_wall"] = static_cast<double>(r.elapsed) / 1e6 / r.wall_seconds;
    state.SetLabel(std::string(transmit ? "transmit" : "receive") + ", " + std::to_string(state.range(0)) + "-byte frames, " +
                   (setup.host_wep ? "host WEP" : "open") + ", " + (setup.polled ? "polled" : "interrupt"));
}
BENCHMARK_CAPTURE(DriverGoodput, transmit, true)
    ->Name("Driver/Transmit")
    ->ArgsProduct({{60, 576, 1514}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "wep", "polled"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DriverGoodput, receive, false)
    ->Name("Driver/Receive")
    ->ArgsProduct({{60, 576, 1514}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "wep", "polled"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
