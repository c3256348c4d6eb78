// The parts of the console's language beside the line parser: durations,
// comparisons, the help text.
#include "lab/console/command.h"

#include "lab/files/text.h"

namespace lab::console {

// Splits the text into a leading run of digits and points and a unit that must match exactly, so
// "1.5s" gives number "1.5", unit "s" and a scale of 1,000,000; "1.2.3s" splits at the first point
// and fails because its fraction "2.3" holds a point.
std::optional<Micros> ParseDuration(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
    std::string_view number = text.substr(0, digits), unit = text.substr(digits);
    Micros scale = unit == "us" ? 1 : unit == "ms" ? 1000 : unit == "s" ? 1'000'000 : 0;
    if (scale == 0 || number.empty()) return std::nullopt;
    std::size_t point = number.find('.');
    std::string_view whole = number.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
    auto w = ParseUnsigned(whole, 10, 3'600'000'000ull);
    if (!w) return std::nullopt;
    Micros us = static_cast<Micros>(*w) * scale;
    // The fraction must come to whole microseconds.
    Micros divisor = 1;
    Micros part = 0;
    for (char c : fraction) {
        if (c < '0' || c > '9' || divisor > scale) return std::nullopt;
        part = part * 10 + (c - '0');
        divisor *= 10;
    }
    if (part * scale % divisor != 0) return std::nullopt;
    // For "1.5s": part 5, divisor 10, 5 × 1,000,000 / 10 = 500,000, so the result is 1,500,000 us.
    us += part * scale / divisor;
    // Rejects zero ("0s", "0.0ms") and anything above one hour, such as "3601s".
    if (us < 1 || us > 3'600'000'000) return std::nullopt;
    return us;
}

bool Holds(std::int64_t value, Compare compare, std::int64_t expected) {
    switch (compare) {
        case Compare::kEq: return value == expected;
        case Compare::kNe: return value != expected;
        case Compare::kLt: return value < expected;
        case Compare::kLe: return value <= expected;
        case Compare::kGt: return value > expected;
        case Compare::kGe: return value >= expected;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

const char* CompareText(Compare compare) {
    switch (compare) {
        case Compare::kEq: return "==";
        case Compare::kNe: return "!=";
        case Compare::kLt: return "<";
        case Compare::kLe: return "<=";
        case Compare::kGt: return ">";
        case Compare::kGe: return ">=";
    }
    return "?";
}

// `quit` is listed although the line parser has no such command: ConsoleMain's EndsSession catches
// quit and exit before ParseLine sees the line.
std::string HelpText() {
    return "commands (one a line, # starts a comment, \"...\" quotes text):\n"
           "  query OID [LENGTH]            query an OID by name or number\n"
           "  set OID VALUE...              set an OID (bytes HEX... or text \"...\" for a raw buffer)\n"
           "  run DURATION                  let virtual time run (1500us, 500ms, 2s)\n"
           "  wait connected [to NETWORK] [TIMEOUT] | wait disconnected [TIMEOUT]\n"
           "  send [SIZE] [to MAC|to station N]     send an Ethernet frame\n"
           "  ping [COUNT] [SIZE] [to IP|to station N]\n"
           "                                ping (default: the joined network's peer)\n"
           "  inject HEX... | FILE.pcap     put 802.11 frames at the station's receiver\n"
           "  vanish NETWORK | return NETWORK | range NETWORK out|in | eap NETWORK\n"
           "  link | received | air | card | memory ADDRESS LENGTH | peer NETWORK\n"
           "  halt | init | registry [KEYWORD VALUE | remove KEYWORD] | ip ADDRESS\n"
           "  station | station N | station add [REGISTRY-FILE] | @N COMMAND\n"
           "  echo TEXT | help | quit (ends a session on standard input)\n"
           "expectations:\n"
           "  expect status NAME | expect value OP N | expect value == \"TEXT\"\n"
           "  expect field PATH OP VALUE | expect written OP N | expect needed OP N\n"
           "  expect link connected|disconnected | expect ping loss [OP] N% | expect clean\n"
           "  (OP: == != < <= > >=)\n";
}

}  // namespace lab::console
