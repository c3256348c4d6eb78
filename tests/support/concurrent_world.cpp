/*
 * Runs concurrent driver scenarios and checks what each run did. Each ConcurrentWorld owns a lab
 * whose hosts report verifier violations into the world's fault list instead of failing the test.
 * Traffic uses tagged frames whose payload can be checked byte by byte. Sender and PeerSends
 * produce frames, OnReceive collects the frames indicated to the protocol, and Finish halts, lets
 * threads end and calls Check to turn every record into faults. ExploreScenario and RunFree run a
 * scenario under deterministic schedules or free-running, with environment variables that override
 * the budget or replay one schedule.
 */
#include "tests/support/concurrent_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

namespace mirel_test {

namespace {

// Each payload byte depends on both tag and position, truncated to eight bits: tag 1 at byte 4
// gives 131 + 28 = 159, and tag 2 at byte 4 gives 290, stored as 34.
std::uint8_t Pattern(std::uint32_t tag, std::size_t i) { return static_cast<std::uint8_t>(tag * 131u + i * 7u); }

// Zero-padded, eight uppercase hex digits; the 16-byte buffer holds them and the terminator.
std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

}  // namespace

// The payload is at least 8 bytes, so a request for 3 bytes still carries the four tag bytes and
// four pattern bytes; the tag is copied in host byte order.
wifi::Ethernet TaggedFrame(const wifi::Mac& to, const wifi::Mac& from, std::uint32_t tag, std::size_t payload) {
    wifi::Ethernet e;
    e.destination = to;
    e.source = from;
    e.type = kTaggedType;
    e.payload.resize(std::max<std::size_t>(payload, 8));
    std::memcpy(e.payload.data(), &tag, 4);
    for (std::size_t i = 4; i < e.payload.size(); ++i) e.payload[i] = Pattern(tag, i);
    return e;
}

// Every byte after the tag must match Pattern for the tag read back. Because 131 is odd, a changed
// tag shifts every expected byte unless the change is a multiple of 256.
std::optional<std::uint32_t> FrameTag(const wifi::Ethernet& frame) {
    if (frame.type != kTaggedType || frame.payload.size() < 8) return std::nullopt;
    std::uint32_t tag = 0;
    std::memcpy(&tag, frame.payload.data(), 4);
    for (std::size_t i = 4; i < frame.payload.size(); ++i) {
        if (frame.payload[i] != Pattern(tag, i)) return std::nullopt;
    }
    return tag;
}

// --- the world -------------------------------------------------------------------------------

ConcurrentWorld::ConcurrentWorld(const RunSetup& setup) : execution_(setup.execution), small_(setup.small) {
    // The registry values and the lab's port base and IRQ describe the same resources, so the
    // driver looks for the controller where the lab puts it.
    registry.SetText("IoBaseAddress", "300").SetText("InterruptNumber", "10");
    lab_.options().port_base = 0x300;
    lab_.options().irq = 10;
    // Runs for every host the lab builds, including one rebuilt after a drop. Violations become
    // collected faults. A host gets the run's execution mode here only when serial_start is false;
    // otherwise GoConcurrent applies it later.
    lab_.options().on_host_built = [this](host::Host& h) {
        h.SetViolationHandler([this](const host::Violation& v) {
            Fault(std::string("verifier: ") + host::RuleName(v.rule) + ": " + v.message);
        });
        if (!serial_start) h.SetExecution(execution_);
    };
}

// Does nothing once the host is concurrent, so it can be called twice; a refusal from the host
// becomes a fault.
void ConcurrentWorld::GoConcurrent() {
    if (host().Concurrent()) return;
    try {
        host().SetExecution(execution_);
    } catch (const std::exception& e) {
        Fault(std::string("going concurrent: ") + e.what());
    }
}

ConcurrentWorld::~ConcurrentWorld() = default;

wifi::Mac ConcurrentWorld::StationMac() const { return card().StationAddress(); }

air::AccessPoint& ConcurrentWorld::AddPeer(air::PeerConfig peer) {
    // The controller settings go to the lab before it adds the peer, so anything it builds for the
    // peer uses the scenario's config.
    lab_.options().controller = config;
    return lab_.AddPeer(std::move(peer));
}

NDIS_STATUS ConcurrentWorld::Start() {
    // Config and registry reach the lab only here, so changes made after Start() have no effect on
    // this adapter.
    lab_.options().controller = config;
    lab_.options().registry = registry;
    if (lab_.LoadDriver() != NDIS_STATUS_SUCCESS) {
        Fault("DriverEntry failed");
        return NDIS_STATUS_FAILURE;
    }
    adapter_ = lab_.AddAdapter();
    // Installed before MiniportInitialize so that indications made during initialization already
    // reach OnReceive.
    host().SetReceiveHandler(adapter_, [this](host::ReceiveContext& rc) { OnReceive(rc); });
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    try {
        status = lab_.Initialize(adapter_);
        // The lookahead is set only after a successful initialization and only when it differs
        // from 1508; the ULONG is passed as its four bytes in host order.
        if (status == NDIS_STATUS_SUCCESS && lookahead != 1508) {
            host::Bytes value(4);
            std::memcpy(value.data(), &lookahead, 4);
            host::SetResult r = host().Set(adapter_, OID_GEN_CURRENT_LOOKAHEAD, value);
            if (r.status != NDIS_STATUS_SUCCESS) Fault("OID_GEN_CURRENT_LOOKAHEAD refused");
        }
    } catch (const std::exception& e) {
        // If Initialize threw, FAILURE is returned; if the lookahead request threw after a
        // success, SUCCESS is still returned alongside the fault.
        Fault(std::string("initialization: ") + e.what());
    }
    return status;
}

// What NDIS last heard: connected or not (mode 3 starts connected and says nothing).
bool ConcurrentWorld::MediaConnected() {
    // Starts from connected only when the registry holds NetworkMode 3. The indications are then
    // replayed in order and the last one wins: connect followed by disconnect gives false.
    bool connected = registry.Has("NetworkMode") && registry.Get("NetworkMode", NdisParameterInteger).integer == 3;
    for (NDIS_STATUS s : host().StatusIndications(adapter_)) {
        if (s == NDIS_STATUS_MEDIA_CONNECT) connected = true;
        if (s == NDIS_STATUS_MEDIA_DISCONNECT) connected = false;
    }
    return connected;
}

bool ConcurrentWorld::StartConnected(Micros limit, bool go_concurrent) {
    if (Start() != NDIS_STATUS_SUCCESS) {
        Fault("MiniportInitialize failed");
        return false;
    }
    if (!RunUntil([this] { return MediaConnected(); }, limit)) {
        Fault("the medium was never reported connected");
        return false;
    }
    // The vendor request that follows the connection goes out first.
    RunUntil([this] { return host().OutstandingPackets(adapter_) == 0; }, 100'000);
    if (go_concurrent) GoConcurrent();
    return true;
}

void ConcurrentWorld::Halt() {
    try {
        // Halts only an adapter that was added and still runs, so calling Halt twice or before
        // Start does nothing.
        if (adapter_ >= 0 && host().Running(adapter_)) host().Halt(adapter_);
    } catch (const std::exception& e) {
        Fault(std::string("halt: ") + e.what());
    }
}

// --- the protocol ------------------------------------------------------------------------------

void ConcurrentWorld::OnReceive(host::ReceiveContext& rc) {
    // Rebuilds the whole frame: header, lookahead, then the rest fetched from inside the
    // indication. With a packet size of 200 and a lookahead of 64, TransferData is asked for 136
    // bytes at offset 64.
    host::Bytes bytes = rc.header();
    bytes.insert(bytes.end(), rc.lookahead().begin(), rc.lookahead().end());
    UINT have = static_cast<UINT>(rc.lookahead().size());
    if (rc.packet_size() > have) {
        UINT rest = rc.packet_size() - have;
        host::TransferResult t = rc.TransferData(have, rest);
        if (t.status != NDIS_STATUS_SUCCESS || t.bytes_transferred != rest) {
            Fault("MiniportTransferData of " + std::to_string(rest) + " bytes gave " +
                  std::to_string(t.bytes_transferred) + " with status " + Hex(t.status));
            return;
        }
        bytes.insert(bytes.end(), t.data.begin(), t.data.end());
    }
    auto frame = wifi::ParseEthernet(bytes);
    // Frames that do not parse or are not tagged are ignored; a tagged type with a broken pattern
    // is a fault.
    if (!frame || frame->type != kTaggedType) return;
    auto tag = FrameTag(*frame);
    if (!tag) {
        Fault("a frame was indicated changed (" + std::to_string(bytes.size()) + " bytes)");
        return;
    }
    {
        // Counts per tag, so Check can report a frame that was indicated twice.
        std::lock_guard<std::mutex> lock(mutex_);
        ++indicated_[*tag];
    }
    if (execution_.trace) std::fprintf(stderr, "[indicated] t=%llu frame %08X\n", static_cast<unsigned long long>(host().Now()), *tag);
    // Called outside the mutex, so the callback may call Fault or Received without deadlocking.
    if (on_frame) on_frame(rc, bytes);
    if (echo_to) {
        std::vector<host::PacketId> ids =
            rc.Send({wifi::BuildEthernet(TaggedFrame(*echo_to, frame->destination, *tag | 0x20000000u, 60))});
        std::lock_guard<std::mutex> lock(mutex_);
        // Echo packets join sent_, so Check also requires them to be completed exactly once.
        sent_.insert(sent_.end(), ids.begin(), ids.end());
        ++echoes_;
    }
}

void ConcurrentWorld::Sender(const std::string& name, const wifi::Mac& to, unsigned count, Micros gap,
                             std::size_t payload) {
    // The tag range is reserved on the calling thread before spawning, so two senders never share
    // a tag. Everything the thread needs is captured by value.
    std::uint32_t first = next_tag_;
    next_tag_ += count;
    wifi::Mac from = StationMac();
    host().Spawn(name, [this, to, from, count, gap, payload, first] {
        for (unsigned i = 0; i < count; ++i) {
            std::vector<host::PacketId> ids =
                host().Send(adapter_, {wifi::BuildEthernet(TaggedFrame(to, from, first + i, payload))});
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.insert(sent_.end(), ids.begin(), ids.end());
            }
            if (gap != 0) host().Sleep(gap);
        }
    });
}

void ConcurrentWorld::Thread(const std::string& name, std::function<void()> body) { host().Spawn(name, std::move(body)); }

void ConcurrentWorld::PeerSends(air::AccessPoint& peer, unsigned count, Micros gap, std::size_t payload, Micros delay) {
    wifi::Mac to = StationMac();
    for (unsigned i = 0; i < count; ++i) {
        // Peer tags start at 0x40000000. Frame i is due at delay + i * gap: with delay 1000 and
        // gap 500, the third frame goes at 2000. The peer is captured by reference, so it must
        // still exist when the event runs.
        wifi::Ethernet frame = TaggedFrame(to, peer.config().address, next_peer_tag_++, payload);
        At(delay + i * gap, [&peer, frame] { peer.SendEthernet(frame); });
    }
}

void ConcurrentWorld::At(Micros when, std::function<void()> what) {
    // Builds the lab first so the scheduler's host exists; the event is queued while holding the
    // host's bus.
    lab_.Build();
    host().WithBus([&] { lab_.scheduler().After(when, std::move(what)); });
}

void ConcurrentWorld::RunFor(Micros us) {
    try {
        host().RunFor(us);
    } catch (const std::exception& e) {
        Fault(std::string("run: ") + e.what());
    }
}

bool ConcurrentWorld::RunUntil(const std::function<bool()>& done, Micros limit) {
    try {
        return host().RunUntil(done, limit);
    } catch (const std::exception& e) {
        // After a throw the wait counts as not met.
        Fault(std::string("run: ") + e.what());
        return false;
    }
}

std::size_t ConcurrentWorld::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indicated_.size();
}

void ConcurrentWorld::Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At most 50 faults are kept; later ones are dropped.
    if (faults_.size() < 50) faults_.push_back(what);
}

// --- the end of a run ------------------------------------------------------------------------------

std::vector<std::string> ConcurrentWorld::Check() {
    std::vector<std::string> found;
    std::vector<host::PacketId> sent;
    std::map<std::uint32_t, int> indicated;
    {
        // Copies the records under the lock, then checks the copies without holding it.
        std::lock_guard<std::mutex> lock(mutex_);
        found = faults_;
        sent = sent_;
        indicated = indicated_;
    }
    // With no host there are no packets or peers to inspect, so only the collected faults are
    // returned.
    if (lab_.FindHost() == nullptr) return found;
    for (host::PacketId id : sent) {
        const host::PacketState& s = host().Packet(id);
        // Packets the host refused are not expected to be completed.
        if (s.refused) continue;
        if (!s.completed) {
            found.push_back("packet " + std::to_string(id) + " was never completed");
        } else if (s.completions != 1) {
            found.push_back("packet " + std::to_string(id) + " was completed " + std::to_string(s.completions) + " times");
        }
    }
    for (const auto& [tag, times] : indicated) {
        if (times > 1) found.push_back("frame " + Hex(tag) + " was indicated " + std::to_string(times) + " times");
    }
    for (const auto& peer : lab_.peers()) {
        std::map<std::uint32_t, int> arrived;
        for (const wifi::Ethernet& e : peer->Received()) {
            if (e.type != kTaggedType) continue;
            auto tag = FrameTag(e);
            if (!tag) {
                found.push_back("a frame arrived changed at " + peer->config().ssid);
                continue;
            }
            // A duplicate is reported once, when its count reaches 2; a third arrival adds
            // nothing.
            if (++arrived[*tag] == 2) found.push_back("frame " + Hex(*tag) + " arrived twice at " + peer->config().ssid);
        }
    }
    for (const std::string& e : card().ProtocolErrors()) found.push_back("controller protocol error: " + e);
    return found;
}

host::RunOutcome ConcurrentWorld::Finish() {
    host::RunOutcome outcome;
    if (lab_.FindHost() != nullptr && adapter_ >= 0) {
        Halt();
        // Waits up to 10 s of host time for every context to end after the halt.
        RunUntil([this] { return host().LiveContexts() == 0; }, 10'000'000);
        if (host().LiveContexts() != 0) Fault("protocol threads still running after the halt");
    }
    outcome.faults = Check();
    if (lab_.FindHost() != nullptr) outcome.record = host().Record();
    return outcome;
}

// --- running scenarios --------------------------------------------------------------------------------

namespace {

unsigned EnvNumber(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    // Unset or empty gives the fallback; text that is not a number gives 0.
    if (v == nullptr || *v == 0) return fallback;
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

std::string TestCommand() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the filter is '*'.
    std::string filter = info == nullptr ? "*" : std::string(info->test_suite_name()) + "." + info->name();
    return "--gtest_filter='" + filter + "'";
}

std::string Faults(const std::vector<std::string>& faults) {
    std::string s;
    for (const std::string& f : faults) s += "\n    " + f;
    return s;
}

}  // namespace

void ExploreScenario(const std::string& name, const Scenario& scenario, Budget budget) {
    // Each schedule builds a fresh RunSetup. Systematic runs are marked small, and a MIREL_TRACE
    // value that is nonempty and does not start with '0' turns on tracing.
    auto deterministic = [&](const host::Schedule& schedule) {
        RunSetup setup;
        setup.execution.mode = host::ExecutionMode::kDeterministic;
        setup.execution.schedule = schedule;
        setup.small = schedule.strategy == host::StrategyKind::kSystematic;
        const char* trace = std::getenv("MIREL_TRACE");
        setup.execution.trace = trace != nullptr && *trace != 0 && *trace != '0';
        return scenario(setup);
    };
    // A replay ignores the budget and every other variable: one run, one printed line, and a
    // failure if it found faults.
    if (const char* replay = std::getenv("MIREL_REPLAY"); replay != nullptr && *replay != 0) {
        auto schedule = host::Schedule::Parse(replay);
        ASSERT_TRUE(schedule.has_value()) << "MIREL_REPLAY is not a schedule: " << replay;
        host::RunOutcome outcome = deterministic(*schedule);
        std::printf("[ replay   ] %s %s: %llu scheduling points, %zu choice points, %llu switches, %llu preemptions, "
                    "%zu fault(s)%s\n",
                    name.c_str(), schedule->ToString().c_str(), static_cast<unsigned long long>(outcome.record.points),
                    outcome.record.choices.size(), static_cast<unsigned long long>(outcome.record.switches),
                    static_cast<unsigned long long>(outcome.record.preemptions), outcome.faults.size(),
                    Faults(outcome.faults).c_str());
        EXPECT_TRUE(outcome.faults.empty()) << name << " under " << schedule->ToString() << ":" << Faults(outcome.faults);
        return;
    }
    // A nonzero MIREL_SCHEDULES sets all three strategy counts to the same number.
    if (unsigned n = EnvNumber("MIREL_SCHEDULES", 0); n != 0) budget.random = budget.pct = budget.systematic = n;
    // MIREL_PREEMPT="outside-locks" or "everywhere" overrides where the
    // systematic search preempts.
    if (const char* where = std::getenv("MIREL_PREEMPT"); where != nullptr && *where != 0) {
        std::string w = where;
        if (w == "outside-locks") {
            budget.preemptions = host::Preemptions::kOutsideLocks;
        } else if (w == "everywhere") {
            budget.preemptions = host::Preemptions::kEverywhere;
        } else {
            ADD_FAILURE() << "MIREL_PREEMPT is neither outside-locks nor everywhere: " << w;
            return;
        }
    }
    // MIREL_STRATEGIES="systematic" (or a list such as "random,pct") runs only those.
    if (const char* only = std::getenv("MIREL_STRATEGIES"); only != nullptr && *only != 0) {
        // Commas around the list and the name make matches exact: "random,pct" becomes
        // ",random,pct,", which contains ",pct," but not ",systematic,", so the systematic count
        // drops to 0.
        std::string list = std::string(",") + only + ",";
        auto keep = [&](const char* name, unsigned& n) {
            if (list.find(std::string(",") + name + ",") == std::string::npos) n = 0;
        };
        keep("random", budget.random);
        keep("pct", budget.pct);
        keep("systematic", budget.systematic);
    }
    host::Explorer explorer(deterministic);
    std::vector<host::StrategyFigures> all;
    if (budget.random != 0) all.push_back(explorer.Random(budget.random));
    if (budget.pct != 0) all.push_back(explorer.Pct(budget.pct));
    // The systematic search uses a preemption bound of 2.
    if (budget.systematic != 0) all.push_back(explorer.Systematic(budget.systematic, 2, budget.preemptions));
    for (const host::StrategyFigures& f : all) {
        std::printf("[ figures  ] %s %s\n", name.c_str(), f.Summary().c_str());
        std::fflush(stdout);
        // Every strategy that found a fault adds its own failure, with the schedule to replay.
        if (f.fault) {
            ADD_FAILURE() << name << ": a " << host::StrategyName(f.strategy) << " schedule found" << Faults(f.faults)
                          << "\n  replay: MIREL_REPLAY='" << f.replay << "' <test binary> " << TestCommand();
        }
    }
}

void RunFree(const std::string& name, const Scenario& scenario, unsigned runs) {
    // MIREL_FREE_RUNS replaces the runs argument when it is set.
    runs = EnvNumber("MIREL_FREE_RUNS", runs);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t threads = 0, points = 0, contexts = 0, most = 0;
    for (unsigned i = 0; i < runs; ++i) {
        RunSetup setup;
        setup.execution.mode = host::ExecutionMode::kFreeRunning;
        host::RunOutcome outcome = scenario(setup);
        // Threads and processors are maxima over the runs; points and contexts are summed.
        threads = std::max(threads, outcome.record.threads);
        points += outcome.record.points;
        contexts += outcome.record.contexts;
        most = std::max(most, outcome.record.max_running);
        EXPECT_TRUE(outcome.faults.empty()) << name << ", free-running run " << i + 1 << ":" << Faults(outcome.faults);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] %s free-running: %u runs, up to %llu threads, %llu contexts, %llu platform calls, "
                "at most %llu processors inside the driver at once, %.2f s\n",
                name.c_str(), runs, static_cast<unsigned long long>(threads), static_cast<unsigned long long>(contexts),
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(most), seconds);
    std::fflush(stdout);
}

}  // namespace mirel_test
