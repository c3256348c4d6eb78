// The site survey of older firmware: the configured network is put aside for
// the survey and comes back when it ends, whatever order the configuration
// utility sends its start and stop requests in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/hw/hw.h"
#include "driver/oid/oid.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

class SurveyTest : public World {
  protected:
    void StartOlder() {
        config_.newer_firmware = false;
        registry_.SetNumber("NetworkMode", 0).SetText("ESSID", "mine");
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
    }
    NDIS_STATUS Survey(NDIS_OID oid) { return host_->Query(adapter_, oid, 4).status; }
    // What the configuration utility reads back.
    std::string Essid() {
        auto q = host_->Query(adapter_, OID_PRIV_ESSID, 64);
        EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
        if (!q.bytes_written || *q.bytes_written == 0) return {};
        return std::string(q.data.begin(), q.data.begin() + (*q.bytes_written - 1));
    }
    ULONG NetworkMode() {
        auto q = host_->Query(adapter_, OID_PRIV_NETWORK_MODE, 4);
        EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
        ULONG v = 0;
        std::memcpy(&v, q.data.data(), 4);
        return v;
    }
    std::size_t Restarts(std::size_t mark) const {
        std::size_t n = 0;
        for (const auto& c : Since(mark).Commands()) n += c.code == CMD_INIT ? 1 : 0;
        return n;
    }
    // RID_DESIRED_SSID as the controller holds it: a length word, then the characters.
    std::string CardDesiredSsid() const {
        auto r = card_->Record(RID_DESIRED_SSID);
        if (!r || r->size() < 3) return "(none)";
        std::string s;
        for (std::size_t i = 0; i < std::min<std::size_t>((*r)[2], 32) && 3 + i / 2 < r->size(); ++i) {
            std::uint16_t w = (*r)[3 + i / 2];
            s.push_back(static_cast<char>((i & 1) ? w >> 8 : w & 0xFF));
        }
        return s;
    }
    std::uint16_t CardNetworkMode() const {
        auto r = card_->Record(RID_NETWORK_MODE);
        return r && r->size() > 2 ? (*r)[2] : 0xFFFF;
    }
};

TEST_F(SurveyTest, TheConfiguredNetworkSurvivesRepeatedAndUnmatchedRequests) {
    struct Case {
        const char* name;
        std::vector<NDIS_OID> requests;
        std::size_t restarts;  // a stop that ends a survey restarts the card once
    } cases[] = {
        {"start, stop", {OID_PRIV_SURVEY_START, OID_PRIV_SURVEY_STOP}, 1},
        {"start, start, stop", {OID_PRIV_SURVEY_START, OID_PRIV_SURVEY_START, OID_PRIV_SURVEY_STOP}, 1},
        {"stop alone", {OID_PRIV_SURVEY_STOP}, 0},
        {"start, stop, stop", {OID_PRIV_SURVEY_START, OID_PRIV_SURVEY_STOP, OID_PRIV_SURVEY_STOP}, 1},
    };
    for (const Case& c : cases) {
        Reset();
        StartOlder();
        RunFor(100'000);
        std::size_t mark = Mark();
        for (NDIS_OID oid : c.requests) {
            EXPECT_EQ(Survey(oid), NDIS_STATUS_SUCCESS) << c.name;
            if (oid == OID_PRIV_SURVEY_START) {
                // While the survey runs the station looks for any network.
                EXPECT_EQ(Essid(), "ANY") << c.name;
                EXPECT_EQ(NetworkMode(), 1u) << c.name;
                EXPECT_EQ(CardNetworkMode(), 1) << c.name;
            }
            RunFor(50'000);
        }
        EXPECT_EQ(Essid(), "mine") << c.name;
        EXPECT_EQ(NetworkMode(), 0u) << c.name;
        EXPECT_EQ(A()->ScanState, SCAN_IDLE) << c.name;
        EXPECT_EQ(Restarts(mark), c.restarts) << c.name;
        EXPECT_EQ(CardNetworkMode(), 0) << c.name << ": the controller is back in the configured network";
        EXPECT_EQ(CardDesiredSsid(), "mine") << c.name;
        EXPECT_TRUE(card_->PortEnabled()) << c.name;
        Halt();
    }
}

}  // namespace
