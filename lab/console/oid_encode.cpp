// Set values from the console's words: integers, names, addresses, SSIDs,
// WEP keys, key text and raw bytes, laid out as the driver reads them.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lab/console/oid_catalog.h"
#include "lab/console/oid_names.h"
#include "lab/files/text.h"

namespace lab {

namespace {

// Appends the value low byte first, which is the ULONG layout the driver reads; for example 1234
// (0x4D2) becomes D2 04 00 00.
void PutUlong(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The result carries only the error text and no bytes, and every encoder below returns it
// unchanged to its caller.
Encoded Fail(std::string message) {
    Encoded e;
    e.error = std::move(message);
    return e;
}

Encoded Ulong(std::uint32_t v) {
    Encoded e;
    PutUlong(e.bytes, v);
    return e;
}

// Joins the tokens from index from onward with single spaces; a start at or past the end gives an
// empty string, and tokens {"bytes", "01", "02"} from 1 give "01 02".
std::string Joined(const std::vector<std::string>& tokens, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < tokens.size(); ++i) out += (i > from ? " " : "") + tokens[i];
    return out;
}

// A name compared without the prefixes NDIS puts in front of its values.
std::string Bare(std::string_view name) {
    // Only the first matching prefix is stripped, and only when something follows it, so
    // "Ndis802_11IBSS", "ndis802_11ibss" and "IBSS" all compare as "ibss".
    std::string n = Lower(name);
    for (const char* prefix : {"ndis802_11", "ndismediastate", "ndismedium", "ndishardwarestatus", "ndis_packet_type_",
                               "ndis_mac_option_"}) {
        if (n.rfind(prefix, 0) == 0 && n.size() > std::strlen(prefix)) return n.substr(std::strlen(prefix));
    }
    return n;
}

// A linear search where the first table entry whose bare name matches wins, so the user may type
// the full NDIS name or just its suffix, in any case.
std::optional<std::uint32_t> NamedValueOf(std::span<const NamedValue> names, std::string_view token) {
    for (const NamedValue& n : names) {
        if (Bare(n.name) == Bare(token)) return n.value;
    }
    return std::nullopt;
}

// Lists the full names, not the bare ones, separated by ", ", for use in error messages.
std::string NameList(std::span<const NamedValue> names) {
    std::string out;
    for (const NamedValue& n : names) out += (out.empty() ? "" : ", ") + std::string(n.name);
    return out;
}

// Tries a plain integer first, then an enumeration name, then a flag expression; a negative number
// wraps to its 32-bit pattern, so -5 is sent as 0xFFFFFFFB.
Encoded EncodeUlong(const OidInfo& info, const std::vector<std::string>& tokens) {
    std::string name = info.name;
    if (tokens.size() != 1) return Fail(name + " takes one ULONG value");
    const std::string& t = tokens[0];
    if (auto v = ParseInteger(t)) return Ulong(static_cast<std::uint32_t>(*v));
    if (auto v = NamedValueOf(EnumNames(info.number), t)) return Ulong(*v);
    std::span<const NamedValue> flags = FlagNames(info.number);
    if (!flags.empty()) {
        std::uint32_t value = 0;
        std::string_view rest = t;
        while (true) {
            // Each part runs up to the next '|' or to the end, and it may be a flag name or a
            // number, so "directed|broadcast|0x100" gives 0x1 | 0x8 | 0x100 = 0x109.
            std::string_view part = rest.substr(0, rest.find('|'));
            auto bit = NamedValueOf(flags, part);
            auto number = ParseInteger(part);
            if (!bit && !number) return Fail(name + ": '" + std::string(part) + "' is not one of " + NameList(flags));
            value |= bit ? *bit : static_cast<std::uint32_t>(*number);
            // When the part covers all of rest, no '|' is left and the expression is complete.
            if (part.size() == rest.size()) break;
            // Skips the part and its '|' so that the next pass reads the following part.
            rest.remove_prefix(part.size() + 1);
        }
        return Ulong(value);
    }
    // This point is reached only for OIDs without flag names, because a flag OID returns from
    // inside the loop, so this message offers only enumeration names.
    std::span<const NamedValue> names = EnumNames(info.number);
    return Fail(name + " takes a number (1234, 0x4D2, -5)" + (names.empty() ? "" : " or one of " + NameList(names)) +
                ", got '" + t + "'");
}

// The words may come in any order, and a repeated index= or key= overwrites the earlier one; both
// must appear before anything is encoded.
Encoded EncodeWep(const std::string& name, const std::vector<std::string>& tokens) {
    std::optional<std::int64_t> index;
    std::optional<std::vector<std::uint8_t>> key;
    bool transmit = false;
    for (const std::string& t : tokens) {
        std::size_t equals = t.find('=');
        std::string word = Lower(t.substr(0, equals));
        std::string value = equals == std::string::npos ? "" : t.substr(equals + 1);
        // "transmit" must stand alone; "transmit=1" does not match here and falls through to the
        // unexpected-word error.
        if (word == "transmit" && equals == std::string::npos) {
            transmit = true;
        } else if (word == "index" && equals != std::string::npos) {
            index = ParseInteger(value);
            // The upper bound keeps the index clear of bit 31, which is reserved for the transmit
            // flag below.
            if (!index || *index < 0 || *index > 0x7FFFFFFF) {
                return Fail(name + ": index takes 0 .. 0x7FFFFFFF (0 to 3 name a key), got '" + value + "'");
            }
        } else if (word == "key" && equals != std::string::npos) {
            key = ParseHexBytes(value);
            if (!key || key->empty() || key->size() > 32) {
                return Fail(name + ": key takes 1 to 32 bytes in hex (5 or 13 for WEP), got '" + value + "'");
            }
        } else {
            return Fail(name + ": unexpected '" + t + "'; write index=0 key=0102030405 [transmit]");
        }
    }
    if (!index || !key) return Fail(name + " takes index=N key=HEX [transmit]");
    Encoded e;
    // Bit 31 marks the transmit key, so index=1 with transmit gives 0x80000001.
    std::uint32_t key_index = static_cast<std::uint32_t>(*index) | (transmit ? 0x80000000u : 0u);
    // Writes the NDIS_802_11_WEP fields in order: Length (header up to KeyMaterial plus the key),
    // KeyIndex, KeyLength, then the key bytes themselves.
    PutUlong(e.bytes, static_cast<std::uint32_t>(offsetof(NDIS_802_11_WEP, KeyMaterial) + key->size()));
    PutUlong(e.bytes, key_index);
    PutUlong(e.bytes, static_cast<std::uint32_t>(key->size()));
    e.bytes.insert(e.bytes.end(), key->begin(), key->end());
    return e;
}

}  // namespace

// Accepts an optional '-', then 0x/0X hex or decimal, with a magnitude of at most 0xFFFFFFFF;
// "-0x10" gives -16, and "0x" alone is too short for the hex path and is handed to the decimal
// parser.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::optional<std::uint64_t> v;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        v = ParseUnsigned(text.substr(2), 16, 0xFFFFFFFFu);
    } else {
        v = ParseUnsigned(text, 10, 0xFFFFFFFFu);
    }
    if (!v) return std::nullopt;
    if (negative) {
        // A negative magnitude is limited to 0x80000000, so the smallest result is -2147483648 and
        // still fits a 32-bit pattern.
        if (*v > 0x80000000u) return std::nullopt;
        return -static_cast<std::int64_t>(*v);
    }
    return static_cast<std::int64_t>(*v);
}

Encoded EncodeSetValue(const OidInfo* info, const std::vector<std::string>& tokens) {
    // The "bytes" and "text" forms are checked before the catalogue type, so they override any
    // OID's own value shape, and they are the only forms an unknown OID also accepts besides an
    // integer.
    if (!tokens.empty() && EqualsIgnoringCase(tokens[0], "bytes")) {
        auto bytes = ParseHexBytes(Joined(tokens, 1));
        if (!bytes) return Fail("bytes takes hexadecimal bytes (01 02 03, 010203 or 01:02:03)");
        Encoded e;
        e.bytes = *bytes;
        return e;
    }
    if (!tokens.empty() && EqualsIgnoringCase(tokens[0], "text")) {
        if (tokens.size() != 2) return Fail("text takes one text; quote it when it holds spaces");
        Encoded e;
        // The text is sent as its raw bytes, with no terminator and no length prefix.
        e.bytes.assign(tokens[1].begin(), tokens[1].end());
        return e;
    }
    if (info == nullptr) {
        if (tokens.size() == 1) {
            if (auto v = ParseInteger(tokens[0])) return Ulong(static_cast<std::uint32_t>(*v));
        }
        return Fail("an OID outside the catalogue takes a ULONG, bytes HEX... or text \"...\"");
    }
    std::string name = info->name;
    switch (info->set_type) {
        case SetType::kNone:
            if (!tokens.empty()) return Fail(name + " takes no value (bytes HEX... sends a buffer all the same)");
            // A set with no value sends an empty buffer and reports no error.
            return Encoded{};
        case SetType::kUlong: return EncodeUlong(*info, tokens);
        case SetType::kLowByte: {
            // The value is range-checked to 0..255 but still sent as a full four-byte ULONG.
            std::optional<std::int64_t> v = tokens.size() == 1 ? ParseInteger(tokens[0]) : std::nullopt;
            if (!v || *v < 0 || *v > 255) {
                return Fail(name + " takes a value 0 .. 255 (the driver uses the low byte)" +
                            (tokens.size() == 1 ? ", got '" + tokens[0] + "'" : std::string()));
            }
            return Ulong(static_cast<std::uint32_t>(*v));
        }
        case SetType::kMac:
        case SetType::kMacList: {
            // Only the single-address type checks the count; a list may hold zero addresses, which
            // sends an empty buffer, and otherwise the addresses' bytes are concatenated in order.
            if (info->set_type == SetType::kMac && tokens.size() != 1) return Fail(name + " takes one MAC address");
            Encoded e;
            for (const std::string& t : tokens) {
                auto mac = ParseMac(t);
                if (!mac) return Fail(name + ": '" + t + "' is not a MAC address like 02:11:22:33:44:55");
                e.bytes.insert(e.bytes.end(), mac->begin(), mac->end());
            }
            return e;
        }
        case SetType::kSsid: {
            if (tokens.size() != 1) return Fail(name + " takes one SSID; quote it when it holds spaces");
            // The limit applies to the token's byte length, so multi-byte UTF-8 text reaches 32
            // sooner than its character count suggests.
            if (tokens[0].size() > 32) {
                return Fail(name + ": an SSID has at most 32 bytes, '" + tokens[0] + "' has " +
                            std::to_string(tokens[0].size()) + " (bytes HEX... sends one anyway)");
            }
            Encoded e;
            // Length comes first, then the bytes, then zero padding to the full structure size;
            // "abc" gives 03 00 00 00 61 62 63 followed by zeros.
            PutUlong(e.bytes, static_cast<std::uint32_t>(tokens[0].size()));
            e.bytes.insert(e.bytes.end(), tokens[0].begin(), tokens[0].end());
            e.bytes.resize(sizeof(NDIS_802_11_SSID), 0);
            return e;
        }
        case SetType::kWep: return EncodeWep(name, tokens);
        case SetType::kKeyText: {
            // Only the OID numbered 0xFFFFFF7E also accepts 26 characters, while every other
            // key-text OID takes exactly 10.
            bool slot0 = info->number == 0xFFFFFF7Eu;
            const std::string* t = tokens.size() == 1 ? &tokens[0] : nullptr;
            bool hex = t != nullptr && std::all_of(t->begin(), t->end(), IsHexDigit);
            bool length = t != nullptr && (t->size() == 10 || (slot0 && t->size() == 26));
            if (!hex || !length) {
                return Fail(name + " takes " + (slot0 ? "10 or 26" : "10") +
                            " hexadecimal characters (text \"...\" sends other text)");
            }
            Encoded e;
            // The hex characters are sent as ASCII text and are not converted to bytes.
            e.bytes.assign(t->begin(), t->end());
            return e;
        }
        case SetType::kText: {
            if (tokens.size() != 1) return Fail(name + " takes one text; quote it when it holds spaces");
            // A set_max of zero means there is no length limit.
            if (info->set_max != 0 && tokens[0].size() > info->set_max) {
                return Fail(name + " takes at most " + std::to_string(info->set_max) + " characters");
            }
            Encoded e;
            e.bytes.assign(tokens[0].begin(), tokens[0].end());
            return e;
        }
        case SetType::kBytes: {
            auto bytes = ParseHexBytes(Joined(tokens, 0));
            if (!bytes) return Fail(name + " takes hexadecimal bytes (01 02 03, 010203 or 01:02:03)");
            // set_size demands an exact length and set_max only an upper bound; when both are
            // zero, any number of bytes is accepted.
            if (info->set_size != 0 && bytes->size() != info->set_size) {
                return Fail(name + " takes " + std::to_string(info->set_size) + " bytes, got " +
                            std::to_string(bytes->size()));
            }
            if (info->set_max != 0 && bytes->size() > info->set_max) {
                return Fail(name + " takes at most " + std::to_string(info->set_max) + " bytes, got " +
                            std::to_string(bytes->size()));
            }
            Encoded e;
            e.bytes = *bytes;
            return e;
        }
    }
    // Reached only when set_type holds a value the switch does not list.
    return Fail(name + ": no encoder");
}

}  // namespace lab
