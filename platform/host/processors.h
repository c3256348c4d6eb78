// Several processors: the execution contexts of a host in deterministic or
// free-running mode (execution.h). Shared by the host's sources only.
//
// A context is one piece of work NDIS would run on some processor: a
// protocol thread of the test, MiniportInitialize, a send, an OID request,
// the interrupt DPC, a timer callback, an ISR on a processor that was idle,
// MiniportHalt. Each runs on a worker thread of its own (workers are kept and
// reused) with its own Processor record, so the level, the locks held and
// the calls in progress are per processor. What may run side by side follows
// NDIS's rules for a deserialized miniport; the host enforces them where it
// creates contexts (concurrency.cpp): any number of sends, one DPC per
// adapter, one callback per timer, one request per adapter, Halt once no send
// or request of the adapter is in progress.
//
// Deterministic mode. One context runs at a time and holds the token; the
// others wait on their worker's semaphore. Every platform call the driver
// makes (spin lock acquire and release, port read and write, NDIS call,
// stall) is a scheduling point: the context that reached it asks the
// strategy (strategy.h) which of the enabled contexts goes on, and hands the
// token over if another was chosen. A context is enabled unless it waits:
// for a spin lock another context holds, for a condition of the host (the
// request gate, a DPC to end), or for virtual time. An asserted interrupt
// line adds one more option: the ISR, nested on the running processor.
// Stalls wait for virtual time like sleeps: the clock moves only when no
// context is enabled, to the next device event, timer or waking context,
// so a busy-waiting processor never keeps the others from running. Whoever
// holds the token when nothing is enabled moves the clock, so a context
// stalling alone does not hand over at all. When contexts wait but none is
// enabled and none waits for time, every context waits for another: a
// deadlock, which the verifier reports before the waiting contexts are
// unwound.
//
// Free-running mode. The workers run truly concurrently. The host's own
// records, the clock and every device on the bus are behind one mutex (the
// bus serializes cycles); driver code runs outside it, so the driver's data
// are shared exactly as on several processors. The driver's spin lock is a
// real one (an atomic flag in its NDIS_SPIN_LOCK), stalls move the clock
// themselves, and the test's thread moves it when no context is busy. Under
// ThreadSanitizer the host's own code is invisible (tsan.h): what it reports
// is the driver's, synchronized only by what NDIS really provides.
#ifndef MIREL_PLATFORM_HOST_PROCESSORS_H
#define MIREL_PLATFORM_HOST_PROCESSORS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/execution.h"
#include "platform/host/host.h"
#include "platform/host/processor.h"
#include "platform/host/strategy.h"

namespace host {

enum class ContextKind { kProtocol, kInitialize, kHalt, kShutdown, kRequest, kSend, kDpc, kTimer, kIsr, kDriver };
const char* ContextKindName(ContextKind kind);

struct Worker;

struct ExecContext {
    int id = 0;
    std::string name;
    ContextKind kind = ContextKind::kProtocol;
    Host::Block* block = nullptr;
    std::function<void()> body;
    Processor cpu;
    enum class State { kNew, kReady, kRunning, kBlocked, kSleeping, kDone } state = State::kNew;
    std::function<bool()> until;  // kBlocked: goes on once this holds
    std::string waiting_for;      // kBlocked: what for, for the deadlock report
    Micros wake_at = 0;           // kSleeping
    Worker* worker = nullptr;
    std::exception_ptr error;  // what the body threw
    bool dropped = false;      // never started: its work was withdrawn
    Micros stalled_us = 0;       // free-running: the time its stalls took, in all
    bool stall_waiting = false;  // free-running: in KeepCallbacksInStep
    std::mt19937 random;       // free-running yields
};

// Thrown into a context the host stops (after a deadlock, or when the host
// goes away while it still waits); its worker catches it.
struct ContextStopped {};

class Processors {
  public:
    Processors(Host& host, const ExecutionOptions& options);
    ~Processors();
    // Called once the host runs on these processors.
    void Open();
    Processors(const Processors&) = delete;
    Processors& operator=(const Processors&) = delete;

    bool Deterministic() const { return options_.mode == ExecutionMode::kDeterministic; }
    bool FreeRunning() const { return options_.mode == ExecutionMode::kFreeRunning; }
    const ExecutionOptions& options() const { return options_; }

    // The context this thread runs, null on the test's own thread.
    static ExecContext* Current();
    // The contexts not yet done.
    std::size_t Live() const;
    bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // A condition of Run is being evaluated: it may look, not call the driver.
    bool Evaluating() const { return evaluating_; }

    // A new context; it runs once it is chosen (deterministic) or at once
    // (free-running). Called with the host's records held.
    ExecContext* Spawn(ContextKind kind, std::string name, Host::Block* block, std::function<void()> body);
    // A context that was created but never started is withdrawn.
    void Drop(ExecContext* context);
    // The live contexts of a kind serving an adapter.
    std::vector<ExecContext*> Contexts(ContextKind kind, const Host::Block* block) const;
    // The contexts other than `except` inside a driver call for `adapter`.
    std::vector<ExecContext*> Inside(const void* adapter, const ExecContext* except) const;
    // Free-running: whether a context other than `except` is taking `lock`.
    bool SpinningOn(PNDIS_SPIN_LOCK lock, const ExecContext* except) const;
    // Stops every context and waits until all are done.
    void StopAndDrain(const std::string& why);
    // Stops every context and joins every worker thread (StopAndDrain first).
    void Join();

    // --- on a context's thread ---------------------------------------------------------
    // A scheduling point before a platform call.
    void Point();
    // Waits until `until` holds (host conditions: a gate, a DPC to end).
    void WaitUntil(std::function<bool()> until, std::string what);
    // Waits for virtual time.
    void SleepUntil(Micros when);
    // The spin lock in deterministic mode: waits while another context holds it.
    void WaitForLock(PNDIS_SPIN_LOCK lock);
    // Something a waiting context may wait for changed (free-running).
    void Notify();
    // Free-running, before a stall of `us` moves the clock: waits (in real
    // time) until every timer callback running on another processor has
    // kept pace - stalled as long itself, ended, or waits.
    void KeepCallbacksInStep(Micros us);

    // --- on the test's thread ----------------------------------------------------------------
    // Lets the contexts run and moves the clock until `done` holds (checked
    // whenever no context is busy) or `target` is reached.
    bool Run(const std::function<bool()>& done, Micros target);
    // Runs until `context` is done; rethrows what it threw.
    void RunUntilDone(ExecContext* context);

    RunRecord Record() const;
    // A context enters, or leaves, its outermost call into the driver.
    void Entered();
    void Left() { inside_.fetch_sub(1, std::memory_order_relaxed); }

  private:
    struct Option {
        ExecContext* context = nullptr;
        int device = -1;  // an ISR for this device, nested on the running processor
    };
    // deterministic
    void Decide(ExecContext* self);
    std::vector<Option> Enabled(ExecContext* self);
    bool IsEnabled(ExecContext* c) const;
    void Forget(ExecContext* c);
    void HandTo(ExecContext* next, ExecContext* self);
    bool MainMayGoOn();
    bool Holds(const std::function<bool()>& done);
    bool Deadlocked() const;
    void StopAll(const std::string& why);
    // both
    bool AdvanceOnce(Micros target);
    void StartWorker(ExecContext* c);
    void WorkerLoop(Worker* w);
    void RunContext(ExecContext* c);
    void Finished(ExecContext* c);
    void NoteRan(ExecContext* c);
    void CheckAbort();
    // free-running
    bool Quiet() const;
    bool FreeDeadlocked() const;

    Host& host_;
    ExecutionOptions options_;
    std::unique_ptr<Strategy> strategy_;
    std::vector<std::unique_ptr<ExecContext>> contexts_;
    std::vector<ExecContext*> live_;  // not done, in creation order
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;
    RunRecord record_;
    std::atomic<bool> stopping_{false};  // after a deadlock or livelock, or when the host goes away

    // deterministic: the token
    ExecContext* running_ = nullptr;  // null: the test's thread holds it
    std::binary_semaphore main_go_{0};
    const std::function<bool()>* main_done_ = nullptr;
    Micros main_target_ = 0;
    bool main_in_run_ = false;

    // free-running
    std::condition_variable_any changed_;
    std::atomic<std::uint64_t> progress_{0};
    bool evaluating_ = false;
    char start_ = 0;  // stands for what ran before these processors (tsan.h)
    char done_ = 0;   // ... for what the contexts did, once all are done
    std::atomic<int> inside_{0};  // contexts inside the driver
    int stall_waiters_ = 0;       // contexts in KeepCallbacksInStep
    int max_inside_ = 0;
};

// Locks the host's mutex (free-running mode only) and makes the host's own
// code invisible to ThreadSanitizer, for as long as it lives.
class HostGuard {
  public:
    explicit HostGuard(Host& host);
    ~HostGuard();
    HostGuard(const HostGuard&) = delete;
    HostGuard& operator=(const HostGuard&) = delete;

  private:
    Host& host_;
    bool active_;
};

// Gives the host's mutex up in full (free-running mode only) around driver
// code and the protocol's handlers, and makes that code visible again.
class HostUnguard {
  public:
    explicit HostUnguard(Host& host);
    ~HostUnguard();
    HostUnguard(const HostUnguard&) = delete;
    HostUnguard& operator=(const HostUnguard&) = delete;

  private:
    Host& host_;
    int levels_ = 0;
    int depth_ = 0;
    bool active_;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_PROCESSORS_H
