// mirelsim's default run, as a user meets it: the command line, bad files,
// the run itself, its exit status and the reproducibility its seed promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lab/files/air_file.h"
#include "lab/main/default_run.h"
#include "lab/main/options.h"

namespace {

namespace fs = std::filesystem;

// One command line and the text its refusal must contain. The text is searched for inside the
// parser's message, so a message may say more than this.
struct OptionCase {
    std::vector<std::string> words;
    std::string error;  // "" : accepted
};

TEST(RunOptionsTest, TheCommandLineIsReadOrRefusedWithAReason) {
    // The cases use both the "--opt value" and "--opt=value" forms. 18446744073709551616 is 2^64,
    // one past the largest 64-bit value, so a seed that overflows must be refused like a malformed
    // one.
    const OptionCase cases[] = {
        {{}, ""},
        {{"--registry", "r.txt", "--air=a.txt", "--polled", "--seed", "42", "--pcap", "x.pcap", "--trace", "t.json",
          "--indications", "i.pcap", "--sent", "s.pcap", "--inject", "in.pcap", "--out", "dir"},
         ""},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--pcapp", "x"}, "did you mean '--pcap'"},
        {{"--pcap"}, "option --pcap needs a file name"},
        {{"--pcap="}, "option --pcap needs a file name"},
        {{"--seed", "12x"}, "option --seed takes a decimal number"},
        {{"--seed", "-1"}, "option --seed takes a decimal number"},
        {{"--seed", "18446744073709551616"}, "option --seed takes a decimal number"},
        {{"--polled=yes"}, "option --polled takes no value"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    // Each case is parsed on its own, so one refusal cannot leak into the next.
    for (const OptionCase& c : cases) {
        mirelsim::ParsedRunOptions p = mirelsim::ParseRunOptions(c.words);
        if (c.error.empty()) {
            EXPECT_EQ(p.error, "") << c.words.size();
        } else {
            EXPECT_NE(p.error.find(c.error), std::string::npos) << "got: " << p.error;
        }
    }
    // The field checks read cases[1], the long accepted line, so reordering the table breaks them.
    mirelsim::RunOptions o = mirelsim::ParseRunOptions(cases[1].words).options;
    EXPECT_EQ(o.registry_file, "r.txt");
    EXPECT_EQ(o.air_file, "a.txt");
    EXPECT_TRUE(o.polled);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.pcap, "x.pcap");
    EXPECT_EQ(o.trace, "t.json");
    EXPECT_EQ(o.indications, "i.pcap");
    EXPECT_EQ(o.sent, "s.pcap");
    EXPECT_EQ(o.inject, "in.pcap");
    EXPECT_EQ(o.out_dir, "dir");
}

// Each test gets its own directory under gtest's temporary directory, named by process id and test
// name, so concurrent test processes do not share files.
class DefaultRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("mirelsim_test_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run with the same name are cleared, so the later checks that
        // no output directory exists start from an empty directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file is written in binary so that the raw capture bytes of the inject cases land
    // unchanged. The temporary stream closes at the end of the statement, so the file is complete
    // before the path is returned.
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Returns the whole file as bytes, or an empty string if it cannot be opened.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the default run; its exit status, with what it printed in `out`.
    int Run(mirelsim::RunOptions o, std::string* out = nullptr, std::string* err = nullptr) {
        // DefaultRun prints its report to a FILE*, so a temporary file collects it. Stderr is
        // captured only around the call itself.
        std::FILE* f = std::tmpfile();
        ::testing::internal::CaptureStderr();
        int status = mirelsim::DefaultRun(o, f);
        std::string e = ::testing::internal::GetCapturedStderr();
        // The stream sits at the end after DefaultRun writes, so it must be rewound before the
        // report can be read back.
        std::rewind(f);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        if (out != nullptr) *out = text;
        if (err != nullptr) *err = e;
        return status;
    }
    // Only the output directory and the seed are set. Every other option keeps its default, which
    // gives the default run.
    mirelsim::RunOptions Options(const std::string& out, std::uint64_t seed = 1) {
        mirelsim::RunOptions o;
        o.out_dir = (dir_ / out).string();
        o.seed = seed;
        return o;
    }
    fs::path dir_;
};

TEST_F(DefaultRunTest, PassesAndSaysWhereItsFilesAre) {
    std::string out;
    mirelsim::RunOptions o = Options("run");
    o.indications = (dir_ / "indications.pcap").string();
    ASSERT_EQ(Run(o, &out), 0) << out;
    // Each expected line is looked up separately, so a failure names the exact step that is
    // missing.
    for (const std::string& step : std::vector<std::string>{"MiniportInitialize: NDIS_STATUS_SUCCESS", "OID_802_11_BSSID_LIST: NDIS_STATUS_SUCCESS",
                             "OID_802_11_SSID \"mirel-open\": NDIS_STATUS_SUCCESS", "4 transmitted, 4 received, 0% loss",
                             "OID_802_11_ADD_WEP index=0 key=0102030405 transmit: NDIS_STATUS_SUCCESS",
                             "with host WEP", "OID_PRIV_SURVEY_START: NDIS_STATUS_SUCCESS", "OID_PRIV_COUNTERS",
                             "memory left 0 bytes", "no rule broken", "no protocol error",
                             "tshark -r " + o.out_dir + "/air.pcap -o wlan.enable_decryption:TRUE -o "
                             "'uat:80211_keys:\"wep\",\"0102030405\"'",
                             "The default run passed"}) {
        EXPECT_NE(out.find(step), std::string::npos) << "missing: " << step;
    }
    EXPECT_GT(fs::file_size(fs::path(o.out_dir) / "air.pcap"), 1000u);
    EXPECT_GT(fs::file_size(fs::path(o.out_dir) / "timeline.json"), 1000u);
    // A pcap file's global header is 24 bytes, so anything larger holds at least one record.
    EXPECT_GT(fs::file_size(o.indications), 24u) << "the pings' replies were indicated";
}

// Two runs with seed 77 and one with seed 78 go to separate directories so their files can be
// compared byte for byte.
TEST_F(DefaultRunTest, TheSameSeedRepeatsTheRunExactly) {
    ASSERT_EQ(Run(Options("a", 77)), 0);
    ASSERT_EQ(Run(Options("b", 77)), 0);
    ASSERT_EQ(Run(Options("c", 78)), 0);
    std::string a = Read((dir_ / "a" / "air.pcap").string()), b = Read((dir_ / "b" / "air.pcap").string());
    EXPECT_EQ(a, b);
    EXPECT_EQ(Read((dir_ / "a" / "timeline.json").string()), Read((dir_ / "b" / "timeline.json").string()));
    EXPECT_NE(a, Read((dir_ / "c" / "air.pcap").string())) << "another seed, other IVs and identifiers";
}

TEST_F(DefaultRunTest, AFailedStepFailsTheRun) {
    // The open network's access point turns every station away.
    std::string air = Write("air.txt",
                            "[network open-lab]\nssid = mirel-open\nbssid = 02:00:5E:10:00:01\nchannel = 1\n"
                            "ip = 192.168.77.1\nassociations = refuse\n");
    mirelsim::RunOptions o = Options("refused");
    o.air_file = air;
    std::string out;
    EXPECT_EQ(Run(o, &out), 1);
    EXPECT_NE(out.find("FAILED: no connection to \"mirel-open\""), std::string::npos) << out;
    EXPECT_NE(out.find("The default run FAILED"), std::string::npos);
    // The WEP step is skipped rather than failed, because this air holds only the open network.
    EXPECT_NE(out.find("skipped: the air has no WEP infrastructure network"), std::string::npos);
}

// Older firmware surveys by searching for any network and restarts the card
// when the survey ends; the run waits until the station is back.
TEST_F(DefaultRunTest, OlderFirmwareLeavesItsNetworkForTheSurveyAndComesBack) {
    // The default air is rebuilt with older firmware and written out through WriteAirFile, so the
    // run reads it back from a file like any user's air.
    lab::AirSetup setup = lab::DefaultAir();
    setup.card.firmware = lab::Firmware::kOlder;
    std::string air = Write("older.txt", lab::WriteAirFile(setup));
    mirelsim::RunOptions o = Options("older");
    o.air_file = air;
    std::string out;
    EXPECT_EQ(Run(o, &out), 0) << out;
    EXPECT_NE(out.find("back in the network after"), std::string::npos) << out;
    // The spacing inside the expected text is part of the report's layout and must match exactly.
    EXPECT_NE(out.find("OID_802_11_BSSID               02:00:5E:10:00:02"), std::string::npos) << out;
}

TEST_F(DefaultRunTest, ABadFileStopsTheRunBeforeAnythingRuns) {
    struct Case {
        const char* option;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"registry", "IoBaseAddress = 300\nESSD = x\n", "line 2: unknown keyword 'ESSD'"},
        {"registry", "Channel = 1x\n", "line 1: 'Channel' takes a decimal integer"},
        {"air", "[network a]\nssid = a\nbssid = 02:00:5E:10:00:01\nchannel = 15\nip = 10.0.0.1\n", "line 4:"},
        {"inject", "not a capture at all, but long enough to hold a header", "pcap"},
        {"inject", std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                       std::string("\xFF\xFF\x00\x00\x01\x00\x00\x00", 8),
         "link type"},
    };
    for (const Case& c : cases) {
        std::string file = Write(std::string("bad_") + c.option, c.text);
        mirelsim::RunOptions o = Options("never");
        // The case's option name decides which field receives the bad file.
        if (std::string(c.option) == "registry") o.registry_file = file;
        if (std::string(c.option) == "air") o.air_file = file;
        if (std::string(c.option) == "inject") o.inject = file;
        std::string out, err;
        EXPECT_EQ(Run(o, &out, &err), 2) << c.option;
        EXPECT_NE(err.find(file + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(out, "") << "nothing runs";
        // The fixture starts from an empty directory, so an existing "never" directory could only
        // come from this run.
        EXPECT_FALSE(fs::exists(o.out_dir)) << "no file is written";
    }
    // A registry file that does not exist also stops the run with status 2, before anything runs.
    mirelsim::RunOptions o = Options("never");
    o.registry_file = (dir_ / "missing.txt").string();
    std::string err;
    EXPECT_EQ(Run(o, nullptr, &err), 2);
    EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
}

}  // namespace
