// The air's distributed coordination function: who may send when, what an
// exchange costs, acknowledgements, collisions, retries and backoff.
//
// Each channel is one medium that every radio on it senses (there are no
// hidden stations). A radio with something to send is a contender with a
// backoff counter. While the medium is idle the counter of every contender
// on the channel runs down one slot per 20 us, counted from the end of the
// last busy spell plus the space the contender must leave (DIFS; EIFS after
// a collision it could not decode; SIFS for the next fragment of a burst).
// When the medium turns busy the counters stop where they are. A contender
// whose counter reaches zero sends; so does every other whose turn falls in
// the same slot, since none of them can have sensed the others yet - that is
// a collision. After every frame the sender draws a new backoff (the
// post-backoff), so a saturated station pays DIFS and CWmin/2 slots on
// average for each frame. A frame that arrives at a contender with nothing
// left to count while the medium has been idle for its DIFS goes at once.
#include <algorithm>
#include <utility>

#include "air/air.h"

namespace air {

namespace {

constexpr std::uint8_t kRetryBit = 0x08;          // frame control 0x0800, in its second byte
constexpr std::uint8_t kMoreFragmentsBit = 0x04;  // frame control 0x0400

// Frames nobody acknowledges: to a group address, control frames, and
// anything too short to name its receiver.
bool Unacknowledged(const Bytes& frame) {
    if (frame.size() < 10) return true;
    if (((frame[0] >> 2) & 3) == wifi::kTypeControl) return true;
    return (frame[4] & 1) != 0;
}

Mac ReceiverOf(const Bytes& frame) {
    Mac mac{};
    std::copy(frame.begin() + 4, frame.begin() + 10, mac.begin());
    return mac;
}

std::uint64_t SplitMix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// --- randomness ---------------------------------------------------------------------

void Air::SetSeed(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (std::uint64_t& word : rng_) word = SplitMix(x);
}

// xoshiro256**: small, fast, and the same sequence on every platform.
std::uint64_t Air::NextRandom() {
    std::uint64_t result = Rotl(rng_[1] * 5, 7) * 9;
    std::uint64_t t = rng_[1] << 17;
    rng_[2] ^= rng_[0];
    rng_[3] ^= rng_[1];
    rng_[1] ^= rng_[2];
    rng_[0] ^= rng_[3];
    rng_[2] ^= t;
    rng_[3] = Rotl(rng_[3], 45);
    return result;
}

// A backoff of 0..cw slots, each equally likely.
unsigned Air::Draw(unsigned cw) {
    return static_cast<unsigned>(((NextRandom() >> 32) * (static_cast<std::uint64_t>(cw) + 1)) >> 32);
}

// --- queueing ---------------------------------------------------------------------------

Air::Contender& Air::ContenderOf(int radio) { return contenders_[radio]; }

void Air::Transmit(int from, int channel, Bytes frame, TxVector tx, TxDone done, bool ahead) {
    if (members_.count(from) == 0) return;  // no antenna: nothing goes out
    Contender& c = ContenderOf(from);
    if (c.empty_since) {
        c.stats.nothing_queued += scheduler_.Now() - *c.empty_since;
        c.empty_since.reset();
    }
    Pending pending{channel, std::move(frame), tx, std::move(done)};
    if (ahead && !c.queue.empty()) {
        // Behind the frame on the air or being retried, before the others.
        bool head_taken = c.on_air || c.attempts > 0;
        c.queue.insert(c.queue.begin() + (head_taken ? 1 : 0), std::move(pending));
        if (!head_taken) HeadReady(from);
        return;
    }
    c.queue.push_back(std::move(pending));
    if (c.queue.size() == 1 && !c.on_air) HeadReady(from);
}

// The frame at the head of a radio's queue is now the one it wants to send.
void Air::HeadReady(int radio) {
    Contender& c = contenders_.at(radio);
    int channel = c.queue.front().channel;
    Medium& m = MediumOf(channel);
    if (c.channel != channel) {
        // New to this channel: it knows nothing of its past, and senses the
        // medium as it is now.
        c.channel = channel;
        c.backoff = 0;
        c.next_ifs = dcf::kDifs;
        c.not_before = 0;
        c.count_from = m.busy ? kFrozen : m.idle_since + m.newcomer_ifs;
    }
    c.ready_at = scheduler_.Now();
    if (m.busy && c.backoff == 0) c.backoff = Draw(c.cw);  // found the medium busy: it backs off
    ScheduleAccess(channel);
}

void Air::Flush(int from) {
    auto it = contenders_.find(from);
    if (it == contenders_.end() || it->second.queue.empty()) return;
    Contender& c = it->second;
    if (c.on_air) {
        // The frame on the air cannot be called back: it ends, reporting to
        // no one, and is not tried again.
        Pending head = std::move(c.queue.front());
        head.done = nullptr;
        head.forgotten = true;
        c.queue.clear();
        c.queue.push_back(std::move(head));
        return;
    }
    c.queue.clear();
    c.attempts = 0;
    c.cw = dcf::kCwMin;
    c.empty_since = scheduler_.Now();
    ScheduleAccess(c.channel);
}

std::size_t Air::Queued(int from) const {
    auto it = contenders_.find(from);
    return it == contenders_.end() ? 0 : it->second.queue.size();
}

const StationStats& Air::Stats(int radio) const {
    static const StationStats kNone;
    auto it = contenders_.find(radio);
    return it == contenders_.end() ? kNone : it->second.stats;
}

const ChannelStats& Air::ChannelStatsOf(int channel) const {
    static const ChannelStats kNone;
    auto it = media_.find(channel);
    return it == media_.end() ? kNone : it->second.stats;
}

// --- access to the medium ---------------------------------------------------------------

// When a contender's backoff runs out (the medium staying idle), or when its
// frame arrived if that is later.
Micros Air::SendTime(const Contender& c) const {
    return std::max(c.ready_at, c.count_from + static_cast<Micros>(c.backoff) * dcf::kSlot);
}

void Air::ScheduleAccess(int channel) {
    Medium& m = MediumOf(channel);
    if (m.access) {
        owned_.Cancel(*m.access);
        m.access.reset();
    }
    if (m.busy) return;  // the medium's next idle spell schedules it
    std::optional<Micros> first;
    for (const auto& [id, c] : contenders_) {
        if (c.channel != channel || c.on_air || c.queue.empty() || c.count_from == kFrozen) continue;
        Micros t = SendTime(c);
        if (!first || t < *first) first = t;
    }
    if (!first) return;
    m.access = owned_.At(*first, [this, channel] {
        MediumOf(channel).access.reset();
        Access(channel);
    });
}

// Stops the backoff counters of the channel's contenders where they stand:
// the slots that ended idle before `at` are used up.
void Air::Freeze(int channel, Micros at) {
    for (auto& [id, c] : contenders_) {
        if (c.channel != channel || c.on_air || c.count_from == kFrozen) continue;
        if (at > c.count_from) {
            Micros elapsed = (at - c.count_from) / dcf::kSlot;
            c.backoff -= static_cast<unsigned>(std::min<Micros>(elapsed, c.backoff));
        }
        c.count_from = kFrozen;
    }
}

// The medium is given to the contenders whose turn has come.
void Air::Access(int channel) {
    Medium& m = MediumOf(channel);
    Micros now = scheduler_.Now();
    if (m.busy) return;
    // The list's storage is kept from one access to the next.
    std::vector<int>& senders = senders_scratch_;
    senders.clear();
    for (const auto& [id, c] : contenders_) {
        if (c.channel != channel || c.on_air || c.queue.empty() || c.count_from == kFrozen) continue;
        if (SendTime(c) < now + dcf::kSlot) senders.push_back(id);
    }
    if (senders.empty()) {
        ScheduleAccess(channel);
        return;
    }
    Micros exchange_end = 0;
    for (int id : senders) {
        Contender& c = contenders_.at(id);
        Pending& p = c.queue.front();
        Micros start = std::max(now, SendTime(c));
        c.on_air = true;
        c.backoff = 0;
        ++c.attempts;
        ++c.stats.attempts;
        if (c.attempts > 1) {
            ++c.stats.retries;
            if (p.frame.size() >= 2) p.frame[1] |= kRetryBit;
        }
        Micros end = start + dcf::PpduTime(p.frame.size() + dcf::kFcsBytes, p.tx);
        m.exchange.push_back(Attempt{id, start, end, Unacknowledged(p.frame)});
        exchange_end = std::max(exchange_end, end);
    }
    m.busy = true;
    Freeze(channel, now);
    if (m.exchange.size() == 1) {
        // Alone on the air: heard by every radio in range when it ends, and
        // acknowledged SIFS later by its receiver if that one heard it.
        ++m.stats.exchanges;
        Attempt& a = m.exchange.front();
        Contender& c = contenders_.at(a.from);
        if (!a.group) exchange_end = a.end + dcf::kSifs + dcf::AckTime(c.queue.front().tx);
        owned_.At(a.end, [this, channel, from = a.from, frame = c.queue.front().frame, start = a.start,
                              attempt = c.attempts, group = a.group] {
            Medium& medium = MediumOf(channel);
            if (!group && !medium.exchange.empty()) {
                medium.exchange.front().acknowledged = Reachable(from, ReceiverOf(frame), channel);
            }
            Deliver(channel, from, frame, start, attempt);
        });
    } else {
        // Two or more in one slot: nothing is heard, nothing acknowledged.
        ++m.stats.collisions;
        for (int id : senders) ++contenders_.at(id).stats.collisions;
    }
    m.stats.busy += exchange_end - now;
    m.busy_until = std::max(m.busy_until, exchange_end);
    owned_.At(exchange_end, [this, channel] { EndExchange(channel); });
}

// The exchange is over: each sender learns whether its frame got through,
// and goes on with it, with a retry, or with its next frame.
void Air::EndExchange(int channel) {
    Medium& m = MediumOf(channel);
    Micros now = scheduler_.Now();
    std::vector<Attempt> exchange = std::move(m.exchange);
    m.exchange.clear();
    bool collision = exchange.size() > 1;
    std::vector<std::pair<TxDone, TxOutcome>> finished;
    std::vector<int> elsewhere;  // senders whose next frame is for another channel
    for (const Attempt& a : exchange) {
        auto it = contenders_.find(a.from);
        if (it == contenders_.end()) continue;  // detached meanwhile
        Contender& c = it->second;
        c.on_air = false;
        c.count_from = kFrozen;
        if (c.queue.empty()) continue;
        // A group frame has no acknowledgement to miss: for its sender it
        // went out, heard or not.
        bool ok = a.group || (!collision && a.acknowledged);
        Pending& head = c.queue.front();
        if (ok || c.attempts >= dcf::kRetryLimit || head.forgotten) {
            Pending p = std::move(head);
            c.queue.pop_front();
            if (!p.forgotten) {
                ++(ok ? c.stats.delivered : c.stats.given_up);
                finished.emplace_back(std::move(p.done), TxOutcome{ok, c.attempts, now});
            }
            c.attempts = 0;
            c.cw = dcf::kCwMin;
            bool burst = ok && !a.group && p.frame.size() >= 2 && (p.frame[1] & kMoreFragmentsBit) != 0 &&
                         !c.queue.empty() && c.queue.front().channel == channel;
            if (burst) {
                c.backoff = 0;  // the next fragment follows SIFS after the acknowledgement
                c.next_ifs = dcf::kSifs;
            } else {
                c.backoff = Draw(c.cw);
                c.next_ifs = dcf::kDifs;
            }
        } else {
            // No acknowledgement: after its time-out the sender tries again
            // with a window twice as large.
            c.cw = std::min(2 * c.cw + 1, dcf::kCwMax);
            c.backoff = Draw(c.cw);
            c.next_ifs = dcf::kDifs;
            c.not_before = a.end + dcf::AckTimeout(head.tx) + dcf::kDifs;
        }
        if (!c.queue.empty()) {
            c.ready_at = now;
            if (c.queue.front().channel != channel) elsewhere.push_back(a.from);
        } else {
            c.empty_since = now;
        }
    }
    if (collision) {
        for (auto& [id, c] : contenders_) {
            const int who = id;  // clang before 16 cannot capture a structured binding
            const bool sent = std::any_of(exchange.begin(), exchange.end(), [who](const Attempt& a) { return a.from == who; });
            if (c.channel == channel && !sent) c.next_ifs = dcf::Eifs();
        }
    }
    m.newcomer_ifs = collision ? dcf::Eifs() : dcf::kDifs;
    CheckIdle(channel);
    for (int id : elsewhere) {
        if (contenders_.count(id) != 0 && !contenders_.at(id).queue.empty()) HeadReady(id);
    }
    for (auto& [done, outcome] : finished) {
        if (done) done(outcome);
    }
}

// The medium turns idle once its exchange is over and nothing sent outside
// the coordination function holds it: the counters start again after each
// contender's interframe space.
void Air::CheckIdle(int channel) {
    Medium& m = MediumOf(channel);
    Micros now = scheduler_.Now();
    if (!m.busy || !m.exchange.empty() || now < m.busy_until) return;
    m.busy = false;
    m.idle_since = now;
    for (auto& [id, c] : contenders_) {
        if (c.channel != channel || c.on_air) continue;
        c.count_from = std::max(now + c.next_ifs, c.not_before);
        c.next_ifs = dcf::kDifs;
        c.not_before = 0;
    }
    ScheduleAccess(channel);
}

void Air::Send(int from, int channel, Bytes frame, Micros airtime) {
    Medium& m = MediumOf(channel);
    Micros now = scheduler_.Now();
    if (!m.busy) {
        m.busy = true;
        Freeze(channel, now);
        ScheduleAccess(channel);  // cancels the pending access: the medium is busy
    }
    m.busy_until = std::max(m.busy_until, now + airtime);
    owned_.At(now + airtime, [this, channel, from, frame = std::move(frame), now] {
        Deliver(channel, from, frame, now, 1);
        CheckIdle(channel);
    });
}

}  // namespace air
