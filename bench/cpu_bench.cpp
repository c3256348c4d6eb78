// Host CPU per 1514-byte frame with host WEP, the driver's own work against
// what the same bytes cost at the least, in the same run:
//   Cpu/Floor/memcpy     a memcpy of the frame (the floor);
//   Cpu/Floor/standard   zlib's crc32, a textbook RC4 (key schedule and a
//                        keystream XOR-ed over the body) and a memcpy over
//                        the same bytes: a standard implementation of the
//                        same work;
//   Cpu/Driver/Transmit  the gather copy, then TransmitFrame (descriptor,
//                        SNAP header, IV step, ICV, keystream XOR, the path-1
//                        writes and the transmit command) and the buffer's
//                        hand-back;
//   Cpu/Driver/Receive   ReceiveFrame (descriptor, the path-0 reads, key
//                        selection, keystream, decryption and ICV check,
//                        SNAP conversion), the access point's IV changing
//                        with every frame as it does on the air.
// The driver runs against a stand-in for the controller that answers every
// port access at once: the accesses are counted, and their cost through the
// host's port dispatch, measured in the same run, is taken off, so that the
// figures are the driver's own. ratio_standard is the goal's figure (1.5).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <time.h>

#include <cstring>
#include <vector>

#include "bench/world.h"
#include "card/registers.h"
#include "driver/datapath/datapath.h"
#include "sim/io_device.h"

namespace {

constexpr std::size_t kFrame = 1514;
constexpr std::uint8_t kKey[5] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

// The textbook RC4: key schedule, then one output byte per input byte.
struct Rc4 {
    std::uint8_t s[256];
    std::uint8_t i = 0, j = 0;
    Rc4(const std::uint8_t* key, std::size_t length) {
        for (int k = 0; k < 256; ++k) s[k] = static_cast<std::uint8_t>(k);
        std::uint8_t jj = 0;
        for (int k = 0; k < 256; ++k) {
            jj = static_cast<std::uint8_t>(jj + s[k] + key[k % length]);
            std::swap(s[k], s[jj]);
        }
    }
    void Xor(std::uint8_t* data, std::size_t length) {
        for (std::size_t k = 0; k < length; ++k) {
            i = static_cast<std::uint8_t>(i + 1);
            j = static_cast<std::uint8_t>(j + s[i]);
            std::swap(s[i], s[j]);
            data[k] ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
        }
    }
};

// Answers every access at once: the card is present, nothing is busy, every
// command has completed, and path 0 reads out the receive buffer `frames`
// holds, the next one each time the received frame's id is read.
class InstantCard : public sim::IoDevice {
  public:
    std::vector<std::vector<std::uint16_t>> frames;
    std::size_t accesses = 0;

    std::uint16_t ReadPort(std::uint32_t offset) override {
        ++accesses;
        switch (offset) {
            case card::reg::kSwSupport0: return 0x7D37;
            case card::reg::kEventStatus: return card::ev::kCmd;
            case card::reg::kRxFid:
                current_ = frames.empty() ? 0 : (current_ + 1) % frames.size();
                return 0x0200;
            case card::reg::kData0: {
                if (frames.empty()) return 0;
                const auto& f = frames[current_];
                return word_ < f.size() ? f[word_++] : 0;
            }
            default: return 0;
        }
    }
    void WritePort(std::uint32_t offset, std::uint16_t) override {
        ++accesses;
        if (offset == card::reg::kOffset0) word_ = 0;
    }
    bool InterruptAsserted() const override { return false; }

  private:
    std::size_t current_ = 0, word_ = 0;
};

// A receive buffer as the controller hands up a protected data frame from
// the access point: descriptor, then IV header, the SNAP-encapsulated IP
// payload and the ICV, encrypted under IV `iv` with key slot 0.
std::vector<std::uint16_t> ProtectedReceiveBuffer(std::uint32_t iv) {
    std::vector<std::uint8_t> plain = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    plain.resize(8 + kFrame - 14, 0xA5);
    const std::uint32_t icv = static_cast<std::uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size())));
    for (int k = 0; k < 4; ++k) plain.push_back(static_cast<std::uint8_t>(icv >> (8 * k)));
    const std::uint8_t seed[8] = {static_cast<std::uint8_t>(iv), static_cast<std::uint8_t>(iv >> 8),
                                  static_cast<std::uint8_t>(iv >> 16), kKey[0], kKey[1], kKey[2], kKey[3], kKey[4]};
    Rc4(seed, 8).Xor(plain.data(), plain.size());
    std::vector<std::uint8_t> b(60, 0);
    const std::size_t n = 4 + plain.size();
    b[14] = 0x08;  // frame control: data, from the distribution system, protected
    b[15] = 0x42;
    b[44] = static_cast<std::uint8_t>(n);
    b[45] = static_cast<std::uint8_t>(n >> 8);
    for (int k = 0; k < 6; ++k) {
        b[46 + k] = static_cast<std::uint8_t>(0x02 + k);
        b[52 + k] = bench::kFarEnd[k];
    }
    b[58] = static_cast<std::uint8_t>(n >> 8);
    b[59] = static_cast<std::uint8_t>(n);
    b.push_back(seed[0]);
    b.push_back(seed[1]);
    b.push_back(seed[2]);
    b.push_back(0x00);  // key index 0
    b.insert(b.end(), plain.begin(), plain.end());
    if (b.size() % 2 != 0) b.push_back(0);
    std::vector<std::uint16_t> words(b.size() / 2);
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint16_t>(b[2 * k] | (b[2 * k + 1] << 8));
    return words;
}

// The thread's own CPU time: on a shared machine the wall clock also counts
// the time other processes had the processor.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    }
};

double NanosPer(double start, std::size_t count) { return (Clock::now() - start) / static_cast<double>(count); }

struct Figures {
    double memcpy_ns = 0, standard_ns = 0, port_ns = 0, tx_ns = 0, rx_ns = 0;
    double tx_accesses = 0, rx_accesses = 0;
    std::string error;
};

// All of it in one run, so that every figure is measured beside its floors.
Figures Measure(std::size_t frames) {
    Figures f;
    std::vector<std::uint8_t> src(kFrame, 0x5A), dst(kFrame + 64);
    {
        auto t = Clock::now();
        for (std::size_t k = 0; k < frames; ++k) {
            std::memcpy(dst.data(), src.data(), kFrame);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        f.memcpy_ns = NanosPer(t, frames);
    }
    {
        auto t = Clock::now();
        for (std::size_t k = 0; k < frames; ++k) {
            std::memcpy(dst.data(), src.data(), kFrame);
            const uLong icv = crc32(0, dst.data() + 4, kFrame - 8);
            std::memcpy(dst.data() + kFrame - 4, &icv, 4);
            const std::uint8_t seed[8] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 1,
                                          kKey[0], kKey[1], kKey[2], kKey[3], kKey[4]};
            Rc4(seed, 8).Xor(dst.data() + 4, kFrame - 4);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        f.standard_ns = NanosPer(t, frames);
    }

    bench::World w(true, false, 64);
    if (!w.error.empty()) {
        f.error = w.error;
        return f;
    }
    InstantCard stand_in;
    for (std::uint32_t iv = 0; iv < 64; ++iv) stand_in.frames.push_back(ProtectedReceiveBuffer(0x010000 + iv));
    host::Host& h = w.lab->host();
    sim::IoDevice* real = h.ReplaceDevice(0x300, &stand_in);
    auto* adapter = static_cast<PADAPTER>(h.Context(w.adapter));
    const wifi::Bytes frame = w.Outbound(kFrame);
    bool ok = true;
    h.CallAsDriver(w.adapter, [&] {
        // What one port access costs through the host, reads and writes.
        const auto base = static_cast<ULONG_PTR>(adapter->IoBase);
        auto t = Clock::now();
        for (std::size_t k = 0; k < frames * 100; ++k) {
            benchmark::DoNotOptimize(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(base + card::reg::kOffset1)));
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(base + card::reg::kData1), static_cast<USHORT>(k));
        }
        f.port_ns = NanosPer(t, frames * 200);

        NdisAcquireSpinLock(&adapter->Lock);
        std::size_t a0 = stand_in.accesses;
        t = Clock::now();
        for (std::size_t k = 0; k < frames && ok; ++k) {
            std::memcpy(adapter->TxStagingBuffer, frame.data(), kFrame);  // the gather
            ok = TransmitFrame(adapter, adapter->TxStagingBuffer, static_cast<USHORT>(kFrame)) == 0;
            RecycleTxBuffers(adapter, 0xFFFF);
        }
        f.tx_ns = NanosPer(t, frames);
        f.tx_accesses = static_cast<double>(stand_in.accesses - a0) / static_cast<double>(frames);

        a0 = stand_in.accesses;
        t = Clock::now();
        for (std::size_t k = 0; k < frames && ok; ++k) {
            USHORT length = 0;
            ok = ReceiveFrame(adapter, &length) == 0 && length == kFrame - 14;
        }
        f.rx_ns = NanosPer(t, frames);
        f.rx_accesses = static_cast<double>(stand_in.accesses - a0) / static_cast<double>(frames);
        NdisReleaseSpinLock(&adapter->Lock);
    });
    h.ReplaceDevice(0x300, real);
    if (!ok) f.error = "the driver refused a frame";
    return f;
}

void Cpu(benchmark::State& state) {
    Figures f;
    for (auto _ : state) f = Measure(20000);
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const double tx = f.tx_ns - f.tx_accesses * f.port_ns;
    const double rx = f.rx_ns - f.rx_accesses * f.port_ns;
    state.counters["memcpy_ns"] = f.memcpy_ns;
    state.counters["standard_ns"] = f.standard_ns;
    state.counters["port_access_ns"] = f.port_ns;
    state.counters["tx_ns"] = tx;
    state.counters["tx_accesses"] = f.tx_accesses;
    state.counters["tx_vs_memcpy"] = tx / f.memcpy_ns;
    state.counters["tx_vs_standard"] = tx / f.standard_ns;
    state.counters["rx_ns"] = rx;
    state.counters["rx_accesses"] = f.rx_accesses;
    state.counters["rx_vs_memcpy"] = rx / f.memcpy_ns;
    state.counters["rx_vs_standard"] = rx / f.standard_ns;
    state.SetLabel("1514-byte frames, host WEP; port accesses counted, their cost taken off (goal: 1.5x standard)");
}
BENCHMARK(Cpu)->Name("Cpu/PerFrame")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
