// The driver verifier's rules and what it records when the driver breaks one.
// The host checks the rules where the driver calls into NDIS or returns from a
// handler, and reports each violation here with the virtual time and the
// adapter being served.
#ifndef MIREL_PLATFORM_HOST_VERIFIER_H
#define MIREL_PLATFORM_HOST_VERIFIER_H

#include <functional>
#include <string>
#include <vector>

namespace host {

enum class Rule {
    kSpinLockRecursion,        // acquired while already held
    kSpinLockNotHeld,          // released while not held
    kSpinLockHeldOnReturn,     // still held when a handler returned
    kSpinLockAtDeviceLevel,    // taken in an ISR
    kSpinLockUninitialized,    // storage not zero (never initialized)
    kLockHeldAcrossCall,       // held across a send completion or an indication
    kPacketCompletedTwice,
    kPacketUnknown,            // completion of a packet the host never sent
    kPacketNeverCompleted,
    kPacketCompletedWhileQueued,
    kPacketUsedAfterCompletion,
    kResourceLeak,             // memory, timer, interrupt, ports, configuration handle
    kPortOutsideRange,
    kPortAfterDeregistration,
    kBadMemoryFree,
    kTimerMisuse,
    kInterruptMisuse,
    kBadCall,                  // a call NDIS would reject (bad handle, wrong level, ...)
    // only several processors show these
    kCallbackAfterHalt,        // a timer callback still queued or running when Halt returned
    kFreedWhileInUse,          // memory freed while another processor is inside a handler of its adapter
    kConcurrentIndication,     // two processors inside a receive indication of one adapter at once
    kDeadlock,                 // every context waits for another
    kLivelock,                 // the run never ends: too many scheduling points
};
const char* RuleName(Rule rule);

struct Violation {
    Rule rule;
    std::string message;
};

// The violations seen so far, in order, and who hears of each as it happens.
class Verifier {
  public:
    // The default handler prints every violation to stderr.
    Verifier();

    void Report(Rule rule, std::string message);
    const std::vector<Violation>& Violations() const { return violations_; }
    void Clear() { violations_.clear(); }
    bool Has(Rule rule) const;
    // Called for every violation as it happens (after it is recorded).
    void SetHandler(std::function<void(const Violation&)> handler) { on_violation_ = std::move(handler); }

  private:
    std::vector<Violation> violations_;
    std::function<void(const Violation&)> on_violation_;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_VERIFIER_H
