// The console's session: the commands of lab/console/command.h run against a
// lab, as `mirelsim console` runs them from a script or from a person at a
// terminal.
//
// The lab. One air (the networks of an air file) and station 0, started at
// once with its registry: DriverEntry, MiniportInitialize, and a protocol
// bound to the adapter (lab/protocol.h). `station add` adds stations, each a
// controller, a host and a driver of its own on the same air and clock.
// Commands run on the current station (`station N`) or on the one an `@N`
// names.
//
// Answers. Every command prints its answer: in human form (OID answers
// decoded by the OID catalogue, tables, counters by name), or with `json`
// one JSON object a line:
//   {"line":4,"station":0,"time_us":532000,"command":"query OID_802_11_SSID",
//    "kind":"query","ok":true,"result":{...}}
// where "result" is the command's answer (an OID answer is the catalogue's
// AnswerJson) and a failed command has "ok":false and "error". Status
// indications the drivers make are printed as they are seen, between
// commands ({"kind":"indication",...} in JSON), and so are verifier reports.
//
// The last answer. Queries, sets, send and init leave a status (`expect
// status`), queries and sets their byte counts (`expect written|needed`);
// every answer leaves its JSON form (`expect field`) and, where it has one,
// its number or text (`expect value`): a query's decoded value, the frames
// of `received`, the echoes answered of `ping`, the bytes of `memory` as hex
// text, the LinkState of `link`.
//
// Failures. A command fails when it cannot do what it says (a query on an
// adapter that is not running, a wait that times out, a network with no
// peer to ping), when an expectation does not hold, and when, while it ran,
// a verifier rule was broken or a controller saw its register protocol
// misused. The failure names the line: "line 12: expect value == 1: got 0".
// Finish() halts every adapter still running and checks what Halt left.
#ifndef MIREL_LAB_CONSOLE_SESSION_H
#define MIREL_LAB_CONSOLE_SESSION_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lab/capture/pcap.h"
#include "lab/console/command.h"
#include "lab/console/oid_catalog.h"
#include "lab/files/air_file.h"
#include "lab/lab.h"
#include "lab/timeline.h"

namespace lab::console {

struct SessionOptions {
    AirSetup air;
    std::string air_source = "the default air";
    host::Registry registry;  // station 0's
    std::string registry_source = "the default registry";
    std::uint64_t seed = 1;
    bool json = false;
    // Each command is printed before its answer, with its line and the
    // virtual time (a script; not a person at a prompt).
    bool echo = true;
    std::string pcap;   // "" : no capture
    std::string trace;  // "" : no timeline
    // Where the files a script names (inject, station add) are looked for
    // when their path is relative.
    std::string base_dir = ".";
};

class Session {
  public:
    Session(SessionOptions options, std::FILE* out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the files and brings up station 0. "" or what failed: a file
    // that cannot be written (nothing has run), or station 0 that did not
    // start (reported on the output as well).
    std::string Start();
    // Runs one command and prints its answer; false with `failure` (naming
    // the line) when it failed.
    bool Execute(const Command& command, std::string* failure);
    // Halts every adapter still running, checks that Halt left nothing,
    // closes the files and prints the verdict; false with `failure` when
    // something was left or a file could not be finished.
    bool Finish(std::string* failure);

    // "mirel @0 t=0.532000s> "
    std::string Prompt();
    // The network names of the air, for the command parser.
    std::vector<std::string> NetworkNames() const;
    int current() const { return current_; }
    Lab& lab() { return lab_; }

    // --- what the commands leave behind (for the handlers) -------------------------
    struct Reply {
        std::string text;  // human form; may span lines; "" prints nothing
        json::Value result;
        std::optional<std::int64_t> number;  // for `expect value OP N`
        std::optional<std::string> string;   // for `expect value == "TEXT"`
        bool keep = true;                    // becomes the last answer
        std::optional<NDIS_STATUS> status;   // a request's status
        std::optional<std::uint32_t> written, needed;
    };

  private:
    // What the console keeps of one station.
    struct RxTally {
        std::uint64_t frames = 0, bytes = 0, monitor = 0;
        std::map<std::string, std::uint64_t> kinds;  // arp ipv4 eapol other; beacon management control data
        std::map<std::string, std::uint64_t> types;  // Ethernet types, "0x0800"
        std::set<std::string> bssids;                 // of the frames taken in monitor mode
    };
    // The frames the air carried since the last `air`.
    struct AirTally {
        std::uint64_t frames = 0, data_protected = 0, data_clear = 0;
        std::map<std::string, std::uint64_t> kinds;    // "Beacon", "Data (WEP)", ...
        std::map<std::string, std::uint64_t> senders;  // "station 0", a network's name
    };
    void TakeAirFrame(const air::Transmission& t);
    std::string SenderName(int radio) const;

    struct StationState {
        std::optional<Ipv4> ip;  // given with `ip`
        std::string registry_source;
        std::size_t indications_seen = 0;
        std::size_t protocol_errors_seen = 0;
        RxTally rx;
    };
    struct Context {
        int line = 0;
        int station = 0;
        sim::Micros start = 0;  // when the command began
        Reply reply;
        std::string error;  // the command failed: why (without the line)
    };

    // Handlers, one per command (session.cpp, session_station.cpp,
    // session_traffic.cpp).
    void Do(const Query& q, Context& c);
    void Do(const Set& s, Context& c);
    void Do(const Run& r, Context& c);
    void Do(const Wait& w, Context& c);
    void Do(const Send& s, Context& c);
    void Do(const Ping& p, Context& c);
    void Do(const Inject& i, Context& c);
    void Do(const Vanish& v, Context& c);
    void Do(const Return& r, Context& c);
    void Do(const Range& r, Context& c);
    void Do(const Eap& e, Context& c);
    void Do(const PeerState& p, Context& c);
    void Do(const Link& l, Context& c);
    void Do(const Received& r, Context& c);
    void Do(const AirLook& a, Context& c);
    void Do(const CardState& k, Context& c);
    void Do(const Memory& m, Context& c);
    void Do(const RegistryEdit& r, Context& c);
    void Do(const SetIp& i, Context& c);
    void Do(const ShowStations& s, Context& c);
    void Do(const UseStation& u, Context& c);
    void Do(const AddStation& a, Context& c);
    void Do(const Halt& h, Context& c);
    void Do(const Init& i, Context& c);
    void Do(const Help& h, Context& c);
    void Do(const Echo& e, Context& c);
    void Do(const Expect& e, Context& c);

    // Starts station `index` (Lab::Start) and binds what the console
    // watches to its protocol; the reply says how it went.
    void StartStation(int index, Context& c);
    void WatchProtocol(int index);
    void TakeFrame(int index, const ReceivedFrame& frame);
    // The adapter of the station runs; otherwise sets the error.
    bool NeedRunning(Context& c);
    // The network of the air the station is in (by its BSSID), or null.
    const NetworkSetup* JoinedNetwork(int index);
    // The station's IPv4 address: given with `ip`, or the station address of
    // the network it joined (plus the station's number for stations 1 and
    // on); set on its protocol. Sets the error when there is none.
    std::optional<Ipv4> OwnIp(Context& c);
    air::AccessPoint* Peer(const std::string& network, Context& c);
    // After each command: status indications, verifier reports, protocol
    // errors. Returns what failed ("" when nothing).
    std::string Aftermath();
    void Print(const Command& command, const Context& c);
    void PrintText(const std::string& text, int indent);
    void PrintJson(const json::Value& value);
    bool Halted(int index, std::vector<std::string>* problems);

    SessionOptions options_;
    std::FILE* out_;
    Lab lab_;
    std::vector<StationState> states_;
    int current_ = 0;
    // The last answer.
    std::optional<Reply> last_;
    std::optional<std::string> last_kind_;
    std::optional<NDIS_STATUS> last_status_;
    std::optional<std::uint32_t> last_written_, last_needed_;
    std::optional<double> last_loss_;
    AirTally air_;
    int air_listener_ = 0;
    // Verifier reports not yet turned into a failure.
    std::vector<std::string> violations_;
    // Files.
    std::unique_ptr<pcap::Writer> capture_;
    int capture_listener_ = 0;
    std::unique_ptr<Timeline> timeline_;
    bool finished_ = false;
};

// `path` as it stands when absolute, else under `base`.
std::string ResolvePath(const std::string& base, const std::string& path);

// A field of a JSON value by its path: names and array indexes separated by
// dots; `length` of an array is its size (a number). Null when there is none.
std::optional<json::Value> FieldAt(const json::Value& value, std::string_view path);

}  // namespace lab::console

#endif  // MIREL_LAB_CONSOLE_SESSION_H
