/*
 * Records a lab run as a trace file: each station's driver calls, spin-lock holds and host
 * indications become events in the station's own process, and every radio transmission becomes a
 * span in a shared air process. Attach installs one Watcher as the host observer of each station
 * and registers an air listener, and AttachStation can add stations that gain a host later. Each
 * Watcher keeps a stack of open driver calls that mirrors their nesting. While a poll-timer
 * callback runs, its events are held back and written only if the poll did something; idle polls
 * instead become a per-10 ms counter. Close detaches everything, ends open counters and closes the
 * writer, and per-station Stats remain readable afterwards.
 */
#include "lab/timeline.h"

#include <cstring>

#include "driver/mirelnd.h"
#include "lab/console/oid_catalog.h"

namespace lab {

namespace {

// Width of an idle-poll counter bucket in virtual microseconds, so 10 ms; a poll at 23'456 falls
// into the bucket starting at 20'000.
constexpr sim::Micros kIdleBucket = 10'000;

// Text for the "level" argument of each driver call; any IRQL other than the three named gives
// "other".
const char* LevelName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
        case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
        case DIRQL_LEVEL: return "DIRQL";
        default: return "other";
    }
}

// The handler name is checked before the IRQL, so ISR and DPC work keep their own threads whatever
// level they report; "a timer function" is the name the host gives timer callbacks, and everything
// else is split by PASSIVE_LEVEL versus the rest.
int ThreadFor(const std::string& what, KIRQL irql) {
    if (what == "MiniportISR" || what == "MiniportDisableInterrupt") return Timeline::kIsr;
    if (what == "MiniportHandleInterrupt" || what == "MiniportEnableInterrupt") return Timeline::kDpc;
    if (what == "a timer function") return Timeline::kTimers;
    return irql == PASSIVE_LEVEL ? Timeline::kPassive : Timeline::kDispatch;
}

// Two lowercase digits per byte with no separators, so {0x0a, 0xff} gives "0aff" and an empty
// input gives "".
std::string Hex(const wifi::Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

// Builds a short label for an 802.11 frame; unparsable input gives "Runt". The suffixes stack, so
// a protected first fragment of a data frame reads "Data (WEP) fragment 0".
std::string AirFrameName(const wifi::Bytes& frame) {
    auto parsed = wifi::Parse(frame);
    if (!parsed) return "Runt";
    const wifi::Header& h = parsed->first;
    std::string name;
    if (h.type() == wifi::kTypeManagement) {
        switch (h.subtype()) {
            case wifi::kSubAssocRequest: name = "Association Request"; break;
            case wifi::kSubAssocResponse: name = "Association Response"; break;
            case 2: name = "Reassociation Request"; break;
            case 3: name = "Reassociation Response"; break;
            case wifi::kSubProbeRequest: name = "Probe Request"; break;
            case wifi::kSubProbeResponse: name = "Probe Response"; break;
            case wifi::kSubBeacon: name = "Beacon"; break;
            case wifi::kSubDisassoc: name = "Disassociation"; break;
            case wifi::kSubAuth: name = "Authentication"; break;
            case wifi::kSubDeauth: name = "Deauthentication"; break;
            default: name = "Management " + std::to_string(h.subtype()); break;
        }
    } else if (h.type() == wifi::kTypeControl) {
        name = "Control " + std::to_string(h.subtype());
    } else if (h.type() == wifi::kTypeData) {
        name = h.subtype() == 0 ? "Data" : h.subtype() == 4 ? "Null" : "Data " + std::to_string(h.subtype());
    } else {
        name = "Reserved";
    }
    if (h.is_protected()) name += " (WEP)";
    if (h.more_fragments() || h.fragment() != 0) name += " fragment " + std::to_string(h.fragment());
    return name;
}

// One buffered event of a poll in progress.
struct Timeline::Event {
    // Begin and End bracket a driver call on its thread; dur is read only for Complete, which is
    // used for lock holds.
    enum class Kind { kBegin, kEnd, kComplete, kInstant } kind;
    int tid;
    std::string name, category;
    sim::Micros ts = 0, dur = 0;
    trace::Args args;
};

// The observer of one station's host.
class Timeline::Watcher : public host::Observer {
  public:
    Watcher(Timeline& timeline, Station& station) : timeline_(timeline), station_(station) {}
    // Station 0 draws as process 1, station 1 as process 2, and so on.
    int pid() const { return station_.index() + 1; }
    Station& station() { return station_; }
    Stats stats;

    // For a timer-thread call, the name and poll flag come from the TimerFiring just before it and
    // are cleared here, so a timer entered without that notice falls back to "timer function".
    // Buffering starts only for the outermost poll, and poll_ is set before Emit, so the poll's
    // own Begin is held in the buffer too; a poll nested in another poll is treated as ordinary
    // work of the outer one.
    void DriverEntered(int /*adapter*/, const char* what, KIRQL irql) override {
        Call c;
        c.name = what;
        c.tid = ThreadFor(c.name, irql);
        c.start = Now();
        if (c.tid == kTimers) {
            c.name = pending_timer_.empty() ? "timer function" : pending_timer_;
            c.poll = pending_poll_;
            pending_timer_.clear();
            pending_poll_ = false;
        }
        ++stats.calls;
        if (InPoll()) stack_[*poll_].busy = true;
        if (c.poll && !InPoll()) {
            poll_ = stack_.size();
            buffer_.clear();
        }
        Emit(Event{Event::Kind::kBegin, c.tid, c.name, "driver", c.start, 0, {trace::Arg("level", LevelName(irql))}});
        stack_.push_back(std::move(c));
    }

    void DriverLeft(int /*adapter*/, const char* /*what*/, KIRQL /*irql*/) override {
        // Pops the innermost call without matching `what`, which relies on handlers returning in
        // strict nesting order; a leave with nothing open is ignored.
        if (stack_.empty()) return;
        Call c = std::move(stack_.back());
        stack_.pop_back();
        ++stats.calls_by_name[c.name];
        // Emitted while poll_ is still set, so the End of the poll lands in the buffer with its
        // Begin.
        Emit(Event{Event::Kind::kEnd, c.tid, "", "", Now(), 0, {}});
        // Buffering ends only when the popped call is the poll itself, which is when the stack has
        // shrunk back to the poll's index.
        if (!poll_ || *poll_ != stack_.size()) return;
        poll_.reset();
        // A poll counts as idle only if nothing ran or was indicated inside it and no virtual time
        // passed; its buffered events are then dropped whole, so the trace never holds an
        // unmatched Begin or End.
        if (!c.busy && Now() == c.start) {
            ++stats.idle_polls;
            CountIdle(c.start);
        } else {
            for (const Event& e : buffer_) Write(e);
        }
        buffer_.clear();
    }

    // Names the timer function that is about to run, for the next DriverEntered. A poll timer is
    // numbered by its position in the adapter's PollTimers array, so &PollTimers[2] gives
    // "PollTimerCallback #2"; the number is left off when the adapter context is unavailable or
    // the timer lies outside that array.
    void TimerFiring(int adapter, PNDIS_MINIPORT_TIMER timer, PNDIS_TIMER_FUNCTION function) override {
        pending_poll_ = false;
        if (function == &LinkMonitorTick) {
            pending_timer_ = "LinkMonitorTick";
        } else if (function == &PollTimerCallback) {
            pending_poll_ = true;
            pending_timer_ = "PollTimerCallback";
            if (PADAPTER a = AdapterOf(adapter); a != nullptr && timer >= &a->PollTimers[0] &&
                                                 timer < &a->PollTimers[0] + POLL_TIMER_COUNT) {
                pending_timer_ += " #" + std::to_string(timer - &a->PollTimers[0]);
            }
        } else {
            pending_timer_ = "timer function";
        }
    }

    void SpinLockAcquired(int /*adapter*/, PNDIS_SPIN_LOCK lock) override {
        // One record per lock address, credited to the innermost open handler; acquiring a lock
        // already recorded overwrites its start time.
        held_[lock] = Held{Now(), stack_.empty() ? std::string("(no handler)") : stack_.back().name};
        ++stats.lock_acquisitions;
    }

    void SpinLockReleased(int adapter, PNDIS_SPIN_LOCK lock) override {
        auto it = held_.find(lock);
        // A release with no recorded acquire is ignored.
        if (it == held_.end()) return;
        Held held = it->second;
        held_.erase(it);
        sim::Micros dur = Now() - held.since;
        stats.lock_held += dur;
        // Ties keep the earlier holder, and the first hold sets the record even at zero duration.
        if (dur > stats.longest_hold || stats.longest_hold_in.empty()) {
            stats.longest_hold = dur;
            stats.longest_hold_in = held.by;
        }
        PADAPTER a = AdapterOf(adapter);
        std::string name = a != nullptr && lock == &a->Lock ? "Lock" : "spin lock";
        // Drawn as one span starting at the acquire time; only the adapter's own Lock is named,
        // other locks read "spin lock".
        Emit(Event{Event::Kind::kComplete, kLock, name, "lock", held.since, dur, {trace::Arg("by", held.by)}});
    }

    void StatusIndicated(int /*adapter*/, NDIS_STATUS status) override {
        Instant(StatusName(status), "status", {});
    }

    void ReceiveIndicated(int /*adapter*/, const host::Indication& ind) override {
        // The bytes argument covers header plus lookahead only, which can be shorter than the
        // packet size recorded beside it.
        wifi::Bytes frame = ind.header;
        frame.insert(frame.end(), ind.lookahead.begin(), ind.lookahead.end());
        Instant("NdisMEthIndicateReceive", "receive",
                {trace::Arg("lookahead", static_cast<unsigned>(ind.lookahead.size())),
                 trace::Arg("packet size", static_cast<unsigned>(ind.packet_size)), trace::Arg("bytes", Hex(frame))});
    }

    void SendCompleted(int /*adapter*/, host::PacketId packet, NDIS_STATUS status) override {
        Instant("NdisMSendComplete", "send",
                {trace::Arg("packet", static_cast<std::int64_t>(packet)), trace::Arg("status", StatusName(status))});
    }

    // Ends the idle-poll counter and any lock span left open (a driver that
    // returned holding its lock).
    void Finish() {
        if (bucket_open_) {
            timeline_.writer_.Counter(pid(), "idle polls per 10 ms", Ts(bucket_start_), {{"polls", double(bucket_count_)}});
            // A zero at the bucket's end makes the counter drop back instead of holding the last
            // count on to the end of the trace.
            timeline_.writer_.Counter(pid(), "idle polls per 10 ms", Ts(bucket_start_ + kIdleBucket), {{"polls", 0.0}});
            bucket_open_ = false;
        }
    }

  private:
    struct Call {
        std::string name;
        // Also the thread used for Instant events when no call is open.
        int tid = kDispatch;
        sim::Micros start = 0;
        bool poll = false;
        bool busy = false;  // a poll that did something worth drawing
    };
    struct Held {
        sim::Micros since;
        std::string by;
    };

    // All timestamps are the host's virtual clock in microseconds, not wall time.
    sim::Micros Now() const { return station_.host().Now(); }
    static trace::Micros Ts(sim::Micros t) { return static_cast<trace::Micros>(t); }
    bool InPoll() const { return poll_.has_value(); }

    PADAPTER AdapterOf(int adapter) const {
        // A negative index or a Context call that throws gives nullptr, and the callers then fall
        // back to generic names.
        if (adapter < 0) return nullptr;
        try {
            return static_cast<PADAPTER>(station_.host().Context(adapter));
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    void Instant(const std::string& name, const char* category, trace::Args args) {
        // Any indication during a poll marks it busy, so a poll that received, sent or changed
        // status is always drawn.
        if (InPoll()) stack_[*poll_].busy = true;
        int tid = stack_.empty() ? kDispatch : stack_.back().tid;
        Emit(Event{Event::Kind::kInstant, tid, name, category, Now(), 0, std::move(args)});
    }

    void Emit(Event e) {
        // Held back during a poll so that an idle poll can be discarded without a trace of it.
        if (InPoll()) {
            buffer_.push_back(std::move(e));
        } else {
            Write(e);
        }
    }

    void Write(const Event& e) {
        trace::TraceWriter& w = timeline_.writer_;
        switch (e.kind) {
            case Event::Kind::kBegin: w.Begin(pid(), e.tid, e.name, e.category, Ts(e.ts), e.args); break;
            case Event::Kind::kEnd: w.End(pid(), e.tid, Ts(e.ts)); break;
            case Event::Kind::kComplete: w.Complete(pid(), e.tid, e.name, e.category, Ts(e.ts), Ts(e.dur), e.args); break;
            case Event::Kind::kInstant: w.Instant(pid(), e.tid, e.name, e.category, Ts(e.ts), trace::Scope::kThread, e.args); break;
        }
    }

    // Rounds down to the bucket start. With three idle polls in bucket 20'000 and the next at
    // 45'000, this writes 3 at 20'000, 0 at 30'000 and opens bucket 40'000 with a count of 1. For
    // an adjacent bucket no zero is written, since the new bucket's count will be written at that
    // same time when it closes.
    void CountIdle(sim::Micros when) {
        sim::Micros bucket = when / kIdleBucket * kIdleBucket;
        if (bucket_open_ && bucket == bucket_start_) {
            ++bucket_count_;
            return;
        }
        trace::TraceWriter& w = timeline_.writer_;
        if (bucket_open_) {
            w.Counter(pid(), "idle polls per 10 ms", Ts(bucket_start_), {{"polls", double(bucket_count_)}});
            if (bucket != bucket_start_ + kIdleBucket) {
                w.Counter(pid(), "idle polls per 10 ms", Ts(bucket_start_ + kIdleBucket), {{"polls", 0.0}});
            }
        }
        bucket_open_ = true;
        bucket_start_ = bucket;
        bucket_count_ = 1;
    }

    Timeline& timeline_;
    Station& station_;
    // One entry per driver call still open, innermost last.
    std::vector<Call> stack_;
    std::string pending_timer_;
    bool pending_poll_ = false;
    std::map<PNDIS_SPIN_LOCK, Held> held_;
    std::optional<std::size_t> poll_;  // stack index of the poll being buffered
    std::vector<Event> buffer_;
    bool bucket_open_ = false;
    sim::Micros bucket_start_ = 0;
    std::uint64_t bucket_count_ = 0;
};

Timeline::Timeline(const std::string& path) : writer_(path, "ms") {}

// Closing here finishes the file even without an explicit Close; any error it returns is dropped.
Timeline::~Timeline() { Close(); }

// The lambda captures this, so Close removes the listener before the Timeline can go away.
void Timeline::Attach(Lab& lab) {
    lab_ = &lab;
    for (int i = 0; i < lab.StationCount(); ++i) AttachStation(i);
    writer_.ProcessName(kAirPid, "air");
    writer_.ProcessSortIndex(kAirPid, kAirPid);
    air_listener_ = lab.AddAirListener([this](const air::Transmission& t) { OnAir(t); });
}

void Timeline::AttachStation(int index) {
    // Ignored before Attach, after Close, for a station with no host, and for a station already
    // watched, so calling it again for the same index is harmless.
    if (lab_ == nullptr || closed_) return;
    Station& s = lab_->station(index);
    if (s.FindHost() == nullptr) return;
    for (const auto& w : watchers_) {
        if (&w->station() == &s) return;
    }
    auto w = std::make_unique<Watcher>(*this, s);
    int pid = w->pid();
    writer_.ProcessName(pid, "station " + std::to_string(index) + " (mirelnd)");
    writer_.ProcessSortIndex(pid, pid);
    const char* names[] = {"passive", "dispatch", "ISR", "DPC", "timers", "Lock"};
    // names[t - 1] relies on the thread ids running contiguously from kPassive up to kLock.
    for (int t = kPassive; t <= kLock; ++t) {
        writer_.ThreadName(pid, t, names[t - 1]);
        writer_.ThreadSortIndex(pid, t, t);
    }
    // Replaces whatever observer the host had.
    s.host().SetObserver(w.get());
    watchers_.push_back(std::move(w));
}

// Peers are checked first, as 'name "ssid" address' with "peer" when unnamed, then station cards;
// any other id reads "radio N".
std::string Timeline::RadioName(int radio) const {
    for (const auto& peer : lab_->peers()) {
        if (peer->id() != radio) continue;
        std::string name = lab_->PeerName(*peer);
        return (name.empty() ? std::string("peer") : name) + " \"" + peer->config().ssid + "\" " +
               wifi::MacText(peer->config().address);
    }
    for (int i = 0; i < lab_->StationCount(); ++i) {
        card::Controller* card = lab_->station(i).FindCard();
        if (card != nullptr && card->RadioId() == radio) return "station " + std::to_string(i);
    }
    return "radio " + std::to_string(radio);
}

void Timeline::OnAir(const air::Transmission& t) {
    if (closed_) return;
    ++air_frames_;
    // Each sending radio gets its own named thread in the air process, named on its first frame.
    if (!air_threads_[t.from]) {
        air_threads_[t.from] = true;
        writer_.ThreadName(kAirPid, t.from, RadioName(t.from));
    }
    trace::Args args{trace::Arg("channel", t.channel), trace::Arg("bytes", static_cast<unsigned>(t.frame.size()))};
    if (auto parsed = wifi::Parse(t.frame)) {
        const wifi::Header& h = parsed->first;
        args.emplace_back("to", wifi::MacText(h.addr1));
        args.emplace_back("from", wifi::MacText(h.addr2));
        args.emplace_back("bssid", wifi::MacText(h.Bssid()));
        args.emplace_back("sequence", static_cast<unsigned>(h.sequence()));
    }
    // The span runs from the start of the transmission to t.time; the address and sequence
    // arguments appear only when the frame parses.
    writer_.Complete(kAirPid, t.from, AirFrameName(t.frame), "air", static_cast<trace::Micros>(t.start),
                     static_cast<trace::Micros>(t.time - t.start), args);
}

std::string Timeline::Close() {
    // Later calls return the first call's writer error without touching anything again.
    if (closed_) return close_error_;
    closed_ = true;
    for (auto& w : watchers_) {
        w->Finish();
        host::Host* h = w->station().FindHost();
        // The observer is cleared only if it is still this watcher, so one installed since then is
        // left alone.
        if (h != nullptr && h->GetObserver() == w.get()) h->SetObserver(nullptr);
    }
    if (lab_ != nullptr) lab_->RemoveAirListener(air_listener_);
    close_error_ = writer_.Close();
    return close_error_;
}

const Timeline::Stats& Timeline::StationStats(int station) const {
    // An unwatched station gets a shared all-zero Stats, so the returned reference always stays
    // valid.
    static const Stats kNone;
    for (const auto& w : watchers_) {
        if (w->station().index() == station) return w->stats;
    }
    return kNone;
}

}  // namespace lab
