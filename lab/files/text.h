// Text helpers shared by the lab's file formats and the console: lines,
// comments, quoted values, numbers, MAC and IPv4 addresses, name hints.
#ifndef MIREL_LAB_FILES_TEXT_H
#define MIREL_LAB_FILES_TEXT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

using Mac = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;

// Lines of a text, without their "\n" or "\r\n".
std::vector<std::string_view> SplitLines(std::string_view text);
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The part of a line before a `#` that is not inside double quotes. An
// unterminated quote sets `error`.
std::string_view StripComment(std::string_view line, std::string* error);

// A value as written: text in double quotes has its quotes removed and \"
// and \\ resolved; anything after the closing quote is an error. Unquoted
// text is taken as it stands. Control characters are refused.
std::optional<std::string> Unquote(std::string_view value, std::string* error);
// The text as a value that Unquote gives back: quoted when it is empty, has
// leading or trailing spaces, or holds `#`, `"` or `\`.
std::string QuoteIfNeeded(std::string_view text);
std::string Quoted(std::string_view text);

// Unsigned numbers: all digits of `base` (10 or 16), no sign, no spaces;
// nullopt when empty, when a character is not a digit, or above `max`.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, unsigned base, std::uint64_t max);
bool IsHexDigit(char c);

// Bytes from hexadecimal text: pairs of digits, optionally separated by ':'
// or '-' between bytes, or by spaces. nullopt when a digit is missing or bad.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);
std::string HexBytes(const std::uint8_t* data, std::size_t size, std::string_view separator = "");

// 02:11:22:33:44:55, 02-11-22-33-44-55 or 021122334455.
std::optional<Mac> ParseMac(std::string_view text);
std::string MacText(const Mac& mac);  // 02:11:22:33:44:55
// Dotted quad of four decimal numbers 0..255 without leading zeros.
std::optional<Ipv4> ParseIpv4(std::string_view text);
std::string Ipv4Text(const Ipv4& ip);

// The closest candidate to `word` (letter case ignored, at most two edits,
// and fewer edits than half the word), or "" when none is close.
std::string ClosestName(std::string_view word, const std::vector<std::string>& candidates);
// " (did you mean 'X'?)" or "".
std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates);

// "line N: " + message.
std::string LineError(int line, std::string_view message);

}  // namespace lab

#endif  // MIREL_LAB_FILES_TEXT_H
