// mirelnd polled, with the host's idle replay and without: every register
// access of the controller (with its time), every indication, every frame
// the access point got and every timer's count of firings must be the same,
// through idle stretches, traffic both ways and the link lost and found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lab/joined_cell.h"

namespace {

// MIREL_IDLE_REPLAY for the hosts built while it lives, as it was after.
class ReplayMode {
  public:
    explicit ReplayMode(const char* mode) {
        if (const char* was = std::getenv("MIREL_IDLE_REPLAY")) saved_ = was;
        setenv("MIREL_IDLE_REPLAY", mode, 1);
    }
    ~ReplayMode() {
        if (saved_) {
            setenv("MIREL_IDLE_REPLAY", saved_->c_str(), 1);
        } else {
            unsetenv("MIREL_IDLE_REPLAY");
        }
    }
    ReplayMode(const ReplayMode&) = delete;
    ReplayMode& operator=(const ReplayMode&) = delete;

  private:
    std::optional<std::string> saved_;
};

struct Seen {
    std::vector<std::string> accesses;
    std::vector<std::string> indications;
    std::vector<std::string> at_access_point;
    std::vector<std::uint64_t> fired;
    std::uint64_t replayed = 0;
    std::size_t violations = 0;
};

Seen RunPolledCell(const char* mode) {
    ReplayMode replay(mode);
    lab::JoinedCellSetup setup;
    setup.host_wep = true;
    setup.polled = true;
    setup.trace_limit = std::size_t{1} << 22;
    lab::JoinedCell cell(setup);
    Seen seen;
    if (!cell.error.empty()) {
        ADD_FAILURE() << cell.error;
        return seen;
    }
    lab::Lab& lab = *cell.lab;
    lab.card().ClearTrace();
    const std::uint64_t replayed_before = lab.host().ReplayedFirings();
    wifi::Ethernet in;
    in.destination = lab.card().StationAddress();
    in.source = lab::kFarEnd;
    in.type = 0x0800;
    in.payload.assign(700, 0xA5);
    wifi::Ethernet out = in;
    std::swap(out.destination, out.source);
    out.payload.assign(900, 0x5A);

    lab.RunFor(150'000);
    for (int i = 0; i < 12; ++i) cell.ap->SendEthernet(in);
    lab.host().Send(cell.adapter, std::vector<wifi::Bytes>(10, wifi::BuildEthernet(out)));
    EXPECT_TRUE(lab.RunUntil([&] { return cell.ap->Received().size() >= 10; }, 2'000'000));
    lab.RunFor(120'000);
    cell.ap->PowerOff();  // the network goes away...
    lab.RunFor(3'000'000);
    cell.ap->PowerOn();  // ...and comes back
    lab.RunFor(1'000'000);
    // A condition that asks the driver (an OID) at every step: nothing is
    // replayed while it runs, and it stops where it would without replay.
    EXPECT_TRUE(lab.RunUntil([&] { return lab.MediaConnected(cell.adapter); }, 10'000'000));
    for (int i = 0; i < 4; ++i) cell.ap->SendEthernet(in);
    lab.RunFor(150'000);

    for (const card::PortAccess& a : lab.card().Trace()) {
        seen.accesses.push_back(std::string(a.write ? "W" : "R") + std::to_string(a.offset) + "=" +
                                std::to_string(a.value) + "@" + std::to_string(a.time));
    }
    for (const host::Indication& i : lab.host().Indications(cell.adapter)) {
        seen.indications.push_back(std::to_string(static_cast<int>(i.kind)) + " " + std::to_string(i.status) + " " +
                                   std::to_string(i.packet_size) + " " + std::to_string(i.lookahead.size()) + "@" +
                                   std::to_string(i.time));
    }
    for (const wifi::Ethernet& e : cell.ap->Received()) seen.at_access_point.push_back(std::to_string(e.payload.size()));
    for (const host::TimerInfo& t : lab.host().Timers(cell.adapter)) seen.fired.push_back(t.fired);
    seen.replayed = lab.host().ReplayedFirings() - replayed_before;
    seen.violations = cell.Violations();
    return seen;
}

TEST(IdleReplayLabTest, APolledAdapterDoesTheSameWithReplayAsWithout) {
    const Seen plain = RunPolledCell("off");
    const Seen replayed = RunPolledCell("on");
    EXPECT_EQ(plain.violations, 0u);
    EXPECT_EQ(replayed.violations, 0u);
    EXPECT_EQ(plain.replayed, 0u);
    // Some 4.5 virtual seconds of fifty poll timers: most firings find nothing.
    EXPECT_GT(replayed.replayed, 150'000u);
    EXPECT_EQ(plain.fired, replayed.fired);
    EXPECT_EQ(plain.indications, replayed.indications);
    EXPECT_EQ(plain.at_access_point, replayed.at_access_point);
    ASSERT_EQ(plain.accesses.size(), replayed.accesses.size());
    for (std::size_t i = 0; i < plain.accesses.size(); ++i) {
        ASSERT_EQ(plain.accesses[i], replayed.accesses[i]) << "register access " << i << " of " << plain.accesses.size();
    }
}

}  // namespace
