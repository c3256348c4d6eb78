// What the serial host learns of a timer function that finds nothing to do,
// so that it need not call the driver for it again and again while nothing
// changes: a polled adapter's fifty poll timers go off 50,000 times a
// virtual second, and almost every one of them takes the adapter's lock,
// reads the card-present signature and the event status, finds no event
// and lets the lock go.
//
// A firing is learned in two steps. A firing that made no platform call
// but spin lock pairs and reads of ports whose read changes nothing in the
// device (sim::IoDevice::PeekPort), and broke no rule, is a candidate. The
// next firing of the same function, context and adapter, with no call into
// the driver in between, runs with the driver's memory copied before it: if
// the driver's memory is the same afterwards and the firing made the same
// calls with the same results, the firing leaves the driver as it found it.
// The driver then does the same again as long as its memory is untouched
// (no call into it, no host run started anew) and every port it reads still
// gives the same value: such a firing is replayed, not run. Replaying makes
// everything the real firing made outside the driver's memory: the timer
// goes off and is due again, each port is read from the device (its trace
// records the access), and the observer hears of the timer, the call and
// each spin lock, in the same order and at the same virtual time.
//
// That holds only for a driver whose state is all in the memory it was
// given: the memory it allocated, and the packets it holds. A driver with
// writable globals of its own could change them in a firing that looks idle,
// so a host replays only when its owner says the driver has none
// (Host::EnableIdleReplay; the lab does for mirelnd, whose library a test
// keeps free of writable data). A new host does not replay.
//
// Mode kCheck runs every firing that would be replayed and stops the
// process if it did not do exactly what was learned; kOff never replays.
// MIREL_IDLE_REPLAY=off or check turns replaying off, or into checking, on
// every host that enables it.
#ifndef MIREL_PLATFORM_HOST_IDLE_REPLAY_H
#define MIREL_PLATFORM_HOST_IDLE_REPLAY_H

#include <cstdint>
#include <vector>

#include "platform/ndis.h"
#include "sim/io_device.h"

namespace host {

class IdleReplay {
  public:
    enum class Mode { kOff, kOn, kCheck };

    // One platform call of a firing, with its result.
    struct Effect {
        enum class Kind : std::uint8_t { kAcquire, kRelease, kRead };
        Kind kind = Kind::kRead;
        PNDIS_SPIN_LOCK lock = nullptr;    // kAcquire, kRelease
        sim::IoDevice* device = nullptr;   // kRead
        std::uint32_t offset = 0;          // kRead: in the device's window
        std::uint16_t value = 0;           // kRead: what it gave
        friend bool operator==(const Effect&, const Effect&) = default;
    };

    // Whose firing: the timer function, its context and the adapter.
    struct Key {
        PNDIS_TIMER_FUNCTION function = nullptr;
        PVOID context = nullptr;
        int adapter = -1;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // What is known of a key now.
    enum class Stage { kNothing, kCandidate, kLearned };

    // The mode a host that enables replaying runs in: MIREL_IDLE_REPLAY's
    // (on when unset or unknown).
    static Mode ModeFromEnvironment();

    Mode mode() const { return mode_; }
    void SetMode(Mode mode) {
        mode_ = mode;
        Forget();
    }

    // --- recording a firing that runs for real -------------------------------
    // `calls` and `violations` are the host's counts before the call.
    void BeginRecording(std::uint64_t calls, std::uint64_t violations) {
        recording_ = true;
        calls_at_start_ = calls;
        violations_at_start_ = violations;
        recorded_.clear();
    }
    bool recording() const { return recording_; }
    // A firing that makes more calls than an idle one would (it reads a
    // frame, say) is not recorded further: it cannot be replayed, and its
    // every read would pay for the record.
    static constexpr std::size_t kMostEffects = 32;
    void Record(const Effect& effect) {
        if (recorded_.size() == kMostEffects) {
            recording_ = false;  // EndRecording finds calls it did not record
            return;
        }
        recorded_.push_back(effect);
    }
    // Ends the recording: whether the firing made only what a replay can
    // make (every platform call recorded, no rule broken, its spin locks
    // taken and let go in pairs, every port read one that can be peeked).
    bool EndRecording(std::uint64_t calls, std::uint64_t violations);
    const std::vector<Effect>& recorded() const { return recorded_; }

    // --- what is known -------------------------------------------------------
    // `entries` counts the host's calls into the driver so far, `run` its
    // runs started: anything learned holds only while both stay as they were
    // when it was learned.
    Stage StageOf(const Key& key, std::uint64_t entries, std::uint64_t run) const {
        if (stage_ == Stage::kNothing || !(key == key_) || entries != entries_ || run != run_) return Stage::kNothing;
        return stage_;
    }
    // The recorded firing becomes the candidate, or what is learned.
    void Keep(Stage stage, const Key& key, std::uint64_t entries, std::uint64_t run) {
        stage_ = stage;
        key_ = key;
        entries_ = entries;
        run_ = run;
        known_ = recorded_;
        reads_.clear();
        reads_last_ = true;
        for (const Effect& e : known_) {
            if (e.kind != Effect::Kind::kRead) continue;
            reads_.push_back(Read{e.device, e.offset, e.value});
            reads_last_ = reads_last_ && e.device->PeekLasts(e.offset);
        }
    }
    void Forget() { stage_ = Stage::kNothing; }
    const std::vector<Effect>& known() const { return known_; }
    // Every port the learned firing read still gives what it gave then.
    bool ReadsStillHold() const {
        for (const Read& r : reads_) {
            const std::optional<std::uint16_t> now = r.device->PeekPort(r.offset);
            if (!now || *now != r.value) return false;
        }
        return true;
    }
    // Whether none of those ports may change with the passing of time alone:
    // then, while nothing accesses the devices and none of their events
    // runs, they keep reading the same.
    bool ReadsLast() const { return reads_last_; }
    // The learned firing's port reads, made again (the device records them).
    void ReadAgain() const {
        for (const Read& r : reads_) r.device->RepeatRead(r.offset, r.value);
    }

    // The copy of the driver's memory taken before a firing that confirms
    // (or checks) a candidate.
    std::vector<std::uint8_t>& snapshot() { return snapshot_; }

    // Firings replayed, and firings run in mode kCheck that were found to do
    // what was learned.
    std::uint64_t replayed() const { return replayed_; }
    std::uint64_t checked() const { return checked_; }
    void CountReplayed() { ++replayed_; }
    void CountChecked() { ++checked_; }

  private:
    Mode mode_ = Mode::kOff;
    bool recording_ = false;
    std::uint64_t calls_at_start_ = 0;
    std::uint64_t violations_at_start_ = 0;
    std::vector<Effect> recorded_;

    Stage stage_ = Stage::kNothing;
    Key key_;
    std::uint64_t entries_ = 0;
    std::uint64_t run_ = 0;
    std::vector<Effect> known_;
    struct Read {
        sim::IoDevice* device;
        std::uint32_t offset;
        std::uint16_t value;
    };
    std::vector<Read> reads_;  // those of known_, in order
    bool reads_last_ = false;
    std::vector<std::uint8_t> snapshot_;
    std::uint64_t replayed_ = 0;
    std::uint64_t checked_ = 0;
};

}  // namespace host

#endif  // MIREL_PLATFORM_HOST_IDLE_REPLAY_H
