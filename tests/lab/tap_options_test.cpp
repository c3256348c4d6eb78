// `mirelsim tap`'s command line: read, or refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/tap/tap_options.h"

namespace {

// Feeds each command line in the table to ParseTapOptions. An accepted line must give an empty
// error, and a refused one must give an error that contains the expected fragment. The test then
// checks the defaults from an empty line and every field read from the full line in the second
// case.
TEST(TapOptionsTest, TheCommandLineIsReadOrRefusedWithAReason) {
    struct Case {
        std::vector<std::string> words;
        std::string error;  // "" : accepted
    };
    // Options are given both as "--opt value" and as "--opt=value". A name such as "mirel%d" is
    // accepted as it stands, while 16 characters, a slash, a space or ".." are refused.
    const Case cases[] = {
        {{}, ""},
        {{"--name", "mirel3", "--air=a.txt", "--registry", "r.txt", "--network", "wep-lab", "--polled", "--pcap",
          "x.pcap", "--trace=t.json"},
         ""},
        {{"--name", "mirel%d"}, ""},
        {{"--nam", "x"}, "did you mean '--name'"},
        {{"--name"}, "option --name needs an interface name"},
        {{"--name="}, "option --name needs an interface name"},
        {{"--name", "a-name-of-16-chr"}, "too long (15 characters at most)"},
        {{"--name", "a/b"}, "a character interfaces cannot have"},
        {{"--name", "a b"}, "a character interfaces cannot have"},
        {{"--name", ".."}, "cannot name an interface"},
        {{"--network"}, "option --network needs a network name"},
        {{"--polled=1"}, "option --polled takes no value"},
        {{"--inject", "x.pcap"}, "unknown option '--inject' for tap"},
        {{"mirel0"}, "unexpected argument 'mirel0'"},
    };
    for (const Case& c : cases) {
        mirelsim::ParsedTapOptions p = mirelsim::ParseTapOptions(c.words);
        if (c.error.empty()) {
            EXPECT_EQ(p.error, "") << ::testing::PrintToString(c.words);
        } else {
            // Only a fragment is matched, so the full message may carry more text around it.
            EXPECT_NE(p.error.find(c.error), std::string::npos) << "got: " << p.error;
        }
    }
    // An empty command line gives the interface name "mirel0", with no network, pcap or trace, and
    // no polling.
    mirelsim::TapOptions d = mirelsim::ParseTapOptions({}).options;
    EXPECT_EQ(d.name, "mirel0");
    EXPECT_TRUE(d.network.empty() && d.pcap.empty() && d.trace.empty() && !d.polled);
    // cases[1] sets every option, so each parsed field can be checked against the words given
    // there.
    mirelsim::TapOptions o = mirelsim::ParseTapOptions(cases[1].words).options;
    EXPECT_EQ(o.name, "mirel3");
    EXPECT_EQ(o.air_file, "a.txt");
    EXPECT_EQ(o.registry_file, "r.txt");
    EXPECT_EQ(o.network, "wep-lab");
    EXPECT_TRUE(o.polled);
    EXPECT_EQ(o.pcap, "x.pcap");
    EXPECT_EQ(o.trace, "t.json");
}

}  // namespace
