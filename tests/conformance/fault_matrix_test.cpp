// The fault matrix: every failure the controller model can inject, on the
// commands and records the driver uses, struck in every phase of the
// adapter's life. For each cell the run records what the adapter did - the
// status of the request that ran into the fault, whether it kept running
// once the fault was gone, came back at the next restart, or (a failed start)
// at the next initialization - checks it against the rules, and writes the
// table of cells and outcomes to the build folder. Throughout, the verifier
// must stay clean and every packet must be completed exactly once.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/hw/hw.h"
#include "driver/oid/oid.h"
#include "tests/conformance/report.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

constexpr std::uint16_t kResultCode = 0x05;

enum class Kind { kNone, kBusy, kNoCompletion, kCommandResult, kRecordResult, kPathStuck, kNoAlloc, kRemoved, kSignature };

struct Fault {
    std::string name;
    Kind kind;
    std::uint16_t code = 0;  // command code, record identifier or path number
};

std::string Hex(unsigned v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

std::vector<Fault> Faults() {
    std::vector<Fault> f = {
        {"no fault (the control row)", Kind::kNone},
        {"busy never clears", Kind::kBusy},
        {"completion never comes", Kind::kNoCompletion},
        {"path 0 stuck busy", Kind::kPathStuck, 0},
        {"path 1 stuck busy", Kind::kPathStuck, 1},
        {"no buffer handed back", Kind::kNoAlloc},
        {"card removed", Kind::kRemoved},
        {"signature overwritten", Kind::kSignature},
    };
    const std::pair<const char*, std::uint16_t> commands[] = {
        {"CMD_INIT", CMD_INIT},       {"CMD_ENABLE", CMD_ENABLE},         {"CMD_DISABLE", CMD_DISABLE},
        {"CMD_ALLOCATE", CMD_ALLOCATE}, {"CMD_TRANSMIT", CMD_TRANSMIT},   {"CMD_INQUIRE", CMD_INQUIRE},
        {"CMD_ACCESS", CMD_ACCESS},   {"CMD_ACCESS_WRITE", CMD_ACCESS_WRITE}, {"CMD_MONITOR enter (0x0B38)", 0x0B38}, {"CMD_MONITOR leave (0x0F38)", 0x0F38},
    };
    for (const auto& [name, code] : commands) f.push_back({std::string(name) + " result " + Hex(kResultCode), Kind::kCommandResult, code});
    const std::pair<const char*, std::uint16_t> records[] = {
        {"RID_MAC_ADDRESS", RID_MAC_ADDRESS}, {"RID_NETWORK_MODE", RID_NETWORK_MODE},
        {"RID_DESIRED_SSID", RID_DESIRED_SSID}, {"RID_CHANNEL_MASK", RID_CHANNEL_MASK},
        {"RID_FD0D", RID_FD0D}, {"RID_CURRENT_SSID", RID_CURRENT_SSID}, {"RID_IDENTITY_FD20", RID_IDENTITY_FD20},
        {"RID_WEP_FLAGS", RID_WEP_FLAGS}, {"RID_SCAN_REQUEST", RID_SCAN_REQUEST},
    };
    for (const auto& [name, rid] : records) f.push_back({std::string(name) + " result " + Hex(kResultCode), Kind::kRecordResult, rid});
    return f;
}

enum class Phase { kInit, kRestart, kSsidSet, kSurvey, kDownload, kMonitor, kTraffic, kHalt, kShutdown };
const std::pair<Phase, const char*> kPhases[] = {
    {Phase::kInit, "initialization"}, {Phase::kRestart, "restart (OID_PRIV_RESTART)"},
    {Phase::kSsidSet, "restart (OID_802_11_SSID)"}, {Phase::kSurvey, "survey"},
    {Phase::kDownload, "firmware download"}, {Phase::kMonitor, "monitor mode"},
    {Phase::kTraffic, "traffic"}, {Phase::kHalt, "halt"}, {Phase::kShutdown, "shutdown"},
};

bool CommandsDead(const Fault& f) {
    return f.kind == Kind::kBusy || f.kind == Kind::kNoCompletion || f.kind == Kind::kRemoved;
}
bool CommandFails(const Fault& f, std::uint16_t code) {
    return CommandsDead(f) || (f.kind == Kind::kCommandResult && f.code == code);
}
// The transmit buffers cannot be had: the allocation fails or EV_ALLOC never comes.
bool NoBuffers(const Fault& f) { return CommandFails(f, CMD_ALLOCATE) || f.kind == Kind::kNoAlloc; }
// A card restart reports failure when its buffers or its port enable fail.
bool RestartFails(const Fault& f) { return NoBuffers(f) || CommandFails(f, CMD_ENABLE); }

std::string Status(NDIS_STATUS s) {
    switch (s) {
        case NDIS_STATUS_SUCCESS: return "SUCCESS";
        case NDIS_STATUS_FAILURE: return "FAILURE";
        default: return Hex(s);
    }
}

// What the rules say the request that ran into the fault answers. Halt,
// shutdown and traffic answer nothing: there the rules are the invariants.
std::string ExpectedAnswer(const Fault& f, Phase p) {
    switch (p) {
        case Phase::kInit:
            if (CommandFails(f, CMD_INIT)) return "fails init with FAILURE, log 0x8000138F";
            if (NoBuffers(f)) return "fails init with FAILURE, no log";
            return "init SUCCESS";
        case Phase::kRestart: return std::string("restart ") + (RestartFails(f) ? "FAILURE" : "SUCCESS");
        case Phase::kSsidSet: return "ssid set SUCCESS";  // the restart's result is not examined
        case Phase::kSurvey: return "survey start SUCCESS";
        case Phase::kDownload: return "download start SUCCESS";  // failures go to DownloadFailed
        case Phase::kMonitor: {
            // Entering: the command, and on its failure the restart's status is
            // not what is answered - the command's is. Leaving: the command's
            // failure, else the restart's.
            bool on_fails = CommandFails(f, 0x0B38);
            bool off_fails = CommandFails(f, 0x0F38) || RestartFails(f);
            return std::string("on ") + (on_fails ? "FAILURE" : "SUCCESS") + ", off " + (off_fails ? "FAILURE" : "SUCCESS");
        }
        case Phase::kTraffic: return "-";
        case Phase::kHalt: return "-";
        case Phase::kShutdown: return "-";
    }
    return "?";
}

class FaultMatrix : public World {
  public:
    std::uint16_t mask_after_download_ = 0xFFFF;

  protected:
    void Apply(const Fault& f) {
        card::Faults& faults = card_->faults();
        switch (f.kind) {
            case Kind::kNone: break;
            case Kind::kBusy: faults.command_busy_forever = true; break;
            case Kind::kNoCompletion: faults.no_cmd_event = true; break;
            case Kind::kCommandResult: faults.command_result[f.code] = kResultCode; break;
            case Kind::kRecordResult: faults.record_result[f.code] = kResultCode; break;
            case Kind::kPathStuck: faults.path_busy_forever[f.code] = true; break;
            case Kind::kNoAlloc: faults.no_alloc_event = true; break;
            case Kind::kRemoved: card_->Remove(); break;
            case Kind::kSignature: card_->PokeSwSupport0(0); break;
        }
    }
    host::Bytes Ulong(ULONG v) {
        host::Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }
    // Traffic both ways within a second: a frame reaches the access point and
    // is completed, and a frame from it reaches the protocol.
    bool TrafficFlows(air::AccessPoint& ap, std::uint8_t fill) {
        auto frame = FrameToAp(0x88B5, 200, fill);
        wifi::Ethernet in;
        in.destination = StationMac();
        in.source = ap.config().address;
        in.type = 0x88B5;
        in.payload.assign(120, fill);
        std::size_t before = ap.Received().size();
        host_->ClearIndications(adapter_);
        host::PacketId id = Send(frame);
        ap.SendEthernet(in);
        return lab_.RunUntil([&] {
            bool out = false;
            for (std::size_t i = before; i < ap.Received().size(); ++i) {
                out = out || wifi::BuildEthernet(ap.Received()[i]) == wifi::BuildEthernet(frame);
            }
            bool back = false;
            for (const auto& e : Indicated()) back = back || wifi::BuildEthernet(e) == wifi::BuildEthernet(in);
            return out && back && host_->Packet(id).completions == 1;
        }, 1'000'000);
    }
    bool Connected(sim::Micros limit) { return lab_.RunUntil([&] { return MediaConnected(); }, limit); }

    // Runs one cell; returns (answer, recovery).
    std::pair<std::string, std::string> Run(const Fault& f, Phase p) {
        Reset();
        registry_ = host::Registry{};
        registry_.SetText("IoBaseAddress", "300").SetText("InterruptNumber", std::to_string(mirel_test::kIrq));
        air::AccessPoint& ap = AddPeer({});
        registry_.SetText("ESSID", ap.config().ssid);
        std::string answer = "-", recovery;
        if (p == Phase::kInit) {
            Build();
            Apply(f);
            NDIS_STATUS s = Start();
            std::string log;
            for (const auto& e : host_->ErrorLog(adapter_)) log += (log.empty() ? "" : " ") + Hex(e.code);
            if (s == NDIS_STATUS_SUCCESS) {
                answer = "init SUCCESS";
            } else {
                answer = "fails init with " + Status(s) + ", " + (log.empty() ? "no log" : "log " + log);
                EXPECT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
            }
        } else {
            EXPECT_EQ(Start(), NDIS_STATUS_SUCCESS);
            EXPECT_TRUE(Connected(3'000'000));
            lab_.RunUntil([&] { return host_->OutstandingPackets(adapter_) == 0; }, 200'000);
            // Packets in flight when the fault strikes.
            Send(FrameToAp(0x88B5, 100, 1));
            Send(FrameToAp(0x88B5, 1400, 2));
            Apply(f);
            switch (p) {
                case Phase::kRestart:
                    answer = "restart " + Status(host_->Set(adapter_, OID_PRIV_RESTART, Ulong(0)).status);
                    break;
                case Phase::kSsidSet:
                    answer = "ssid set " + Status(host_->Set(adapter_, OID_802_11_SSID, host::Bytes(36, 0)).status);
                    break;
                case Phase::kSurvey:
                    answer = "survey start " + Status(host_->Query(adapter_, OID_PRIV_SURVEY_START, 4).status);
                    RunFor(2'500'000);
                    host_->Query(adapter_, OID_PRIV_SCAN_RESULTS, 4096);
                    host_->Query(adapter_, OID_PRIV_SURVEY_STOP, 4);
                    break;
                case Phase::kDownload:
                    answer = "download start " + Status(host_->Set(adapter_, OID_PRIV_DOWNLOAD_START, Ulong(0)).status);
                    host_->Set(adapter_, OID_PRIV_DOWNLOAD_FINISH, Ulong(0));
                    host_->Query(adapter_, OID_PRIV_DOWNLOAD_STATUS, 4);
                    RunFor(1'500'000);
                    // No controller event is serviced until the next restart.
                    mask_after_download_ = card_->InterruptMask();
                    break;
                case Phase::kMonitor:
                    answer = "on " + Status(host_->Set(adapter_, OID_PRIV_MONITOR_ON, Ulong(0)).status);
                    RunFor(200'000);
                    answer += ", off " + Status(host_->Set(adapter_, OID_PRIV_MONITOR_OFF, Ulong(0)).status);
                    break;
                case Phase::kTraffic: {
                    for (int i = 0; i < 3; ++i) Send(FrameToAp(0x88B5, 60 + 500 * i, static_cast<std::uint8_t>(i)));
                    wifi::Ethernet in;
                    in.destination = StationMac();
                    in.source = ap.config().address;
                    in.type = 0x88B5;
                    in.payload.assign(300, 0x42);
                    ap.SendEthernet(in);
                    break;
                }
                case Phase::kHalt: Halt(); recovery = "halts cleanly"; break;
                case Phase::kShutdown:
                    host_->Shutdown(adapter_);
                    EXPECT_EQ(host_->OutstandingPackets(adapter_), 0u) << "shutdown completes every packet";
                    EXPECT_EQ(host_->ArmedTimers(adapter_), 0u) << "no timer runs after shutdown";
                    Halt();
                    recovery = "shuts down cleanly";
                    break;
                case Phase::kInit: break;
            }
            if (p != Phase::kHalt && p != Phase::kShutdown) RunFor(1'500'000);
        }
        if (std::getenv("MIREL_MATRIX_DEBUG") != nullptr) {
            for (auto v : Since(0).WritesTo(REG_INT_ENABLE)) std::cout << "mask " << Hex(v) << std::endl;
        }
        // The fault goes away (a removed card stays removed).
        card_->faults() = card::Faults{};
        if (recovery.empty()) {
            if (f.kind == Kind::kRemoved) {
                recovery = "card gone";
            } else if (p == Phase::kInit && answer != "init SUCCESS") {
                Halt();
                adapter_ = lab_.AddAdapter();
                bool up = lab_.Initialize(adapter_) == NDIS_STATUS_SUCCESS && Connected(3'000'000) && TrafficFlows(ap, 0x77);
                recovery = up ? "recovers at next initialization" : "does not recover";
            } else if (Connected(3'000'000) && TrafficFlows(ap, 0x55)) {
                recovery = "keeps running";
            } else {
                NDIS_STATUS s = host_->Set(adapter_, OID_PRIV_RESTART, Ulong(0)).status;
                bool up = s == NDIS_STATUS_SUCCESS && Connected(4'000'000) && TrafficFlows(ap, 0x66);
                recovery = up ? "recovers at next restart" : "does not recover";
            }
        }
        Halt();
        EXPECT_EQ(host_->OutstandingPackets(adapter_), 0u) << "every packet completed";
        EXPECT_EQ(conformance::Kept(*host_, adapter_), std::vector<std::string>{});
        return {answer, recovery};
    }
};

// One cell, run in a child process so that a driver that never returns
// (a wedged deferred call) is seen as such instead of stopping the run: the
// child reports the outcome and every test failure through a pipe; after
// `deadline` seconds of wall time it is killed and the cell counts as wedged.
struct CellResult {
    std::string answer, recovery;
    std::vector<std::string> failures;
    bool wedged = false;
};

CellResult RunIsolated(FaultMatrix& world, const std::function<std::pair<std::string, std::string>()>& cell,
                       double deadline) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::cout.flush();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ::testing::TestPartResultArray results;
        std::pair<std::string, std::string> out;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            out = cell();
        }
        std::string text = out.first + "\n" + out.second + "\n";
        for (int i = 0; i < results.size(); ++i) {
            std::string m = results.GetTestPartResult(i).message();
            for (char& c : m) c = c == '\n' ? ' ' : c;
            text += m + "\n";
        }
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        std::cout.flush();
        _exit(0);
    }
    (void)world;
    close(fds[1]);
    std::string text;
    CellResult r;
    conformance::Stopwatch watch;
    for (;;) {
        double left = deadline - watch.Seconds();
        if (left <= 0) {
            r.wedged = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r.wedged) return r;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2) {
        r.failures.push_back("the cell's process ended without an outcome (status " + std::to_string(status) + ")");
        return r;
    }
    r.answer = lines[0];
    r.recovery = lines[1];
    r.failures.assign(lines.begin() + 2, lines.end());
    return r;
}

TEST_F(FaultMatrix, EveryFaultInEveryPhase) {
    conformance::Stopwatch watch;
    std::vector<std::string> table = {"| command or record: fault | phase | answer | after the fault | rules |",
                                      "|---|---|---|---|---|"};
    std::map<std::string, int> by_outcome;
    std::vector<std::string> open, wedged;
    int cells = 0;
    // MIREL_MATRIX_DEADLINE=seconds sets how long a cell may run (wall time).
    const char* deadline_text = std::getenv("MIREL_MATRIX_DEADLINE");
    const double deadline = deadline_text != nullptr ? std::atof(deadline_text)
                                                     : conformance::SanitizerBuild() ? 10.0 : 3.0;
    // MIREL_MATRIX_CELL=text runs only the cells whose name holds the text.
    const char* only = std::getenv("MIREL_MATRIX_CELL");
    for (const Fault& f : Faults()) {
        for (const auto& [phase, phase_name] : kPhases) {
            std::string cell = f.name + " in " + phase_name;
            if (only != nullptr && cell.find(only) == std::string::npos) continue;
            SCOPED_TRACE(cell);
            conformance::Stopwatch cell_watch;
            CellResult result = RunIsolated(*this, [&] {
                auto out = Run(f, phase);
                if (phase == Phase::kDownload && f.kind != Kind::kRemoved) {
                    EXPECT_EQ(mask_after_download_, 0u) << "the interrupts stay masked until a restart";
                }
                return out;
            }, deadline);
            ++cells;
            for (const auto& failure : result.failures) ADD_FAILURE() << failure;
            if (result.wedged) {
                ADD_FAILURE() << "wedged: no return within " << deadline << " s";
                wedged.push_back(cell);
                by_outcome["WEDGED (driver never returns)"]++;
                table.push_back("| " + f.name + " | " + phase_name + " | - | WEDGED (driver never returns) | finding |");
                continue;
            }
            const std::string& answer = result.answer;
            const std::string& recovery = result.recovery;
            std::string want = ExpectedAnswer(f, phase);
            if (want != "-") {
                EXPECT_EQ(answer, want);
            }
            // After the fault is gone the adapter works again: at once, after
            // a restart, or (a start that failed) at the next initialization;
            // a halt or shutdown ends cleanly. Only a removed card stays gone.
            EXPECT_NE(recovery, "does not recover");
            if (f.kind == Kind::kRemoved && phase != Phase::kHalt && phase != Phase::kShutdown) {
                EXPECT_EQ(recovery, "card gone");
            }
            // Whether the adapter keeps running or needs the restart is left
            // open by the rules for the other phases: classified, listed.
            std::string rules = want == "-" ? "invariants" : "answer as the rules say";
            if (phase != Phase::kHalt && phase != Phase::kShutdown &&
                f.kind != Kind::kRemoved && !(phase == Phase::kInit && recovery == "recovers at next initialization")) {
                rules += "; recovery left open";
                open.push_back(f.name + " / " + phase_name + ": " + recovery);
            }
            by_outcome[recovery]++;
            table.push_back("| " + f.name + " | " + phase_name + " | " + answer + " | " + recovery + " | " + rules + " |");
            if (cell_watch.Seconds() > 2) std::cout << "slow cell: " << cell << " " << cell_watch.Seconds() << " s" << std::endl;
            if (HasFatalFailure()) return;
        }
    }
    table.push_back("");
    table.push_back("Cells: " + std::to_string(cells) + "; wall time " + std::to_string(watch.Seconds()) + " s.");
    for (const auto& [outcome, n] : by_outcome) table.push_back("- " + outcome + ": " + std::to_string(n));
    table.push_back("");
    table.push_back("Cells where the driver never returned (" + std::to_string(wedged.size()) + "):");
    for (const auto& w : wedged) table.push_back("- " + w);
    table.push_back("");
    table.push_back("Cells whose recovery the rules leave open (" + std::to_string(open.size()) + "):");
    for (const auto& o : open) table.push_back("- " + o);
    expect_protocol_errors_ = true;  // a controller that never finishes a command sees the next one written while busy
    conformance::WriteReport("fault_matrix", table);
}

}  // namespace
