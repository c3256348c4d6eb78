// The verifier: its rules' names, the record of violations, and what must be
// released after Halt or a failed MiniportInitialize.
#include "platform/host/verifier.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/host_records.h"

namespace host {

// Gives the short phrase printed before a violation's message; each enumerator of Rule has its own
// case, so a new rule added without a case here prints as "?".
const char* RuleName(Rule rule) {
    switch (rule) {
        case Rule::kSpinLockRecursion: return "spin lock acquired while held";
        case Rule::kSpinLockNotHeld: return "spin lock released while not held";
        case Rule::kSpinLockHeldOnReturn: return "spin lock held when a handler returned";
        case Rule::kSpinLockAtDeviceLevel: return "spin lock taken at device level";
        case Rule::kSpinLockUninitialized: return "spin lock storage not initialized";
        case Rule::kLockHeldAcrossCall: return "spin lock held across a call into NDIS";
        case Rule::kPacketCompletedTwice: return "packet completed twice";
        case Rule::kPacketUnknown: return "unknown packet";
        case Rule::kPacketNeverCompleted: return "packet never completed";
        case Rule::kPacketCompletedWhileQueued: return "packet completed while still queued";
        case Rule::kPacketUsedAfterCompletion: return "packet used after completion";
        case Rule::kResourceLeak: return "resource still held";
        case Rule::kPortOutsideRange: return "port accessed outside a registered range";
        case Rule::kPortAfterDeregistration: return "port accessed after deregistration";
        case Rule::kBadMemoryFree: return "bad memory free";
        case Rule::kTimerMisuse: return "timer misuse";
        case Rule::kInterruptMisuse: return "interrupt misuse";
        case Rule::kBadCall: return "invalid call";
        case Rule::kCallbackAfterHalt: return "timer callback still in progress after Halt";
        case Rule::kFreedWhileInUse: return "memory freed while another processor uses it";
        case Rule::kConcurrentIndication: return "receive indicated on two processors at once";
        case Rule::kDeadlock: return "deadlock";
        case Rule::kLivelock: return "livelock";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to Rule, so
    // callers still get a printable string.
    return "?";
}

// The line has the form "mirel verifier: <rule phrase>: <message>". SetHandler replaces this
// lambda, and an empty handler silences the printing because Report tests it before the call.
Verifier::Verifier() {
    on_violation_ = [](const Violation& v) {
        std::fprintf(stderr, "mirel verifier: %s: %s\n", RuleName(v.rule), v.message.c_str());
    };
}

// The violation is stored before the handler runs, so a handler that calls Violations() or Has()
// already sees it as the last entry.
void Verifier::Report(Rule rule, std::string message) {
    violations_.push_back(Violation{rule, std::move(message)});
    if (on_violation_) on_violation_(violations_.back());
}

// Scans every violation recorded since construction or the last Clear and is true if any one has
// this rule.
bool Verifier::Has(Rule rule) const {
    return std::any_of(violations_.begin(), violations_.end(), [rule](const Violation& v) { return v.rule == rule; });
}

// Reports a violation, with the virtual time and the adapter being served.
void Host::Violate(Rule rule, const std::string& message) {
    // This count is kept by the host itself; Verifier::Clear empties only the verifier's list.
    ++violations_seen_;
    // For example, "timer misuse" reported at Now() = 1500 while adapter 2 is served becomes
    // "timer misuse (t=1500us, adapter 2)", and with no adapter being served it becomes "timer
    // misuse (t=1500us)".
    std::string full = message + " (t=" + std::to_string(Now()) + "us";
    if (CurrentBlock() != nullptr) full += ", adapter " + std::to_string(CurrentBlock()->id);
    full += ")";
    verifier_.Report(rule, std::move(full));
}

// After Halt or a failed MiniportInitialize: everything the adapter claimed
// must have been given back, and every packet it was given completed.
void Host::VerifyReleased(Block& b, const char* after) {
    // Memory, timers and packets are only reported here and their records stay. The interrupt,
    // port ranges, configuration handles and shutdown registration are also cleared, so a second
    // call reports only the first three again.
    for (const auto& [p, m] : memory_) {
        if (m.adapter == b.id) {
            // One report for each allocation still charged to this adapter, with its size and tag.
            Violate(Rule::kResourceLeak, std::to_string(m.size) + " bytes of memory (tag " + m.tag + ") still allocated after " + after);
        }
    }
    for (const auto& [timer, rec] : timers_) {
        if (rec->adapter == b.id && rec->armed) {
            Violate(Rule::kResourceLeak, "timer " + Ptr(timer) + " still armed after " + after);
        }
    }
    if (b.interrupt) {
        Violate(Rule::kResourceLeak, "interrupt on vector " + std::to_string(b.interrupt->info.vector) + " still registered after " + after);
        // Dropping the registration leaves the block with no interrupt, so a later check does not
        // report the same vector again.
        b.interrupt.reset();
    }
    for (auto& r : b.ports) {
        if (r.active) {
            Violate(Rule::kResourceLeak, "I/O port range " + Hex(r.initial) + "+" + std::to_string(r.count) + " still registered after " + after);
            r.active = false;
        }
    }
    if (!b.configs.empty()) {
        Violate(Rule::kResourceLeak, std::to_string(b.configs.size()) + " configuration handle(s) still open after " + after);
        b.configs.clear();
    }
    if (b.shutdown_registered) {
        Violate(Rule::kResourceLeak, std::string("shutdown handler still registered after ") + after);
        b.shutdown_registered = false;
    }
    // Packets the driver still holds are matched to the adapter by block address, not by id.
    for (const auto& [id, p] : held_by_driver_) {
        if (p->block == &b) {
            Violate(Rule::kPacketNeverCompleted, "packet " + std::to_string(id) + " never completed by " + after);
        }
    }
}

}  // namespace host
