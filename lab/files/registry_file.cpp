/*
 * Turns Keyword = value text into a host::Registry and writes a registry back as such text. A
 * fixed keyword table gives each keyword the driver reads and the type of its value.
 * ParseRegistryFile looks each line's keyword up ignoring case, rejects repeats and lets
 * ConvertValue turn the value into the text stored in the registry. WriteRegistryFile walks the
 * same table in order and lets ShowValue turn each stored value back into file text. Values the
 * format cannot show, and keywords outside the table, become trailing comment lines. Any line
 * error leaves the registry out of the result.
 */
#include "lab/files/registry_file.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "lab/files/text.h"

namespace lab {

const std::vector<RegistryKeyword>& RegistryKeywords() {
    // This static is built once, so pointers from FindRegistryKeyword stay valid for the program's
    // life. Its order is the order WriteRegistryFile writes in.
    static const std::vector<RegistryKeyword> keywords = {
        {"IoBaseAddress", KeywordType::kHexInteger},
        {"InterruptNumber", KeywordType::kInteger},
        {"NetworkMode", KeywordType::kInteger},
        {"ESSID", KeywordType::kString},
        {"StationName", KeywordType::kString},
        {"APDensity", KeywordType::kInteger},
        {"Channel", KeywordType::kInteger},
        {"TransmitRate", KeywordType::kInteger},
        {"MediumReservation", KeywordType::kInteger},
        {"PSMode", KeywordType::kInteger},
        {"PSLevel", KeywordType::kInteger},
        {"WepReq", KeywordType::kInteger},
        {"DefaultKeyId", KeywordType::kInteger},
        {"DefaultKeys", KeywordType::kString},
        {"DecryptInDriver", KeywordType::kInteger},
        {"EncryptInDriver", KeywordType::kInteger},
        {"WEPFactor", KeywordType::kInteger},
        {"ShortPreamble", KeywordType::kInteger},
        {"AuthenticationType", KeywordType::kInteger},
        {"FragThresh", KeywordType::kInteger},
        {"PollInDriver", KeywordType::kInteger},
        {"NetworkAddress", KeywordType::kNetworkAddress},
        {"IVCount", KeywordType::kInteger},
        {"VendorDesc", KeywordType::kString},
        {"WinXP", KeywordType::kInteger},
        {"RadioDisable", KeywordType::kInteger},
    };
    return keywords;
}

// Returns the table entry, so the stored spelling is the table's: "essid" is stored under "ESSID".
const RegistryKeyword* FindRegistryKeyword(std::string_view name) {
    for (const RegistryKeyword& k : RegistryKeywords()) {
        if (EqualsIgnoringCase(k.name, name)) return &k;
    }
    return nullptr;
}

namespace {

constexpr std::size_t kMaxText = 1024;

// Copies the table's names for DidYouMean. This is built only when a keyword is unknown.
std::vector<std::string> KeywordNames() {
    std::vector<std::string> names;
    for (const RegistryKeyword& k : RegistryKeywords()) names.emplace_back(k.name);
    return names;
}

// The registry text of one value, or an error message.
bool ConvertValue(const RegistryKeyword& k, const std::string& value, std::string* stored, std::string* error) {
    std::string name = std::string("'") + k.name + "'";
    switch (k.type) {
        case KeywordType::kInteger: {
            auto n = ParseUnsigned(value, 10, 0xFFFFFFFFu);
            if (!n) {
                // An all-digit value that fails must have overflowed, for example "4294967296".
                // Anything else, such as "12a" or "-1", is not a decimal integer.
                bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
                *error = digits ? name + " value " + value + " does not fit in 32 bits"
                                : name + " takes a decimal integer, got '" + value + "'";
                return false;
            }
            *stored = std::to_string(*n);
            return true;
        }
        case KeywordType::kHexInteger: {
            std::string_view digits = value;
            // "0x" is stripped only when digits follow it. For example, "0x300" and "300" both
            // parse as hex 300 (768) and are stored as "300".
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
            auto n = ParseUnsigned(digits, 16, 0xFFFFFFFFu);
            if (!n) {
                bool hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), IsHexDigit);
                *error = hex ? name + " value " + value + " does not fit in 32 bits"
                             : name + " takes hexadecimal digits (300 for port 0x300), got '" + value + "'";
                return false;
            }
            char buf[16];
            // %X gives uppercase without a prefix, so "0x3fe" is stored as "3FE".
            std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(*n));
            *stored = buf;
            return true;
        }
        case KeywordType::kString:
            // The limit counts characters after Unquote, so the quotes themselves do not count.
            if (value.size() > kMaxText) {
                *error = name + " text is " + std::to_string(value.size()) + " characters long, more than " +
                         std::to_string(kMaxText);
                return false;
            }
            *stored = value;
            return true;
        case KeywordType::kNetworkAddress: {
            auto mac = ParseMac(value);
            if (!mac) {
                *error = name + " takes six bytes like 02:11:22:33:44:55 or 021122334455, got '" + value + "'";
                return false;
            }
            *stored = HexBytes(mac->data(), mac->size());
            return true;
        }
    }
    return false;
}

// How a stored value is written back, or nullopt when the format cannot
// show it (the reason in `why`).
std::optional<std::string> ShowValue(const RegistryKeyword& k, const host::Registry::Value& v, std::string* why) {
    using Kind = host::Registry::Value::Kind;
    // A numeric value is formatted by the keyword's type. Under a string keyword the number is
    // quoted so it reads back as text.
    if (v.kind == Kind::kNumber) {
        switch (k.type) {
            case KeywordType::kInteger: return std::to_string(v.number);
            case KeywordType::kHexInteger: {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%X", v.number);
                return std::string(buf);
            }
            case KeywordType::kString: return Quoted(std::to_string(v.number));
            case KeywordType::kNetworkAddress: *why = "a number, not an address"; return std::nullopt;
        }
    }
    std::string error, converted;
    // Text holding a control character or DEL is refused with a reason, for every keyword type.
    for (char c : v.text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            *why = "text with control characters";
            return std::nullopt;
        }
    }
    if (k.type == KeywordType::kString) return QuoteIfNeeded(v.text);
    if (k.type == KeywordType::kNetworkAddress) {
        auto mac = ParseMac(v.text);
        if (!mac) {
            *why = "'" + v.text + "', not six bytes";
            return std::nullopt;
        }
        return MacText(*mac);
    }
    // The host skips leading spaces when it reads a number from text.
    std::size_t first = v.text.find_first_not_of(" \t\n\r\f\v");
    std::string number = first == std::string::npos ? std::string() : v.text.substr(first);
    // After the leading blanks, the text must pass the same check the parser applies. Otherwise it
    // is noted rather than written as a line that would fail to parse.
    if (!ConvertValue(k, number, &converted, &error)) {
        *why = "'" + v.text + "', which the driver cannot read as a number";
        return std::nullopt;
    }
    return converted;
}

}  // namespace

RegistryParse ParseRegistryFile(std::string_view text) {
    RegistryParse result;
    host::Registry registry;
    // The key is the table's name lowercased, so "essid" and "ESSID" count as one keyword.
    std::map<std::string, int> seen;  // folded keyword -> line
    std::vector<std::string_view> lines = SplitLines(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        int number = static_cast<int>(index) + 1;
        std::string error;
        std::string_view line = Trim(StripComment(lines[index], &error));
        if (!error.empty()) {
            result.errors.push_back(LineError(number, error));
            continue;
        }
        if (line.empty()) continue;
        std::size_t equals = line.find('=');
        std::string_view keyword = Trim(line.substr(0, equals));
        // If '=' is missing, keyword already holds the whole trimmed line, but it is not used
        // before this check.
        if (equals == std::string_view::npos) {
            result.errors.push_back(LineError(number, "missing '=' in '" + std::string(line) + "' (write Keyword = value)"));
            continue;
        }
        if (keyword.empty()) {
            result.errors.push_back(LineError(number, "missing keyword before '='"));
            continue;
        }
        const RegistryKeyword* k = FindRegistryKeyword(keyword);
        if (k == nullptr) {
            result.errors.push_back(LineError(
                number, "unknown keyword '" + std::string(keyword) + "'" + DidYouMean(keyword, KeywordNames())));
            continue;
        }
        // The repeat check comes before the value is read, so a second setting is reported even
        // when its value is valid.
        auto [it, fresh] = seen.emplace(Lower(k->name), number);
        if (!fresh) {
            result.errors.push_back(
                LineError(number, std::string("'") + k->name + "' is already set on line " + std::to_string(it->second)));
            continue;
        }
        auto value = Unquote(Trim(line.substr(equals + 1)), &error);
        if (!value) {
            result.errors.push_back(LineError(number, std::string("'") + k->name + "': " + error));
            continue;
        }
        std::string stored;
        if (!ConvertValue(*k, *value, &stored, &error)) {
            result.errors.push_back(LineError(number, error));
            continue;
        }
        // Every type is stored as text, in the canonical form that ConvertValue produced.
        registry.SetText(k->name, stored);
    }
    if (result.errors.empty()) result.registry = std::move(registry);
    return result;
}

std::string WriteRegistryFile(const host::Registry& registry) {
    std::string out;
    std::size_t width = 0;
    // The width is the longest name among the keywords present. For example, IoBaseAddress (13)
    // and InterruptNumber (15) give 15, which lines up the '=' signs.
    for (const RegistryKeyword& k : RegistryKeywords()) {
        if (registry.Has(k.name)) width = std::max(width, std::string_view(k.name).size());
    }
    std::vector<std::string> notes;
    for (const RegistryKeyword& k : RegistryKeywords()) {
        const host::Registry::Value* v = registry.Find(k.name);
        if (v == nullptr) continue;
        std::string why;
        auto shown = ShowValue(k, *v, &why);
        // An unshowable value becomes a '#' note, so reading the output back skips it.
        if (!shown) {
            notes.push_back(std::string("# ") + k.name + " holds " + why);
            continue;
        }
        std::string name = k.name;
        name.resize(width, ' ');
        out += name + " = " + *shown + "\n";
    }
    for (const std::string& keyword : registry.Keywords()) {
        // Keywords outside the table cannot be parsed back, so they too are written only as notes.
        if (FindRegistryKeyword(keyword) == nullptr) notes.push_back("# " + keyword + " is set but the driver never reads it");
    }
    // All notes follow the assignments, after the last keyword line.
    for (const std::string& note : notes) out += note + "\n";
    return out;
}

std::string DefaultRegistryText() {
    // IoBaseAddress is hexadecimal under the table (300 is port 0x300). InterruptNumber is
    // decimal.
    return "# The registry of the default run: the adapter's resources, as an\n"
           "# installation writes them; every other keyword takes the driver's default.\n"
           "IoBaseAddress   = 300\n"
           "InterruptNumber = 10\n";
}

}  // namespace lab
