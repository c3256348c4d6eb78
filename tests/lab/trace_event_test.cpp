// The timeline: a JSON parser reads every event back as it was given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "lab/trace/json.h"
#include "lab/trace/trace_event.h"

namespace {

namespace fs = std::filesystem;
using lab::trace::Scope;
using lab::trace::TraceWriter;

// Writes timelines with TraceWriter and checks them in three ways. Every event kind is written to
// a file, loaded by python3's json module and compared line by line with sorted-key JSON. Slice
// bookkeeping and Close are checked on an in-memory stream. lab::json's Quote and Value are
// checked for escaping and compact output. TempPath adds the process id to each name; Output keeps
// a command's output only when it exits with status zero; ParsedByPython writes a short script,
// runs it on the timeline and removes it.
std::string TempPath(const std::string& name) {
    return (fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

std::optional<std::string> Output(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// Loads a timeline with python3's json module and prints each event on one
// line, keys sorted, non-ASCII escaped; fails on anything that is not JSON.
std::optional<std::string> ParsedByPython(const std::string& path) {
    std::string script = TempPath("trace-check.py");
    std::ofstream(script) << "import json, sys\n"
                             "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             "assert set(doc) == {'traceEvents', 'displayTimeUnit'}, doc.keys()\n"
                             "print(doc['displayTimeUnit'])\n"
                             "for e in doc['traceEvents']:\n"
                             "    print(json.dumps(e, sort_keys=True))\n";
    auto out = Output("python3 " + script + " " + path + " 2>&1");
    fs::remove(script);
    return out;
}

TEST(TraceEventTest, EveryKindOfEventParsesBackAsGiven) {
    // The test fails rather than being skipped when python3 is not on the path.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) FAIL() << "python3 is needed to check the timeline";
    std::string path = TempPath("timeline.json");
    {
        // The writer lives in its own block, so it is destroyed before python3 reads the file.
        // Close must still return an empty error first. "ns" becomes displayTimeUnit, which the
        // script prints as its first line.
        TraceWriter w(path, "ns");
        ASSERT_EQ(w.Error(), "");
        w.ProcessName(1, "adapter 0 \"lab\"");
        w.ProcessSortIndex(1, 2);
        w.ThreadName(1, 3, "DPC");
        w.ThreadSortIndex(1, 3, -1);
        // Complete writes a single "X" event starting at ts 1200 with dur 3, carrying both a
        // string and an integer argument.
        w.Complete(1, 2, "MiniportISR", "isr", 1200, 3, {{"events", "0x0001"}, {"claimed", 1}});
        w.Begin(1, 4, "Lock", "lock", 1300);
        w.Instant(1, 3, "media connect", "link", 1350, Scope::kProcess, {{"ssid", "a\"b\\c\nd\te\x01"}});
        // End returns true because a Begin is open on pid 1, tid 4. Its "E" event carries only
        // pid, tid, ts and args, with no name or category.
        EXPECT_TRUE(w.End(1, 4, 1400, {{"held_us", 100}}));
        w.Counter(2, "air", 1500, {{"frames", 3}, {"signal", -45.5}});
        w.Instant(0, 0, "caf\xC3\xA9 \xFF\xFE", "air", 1600, Scope::kGlobal);
        // NaN has no JSON form, so the argument must come back as null.
        w.Instant(0, 0, "nan", "air", 1700, Scope::kThread, {{"v", std::nan("")}});
        // The count of 11 includes the four metadata events and the End.
        EXPECT_EQ(w.EventsWritten(), 11u);
        ASSERT_EQ(w.Close(), "");
    }
    auto parsed = ParsedByPython(path);
    ASSERT_TRUE(parsed) << "python3 could not load " << path;
    // Metadata for a process alone carries tid 0. The "s" field of an instant is "p", "g" or "t"
    // for process, global and thread scope.
    EXPECT_EQ(*parsed,
              "ns\n"
              R"({"args": {"name": "adapter 0 \"lab\""}, "name": "process_name", "ph": "M", "pid": 1, "tid": 0})" "\n"
              R"({"args": {"sort_index": 2}, "name": "process_sort_index", "ph": "M", "pid": 1, "tid": 0})" "\n"
              R"({"args": {"name": "DPC"}, "name": "thread_name", "ph": "M", "pid": 1, "tid": 3})" "\n"
              R"({"args": {"sort_index": -1}, "name": "thread_sort_index", "ph": "M", "pid": 1, "tid": 3})" "\n"
              R"({"args": {"claimed": 1, "events": "0x0001"}, "cat": "isr", "dur": 3, "name": "MiniportISR", "ph": "X", "pid": 1, "tid": 2, "ts": 1200})" "\n"
              R"({"cat": "lock", "name": "Lock", "ph": "B", "pid": 1, "tid": 4, "ts": 1300})" "\n"
              R"({"args": {"ssid": "a\"b\\c\nd\te\u0001"}, "cat": "link", "name": "media connect", "ph": "i", "pid": 1, "s": "p", "tid": 3, "ts": 1350})" "\n"
              R"({"args": {"held_us": 100}, "ph": "E", "pid": 1, "tid": 4, "ts": 1400})" "\n"
              R"({"args": {"frames": 3, "signal": -45.5}, "name": "air", "ph": "C", "pid": 2, "tid": 0, "ts": 1500})" "\n"
              R"({"cat": "air", "name": "caf\u00e9 \u00ff\u00fe", "ph": "i", "pid": 0, "s": "g", "tid": 0, "ts": 1600})" "\n"
              R"({"args": {"v": null}, "cat": "air", "name": "nan", "ph": "i", "pid": 0, "s": "t", "tid": 0, "ts": 1700})" "\n");
    fs::remove(path);
}

TEST(TraceEventTest, SlicesEndOnlyWhereTheyBeganAndCloseEndsTheRest) {
    std::ostringstream out;
    TraceWriter w(out);
    // End with no Begin open on that pid and tid returns false and writes nothing.
    EXPECT_FALSE(w.End(1, 1, 10));  // nothing open
    w.Begin(1, 1, "outer", "x", 10);
    w.Begin(1, 1, "inner", "x", 20);
    w.Begin(1, 2, "other", "x", 30);
    EXPECT_FALSE(w.End(1, 3, 40));  // another thread
    // Ends one of the two slices open on tid 1, leaving that tid's other slice and the one on tid
    // 2 open.
    EXPECT_TRUE(w.End(1, 1, 50));
    EXPECT_EQ(w.OpenSlices(), 2u);
    w.Complete(1, 5, "late", "x", 90, 10);
    // Close ends each slice still open at the latest time written. That time is the Complete's
    // end, 90 + 10 = 100, not its start at 90.
    EXPECT_EQ(w.Close(), "");
    EXPECT_EQ(w.OpenSlices(), 0u);
    std::string text = out.str();
    // The open slices end at the latest time written (90 + 10).
    EXPECT_NE(text.find(R"({"ph":"E","pid":1,"tid":1,"ts":100})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"ph":"E","pid":1,"tid":2,"ts":100})"), std::string::npos) << text;
    // The refused End on tid 3 left no event in the output.
    EXPECT_EQ(text.find(R"("tid":3)"), std::string::npos) << text;
    // The closing bracket and brace sit on their own line after the last event.
    EXPECT_EQ(text.substr(text.size() - 4), "\n]}\n");
    // Nothing is written after Close.
    w.Instant(1, 1, "after", "x", 200);
    EXPECT_EQ(out.str(), text);
}

TEST(TraceEventTest, AnEmptyTimelineIsStillAFile) {
    std::ostringstream out;
    {
        TraceWriter w(out);
    }
    // Even with no events the output is a whole JSON document, and a writer on a stream uses "ms"
    // as its display time unit.
    EXPECT_EQ(out.str(), "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n]}\n");
    // An unopenable path is reported by Error straight away, and Close returns the same message.
    TraceWriter bad("/nonexistent-directory/timeline.json");
    EXPECT_EQ(bad.Error(), "cannot open /nonexistent-directory/timeline.json for writing");
    EXPECT_EQ(bad.Close(), "cannot open /nonexistent-directory/timeline.json for writing");
}

TEST(JsonTest, TextIsQuotedSoThatAnyParserReadsIt) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("\0\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\xC3\xA9", "\"\xC3\xA9\""},                      // é passes as UTF-8
        {"\xE2\x82\xAC\xF0\x9F\x93\xA1", "\"\xE2\x82\xAC\xF0\x9F\x93\xA1\""},  // 3- and 4-byte forms
        {"\xC3", R"("\u00c3")"},                            // cut short
        {"\xC0\xAF", R"("\u00c0\u00af")"},                  // overlong
        {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},        // a surrogate
        {"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // past U+10FFFF
        {"\xE2\x82", R"("\u00e2\u0082")"},
    };
    for (const Case& c : cases) EXPECT_EQ(lab::json::Quote(c.in), c.out) << c.out;
}

TEST(JsonTest, ValuesSerializeCompactly) {
    lab::json::Value v;
    // 4294967295 must print unsigned rather than wrapping, and infinity, like NaN, becomes null.
    v.Set("n", -5).Set("u", 4294967295u).Set("d", 0.5).Set("inf", std::numeric_limits<double>::infinity()).Set("t", true).Set("s", "x");
    lab::json::Value list = lab::json::Value::MakeArray();
    list.Push(lab::json::Value()).Push(lab::json::Value::MakeObject());
    v.Set("list", list);
    // Keys keep the order they were set in, and no whitespace appears between tokens.
    EXPECT_EQ(v.Serialize(), R"({"n":-5,"u":4294967295,"d":0.5,"inf":null,"t":true,"s":"x","list":[null,{}]})");
    ASSERT_NE(v.Get("s"), nullptr);
    EXPECT_EQ(*v.Get("s")->AsString(), "x");
    // Get returns nullptr for a key that was never set.
    EXPECT_EQ(v.Get("missing"), nullptr);
}

}  // namespace
