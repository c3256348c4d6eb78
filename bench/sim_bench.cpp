// What the simulator costs in real time, each figure beside its goal:
//   Sim/Idle       an associated adapter with nothing to send, interrupt-
//                  driven or polled (fifty 1 ms timers, each reading the
//                  card-present signature and the event status, most of
//                  them replayed by the host): virtual seconds per wall
//                  second, the best of three spans; polled, beside the floor of
//                  50,000 bare calls a second, each a lock pair and one
//                  port read of a trivial device, and how far above it;
//   Sim/Transmit   1514-byte frames with host WEP through the whole world
//   Sim/Receive    (driver, host, controller model, air, access point), the
//                  protocol or the access point keeping the medium busy:
//                  frames per wall second, virtual time per wall time, and
//                  the wall cost of a frame among the first thousand against
//                  one among the last thousand of the run (flat: 1.0).
// MIREL_BENCH_FRAMES sets the frames of the traffic runs (default 20000; a
// million shows the host's bookkeeping staying flat).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/world.h"
#include "sim/io_device.h"

namespace {

std::size_t TrafficFrames() {
    const char* v = std::getenv("MIREL_BENCH_FRAMES");
    std::size_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
    return n >= 2000 ? n : 20000;
}

// The floor of a polled idle second: 50,000 timer firings, each a call
// through a bare function pointer that takes and releases a lock and reads
// one port of a device that answers at once. Wall seconds per virtual
// second of that floor, measured in the same run as the idle adapter.
class TrivialDevice : public sim::IoDevice {
  public:
    std::uint16_t ReadPort(std::uint32_t offset) override { return static_cast<std::uint16_t>(offset ^ value_); }
    void WritePort(std::uint32_t, std::uint16_t value) override { value_ = value; }
    bool InterruptAsserted() const override { return false; }

  private:
    std::uint16_t value_ = 0;
};

struct FloorState {
    sim::IoDevice* device;
    std::atomic_flag lock;
    std::uint32_t sum;
};

void FloorFiring(FloorState* f) {
    while (f->lock.test_and_set(std::memory_order_acquire)) {
    }
    f->sum += f->device->ReadPort(0x30);
    f->lock.clear(std::memory_order_release);
}

double FloorWallPerVirtualSecond() {
    TrivialDevice device;
    sim::IoDevice* volatile through = &device;
    FloorState f{through, {}, 0};
    void (*volatile fire)(FloorState*) = FloorFiring;
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50'000; ++i) fire(&f);
        best = std::min(best, bench::Seconds(start));
    }
    benchmark::DoNotOptimize(f.sum);
    return best;
}

void Idle(benchmark::State& state) {
    const bool polled = state.range(0) != 0;
    bench::World w(false, polled);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    // The best of three spans, as the floor is the best of its rounds: the
    // run as the machine gives it at its quietest.
    const sim::Micros span = polled ? 20'000'000 : 600'000'000;
    double wall = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            auto start = std::chrono::steady_clock::now();
            w.lab->RunFor(span);
            wall = std::min(wall, bench::Seconds(start));
        }
    }
    if (w.Violations() != 0 || !w.lab->MediaConnected(w.adapter)) {
        state.SkipWithError("the idle adapter lost its link or broke a rule");
        return;
    }
    const double rate = static_cast<double>(span) / 1e6 / wall;
    state.counters["virtual_s_per_wall_s"] = rate;
    // Poll firings the host replayed rather than ran (all three spans).
    state.counters["replayed_firings"] = static_cast<double>(w.lab->host().ReplayedFirings());
    state.counters["goal"] = polled ? 1000 : 0;
    state.counters["ratio"] = polled ? rate / 1000 : 0;
    if (polled) {
        // The best of several short rounds: the floor as the machine gives it
        // at its quietest in this run.
        const double floor_rate = 1.0 / FloorWallPerVirtualSecond();
        state.counters["floor_virtual_s_per_wall_s"] = floor_rate;
        state.counters["floor_vs_idle"] = floor_rate / rate;
    }
    state.SetLabel(polled ? "polled (goal 1000 virtual s per wall s)" : "interrupt-driven");
}
BENCHMARK(Idle)->Name("Sim/Idle")->Arg(0)->Arg(1)->ArgName("polled")->Iterations(1)->Unit(benchmark::kMillisecond);

// The protocol or the access point hands over `batch` frames at a time and
// the run waits until they have all arrived; the wall time of each batch is
// kept, so that the first thousand frames can be set against the last.
void Traffic(benchmark::State& state, bool transmit) {
    const bool polled = state.range(0) != 0;
    const std::size_t frames = TrafficFrames();
    constexpr std::size_t kBatch = 100;
    bench::World w(true, polled, 64);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::size_t indicated = 0;
    w.lab->host().SetReceiveHandler(w.adapter, [&](host::ReceiveContext& rc) {
        if (rc.packet_size() == 1500) ++indicated;
    });
    const wifi::Bytes out = w.Outbound(1514);
    const wifi::Ethernet in = w.Frame(1514, false);
    std::vector<double> batch_wall;
    double wall = 0;
    sim::Micros virt = 0;
    bool ok = true;
    for (auto _ : state) {
        const sim::Micros v0 = w.lab->scheduler().Now();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < frames && ok; done += kBatch) {
            auto b0 = std::chrono::steady_clock::now();
            if (transmit) {
                for (std::size_t i = 0; i < kBatch; i += 8) w.lab->host().Send(w.adapter, std::vector<wifi::Bytes>(8, out));
                const std::size_t want = kBatch / 8 * 8 + (kBatch % 8 != 0 ? 8 : 0);
                ok = w.lab->RunUntil([&] { return w.ap->Received().size() >= want; }, 10'000'000);
                w.ap->ClearReceived();
            } else {
                indicated = 0;
                for (std::size_t i = 0; i < kBatch; ++i) w.ap->SendEthernet(in);
                ok = w.lab->RunUntil([&] { return indicated >= kBatch; }, 10'000'000);
                w.lab->host().ClearIndications(w.adapter);
            }
            batch_wall.push_back(bench::Seconds(b0));
        }
        wall = bench::Seconds(start);
        virt = w.lab->scheduler().Now() - v0;
    }
    if (!ok || w.Violations() != 0) {
        state.SkipWithError(ok ? "violations" : "the frames did not all arrive");
        return;
    }
    const std::size_t per1000 = 1000 / kBatch;
    double first = 0, last = 0;
    for (std::size_t i = 0; i < per1000; ++i) {
        first += batch_wall[i];
        last += batch_wall[batch_wall.size() - 1 - i];
    }
    const double sent = static_cast<double>(batch_wall.size() * kBatch);
    state.counters["frames"] = sent;
    state.counters["frames_per_wall_s"] = sent / wall;
    state.counters["virtual_per_wall"] = static_cast<double>(virt) / 1e6 / wall;
    state.counters["goal_virtual_per_wall"] = 50;
    state.counters["first_1000_us_per_frame"] = first * 1e3;
    state.counters["last_1000_us_per_frame"] = last * 1e3;
    state.counters["last_vs_first"] = last / first;
    state.SetLabel(std::string(transmit ? "transmit" : "receive") + ", 1514-byte frames, host WEP, " +
                   (polled ? "polled" : "interrupt-driven") + " (goal 50x real time, last/first 1.0)");
}
BENCHMARK_CAPTURE(Traffic, transmit, true)->Name("Sim/Transmit")->Arg(0)->Arg(1)->ArgName("polled")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Traffic, receive, false)->Name("Sim/Receive")->Arg(0)->Arg(1)->ArgName("polled")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
