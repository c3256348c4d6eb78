// Timer functions run, learned and replayed (idle_replay.h): the serial host
// calls a timer function in the driver, recording what it does, until it has
// seen it leave the driver's memory as it found it; from then on, while
// nothing touches the driver and the ports it read still read the same, its
// firings are replayed instead of run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/host_records.h"

namespace host {

namespace {

std::string Describe(const std::vector<IdleReplay::Effect>& effects) {
    std::string out;
    for (const IdleReplay::Effect& e : effects) {
        if (!out.empty()) out += ", ";
        switch (e.kind) {
            case IdleReplay::Effect::Kind::kAcquire: out += "acquire " + Ptr(e.lock); break;
            case IdleReplay::Effect::Kind::kRelease: out += "release " + Ptr(e.lock); break;
            case IdleReplay::Effect::Kind::kRead: out += "read " + Hex(e.offset) + "=" + Hex(e.value); break;
        }
    }
    return out.empty() ? "nothing" : out;
}

}  // namespace

IdleReplay::Key Host::ReplayKey(const TimerRecord& timer) const {
    return IdleReplay::Key{timer.function, timer.context, timer.adapter};
}

// Every interrupt line low and none waiting to drop, no deferred call
// queued: a dispatch point would find nothing to do before the timers.
bool Host::LinesQuiet() const {
    if (!InterruptLinesQuiet()) return false;
    for (const auto& b : blocks_) {
        if (b->interrupt && b->interrupt->dpc_pending) return false;
    }
    return true;
}

// The driver's memory: every block it allocated, in address order, then
// each packet it holds (its reserved area is the driver's to write).
void Host::CopyDriverMemory(std::vector<std::uint8_t>& into) const {
    std::size_t total = 0;
    for (const auto& [p, m] : memory_) total += m.size;
    total += held_by_driver_.size() * sizeof(NDIS_PACKET);
    into.resize(total);  // the same size from one copy to the next, as a rule: nothing to fill
    std::uint8_t* at = into.data();
    for (const auto& [p, m] : memory_) {
        std::memcpy(at, p, m.size);
        at += m.size;
    }
    for (const auto& [id, packet] : held_by_driver_) {
        std::memcpy(at, &packet->packet, sizeof packet->packet);
        at += sizeof packet->packet;
    }
}

bool Host::DriverMemoryIs(const std::vector<std::uint8_t>& copy) const {
    std::size_t at = 0;
    auto same = [&](const void* p, std::size_t size) {
        if (at + size > copy.size() || std::memcmp(copy.data() + at, p, size) != 0) return false;
        at += size;
        return true;
    };
    for (const auto& [p, m] : memory_) {
        if (!same(p, m.size)) return false;
    }
    for (const auto& [id, packet] : held_by_driver_) {
        if (!same(&packet->packet, sizeof packet->packet)) return false;
    }
    return at == copy.size();
}

void Host::RunTimerFunction(TimerRecord& timer) {
    auto call = [&] {
        PNDIS_TIMER_FUNCTION fn = timer.function;
        PVOID context = timer.context;
        if (observer_ != nullptr) observer_->TimerFiring(timer.adapter, timer.timer, fn);
        CallDriver(timer.adapter >= 0 ? &B(timer.adapter) : nullptr, "a timer function", DISPATCH_LEVEL,
                   [&] { fn(nullptr, context, nullptr, nullptr); });
    };
    // Learned only in serial mode, at a dispatch point of the host's own.
    if (replay_.mode() == IdleReplay::Mode::kOff || mp_ != nullptr || Cpu().depth != 0) {
        call();
        return;
    }
    const IdleReplay::Key key = ReplayKey(timer);
    const IdleReplay::Stage stage = replay_.StageOf(key, driver_entries_, runs_started_);
    // With the memory as it was at the known firing (nothing has entered the
    // driver since), a port that now reads otherwise makes this firing
    // another one: it cannot confirm, and the copy of the memory is spared.
    const bool can_confirm = stage != IdleReplay::Stage::kNothing && replay_.ReadsStillHold();
    // A firing the host would have replayed: in mode kCheck it runs, and
    // must do just what was learned.
    const bool checking =
        stage == IdleReplay::Stage::kLearned && replay_.mode() == IdleReplay::Mode::kCheck && LinesQuiet() && can_confirm;
    if (can_confirm) CopyDriverMemory(replay_.snapshot());
    replay_.BeginRecording(serial_calls_, violations_seen_);
    call();
    const bool pure = replay_.EndRecording(serial_calls_, violations_seen_);
    const bool same =
        pure && can_confirm && replay_.recorded() == replay_.known() && DriverMemoryIs(replay_.snapshot());
    if (checking) {
        if (!same) {
            std::fprintf(stderr,
                         "mirel host: the idle replay would have differed at t=%lluus: learned [%s], the driver "
                         "made [%s]%s%s\n",
                         static_cast<unsigned long long>(Now()), Describe(replay_.known()).c_str(),
                         Describe(replay_.recorded()).c_str(), pure ? "" : " (not replayable)",
                         DriverMemoryIs(replay_.snapshot()) ? "" : ", and its memory changed");
            std::abort();
        }
        replay_.CountChecked();
    }
    if (!pure) {
        replay_.Forget();
    } else {
        replay_.Keep(same ? IdleReplay::Stage::kLearned : IdleReplay::Stage::kCandidate, key, driver_entries_,
                     runs_started_);
    }
}

bool Host::ReplayIdleFirings(const std::function<bool()>& done, Micros limit, bool* finished) {
    bool any = false;
    // Nothing runs before `limit` but these firings, which only read: with
    // no condition of the caller's to ask between them, and ports that do
    // not move with time alone, the lines and the ports are looked at once.
    bool looked = false;
    const bool settled = !done && replay_.ReadsLast();
    TimerRecord* t = EarliestTimer();
    for (;;) {
        if (t == nullptr || t->due > limit) return any;
        if (replay_.StageOf(ReplayKey(*t), driver_entries_, runs_started_) != IdleReplay::Stage::kLearned) return any;
        if (!(looked && settled)) {
            if (!LinesQuiet() || !replay_.ReadsStillHold()) return any;
            looked = true;
        }
        const Micros when = t->due;
        scheduler_.AdvanceTo(when);  // nothing of the devices is due before then
        for (;;) {
            GoOffFront(*t);
            if (observer_ == nullptr) {
                replay_.CountReplayed();
                replay_.ReadAgain();
            } else {
                ReplayFiringObserved(*t);
            }
            any = true;
            t = EarliestTimer();
            if (t == nullptr || t->due > when) break;
            // Another timer due at this same instant that is not known: the
            // caller's dispatch point runs it, before `done` is asked.
            if (replay_.StageOf(ReplayKey(*t), driver_entries_, runs_started_) != IdleReplay::Stage::kLearned ||
                !replay_.ReadsStillHold()) {
                return true;
            }
        }
        if (done && done()) {
            *finished = true;
            return true;
        }
    }
}

// What the learned firing made outside the driver's memory, made again,
// with an observer looking on.
void Host::ReplayFiringObserved(TimerRecord& timer) {
    replay_.CountReplayed();
    const int adapter = timer.adapter >= 0 ? B(timer.adapter).id : -1;
    observer_->TimerFiring(timer.adapter, timer.timer, timer.function);
    observer_->DriverEntered(adapter, "a timer function", DISPATCH_LEVEL);
    for (const IdleReplay::Effect& e : replay_.known()) {
        switch (e.kind) {
            case IdleReplay::Effect::Kind::kRead: e.device->RepeatRead(e.offset, e.value); break;
            case IdleReplay::Effect::Kind::kAcquire: observer_->SpinLockAcquired(adapter, e.lock); break;
            case IdleReplay::Effect::Kind::kRelease: observer_->SpinLockReleased(adapter, e.lock); break;
        }
    }
    observer_->DriverLeft(adapter, "a timer function", DISPATCH_LEVEL);
}

}  // namespace host
