// air/ - the world between the radios: this medium, the 802.11 frame codec
// and the model's own WEP (air/ieee80211.h), access points and ad-hoc peers
// (air/access_point.h) and the peers' small IP stack (air/netstack.h). It may
// include sim/ and nothing else of the project.
//
// The radio medium: every frame sent on a channel reaches every other radio
// listening on that channel when its air time has passed, with the signal of
// that link. Radios take turns on a channel as 802.11 stations do, through
// the distributed coordination function (air/dcf.h gives its figures): a
// station defers while the medium is busy, waits DIFS and a random backoff
// of slots from its contention window, sends, and waits for the receiver's
// acknowledgement SIFS later; without one it doubles its window and tries
// again, up to the retry limit. Two stations whose backoffs end in the same
// slot collide: neither frame is heard, and both try again. The randomness
// comes from the air's seed, so a run repeats exactly. Radios that advertise
// a network (access points, IBSS members) can be surveyed by a scanning
// station. Every frame decoded on the air is captured for a pcap file of
// link type 105 (802.11 without FCS); acknowledgements take their time on
// the medium but are neither delivered nor captured, and neither are frames
// lost in a collision.
#ifndef MIREL_AIR_AIR_H
#define MIREL_AIR_AIR_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "air/dcf.h"
#include "air/ieee80211.h"
#include "sim/owned_events.h"
#include "sim/scheduler.h"

namespace air {

using sim::Micros;
using wifi::Bytes;
using wifi::Mac;

// A network a radio advertises in its beacons.
struct Network {
    Mac bssid{};
    std::string ssid;
    int channel = 0;
    std::uint16_t beacon_interval = 100;
    std::uint16_t capability = 0;
};

class Radio {
  public:
    virtual ~Radio() = default;
    virtual int Channel() const = 0;
    virtual bool Listening() const { return true; }
    virtual void OnFrame(const Bytes& frame, int signal_dbm, int from) = 0;
    virtual std::optional<Network> Advertised() const { return std::nullopt; }
    virtual Mac Address() const = 0;
};

struct Transmission {
    Micros time;  // when the frame ended on the air
    int channel;
    int from;
    Bytes frame;
    Micros start = 0;       // when it began (its PLCP preamble)
    unsigned attempt = 1;   // 2 and more: a retransmission (the frame's Retry bit is set)
};

// How a frame handed to Air::Transmit ended.
struct TxOutcome {
    // A unicast frame was acknowledged; a group frame was sent (no one
    // acknowledges those). False: given up after the retry limit.
    bool delivered = false;
    unsigned attempts = 0;  // transmissions it took
    Micros end = 0;         // when the exchange ended (the acknowledgement included)
};
using TxDone = std::function<void(const TxOutcome&)>;

// What one radio's transmitter went through.
struct StationStats {
    std::uint64_t attempts = 0;      // frames put on the air, retransmissions included
    std::uint64_t delivered = 0;     // frames that ended delivered (TxOutcome::delivered)
    std::uint64_t given_up = 0;      // frames dropped after the retry limit
    std::uint64_t retries = 0;       // retransmissions
    std::uint64_t collisions = 0;    // attempts lost in a collision
    // Time, since its first frame, during which it had nothing queued: a
    // station that should be saturating it waited for whoever feeds it.
    Micros nothing_queued = 0;
};

// What one channel went through.
struct ChannelStats {
    Micros busy = 0;                 // time taken by exchanges (frames, SIFS, acknowledgements)
    std::uint64_t exchanges = 0;     // transmissions that started alone
    std::uint64_t collisions = 0;    // starts of two or more transmissions in one slot
};

struct Sighting {
    Network network;
    int signal_dbm;
    int radio;
};

class Air {
  public:
    static constexpr int kSensitivity = -90;  // weaker links carry nothing

    static constexpr std::uint64_t kDefaultSeed = 0x4D4952454C;

    // `seed` chooses every random draw of the medium (the backoffs).
    explicit Air(sim::Scheduler& scheduler, std::uint64_t seed = kDefaultSeed) : scheduler_(scheduler) { SetSeed(seed); }
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    sim::Scheduler& scheduler() { return scheduler_; }

    // Puts a radio on the air; `signal_dbm` is how strongly others hear it.
    int Attach(Radio* radio, int signal_dbm = -45);
    void Detach(int id);
    // The signal others hear from `id`, and a per-link override.
    void SetSignal(int id, int signal_dbm);
    void SetLinkSignal(int a, int b, int signal_dbm);
    int Signal(int from, int to) const;
    bool InRange(int from, int to) const { return Signal(from, to) >= kSensitivity; }
    int FindByAddress(const Mac& mac) const;  // -1 when no radio has it
    // Whether a unicast frame from `from` on `channel` would be heard (and
    // acknowledged) by the radio with address `to`.
    bool Reachable(int from, const Mac& to, int channel) const;

    // Restarts the medium's random draws from `seed`.
    void SetSeed(std::uint64_t seed);

    // Queues `frame` (an 802.11 frame without FCS) for radio `from` on
    // `channel`. Each radio sends its frames one after the other, in the
    // order given, each when the coordination function lets it; `done` (if
    // any) runs when the frame's exchange has ended. A unicast frame counts
    // as delivered once acknowledged: its receiver (address 1) must be on
    // the channel, listening and in range, and no other frame may have
    // spoiled it. A frame sent `ahead` goes before the frames already
    // queued that have not yet been tried, as a beacon due at its target
    // time does.
    void Transmit(int from, int channel, Bytes frame, TxVector tx, TxDone done = nullptr, bool ahead = false);
    // Forgets the frames `from` has not yet put on the air, and the `done`
    // of the one it is sending: a transmitter that was reset.
    void Flush(int from);
    // Frames `from` has queued and not yet finished (the one on the air included).
    std::size_t Queued(int from) const;
    // Sends `frame` from radio `from` on `channel` at once, outside the
    // coordination function: it takes the medium for `airtime` whatever is
    // on it, reaches the others when it ends, and is not acknowledged.
    void Send(int from, int channel, Bytes frame, Micros airtime);
    // Networks `listener` can hear, strongest first.
    std::vector<Sighting> Survey(int listener) const;

    // Time a frame of `bytes` takes at `rate_kbps`, preamble included.
    static Micros Airtime(std::size_t bytes, unsigned rate_kbps, bool short_preamble);

    // Called with every frame as it ends on the air, whether or not the
    // capture keeps it (a streaming capture, a timeline); empty for none.
    void SetMonitor(std::function<void(const Transmission&)> monitor) { monitor_ = std::move(monitor); }

    const StationStats& Stats(int radio) const;
    const ChannelStats& ChannelStatsOf(int channel) const;

    // Capture of everything sent.
    void SetCapture(bool on) { capture_ = on; }
    const std::vector<Transmission>& Captured() const { return captured_; }
    void ClearCapture() { captured_.clear(); }
    // Writes the capture as a pcap file; returns an error text or "".
    std::string WritePcap(const std::string& path) const;

  private:
    struct Member {
        Radio* radio;
        int signal;
    };
    sim::Scheduler& scheduler_;
    std::map<int, Member> members_;
    std::map<std::pair<int, int>, int> link_signal_;
    int next_id_ = 1;
    bool capture_ = true;
    std::vector<Transmission> captured_;
    std::vector<std::pair<int, Radio*>> receivers_scratch_;  // Deliver's snapshot, its storage kept
    std::function<void(const Transmission&)> monitor_;
    // The air's events, cancelled with it.
    sim::OwnedEvents owned_{scheduler_};

    // --- the coordination function (air/medium.cpp) ---------------------------
    static constexpr Micros kFrozen = ~Micros{0};
    struct Pending {
        int channel;
        Bytes frame;
        TxVector tx;
        TxDone done;
        bool forgotten = false;  // flushed while on the air: it ends, then is dropped
    };
    // A radio's transmitter: its queue and its backoff.
    struct Contender {
        std::deque<Pending> queue;
        int channel = -1;          // where its backoff counts
        unsigned backoff = 0;      // slots still to wait
        unsigned cw = dcf::kCwMin;
        unsigned attempts = 0;     // of the frame at the head
        Micros count_from = 0;     // its backoff counts from here while the medium is idle (kFrozen: busy)
        Micros ready_at = 0;       // when the head frame became the one to send
        Micros not_before = 0;     // no slot counts before this (a failed sender waits for its timeout)
        Micros next_ifs = dcf::kDifs;  // the space it leaves when the medium turns idle
        bool on_air = false;
        std::optional<Micros> empty_since;  // when its queue last ran dry
        StationStats stats;
    };
    // One transmission of an exchange.
    struct Attempt {
        int from;
        Micros start, end;
        bool group;
        bool acknowledged = false;
    };
    struct Medium {
        bool busy = false;
        Micros busy_until = 0;
        Micros idle_since = 0;
        Micros newcomer_ifs = dcf::kDifs;  // for a station that starts contending in this idle spell
        std::vector<Attempt> exchange;     // the one under way
        std::optional<std::uint64_t> access;  // the token of the event that gives the medium to the next sender
        ChannelStats stats;
    };
    Contender& ContenderOf(int radio);
    Medium& MediumOf(int channel) { return media_[channel]; }
    unsigned Draw(unsigned cw);
    Micros SendTime(const Contender& c) const;
    void HeadReady(int radio);
    void ScheduleAccess(int channel);
    void Access(int channel);
    void Freeze(int channel, Micros at);
    void BusyUntil(int channel, Micros until);
    void Deliver(int channel, int from, const Bytes& frame, Micros start, unsigned attempt);
    void EndExchange(int channel);
    void CheckIdle(int channel);
    std::uint64_t NextRandom();

    std::map<int, Contender> contenders_;
    std::map<int, Medium> media_;
    std::vector<int> senders_scratch_;  // Access's list of senders (it calls nothing that reenters)
    std::uint64_t rng_[4] = {};
};

}  // namespace air

#endif  // MIREL_AIR_AIR_H
