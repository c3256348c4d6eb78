// The small miniport the processor tests drive the host with, and their
// fixture: a host in a chosen execution mode with the miniport loaded and
// initialized, and its violations by rule.
#ifndef MIREL_TESTS_PLATFORM_HOST_PROCESSORS_FIXTURE_H
#define MIREL_TESTS_PLATFORM_HOST_PROCESSORS_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/controller.h"
#include "platform/hal.h"
#include "platform/host/explore.h"
#include "platform/host/host.h"
#include "platform/ndis.h"
#include "sim/scheduler.h"

namespace processors_fixture {

// The test miniport's state, in its own pool memory, and the actions the
// current test plugs in.
struct State {
    NDIS_HANDLE handle;
    PVOID ports;
    // Two spin locks the scripts may take. The lock-section search uses lock[0].
    NDIS_SPIN_LOCK lock[2];
    NDIS_MINIPORT_TIMER timer[2];
    NDIS_MINIPORT_INTERRUPT interrupt;
};

// Each hook is optional and checked before use, except `timer`: Timer0 and Timer1 call it
// unchecked. Any test that starts a timer must therefore set it.
struct Script {
    std::function<void(State*)> init;  // after the default set-up
    std::function<void(State*, NDIS_OID)> query;
    std::function<void(State*)> send;
    std::function<void(State*, int)> timer;
    std::function<void(State*)> isr;
    std::function<void(State*)> dpc;
    std::function<void(State*)> halt;  // instead of the default release
};

// SetUp points this at the fixture's script_ and TearDown clears it. The entry points reach the
// script through here, since NDIS passes them only their context.
inline Script* g_script = nullptr;
// Set by Initialize to the fresh state, so code outside the entry points, such as the writers
// spawned in the tests, can reach the ports and locks.
inline State* g_state = nullptr;

// A read at the registered port base plus `offset`. The overload below is the matching write.
// Offsets are relative to the 64-port range registered at 0x300.
inline USHORT Port(State* s, USHORT offset) {
    return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + offset));
}
inline void Port(State* s, USHORT offset, USHORT value) {
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(reinterpret_cast<ULONG_PTR>(s->ports) + offset), value);
}

// Both timers share one script hook, which tells them apart by the index passed here (0 or 1).
inline VOID Timer0(PVOID, PVOID context, PVOID, PVOID) { g_script->timer(static_cast<State*>(context), 0); }
inline VOID Timer1(PVOID, PVOID context, PVOID, PVOID) { g_script->timer(static_cast<State*>(context), 1); }

// Allocates and zeroes the state, registers it as the adapter context, and claims the 64 ports at
// 0x300. It then binds timer[0] to Timer0 and timer[1] to Timer1. The script's init runs last, so
// it can start timers or register an interrupt on a state that is fully set up.
inline NDIS_STATUS Initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM, UINT, NDIS_HANDLE handle, NDIS_HANDLE) {
    *selected = 0;
    PVOID p = nullptr;
    NdisAllocateMemoryWithTag(&p, sizeof(State), 0x74736554u);
    std::memset(p, 0, sizeof(State));
    State* s = static_cast<State*>(p);
    g_state = s;
    s->handle = handle;
    // Being deserialized, the miniport receives sends while other calls are running, which lets
    // the processors tests see sends overlap.
    NdisMSetAttributesEx(handle, s, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceIsa);
    NdisMRegisterIoPortRange(&s->ports, handle, 0x300, 64);
    NdisMInitializeTimer(&s->timer[0], handle, Timer0, s);
    NdisMInitializeTimer(&s->timer[1], handle, Timer1, s);
    if (g_script->init) g_script->init(s);
    return NDIS_STATUS_SUCCESS;
}

// Cancels both timers before the ports and the memory are released, so neither timer is left
// pointing at freed State. The interrupt is not deregistered here: a script that registers one
// supplies its own halt, as the DPC test does.
inline void ReleaseAll(State* s) {
    BOOLEAN cancelled;
    NdisMCancelTimer(&s->timer[0], &cancelled);
    NdisMCancelTimer(&s->timer[1], &cancelled);
    NdisMDeregisterIoPortRange(s->handle, 0x300, 64, s->ports);
    NdisFreeMemory(s, sizeof(State), 0);
}

// A halt's bounded wait for the timer callbacks counted in `in_progress`
// (up to 100 ms, then a millisecond more), after which the ports and the
// memory go.
inline void WaitForCallbacksThenRelease(State* s, const std::atomic<int>& in_progress) {
    // A stall comes before each check. With no callback in progress, the wait is one millisecond
    // plus the extra one below, 2 ms in all. At most it is 100 ms plus 1 ms. The release then goes
    // ahead whatever the count is.
    for (int wait = 0; wait < 100; ++wait) {
        KeStallExecutionProcessor(1'000);
        if (in_progress == 0) break;
    }
    KeStallExecutionProcessor(1'000);
    NdisMDeregisterIoPortRange(s->handle, 0x300, 64, s->ports);
    NdisFreeMemory(s, sizeof(State), 0);
}

// A script's halt replaces ReleaseAll entirely. It must release the timers, the ports and the
// memory itself.
inline VOID Halt(NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->halt) {
        g_script->halt(s);
    } else {
        ReleaseAll(s);
    }
}
// Every OID succeeds, with zero bytes written, once the script's hook has run.
inline NDIS_STATUS Query(NDIS_HANDLE context, NDIS_OID oid, PVOID, ULONG, PULONG written, PULONG) {
    if (g_script->query) g_script->query(static_cast<State*>(context), oid);
    *written = 0;
    return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS Set(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }
inline NDIS_STATUS Reset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
// Each packet is completed with success before SendPackets returns, after the script's hook.
inline VOID SendPackets(NDIS_HANDLE context, PPNDIS_PACKET packets, UINT count) {
    State* s = static_cast<State*>(context);
    if (g_script->send) g_script->send(s);
    for (UINT i = 0; i < count; ++i) NdisMSendComplete(s->handle, packets[i], NDIS_STATUS_SUCCESS);
}
// Masks the card's interrupts, then claims the interrupt and asks for the DPC. EnableInterrupt
// later writes the mask back.
inline VOID Isr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->isr) g_script->isr(s);
    Port(s, card::reg::kIntEnable, 0);
    *recognized = TRUE;
    *queue = TRUE;
}
inline VOID HandleInterrupt(NDIS_HANDLE context) {
    State* s = static_cast<State*>(context);
    if (g_script->dpc) g_script->dpc(s);
    // Writes all sixteen bits to the event acknowledgement register after the script's DPC hook.
    Port(s, card::reg::kEventAck, 0xFFFF);
}
inline VOID EnableInterrupt(NDIS_HANDLE context) { Port(static_cast<State*>(context), card::reg::kIntEnable, 0x208F); }

inline NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 4;
    c.InitializeHandler = Initialize;
    c.HaltHandler = Halt;
    c.QueryInformationHandler = Query;
    c.SetInformationHandler = Set;
    c.ResetHandler = Reset;
    c.SendPacketsHandler = SendPackets;
    c.ISRHandler = Isr;
    c.HandleInterruptHandler = HandleInterrupt;
    c.EnableInterruptHandler = EnableInterrupt;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c);
}

class ProcessorsTest : public ::testing::Test {
  protected:
    void SetUp() override { g_script = &script_; }
    void TearDown() override {
        // The host goes first, while g_script still points at script_, so any driver code it runs
        // while being destroyed still finds the script.
        host_.reset();
        g_script = nullptr;
    }

    // A fresh host in `mode`, the miniport loaded and initialized.
    void Start(host::ExecutionMode mode, host::Schedule schedule = SystematicDefault()) {
        // The old host is reset before the card is replaced, so no host is left holding the
        // attached pointer of a destroyed controller.
        host_.reset();
        card_ = std::make_unique<card::Controller>(scheduler_);
        host_ = std::make_unique<host::Host>(scheduler_);
        // The handler does nothing. Violations are only collected, then read through Of and All.
        host_->SetViolationHandler([](const host::Violation&) {});
        host_->AttachDevice(0x300, 64, card_.get(), 10);
        host::ExecutionOptions options;
        options.mode = mode;
        options.schedule = schedule;
        // Tests may change point_limit_ and timer_entry_delay_ms_ before calling Start.
        options.point_limit = point_limit_;
        options.timer_entry_delay_ms = timer_entry_delay_ms_;
        host_->SetExecution(options);
        ASSERT_EQ(host_->LoadDriver(Entry), NDIS_STATUS_SUCCESS);
        adapter_ = host_->AddAdapter(host::AdapterSetup{});
        ASSERT_EQ(host_->Initialize(adapter_), NDIS_STATUS_SUCCESS);
    }
    static host::Schedule SystematicDefault() {
        host::Schedule s;
        s.strategy = host::StrategyKind::kSystematic;
        return s;
    }
    // The messages of one rule, in the order they were raised.
    std::vector<std::string> Of(host::Rule rule) const {
        std::vector<std::string> out;
        for (const auto& v : host_->Violations()) {
            if (v.rule == rule) out.push_back(v.message);
        }
        return out;
    }
    // Each violation goes on its own indented line, ready to append to a failure message.
    std::string All() const {
        std::string s;
        for (const auto& v : host_->Violations()) s += std::string("\n  ") + host::RuleName(v.rule) + ": " + v.message;
        return s;
    }

    Script script_;
    sim::Scheduler scheduler_;
    std::unique_ptr<card::Controller> card_;
    std::unique_ptr<host::Host> host_;
    int adapter_ = -1;
    std::uint64_t point_limit_ = 20'000'000;
    unsigned timer_entry_delay_ms_ = 0;
};

}  // namespace processors_fixture

#endif  // MIREL_TESTS_PLATFORM_HOST_PROCESSORS_FIXTURE_H
