// The console's command language: what `mirelsim console` reads from a
// scenario file or from standard input, one command a line.
//
//   # join the open network and check the link
//   wait connected 5s
//   query OID_802_11_SSID
//   expect value == "mirel-open"
//   ping 3 56
//   expect ping loss 0%
//
// Lines. Blank lines are skipped; `#` starts a comment outside double quotes.
// Words are separated by spaces; double quotes make one word of text with
// spaces, and inside them \" \\ \n \t and \xHH stand for a quote, a
// backslash, a new line, a tab and the byte HH. Command words and the words
// that follow them (connected, out, status, ...) take any letter case.
//
// Commands:
//   query OID [LENGTH]           query an OID, by name (OID_GEN_LINK_SPEED,
//                                gen_link_speed) or number (0x00010107);
//                                LENGTH is the caller's buffer, 0 .. 65536
//                                bytes (default: the lab's choice, big
//                                enough for every answer)
//   set OID VALUE...             set an OID; the value is typed by the OID
//                                (see oid_catalog.h): 1508, 0x0B, ibss,
//                                02:11:22:33:44:55, "mirel-wep",
//                                index=0 key=0102030405 transmit, ...;
//                                `bytes HEX...` and `text "..."` send a
//                                buffer exactly as given
//   run DURATION                 let virtual time run: 1500us, 500ms, 2s,
//                                1.5s (1 us .. 3600 s)
//   wait connected [to NETWORK] [TIMEOUT] | wait disconnected [TIMEOUT]
//                                run until the media state is reached (and
//                                the adapter's BSSID is the network's), at
//                                most TIMEOUT (default 5s); the wait failing
//                                fails a script
//   send [SIZE] [to MAC|to station N]
//                                send one Ethernet frame with SIZE payload
//                                bytes (0 .. 4096, default 64; above 1500 the
//                                driver must refuse it) to MAC or to station
//                                N's adapter (default: the peer of the
//                                joined network)
//   ping [COUNT] [SIZE] [to IP|to station N]
//                                COUNT echo requests (1 .. 1000, default 3)
//                                with SIZE payload bytes (0 .. 1472, default
//                                56) to IP, to station N, or to the joined
//                                network's peer
//   inject HEX... | FILE.pcap    put an 802.11 frame (hex bytes, 1 .. 4096) or
//                                every frame of an 802.11 capture on the air
//   vanish NETWORK               the network's peer goes away
//   return NETWORK               ... and comes back
//   range NETWORK out|in         the card moves out of or back into range
//   eap NETWORK                  the network's peer sends the station an EAP
//                                Success (the end of an 802.1X exchange)
//   link                         show the link: media state, SSID, BSSID,
//                                channel, signal
//   received                     the frames the driver indicated since the
//                                last `received`, by kind
//   air                          the frames the air carried since the last
//                                `air`: by kind, protected or in the clear,
//                                by sender
//   card                         the controller model's own view: port,
//                                event mask, monitor mode, auxiliary port,
//                                programmed blocks, link
//   memory ADDRESS LENGTH        the controller's auxiliary memory (the
//                                model's view): LENGTH bytes (1 .. 1024)
//                                from ADDRESS (hex, 0x390000)
//   peer NETWORK                 what the network's peer saw of the station
//   halt | init                  MiniportHalt; MiniportInitialize again
//   registry                     show the station's registry
//   registry KEYWORD VALUE       change it for the next init (typed as in a
//                                registry file: PollInDriver 1, ESSID "x")
//   registry remove KEYWORD      drop a keyword: the driver's default again
//   ip ADDRESS                   the station's IPv4 address (default: the
//                                station address of the network it joined)
//   station                      list the stations
//   station N                    make station N the current one
//   station add [FILE]           add a station (a controller, a host and a
//                                driver of its own) with the registry FILE,
//                                start it and make it the current one
//   @N COMMAND                   run one command on station N
//   echo TEXT                    print TEXT (the rest of the line)
//   help                         print this summary
//
// Expectations (a scenario fails at the first one that does not hold):
//   expect status NAME           status of the last request (query, set,
//                                send, init), by name
//                                (NDIS_STATUS_INVALID_LENGTH, invalid_length)
//                                or number
//   expect value OP N            the number the last answer holds (ULONGs,
//                                dBm, counts); OP is == != < <= > >=
//   expect value == "TEXT"       the text it holds (SSID, text, MAC
//                                address); == or !=
//   expect field PATH OP VALUE   a field of the last answer's JSON form:
//                                names and array indexes separated by dots
//                                (value.networks.0.ssid); `length` of an
//                                array is its size; VALUE a number, true,
//                                false or a quoted text (== and != only)
//   expect written OP N          the bytes written (query) or read (set)
//   expect needed OP N           the bytes needed of the last request
//   expect link connected|disconnected
//   expect ping loss [OP] N%     the loss of the last ping (default OP ==)
//   expect clean                 no verifier violation and no controller
//                                protocol error so far
//
// Errors name the line and say what was expected: "line 4: run takes a
// duration with its unit (1500us, 500ms, 2s), got '500'". Parsing executes
// nothing; the lab runs the commands.
#ifndef MIREL_LAB_CONSOLE_COMMAND_H
#define MIREL_LAB_CONSOLE_COMMAND_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lab/console/oid_catalog.h"
#include "lab/files/text.h"

namespace lab::console {

using Micros = std::int64_t;

enum class LinkTarget { kConnected, kDisconnected };
enum class Compare { kEq, kNe, kLt, kLe, kGt, kGe };

struct Query {
    std::uint32_t oid = 0;
    const OidInfo* info = nullptr;  // nullptr: an OID outside the catalogue
    std::optional<std::uint32_t> length;
};
struct Set {
    std::uint32_t oid = 0;
    const OidInfo* info = nullptr;
    std::vector<std::uint8_t> value;
};
struct Run {
    Micros duration = 0;
};
struct Wait {
    LinkTarget target = LinkTarget::kConnected;
    Micros timeout = 5'000'000;
    std::string network;  // connected: to this network of the air (its BSSID)
};
struct Send {
    std::uint32_t size = 64;
    std::optional<Mac> to;
    std::optional<int> to_station;
};
struct Ping {
    std::uint32_t count = 3;
    std::uint32_t size = 56;
    std::optional<Ipv4> to;
    std::optional<int> to_station;
};
struct Inject {
    std::vector<std::uint8_t> frame;  // when no file is named
    std::string pcap_path;
};
struct Vanish {
    std::string network;
};
struct Return {
    std::string network;
};
struct Range {
    std::string network;
    bool in = false;
};
struct Eap {
    std::string network;
};
struct PeerState {
    std::string network;
};
struct Link {};
struct Received {};
struct AirLook {};
struct CardState {};
struct Memory {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};
// `registry`: show; `registry KEYWORD VALUE`: `value` is the text a registry
// file gives the keyword (checked as such); `registry remove KEYWORD`.
struct RegistryEdit {
    std::string keyword;  // "" : show the registry
    std::optional<std::string> value;  // none: remove the keyword
};
struct SetIp {
    Ipv4 address{};
};
struct ShowStations {};
struct UseStation {
    int index = 0;
};
struct AddStation {
    std::string registry_file;  // "" : the default registry
};
struct Halt {};
struct Init {};
struct Help {};
struct Echo {
    std::string text;
};
struct Expect {
    enum class What { kStatus, kValue, kText, kField, kWritten, kNeeded, kLink, kPingLoss, kClean };
    What what = What::kClean;
    Compare compare = Compare::kEq;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;    // kStatus
    std::int64_t number = 0;                     // kValue, kWritten, kNeeded, kPingLoss (percent)
    std::string text;                            // kText; kField when `field_text`
    std::string path;                            // kField
    bool field_text = false;                     // kField: compare `text`, not `number`
    LinkTarget link = LinkTarget::kConnected;    // kLink
};

using Action = std::variant<Query, Set, Run, Wait, Send, Ping, Inject, Vanish, Return, Range, Eap, PeerState, Link,
                            Received, AirLook, CardState, Memory, RegistryEdit, SetIp, ShowStations, UseStation, AddStation,
                            Halt, Init, Help, Echo, Expect>;

// Stations a command may name: 0 .. kMaxStation.
constexpr int kMaxStation = 63;

struct Command {
    int line = 0;
    std::string source;  // the line as written, comments and spaces trimmed
    std::optional<int> station;  // `@N`: the station it runs on (default: the current one)
    Action action;
};

struct ParseOptions {
    // The networks of the air; when given, unknown names are errors.
    std::vector<std::string> networks;
};

// One line: no command (blank or comment), a command, or an error message
// that names the line.
struct LineParse {
    std::optional<Command> command;
    std::string error;
};
LineParse ParseLine(std::string_view line, int number, const ParseOptions& options = {});

struct ScriptParse {
    std::vector<Command> commands;
    std::vector<std::string> errors;  // a script with errors is not run
};
ScriptParse ParseScript(std::string_view text, const ParseOptions& options = {});

// "500ms", "2s", "1500us", "1.5s" in microseconds; nullopt when the form,
// the unit or the range (1 us .. 3600 s) is wrong.
std::optional<Micros> ParseDuration(std::string_view text);
// Whether `value OP expected` holds.
bool Holds(std::int64_t value, Compare compare, std::int64_t expected);
const char* CompareText(Compare compare);
// The summary that `help` prints.
std::string HelpText();

}  // namespace lab::console

#endif  // MIREL_LAB_CONSOLE_COMMAND_H
