// `mirelsim console` as its user meets it: scripts and their files, the
// first failure named by its line and ending the script, JSON answers,
// standard input from a pipe and from a person, several stations, registry
// changes reaching the driver, and a controller misused while a command runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab/console/console_main.h"
#include "lab/console/session.h"
#include "lab/files/text.h"

namespace {

namespace fs = std::filesystem;
using namespace lab::console;

// Holds one console run: the exit status ConsoleMain returned (-1 until it is set) and everything
// it wrote to its output and error streams.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Rewinds first because the stream was left at the end of what ConsoleMain wrote, then reads it
// byte by byte to EOF; it closes `f`, so the caller must not touch the stream afterwards.
std::string Slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    std::fclose(f);
    return s;
}

// Runs `mirelsim console WORDS` with `input` on its standard input.
Outcome Console(std::vector<std::string> words, const std::string& input = "", bool interactive = false) {
    // Runs ConsoleMain in-process on three temporary files; `in` is closed here, and `out` and
    // `err` are closed by Slurp.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fputs(input.c_str(), in);
    // Without the rewind ConsoleMain would start reading at the end of what was just written and
    // see no input at all.
    std::rewind(in);
    Outcome o;
    // The tests below show 0 when every command held, 1 when a command failed while running, and 2
    // when the command line or the script was refused before anything ran.
    o.status = ConsoleMain(words, in, out, err, interactive);
    std::fclose(in);
    o.out = Slurp(out);
    o.err = Slurp(err);
    return o;
}

// A plain substring test; every check on console output in this file goes through it.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConsoleTest : public ::testing::Test {
  protected:
    // Each test gets its own directory named after the test, and remove_all first clears whatever
    // an earlier run left there, so that Write always starts from an empty directory.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("console_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Overwrites any file of the same name, which lets a test change a script in place and run the
    // same path again.
    std::string Write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(ConsoleTest, AFailedExpectationNamesItsLineAndEndsTheScript) {
    std::string script = Write("fail.mirel",
                               "# a comment, then a blank line\n"
                               "\n"
                               "wait connected 5s\n"
                               "query OID_GEN_LINK_SPEED\n"
                               "expect value == 1\n"
                               "echo never reached\n");
    // Every run in this test passes the same seed, so the rerun below meets the same air.
    Outcome o = Console({script, "--seed", "3"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "line 5: expect value == 1: got 110000")) << o.err;
    EXPECT_TRUE(Has(o.out, "FAILED: line 5: expect value == 1: got 110000")) << o.out;
    EXPECT_FALSE(Has(o.out, "never reached")) << "the script ends at its first failure";
    // The adapter is still halted and checked on the way out.
    EXPECT_TRUE(Has(o.out, "MiniportHalt on station 0; no rule broken")) << o.out;

    // The same script with the expectation that holds runs to its end.
    Write("fail.mirel", "wait connected 5s\nquery OID_GEN_LINK_SPEED\nexpect value == 110000\necho reached\n");
    // `script` still names the file, which Write has just rewritten with an expectation that
    // holds.
    o = Console({script, "--seed", "3"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "reached"));
}

TEST_F(ConsoleTest, AScriptWithMistakesIsRefusedWholeAndNothingRuns) {
    std::string script = Write("bad.mirel",
                               "wait connected 5s\n"
                               "qeury OID_GEN_LINK_SPEED\n"
                               "ping 3\n"
                               "vanish nowhere\n");
    Outcome o = Console({script});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(Has(o.err, "line 2: unknown command 'qeury' (did you mean 'query'?)")) << o.err;
    EXPECT_TRUE(Has(o.err, "line 4: no network named 'nowhere' on the air")) << o.err;
    EXPECT_EQ(o.out, "") << "nothing runs";

    // Each bad command line must be refused with status 2 and its own message on the error stream.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"a.mirel", "b.mirel"}, "one script at most"},
        {{"--seed", "x"}, "option --seed takes a decimal number"},
        {{"--json=1"}, "option --json takes no value"},
        {{(dir_ / "missing.mirel").string()}, "cannot read the script"},
        {{"--air", (dir_ / "missing.air").string()}, "missing.air: cannot read the file"},
    };
    for (const Case& c : cases) {
        o = Console(c.words);
        EXPECT_EQ(o.status, 2) << c.error;
        EXPECT_TRUE(Has(o.err, c.error)) << o.err;
    }
    // A bad air file beside the script: its line is named, nothing runs.
    Write("bad.mirel", "link\n");
    Write("bad.air", "[network x]\nssid = \"x\"\nbssid = 02:00:00:00:00:01\nchannel = 15\nip = 10.0.0.1\n");
    o = Console({script});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(Has(o.err, "bad.air: line 4: 'channel' takes 1 .. 14, got '15'")) << o.err;
    EXPECT_EQ(o.out, "");
}

// X.mirel runs on X.air and X.registry, and finds the files it names beside
// itself, wherever it is run from.
TEST_F(ConsoleTest, AScriptFindsItsAirRegistryAndFilesBesideIt) {
    Write("solo.air",
          "[network solo]\nssid = \"mirel-solo\"\nbssid = 02:00:5E:60:00:01\nchannel = 4\nip = 10.9.0.1\n"
          "[network decoy]\nssid = \"mirel-decoy\"\nbssid = 02:00:5E:60:00:02\nchannel = 5\nsignal = -30\nip = 10.8.0.1\n");
    Write("solo.registry", "IoBaseAddress = 300\nInterruptNumber = 10\nESSID = \"mirel-solo\"\n");
    Write("second.registry", "IoBaseAddress = 300\nInterruptNumber = 10\nESSID = \"mirel-decoy\"\n");
    std::string script = Write("solo.mirel",
                               "wait connected to solo 5s\n"
                               "link\n"
                               "expect field channel == 4\n"
                               "ping 2\n"
                               "expect ping loss 0%\n"
                               "station add second.registry\n"
                               "wait connected to decoy 5s\n");
    // `station add second.registry` names a file relative to the script, which must be found
    // beside it.
    Outcome o = Console({script, "--seed", "5"});
    EXPECT_EQ(o.status, 0) << o.err << o.out;
    EXPECT_TRUE(Has(o.out, "air (" + (dir_ / "solo.air").string() + "): 2 networks")) << o.out;

    // Named on the command line, other files win.
    std::string other = Write("other.registry", "IoBaseAddress = 300\nInterruptNumber = 10\nESSID = \"mirel-decoy\"\n");
    o = Console({script, "--registry", other, "--seed", "5"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "line 1: wait connected to solo (02:00:5E:60:00:01): still connected to 02:00:5E:60:00:02"))
        << o.err;
}

TEST_F(ConsoleTest, JsonGivesOneObjectAnAnswerAndNamesTheFailure) {
    std::string script = Write("json.mirel",
                               "wait connected 5s\n"
                               "query OID_802_11_SSID\n"
                               "expect value == \"mirel-open\"\n"
                               "set OID_GEN_CURRENT_LOOKAHEAD 1509\n"
                               "expect status NDIS_STATUS_SUCCESS\n");
    Outcome o = Console({script, "--json", "--seed", "2"});
    EXPECT_EQ(o.status, 1);
    std::vector<std::string_view> lines = lab::SplitLines(o.out);
    ASSERT_FALSE(lines.empty());
    int answers = 0;
    for (std::string_view line : lines) {
        if (line.empty()) continue;
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        if (Has(std::string(line), "\"line\":") && !Has(std::string(line), "\"line\":0")) ++answers;
    }
    EXPECT_EQ(answers, 5) << "one object for each command run";
    EXPECT_TRUE(Has(o.out, "\"line\":2,\"station\":0,")) << o.out;
    // The expected raw bytes are checked only as a prefix of the raw field.
    EXPECT_TRUE(Has(o.out, "\"value\":{\"raw\":\"0A0000006D6972656C2D6F70656E")) << "the SSID decoded";
    EXPECT_TRUE(Has(o.out, "\"status\":\"NDIS_STATUS_INVALID_LENGTH\"")) << o.out;
    EXPECT_TRUE(Has(o.out,
                    "\"ok\":false,\"result\":{\"expect\":\"status NDIS_STATUS_SUCCESS\",\"holds\":false,"
                    "\"got\":\"NDIS_STATUS_INVALID_LENGTH\"},\"error\":\"line 5: expect status NDIS_STATUS_SUCCESS: "
                    "got NDIS_STATUS_INVALID_LENGTH\"}"))
        << o.out;
    EXPECT_TRUE(Has(o.out, "{\"kind\":\"end\"")) << o.out;
    EXPECT_FALSE(Has(o.out, "FAILED")) << "no human text in JSON";
}

TEST_F(ConsoleTest, StandardInputFromAPipeEndsAtTheFirstFailureFromAPersonItGoesOn) {
    const std::string input =
        "wait connected 5s\n"
        "frobnicate\n"
        "query OID_GEN_LINK_SPEED\n"
        "expect value == 1\n"
        "echo still here\n"
        "quit\n"
        "echo after quit\n";
    Outcome piped = Console({"--seed", "4"}, input, false);
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(Has(piped.err, "line 2: unknown command 'frobnicate'")) << piped.err;
    EXPECT_FALSE(Has(piped.out, "OID_GEN_LINK_SPEED")) << "nothing after the mistake runs";

    Outcome person = Console({"--seed", "4"}, input, true);
    EXPECT_EQ(person.status, 0) << person.err;
    // The prompt shows the current station and the simulated time.
    EXPECT_TRUE(Has(person.out, "\nmirel @0 t=0.001305s> ")) << "a prompt";
    EXPECT_TRUE(Has(person.out, "line 2: unknown command 'frobnicate'")) << person.out;
    EXPECT_TRUE(Has(person.out, "FAILED: line 4: expect value == 1: got 110000")) << person.out;
    EXPECT_TRUE(Has(person.out, "still here"));
    EXPECT_FALSE(Has(person.out, "after quit"));
    EXPECT_FALSE(Has(person.out, "line 1 mirel @0")) << "a person's commands are not echoed";
}

TEST_F(ConsoleTest, CommandsReachTheStationTheyName) {
    std::string second = Write("second.registry",
                               "IoBaseAddress = 300\nInterruptNumber = 10\nNetworkAddress = 02:11:22:33:44:55\n");
    const std::string input =
        "@1 query OID_802_3_CURRENT_ADDRESS\n"
        "station add " + second + "\n"
        "query OID_802_3_CURRENT_ADDRESS\n"
        "expect value == \"02:11:22:33:44:55\"\n"
        "@0 query OID_802_3_CURRENT_ADDRESS\n"
        "expect value == \"02:4D:52:1A:2B:3C\"\n"
        "station 0\n"
        "query OID_802_3_CURRENT_ADDRESS\n"
        "expect value == \"02:4D:52:1A:2B:3C\"\n"
        "@1 halt\n"
        "@1 link\n"
        "station\n"
        "expect field stations.1.running == false\n"
        "expect field stations.0.running == true\n";
    Outcome o = Console({"--seed", "6"}, input, true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "FAILED: line 1: there is no station 1 (station add makes one)")) << o.out;
    EXPECT_TRUE(Has(o.out, "FAILED: line 11: station 1's adapter is not running (init starts it)")) << o.out;
    // Apart from those two, every command held.
    std::size_t failures = 0;
    // Counts every FAILED occurrence in the output, so any third failure, anywhere, breaks the
    // check.
    for (std::size_t at = o.out.find("FAILED"); at != std::string::npos; at = o.out.find("FAILED", at + 1)) ++failures;
    EXPECT_EQ(failures, 2u) << o.out;
}

// A registry change reaches the driver at the next init: the station joins
// the ad-hoc cell of the default air instead of the open network.
TEST_F(ConsoleTest, RegistryChangesReachTheDriverAtTheNextInit) {
    std::string script = Write("registry.mirel",
                               "wait connected to open-lab 5s\n"
                               "registry NetworkMode 0\n"
                               "registry ESSID \"mirel-adhoc\"\n"
                               "registry remove InterruptNumber\n"
                               "registry\n"
                               "expect field keywords.ESSID == \"mirel-adhoc\"\n"
                               "halt\n"
                               "query OID_GEN_LINK_SPEED\n");
    Outcome o = Console({script, "--seed", "7"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "line 8: station 0's adapter is not running (init starts it)")) << o.err;

    // This time the registry is changed between halt and init, so the new ESSID and network mode
    // take effect and the station joins the ad-hoc cell.
    Write("registry.mirel",
          "wait connected to open-lab 5s\n"
          "halt\n"
          "registry NetworkMode 0\n"
          "registry ESSID \"mirel-adhoc\"\n"
          "init\n"
          "expect status NDIS_STATUS_SUCCESS\n"
          "wait connected to adhoc-lab 5s\n"
          "ping 2\n"
          "expect ping loss 0%\n"
          "peer adhoc-lab\n"
          "expect field echoes_answered == 2\n");
    o = Console({script, "--seed", "7"});
    EXPECT_EQ(o.status, 0) << o.err << o.out;
}

TEST_F(ConsoleTest, AControllerMisusedWhileACommandRunsFailsThatCommand) {
    // Drives a Session directly instead of ConsoleMain, so the test can reach the card between
    // commands.
    SessionOptions options;
    options.air = lab::DefaultAir();
    options.registry.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10");
    std::FILE* out = std::tmpfile();
    Session session(options, out);
    // Start returns an empty string when it succeeds.
    ASSERT_EQ(session.Start(), "");
    std::string failure;
    lab::console::LineParse run = ParseLine("run 10ms", 7);
    ASSERT_TRUE(run.command.has_value());
    EXPECT_TRUE(session.Execute(*run.command, &failure)) << failure;
    // A write to port 1 breaks the register protocol; the next command fails because of it, and
    // the one after succeeds, so each misuse fails one command only.
    session.lab().station(0).card().WritePort(1, 0);  // an odd port: the register protocol misused
    EXPECT_FALSE(session.Execute(*run.command, &failure));
    EXPECT_TRUE(Has(failure, "line 7: station 0's controller saw its register protocol misused:")) << failure;
    EXPECT_TRUE(session.Execute(*run.command, &failure)) << "told once: " << failure;
    lab::console::LineParse clean = ParseLine("expect clean", 8);
    // The misuse is still on record: `expect clean` fails, and Finish fails too.
    EXPECT_FALSE(session.Execute(*clean.command, &failure));
    EXPECT_TRUE(Has(failure, "line 8: expect clean: got station 0: controller protocol error:")) << failure;
    EXPECT_FALSE(session.Finish(&failure)) << "the end counts it too";
    std::fclose(out);
}

// FieldAt follows a dotted path: numeric parts index arrays, `length` gives an array's size, and a
// missing key, an index past the end, or a step into a scalar gives no value.
TEST(FieldTest, PathsWalkObjectsAndArrays) {
    lab::json::Value v;
    lab::json::Value list = lab::json::Value::MakeArray();
    list.Push(lab::json::Value().Set("x", 1));
    list.Push(lab::json::Value().Set("x", "t"));
    v.Set("a", lab::json::Value().Set("list", list)).Set("b", true).Set("n", -65);
    struct Case {
        const char* path;
        const char* serialized;  // nullptr: no such field
    } cases[] = {
        {"a.list.length", "2"}, {"a.list.0.x", "1"},   {"a.list.1.x", "\"t\""}, {"a.list.2", nullptr},
        {"a.list.x", nullptr},  {"a.missing", nullptr}, {"b", "true"},          {"n", "-65"},
        {"b.c", nullptr},       {"a.list.length.x", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<lab::json::Value> f = FieldAt(v, c.path);
        if (c.serialized == nullptr) {
            EXPECT_FALSE(f.has_value()) << c.path;
        } else {
            ASSERT_TRUE(f.has_value()) << c.path;
            EXPECT_EQ(f->Serialize(), c.serialized) << c.path;
        }
    }
    // AsInteger turns true into 1.
    EXPECT_EQ(FieldAt(v, "b")->AsInteger(), 1);
}

}  // namespace
