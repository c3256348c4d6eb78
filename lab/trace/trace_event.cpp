/*
 * Writes Trace Event Format JSON incrementally. Each event method builds one JSON object as text
 * and hands it to Emit, which appends it to the open traceEvents array. Begin and End keep a count
 * of open slices per (pid, tid), so an unmatched End is refused and Close can end whatever is
 * still open at the latest time Note has seen. Once the writer is closed, either by Close or
 * because its file failed to open, events are dropped.
 */
#include "lab/trace/trace_event.h"

#include "lab/trace/json.h"

namespace lab::trace {

namespace {

// Leaves the object open so that each caller appends its own fields and the closing brace. The
// phase goes between quotes without escaping, so callers pass only fixed phase letters.
std::string Head(std::string_view name, std::string_view ph, int pid, int tid) {
    std::string e = "{\"name\":" + json::Quote(name) + ",\"ph\":\"" + std::string(ph) + "\"";
    e += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
    return e;
}

}  // namespace

TraceWriter::TraceWriter(std::ostream& out, std::string_view display_time_unit) : out_(&out) {
    Start(display_time_unit);
}

TraceWriter::TraceWriter(const std::string& path, std::string_view display_time_unit)
    : file_(path, std::ios::binary | std::ios::trunc), out_(&file_) {
    // A file that cannot be opened marks the writer closed: no header is written, every later
    // event is dropped, and Close returns this error.
    if (!file_) {
        error_ = "cannot open " + path + " for writing";
        closed_ = true;
        return;
    }
    Start(display_time_unit);
}

TraceWriter::~TraceWriter() { Close(); }

void TraceWriter::Start(std::string_view display_time_unit) {
    // Any unit other than "ns" falls back to "ms".
    std::string unit = display_time_unit == "ns" ? "ns" : "ms";
    *out_ << "{\"displayTimeUnit\":\"" << unit << "\",\"traceEvents\":[";
}

void TraceWriter::Emit(const std::string& event) {
    if (closed_) return;
    *out_ << (events_ == 0 ? "\n" : ",\n") << event;
    ++events_;
    if (!*out_ && error_.empty()) error_ = "error while writing the timeline";
}

// latest_ becomes the largest time any event reached, including the end of a Complete slice. Close
// ends open slices at that time.
void TraceWriter::Note(Micros ts) {
    if (ts > latest_) latest_ = ts;
}

std::string TraceWriter::ArgsJson(const Args& args) {
    json::Value o = json::Value::MakeObject();
    for (const Arg& a : args) {
        if (const std::string* s = std::get_if<std::string>(&a.value)) {
            o.Set(a.name, *s);
        } else if (const std::int64_t* i = std::get_if<std::int64_t>(&a.value)) {
            // The cast selects the long long constructor of json::Value, whichever type
            // std::int64_t aliases.
            o.Set(a.name, static_cast<long long>(*i));
        } else {
            o.Set(a.name, std::get<double>(a.value));
        }
    }
    return o.Serialize();
}

void TraceWriter::Complete(int pid, int tid, std::string_view name, std::string_view category, Micros ts, Micros dur,
                           const Args& args) {
    // A negative duration is clamped to zero: ts 1200 with dur -3 is written with dur 0 and noted
    // at 1200.
    if (dur < 0) dur = 0;
    std::string e = Head(name, "X", pid, tid);
    e += ",\"cat\":" + json::Quote(category) + ",\"ts\":" + std::to_string(ts) + ",\"dur\":" + std::to_string(dur);
    if (!args.empty()) e += ",\"args\":" + ArgsJson(args);
    e += "}";
    Note(ts + dur);
    Emit(e);
}

void TraceWriter::Begin(int pid, int tid, std::string_view name, std::string_view category, Micros ts,
                        const Args& args) {
    std::string e = Head(name, "B", pid, tid);
    e += ",\"cat\":" + json::Quote(category) + ",\"ts\":" + std::to_string(ts);
    if (!args.empty()) e += ",\"args\":" + ArgsJson(args);
    e += "}";
    Note(ts);
    // A closed writer neither counts nor writes the slice, so a later End for that slice is
    // refused.
    if (closed_) return;
    ++open_[{pid, tid}];
    Emit(e);
}

bool TraceWriter::End(int pid, int tid, Micros ts, const Args& args) {
    auto it = open_.find({pid, tid});
    if (closed_ || it == open_.end() || it->second == 0) return false;
    // The entry is erased when its count reaches zero, so OpenSlices and Close see only threads
    // that still have open slices.
    if (--it->second == 0) open_.erase(it);
    std::string e = "{\"ph\":\"E\",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
    e += ",\"ts\":" + std::to_string(ts);
    if (!args.empty()) e += ",\"args\":" + ArgsJson(args);
    e += "}";
    Note(ts);
    Emit(e);
    return true;
}

void TraceWriter::Instant(int pid, int tid, std::string_view name, std::string_view category, Micros ts, Scope scope,
                          const Args& args) {
    const char* s = scope == Scope::kGlobal ? "g" : scope == Scope::kProcess ? "p" : "t";
    std::string e = Head(name, "i", pid, tid);
    e += ",\"cat\":" + json::Quote(category) + ",\"ts\":" + std::to_string(ts) + ",\"s\":\"" + s + "\"";
    if (!args.empty()) e += ",\"args\":" + ArgsJson(args);
    e += "}";
    Note(ts);
    Emit(e);
}

void TraceWriter::Counter(int pid, std::string_view name, Micros ts,
                          const std::vector<std::pair<std::string, double>>& series) {
    json::Value values = json::Value::MakeObject();
    for (const auto& [series_name, value] : series) values.Set(series_name, value);
    // Counters always use tid 0. Each value goes through json::Value, so a NaN is written as null.
    std::string e = Head(name, "C", pid, 0);
    e += ",\"ts\":" + std::to_string(ts) + ",\"args\":" + values.Serialize() + "}";
    Note(ts);
    Emit(e);
}

void TraceWriter::ProcessName(int pid, std::string_view name) {
    Emit(Head("process_name", "M", pid, 0) + ",\"args\":{\"name\":" + json::Quote(name) + "}}");
}

void TraceWriter::ProcessSortIndex(int pid, int index) {
    Emit(Head("process_sort_index", "M", pid, 0) + ",\"args\":{\"sort_index\":" + std::to_string(index) + "}}");
}

void TraceWriter::ThreadName(int pid, int tid, std::string_view name) {
    Emit(Head("thread_name", "M", pid, tid) + ",\"args\":{\"name\":" + json::Quote(name) + "}}");
}

void TraceWriter::ThreadSortIndex(int pid, int tid, int index) {
    Emit(Head("thread_sort_index", "M", pid, tid) + ",\"args\":{\"sort_index\":" + std::to_string(index) + "}}");
}

std::size_t TraceWriter::OpenSlices() const {
    std::size_t n = 0;
    for (const auto& [key, count] : open_) n += count;
    return n;
}

std::string TraceWriter::Close() {
    if (closed_) return error_;
    // Ends slices at latest_ in (pid, tid) order; each End closes that thread's innermost slice.
    // End erases an entry at zero, which is what ends this loop.
    while (!open_.empty()) {
        auto [pid, tid] = open_.begin()->first;
        End(pid, tid, latest_);
    }
    *out_ << "\n]}\n";
    out_->flush();
    if (!*out_ && error_.empty()) error_ = "error while writing the timeline";
    closed_ = true;
    // Only a writer built from a path owns file_; a caller's stream is flushed but left open.
    if (file_.is_open()) {
        file_.close();
        if (!file_ && error_.empty()) error_ = "error while closing the timeline";
    }
    return error_;
}

}  // namespace lab::trace
