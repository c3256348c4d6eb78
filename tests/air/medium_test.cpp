// The medium charges what an 802.11b medium charges: the figures expected
// here come from the standard's timing (tests/support/dot11b.h), never from
// the model's own constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "air/access_point.h"
#include "air/air.h"
#include "air/ieee80211.h"
#include "sim/scheduler.h"
#include "tests/support/dot11b.h"

namespace {

using air::TxOutcome;
using air::TxVector;
using sim::Micros;
using wifi::Bytes;
using wifi::Mac;

using dot11b::kAck;
using dot11b::kCwMin;
using dot11b::kDifs;
using dot11b::kFcs;
using dot11b::kMacHeader;
using dot11b::kSifs;
using dot11b::kSlot;

Micros Ppdu(std::size_t mpdu, const TxVector& tx) { return dot11b::Ppdu(mpdu, tx.rate_kbps, tx.short_preamble); }
Micros AckTime(const TxVector& tx) { return dot11b::AckTime(tx.rate_kbps, tx.short_preamble); }
double TheoreticalMbps(const TxVector& tx, std::size_t msdu) {
    return dot11b::TheoreticalMbps(msdu, tx.rate_kbps, tx.short_preamble);
}

// A radio that sends what a test gives it and keeps what it hears.
class Station : public air::Radio {
  public:
    Station(air::Air& air, Mac mac, int channel = 6) : air_(air), mac_(mac), channel_(channel) { id_ = air_.Attach(this); }
    ~Station() override { air_.Detach(id_); }

    int Channel() const override { return channel_; }
    bool Listening() const override { return listening_; }
    void OnFrame(const Bytes&, int, int) override { ++heard_; }
    Mac Address() const override { return mac_; }

    // Queues a data frame with a body of `body` bytes for `to`.
    void Send(const Mac& to, std::size_t body, const TxVector& tx, std::uint16_t flags = 0) {
        wifi::Header h;
        h.frame_control = static_cast<std::uint16_t>(wifi::FrameControl(wifi::kTypeData, 0) | flags);
        h.addr1 = to;
        h.addr2 = mac_;
        h.addr3 = to;
        h.sequence_control = static_cast<std::uint16_t>((sequence_++ & 0x0FFF) << 4);
        air_.Transmit(id_, channel_, wifi::Build(h, Bytes(body, 0x5A)), tx,
                      [this](const TxOutcome& o) { outcomes_.push_back(o); });
    }

    int id() const { return id_; }
    bool listening_ = true;
    std::size_t heard_ = 0;  // frames heard
    std::vector<TxOutcome> outcomes_;

  private:
    air::Air& air_;
    Mac mac_;
    int channel_;
    int id_;
    std::uint16_t sequence_ = 0;
};

const Mac kA = {0x02, 0, 0, 0, 0, 0x0A};
const Mac kB = {0x02, 0, 0, 0, 0, 0x0B};
const Mac kSink = {0x02, 0, 0, 0, 0, 0x51};
const Mac kNobody = {0x02, 0, 0, 0, 0, 0x77};

class MediumTest : public ::testing::Test {
  protected:
    // Runs the clock until `done` holds or `limit` has passed.
    bool RunUntil(const std::function<bool()>& done, Micros limit = 60'000'000) {
        Micros end = s_.Now() + limit;
        while (!done()) {
            if (!s_.RunNextUntil(end)) return done();
        }
        return true;
    }
    // The frames `from` put on the air, in order.
    std::vector<air::Transmission> From(int from) const {
        std::vector<air::Transmission> out;
        for (const auto& t : air_.Captured()) {
            if (t.from == from) out.push_back(t);
        }
        return out;
    }

    sim::Scheduler s_;
    air::Air air_{s_};
};

// --- one station against the theoretical maximum --------------------------------------

struct RateCase {
    unsigned rate_kbps;
    bool short_preamble;
};

class TheoreticalMaximumTest : public MediumTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(TheoreticalMaximumTest, OneSaturatingStationComesWithinTwoPercentOfTheStandardsFigure) {
    const TxVector tx{GetParam().rate_kbps, GetParam().short_preamble};
    constexpr std::size_t kMsdu = 1500, kFrames = 2000;
    Station sender(air_, kA), sink(air_, kSink);
    s_.AdvanceTo(1000);
    air_.SetCapture(false);
    Micros start = s_.Now();
    for (std::size_t i = 0; i < kFrames; ++i) sender.Send(kSink, kMsdu, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == kFrames; }));
    for (const TxOutcome& o : sender.outcomes_) ASSERT_TRUE(o.delivered);
    EXPECT_EQ(sink.heard_, kFrames);
    double measured = kFrames * kMsdu * 8.0 / static_cast<double>(sender.outcomes_.back().end - start);
    double expected = TheoreticalMbps(tx, kMsdu);
    EXPECT_NEAR(measured / expected, 1.0, 0.02) << "measured " << measured << " Mbit/s, theory " << expected;
}

INSTANTIATE_TEST_SUITE_P(Rates, TheoreticalMaximumTest,
                         ::testing::Values(RateCase{1000, false}, RateCase{2000, false}, RateCase{5500, false},
                                           RateCase{11000, false}, RateCase{1000, true}, RateCase{2000, true},
                                           RateCase{5500, true}, RateCase{11000, true}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.rate_kbps) + "kbps_" +
                                    (info.param.short_preamble ? "short" : "long");
                         });

// --- the exchange, microsecond by microsecond -----------------------------------------

struct ExchangeCase {
    const char* name;
    TxVector tx;
    bool group;
};

TEST_F(MediumTest, EachFrameCostsItsPreambleBitsSifsAndAcknowledgementAndTheNextWaitsDifsAndWholeSlots) {
    const ExchangeCase cases[] = {
        {"11 Mbit/s, short preamble", {11000, true}, false},
        {"5.5 Mbit/s, long preamble", {5500, false}, false},
        {"2 Mbit/s, short preamble", {2000, true}, false},
        {"1 Mbit/s, short preamble asked: long one sent", {1000, true}, false},
        {"broadcast at 11 Mbit/s: no acknowledgement", {11000, false}, true},
    };
    for (const ExchangeCase& c : cases) {
        sim::Scheduler s;
        air::Air air(s);
        Station sender(air, kA), sink(air, kSink);
        s.AdvanceTo(1000);
        constexpr std::size_t kFrames = 400, kBody = 300;
        for (std::size_t i = 0; i < kFrames; ++i) sender.Send(c.group ? wifi::kBroadcast : kSink, kBody, c.tx);
        while (sender.outcomes_.size() < kFrames && s.RunNextUntil(60'000'000)) {
        }
        ASSERT_EQ(sender.outcomes_.size(), kFrames) << c.name;
        const auto& sent = air.Captured();
        ASSERT_EQ(sent.size(), kFrames) << c.name;
        Micros frame_time = Ppdu(kMacHeader + kBody + kFcs, c.tx);
        Micros exchange_tail = c.group ? 0 : static_cast<Micros>(kSifs) + AckTime(c.tx);
        // The medium had been idle for longer than DIFS: the first frame goes at once.
        EXPECT_EQ(sent[0].start, 1000u) << c.name;
        std::set<Micros> slots_waited;
        for (std::size_t i = 0; i < kFrames; ++i) {
            EXPECT_EQ(sent[i].time - sent[i].start, frame_time) << c.name << " frame " << i;
            EXPECT_EQ(sender.outcomes_[i].end, sent[i].time + exchange_tail) << c.name << " frame " << i;
            EXPECT_TRUE(sender.outcomes_[i].delivered);
            EXPECT_EQ(sender.outcomes_[i].attempts, 1u);
            if (i == 0) continue;
            Micros idle = sent[i].start - sender.outcomes_[i - 1].end;
            ASSERT_GE(idle, static_cast<Micros>(kDifs)) << c.name << " frame " << i;
            EXPECT_EQ((idle - static_cast<Micros>(kDifs)) % static_cast<Micros>(kSlot), 0u) << c.name << " frame " << i;
            slots_waited.insert((idle - static_cast<Micros>(kDifs)) / static_cast<Micros>(kSlot));
        }
        // Backoffs are drawn from the whole window 0..CWmin, and from no more.
        EXPECT_EQ(*slots_waited.begin(), 0u) << c.name;
        EXPECT_EQ(*slots_waited.rbegin(), 31u) << c.name;
        EXPECT_EQ(slots_waited.size(), 32u) << c.name;
    }
}

// --- no acknowledgement: retries with a growing window ----------------------------------

TEST_F(MediumTest, AnUnacknowledgedFrameIsSentSevenTimesWithTheWindowDoublingUpTo1023) {
    const TxVector tx{11000, true};
    Station sender(air_, kA), sink(air_, kSink);
    s_.AdvanceTo(1000);
    constexpr std::size_t kFrames = 200, kBody = 100;
    for (std::size_t i = 0; i < kFrames; ++i) sender.Send(kNobody, kBody, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == kFrames; }));
    for (const TxOutcome& o : sender.outcomes_) {
        EXPECT_FALSE(o.delivered);
        EXPECT_EQ(o.attempts, 7u);
    }
    const auto sent = From(sender.id());
    ASSERT_EQ(sent.size(), 7 * kFrames);
    // The receivers in range heard every attempt; retransmissions carry the
    // Retry bit.
    EXPECT_EQ(sink.heard_, 7 * kFrames);
    // Between attempts the sender leaves the acknowledgement's time (the
    // frame reserved it), DIFS, and a backoff from a window that doubles:
    // 63, 127, 255, 511, 1023, 1023.
    const Micros reserved = static_cast<Micros>(kSifs) + AckTime(tx) + static_cast<Micros>(kDifs);
    std::map<unsigned, Micros> largest;  // attempt -> the longest backoff before it, in slots
    for (std::size_t f = 0; f < kFrames; ++f) {
        for (unsigned a = 0; a < 7; ++a) {
            const air::Transmission& t = sent[f * 7 + a];
            EXPECT_EQ(t.attempt, a + 1);
            EXPECT_EQ((t.frame[1] & 0x08) != 0, a > 0) << "the Retry bit";
            if (a == 0) continue;
            Micros gap = t.start - sent[f * 7 + a - 1].time;
            ASSERT_GE(gap, reserved);
            ASSERT_EQ((gap - reserved) % 20, 0u);
            largest[a + 1] = std::max(largest[a + 1], (gap - reserved) / 20);
        }
    }
    const unsigned window[] = {0, 0, 63, 127, 255, 511, 1023, 1023};
    for (unsigned a = 2; a <= 7; ++a) {
        EXPECT_LE(largest[a], window[a]) << "attempt " << a;
        EXPECT_GT(largest[a], window[a] / 2) << "attempt " << a << ": the window has doubled";
    }
    // Each frame given up starts again from CWmin.
    EXPECT_EQ(air_.Stats(sender.id()).given_up, kFrames);
    EXPECT_EQ(air_.Stats(sender.id()).retries, 6 * kFrames);
}

TEST_F(MediumTest, AReceiverThatStopsListeningOrLeavesTheChannelAcknowledgesNothing) {
    const TxVector tx{2000, false};
    Station sender(air_, kA), deaf(air_, kSink), elsewhere(air_, kB, 11);
    deaf.listening_ = false;
    s_.AdvanceTo(1000);
    sender.Send(kSink, 50, tx);
    sender.Send(kB, 50, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 2; }));
    EXPECT_FALSE(sender.outcomes_[0].delivered);
    EXPECT_FALSE(sender.outcomes_[1].delivered);
    EXPECT_TRUE(deaf.heard_ == 0);
    EXPECT_TRUE(elsewhere.heard_ == 0);
    deaf.listening_ = true;
    sender.Send(kSink, 50, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 3; }));
    EXPECT_TRUE(sender.outcomes_[2].delivered);
    EXPECT_EQ(sender.outcomes_[2].attempts, 1u);
}

// --- two stations -------------------------------------------------------------------------

TEST_F(MediumTest, TwoSaturatingStationsCollideAndBothGetEveryFrameThrough) {
    const TxVector tx{11000, false};
    constexpr std::size_t kMsdu = 1500, kFrames = 1500;
    Station a(air_, kA), b(air_, kB), sink(air_, kSink);
    s_.AdvanceTo(1000);
    Micros start = s_.Now();
    for (std::size_t i = 0; i < kFrames; ++i) {
        a.Send(kSink, kMsdu, tx);
        b.Send(kSink, kMsdu, tx);
    }
    ASSERT_TRUE(RunUntil([&] { return a.outcomes_.size() == kFrames && b.outcomes_.size() == kFrames; }));
    const air::StationStats& sa = air_.Stats(a.id());
    const air::StationStats& sb = air_.Stats(b.id());
    // Now and then they end their backoffs in one slot: both frames are lost
    // and tried again.
    EXPECT_GT(sa.collisions, kFrames / 60);
    EXPECT_EQ(sa.collisions, sb.collisions) << "a collision takes two";
    EXPECT_EQ(air_.ChannelStatsOf(6).collisions, sa.collisions);
    EXPECT_GE(sa.retries, sa.collisions);
    // Nothing is lost for good.
    EXPECT_EQ(sa.delivered, kFrames);
    EXPECT_EQ(sb.delivered, kFrames);
    EXPECT_EQ(sink.heard_, 2 * kFrames);
    // The frames heard never overlapped: each began after the one before had
    // ended, its acknowledgement included, and a DIFS.
    const auto& sent = air_.Captured();
    for (std::size_t i = 1; i < sent.size(); ++i) {
        ASSERT_GE(sent[i].start, sent[i - 1].time + static_cast<Micros>(kSifs) + AckTime(tx) + static_cast<Micros>(kDifs))
            << "frame " << i;
    }
    // Halfway through, each had had its share of the medium.
    Micros half = start + (std::max(a.outcomes_.back().end, b.outcomes_.back().end) - start) / 2;
    auto done_by = [&](const Station& s) {
        return std::count_if(s.outcomes_.begin(), s.outcomes_.end(), [&](const TxOutcome& o) { return o.end <= half; });
    };
    EXPECT_GT(done_by(a), static_cast<long>(kFrames) * 4 / 10);
    EXPECT_GT(done_by(b), static_cast<long>(kFrames) * 4 / 10);
}

TEST_F(MediumTest, AfterACollisionTheSendersWaitForTheirAcknowledgementTimeoutAndTheOthersLeaveEifs) {
    const TxVector tx{11000, false};
    const Mac kC = {0x02, 0, 0, 0, 0, 0x0C};
    Station a(air_, kA), b(air_, kB), c(air_, kC), sink(air_, kSink);
    constexpr std::size_t kBody = 200;
    const Micros frame = Ppdu(kMacHeader + kBody + kFcs, tx);
    // A sender that heard no acknowledgement waits SIFS, a slot and the
    // acknowledgement's PLCP before it gives up on it, then DIFS; a station
    // that heard only noise waits EIFS: SIFS, DIFS and an acknowledgement at
    // 1 Mbit/s with the long preamble.
    const Micros timeout_then_difs = static_cast<Micros>(kSifs + kSlot + 192 + kDifs);
    const Micros eifs = static_cast<Micros>(kSifs + kDifs + 192 + kAck * 8);
    int senders_first = 0, other_first = 0, more_than_one = 0;
    std::uint64_t collisions = 0;
    constexpr std::size_t kRounds = 1000;
    for (std::size_t round = 0; round < kRounds; ++round) {
        s_.AdvanceTo(s_.Now() + 50'000);  // every backoff has run out
        Micros t0 = s_.Now();
        std::size_t captured = air_.Captured().size();
        // Offered together to a medium idle for long: both go at once.
        a.Send(kSink, kBody, tx);
        b.Send(kSink, kBody, tx);
        s_.AdvanceTo(t0 + 100);
        c.Send(kSink, kBody, tx);  // arrives during the collision
        ASSERT_TRUE(RunUntil([&] {
            return a.outcomes_.size() == round + 1 && b.outcomes_.size() == round + 1 && c.outcomes_.size() == round + 1;
        }));
        ASSERT_GT(a.outcomes_.back().attempts, 1u);
        ASSERT_GT(b.outcomes_.back().attempts, 1u);
        std::uint64_t now_collisions = air_.ChannelStatsOf(6).collisions;
        ASSERT_GT(now_collisions, collisions);
        bool one_collision = now_collisions - collisions == 1;
        collisions = now_collisions;
        if (!one_collision) {
            ++more_than_one;
            continue;  // c met a or b in its first slot: the next frame follows that collision
        }
        const air::Transmission& first = air_.Captured()[captured];
        Micros after = first.start - (t0 + frame);
        Micros space = first.from == c.id() ? eifs : timeout_then_difs;
        ASSERT_GE(after, space) << "round " << round;
        EXPECT_EQ((after - space) % 20, 0u) << "round " << round << (first.from == c.id() ? ": EIFS" : ": time-out");
        ++(first.from == c.id() ? other_first : senders_first);
    }
    EXPECT_GT(senders_first, static_cast<int>(kRounds / 4));
    EXPECT_GT(other_first, static_cast<int>(kRounds / 4));
    // The senders' slots and the others' are offset by EIFS less the
    // time-out (92 us): when a turn of each falls within one slot, neither
    // can have sensed the other, and they collide too. That happens in
    // about one round in twenty.
    EXPECT_GT(more_than_one, static_cast<int>(kRounds * 3 / 100));
}

class ContendingStationsTest : public MediumTest, public ::testing::WithParamInterface<int> {};

TEST_P(ContendingStationsTest, SaturatedThroughputFollowsBianchisAnalysis) {
    const int n = GetParam();
    const TxVector tx{11000, false};
    constexpr std::size_t kMsdu = 1500;
    const std::size_t frames = 6000 / static_cast<std::size_t>(n) + 100;
    Station sink(air_, kSink);
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < n; ++i) {
        stations.push_back(std::make_unique<Station>(air_, Mac{0x02, 0, 0, 0, 1, static_cast<std::uint8_t>(i)}));
    }
    air_.SetCapture(false);
    s_.AdvanceTo(1000);
    for (auto& station : stations) {
        for (std::size_t f = 0; f < frames; ++f) station->Send(kSink, kMsdu, tx);
    }
    // Measured while every station still has frames queued.
    auto one_done = [&] {
        return std::any_of(stations.begin(), stations.end(), [&](const auto& s) { return s->outcomes_.size() == frames; });
    };
    ASSERT_TRUE(RunUntil(one_done));
    std::size_t delivered = 0;
    for (const auto& station : stations) {
        for (const TxOutcome& o : station->outcomes_) delivered += o.delivered ? 1 : 0;
        EXPECT_GT(station->outcomes_.size(), frames / 2) << "every station gets its share";
    }
    double measured = delivered * kMsdu * 8.0 / static_cast<double>(s_.Now() - 1000);
    double expected = dot11b::BianchiMbps(n, kMsdu, tx.rate_kbps, tx.short_preamble);
    EXPECT_NEAR(measured / expected, 1.0, 0.03) << n << " stations: measured " << measured << " Mbit/s, analysis " << expected;
    // Fewer idle slots between frames outweigh the collisions of a few
    // stations; with many the collisions win, and the medium carries less
    // than one station alone can send.
    if (n >= 10) {
        EXPECT_LT(measured, TheoreticalMbps(tx, kMsdu));
    }
}

INSTANTIATE_TEST_SUITE_P(Stations, ContendingStationsTest, ::testing::Values(2, 5, 10, 20));

TEST_F(MediumTest, AFrameThatArrivesWhileTheMediumIsBusyWaitsForItAndBacksOff) {
    const TxVector tx{2000, false};
    Station a(air_, kA), b(air_, kB), sink(air_, kSink);
    // Over many rounds: b's frame arrives while a's is on the air; it starts
    // only after a's exchange and DIFS, after a whole number of slots, and
    // not always in the first slot (it backs off).
    std::set<Micros> slots;
    for (int round = 0; round < 60; ++round) {
        s_.AdvanceTo(s_.Now() + 5000);
        std::size_t before = air_.Captured().size();
        a.Send(kSink, 400, tx);
        s_.AdvanceTo(s_.Now() + 300);  // a is on the air
        b.Send(kSink, 400, tx);
        ASSERT_TRUE(RunUntil([&] { return a.outcomes_.size() == static_cast<std::size_t>(round + 1) &&
                                          b.outcomes_.size() == static_cast<std::size_t>(round + 1); }));
        const auto& sent = air_.Captured();
        ASSERT_EQ(sent.size(), before + 2);
        ASSERT_EQ(sent[before].from, a.id());
        Micros idle = sent[before + 1].start - a.outcomes_[static_cast<std::size_t>(round)].end;
        ASSERT_GE(idle, static_cast<Micros>(kDifs));
        ASSERT_EQ((idle - static_cast<Micros>(kDifs)) % 20, 0u);
        slots.insert((idle - static_cast<Micros>(kDifs)) / 20);
    }
    EXPECT_GT(slots.size(), 10u);
    EXPECT_LE(*slots.rbegin(), 31u);
}

// --- fragments, seeds, flushing ------------------------------------------------------------

TEST_F(MediumTest, FragmentsOfOneFrameFollowEachOtherSifsAfterEachAcknowledgement) {
    Station station(air_, kSink, 6);
    air::PeerConfig config;
    config.rate_kbps = 11000;
    config.short_preamble = true;
    air::AccessPoint ap(air_, config);
    s_.AdvanceTo(1000);
    wifi::Ethernet e;
    e.destination = kSink;
    e.source = config.address;
    e.type = 0x0800;
    e.payload.assign(1000, 0x33);
    ap.SendFragmented(e, 256);
    ASSERT_TRUE(RunUntil([&] { return air_.Queued(ap.id()) == 0; }));
    std::vector<air::Transmission> fragments;
    for (const auto& t : From(ap.id())) {
        auto parsed = wifi::Parse(t.frame);
        if (parsed && parsed->first.type() == wifi::kTypeData) fragments.push_back(t);
    }
    ASSERT_EQ(fragments.size(), 4u);
    const Micros ack = AckTime(TxVector{11000, true});
    for (std::size_t i = 1; i < fragments.size(); ++i) {
        EXPECT_EQ(fragments[i].start, fragments[i - 1].time + static_cast<Micros>(kSifs) + ack + static_cast<Micros>(kSifs))
            << "fragment " << i;
    }
}

TEST_F(MediumTest, AFrameSentAheadPassesTheQueuedFramesButNotTheOneOnTheAir) {
    const TxVector tx{11000, true};
    Station sender(air_, kA), sink(air_, kSink);
    s_.AdvanceTo(1000);
    for (int i = 0; i < 5; ++i) sender.Send(kSink, 1000, tx);
    s_.AdvanceTo(s_.Now() + 10);  // the first is on the air
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeManagement, wifi::kSubBeacon);
    h.addr1 = wifi::kBroadcast;
    h.addr2 = kA;
    air_.Transmit(sender.id(), 6, wifi::Build(h, Bytes(40, 0)), TxVector{2000, false}, nullptr, true);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 5 && air_.Queued(sender.id()) == 0; }));
    const auto sent = From(sender.id());
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].frame.size(), 24u + 1000u) << "the frame on the air finishes first";
    EXPECT_EQ(sent[1].frame.size(), 24u + 40u) << "then the beacon";
    for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].frame.size(), 24u + 1000u);
}

TEST_F(MediumTest, TheTimeAStationHadNothingToSendIsCounted) {
    const TxVector tx{11000, true};
    Station sender(air_, kA), sink(air_, kSink);
    s_.AdvanceTo(1000);
    sender.Send(kSink, 500, tx);
    sender.Send(kSink, 500, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 2; }));
    EXPECT_EQ(air_.Stats(sender.id()).nothing_queued, 0u) << "never empty before its first frame ended";
    s_.AdvanceTo(sender.outcomes_.back().end + 3000);
    sender.Send(kSink, 500, tx);
    EXPECT_EQ(air_.Stats(sender.id()).nothing_queued, 3000u);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 3; }));
    s_.AdvanceTo(sender.outcomes_.back().end + 700);
    sender.Send(kSink, 500, tx);
    EXPECT_EQ(air_.Stats(sender.id()).nothing_queued, 3700u);
}

TEST_F(MediumTest, AnAccessPointBeaconsOnTimeWhileALongBurstWaits) {
    Station station(air_, kSink);
    air::PeerConfig config;
    air::AccessPoint ap(air_, config);
    wifi::Ethernet e;
    e.destination = kSink;
    e.source = config.address;
    e.type = 0x0800;
    e.payload.assign(1500, 0x44);
    s_.AdvanceTo(1000);
    for (int i = 0; i < 400; ++i) ap.SendEthernet(e);  // some 700 ms of air time
    ASSERT_TRUE(RunUntil([&] { return air_.Queued(ap.id()) == 0; }));
    // Beacons are due every 100 time units of 1024 us. Each goes out as soon
    // as the data frame on the air and its acknowledgement are over, not
    // behind the frames still waiting.
    const Micros interval = 100 * 1024;
    const Micros longest_exchange = static_cast<Micros>(kDifs + 31 * kSlot + kSifs) + Ppdu(kMacHeader + 8 + 1500 + kFcs, TxVector{11000, true}) +
                                    AckTime(TxVector{11000, true});
    std::vector<Micros> beacons;
    for (const auto& t : From(ap.id())) {
        auto parsed = wifi::Parse(t.frame);
        if (parsed && parsed->first.type() == wifi::kTypeManagement && parsed->first.subtype() == wifi::kSubBeacon) beacons.push_back(t.start);
    }
    ASSERT_GE(beacons.size(), 6u);
    for (std::size_t k = 0; k < beacons.size(); ++k) {
        Micros due = (k + 1) * interval;
        EXPECT_GE(beacons[k], due) << "beacon " << k;
        EXPECT_LE(beacons[k], due + longest_exchange + static_cast<Micros>(kDifs + 31 * kSlot)) << "beacon " << k;
    }
}

TEST_F(MediumTest, AFrameSentOutsideTheCoordinationFunctionHoldsTheMediumUntilItEnds) {
    const TxVector tx{11000, true};
    Station a(air_, kA), b(air_, kB), sink(air_, kSink);
    s_.AdvanceTo(1000);
    wifi::Header h;
    h.frame_control = wifi::FrameControl(wifi::kTypeData, 0);
    h.addr1 = kSink;
    h.addr2 = kA;
    air_.Send(a.id(), 6, wifi::Build(h, Bytes(100, 1)), 500);
    s_.AdvanceTo(1100);
    b.Send(kSink, 100, tx);  // finds the medium busy
    ASSERT_TRUE(RunUntil([&] { return b.outcomes_.size() == 1; }));
    const auto& sent = air_.Captured();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].from, a.id());
    EXPECT_EQ(sent[0].time, 1500u) << "heard when its air time is over";
    EXPECT_EQ(sink.heard_, 2u);
    Micros idle = sent[1].start - 1500;
    ASSERT_GE(idle, static_cast<Micros>(kDifs));
    EXPECT_EQ((idle - static_cast<Micros>(kDifs)) % 20, 0u);
}

TEST_F(MediumTest, TheSeedDecidesTheBackoffsAndTheSameSeedRepeatsARun) {
    auto run = [](std::uint64_t seed) {
        sim::Scheduler s;
        air::Air air(s, seed);
        Station a(air, kA), b(air, kB), sink(air, kSink);
        for (int i = 0; i < 50; ++i) {
            a.Send(kSink, 200, TxVector{11000, true});
            b.Send(kSink, 200, TxVector{11000, true});
        }
        while (s.RunNextUntil(10'000'000)) {
        }
        std::vector<std::pair<Micros, int>> starts;
        for (const auto& t : air.Captured()) starts.emplace_back(t.start, t.from);
        return starts;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
    sim::Scheduler s;
    air::Air air(s, 8);
    air.SetSeed(7);
    Station a(air, kA), b(air, kB), sink(air, kSink);
    for (int i = 0; i < 50; ++i) {
        a.Send(kSink, 200, TxVector{11000, true});
        b.Send(kSink, 200, TxVector{11000, true});
    }
    while (s.RunNextUntil(10'000'000)) {
    }
    std::vector<std::pair<Micros, int>> starts;
    for (const auto& t : air.Captured()) starts.emplace_back(t.start, t.from);
    EXPECT_EQ(starts, run(7)) << "SetSeed restarts the draws";
}

TEST_F(MediumTest, FlushedFramesNeverGoOutAndTheOneOnTheAirReportsToNoOne) {
    const TxVector tx{2000, false};
    Station sender(air_, kA), sink(air_, kSink);
    s_.AdvanceTo(1000);
    for (int i = 0; i < 5; ++i) sender.Send(kNobody, 100, tx);  // the first would be retried
    s_.AdvanceTo(s_.Now() + 100);
    ASSERT_EQ(air_.Captured().size(), 0u);
    air_.Flush(sender.id());
    EXPECT_EQ(air_.Queued(sender.id()), 1u) << "the frame on the air";
    s_.AdvanceTo(s_.Now() + 200'000);
    EXPECT_EQ(air_.Captured().size(), 1u) << "not retried, and the queue behind it gone";
    EXPECT_TRUE(sender.outcomes_.empty());
    EXPECT_EQ(air_.Queued(sender.id()), 0u);
    sender.Send(kSink, 100, tx);
    ASSERT_TRUE(RunUntil([&] { return sender.outcomes_.size() == 1; }));
    EXPECT_TRUE(sender.outcomes_[0].delivered);
}

}  // namespace
