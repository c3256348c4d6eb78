// The lab's timeline: what each station's driver did and what the air
// carried, on the virtual clock, as Trace Event JSON (lab/trace/trace_event.h)
// that Perfetto (ui.perfetto.dev) and chrome://tracing open. It is how a
// porter sees where the driver's time and its lock holding go.
//
// Processes and threads:
//   station N (pid N + 1), one thread per context the driver runs in:
//     1 "passive"   handlers called at PASSIVE_LEVEL: DriverEntry,
//                   MiniportInitialize, MiniportHalt, the shutdown handler
//     2 "dispatch"  handlers called at DISPATCH_LEVEL: MiniportQueryInformation,
//                   MiniportSetInformation, MiniportSendPackets,
//                   MiniportTransferData, MiniportReset
//     3 "ISR"       MiniportISR (MiniportDisableInterrupt), at device level
//     4 "DPC"       MiniportHandleInterrupt, then MiniportEnableInterrupt
//     5 "timers"    timer functions, by name: LinkMonitorTick,
//                   PollTimerCallback #n
//     6 "Lock"      every span the adapter's Lock is held, named after the
//                   handler that took it
//   Each handler call is a slice (B/E) with its level; calls nest as they
//   ran (a stall runs the ISR inside another call, an indication leads to
//   MiniportTransferData and MiniportSendPackets). Status indications,
//   receive indications and send completions are instants on the thread of
//   the call that made them.
//   the air (pid 1000): one thread per transmitter (a named network, or a
//   station), each frame a slice from its first bit to its last, named by
//   its type ("Beacon", "Authentication", "Data", "Data (WEP)", ...) with
//   its channel, addresses and length.
//
// Polled operation runs fifty 1 ms timers: 50,000 calls a virtual second. A
// poll that takes no virtual time and makes no indication, completion or
// other call is not drawn but counted, in the station's "idle polls per
// 10 ms" counter; its Lock span still counts in the statistics.
//
// Attach before anything runs, and Close (or destroy) the timeline before the
// lab goes: it is each host's observer and one of the air's listeners. A host
// the lab builds after Attach (after DropHost) is not observed.
#ifndef MIREL_LAB_TIMELINE_H
#define MIREL_LAB_TIMELINE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "air/air.h"
#include "lab/lab.h"
#include "lab/trace/trace_event.h"
#include "platform/host/observer.h"

namespace lab {

// "Beacon", "Probe Request", "Authentication", "Data", "Data (WEP)", ...
std::string AirFrameName(const wifi::Bytes& frame);

class Timeline {
  public:
    static constexpr int kAirPid = 1000;
    enum Thread { kPassive = 1, kDispatch = 2, kIsr = 3, kDpc = 4, kTimers = 5, kLock = 6 };

    // What the timeline saw of one station's driver.
    struct Stats {
        std::uint64_t calls = 0;            // handler calls, idle polls included
        std::uint64_t idle_polls = 0;
        std::uint64_t lock_acquisitions = 0;
        sim::Micros lock_held = 0;          // virtual time the Lock was held, in all
        sim::Micros longest_hold = 0;
        std::string longest_hold_in;        // the handler that held it longest
        std::map<std::string, std::uint64_t> calls_by_name;
    };

    explicit Timeline(const std::string& path);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // "" or why the file cannot be written.
    const std::string& Error() const { return writer_.Error(); }
    // Observes every station the lab has built and the air.
    void Attach(Lab& lab);
    // Observes a station built after Attach (Lab::AddStation); nothing when
    // it is observed already.
    void AttachStation(int index);
    // Stops observing, finishes the file; "" when it is complete.
    std::string Close();

    const Stats& StationStats(int station) const;
    std::size_t Events() const { return writer_.EventsWritten(); }
    std::uint64_t AirFrames() const { return air_frames_; }

  private:
    class Watcher;
    struct Event;
    friend class Watcher;

    void OnAir(const air::Transmission& t);
    std::string RadioName(int radio) const;

    trace::TraceWriter writer_;
    Lab* lab_ = nullptr;
    int air_listener_ = 0;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::map<int, bool> air_threads_;  // transmitter -> named
    std::uint64_t air_frames_ = 0;
    bool closed_ = false;
    std::string close_error_;
};

}  // namespace lab

#endif  // MIREL_LAB_TIMELINE_H
