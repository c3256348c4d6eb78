// The access trace keeps the most recent accesses in the order they were
// made, whatever the ring's position, and reads like the sequence the
// register-level tests cut their marks from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "card/access_trace.h"

namespace {

std::vector<std::uint16_t> Values(const card::AccessTrace& trace) {
    std::vector<std::uint16_t> out;
    for (const card::PortAccess& a : trace) out.push_back(a.value);
    return out;
}

card::PortAccess Access(std::uint16_t value) { return card::PortAccess{value, false, 0x30, value}; }

TEST(AccessTrace, KeepsTheMostRecentInOrder) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::uint16_t recorded;  // accesses 1..recorded
        std::vector<std::uint16_t> kept;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"below the limit", 4, 3, {1, 2, 3}, 0},
        {"exactly full", 4, 4, {1, 2, 3, 4}, 0},
        {"wrapped once, part way", 4, 6, {3, 4, 5, 6}, 2},
        {"wrapped to its start", 4, 8, {5, 6, 7, 8}, 4},
        {"wrapped many times", 3, 10, {8, 9, 10}, 7},
        {"limit of one", 1, 5, {5}, 4},
        {"limit of none", 0, 3, {}, 3},
    };
    for (const Case& c : cases) {
        card::AccessTrace trace(c.limit);
        for (std::uint16_t v = 1; v <= c.recorded; ++v) trace.Record(Access(v));
        EXPECT_EQ(Values(trace), c.kept) << c.name;
        EXPECT_EQ(trace.Dropped(), c.dropped) << c.name;
        ASSERT_EQ(trace.size(), c.kept.size()) << c.name;
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(trace[i].value, c.kept[i]) << c.name << " [" << i << "]";
        if (!c.kept.empty()) {
            EXPECT_EQ(trace.front().value, c.kept.front()) << c.name;
            EXPECT_EQ(trace.back().value, c.kept.back()) << c.name;
        }
    }
}

// Limits beyond the array's first room: it grows in steps up to the limit
// and no further, then wraps; a clear empties it without forgetting what
// was dropped.
TEST(AccessTrace, GrowsToItsLimitThenWrapsAndAClearKeepsTheDroppedCount) {
    struct Case {
        std::size_t limit;
        std::uint16_t recorded;
    };
    const Case cases[] = {{5000, 2100}, {1024, 1025}, {3000, 5000}, {3000, 9001}};
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", recorded " + std::to_string(c.recorded));
        card::AccessTrace trace(c.limit);
        for (std::uint32_t v = 1; v <= c.recorded; ++v) trace.Record(Access(static_cast<std::uint16_t>(v)));
        const std::size_t kept = std::min<std::size_t>(c.limit, c.recorded);
        const std::uint64_t dropped = c.recorded - kept;
        std::vector<std::uint16_t> expected;
        for (std::size_t v = c.recorded - kept + 1; v <= c.recorded; ++v) expected.push_back(static_cast<std::uint16_t>(v));
        EXPECT_EQ(Values(trace), expected);
        EXPECT_EQ(trace.Dropped(), dropped);
        trace.clear();
        EXPECT_TRUE(trace.empty());
        EXPECT_EQ(trace.Dropped(), dropped);
        trace.Record(Access(1));
        trace.Record(Access(2));
        EXPECT_EQ(Values(trace), (std::vector<std::uint16_t>{1, 2}));
        EXPECT_EQ(trace.Dropped(), dropped);
    }
}

// A mark taken as the size, and the accesses since it cut as the tests cut
// them (begin() + mark to end()), across the ring's wrap.
TEST(AccessTrace, AMarkCutsTheAccessesSinceItAcrossTheWrap) {
    card::AccessTrace trace(5);
    for (std::uint16_t v = 1; v <= 7; ++v) trace.Record(Access(v));  // 3..7 kept, oldest at slot 2
    const std::size_t mark = 2;
    std::vector<card::PortAccess> since(trace.begin() + static_cast<std::ptrdiff_t>(mark), trace.end());
    ASSERT_EQ(since.size(), 3u);
    EXPECT_EQ(since[0].value, 5);
    EXPECT_EQ(since[2].value, 7);
    EXPECT_EQ(trace.end() - trace.begin(), 5);
}

// A new limit keeps the most recent accesses at once, and recording goes on
// in order after it, smaller or larger.
TEST(AccessTrace, ANewLimitKeepsTheMostRecent) {
    card::AccessTrace trace(4);
    for (std::uint16_t v = 1; v <= 6; ++v) trace.Record(Access(v));  // 3 4 5 6, wrapped
    trace.SetLimit(2);
    EXPECT_EQ(Values(trace), (std::vector<std::uint16_t>{5, 6}));
    EXPECT_EQ(trace.Dropped(), 4u);
    trace.SetLimit(4);
    for (std::uint16_t v = 7; v <= 9; ++v) trace.Record(Access(v));
    EXPECT_EQ(Values(trace), (std::vector<std::uint16_t>{6, 7, 8, 9}));
    trace.clear();
    EXPECT_TRUE(trace.empty());
    trace.Record(Access(10));
    EXPECT_EQ(Values(trace), (std::vector<std::uint16_t>{10}));
}

}  // namespace
