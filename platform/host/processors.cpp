// The processors of a multi-processor host: contexts on worker threads,
// waiting for host conditions and for virtual time, the clock moved when
// nothing can run, livelock, and the free-running counterparts. The token of
// deterministic mode with its scheduling decisions, and stopping every
// context, are in processors_token.cpp. processors.h describes the model.
#include "platform/host/processors.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/host/host_records.h"
#include "platform/host/processors_internal.h"
#include "platform/host/tsan.h"

namespace host {

namespace {

thread_local ExecContext* t_current = nullptr;

// How long a context the test waits for may take, in virtual time.
constexpr Micros kContextHorizon = 60'000'000;
// Free-running: how long nothing may move before waiting contexts count as
// deadlocked.
constexpr auto kStillness = std::chrono::milliseconds(1500);
// Free-running: how long, in real time, a stall waits at most for the
// callbacks running elsewhere to keep pace with it. Only a thread the system
// keeps off its processor that long makes the wait give up.
constexpr auto kCallbackStepWait = std::chrono::seconds(20);

}  // namespace

const char* ContextKindName(ContextKind kind) {
    switch (kind) {
        case ContextKind::kProtocol: return "protocol";
        case ContextKind::kInitialize: return "initialize";
        case ContextKind::kHalt: return "halt";
        case ContextKind::kShutdown: return "shutdown";
        case ContextKind::kRequest: return "request";
        case ContextKind::kSend: return "send";
        case ContextKind::kDpc: return "dpc";
        case ContextKind::kTimer: return "timer";
        case ContextKind::kIsr: return "isr";
        case ContextKind::kDriver: return "driver";
    }
    return "?";
}

// --- the host's mutex -------------------------------------------------------------------

void HostMutex::lock() {
    if (HeldHere()) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
}

void HostMutex::unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

int HostMutex::ReleaseAll() {
    if (!HeldHere()) return 0;
    int levels = depth_;
    depth_ = 1;
    unlock();
    return levels;
}

void HostMutex::Restore(int levels) {
    if (levels == 0) return;
    lock();
    depth_ = levels;
}

// The mutex is taken and given back inside the ignored region: seen by
// ThreadSanitizer, it would order everything before it against everything
// after it (tsan.h).
HostGuard::HostGuard(Host& host) : host_(host), active_(host.free_running_) {
    if (!active_) return;
    tsan::Enter();
    host_.mutex_.lock();
}

HostGuard::~HostGuard() {
    if (!active_) return;
    host_.mutex_.unlock();
    tsan::Leave();
}

HostUnguard::HostUnguard(Host& host) : host_(host), active_(host.free_running_) {
    if (!active_) return;
    levels_ = host_.mutex_.ReleaseAll();
    depth_ = tsan::Suspend();
}

HostUnguard::~HostUnguard() {
    if (!active_) return;
    tsan::Resume(depth_);
    host_.mutex_.Restore(levels_);
}

// --- contexts and workers ---------------------------------------------------------------

Processors::Processors(Host& host, const ExecutionOptions& options) : host_(host), options_(options) {
    if (Deterministic()) strategy_ = Strategy::Make(options.schedule);
}

// Whatever ran before, on one processor (the host going on several
// included), comes before every context.
void Processors::Open() { tsan::Release(&start_); }

Processors::~Processors() { Join(); }

void Processors::Join() {
    StopAndDrain("the host stops");
    for (auto& w : workers_) {
        if (!w->thread.joinable()) continue;
        w->quit = true;
        w->go.release();
        w->thread.join();
    }
    idle_.clear();
}

ExecContext* Processors::Current() { return t_current; }

std::size_t Processors::Live() const { return live_.size(); }

ExecContext* Processors::Spawn(ContextKind kind, std::string name, Host::Block* block, std::function<void()> body) {
    auto c = std::make_unique<ExecContext>();
    c->id = static_cast<int>(contexts_.size());
    c->name = std::move(name);
    c->kind = kind;
    c->block = block;
    c->body = std::move(body);
    c->state = ExecContext::State::kReady;
    c->random.seed(static_cast<unsigned>(c->id) * 7919u + 17u);
    contexts_.push_back(std::move(c));
    ExecContext* context = contexts_.back().get();
    ++record_.contexts;
    if (stopping_) {
        context->state = ExecContext::State::kDone;
        context->dropped = true;
        return context;
    }
    live_.push_back(context);
    if (FreeRunning()) {
        // What the spawner did comes before the context when NDIS orders it
        // so: the test's own calls and threads, and the DPC after the ISR
        // that queued it. A timer callback or an ISR on an idle processor
        // owes nothing to whoever happened to move the clock.
        if (kind != ContextKind::kTimer && kind != ContextKind::kIsr) tsan::Release(context);
        StartWorker(context);
        changed_.notify_all();
    }
    return context;
}

void Processors::Drop(ExecContext* c) {
    if (c->state == ExecContext::State::kDone || c->worker != nullptr) return;
    c->state = ExecContext::State::kDone;
    c->dropped = true;
    c->body = nullptr;
    Forget(c);
}

void Processors::Forget(ExecContext* c) {
    auto it = std::find(live_.begin(), live_.end(), c);
    if (it != live_.end()) live_.erase(it);
}

std::vector<ExecContext*> Processors::Contexts(ContextKind kind, const Host::Block* block) const {
    std::vector<ExecContext*> out;
    for (ExecContext* c : live_) {
        if (c->state != ExecContext::State::kDone && c->kind == kind && c->block == block) out.push_back(c);
    }
    return out;
}

std::vector<ExecContext*> Processors::Inside(const void* adapter, const ExecContext* except) const {
    std::vector<ExecContext*> out;
    for (ExecContext* c : live_) {
        if (c == except || c->state == ExecContext::State::kDone) continue;
        if (c->cpu.depth > 0 && c->cpu.serving == adapter) out.push_back(c);
    }
    return out;
}

bool Processors::SpinningOn(PNDIS_SPIN_LOCK lock, const ExecContext* except) const {
    for (ExecContext* c : live_) {
        if (c != except && c->state != ExecContext::State::kDone && c->cpu.spinning_on == lock) return true;
    }
    return false;
}

// Gives the context a worker (an idle one, or a new thread) and lets it go.
void Processors::StartWorker(ExecContext* c) {
    Worker* w = nullptr;
    if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
    } else {
        workers_.push_back(std::make_unique<Worker>());
        w = workers_.back().get();
        ++record_.threads;
        w->thread = std::thread([this, w] { WorkerLoop(w); });
    }
    w->context = c;
    c->worker = w;
    w->go.release();
}

void Processors::WorkerLoop(Worker* w) {
    for (;;) {
        w->go.acquire();
        if (w->quit) return;
        RunContext(w->context);
    }
}

void Processors::RunContext(ExecContext* c) {
    t_current = c;
    tsan::Acquire(&start_);
    tsan::Acquire(c);
    if (FreeRunning()) {
        HostGuard guard(host_);
        c->state = ExecContext::State::kRunning;
    } else {
        c->state = ExecContext::State::kRunning;
    }
    try {
        if (!stopping_) c->body();
    } catch (const ContextStopped&) {
    } catch (...) {
        c->error = std::current_exception();
    }
    t_current = nullptr;
    Finished(c);
}

// The context's body returned: the host hears of it, its worker goes back to
// the pool, and (deterministic) the token goes on.
void Processors::Finished(ExecContext* c) {
    if (FreeRunning()) {
        HostGuard guard(host_);
        c->state = ExecContext::State::kDone;
        c->body = nullptr;
        Forget(c);
        host_.MpFinished(c);
        tsan::Release(&done_);
        tsan::Release(c);  // for the caller that waits for it (RunUntilDone)
        c->worker->context = nullptr;
        idle_.push_back(c->worker);
        changed_.notify_all();
        return;
    }
    c->state = ExecContext::State::kDone;
    c->body = nullptr;
    Forget(c);
    host_.MpFinished(c);
    c->worker->context = nullptr;
    idle_.push_back(c->worker);
    Decide(c);
}

// --- waiting ----------------------------------------------------------------------------------

void Processors::CheckAbort() {
    if (stopping_) throw ContextStopped{};
}

void Processors::Point() {
    ExecContext* self = Current();
    if (self == nullptr) return;
    if (++record_.points > options_.point_limit && !stopping_) {
        record_.livelock = true;
        host_.Violate(Rule::kLivelock, "more than " + std::to_string(options_.point_limit) +
                                           " scheduling points without the run ending (last in " + self->name + ")");
        StopAll("livelock");
    }
    if (Deterministic()) {
        Decide(self);
        CheckAbort();
        return;
    }
    progress_.fetch_add(1, std::memory_order_relaxed);
    // A stall elsewhere may wait on what this context does next (spin for a
    // lock, stall, end); it looks once the host's records are free again.
    if (stall_waiters_ != 0) changed_.notify_all();
    CheckAbort();
    if (options_.yield_permille != 0 && self->random() % 1000 < options_.yield_permille) {
        HostUnguard unguard(host_);
        std::this_thread::yield();
    }
}

void Processors::WaitUntil(std::function<bool()> until, std::string what) {
    ExecContext* self = Current();
    if (self == nullptr) {
        if (!until()) throw std::logic_error("the test's thread cannot wait for " + what);
        return;
    }
    self->until = std::move(until);
    self->waiting_for = std::move(what);
    self->state = ExecContext::State::kBlocked;
    ++record_.points;
    if (Deterministic()) {
        Decide(self);
    } else {
        changed_.notify_all();
        WholeLock whole(host_.mutex_);
        changed_.wait(whole, [&] { return stopping_ || self->until(); });
        progress_.fetch_add(1, std::memory_order_relaxed);
    }
    self->state = ExecContext::State::kRunning;
    self->until = nullptr;
    CheckAbort();
}

void Processors::SleepUntil(Micros when) {
    ExecContext* self = Current();
    if (self == nullptr) throw std::logic_error("only a context can sleep");
    self->wake_at = when;
    self->state = ExecContext::State::kSleeping;
    ++record_.points;
    if (Deterministic()) {
        Decide(self);
    } else {
        changed_.notify_all();
        WholeLock whole(host_.mutex_);
        changed_.wait(whole, [&] { return stopping_ || host_.Now() >= when; });
        progress_.fetch_add(1, std::memory_order_relaxed);
    }
    self->state = ExecContext::State::kRunning;
    CheckAbort();
}

void Processors::WaitForLock(PNDIS_SPIN_LOCK lock) {
    WaitUntil([this, lock] { return host_.LockHolder(lock) == nullptr; }, "spin lock " + Ptr(lock));
}

void Processors::Notify() {
    if (FreeRunning()) changed_.notify_all();
}

// --- the clock -------------------------------------------------------------------------------

// Moves virtual time on to the next thing that happens - a context waking, a
// device event, a timer falling due - and starts the work it brings. Returns
// false when nothing happens up to `target`.
bool Processors::AdvanceOnce(Micros target) {
    auto wake = [&] {
        bool any = false;
        for (ExecContext* c : live_) {
            if (c->state == ExecContext::State::kSleeping && c->wake_at <= host_.Now()) {
                c->state = ExecContext::State::kReady;  // busy until it runs again
                any = true;
            }
        }
        return any;
    };
    bool started = wake();
    started = host_.MpStartDueWork() || started;
    if (started) {
        Notify();
        return true;
    }
    std::optional<Micros> next = host_.MpNextDue();
    for (ExecContext* c : live_) {
        if (c->state == ExecContext::State::kSleeping && (!next || c->wake_at < *next)) next = c->wake_at;
    }
    if (!next || *next > target) return false;
    host_.MpAdvanceTo(*next);
    wake();
    host_.MpStartDueWork();
    Notify();
    return true;
}

// --- the test's thread ---------------------------------------------------------------------------

// Free-running: no context runs, or is about to (started, woken, or waiting
// for a condition that holds now).
bool Processors::Quiet() const {
    for (ExecContext* c : live_) {
        switch (c->state) {
            case ExecContext::State::kRunning:
            case ExecContext::State::kReady: return false;
            case ExecContext::State::kBlocked:
                if (c->until()) return false;
                break;
            default: break;
        }
    }
    return true;
}

bool Processors::FreeDeadlocked() const {
    bool any = false;
    for (ExecContext* c : live_) {
        switch (c->state) {
            case ExecContext::State::kDone: break;
            case ExecContext::State::kBlocked:
                if (c->until()) return false;
                any = true;
                break;
            case ExecContext::State::kRunning:
                if (c->cpu.spinning_on == nullptr) return false;
                any = true;
                break;
            default: return false;
        }
    }
    return any;
}

bool Processors::Run(const std::function<bool()>& done, Micros target) {
    if (Current() != nullptr) throw std::logic_error("Run from inside a context: Sleep instead");
    if (Deterministic()) {
        main_done_ = &done;
        main_target_ = target;
        main_in_run_ = true;
        Decide(nullptr);
        main_in_run_ = false;
        main_done_ = nullptr;
        if (stopping_) return false;
        if (Holds(done)) return true;
        if (host_.Now() < target) host_.scheduler_.AdvanceTo(target);
        return Holds(done);
    }
    WholeLock whole(host_.mutex_);
    std::uint64_t seen = progress_.load();
    auto still_since = std::chrono::steady_clock::now();
    for (;;) {
        changed_.wait_for(whole, std::chrono::milliseconds(20), [&] { return stopping_ || Quiet(); });
        if (stopping_) return false;
        // Contexts whose stalls moved the clock past the target (callbacks
        // longer than their timer's period never leave the processors
        // quiet) end the run as well; they go on while the test does.
        if (host_.Now() >= target) return Holds(done);
        if (!Quiet()) {
            std::uint64_t now = progress_.load();
            if (now != seen) {
                seen = now;
                still_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - still_since > kStillness && FreeDeadlocked()) {
                record_.deadlock = true;
                std::string waiting;
                for (ExecContext* c : live_) {
                    if (c->state == ExecContext::State::kBlocked) {
                        waiting += (waiting.empty() ? "" : "; ") + c->name + " waits for " + c->waiting_for;
                    } else if (c->state == ExecContext::State::kRunning) {
                        waiting += (waiting.empty() ? "" : "; ") + c->name + " spins on " + Ptr(c->cpu.spinning_on);
                    }
                }
                host_.Violate(Rule::kDeadlock, "every context waits for another: " + waiting);
                StopAll("deadlock");
                changed_.wait(whole, [&] { return Live() == 0; });
                return false;
            }
            continue;
        }
        if (Holds(done)) return true;
        if (!AdvanceOnce(target)) {
            if (host_.Now() < target) host_.scheduler_.AdvanceTo(target);
            return Holds(done);
        }
    }
}

void Processors::RunUntilDone(ExecContext* c) {
    Run([c] { return c->state == ExecContext::State::kDone; }, host_.Now() + kContextHorizon);
    if (c->state != ExecContext::State::kDone) {
        // Its body refers to the caller's frame: it must end before the caller goes on.
        bool stopped = stopping_;
        StopAndDrain("a call did not return");
        throw std::runtime_error(c->name + (stopped ? " was stopped with the run" : " did not return within a minute of virtual time"));
    }
    // The call returns after its handler did: what the handler read of the
    // caller's frame comes before whatever the caller does next.
    tsan::Acquire(c);
    if (c->error) std::rethrow_exception(c->error);
    if (stopping_) throw std::runtime_error(c->name + " was stopped with the run");
}

RunRecord Processors::Record() const {
    RunRecord r = record_;
    r.max_running = static_cast<std::uint64_t>(max_inside_);
    return r;
}

void Processors::Entered() {
    int now = inside_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now > max_inside_) max_inside_ = now;
}

// A timer's callback runs at dispatch level: once another processor has
// taken it from the queue, nothing preempts it, and it goes on at the pace
// of every other processor. A driver that stalls for a millisecond on this
// processor can count on a callback elsewhere having run its straight-line
// code meanwhile (a count of callbacks in progress that Halt waits out
// relies on exactly that: the callback counts itself in with its first
// instruction), and on a callback that busy-waits elsewhere having waited
// about as long. The deterministic mode gives this by its clock, which
// moves only once every context waits. The host's threads, though, can be
// descheduled by the system for longer than any stall takes in real time -
// after the host handed them a callback, just after they entered the driver,
// or while they spin for a lock that has just come free - and meanwhile the
// stalls of this one would move the clock on without them. So a stall of
// `us` first waits until every callback running on another processor has
// kept pace: stalled as long itself, or ended, or waits (for a host
// condition, for a lock another processor holds, or in a stall of its own).
// Straight-line code takes no time.
void Processors::KeepCallbacksInStep(Micros us) {
    ExecContext* self = Current();
    if (!FreeRunning() || self == nullptr) return;
    self->stalled_us += us;
    if (stall_waiters_ != 0) changed_.notify_all();
    std::vector<std::pair<ExecContext*, Micros>> running;
    for (ExecContext* c : live_) {
        if (c != self && c->kind == ContextKind::kTimer && !c->dropped &&
            (c->state == ExecContext::State::kReady || c->state == ExecContext::State::kRunning)) {
            running.emplace_back(c, c->stalled_us);
        }
    }
    if (running.empty()) return;
    auto in_step = [&] {
        for (const auto& [c, stalled] : running) {
            bool busy = c->state == ExecContext::State::kReady || c->state == ExecContext::State::kRunning;
            if (!busy || c->stall_waiting || c->stalled_us - stalled >= us) continue;
            if (c->cpu.spinning_on != nullptr && host_.LockHolder(c->cpu.spinning_on) != nullptr) continue;
            return false;
        }
        return true;
    };
    ++stall_waiters_;
    self->stall_waiting = true;
    changed_.notify_all();  // another stall may wait for this context
    {
        WholeLock whole(host_.mutex_);
        changed_.wait_for(whole, kCallbackStepWait, [&] { return stopping_ || in_step(); });
    }
    self->stall_waiting = false;
    --stall_waiters_;
}

}  // namespace host
