// The idle replay's own bookkeeping (idle_replay.h); how the host uses it is
// in idle_firings.cpp.
#include "platform/host/idle_replay.h"

#include <cstdlib>
#include <cstring>

namespace host {

IdleReplay::Mode IdleReplay::ModeFromEnvironment() {
    const char* v = std::getenv("MIREL_IDLE_REPLAY");
    if (v == nullptr) return Mode::kOn;
    if (std::strcmp(v, "off") == 0) return Mode::kOff;
    if (std::strcmp(v, "check") == 0) return Mode::kCheck;
    return Mode::kOn;
}

bool IdleReplay::EndRecording(std::uint64_t calls, std::uint64_t violations) {
    recording_ = false;
    // A platform call that left no effect here (a port write, a stall, a
    // timer set, anything but a lock or a read) cannot be replayed.
    if (calls - calls_at_start_ != recorded_.size() || violations != violations_at_start_) return false;
    // Spin locks in pairs, innermost first, none still held.
    PNDIS_SPIN_LOCK held[8];
    std::size_t depth = 0;
    for (const Effect& e : recorded_) {
        switch (e.kind) {
            case Effect::Kind::kAcquire:
                if (depth == sizeof held / sizeof held[0]) return false;
                held[depth++] = e.lock;
                break;
            case Effect::Kind::kRelease:
                if (depth == 0 || held[depth - 1] != e.lock) return false;
                --depth;
                break;
            case Effect::Kind::kRead: {
                const std::optional<std::uint16_t> now = e.device->PeekPort(e.offset);
                if (!now || *now != e.value) return false;
                break;
            }
        }
    }
    return depth == 0;
}

}  // namespace host
