// The host as a driver verifier: a small miniport written here breaks one
// rule at a time, and the host must catch it with a clear message.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "card/controller.h"
#include "platform/hal.h"
#include "platform/host/host.h"
#include "platform/ndis.h"
#include "sim/scheduler.h"

namespace {

// The test miniport's state and the actions the current test plugs in.
struct Fake {
    // Set from the handle MiniportInitialize receives; every NDIS call the scripts make on behalf
    // of the adapter passes it back.
    NDIS_HANDLE handle = nullptr;
    // Never passed to NdisAllocateSpinLock: the default init's memset leaves it zeroed, and the
    // well-behaved test takes it without any violation.
    NDIS_SPIN_LOCK lock{};
    NDIS_MINIPORT_TIMER timer{};
    NDIS_MINIPORT_INTERRUPT interrupt{};
    // Base address returned by NdisMRegisterIoPortRange for ports 0x300 to 0x33F; a port is
    // reached by adding its offset, so base + 0x30 is port 0x330.
    PVOID ports = nullptr;
    // Packets a send handler keeps instead of completing; held_count is how many are stored and
    // also the next free slot.
    PNDIS_PACKET held[8] = {};
    int held_count = 0;
};

// What the Fake entry points forward to. init and send are called without a check, so both must be
// set; action and halt may be left empty.
struct Script {
    std::function<NDIS_STATUS(NDIS_HANDLE handle, NDIS_HANDLE config)> init;
    std::function<void()> action;  // run inside a query request
    std::function<void(PPNDIS_PACKET, UINT)> send;
    std::function<void()> halt;
};

// A pool tag from its four characters, in memory order.
constexpr ULONG Tag(const char (&t)[5]) {
    // Shifts each character into the next byte up. Tag("Leak") puts 'L' in bits 0 to 7 and 'k' in
    // bits 24 to 31, and the host's messages show it as "tag Leak".
    return static_cast<ULONG>(t[0]) | static_cast<ULONG>(t[1]) << 8 | static_cast<ULONG>(t[2]) << 16 |
           static_cast<ULONG>(t[3]) << 24;
}

// The entry points are plain functions with no context of their own, so they reach the test's
// script and the miniport's state through these. SetUp sets g_script and the default init sets
// g_fake.
Script* g_script = nullptr;
Fake* g_fake = nullptr;

// Choosing index 0 takes the first medium in the array the host offers. The script's status
// becomes the result of MiniportInitialize.
NDIS_STATUS FakeInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE handle, NDIS_HANDLE config) {
    *selected = 0;
    return g_script->init(handle, config);
}
// Without a halt action, MiniportHalt frees nothing, so whatever init acquired is left for the
// host to report.
VOID FakeHalt(NDIS_HANDLE) {
    if (g_script->halt) g_script->halt();
}
// Lets Run execute any code inside a MiniportQueryInformation call, which the host sees as a
// handler of the adapter. It reports nothing written.
NDIS_STATUS FakeQuery(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG written, PULONG) {
    if (g_script->action) g_script->action();
    *written = 0;
    return NDIS_STATUS_SUCCESS;
}
// Rejects every OID.
NDIS_STATUS FakeSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }
NDIS_STATUS FakeReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
// Forwarded with no check; SetUp's default completes each packet at once.
VOID FakeSendPackets(NDIS_HANDLE, PPNDIS_PACKET packets, UINT count) { g_script->send(packets, count); }

// Registers an NDIS 4 miniport. The memset leaves every handler not assigned below null.
NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 4;
    c.InitializeHandler = FakeInitialize;
    c.HaltHandler = FakeHalt;
    c.QueryInformationHandler = FakeQuery;
    c.SetInformationHandler = FakeSet;
    c.ResetHandler = FakeReset;
    c.SendPacketsHandler = FakeSendPackets;
    // SetUp asserts that this registration succeeds.
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

class VerifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_script = &script_;
        card_ = std::make_unique<card::Controller>(scheduler_);
        // The card and the host are built on the same scheduler, so they share one clock.
        host_ = std::make_unique<host::Host>(scheduler_);
        // An empty handler; each test reads the recorded violations back through Violations().
        host_->SetViolationHandler([](const host::Violation&) {});
        // The card sits at ports 0x300 to 0x33F on vector 10, the same range and vector the
        // scripts register.
        host_->AttachDevice(0x300, 64, card_.get(), 10);
        ASSERT_EQ(host_->LoadDriver(FakeDriverEntry), NDIS_STATUS_SUCCESS);
        adapter_ = host_->AddAdapter(host::AdapterSetup{});
        // A well-behaved default: allocate, register the ports, keep the state.
        script_.init = [this](NDIS_HANDLE handle, NDIS_HANDLE) {
            PVOID p;
            NdisAllocateMemoryWithTag(&p, sizeof(Fake), Tag("TEst"));
            // Pool memory is not zeroed. Zeroing it gives the lock, timer and interrupt fields the
            // state the verifier accepts and leaves held_count at 0.
            std::memset(p, 0, sizeof(Fake));
            g_fake = static_cast<Fake*>(p);
            g_fake->handle = handle;
            // Makes the Fake block the adapter context and declares the miniport deserialized.
            NdisMSetAttributesEx(handle, g_fake, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceIsa);
            NDIS_STATUS s = NdisMRegisterIoPortRange(&g_fake->ports, handle, 0x300, 64);
            EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
            return NDIS_STATUS_SUCCESS;
        };
        // Releases the port range and the memory, so a well-behaved run ends with no leak.
        script_.halt = [] { ReleaseAll(); };
        script_.send = [](PPNDIS_PACKET packets, UINT count) {
            for (UINT i = 0; i < count; ++i) NdisMSendComplete(g_fake->handle, packets[i], NDIS_STATUS_SUCCESS);
        };
    }
    // Clears only g_script; g_fake keeps whatever the last init set.
    void TearDown() override { g_script = nullptr; }

    // The ports must be deregistered first, because the base it passes is read from the block that
    // the next line frees.
    static void ReleaseAll() {
        NdisMDeregisterIoPortRange(g_fake->handle, 0x300, 64, g_fake->ports);
        NdisFreeMemory(g_fake, sizeof(Fake), 0);
    }
    // Runs the action inside a query for OID 1, then clears it so that a later query does nothing.
    void Run(std::function<void()> action) {
        script_.action = std::move(action);
        host_->Query(adapter_, 1, 0);
        script_.action = nullptr;
    }
    // The violations of `rule`, with their messages.
    std::vector<std::string> Of(host::Rule rule) const {
        // Messages come back in the order the host recorded them.
        std::vector<std::string> out;
        for (const auto& v : host_->Violations()) {
            if (v.rule == rule) out.push_back(v.message);
        }
        return out;
    }
    // Requires at least one violation of rule, a first message containing fragment, and no
    // recorded violation of any other rule.
    void ExpectOnly(host::Rule rule, const std::string& fragment) {
        auto messages = Of(rule);
        // An ASSERT here returns from ExpectOnly only; the test itself goes on.
        ASSERT_FALSE(messages.empty()) << "expected a violation of: " << host::RuleName(rule);
        EXPECT_NE(messages[0].find(fragment), std::string::npos) << messages[0];
        for (const auto& v : host_->Violations()) {
            EXPECT_EQ(v.rule, rule) << "unexpected: " << host::RuleName(v.rule) << ": " << v.message;
        }
    }

    // Members are destroyed in reverse order, so host_ and card_ go before the scheduler_ they
    // were built on.
    Script script_;
    sim::Scheduler scheduler_;
    std::unique_ptr<card::Controller> card_;
    std::unique_ptr<host::Host> host_;
    // -1 until SetUp adds the adapter.
    int adapter_ = -1;
};

TEST_F(VerifierTest, WellBehavedMiniportRaisesNothing) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    Run([] {
        NdisAcquireSpinLock(&g_fake->lock);
        // Reads port 0x330 inside the registered window, with the lock held.
        READ_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(g_fake->ports) + 0x30));
        NdisReleaseSpinLock(&g_fake->lock);
    });
    auto ids = host_->Send(adapter_, {host::Bytes(60, 1)});
    EXPECT_TRUE(host_->Packet(ids[0]).completed);
    host_->Halt(adapter_);
    // gtest evaluates the streamed message only when the check fails, so [0] is read only when
    // there is a violation.
    EXPECT_TRUE(host_->Violations().empty()) << host_->Violations()[0].message;
}

TEST_F(VerifierTest, SpinLockAcquiredWhileHeld) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    Run([] {
        NdisAcquireSpinLock(&g_fake->lock);
        // The same lock a second time on the same processor; the host must report this rather than
        // spin forever.
        NdisAcquireSpinLock(&g_fake->lock);
        NdisReleaseSpinLock(&g_fake->lock);
    });
    ExpectOnly(host::Rule::kSpinLockRecursion, "deadlock");
}

TEST_F(VerifierTest, SpinLockStillHeldWhenTheHandlerReturns) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    // Returns from MiniportQueryInformation with the lock still held.
    Run([] { NdisAcquireSpinLock(&g_fake->lock); });
    ExpectOnly(host::Rule::kSpinLockHeldOnReturn, "MiniportQueryInformation");
}

TEST_F(VerifierTest, SpinLockOnStorageThatWasNeverZeroed) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    Run([] {
        PVOID p;
        NdisAllocateMemoryWithTag(&p, sizeof(NDIS_SPIN_LOCK), Tag("Lock"));
        auto* lock = static_cast<PNDIS_SPIN_LOCK>(p);  // pool memory is not zeroed
        NdisAcquireSpinLock(lock);
        NdisReleaseSpinLock(lock);
        NdisFreeMemory(p, sizeof(NDIS_SPIN_LOCK), 0);
    });
    ExpectOnly(host::Rule::kSpinLockUninitialized, "neither zeroed");
}

TEST_F(VerifierTest, LockHeldAcrossCallsIntoNdis) {
    struct Case {
        const char* call;
        std::function<void()> body;
    } cases[] = {
        {"NdisMIndicateStatus", [] { NdisMIndicateStatus(g_fake->handle, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0); }},
        {"NdisMEthIndicateReceive",
         [] {
             UCHAR header[14] = {}, data[46] = {};
             NdisMEthIndicateReceive(g_fake->handle, g_fake, header, 14, data, 46, 46);
         }},
        {"NdisMEthIndicateReceiveComplete", [] { NdisMEthIndicateReceiveComplete(g_fake->handle); }},
        {"NdisMSendComplete", [] { NdisMSendComplete(g_fake->handle, g_fake->held[--g_fake->held_count], NDIS_STATUS_SUCCESS); }},
    };
    script_.send = [](PPNDIS_PACKET packets, UINT count) {
        for (UINT i = 0; i < count; ++i) g_fake->held[g_fake->held_count++] = packets[i];
    };
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    host_->Send(adapter_, {host::Bytes(60, 1)});
    for (const Case& c : cases) {
        // Each case is checked on its own violations only.
        host_->ClearViolations();
        // Each body calls into NDIS while the adapter's lock is held.
        Run([&] {
            NdisAcquireSpinLock(&g_fake->lock);
            c.body();
            NdisReleaseSpinLock(&g_fake->lock);
        });
        ExpectOnly(host::Rule::kLockHeldAcrossCall, c.call);
    }
}

TEST_F(VerifierTest, PacketCompletedTwice) {
    script_.send = [](PPNDIS_PACKET packets, UINT) {
        NdisMSendComplete(g_fake->handle, packets[0], NDIS_STATUS_SUCCESS);
        NdisMSendComplete(g_fake->handle, packets[0], NDIS_STATUS_SUCCESS);
    };
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    auto ids = host_->Send(adapter_, {host::Bytes(60, 1)});
    // The host counts both completions even though the second one breaks a rule.
    EXPECT_EQ(host_->Packet(ids[0]).completions, 2);
    ExpectOnly(host::Rule::kPacketCompletedTwice, "completed again");
}

TEST_F(VerifierTest, PacketNeverCompleted) {
    script_.send = [](PPNDIS_PACKET packets, UINT count) {
        for (UINT i = 0; i < count; ++i) g_fake->held[g_fake->held_count++] = packets[i];
    };
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    host_->Send(adapter_, {host::Bytes(60, 1)});
    host_->Halt(adapter_);
    // The default halt frees the state without completing the held packet.
    ExpectOnly(host::Rule::kPacketNeverCompleted, "never completed by MiniportHalt");
}

TEST_F(VerifierTest, PacketCompletedWhileStillQueued) {
    // Two packets chained through MiniportReserved; the second is completed
    // while the first still links to it.
    script_.send = [](PPNDIS_PACKET packets, UINT) {
        // Stores a pointer to the second packet in the first packet's MiniportReserved, so the
        // first links to the second as in a queue.
        std::memcpy(packets[0]->MiniportReserved, &packets[1], sizeof(PNDIS_PACKET));
        NdisMSendComplete(g_fake->handle, packets[1], NDIS_STATUS_SUCCESS);
        PNDIS_PACKET none = nullptr;
        // Unlinks before completing the first packet, so only the second completion breaks the
        // rule.
        std::memcpy(packets[0]->MiniportReserved, &none, sizeof none);
        NdisMSendComplete(g_fake->handle, packets[0], NDIS_STATUS_SUCCESS);
    };
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    host_->Send(adapter_, {host::Bytes(60, 1), host::Bytes(60, 2)});
    ExpectOnly(host::Rule::kPacketCompletedWhileQueued, "still links to it");
}

TEST_F(VerifierTest, PacketTouchedAfterCompletion) {
    script_.send = [](PPNDIS_PACKET packets, UINT) {
        NdisMSendComplete(g_fake->handle, packets[0], NDIS_STATUS_SUCCESS);
        // Writes to the packet after it has been handed back.
        NDIS_SET_PACKET_STATUS(packets[0], NDIS_STATUS_PENDING);
    };
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    host_->Send(adapter_, {host::Bytes(60, 1)});
    ExpectOnly(host::Rule::kPacketUsedAfterCompletion, "completed packet");
}

TEST_F(VerifierTest, ResourcesStillHeldAfterHalt) {
    struct Case {
        const char* name;
        std::function<void()> acquire;  // at initialization, never released
        const char* message;
    } cases[] = {
        {"memory", [] { PVOID p; NdisAllocateMemoryWithTag(&p, 100, Tag("Leak")); }, "100 bytes of memory (tag Leak)"},
        {"timer",
         [] {
             NdisMInitializeTimer(&g_fake->timer, g_fake->handle, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr);
             NdisMSetPeriodicTimer(&g_fake->timer, 1000);
         },
         "still armed"},
        {"interrupt",
         [] { NdisMRegisterInterrupt(&g_fake->interrupt, g_fake->handle, 10, 10, FALSE, TRUE, NdisInterruptLevelSensitive); },
         "interrupt on vector 10"},
        {"port range",
         [] {
             PVOID ports;
             NdisMRegisterIoPortRange(&ports, g_fake->handle, 0x340, 16);
         },
         "I/O port range 0x340"},
    };
    for (const Case& c : cases) {
        // Rebuilds the card, the host and the adapter, so each case starts fresh; the previous
        // host is destroyed when host_ is replaced.
        SetUp();
        // A copy of the default init, wrapped so the resource is acquired after the state and
        // ports are set up.
        auto init = script_.init;
        script_.init = [&](NDIS_HANDLE h, NDIS_HANDLE config) {
            NDIS_STATUS s = init(h, config);
            c.acquire();
            return s;
        };
        // Timers and interrupt objects live in the adapter's memory: keep it
        // so that only the resource under test is left behind.
        Fake* kept = nullptr;
        // Freeing the block would also free the armed timer or the registered interrupt, which is
        // another rule; this halt drops only the ports.
        if (std::string(c.name) == "timer" || std::string(c.name) == "interrupt") {
            script_.halt = [&] {
                kept = g_fake;
                NdisMDeregisterIoPortRange(g_fake->handle, 0x300, 64, g_fake->ports);
            };
        }
        ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS) << c.name;
        host_->Halt(adapter_);
        auto leaks = Of(host::Rule::kResourceLeak);
        bool found = false;
        // Any matching message counts, since the timer and interrupt cases leave the adapter's
        // memory behind as well.
        for (const auto& m : leaks) found = found || m.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << c.name << ": " << (leaks.empty() ? "no leak reported" : leaks[0]);
        (void)kept;
    }
}

TEST_F(VerifierTest, ResourcesStillHeldAfterAFailedInitialize) {
    // Acquires three resources and fails without releasing any of them.
    script_.init = [](NDIS_HANDLE handle, NDIS_HANDLE config) {
        NDIS_STATUS s;
        NDIS_HANDLE configuration;
        NdisOpenConfiguration(&s, &configuration, config);
        PVOID p;
        NdisAllocateMemoryWithTag(&p, 64, Tag("Feil"));
        PVOID ports;
        NdisMRegisterIoPortRange(&ports, handle, 0x300, 64);
        return NDIS_STATUS_FAILURE;
    };
    EXPECT_EQ(host_->Initialize(adapter_), NDIS_STATUS_FAILURE);
    auto leaks = Of(host::Rule::kResourceLeak);
    ASSERT_EQ(leaks.size(), 3u);
    // The order of the three messages is not fixed, so they are searched together.
    std::string all = leaks[0] + leaks[1] + leaks[2];
    EXPECT_NE(all.find("64 bytes of memory (tag Feil)"), std::string::npos) << all;
    EXPECT_NE(all.find("configuration handle"), std::string::npos) << all;
    EXPECT_NE(all.find("port range"), std::string::npos) << all;
    EXPECT_NE(all.find("failed MiniportInitialize"), std::string::npos) << all;
}

TEST_F(VerifierTest, PortOutsideAnyRegisteredRangeOrAfterDeregistration) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    Run([] {
        auto base = reinterpret_cast<ULONG_PTR>(g_fake->ports);
        // Valid offsets run from 0 to 63; 64 is the first port past the range.
        READ_PORT_USHORT(reinterpret_cast<PUSHORT>(base + 64));  // one past the window
    });
    ExpectOnly(host::Rule::kPortOutsideRange, "READ_PORT_USHORT");
    host_->ClearViolations();
    Run([] {
        auto base = reinterpret_cast<ULONG_PTR>(g_fake->ports);
        // Inside the range while it is registered, so this write is allowed.
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(base + 0x32), 0);  // the port in use before
        NdisMDeregisterIoPortRange(g_fake->handle, 0x300, 64, g_fake->ports);
        // The same port after deregistration; re-registering next lets the default halt deregister
        // the range once more.
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(base + 0x32), 0);
        NdisMRegisterIoPortRange(&g_fake->ports, g_fake->handle, 0x300, 64);
    });
    ExpectOnly(host::Rule::kPortAfterDeregistration, "WRITE_PORT_USHORT");
}

TEST_F(VerifierTest, DeregisteringAnInterruptThatWasNeverRegistered) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    // The field is still zeroed from init; no NdisMRegisterInterrupt was ever made.
    Run([] { NdisMDeregisterInterrupt(&g_fake->interrupt); });
    ExpectOnly(host::Rule::kInterruptMisuse, "never registered");
}

TEST_F(VerifierTest, FreeingMemoryThatHoldsAnArmedTimer) {
    ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    Run([] {
        // A lambda with no captures converts to the plain function pointer NdisMInitializeTimer
        // expects.
        NdisMInitializeTimer(&g_fake->timer, g_fake->handle, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr);
        NdisMSetTimer(&g_fake->timer, 5);
    });
    // The timer is still armed when the default halt frees the block that holds it.
    host_->Halt(adapter_);
    ExpectOnly(host::Rule::kTimerMisuse, "is armed");
}

}  // namespace
