// The driver keeps the medium busy: saturated traffic through the whole
// world (protocol, host, driver, controller, air, access point) comes close
// to what the medium can carry at all, measured in virtual time against the
// standard's figure for frames of that size (tests/support/dot11b.h). And
// the rate and preamble the registry asks for are what the air charges.
#include <gtest/gtest.h>

#include <string>

#include "lab/goodput.h"
#include "tests/support/bench.h"
#include "tests/support/dot11b.h"

namespace {

using mirel_test::World;

struct Flow {
    const char* name;
    bool transmit;
    bool host_wep;
    bool polled;
};

class GoodputTest : public ::testing::TestWithParam<Flow> {};

TEST_P(GoodputTest, SaturatedTrafficCarriesAtLeastNinetyFivePercentOfTheTheoreticalMaximum) {
    const Flow& f = GetParam();
    lab::GoodputSetup setup;
    setup.host_wep = f.host_wep;
    setup.polled = f.polled;
    setup.frames = 300;
    lab::GoodputResult r = f.transmit ? lab::SaturateTransmit(setup) : lab::SaturateReceive(setup);
    ASSERT_EQ(r.error, "") << f.name;
    EXPECT_EQ(r.violations, 0u) << f.name;
    ASSERT_EQ(r.frames, setup.frames) << f.name;
    // 1500 bytes of payload behind an 8-byte SNAP header, and the IV and
    // ICV when WEP is on, at 11 Mbit/s with the short preamble.
    std::size_t body = 8 + 1500 + (f.host_wep ? 8 : 0);
    double cycle = dot11b::FrameCycle(body, 11000, true);
    double fraction = static_cast<double>(r.frames) * cycle / static_cast<double>(r.elapsed);
    EXPECT_GE(fraction, 0.95) << f.name << ": " << r.frames << " frames in " << r.elapsed << " us";
    EXPECT_LE(fraction, 1.02) << f.name << ": faster than the medium allows";
    // The medium's DIFS hides a short wait, so the goodput alone would not
    // show a driver that keeps too few frames at the controller: the
    // controller must always hold the next frame while one is on the air.
    if (f.transmit) {
        EXPECT_EQ(r.controller_waited, 0u) << f.name << ": the controller waited for the host";
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, GoodputTest,
                         ::testing::Values(Flow{"transmit", true, false, false}, Flow{"transmit_host_WEP", true, true, false},
                                           Flow{"transmit_polled", true, false, true},
                                           Flow{"transmit_host_WEP_polled", true, true, true},
                                           Flow{"receive", false, false, false}, Flow{"receive_host_WEP", false, true, false},
                                           Flow{"receive_polled", false, false, true},
                                           Flow{"receive_host_WEP_polled", false, true, true}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

struct RateCase {
    std::uint32_t transmit_rate;  // the registry's TransmitRate
    std::uint32_t short_preamble;
    unsigned rate_kbps;           // what goes on the air
};

TEST_F(World, TheRegistrysRateAndPreambleAreWhatTheAirCharges) {
    const RateCase cases[] = {
        {1, 1, 1000},   // no short preamble at 1 Mbit/s
        {2, 0, 2000},   {2, 1, 2000}, {4, 1, 5500},
        {8, 0, 11000},  {15, 1, 11000},  // the controller's choice
    };
    for (const RateCase& c : cases) {
        Reset();
        registry_.SetNumber("TransmitRate", c.transmit_rate).SetNumber("ShortPreamble", c.short_preamble);
        air::AccessPoint& ap = StartConnected();
        std::size_t before = ap.Received().size();
        air_->ClearCapture();
        Send(FrameToAp(0x0800, 1000, 0x3C));
        ASSERT_TRUE(RunUntil([&] { return ap.Received().size() > before; }, 100'000));
        const air::Transmission* sent = nullptr;
        for (const auto& t : air_->Captured()) {
            if (t.from == card_->RadioId()) sent = &t;
        }
        ASSERT_NE(sent, nullptr);
        // Header, SNAP header and payload, FCS.
        std::uint64_t expected = dot11b::Ppdu(24 + 8 + 1000 + 4, c.rate_kbps, c.short_preamble != 0);
        EXPECT_EQ(sent->time - sent->start, expected)
            << "TransmitRate " << c.transmit_rate << ", ShortPreamble " << c.short_preamble;
        Halt();
    }
}

}  // namespace
