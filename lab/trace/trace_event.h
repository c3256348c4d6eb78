// The lab's timeline: a writer of the Trace Event Format, the JSON that
// trace viewers (the browser's tracing page, Perfetto) open.
//
// The file is one JSON object, written as the events happen:
//
//   {"displayTimeUnit":"ms","traceEvents":[
//   {"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"adapter 0"}},
//   {"name":"MiniportISR","cat":"isr","ph":"X","ts":1200,"dur":3,"pid":1,"tid":2},
//   ...
//   ]}
//
// Times are virtual microseconds ("ts", "dur"), as the format wants them;
// "displayTimeUnit" only chooses how a viewer shows them ("ms" or "ns").
// The caller picks the numbers: a "process" (pid) per adapter or host, a
// "thread" (tid) per context on it (processor contexts, the ISR, the DPC,
// timers, the lock, the air), named with metadata events.
//
// Events:
//   Complete(pid, tid, name, cat, ts, dur, args)   "ph":"X", a slice of known length
//   Begin(pid, tid, name, cat, ts, args)            "ph":"B", opens a slice
//   End(pid, tid, ts, args)                         "ph":"E", closes the innermost
//                                                   open slice of that thread
//   Instant(pid, tid, name, cat, ts, scope, args)   "ph":"i" with "s": "t" (thread),
//                                                   "p" (process) or "g" (global)
//   Counter(pid, name, ts, series)                  "ph":"C", one or more named values
//   ProcessName / ThreadName / ThreadSortIndex / ProcessSortIndex   "ph":"M"
// Arguments are name/value pairs, values text or numbers; names and texts are
// escaped (json.h), so any bytes may be given.
//
// An End without an open Begin on its thread is refused (End returns false
// and nothing is written). Close ends the slices still open with "E" events
// at the latest time written, so every viewer shows them whole, then closes
// the array and the object. Write errors are reported by Close.
#ifndef MIREL_LAB_TRACE_TRACE_EVENT_H
#define MIREL_LAB_TRACE_TRACE_EVENT_H

#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lab::trace {

using Micros = std::int64_t;

struct Arg {
    std::string name;
    std::variant<std::string, std::int64_t, double> value;
    Arg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Arg(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
    Arg(std::string n, std::int64_t v) : name(std::move(n)), value(v) {}
    Arg(std::string n, int v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
    Arg(std::string n, unsigned v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
    Arg(std::string n, double v) : name(std::move(n)), value(v) {}
};
using Args = std::vector<Arg>;

enum class Scope { kThread, kProcess, kGlobal };

class TraceWriter {
  public:
    // Writes to a stream the caller keeps alive until Close.
    explicit TraceWriter(std::ostream& out, std::string_view display_time_unit = "ms");
    // Writes to a file; Error() tells whether it could be opened.
    explicit TraceWriter(const std::string& path, std::string_view display_time_unit = "ms");
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // The first error met ("" while there is none).
    const std::string& Error() const { return error_; }

    void Complete(int pid, int tid, std::string_view name, std::string_view category, Micros ts, Micros dur,
                  const Args& args = {});
    void Begin(int pid, int tid, std::string_view name, std::string_view category, Micros ts, const Args& args = {});
    bool End(int pid, int tid, Micros ts, const Args& args = {});
    void Instant(int pid, int tid, std::string_view name, std::string_view category, Micros ts,
                 Scope scope = Scope::kThread, const Args& args = {});
    void Counter(int pid, std::string_view name, Micros ts, const std::vector<std::pair<std::string, double>>& series);

    void ProcessName(int pid, std::string_view name);
    void ProcessSortIndex(int pid, int index);
    void ThreadName(int pid, int tid, std::string_view name);
    void ThreadSortIndex(int pid, int tid, int index);

    // Slices opened with Begin and not yet ended, over all threads.
    std::size_t OpenSlices() const;
    std::size_t EventsWritten() const { return events_; }

    // Ends the open slices, finishes the JSON and flushes; returns the first
    // error met ("" when the file is complete). Later calls do nothing.
    std::string Close();

  private:
    void Start(std::string_view display_time_unit);
    void Emit(const std::string& event);
    void Note(Micros ts);
    static std::string ArgsJson(const Args& args);

    std::ofstream file_;
    std::ostream* out_;
    std::string error_;
    bool closed_ = false;
    std::size_t events_ = 0;
    Micros latest_ = 0;
    std::map<std::pair<int, int>, std::size_t> open_;  // (pid, tid) -> open B slices
};

}  // namespace lab::trace

#endif  // MIREL_LAB_TRACE_TRACE_EVENT_H
