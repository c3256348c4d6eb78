/*
 * Turns console and script lines into typed Actions. Tokenize splits a line into words and
 * remembers which were quoted. ParseLine then handles an optional `@N` station prefix. It hands
 * the remaining tokens to LineParser, which dispatches on the lowercased first word to one Parse*
 * method per command. Each method either returns an Action or records a message in error_ through
 * Fail, Exactly, Oid, Network or ToStation, and Parse copies that message out when no action
 * results. ParseScript applies ParseLine to every line and collects all errors together with the
 * commands from good lines.
 */
#include "lab/console/command.h"

#include <algorithm>

#include "lab/files/registry_file.h"

namespace lab::console {

namespace {

// quoted records that the word came from double quotes. Later steps use this to tell a keyword
// from a value, a file path from hex, and text from a number.
struct Token {
    std::string text;
    bool quoted = false;
};

// Splits a line into words; stops at a `#` outside quotes.
bool Tokenize(std::string_view line, std::vector<Token>* tokens, std::string* error) {
    // A `#` ends the line only where a word would start, so `a#b` stays one word, and inside
    // quotes `#` is ordinary text.
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token t;
        if (c == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q != '\\') {
                    t.text.push_back(q);
                    continue;
                }
                // A backslash at the very end leaves the quote unclosed, which is reported as an
                // unterminated quote below.
                if (i >= line.size()) break;
                char e = line[i++];
                if (e == '"' || e == '\\') {
                    t.text.push_back(e);
                } else if (e == 'n') {
                    t.text.push_back('\n');
                } else if (e == 't') {
                    t.text.push_back('\t');
                } else if (e == 'x' && i + 1 < line.size() && IsHexDigit(line[i]) && IsHexDigit(line[i + 1])) {
                    t.text.push_back(static_cast<char>(*ParseUnsigned(line.substr(i, 2), 16, 0xFF)));
                    i += 2;
                } else {
                    *error = std::string("unknown escape \\") + e + " in quotes (\\\" \\\\ \\n \\t \\xHH)";
                    return false;
                }
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
            // Prevents `"ab"cd` from silently becoming two words.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
                *error = "a quoted text must be followed by a space";
                return false;
            }
        } else {
            // A plain word runs to the next space or tab and may not contain a quote.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
                if (line[i] == '"') {
                    *error = "a quote inside the word '" + t.text + "'";
                    return false;
                }
                t.text.push_back(line[i++]);
            }
        }
        tokens->push_back(std::move(t));
    }
    return true;
}

std::optional<Compare> ParseCompare(std::string_view op) {
    if (op == "==") return Compare::kEq;
    if (op == "!=") return Compare::kNe;
    if (op == "<") return Compare::kLt;
    if (op == "<=") return Compare::kLe;
    if (op == ">") return Compare::kGt;
    if (op == ">=") return Compare::kGe;
    return std::nullopt;
}

// The match ignores case, so `Connected` is accepted.
std::optional<LinkTarget> ParseLinkTarget(std::string_view word) {
    if (EqualsIgnoringCase(word, "connected")) return LinkTarget::kConnected;
    if (EqualsIgnoringCase(word, "disconnected")) return LinkTarget::kDisconnected;
    return std::nullopt;
}

// A count in [lo, hi], or nullopt.
std::optional<std::uint32_t> Count(std::string_view text, std::uint32_t lo, std::uint32_t hi) {
    // Parses as decimal first and then applies the range. For example, Count("0", 1, 1000) is
    // nullopt while Count("0", 0, 100) is 0.
    auto v = ParseUnsigned(text, 10, 0xFFFFFFFFu);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Used only to suggest a near name in the unknown-command message. Dispatch happens in Parse, so a
// new command must be added in both places to be suggested.
const std::vector<std::string> kCommands = {"query",  "set",   "run",  "wait",     "send",   "ping",    "inject",
                                            "vanish", "return", "range", "eap",  "peer",     "link",   "received", "air",
                                            "card",   "memory", "halt",  "init", "registry", "ip",     "station",
                                            "echo",   "expect", "help"};

// "station N": N in 0 .. kMaxStation.
std::optional<int> StationNumber(std::string_view text) {
    // ParseUnsigned's upper bound enforces the range itself, so `@9` fails whenever kMaxStation is
    // below 9.
    auto n = ParseUnsigned(text, 10, kMaxStation);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Holds references to the tokens and the options, so it must not outlive ParseLine's locals.
// error_ keeps the latest message.
class LineParser {
  public:
    LineParser(const std::vector<Token>& t, const ParseOptions& o) : t_(t), options_(o) {}
    std::optional<Action> Parse(std::string* error);

  private:
    // Returns nullopt so that parse methods can `return Fail(...)`. In Parse it is also called
    // only for its message.
    std::optional<Action> Fail(std::string message) {
        error_ = std::move(message);
        return std::nullopt;
    }
    // Gives an empty string past the last token, so lookups such as Word(2) on a short line
    // compare as a mismatch instead of failing.
    std::string Word(std::size_t i) const { return i < t_.size() ? t_[i].text : std::string(); }
    // For example, with n = 3 and two tokens, error_ becomes "missing words: " followed by the
    // usage.
    bool Exactly(std::size_t n, const std::string& usage) {
        if (t_.size() == n) return true;
        error_ = (t_.size() < n ? "missing words: " : "too many words: ") + usage;
        return false;
    }
    std::optional<std::uint32_t> Oid(const std::string& text, const OidInfo** info);
    std::optional<std::string> Network(const std::string& usage);
    std::optional<Action> ParseQuery();
    std::optional<Action> ParseSet();
    std::optional<Action> ParseSend();
    std::optional<Action> ParsePing();
    std::optional<Action> ParseInject();
    std::optional<Action> ParseExpect();
    std::optional<Action> ParseWait();
    std::optional<Action> ParseMemory();
    std::optional<Action> ParseRegistry();
    std::optional<Action> ParseStation();
    // `to station N` at word i (i + 1 and i + 2 follow); nullopt when absent.
    bool ToStation(std::size_t i, std::optional<int>* station);

    const std::vector<Token>& t_;
    const ParseOptions& options_;
    std::string error_;
};

std::optional<std::uint32_t> LineParser::Oid(const std::string& text, const OidInfo** info) {
    // A numeric OID is returned whatever FindOid gives for it, so *info holds that lookup's
    // result. A named OID must be found.
    if (auto number = ParseOidNumber(text)) {
        *info = FindOid(*number);
        return number;
    }
    *info = FindOid(text);
    if (*info == nullptr) {
        std::string hint = SuggestOid(text);
        error_ = "unknown OID '" + text + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)");
        return std::nullopt;
    }
    return (*info)->number;
}

std::optional<std::string> LineParser::Network(const std::string& usage) {
    std::string name = Word(1);
    if (name.empty()) {
        error_ = "missing network: " + usage;
        return std::nullopt;
    }
    // With no known networks, any name is accepted as written. Otherwise the match ignores case
    // and returns the stored spelling, so `home` yields `Home`.
    if (options_.networks.empty()) return name;
    for (const std::string& n : options_.networks) {
        if (EqualsIgnoringCase(n, name)) return n;
    }
    error_ = "no network named '" + name + "' on the air" + DidYouMean(name, options_.networks);
    return std::nullopt;
}

std::optional<Action> LineParser::ParseQuery() {
    if (t_.size() < 2 || t_.size() > 3) return Fail("query takes OID [LENGTH]");
    Query q;
    auto oid = Oid(Word(1), &q.info);
    if (!oid) return std::nullopt;
    q.oid = *oid;
    if (t_.size() == 3) {
        // LENGTH is optional; when it is absent, q.length keeps Query's default.
        q.length = Count(Word(2), 0, 65536);
        if (!q.length) return Fail("query LENGTH takes 0 .. 65536 bytes, got '" + Word(2) + "'");
    }
    return q;
}

std::optional<Action> LineParser::ParseSet() {
    if (t_.size() < 2) return Fail("set takes OID VALUE...");
    Set s;
    auto oid = Oid(Word(1), &s.info);
    if (!oid) return std::nullopt;
    s.oid = *oid;
    std::vector<std::string> words;
    // Quoted and plain words are passed alike, so EncodeSetValue sees only their text.
    for (std::size_t i = 2; i < t_.size(); ++i) words.push_back(t_[i].text);
    Encoded e = EncodeSetValue(s.info, words);
    if (!e.error.empty()) return Fail(e.error);
    s.value = std::move(e.bytes);
    return s;
}

bool LineParser::ToStation(std::size_t i, std::optional<int>* station) {
    // Returns false when no `to station` follows word i, so the caller tries its other `to` forms.
    // Returns true when the phrase was consumed: *station is set on success, and otherwise error_
    // holds the message and *station stays unset. For example, `send to station 2` with i = 1
    // needs exactly four tokens.
    if (i + 1 >= t_.size() || !EqualsIgnoringCase(Word(i + 1), "station")) return false;
    if (i + 3 != t_.size()) {
        error_ = "to station takes a station number, 0 .. " + std::to_string(kMaxStation);
        return true;
    }
    *station = StationNumber(Word(i + 2));
    if (!*station) error_ = "to station takes a station number, 0 .. " + std::to_string(kMaxStation) + ", got '" + Word(i + 2) + "'";
    return true;
}

std::optional<Action> LineParser::ParseSend() {
    Send s;
    std::size_t i = 1;
    // A first word other than `to` is the optional SIZE.
    if (i < t_.size() && !EqualsIgnoringCase(Word(i), "to")) {
        auto size = Count(Word(i), 0, 4096);
        if (!size) return Fail("send SIZE takes 0 .. 4096 payload bytes, got '" + Word(i) + "'");
        s.size = *size;
        ++i;
    }
    if (i < t_.size()) {
        if (!EqualsIgnoringCase(Word(i), "to")) return Fail("send takes [SIZE] [to MAC|to station N]");
        if (ToStation(i, &s.to_station)) {
            // An unset station after ToStation returns true means its error is already in error_.
            if (!s.to_station) return std::nullopt;
            return s;
        }
        if (i + 2 != t_.size()) return Fail("send takes [SIZE] [to MAC|to station N]");
        s.to = ParseMac(Word(i + 1));
        if (!s.to) return Fail("send to takes a MAC address like 02:11:22:33:44:55, got '" + Word(i + 1) + "'");
    }
    return s;
}

std::optional<Action> LineParser::ParsePing() {
    const char* usage = "ping takes [COUNT] [SIZE] [to IP|to station N]";
    Ping p;
    std::size_t i = 1;
    for (int number = 0; i < t_.size() && !EqualsIgnoringCase(Word(i), "to"); ++i, ++number) {
        if (number == 0) {
            auto count = Count(Word(i), 1, 1000);
            if (!count) return Fail("ping COUNT takes 1 .. 1000, got '" + Word(i) + "'");
            p.count = *count;
        } else if (number == 1) {
            auto size = Count(Word(i), 0, 1472);
            if (!size) return Fail("ping SIZE takes 0 .. 1472 payload bytes, got '" + Word(i) + "'");
            p.size = *size;
        } else {
            return Fail(usage);
        }
    }
    if (i < t_.size()) {
        if (ToStation(i, &p.to_station)) {
            if (!p.to_station) return std::nullopt;
            return p;
        }
        if (i + 2 != t_.size()) return Fail(usage);
        p.to = ParseIpv4(Word(i + 1));
        if (!p.to) return Fail("ping to takes an IPv4 address like 192.168.77.1, got '" + Word(i + 1) + "'");
    }
    return p;
}

std::optional<Action> LineParser::ParseWait() {
    const char* usage = "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]";
    auto target = ParseLinkTarget(Word(1));
    // Word(1) is empty when missing, so the target lookup fails before the size check matters.
    if (t_.size() < 2 || !target) return Fail(usage);
    Wait w{*target, 5'000'000, ""};
    std::size_t i = 2;
    if (i < t_.size() && EqualsIgnoringCase(Word(i), "to")) {
        // `to NETWORK` is accepted only after `connected`, and the order is fixed: target, then to
        // NETWORK, then TIMEOUT.
        if (*target != LinkTarget::kConnected || i + 1 >= t_.size()) return Fail(usage);
        std::string name = Word(i + 1);
        if (!options_.networks.empty()) {
            auto known = std::find_if(options_.networks.begin(), options_.networks.end(),
                                      [&](const std::string& n) { return EqualsIgnoringCase(n, name); });
            if (known == options_.networks.end()) {
                return Fail("no network named '" + name + "' on the air" + DidYouMean(name, options_.networks));
            }
            name = *known;
        }
        w.network = name;
        i += 2;
    }
    if (i < t_.size()) {
        auto timeout = ParseDuration(Word(i));
        if (!timeout) return Fail("wait TIMEOUT takes a duration with its unit (500ms, 5s), got '" + Word(i) + "'");
        w.timeout = *timeout;
        ++i;
    }
    // Catches leftover words, such as a second timeout.
    if (i != t_.size()) return Fail(usage);
    return w;
}

std::optional<Action> LineParser::ParseMemory() {
    if (!Exactly(3, "memory ADDRESS LENGTH")) return std::nullopt;
    std::string a = Word(1);
    // Drops a `0x` or `0X` prefix only when digits follow, so `0x390000` is parsed as hex 390000.
    if (a.size() > 2 && (a[1] == 'x' || a[1] == 'X') && a[0] == '0') a = a.substr(2);
    auto address = ParseUnsigned(a, 16, 0xFFFFFFFFu);
    if (!address) return Fail("memory ADDRESS takes a hexadecimal address (0x390000), got '" + Word(1) + "'");
    auto length = Count(Word(2), 1, 1024);
    if (!length) return Fail("memory LENGTH takes 1 .. 1024 bytes, got '" + Word(2) + "'");
    return Memory{static_cast<std::uint32_t>(*address), *length};
}

std::optional<Action> LineParser::ParseRegistry() {
    // A bare `registry` gives an edit with no keyword.
    if (t_.size() == 1) return RegistryEdit{};
    // Only an unquoted `remove` with exactly one word after it means removal. `registry "remove"
    // X` treats remove as the keyword.
    bool remove = EqualsIgnoringCase(Word(1), "remove") && t_.size() == 3 && !t_[1].quoted;
    std::size_t k = remove ? 2 : 1;
    if (!remove && t_.size() != 3) {
        return Fail("registry takes KEYWORD VALUE, remove KEYWORD, or nothing (quote a value with spaces)");
    }
    const RegistryKeyword* keyword = FindRegistryKeyword(Word(k));
    if (keyword == nullptr) {
        std::vector<std::string> names;
        for (const RegistryKeyword& r : RegistryKeywords()) names.push_back(r.name);
        return Fail("unknown registry keyword '" + Word(k) + "'" + DidYouMean(Word(k), names));
    }
    RegistryEdit edit{keyword->name, std::nullopt};
    if (remove) return edit;
    // The value is checked as a registry file would check it.
    RegistryParse parse = ParseRegistryFile(std::string(keyword->name) + " = " + Quoted(Word(2)));
    if (!parse.ok()) {
        std::string e = parse.errors.front();
        if (e.rfind("line 1: ", 0) == 0) e = e.substr(8);
        return Fail(e);
    }
    const host::Registry::Value* v = parse.registry->Find(keyword->name);
    // Stores the parser's text for the value, and the raw word only when Find gives nothing.
    edit.value = v != nullptr ? v->text : Word(2);
    return edit;
}

std::optional<Action> LineParser::ParseStation() {
    if (t_.size() == 1) return ShowStations{};
    // Only an unquoted `add` is the subcommand. Word(2) is empty when no registry file follows.
    if (EqualsIgnoringCase(Word(1), "add") && !t_[1].quoted) {
        if (t_.size() > 3) return Fail("station add takes [REGISTRY-FILE]");
        return AddStation{Word(2)};
    }
    if (t_.size() != 2) return Fail("station takes N, add [REGISTRY-FILE], or nothing");
    auto n = StationNumber(Word(1));
    if (!n) return Fail("station takes a station number 0 .. " + std::to_string(kMaxStation) + " or add, got '" + Word(1) + "'");
    return UseStation{*n};
}

std::optional<Action> LineParser::ParseInject() {
    if (t_.size() < 2) return Fail("inject takes HEX... or FILE.pcap");
    Inject in;
    std::string first = Word(1);
    // A word counts as a capture path when it is quoted, contains `/`, or ends in `.pcap` in any
    // case. A word must be longer than 5 characters for the suffix test, so `.pcap` alone is
    // treated as hex.
    bool file = t_[1].quoted || first.find('/') != std::string::npos ||
                (first.size() > 5 && EqualsIgnoringCase(first.substr(first.size() - 5), ".pcap"));
    if (file) {
        if (t_.size() != 2) return Fail("inject takes one capture file");
        in.pcap_path = first;
        return in;
    }
    std::string hex;
    // Joins the words with spaces so bytes may be split or grouped across words.
    for (std::size_t i = 1; i < t_.size(); ++i) hex += t_[i].text + " ";
    auto bytes = ParseHexBytes(hex);
    if (!bytes) return Fail("inject takes hexadecimal bytes (08 02 00 00 ...) or a .pcap file");
    if (bytes->empty() || bytes->size() > 4096) {
        return Fail("inject takes a frame of 1 .. 4096 bytes, got " + std::to_string(bytes->size()));
    }
    in.frame = std::move(*bytes);
    return in;
}

std::optional<Action> LineParser::ParseExpect() {
    std::string what = Lower(Word(1));
    Expect e;
    if (what == "status") {
        if (!Exactly(3, "expect status NAME")) return std::nullopt;
        auto status = ParseStatus(Word(2));
        if (!status) {
            // Hints compare the name as written, with or without the prefix.
            std::vector<std::string> names = StatusNames();
            bool prefixed = Lower(Word(2)).rfind("ndis_status_", 0) == 0;
            if (!prefixed) {
                for (std::string& n : names) n = n.substr(std::string("NDIS_STATUS_").size());
            }
            std::string hint = ClosestName(Word(2), names);
            if (!hint.empty() && !prefixed) hint = "NDIS_STATUS_" + hint;
            return Fail("unknown status '" + Word(2) + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)"));
        }
        e.what = Expect::What::kStatus;
        e.status = *status;
        return e;
    }
    if (what == "value" || what == "written" || what == "needed") {
        if (!Exactly(4, "expect " + what + " OP N (OP: == != < <= > >=)")) return std::nullopt;
        auto op = ParseCompare(Word(2));
        if (!op) return Fail("expect " + what + ": '" + Word(2) + "' is not one of == != < <= > >=");
        e.compare = *op;
        // Only `value` compares text. A quoted word after `written` or `needed` is still parsed as
        // a number.
        if (what == "value" && t_[3].quoted) {
            if (*op != Compare::kEq && *op != Compare::kNe) return Fail("expect value compares a text with == or !=");
            e.what = Expect::What::kText;
            e.text = t_[3].text;
            return e;
        }
        auto n = ParseInteger(Word(3));
        if (!n) return Fail("expect " + what + " takes a number (1508, 0x5E4, -65), got '" + Word(3) + "'");
        e.what = what == "value" ? Expect::What::kValue : what == "written" ? Expect::What::kWritten
                                                                            : Expect::What::kNeeded;
        e.number = *n;
        return e;
    }
    if (what == "field") {
        if (!Exactly(5, "expect field PATH OP VALUE (OP: == != < <= > >=)")) return std::nullopt;
        e.what = Expect::What::kField;
        e.path = Word(2);
        auto op = ParseCompare(Word(3));
        if (!op) return Fail("expect field: '" + Word(3) + "' is not one of == != < <= > >=");
        e.compare = *op;
        if (t_[4].quoted) {
            if (*op != Compare::kEq && *op != Compare::kNe) return Fail("expect field compares a text with == or !=");
            e.field_text = true;
            e.text = t_[4].text;
            return e;
        }
        std::string v = Lower(Word(4));
        // `true` and `false` become 1 and 0, in any case. Other words must be integers.
        auto n = v == "true" ? std::optional<std::int64_t>(1) : v == "false" ? std::optional<std::int64_t>(0)
                                                                                 : ParseInteger(Word(4));
        if (!n) return Fail("expect field takes a number, true, false or a quoted text, got '" + Word(4) + "'");
        e.number = *n;
        return e;
    }
    if (what == "link") {
        if (!Exactly(3, "expect link connected|disconnected")) return std::nullopt;
        auto target = ParseLinkTarget(Word(2));
        if (!target) return Fail("expect link takes connected or disconnected, got '" + Word(2) + "'");
        e.what = Expect::What::kLink;
        e.link = *target;
        return e;
    }
    if (what == "ping") {
        if (t_.size() < 4 || t_.size() > 5 || !EqualsIgnoringCase(Word(2), "loss")) {
            return Fail("expect ping loss [OP] N%");
        }
        if (t_.size() == 5) {
            auto op = ParseCompare(Word(3));
            if (!op) return Fail("expect ping loss: '" + Word(3) + "' is not one of == != < <= > >=");
            e.compare = *op;
        }
        std::string percent = t_.back().text;
        // The last token must be digits followed by `%`. For example, `expect ping loss <= 20%`
        // gives kLe and 20, while a bare `%` fails. Without an operator, compare keeps Expect's
        // default.
        auto n = percent.size() > 1 && percent.back() == '%' ? Count(percent.substr(0, percent.size() - 1), 0, 100)
                                                              : std::nullopt;
        if (!n) return Fail("expect ping loss takes a percentage 0% .. 100%, got '" + percent + "'");
        e.what = Expect::What::kPingLoss;
        e.number = *n;
        return e;
    }
    if (what == "clean") {
        if (!Exactly(2, "expect clean")) return std::nullopt;
        e.what = Expect::What::kClean;
        return e;
    }
    // Used only to suggest a near word for a mistyped kind.
    const std::vector<std::string> kinds = {"status", "value", "field", "written", "needed", "link", "ping", "clean"};
    return Fail("expect takes status, value, field, written, needed, link, ping loss or clean" +
                (what.empty() ? std::string() : ", got '" + Word(1) + "'" + DidYouMean(what, kinds)));
}

std::optional<Action> LineParser::Parse(std::string* error) {
    // Lowercased so commands are matched regardless of case. Each branch either sets action or
    // leaves a message in error_.
    std::string command = Lower(Word(0));
    std::optional<Action> action;
    if (command == "query") {
        action = ParseQuery();
    } else if (command == "set") {
        action = ParseSet();
    } else if (command == "run") {
        // A failed Exactly has already set error_, so this branch is intentionally empty.
        if (!Exactly(2, "run DURATION (1500us, 500ms, 2s)")) {
        } else if (auto d = ParseDuration(Word(1))) {
            action = Run{*d};
        } else {
            Fail("run takes a duration with its unit (1500us, 500ms, 2s; 1 us .. 3600 s), got '" + Word(1) + "'");
        }
    } else if (command == "wait") {
        action = ParseWait();
    } else if (command == "send") {
        action = ParseSend();
    } else if (command == "ping") {
        action = ParsePing();
    } else if (command == "inject") {
        action = ParseInject();
    } else if (command == "vanish" || command == "return") {
        if (Exactly(2, command + " NETWORK")) {
            if (auto n = Network(command + " NETWORK")) {
                action = command == "vanish" ? Action(Vanish{*n}) : Action(Return{*n});
            }
        }
    } else if (command == "range") {
        // Checks the direction before looking up the network, so `range Home in` yields
        // Range{"Home", true}.
        std::string where = Lower(Word(2));
        if (t_.size() != 3 || (where != "out" && where != "in")) {
            Fail("range takes NETWORK out|in");
        } else if (auto n = Network("range NETWORK out|in")) {
            action = Range{*n, where == "in"};
        }
    } else if (command == "eap" || command == "peer") {
        if (Exactly(2, command + " NETWORK")) {
            if (auto n = Network(command + " NETWORK")) {
                action = command == "eap" ? Action(Eap{*n}) : Action(PeerState{*n});
            }
        }
    } else if (command == "link" || command == "halt" || command == "init" || command == "help" ||
               command == "received" || command == "air" || command == "card") {
        if (Exactly(1, command + " takes no words")) {
            if (command == "link") action = Link{};
            if (command == "halt") action = Halt{};
            if (command == "init") action = Init{};
            if (command == "help") action = Help{};
            if (command == "received") action = Received{};
            if (command == "air") action = AirLook{};
            if (command == "card") action = CardState{};
        }
    } else if (command == "memory") {
        action = ParseMemory();
    } else if (command == "registry") {
        action = ParseRegistry();
    } else if (command == "ip") {
        if (Exactly(2, "ip ADDRESS")) {
            if (auto ip = ParseIpv4(Word(1))) {
                action = SetIp{*ip};
            } else {
                Fail("ip takes an IPv4 address like 192.168.77.2, got '" + Word(1) + "'");
            }
        }
    } else if (command == "station") {
        action = ParseStation();
    } else if (command == "echo") {
        std::string text;
        // Rejoins words with single spaces, so extra spacing and quote marks from the line are not
        // kept. A bare `echo` gives empty text.
        for (std::size_t i = 1; i < t_.size(); ++i) text += (i > 1 ? " " : "") + t_[i].text;
        action = Echo{text};
    } else if (command == "expect") {
        action = ParseExpect();
    } else {
        Fail("unknown command '" + Word(0) + "'" + DidYouMean(Word(0), kCommands) + "; help lists the commands");
    }
    if (!action) *error = error_;
    return action;
}

}  // namespace

LineParse ParseLine(std::string_view line, int number, const ParseOptions& options) {
    LineParse result;
    std::vector<Token> tokens;
    std::string error;
    if (!Tokenize(line, &tokens, &error)) {
        result.error = LineError(number, error);
        return result;
    }
    // A blank or comment-only line yields neither an error nor a command.
    if (tokens.empty()) return result;
    // `@N COMMAND`: the command runs on station N.
    std::optional<int> station;
    // Only an unquoted first word starting with `@` is a prefix. For example, `@1 query
    // OID_GEN_LINK_SPEED` runs on station 1, with tokens starting at query.
    if (!tokens[0].quoted && tokens[0].text.rfind('@', 0) == 0) {
        station = StationNumber(std::string_view(tokens[0].text).substr(1));
        if (!station) {
            result.error = LineError(number, "'" + tokens[0].text + "' is not a station: @0 .. @" + std::to_string(kMaxStation));
            return result;
        }
        tokens.erase(tokens.begin());
        if (tokens.empty()) {
            result.error = LineError(number, "@N takes a command after it (@1 query OID_GEN_LINK_SPEED)");
            return result;
        }
        // Rejected because `station` changes the current station rather than running on one.
        if (EqualsIgnoringCase(tokens[0].text, "station")) {
            result.error = LineError(number, "@N cannot prefix station (station N makes N the current station)");
            return result;
        }
    }
    LineParser parser(tokens, options);
    std::optional<Action> action = parser.Parse(&error);
    if (!action) {
        result.error = LineError(number, error);
        return result;
    }
    std::string source_error;
    // Keeps the trimmed line without its comment, including any `@N` prefix, together with the
    // parsed action.
    result.command = Command{number, std::string(Trim(StripComment(line, &source_error))), station, std::move(*action)};
    return result;
}

ScriptParse ParseScript(std::string_view text, const ParseOptions& options) {
    ScriptParse result;
    std::vector<std::string_view> lines = SplitLines(text);
    // Lines are numbered from 1. Parsing continues after an error, so every bad line is reported
    // and the good ones still become commands.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LineParse line = ParseLine(lines[i], static_cast<int>(i) + 1, options);
        if (!line.error.empty()) {
            result.errors.push_back(line.error);
        } else if (line.command) {
            result.commands.push_back(std::move(*line.command));
        }
    }
    return result;
}

}  // namespace lab::console
