// The session's frame: starting the lab, running a command and printing its
// answer, the checks after each command and at the end, the OID requests,
// time, and the expectations.
#include "lab/console/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lab/files/registry_file.h"
#include "lab/files/text.h"
#include "lab/main/report.h"
#include "lab/main/service.h"

namespace lab::console {

namespace {

// The buffer a query gets when the command names none: big enough for every
// answer the driver gives.
constexpr ULONG kQueryBuffer = 16384;

// Converts microseconds to seconds with six decimals, so 1500000 becomes "1.500000".
std::string Seconds(sim::Micros us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(us) / 1e6);
    return buf;
}

// The names are indexed by the variant's alternative index, so their order must follow Action's
// alternatives; the static_assert checks only the count, not the order.
const char* KindOf(const Action& a) {
    static const char* const kNames[] = {"query",  "set",      "run",      "wait",     "send",    "ping",
                                         "inject", "vanish",   "return",   "range",    "eap",     "peer",
                                         "link",   "received", "air",      "card",     "memory",   "registry", "ip",
                                         "station", "station", "station",  "halt",     "init",    "help",
                                         "echo",   "expect"};
    static_assert(sizeof kNames / sizeof kNames[0] == std::variant_size_v<Action>);
    return kNames[a.index()];
}

// Strings are shown quoted, and every other value as its JSON serialization.
std::string Shown(const json::Value& v) {
    if (const std::string* s = v.AsString()) return Quoted(*s);
    return v.Serialize();
}

}  // namespace

// Walks a dot-separated path through objects and arrays, where an array takes a decimal index or
// "length", so "networks.0.ssid" or "networks.length" both work; an empty path returns the whole
// value, and any missing step returns nullopt.
std::optional<json::Value> FieldAt(const json::Value& value, std::string_view path) {
    const json::Value* at = &value;
    while (!path.empty()) {
        std::size_t dot = path.find('.');
        std::string_view name = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (const json::Value::Array* array = at->AsArray()) {
            if (name == "length") {
                // "length" must be the last segment, because an array's size has no fields to walk
                // into.
                if (!path.empty()) return std::nullopt;
                return json::Value(static_cast<unsigned long long>(array->size()));
            }
            // Indexes are capped at 1,000,000 so that a long digit string cannot overflow.
            auto index = ParseUnsigned(name, 10, 1'000'000);
            if (!index || *index >= array->size()) return std::nullopt;
            at = &(*array)[*index];
            continue;
        }
        at = at->Get(name);
        if (at == nullptr) return std::nullopt;
    }
    return *at;
}

Session::Session(SessionOptions options, std::FILE* out) : options_(std::move(options)), out_(out) {
    // These options only take effect when Start calls Build, so they must be set here first.
    Lab::Options& o = lab_.options();
    o.seed = options_.seed;
    o.registry = options_.registry;
    PlaceCardAsRegistrySays(o);
    ApplyCardSetup(options_.air.card, o);
    o.protocol = true;
    // The violation handler records each report and prints it immediately; Aftermath later turns
    // the recorded reports into a command failure.
    o.on_host_built = [this](host::Host& h) {
        h.SetViolationHandler([this](const host::Violation& v) {
            std::string text = std::string("VERIFIER: ") + host::RuleName(v.rule) + ": " + v.message;
            violations_.push_back(text);
            if (options_.json) {
                json::Value j;
                j.Set("kind", "verifier").Set("time_us", lab_.scheduler().Now()).Set("rule", host::RuleName(v.rule));
                j.Set("message", v.message);
                PrintJson(j);
            } else {
                PrintText(text, 2);
            }
        });
    };
    // Station 0's bookkeeping exists from construction, since Start brings that station up without
    // an explicit station add.
    states_.push_back(StationState{});
    states_[0].registry_source = options_.registry_source;
}

Session::~Session() {
    // The listeners capture this, so they are removed before the session goes away.
    if (air_listener_ != 0) lab_.RemoveAirListener(air_listener_);
    if (capture_listener_ != 0) lab_.RemoveAirListener(capture_listener_);
    if (timeline_) timeline_->Close();
    if (capture_) capture_->Close();
}

// Builds the lab, puts the networks on the air, attaches the listeners, capture and trace, prints
// the setup, then starts station 0; it returns an empty string on success or the first error text.
std::string Session::Start() {
    lab_.Build();
    lab_.AddNetworks(options_.air);
    air_listener_ = lab_.AddAirListener([this](const air::Transmission& t) { TakeAirFrame(t); });
    if (!options_.pcap.empty()) {
        capture_ = std::make_unique<pcap::Writer>(pcap::kLinkIeee80211);
        if (std::string e = capture_->Open(options_.pcap); !e.empty()) return e;
        capture_listener_ = lab_.AddAirListener([this](const air::Transmission& t) { capture_->Add(t.time, t.frame); });
    }
    if (!options_.trace.empty()) {
        timeline_ = std::make_unique<Timeline>(options_.trace);
        if (!timeline_->Error().empty()) return timeline_->Error();
        timeline_->Attach(lab_);
    }
    if (options_.json) {
        json::Value j;
        j.Set("kind", "lab").Set("seed", static_cast<unsigned long long>(options_.seed));
        j.Set("air", options_.air_source).Set("registry", options_.registry_source);
        json::Value networks = json::Value::MakeArray();
        for (const NetworkSetup& n : options_.air.networks) {
            json::Value net;
            net.Set("name", n.name).Set("ssid", n.ssid).Set("bssid", MacText(n.bssid)).Set("channel", n.channel);
            net.Set("mode", ModeName(n.mode)).Set("privacy", PrivacyName(n.privacy)).Set("ip", Ipv4Text(n.ip));
            networks.Push(net);
        }
        j.Set("networks", networks);
        PrintJson(j);
    } else {
        std::fprintf(out_, "mirelsim console, seed %llu (--seed %llu repeats it)\n",
                     static_cast<unsigned long long>(options_.seed), static_cast<unsigned long long>(options_.seed));
        std::vector<std::vector<std::string>> rows = {{"NETWORK", "SSID", "BSSID", "CH", "MODE", "PRIVACY", "PEER IP"}};
        for (const NetworkSetup& n : options_.air.networks) {
            rows.push_back({n.name, QuoteIfNeeded(n.ssid), MacText(n.bssid), std::to_string(n.channel), ModeName(n.mode),
                            PrivacyName(n.privacy), Ipv4Text(n.ip)});
        }
        std::fprintf(out_, "air (%s): %s\n", options_.air_source.c_str(),
                     mirelsim::Count(options_.air.networks.size(), "network", "networks").c_str());
        if (!options_.air.networks.empty()) PrintText(mirelsim::Table(rows), 2);
        std::fprintf(out_, "station 0: %s firmware, registry from %s\n", FirmwareName(options_.air.card.firmware),
                     options_.registry_source.c_str());
    }
    Context c;
    StartStation(0, c);
    // The start is printed as a command numbered 0, which suppresses the echo and the line prefix
    // on its error.
    Command start{0, "init", std::nullopt, Init{}};
    Print(start, c);
    Aftermath();
    // Station 0 counts as started only when the init reply carries a success status; a missing
    // status also fails.
    if (!c.reply.status || *c.reply.status != NDIS_STATUS_SUCCESS) return "station 0 did not start";
    return "";
}

// Runs one command on its named station or on the current one, prints its reply, then runs the
// session checks; it returns false with failure set when either the command or the checks failed.
bool Session::Execute(const Command& command, std::string* failure) {
    Context c;
    c.line = command.line;
    c.station = command.station.value_or(current_);
    c.start = lab_.scheduler().Now();
    if (options_.echo && !options_.json && command.line > 0) {
        std::fprintf(out_, "line %d %s%s\n", command.line, Prompt().c_str(), command.source.c_str());
    }
    if (c.station >= lab_.StationCount()) {
        c.error = "there is no station " + std::to_string(c.station) + " (station add makes one)";
    } else {
        std::visit([&](const auto& action) { Do(action, c); }, command.action);
    }
    // Only successful replies marked keep become the answer that later expect commands inspect.
    if (c.error.empty() && c.reply.keep) {
        // Status, written and needed change only when the reply carries a status, while last_ and
        // last_kind_ are replaced by every kept reply.
        if (c.reply.status) last_status_ = c.reply.status;
        if (c.reply.status) last_written_ = c.reply.written;
        if (c.reply.status) last_needed_ = c.reply.needed;
        last_kind_ = KindOf(command.action);
        last_ = c.reply;
    }
    Print(command, c);
    std::string after = Aftermath();
    // The command's own error takes precedence over a failure found by the checks.
    if (c.error.empty() && !after.empty()) c.error = after;
    if (c.error.empty()) return true;
    *failure = LineError(command.line, c.error);
    if (!options_.json) std::fprintf(out_, "FAILED: %s\n", failure->c_str());
    std::fflush(out_);
    return false;
}

void Session::Print(const Command& command, const Context& c) {
    if (options_.json) {
        json::Value j;
        j.Set("line", command.line).Set("station", c.station).Set("time_us", c.start);
        // end_us appears only when the command advanced simulated time.
        if (lab_.scheduler().Now() != c.start) j.Set("end_us", lab_.scheduler().Now());
        j.Set("command", command.source).Set("kind", KindOf(command.action)).Set("ok", c.error.empty());
        if (!c.reply.result.IsNull()) j.Set("result", c.reply.result);
        if (!c.error.empty()) j.Set("error", command.line > 0 ? LineError(command.line, c.error) : c.error);
        PrintJson(j);
        return;
    }
    if (!c.reply.text.empty()) PrintText(c.reply.text, 2);
    std::fflush(out_);
}

void Session::PrintText(const std::string& text, int indent) { mirelsim::PrintIndented(out_, text, indent); }

void Session::PrintJson(const json::Value& value) {
    std::fprintf(out_, "%s\n", value.Serialize().c_str());
    std::fflush(out_);
}

std::string Session::Prompt() {
    return "mirel @" + std::to_string(current_) + " t=" + Seconds(lab_.scheduler().Now()) + "s> ";
}

std::vector<std::string> Session::NetworkNames() const {
    std::vector<std::string> names;
    for (const NetworkSetup& n : options_.air.networks) names.push_back(n.name);
    return names;
}

// For each station, prints status indications not yet seen and reports the first new controller
// protocol error, then takes the first recorded verifier report; it returns the first failure
// found, or an empty string.
std::string Session::Aftermath() {
    std::string failure;
    for (int i = 0; i < lab_.StationCount(); ++i) {
        Station& s = lab_.station(i);
        StationState& st = states_[static_cast<std::size_t>(i)];
        if (s.FindHost() != nullptr && s.adapter() >= 0) {
            const auto& all = s.host().Indications(s.adapter());
            // indications_seen is a cursor into the host's list, so each indication is printed
            // exactly once across calls.
            for (; st.indications_seen < all.size(); ++st.indications_seen) {
                const host::Indication& in = all[st.indications_seen];
                if (in.kind != host::Indication::Kind::kStatus) continue;
                if (options_.json) {
                    json::Value j;
                    j.Set("kind", "indication").Set("station", i).Set("time_us", in.time).Set("status", StatusName(in.status));
                    PrintJson(j);
                } else {
                    PrintText("station " + std::to_string(i) + ": " + StatusName(in.status) + " indicated at t=" +
                                  Seconds(in.time) + " s",
                              2);
                }
            }
        }
        if (s.FindCard() != nullptr) {
            const auto& errors = s.card().ProtocolErrors();
            if (st.protocol_errors_seen < errors.size() && failure.empty()) {
                failure = "station " + std::to_string(i) + "'s controller saw its register protocol misused: " +
                          errors[st.protocol_errors_seen];
            }
            // The cursor moves to the end even when an earlier failure was already chosen, so
            // every protocol error raises a command failure at most once.
            st.protocol_errors_seen = errors.size();
        }
    }
    if (!violations_.empty()) {
        if (failure.empty()) failure = violations_.front();
        // Clearing the list means each verifier report fails only the command during which it
        // appeared.
        violations_.clear();
    }
    return failure;
}

// Halts a station that has a host and an adapter, then checks for leftover memory, armed timers, a
// registered interrupt and uncompleted packets; it returns whether the adapter was running before
// the halt.
bool Session::Halted(int index, std::vector<std::string>* problems) {
    Station& s = lab_.station(index);
    if (s.FindHost() == nullptr || s.adapter() < 0) return false;
    std::string who = "station " + std::to_string(index);
    bool was_running = s.Running();
    s.Halt();
    host::Host& h = s.host();
    if (h.MemoryInUse(s.adapter()) != 0) {
        problems->push_back(who + ": " + std::to_string(h.MemoryInUse(s.adapter())) + " bytes of memory left after MiniportHalt");
    }
    if (h.ArmedTimers(s.adapter()) != 0) problems->push_back(who + ": timers still armed after MiniportHalt");
    if (h.InterruptRegistered(s.adapter())) problems->push_back(who + ": the interrupt is still registered after MiniportHalt");
    if (Protocol* p = s.FindProtocol(); p != nullptr && p->PacketsOutstanding() != 0) {
        problems->push_back(who + ": " + mirelsim::Count(p->PacketsOutstanding(), "packet", "packets") + " never completed");
    }
    return was_running;
}

// Runs only once because of finished_, so later calls return true with no effect.
bool Session::Finish(std::string* failure) {
    if (finished_) return true;
    finished_ = true;
    std::vector<std::string> problems;
    std::string halted;
    for (int i = 0; i < lab_.StationCount(); ++i) {
        if (Halted(i, &problems)) halted += (halted.empty() ? "" : ", ") + std::to_string(i);
    }
    std::string after = Aftermath();
    if (!after.empty()) problems.push_back(after);
    std::size_t violations = 0, protocol_errors = 0;
    // The totals come from the hosts' and cards' full lists, so they include reports that already
    // failed earlier commands.
    for (int i = 0; i < lab_.StationCount(); ++i) {
        Station& s = lab_.station(i);
        if (s.FindHost() != nullptr) violations += s.host().Violations().size();
        if (s.FindCard() != nullptr) protocol_errors += s.card().ProtocolErrors().size();
    }
    if (violations != 0) problems.push_back(mirelsim::Count(violations, "verifier report", "verifier reports") + " in the session");
    if (protocol_errors != 0) {
        problems.push_back(mirelsim::Count(protocol_errors, "controller protocol error", "controller protocol errors") +
                           " in the session");
    }
    // The listener is removed before the writer is closed, so no frame reaches a closed capture,
    // and it is zeroed so that the destructor does not remove it again.
    if (capture_listener_ != 0) lab_.RemoveAirListener(capture_listener_);
    capture_listener_ = 0;
    if (capture_) {
        if (std::string e = capture_->Close(); !e.empty()) problems.push_back("the capture: " + e);
    }
    if (timeline_) {
        if (std::string e = timeline_->Close(); !e.empty()) problems.push_back("the timeline: " + e);
    }
    std::string verdict = violations == 0 ? "no rule broken" : std::to_string(violations) + " verifier reports";
    verdict += protocol_errors == 0 ? ", no controller protocol error"
                                    : ", " + std::to_string(protocol_errors) + " controller protocol errors";
    if (options_.json) {
        json::Value j;
        j.Set("kind", "end").Set("time_us", lab_.scheduler().Now()).Set("ok", problems.empty());
        j.Set("violations", static_cast<unsigned long long>(violations));
        j.Set("protocol_errors", static_cast<unsigned long long>(protocol_errors));
        json::Value list = json::Value::MakeArray();
        for (const std::string& p : problems) list.Push(p);
        j.Set("problems", list);
        if (capture_) j.Set("capture", options_.pcap);
        if (timeline_) j.Set("timeline", options_.trace);
        PrintJson(j);
    } else {
        std::fprintf(out_, "end at t=%s s: %s%s\n", Seconds(lab_.scheduler().Now()).c_str(),
                     halted.empty() ? "" : ("MiniportHalt on station " + halted + "; ").c_str(), verdict.c_str());
        if (capture_) std::fprintf(out_, "  capture   %s (802.11, link type 105)\n", options_.pcap.c_str());
        if (timeline_) std::fprintf(out_, "  timeline  %s (Trace Event JSON)\n", options_.trace.c_str());
        for (const std::string& p : problems) std::fprintf(out_, "FAILED: %s\n", p.c_str());
    }
    std::fflush(out_);
    if (problems.empty()) return true;
    *failure = problems.front();
    return false;
}

bool Session::NeedRunning(Context& c) {
    if (lab_.station(c.station).Running()) return true;
    c.error = "station " + std::to_string(c.station) + "'s adapter is not running (init starts it)";
    return false;
}

// --- OID requests ------------------------------------------------------------------------

void Session::Do(const Query& q, Context& c) {
    if (!NeedRunning(c)) return;
    // Without an explicit length, the query uses the 16384-byte buffer.
    mirelsim::Request r = mirelsim::Query(lab_.station(c.station), q.oid, q.length.value_or(kQueryBuffer));
    c.reply.text = FormatAnswer(r.answer);
    c.reply.result = AnswerJson(r.answer);
    c.reply.status = r.answer.status;
    c.reply.written = r.answer.bytes_written;
    c.reply.needed = r.answer.bytes_needed;
    // The decoded number and text are kept only on success, and expect value reads them from
    // there.
    if (r.answer.status == NDIS_STATUS_SUCCESS) {
        Decoded d = DecodeAnswer(r.answer.oid, r.answer.data);
        c.reply.number = d.number;
        c.reply.string = d.string;
    }
}

void Session::Do(const Set& s, Context& c) {
    if (!NeedRunning(c)) return;
    host::SetResult r = lab_.station(c.station).Set(s.oid, s.value);
    OidAnswer a;
    a.oid = s.oid;
    a.set = true;
    a.status = r.status;
    // The driver's bytes-read count is reported as written, and 0 is used when it gave none.
    a.bytes_written = r.bytes_read.value_or(0);
    a.bytes_needed = r.bytes_needed;
    c.reply.text = FormatAnswer(a);
    c.reply.result = AnswerJson(a);
    c.reply.status = r.status;
    c.reply.written = a.bytes_written;
    c.reply.needed = r.bytes_needed;
}

// --- time --------------------------------------------------------------------------------

void Session::Do(const Run& r, Context& c) {
    lab_.RunFor(r.duration);
    // Not kept, so a following expect still sees the answer from before the run.
    c.reply.keep = false;
    c.reply.result.Set("duration_us", r.duration);
}

void Session::Do(const Wait& w, Context& c) {
    Station& s = lab_.station(c.station);
    bool want = w.target == LinkTarget::kConnected;
    const NetworkSetup* network = w.network.empty() ? nullptr : options_.air.Find(w.network);
    if (!w.network.empty() && network == nullptr) {
        c.error = "no network named '" + w.network + "' on the air";
        return;
    }
    // The target is reached when the media state matches and, if a network was named, the current
    // BSSID equals that network's BSSID.
    auto reached = [&] {
        if (s.MediaConnected() != want) return false;
        return network == nullptr || mirelsim::CurrentBssid(s) == network->bssid;
    };
    sim::Micros start = lab_.scheduler().Now();
    // RunUntil advances time until the predicate holds or the timeout passes; done tells which of
    // the two happened.
    bool done = lab_.RunUntil(reached, w.timeout);
    sim::Micros took = lab_.scheduler().Now() - start;
    const char* target = want ? "connected" : "disconnected";
    c.reply.keep = false;
    c.reply.result.Set("target", target).Set("reached", done).Set("after_us", took);
    if (network != nullptr) c.reply.result.Set("network", network->name);
    if (!done) {
        std::string now = !s.MediaConnected() ? "disconnected" : "connected";
        if (s.MediaConnected()) {
            if (auto bssid = mirelsim::CurrentBssid(s)) now += " to " + MacText(*bssid);
        }
        c.error = std::string("wait ") + target + (network ? " to " + network->name + " (" + MacText(network->bssid) + ")" : "") +
                  ": still " + now + " after " + mirelsim::Duration(w.timeout);
        return;
    }
    std::string text = std::string(target) + " after " + mirelsim::Duration(took);
    if (want) {
        text += ": \"" + mirelsim::CurrentSsid(s) + "\"";
        if (auto bssid = mirelsim::CurrentBssid(s)) text += " " + MacText(*bssid);
        if (const NetworkSetup* n = JoinedNetwork(c.station)) text += " (" + n->name + ")";
    }
    c.reply.text = text;
}

// --- words -------------------------------------------------------------------------------

void Session::Do(const Help&, Context& c) {
    c.reply.keep = false;
    c.reply.text = HelpText();
    c.reply.result.Set("text", HelpText());
}

void Session::Do(const Echo& e, Context& c) {
    c.reply.keep = false;
    c.reply.text = e.text;
    c.reply.result.Set("text", e.text);
}

// --- expectations ------------------------------------------------------------------------

void Session::Do(const Expect& e, Context& c) {
    // Expect replies are not kept, so several expects in a row all check the same earlier answer.
    c.reply.keep = false;
    std::string what;  // the expectation as it reads
    std::string got;   // what was found, when it does not hold
    bool holds = false;
    // Sets holds and records the found value as decimal text for the message.
    auto compare = [&](std::int64_t value, std::int64_t expected) {
        holds = Holds(value, e.compare, expected);
        got = std::to_string(value);
    };
    auto need_last = [&](const char* name) {
        if (last_) return true;
        c.error = std::string("expect ") + name + ": there is no answer yet";
        return false;
    };
    switch (e.what) {
        case Expect::What::kStatus:
            what = "status " + StatusName(e.status);
            if (!last_status_) {
                c.error = "expect status: no request has been made yet";
                return;
            }
            // Status is checked for equality only; the compare operator is not used here.
            holds = *last_status_ == e.status;
            got = StatusName(*last_status_);
            break;
        case Expect::What::kValue:
            what = std::string("value ") + CompareText(e.compare) + " " + std::to_string(e.number);
            if (!need_last("value")) return;
            if (!last_->number) {
                c.error = "expect value: the last answer (" + last_kind_.value_or("") + ") holds no number";
                return;
            }
            compare(*last_->number, e.number);
            break;
        case Expect::What::kText:
            what = std::string("value ") + CompareText(e.compare) + " " + Quoted(e.text);
            if (!need_last("value")) return;
            if (!last_->string) {
                c.error = "expect value: the last answer (" + last_kind_.value_or("") + ") holds no text";
                return;
            }
            // For text, an equals compare requires a match and any other operator requires a
            // mismatch.
            holds = (*last_->string == e.text) == (e.compare == Compare::kEq);
            got = Quoted(*last_->string);
            break;
        case Expect::What::kField: {
            what = "field " + e.path + " " + CompareText(e.compare) + " " +
                   (e.field_text ? Quoted(e.text) : std::to_string(e.number));
            if (!need_last("field")) return;
            std::optional<json::Value> v = FieldAt(last_->result, e.path);
            if (!v) {
                c.error = "expect field: the last answer (" + last_kind_.value_or("") + ") has no field " + e.path;
                return;
            }
            // This only rewrites how the expectation reads; the comparison below is unchanged.
            if (v->Serialize() == "true" || v->Serialize() == "false") {
                // Compared with true or false as written.
                what = "field " + e.path + " " + CompareText(e.compare) + " " + (e.number != 0 ? "true" : "false");
            }
            if (e.field_text) {
                const std::string* s = v->AsString();
                holds = s != nullptr && (*s == e.text) == (e.compare == Compare::kEq);
                got = Shown(*v);
            } else if (auto n = v->AsInteger()) {
                compare(*n, e.number);
                got = Shown(*v);
            } else if (auto d = v->AsDouble()) {
                // The expected integer is converted to double and compared with the field's value.
                double x = *d, y = static_cast<double>(e.number);
                switch (e.compare) {
                    case Compare::kEq: holds = x == y; break;
                    case Compare::kNe: holds = x != y; break;
                    case Compare::kLt: holds = x < y; break;
                    case Compare::kLe: holds = x <= y; break;
                    case Compare::kGt: holds = x > y; break;
                    case Compare::kGe: holds = x >= y; break;
                }
                got = Shown(*v);
            } else {
                holds = false;
                got = Shown(*v) + " (not a number)";
            }
            break;
        }
        case Expect::What::kWritten:
        case Expect::What::kNeeded: {
            bool written = e.what == Expect::What::kWritten;
            what = std::string(written ? "written " : "needed ") + CompareText(e.compare) + " " + std::to_string(e.number);
            const std::optional<std::uint32_t>& v = written ? last_written_ : last_needed_;
            // A kept reply without a status, such as a run, does not count as a request.
            if (!last_status_) {
                c.error = "expect " + std::string(written ? "written" : "needed") + ": no request has been made yet";
                return;
            }
            if (!v) {
                c.error = "expect " + std::string(written ? "written" : "needed") + ": the driver did not set it";
                return;
            }
            compare(*v, e.number);
            break;
        }
        case Expect::What::kLink: {
            bool want = e.link == LinkTarget::kConnected;
            what = std::string("link ") + (want ? "connected" : "disconnected");
            bool connected = lab_.station(c.station).MediaConnected();
            holds = connected == want;
            got = connected ? "connected" : "disconnected";
            break;
        }
        case Expect::What::kPingLoss: {
            what = std::string("ping loss ") + CompareText(e.compare) + " " + std::to_string(e.number) + "%";
            if (!last_loss_) {
                c.error = "expect ping loss: no ping yet";
                return;
            }
            // The loss is compared in whole percent, rounded.
            compare(static_cast<std::int64_t>(std::lround(*last_loss_)), e.number);
            got += "%";
            break;
        }
        case Expect::What::kClean: {
            what = "clean";
            holds = true;
            got = "no verifier report, no protocol error";
            // The first station with a report wins, and verifier reports are checked before
            // protocol errors; the lists are never cleared, so earlier reports still count here.
            for (int i = 0; i < lab_.StationCount() && holds; ++i) {
                Station& s = lab_.station(i);
                if (s.FindHost() != nullptr && !s.host().Violations().empty()) {
                    holds = false;
                    const host::Violation& v = s.host().Violations().front();
                    got = "station " + std::to_string(i) + ": " + host::RuleName(v.rule) + ": " + v.message;
                } else if (s.FindCard() != nullptr && !s.card().ProtocolErrors().empty()) {
                    holds = false;
                    got = "station " + std::to_string(i) + ": controller protocol error: " + s.card().ProtocolErrors().front();
                }
            }
            break;
        }
    }
    // The result is filled in even when the expectation fails, so JSON output shows what was
    // found.
    c.reply.result.Set("expect", what).Set("holds", holds).Set("got", got);
    if (!holds) {
        c.error = "expect " + what + ": got " + got;
        return;
    }
    c.reply.text = "holds: " + got;
}

}  // namespace lab::console
