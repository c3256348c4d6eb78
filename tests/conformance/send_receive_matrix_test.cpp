// The send and receive matrix: packets handed to MiniportSendPackets in calls
// of 1 to 32, each cut into 1 to 16 buffers (empty ones among them), of every
// length that sits on a boundary (0, 13, 14, 15, 60, 61, 1513, 1514, 1515),
// with and without host WEP, in every link state the adapter can be in
// (connected, disconnected, monitor mode, a restart arriving while packets
// wait, the card pulled). What each packet's completion must be follows from
// the send rules, written out in Expected() below:
//   - a card that is gone, and monitor mode: every packet fails;
//   - a medium reported disconnected: every packet succeeds and goes nowhere;
//   - connected: a packet shorter than an Ethernet header (14 bytes) or longer
//     than the largest Ethernet frame (1514) fails, every other one succeeds
//     and reaches the access point byte for byte, in order;
//   - a restart while packets wait: the send handler writes the first packet
//     that can be sent to the card (that one succeeds), everything behind it
//     is failed by the restart's flush.
// Each packet is completed exactly once. In the connected state the access
// point then sends as many frames back, and each must reach the protocol
// byte for byte: the header and lookahead, and MiniportTransferData at an
// offset and length that vary from frame to frame, into one to three buffers,
// with the protocol's lookahead size set to 1508, 256 or 32 bytes.
//
// `make test` runs a covering design: every pair of factor values at least
// once (a small greedy all-pairs generator, seeded and deterministic). The
// whole product is the longer command (some minutes):
//   MIREL_CONFORMANCE_FULL=1 build/normal/tests/conformance_tests --gtest_filter='SendReceiveMatrix*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/hw/hw.h"
#include "driver/oid/oid.h"
#include "tests/conformance/matrix_world.h"
#include "tests/conformance/report.h"
#include "tests/support/bench.h"

namespace {


enum class LinkState { kConnected, kDisconnected, kMonitor, kRestart, kRemoved };
const char* const kStateNames[] = {"connected", "disconnected", "monitor mode", "during a restart", "card removed"};
constexpr int kStates = 5;

const UINT kSizes[] = {0, 13, 14, 15, 60, 61, 1513, 1514, 1515};
constexpr int kSizeCount = 9;
const UINT kLookaheads[] = {1508, 256, 32};

// One combination: one MiniportSendPackets call. Its packets take their
// lengths and buffer counts from the first packet's on (the rotation below),
// so one call of many packets carries many lengths and shapes.
struct Combination {
    int state;        // LinkState
    int wep;          // 0 or 1
    int packets;      // 1..32
    int first_size;   // index into kSizes
    int first_chunks; // 1..16
    int lookahead;    // index into kLookaheads
};

constexpr int kFactorLevels[] = {kStates, 2, 32, kSizeCount, 16, 3};
constexpr int kFactors = 6;

Combination FromLevels(const std::vector<int>& v) {
    return {v[0], v[1], v[2] + 1, v[3], v[4] + 1, v[5]};
}

// Every pair of factor values at least once: greedy, each new row the one of
// a few dozen random candidates that covers most pairs not yet covered.
std::vector<Combination> AllPairs(unsigned seed) {
    std::mt19937 rng(seed);
    std::map<std::pair<int, int>, std::vector<char>> uncovered;  // (factor a, factor b) -> covered flags
    std::size_t left = 0;
    for (int a = 0; a < kFactors; ++a) {
        for (int b = a + 1; b < kFactors; ++b) {
            uncovered[{a, b}].assign(static_cast<std::size_t>(kFactorLevels[a] * kFactorLevels[b]), 1);
            left += static_cast<std::size_t>(kFactorLevels[a] * kFactorLevels[b]);
        }
    }
    auto gain = [&](const std::vector<int>& row) {
        int g = 0;
        for (auto& [ab, flags] : uncovered) g += flags[static_cast<std::size_t>(row[ab.first] * kFactorLevels[ab.second] + row[ab.second])];
        return g;
    };
    std::vector<Combination> rows;
    while (left > 0) {
        // Start from one uncovered pair so that every row makes progress.
        std::vector<int> seedrow(kFactors, -1);
        for (auto& [ab, flags] : uncovered) {
            auto it = std::find(flags.begin(), flags.end(), 1);
            if (it == flags.end()) continue;
            int idx = static_cast<int>(it - flags.begin());
            seedrow[ab.first] = idx / kFactorLevels[ab.second];
            seedrow[ab.second] = idx % kFactorLevels[ab.second];
            break;
        }
        std::vector<int> best;
        int best_gain = -1;
        for (int c = 0; c < 40; ++c) {
            std::vector<int> row = seedrow;
            for (int f = 0; f < kFactors; ++f) {
                if (row[f] < 0) row[f] = static_cast<int>(rng() % static_cast<unsigned>(kFactorLevels[f]));
            }
            int g = gain(row);
            if (g > best_gain) best_gain = g, best = row;
        }
        for (auto& [ab, flags] : uncovered) {
            char& flag = flags[static_cast<std::size_t>(best[ab.first] * kFactorLevels[ab.second] + best[ab.second])];
            if (flag) flag = 0, --left;
        }
        rows.push_back(FromLevels(best));
    }
    return rows;
}

std::vector<Combination> FullProduct() {
    std::vector<Combination> rows;
    std::vector<int> v(kFactors, 0);
    for (;;) {
        rows.push_back(FromLevels(v));
        int f = kFactors - 1;
        while (f >= 0 && ++v[f] == kFactorLevels[f]) v[f--] = 0;
        if (f < 0) break;
    }
    return rows;
}

UINT SizeOf(const Combination& c, int i) { return kSizes[(c.first_size + i) % kSizeCount]; }
int ChunksOf(const Combination& c, int i) { return (c.first_chunks - 1 + 5 * i) % 16 + 1; }

// Cuts `length` bytes into `count` buffers, some of them empty (every third
// buffer, and the last when the split allows).
std::vector<UINT> Cut(UINT length, int count, std::mt19937& rng) {
    std::vector<UINT> sizes(static_cast<std::size_t>(count), 0);
    std::vector<std::size_t> filled;
    for (int i = 0; i < count; ++i) {
        if (count == 1 || i % 3 != 1) filled.push_back(static_cast<std::size_t>(i));
    }
    UINT left = length;
    for (std::size_t k = 0; k < filled.size(); ++k) {
        UINT take = k + 1 == filled.size() ? left : (left == 0 ? 0 : static_cast<UINT>(rng() % (left + 1)));
        sizes[filled[k]] = take;
        left -= take;
    }
    return sizes;
}

// Sendable: at least an Ethernet header and at most the largest frame.
bool Sendable(UINT length) { return length >= 14 && length <= 1514; }

// What the rules say each packet of the call is completed with.
std::vector<NDIS_STATUS> Expected(const Combination& c) {
    std::vector<NDIS_STATUS> out;
    bool first_written = false;
    for (int i = 0; i < c.packets; ++i) {
        UINT size = SizeOf(c, i);
        switch (static_cast<LinkState>(c.state)) {
            case LinkState::kRemoved:
            case LinkState::kMonitor: out.push_back(NDIS_STATUS_FAILURE); break;
            case LinkState::kDisconnected: out.push_back(NDIS_STATUS_SUCCESS); break;
            case LinkState::kConnected: out.push_back(Sendable(size) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE); break;
            case LinkState::kRestart:
                if (Sendable(size) && !first_written) {
                    first_written = true;
                    out.push_back(NDIS_STATUS_SUCCESS);
                } else {
                    out.push_back(NDIS_STATUS_FAILURE);
                }
                break;
        }
    }
    return out;
}

std::string Describe(const Combination& c) {
    return std::string(kStateNames[c.state]) + (c.wep ? ", host WEP" : ", no WEP") + ", " + std::to_string(c.packets) +
           " packet(s) from length " + std::to_string(kSizes[c.first_size]) + " in " + std::to_string(c.first_chunks) +
           " buffer(s), lookahead " + std::to_string(kLookaheads[c.lookahead]);
}

host::Bytes Ulong(ULONG v) {
    host::Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class SendReceiveMatrix : public conformance::MatrixWorld {
  protected:
    // What the protocol saw of one received frame.
    struct Seen {
        host::Bytes header, lookahead;
        UINT packet_size = 0;
        UINT offset = 0, count = 0;
        host::TransferResult transfer;
    };

    // Brings up a world in `state` with or without host WEP.
    void Enter(LinkState state, bool wep) {
        StartOver();
        air::PeerConfig ap;
        if (wep) {
            ap.privacy = true;
            ap.keys[0] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
            registry_.SetNumber("WepReq", 3).SetNumber("DefaultKeyId", 0);
            registry_.SetText("DefaultKeys", "0A1B2C3D4E1111111111222222222233333333333");
        }
        if (state == LinkState::kDisconnected) {
            registry_.SetText("ESSID", "nowhere");
            ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
            RunFor(500'000);
            ASSERT_FALSE(MediaConnected());
        } else {
            ap_ = &StartConnected(ap);
            ASSERT_TRUE(MediaConnected());
        }
        card_->SetTraceLimit(256);
        host_->SetReceiveHandler(adapter_, [this](host::ReceiveContext& rx) { OnReceive(rx); });
        if (state == LinkState::kMonitor) {
            ASSERT_EQ(host_->Set(adapter_, OID_PRIV_MONITOR_ON, Ulong(0)).status, NDIS_STATUS_SUCCESS);
        }
        if (state == LinkState::kRemoved) {
            card_->Remove();
            expect_protocol_errors_ = true;  // a removed card reads 0xFFFF where the driver waits
        }
    }

    void OnReceive(host::ReceiveContext& rx) {
        Seen s;
        s.header = rx.header();
        s.lookahead = rx.lookahead();
        s.packet_size = rx.packet_size();
        // An offset anywhere from 0 to the end of the data, a length that may
        // run past what is left, in one to three buffers.
        UINT size = s.packet_size;
        s.offset = static_cast<UINT>(rng_() % (size + 1));
        s.count = static_cast<UINT>(rng_() % (size - s.offset + 16));
        std::vector<UINT> chunks;
        int pieces = static_cast<int>(rng_() % 3) + 1;
        UINT left = s.count;
        for (int k = 0; k < pieces; ++k) {
            UINT take = k + 1 == pieces ? left : (left == 0 ? 0 : static_cast<UINT>(rng_() % (left + 1)));
            chunks.push_back(take);
            left -= take;
        }
        if (s.count == 0) chunks = {0};
        s.transfer = rx.TransferData(s.offset, s.count, chunks);
        seen_.push_back(std::move(s));
    }

    std::size_t Transmits() const {
        const auto& commands = card_->Commands();
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const card::CommandRecord& r) {
            return (r.code & 0x00FF) == (CMD_TRANSMIT & 0x00FF);
        }));
    }

    // The data frames the access point handed its network (our two types).
    std::vector<host::Bytes> AtAp() const {
        std::vector<host::Bytes> out;
        for (const auto& f : ap_->Received()) {
            if (f.type == 0x0800 || f.type == 0x88B5) out.push_back(wifi::BuildEthernet(f));
        }
        return out;
    }

    // Runs one combination in the world already in its state.
    void Run(const Combination& c, unsigned row) {
        const auto state = static_cast<LinkState>(c.state);
        std::mt19937 rng(row * 2654435761u + 7);
        rng_.seed(row + 1);
        if (ap_ != nullptr) ap_->ClearReceived();
        host_->ClearIndications(adapter_);
        seen_.clear();
        if (state == LinkState::kConnected || state == LinkState::kRestart) {
            ASSERT_EQ(host_->Set(adapter_, OID_GEN_CURRENT_LOOKAHEAD, Ulong(kLookaheads[c.lookahead])).status,
                      NDIS_STATUS_SUCCESS);
        }
        std::vector<host::Bytes> frames;
        std::vector<std::vector<UINT>> chunks;
        std::vector<host::Bytes> sendable;
        for (int i = 0; i < c.packets; ++i) {
            UINT size = SizeOf(c, i);
            host::Bytes f(size);
            for (auto& b : f) b = static_cast<std::uint8_t>(rng());
            if (size >= 14) {
                wifi::Ethernet head = FrameToAp(i % 2 ? 0x88B5 : 0x0800, 0, 0);
                host::Bytes h = wifi::BuildEthernet(head);
                std::copy(h.begin(), h.begin() + 14, f.begin());
            }
            chunks.push_back(Cut(size, ChunksOf(c, i), rng));
            if (Sendable(size)) sendable.push_back(f);
            frames.push_back(std::move(f));
        }
        std::size_t transmits_before = Transmits();
        std::vector<host::PacketId> ids = host_->Send(adapter_, frames, chunks);
        if (state == LinkState::kRestart) {
            ASSERT_EQ(host_->Set(adapter_, OID_PRIV_RESTART, Ulong(0)).status, NDIS_STATUS_SUCCESS);
        }
        RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 3'000'000);
        std::vector<NDIS_STATUS> want = Expected(c);
        for (int i = 0; i < c.packets; ++i) {
            const host::PacketState& p = host_->Packet(ids[static_cast<std::size_t>(i)]);
            EXPECT_EQ(p.completions, 1) << "packet " << i << " of length " << SizeOf(c, i);
            EXPECT_EQ(p.status, want[static_cast<std::size_t>(i)]) << "packet " << i << " of length " << SizeOf(c, i);
        }
        switch (state) {
            case LinkState::kConnected: {
                // Every sendable frame at the access point, byte for byte, in order.
                RunUntil([&] { return AtAp().size() >= sendable.size(); }, 3'000'000);
                EXPECT_EQ(AtAp(), sendable);
                break;
            }
            case LinkState::kRestart: {
                // At most the one frame the send handler wrote before the restart.
                RunFor(50'000);
                auto at = AtAp();
                EXPECT_LE(at.size(), 1u);
                if (!at.empty()) {
                    EXPECT_EQ(at.front(), sendable.front());
                }
                ASSERT_TRUE(RunUntil([&] { return MediaConnected(); }, 5'000'000)) << "connected again after the restart";
                break;
            }
            case LinkState::kDisconnected:
            case LinkState::kMonitor:
            case LinkState::kRemoved:
                EXPECT_EQ(Transmits(), transmits_before) << "nothing was handed to the controller";
                break;
        }
        if (state == LinkState::kConnected) frames_sent_ += sendable.size();
        packets_ += static_cast<std::size_t>(c.packets);
        if (state == LinkState::kConnected) Receive(c, row);
    }

    // The access point sends as many frames as the call had packets; each
    // reaches the protocol byte for byte.
    void Receive(const Combination& c, unsigned row) {
        std::mt19937 rng(row * 40503u + 11);
        host_->ClearIndications(adapter_);
        seen_.clear();
        std::vector<host::Bytes> sent;
        for (int i = 0; i < c.packets; ++i) {
            // The lengths the air can carry: 0 stands for the bare header, 13
            // for 59 (the last length that the driver pads to 60), 1515 for 1514.
            UINT size = SizeOf(c, c.packets - 1 - i);
            size = size == 13 ? 59 : std::clamp<UINT>(size, 14, 1514);
            wifi::Ethernet e;
            e.destination = StationMac();
            e.source = ap_->config().address;
            e.type = i % 2 ? 0x0800 : 0x88B5;
            e.payload.resize(size - 14);
            for (auto& b : e.payload) b = static_cast<std::uint8_t>(rng());
            ap_->SendEthernet(e);
            sent.push_back(wifi::BuildEthernet(e));
        }
        ASSERT_TRUE(RunUntil([&] { return seen_.size() >= sent.size(); }, 5'000'000))
            << seen_.size() << " of " << sent.size() << " frames indicated";
        RunFor(20'000);
        ASSERT_EQ(seen_.size(), sent.size());
        const UINT lookahead = kLookaheads[c.lookahead];
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE("received frame " + std::to_string(i) + " of length " + std::to_string(sent[i].size()));
            // Frames under the Ethernet minimum arrive padded with zeros to 60 bytes.
            host::Bytes want = sent[i];
            if (want.size() < 60) want.resize(60, 0);
            const host::Bytes data(want.begin() + 14, want.end());
            const Seen& s = seen_[i];
            EXPECT_EQ(s.header, host::Bytes(want.begin(), want.begin() + 14));
            EXPECT_EQ(s.packet_size, data.size());
            const std::size_t look = std::min<std::size_t>(data.size(), lookahead);
            EXPECT_EQ(s.lookahead, host::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(look)));
            const std::size_t avail = data.size() - s.offset;
            const std::size_t got = std::min<std::size_t>(s.count, avail);
            EXPECT_EQ(s.transfer.status, NDIS_STATUS_SUCCESS) << "offset " << s.offset << " count " << s.count;
            EXPECT_EQ(s.transfer.bytes_transferred, got) << "offset " << s.offset << " count " << s.count;
            EXPECT_EQ(s.transfer.data, host::Bytes(data.begin() + s.offset, data.begin() + static_cast<std::ptrdiff_t>(s.offset + got)))
                << "offset " << s.offset << " count " << s.count;
        }
        frames_received_ += sent.size();
    }

    air::AccessPoint* ap_ = nullptr;
    std::vector<Seen> seen_;
    std::mt19937 rng_;
    std::size_t packets_ = 0, frames_sent_ = 0, frames_received_ = 0;
};

TEST_F(SendReceiveMatrix, EveryPacketCompletedOnceAndEveryFrameArrivesByteExact) {
    const bool full = conformance::FullRun();
    std::vector<Combination> rows = full ? FullProduct() : AllPairs(12);
    // Grouped by world (state, WEP): each group starts one adapter.
    std::stable_sort(rows.begin(), rows.end(), [](const Combination& a, const Combination& b) {
        return a.state * 2 + a.wep < b.state * 2 + b.wep;
    });
    conformance::Stopwatch watch;
    std::map<std::string, std::size_t> per_world;
    int world = -1;
    unsigned row = 0;
    for (const Combination& c : rows) {
        if (c.state * 2 + c.wep != world) {
            world = c.state * 2 + c.wep;
            ap_ = nullptr;
            Enter(static_cast<LinkState>(c.state), c.wep != 0);
            if (HasFatalFailure()) return;
        }
        SCOPED_TRACE(Describe(c));
        Run(c, row++);
        per_world[std::string(kStateNames[c.state]) + (c.wep ? ", host WEP" : ", no WEP")]++;
        if (HasFatalFailure()) return;
        // The removed card stays gone; any other world goes on sending.
    }
    // Every world that can still carry traffic still does: the last connected
    // one sends a frame each way (checked by the rows themselves).
    std::vector<std::string> lines;
    lines.push_back(std::string("Send/receive combinations: ") + std::to_string(rows.size()) +
                    (full ? " (the full product)" : " (every pair of factor values at least once)") + "; packets " +
                    std::to_string(packets_) + ", frames at the access point " + std::to_string(frames_sent_) +
                    ", frames received " + std::to_string(frames_received_) + "; wall time " +
                    std::to_string(watch.Seconds()) + " s.");
    for (const auto& [name, n] : per_world) lines.push_back("- " + name + ": " + std::to_string(n));
    conformance::WriteReport("send_receive_matrix", lines);
}

}  // namespace
