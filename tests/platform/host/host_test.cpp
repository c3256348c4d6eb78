// The host's own behaviour: virtual time, timers, the interrupt line and the
// configuration services, seen through a small miniport written here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card/controller.h"
#include "platform/hal.h"
#include "platform/host/host.h"
#include "platform/ndis.h"
#include "sim/scheduler.h"

namespace {

struct Probe {
    NDIS_HANDLE handle = nullptr;
    PVOID ports = nullptr;
    NDIS_MINIPORT_INTERRUPT interrupt{};
    NDIS_MINIPORT_TIMER periodic{};
    NDIS_MINIPORT_TIMER once{};
    std::vector<std::string> log;
    sim::Scheduler* clock = nullptr;
    bool claim = true;
    bool request_isr = true;
};
Probe* g_probe = nullptr;

// Each entry reads "what@time", so tests compare both order and virtual time. g_probe and its
// clock must be set first.
void Note(const std::string& what) { g_probe->log.push_back(what + "@" + std::to_string(g_probe->clock->Now())); }
void Write(USHORT offset, USHORT value) {
    // The offset is added to the base the host mapped for the range, which is not 0x300.
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(g_probe->ports) + offset), value);
}

// Picks the first medium and declares the driver deserialized. It registers 64 ports at 0x300 and
// a shared, level-sensitive interrupt on vector and level 10. request_isr decides whether the host
// calls ProbeIsr at all.
NDIS_STATUS ProbeInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE handle, NDIS_HANDLE) {
    *selected = 0;
    g_probe->handle = handle;
    NdisMSetAttributesEx(handle, g_probe, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceIsa);
    NdisMRegisterIoPortRange(&g_probe->ports, handle, 0x300, 64);
    NdisMRegisterInterrupt(&g_probe->interrupt, handle, 10, 10, g_probe->request_isr, TRUE, NdisInterruptLevelSensitive);
    return NDIS_STATUS_SUCCESS;
}
VOID ProbeHalt(NDIS_HANDLE) {
    NdisMDeregisterInterrupt(&g_probe->interrupt);
    NdisMDeregisterIoPortRange(g_probe->handle, 0x300, 64, g_probe->ports);
}
VOID ProbeIsr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE) {
    Note("isr");
    *recognized = g_probe->claim;
    *queue = g_probe->claim;
    // Claiming masks the card's interrupts so the level-sensitive line drops before the DPC runs.
    // A declined interrupt leaves the line up.
    if (g_probe->claim) Write(card::reg::kIntEnable, 0);
}
VOID ProbeDisable(NDIS_HANDLE) {
    Note("disable");
    Write(card::reg::kIntEnable, 0);
}
VOID ProbeHandle(NDIS_HANDLE) {
    Note("dpc");
    // Acknowledges every event bit, so the line stays low when ProbeEnable unmasks again.
    Write(card::reg::kEventAck, 0xFFFF);
}
VOID ProbeEnable(NDIS_HANDLE) {
    Note("enable");
    // Restores the same mask that Start writes.
    Write(card::reg::kIntEnable, 0x208F);
}
NDIS_STATUS ProbeQuery(NDIS_HANDLE, NDIS_OID oid, PVOID, ULONG, PULONG written, PULONG) {
    *written = 0;
    // OID 1 lets a test raise an interrupt in the middle of a busy-wait.
    if (oid == 1) {  // stall 100 us while the card raises an event after 40 us
        Note("stall");
        KeStallExecutionProcessor(100);
        Note("stalled");
    }
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS ProbeSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }
NDIS_STATUS ProbeReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID ProbeSend(NDIS_HANDLE, PPNDIS_PACKET, UINT) {}

// Fields left unset stay zero from the memset. NdisMRegisterMiniport's status is what LoadDriver
// returns to SetUp.
NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 4;
    c.InitializeHandler = ProbeInitialize;
    c.HaltHandler = ProbeHalt;
    c.ISRHandler = ProbeIsr;
    c.DisableInterruptHandler = ProbeDisable;
    c.HandleInterruptHandler = ProbeHandle;
    c.EnableInterruptHandler = ProbeEnable;
    c.QueryInformationHandler = ProbeQuery;
    c.SetInformationHandler = ProbeSet;
    c.ResetHandler = ProbeReset;
    c.SendPacketsHandler = ProbeSend;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_.clock = &scheduler_;
        g_probe = &probe_;
        // Any host rule violation fails the current test and names the rule.
        host_.SetViolationHandler([](const host::Violation& v) { ADD_FAILURE() << host::RuleName(v.rule) << ": " << v.message; });
        host_.AttachDevice(0x300, 64, &card_, 10);
        ASSERT_EQ(host_.LoadDriver(ProbeEntry), NDIS_STATUS_SUCCESS);
        adapter_ = host_.AddAdapter(host::AdapterSetup{});
    }
    void Start() {
        ASSERT_EQ(host_.Initialize(adapter_), NDIS_STATUS_SUCCESS);
        host_.CallAsDriver(adapter_, [] { Write(card::reg::kIntEnable, 0x208F); });
    }
    void TearDown() override {
        // Some tests halt the adapter themselves, so halting again is avoided.
        if (host_.Running(adapter_)) host_.Halt(adapter_);
        g_probe = nullptr;
    }

    Probe probe_;
    sim::Scheduler scheduler_;
    // card_ and host_ are declared after scheduler_, so they are constructed after the scheduler
    // they are handed.
    card::Controller card_{scheduler_};
    host::Host host_{scheduler_};
    int adapter_ = -1;
};

// The stall advances virtual time, and the event due at t0 + 40 fires inside it. The ISR runs
// then, but the DPC and re-enable wait until the query returns at t0 + 100.
TEST_F(HostTest, InterruptDuringAStallRunsTheIsrThenTheDpcAfterTheHandlerReturns) {
    Start();
    scheduler_.At(scheduler_.Now() + 40, [&] { card_.RaiseEvents(card::ev::kBit13); });
    sim::Micros t0 = scheduler_.Now();
    host_.Query(adapter_, 1, 0);
    std::vector<std::string> expected = {"stall@" + std::to_string(t0), "isr@" + std::to_string(t0 + 40),
                                         "stalled@" + std::to_string(t0 + 100), "dpc@" + std::to_string(t0 + 100),
                                         "enable@" + std::to_string(t0 + 100)};
    EXPECT_EQ(probe_.log, expected);
    EXPECT_EQ(host_.DpcCount(adapter_), 1u);
}

TEST_F(HostTest, WithoutAnIsrTheInterruptIsDisabledAndTheDpcQueued) {
    // Without a registered ISR the host calls the disable handler itself, then the DPC, then
    // enable.
    probe_.request_isr = false;
    Start();
    card_.RaiseEvents(card::ev::kBit13);
    host_.RunFor(1);
    ASSERT_EQ(probe_.log.size(), 3u);
    EXPECT_EQ(probe_.log[0].substr(0, 7), "disable");
    EXPECT_EQ(probe_.log[1].substr(0, 3), "dpc");
    EXPECT_EQ(probe_.log[2].substr(0, 6), "enable");
}

TEST_F(HostTest, AnUnclaimedInterruptIsNotDeliveredAgainUntilTheLineDrops) {
    probe_.claim = false;
    Start();
    card_.RaiseEvents(card::ev::kBit13);
    // The line stays raised for 1000 us, yet the unclaimed interrupt is delivered only once, with
    // recognized false.
    host_.RunFor(1000);
    EXPECT_EQ(host_.IsrCalls(adapter_).size(), 1u);
    EXPECT_FALSE(host_.IsrCalls(adapter_)[0].recognized);
    card_.RaiseEvents(0);
    // The acknowledge lowers the card's line. The write that sees it low lets the next rise be
    // delivered, one ISR call more.
    host_.CallAsDriver(adapter_, [] { Write(card::reg::kEventAck, 0xFFFF); });
    card_.RaiseEvents(card::ev::kBit13);
    host_.RunFor(1);
    EXPECT_EQ(host_.IsrCalls(adapter_).size(), 2u);
}

// A port write after which a line is up runs the ISR before the write
// returns: whether the write raised it, another device on the line went up
// while the driver ran, or the line rose again after an interrupt nobody
// claimed, once a write had seen it drop.
TEST_F(HostTest, APortWriteDeliversARaisedLineBeforeItReturns) {
    card::Controller other{scheduler_};
    host_.AttachDevice(0x340, 64, &other, 10);
    Start();
    // Unmasks the second card directly, outside driver context.
    other.WritePort(card::reg::kIntEnable, 0x208F);
    struct Case {
        const char* name;
        bool claim;  // this driver's ISR claims it (it can lower only its own card's line)
        std::function<void()> before;  // runs first, outside the driver
        std::function<void()> body;    // runs as the driver
    };
    const Case cases[] = {
        {"the write unmasks a pending event", true, [] {},
         [&] {
             Write(card::reg::kIntEnable, 0);
             card_.RaiseEvents(card::ev::kBit13);
             Note("before");
             Write(card::reg::kIntEnable, 0x208F);
             Note("after");
         }},
        {"another device on the line went up", false, [] {},
         [&] {
             other.RaiseEvents(card::ev::kBit13);
             Note("before");
             Write(card::reg::kSwSupport1, 1);
             Note("after");
             other.WritePort(card::reg::kEventAck, 0xFFFF);
         }},
        {"the line rose again after an unclaimed interrupt", false,
         [&] {
             card_.RaiseEvents(card::ev::kBit13);
             host_.RunFor(1);  // delivered, and declined
         },
         [&] {
             Write(card::reg::kEventAck, 0xFFFF);
             card_.RaiseEvents(card::ev::kBit13);
             Note("before");
             Write(card::reg::kSwSupport1, 1);
             Note("after");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe_.claim = c.claim;
        // Runs outside the driver, before the log is cleared, so only the entries written during
        // the body are checked.
        c.before();
        probe_.log.clear();
        host_.CallAsDriver(adapter_, c.body);
        std::vector<std::string> order;
        // Strips the "@time" part so only the order of calls is compared.
        for (const std::string& entry : probe_.log) order.push_back(entry.substr(0, entry.find('@')));
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
                  (std::vector<std::string>{"before", "isr", "after"}));
        // Acknowledges this card's events and lets time run, so the next case starts with the line
        // low.
        host_.CallAsDriver(adapter_, [] { Write(card::reg::kEventAck, 0xFFFF); });
        host_.RunFor(10);
    }
    host_.Halt(adapter_);  // while the second card, which the host still looks at, is there
}

TEST_F(HostTest, TimersRunOnTheVirtualClock) {
    Start();
    // Static, because the timer callbacks are captureless lambdas used as plain function pointers.
    static std::vector<sim::Micros> periodic, once;
    periodic.clear();
    once.clear();
    host_.CallAsDriver(adapter_, [] {
        NdisMInitializeTimer(&g_probe->periodic, g_probe->handle,
                             [](PVOID, PVOID, PVOID, PVOID) { periodic.push_back(g_probe->clock->Now()); }, nullptr);
        NdisMInitializeTimer(&g_probe->once, g_probe->handle,
                             [](PVOID, PVOID, PVOID, PVOID) { once.push_back(g_probe->clock->Now()); }, nullptr);
        NdisMSetPeriodicTimer(&g_probe->periodic, 1);  // milliseconds
        NdisMSetTimer(&g_probe->once, 3);
    });
    sim::Micros t0 = scheduler_.Now();
    // Over 4.5 ms the 1 ms periodic timer fires at 1, 2, 3 and 4 ms, and the 3 ms one-shot fires
    // once at 3 ms.
    host_.RunFor(4500);
    EXPECT_EQ(periodic, (std::vector<sim::Micros>{t0 + 1000, t0 + 2000, t0 + 3000, t0 + 4000}));
    EXPECT_EQ(once, (std::vector<sim::Micros>{t0 + 3000}));
    // 7 is neither TRUE nor FALSE, so the check shows that NdisMCancelTimer wrote the result.
    BOOLEAN cancelled = 7;
    host_.CallAsDriver(adapter_, [&] { NdisMCancelTimer(&g_probe->once, &cancelled); });
    EXPECT_EQ(cancelled, FALSE) << "a one-shot timer that fired is no longer armed";
    host_.CallAsDriver(adapter_, [&] { NdisMCancelTimer(&g_probe->periodic, &cancelled); });
    EXPECT_EQ(cancelled, TRUE);
    host_.RunFor(5000);
    // No periodic firing follows the cancel.
    EXPECT_EQ(periodic.size(), 4u);
    EXPECT_EQ(host_.ArmedTimers(adapter_), 0u);
}

// Timers set, set anew, cancelled, re-initialized and freed in the orders a
// driver may use, each case with the firings it must give: timers due
// together go off in the order they were set, a periodic timer keeps that
// place, and a timer set anew or cancelled leaves nothing behind to fire.
TEST_F(HostTest, TimersGoOffInDueOrderWhateverWasSetOrCancelledBefore) {
    Start();
    static NDIS_MINIPORT_TIMER timers[3];
    static std::vector<std::string> fired;
    static sim::Micros start;
    struct Step {
        char op;  // 'S' set, 'P' periodic, 'C' cancel, 'I' initialize again, 'F' a timer freed with its memory, 'R' run
        int timer;
        UINT ms;
        // Repeats the operation, for example setting one timer anew 300 times.
        int times = 1;
    };
    // Example from "periodic keeps its place": t0 every 2 ms and t1 every 1 ms. At 2 and 4 ms, t0
    // fires before t1 because it was set first, even though t1 was re-armed in between. In "set
    // anew for the same moment", t0 re-set at 1 ms for 1 ms more falls due at 2 ms but fires after
    // t1, which was set earlier.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;  // timer@ms after the case began
    } cases[] = {
        {"due together: in the order set", {{'S', 2, 3}, {'S', 0, 3}, {'S', 1, 3}, {'R', 0, 4}}, {"t2@3", "t0@3", "t1@3"}},
        {"set anew: only at its new time", {{'S', 0, 1}, {'S', 1, 2}, {'S', 0, 3}, {'R', 0, 4}}, {"t1@2", "t0@3"}},
        {"set anew for the same moment: after the timers set since",
         {{'S', 0, 2}, {'S', 1, 2}, {'R', 0, 1}, {'S', 0, 1}, {'R', 0, 2}},
         {"t1@2", "t0@2"}},
        {"set anew earlier", {{'S', 0, 3}, {'S', 1, 2}, {'S', 0, 1}, {'R', 0, 4}}, {"t0@1", "t1@2"}},
        {"cancelled, then set again",
         {{'S', 0, 1}, {'C', 0, 0}, {'S', 1, 2}, {'R', 0, 3}, {'S', 0, 1}, {'R', 0, 2}},
         {"t1@2", "t0@4"}},
        {"periodic keeps its place among timers due with it",
         {{'P', 0, 2}, {'P', 1, 1}, {'R', 0, 4}, {'C', 0, 0}, {'C', 1, 0}},
         {"t1@1", "t0@2", "t1@2", "t1@3", "t0@4", "t1@4"}},
        {"three periods",
         {{'P', 0, 3}, {'P', 1, 2}, {'P', 2, 1}, {'R', 0, 6}, {'C', 0, 0}, {'C', 1, 0}, {'C', 2, 0}},
         {"t2@1", "t1@2", "t2@2", "t0@3", "t2@3", "t1@4", "t2@4", "t2@5", "t0@6", "t1@6", "t2@6"}},
        {"periodic cancelled between its firings", {{'P', 0, 1}, {'R', 0, 2}, {'C', 0, 0}, {'R', 0, 3}}, {"t0@1", "t0@2"}},
        {"set anew hundreds of times", {{'S', 0, 5, 300}, {'S', 1, 2}, {'S', 2, 5}, {'R', 0, 6}}, {"t1@2", "t0@5", "t2@5"}},
        {"initialized again after a cancel", {{'S', 0, 1}, {'C', 0, 0}, {'I', 0, 0}, {'R', 0, 2}, {'S', 0, 1}, {'R', 0, 2}}, {"t0@3"}},
        {"freed with its memory", {{'S', 1, 2}, {'F', 0, 1}, {'R', 0, 3}}, {"t1@2"}},
    };
    auto callback = [](PVOID, PVOID context, PVOID, PVOID) {
        // The context carries the timer's index, and the time is printed in whole milliseconds
        // since the case began.
        fired.push_back("t" + std::to_string(reinterpret_cast<std::intptr_t>(context)) + "@" +
                        std::to_string((g_probe->clock->Now() - start) / 1000));
    };
    for (const Case& c : cases) {
        fired.clear();
        start = scheduler_.Now();
        host_.CallAsDriver(adapter_, [&] {
            for (int t = 0; t < 3; ++t) {
                // Each case re-initializes all three timers with their index as context.
                NdisMInitializeTimer(&timers[t], g_probe->handle, callback, reinterpret_cast<PVOID>(std::intptr_t{t}));
            }
        });
        for (const Step& step : c.steps) {
            if (step.op == 'R') {
                // For 'R', ms is the run length and the timer field is unused.
                host_.RunFor(static_cast<sim::Micros>(step.ms) * 1000);
                continue;
            }
            host_.CallAsDriver(adapter_, [&] {
                PNDIS_MINIPORT_TIMER t = &timers[step.timer];
                BOOLEAN cancelled;
                for (int i = 0; i < step.times; ++i) {
                    switch (step.op) {
                        case 'S': NdisMSetTimer(t, step.ms); break;
                        case 'P': NdisMSetPeriodicTimer(t, step.ms); break;
                        case 'C': NdisMCancelTimer(t, &cancelled); break;
                        case 'I': NdisMInitializeTimer(t, g_probe->handle, callback, reinterpret_cast<PVOID>(std::intptr_t{step.timer})); break;
                        case 'F': {
                            PVOID block;
                            ASSERT_EQ(NdisAllocateMemoryWithTag(&block, sizeof(NDIS_MINIPORT_TIMER), 0x20202020u), NDIS_STATUS_SUCCESS);
                            auto* held = static_cast<PNDIS_MINIPORT_TIMER>(block);
                            // Context 9 means any firing from the freed timer would show up as
                            // "t9".
                            NdisMInitializeTimer(held, g_probe->handle, callback, reinterpret_cast<PVOID>(std::intptr_t{9}));
                            NdisMSetTimer(held, step.ms);
                            NdisMCancelTimer(held, &cancelled);
                            NdisFreeMemory(block, sizeof(NDIS_MINIPORT_TIMER), 0);
                            break;
                        }
                    }
                }
            });
        }
        EXPECT_EQ(fired, c.expected) << c.name;
        // Every case must leave no timer armed, which is why the periodic cases end by cancelling
        // each timer.
        EXPECT_EQ(host_.ArmedTimers(adapter_), 0u) << c.name;
    }
}

TEST_F(HostTest, LongWaitsTakeVirtualTimeOnly) {
    Start();
    auto wall = std::chrono::steady_clock::now();
    sim::Micros t0 = scheduler_.Now();
    host_.CallAsDriver(adapter_, [] {
        // 300000 × 5 us is 1,500,000 us of virtual time, which must pass in under 2 s of wall
        // time.
        for (int i = 0; i < 300000; ++i) KeStallExecutionProcessor(5);  // 1.5 s of polling
    });
    EXPECT_EQ(scheduler_.Now() - t0, 1500000u);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(2));
}

TEST_F(HostTest, PortsAreMappedAwayFromTheirPhysicalAddress) {
    Start();
    auto ranges = host_.PortRanges(adapter_);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].initial_port, 0x300u);
    // The driver sees a mapped address other than 0x300, yet its write still reaches the card at
    // the right register offset.
    EXPECT_NE(ranges[0].mapped, 0x300u);
    card_.ClearTrace();
    host_.CallAsDriver(adapter_, [] { Write(card::reg::kSwSupport0, 0x7D37); });
    ASSERT_EQ(card_.Trace().size(), 1u);
    EXPECT_EQ(card_.Trace()[0].offset, card::reg::kSwSupport0);
}

TEST_F(HostTest, PoolMemoryIsNotZeroed) {
    Start();
    host_.CallAsDriver(adapter_, [] {
        PVOID p;
        ASSERT_EQ(NdisAllocateMemoryWithTag(&p, 16, 0x20202020u), NDIS_STATUS_SUCCESS);
        // New pool memory starts with the host's fill byte 0xCD rather than zero.
        EXPECT_EQ(static_cast<UCHAR*>(p)[0], 0xCD);
        NdisFreeMemory(p, 16, 0);
    });
}

TEST(Registry, ReadsConvertLikeNdis) {
    host::Registry r;
    r.SetText("Decimal", "42").SetText("Hex", "2A").SetNumber("Dword", 7).SetText("Text", "abc");
    // Keywords match regardless of case. Text reads as decimal for NdisParameterInteger and as hex
    // for NdisParameterHexInteger, so "2A" fails as decimal. A number set with SetNumber reads as
    // the text "7" or as 7. A failed read leaves integer 0 and empty text.
    struct Case {
        const char* keyword;
        NDIS_PARAMETER_TYPE type;
        NDIS_STATUS status;
        std::uint32_t integer;
        std::string text;
    } cases[] = {
        {"decimal", NdisParameterInteger, NDIS_STATUS_SUCCESS, 42, ""},
        {"HEX", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0x2A, ""},
        {"Hex", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, ""},
        {"Dword", NdisParameterString, NDIS_STATUS_SUCCESS, 0, "7"},
        {"Dword", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 7, ""},
        {"Text", NdisParameterString, NDIS_STATUS_SUCCESS, 0, "abc"},
        {"Text", NdisParameterInteger, NDIS_STATUS_FAILURE, 0, ""},
        {"Missing", NdisParameterString, NDIS_STATUS_FAILURE, 0, ""},
    };
    for (const Case& c : cases) {
        auto read = r.Get(c.keyword, c.type);
        EXPECT_EQ(read.status, c.status) << c.keyword;
        EXPECT_EQ(read.integer, c.integer) << c.keyword;
        // Text comes back as UTF-16 and is converted to ASCII for the comparison.
        EXPECT_EQ(host::AsciiFromUtf16(read.text), c.text) << c.keyword;
    }
}

}  // namespace
