/*
 * Text helpers the lab's file formats build on: lines are split and trimmed, comments are stripped
 * outside double quotes, values are unquoted or quoted back, and decimal or hexadecimal digits
 * become integers, byte strings, MAC and IPv4 addresses and back again. ParseUnsigned is the one
 * digit reader behind ParseHexBytes, ParseMac and ParseIpv4, so its overflow check bounds every
 * field they read. StripComment skips the character after a backslash inside quotes, so an escaped
 * quote survives until Unquote resolves it, and QuoteIfNeeded gives text that Unquote returns
 * unchanged. ClosestName ranks candidates by edit distance for hints that DidYouMean words and
 * LineError prefixes with a line number.
 */
#include "lab/files/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace lab {

// The views point into `text`, which must outlive them. The loop stops once nothing is left, so a
// final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only one '\r' right before the '\n', or at the very end, is removed, so files with
        // "\r\n" endings split like files with "\n" endings.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, npos + 1 wraps to 0, nothing is removed, and the loop would never
        // end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
    // which tolower does not accept.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string_view StripComment(std::string_view line, std::string* error) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes a backslash skips the next character, so the quote in \" never toggles
        // `quoted`. Outside quotes a backslash is an ordinary character.
        if (quoted && c == '\\' && i + 1 < line.size()) {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '#' && !quoted) {
            return line.substr(0, i);
        }
    }
    // On an unterminated quote the whole line is returned, and the error is written only when the
    // caller gave somewhere to put it.
    if (quoted && error != nullptr) *error = "unterminated quote";
    return line;
}

std::optional<std::string> Unquote(std::string_view value, std::string* error) {
    std::string out;
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // Text that does not start with a quote is taken whole, quotes in its middle included; only
    // control bytes (below 0x20, and 0x7F) make it fail.
    if (value.empty() || value.front() != '"') {
        for (char c : value) {
            if (control(c)) {
                *error = "control characters are not allowed";
                return std::nullopt;
            }
        }
        return std::string(value);
    }
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) c = value[++i];
        if (control(c)) {
            *error = "control characters are not allowed";
            return std::nullopt;
        }
        out.push_back(c);
    }
    // The loop ran off the end without meeting an unescaped closing quote.
    if (i >= value.size()) {
        *error = "unterminated quote";
        return std::nullopt;
    }
    // Spaces after the closing quote are allowed. Any other trailing text is an error, and the
    // message quotes it trimmed.
    if (!Trim(value.substr(i + 1)).empty()) {
        *error = "unexpected text after the closing quote: '" + std::string(Trim(value.substr(i + 1))) + "'";
        return std::nullopt;
    }
    return out;
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Escapes exactly the two characters Unquote resolves, so Unquote(Quoted(t)) gives t back
        // for text without control characters.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string QuoteIfNeeded(std::string_view text) {
    // The empty case is tested first, so front() and back() are never read on empty text. A `#`, a
    // quote or a backslash anywhere forces quotes.
    bool needs = text.empty() || text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                 text.back() == '\t' || text.find_first_of("#\"\\") != std::string_view::npos;
    return needs ? Quoted(text) : std::string(text);
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, unsigned base, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        // Overflow is checked before multiplying, because value * base + digit <= max exactly when
        // value <= (max - digit) / base. With base 10 and max 255, value 25 accepts digit 5 (250 /
        // 10 = 25, giving 255) and refuses 6 (249 / 10 = 24).
        if (value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A ':' or '-' is skipped only after the first byte, so the text cannot begin with one;
        // spaces are skipped anywhere. "0A:1B-2C" gives 0A, 1B and 2C.
        if (c == ' ' || c == '\t' || ((c == ':' || c == '-') && !out.empty())) {
            ++i;
            continue;
        }
        // Each digit pair must be complete: a lone trailing digit, as in "0A1", makes the whole
        // text fail.
        if (i + 1 >= text.size() || !IsHexDigit(c) || !IsHexDigit(text[i + 1])) return std::nullopt;
        // Both characters were just checked as hexadecimal digits, and two of them never exceed
        // 0xFF, so the dereference cannot meet nullopt.
        out.push_back(static_cast<std::uint8_t>(*ParseUnsigned(text.substr(i, 2), 16, 0xFF)));
        i += 2;
    }
    return out;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size, std::string_view separator) {
    std::string out;
    // Room for two digits and the terminator; %02X of a byte never prints more than two digits.
    char buf[4];
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) out += separator;
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
    }
    return out;
}

std::optional<Mac> ParseMac(std::string_view text) {
    std::string digits;
    // The 17-character form takes its separator from position 2 and requires the same one at
    // positions 5, 8, 11 and 14, so 02:11-22:33:44:55 is refused.
    if (text.size() == 17) {
        char separator = text[2];
        if (separator != ':' && separator != '-') return std::nullopt;
        for (std::size_t i = 0; i < 17; ++i) {
            if (i % 3 == 2) {
                if (text[i] != separator) return std::nullopt;
            } else {
                digits.push_back(text[i]);
            }
        }
    } else if (text.size() == 12) {
        // Twelve characters are taken as bare digits; ParseUnsigned below refuses any character
        // that is not a hexadecimal digit.
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    Mac mac;
    for (std::size_t i = 0; i < 6; ++i) {
        auto byte = ParseUnsigned(std::string_view(digits).substr(2 * i, 2), 16, 0xFF);
        if (!byte) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(*byte);
    }
    return mac;
}

std::string MacText(const Mac& mac) { return HexBytes(mac.data(), mac.size(), ":"); }

std::optional<Ipv4> ParseIpv4(std::string_view text) {
    Ipv4 ip;
    for (std::size_t part = 0; part < 4; ++part) {
        std::size_t end = text.find('.');
        std::string_view number = text.substr(0, end);
        // The first three parts must end in a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if (part < 3 && end == std::string_view::npos) return std::nullopt;
        if (part == 3 && end != std::string_view::npos) return std::nullopt;
        // Refuses leading zeros such as "010", while a lone "0" passes; an empty part fails in
        // ParseUnsigned.
        if (number.size() > 1 && number.front() == '0') return std::nullopt;
        auto value = ParseUnsigned(number, 10, 255);
        if (!value) return std::nullopt;
        ip[part] = static_cast<std::uint8_t>(*value);
        if (end != std::string_view::npos) text.remove_prefix(end + 1);
    }
    return ip;
}

std::string Ipv4Text(const Ipv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

namespace {

// Levenshtein distance kept in one row: `diagonal` holds the previous row's value at j - 1 before
// that value is overwritten. "abc" to "abd" is 1, and "essd" to "essid" is 1.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string ClosestName(std::string_view word, const std::vector<std::string>& candidates) {
    std::string w = Lower(word);
    std::string best;
    // Starting at 3 admits only distances 0 to 2, and the strict < keeps the earliest of several
    // equally close candidates.
    std::size_t best_distance = 3;
    for (const std::string& candidate : candidates) {
        std::size_t d = EditDistance(w, Lower(candidate));
        // The distance must also be under half the word's length (at least 1). "essd" is 1 edit
        // from "essid" and 2 < 4, so it is offered; a 3-letter word 2 edits away fails, because 4
        // < 3 is false.
        if (d < best_distance && 2 * d < std::max<std::size_t>(w.size(), 2)) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates) {
    std::string best = ClosestName(word, candidates);
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

std::string LineError(int line, std::string_view message) {
    return "line " + std::to_string(line) + ": " + std::string(message);
}

}  // namespace lab
