// Query answers, decoded for people and for JSON. Every read is checked
// against the bytes the answer holds.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lab/console/oid_catalog.h"
#include "lab/console/oid_names.h"
#include "lab/files/text.h"

namespace lab {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads a little-endian ULONG at `at` with no bounds check of its own, so every caller first makes
// sure four bytes are there. The top byte is widened to 32 bits before its shift, because a byte
// of 0x80 or more shifted 24 places as an int would overflow. Bytes B0 AD 01 00 give 0x0001ADB0,
// 110000.
std::uint32_t U32(Bytes d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) | std::uint32_t{d[at + 3]} << 24;
}
// Little-endian 16-bit read, also unchecked: bytes 34 12 give 0x1234.
std::uint16_t U16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

// Zero-pads to `digits` places through the * width, so Hex(0x4D2, 4) is 0x04D2 and the default
// gives eight digits.
std::string Hex(std::uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// The undecoded bytes as hex, stored under raw in every JSON value so the answer stays readable
// whatever the decoder made of it.
std::string Raw(Bytes d) { return HexBytes(d.data(), d.size()); }

// A hex dump, 16 bytes a line with their offsets.
std::string Dump(Bytes d) {
    // Each line starts with its offset in four hex digits and two spaces, then up to 16 spaced
    // bytes; 20 bytes give a line at 0000 with 16 bytes and one at 0010 with the last 4.
    if (d.empty()) return "(no bytes)";
    std::string out;
    for (std::size_t at = 0; at < d.size(); at += 16) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%04zX  ", at);
        if (at != 0) out += "\n";
        out += offset + HexBytes(d.data() + at, std::min<std::size_t>(16, d.size() - at), " ");
    }
    return out;
}

// Text up to the first zero byte within `size` bytes from `at`.
std::string CString(Bytes d, std::size_t at, std::size_t size) {
    // Stops at a zero byte, after `size` bytes, or at the end of the answer, whichever comes
    // first, so a field with no zero inside its size yields at most `size` characters.
    std::size_t n = 0;
    while (n < size && at + n < d.size() && d[at + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(d.data() + at), n);
}

std::string Shown(const std::string& s) {
    // Passes the text through Printable and adds quotes, so an empty SSID shows as a visible pair
    // of quotes rather than nothing.
    return "\"" + Printable(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) + "\"";
}

int ChannelOf(std::uint32_t khz) {
    // Maps a DSConfig frequency in kHz to a 2.4 GHz channel: 2484000 is channel 14, and 2412000 to
    // 2472000 in 5000 kHz steps give 1 to 13, e.g. (2437000 - 2407000) / 5000 = 6. Any other
    // frequency gives 0, which callers print as ?.
    if (khz == 2484000) return 14;
    if (khz >= 2412000 && khz <= 2472000 && (khz - 2407000) % 5000 == 0) return static_cast<int>((khz - 2407000) / 5000);
    return 0;
}

std::string RateText(std::uint8_t rate) {
    // The low seven bits count 500 kbit/s and the top bit marks a basic rate: 0x96 holds 22
    // half-megabits and gives 11 (basic), while 0x0B gives 5.5.
    unsigned half_mbps = rate & 0x7Fu;
    std::string text = std::to_string(half_mbps / 2) + (half_mbps % 2 ? ".5" : "");
    return text + ((rate & 0x80) ? " (basic)" : "");
}

Decoded Start(Bytes d) {
    Decoded out;
    out.value.Set("raw", Raw(d));
    return out;
}

// An answer shorter than its layout: a hex dump and a note.
Decoded Short(Bytes d, std::size_t needed) {
    // Number and string stay empty, so an expect on a short answer finds no value; a 2-byte answer
    // to a ULONG reads as 2 bytes, 4 expected, then its dump.
    Decoded out = Start(d);
    out.text = std::to_string(d.size()) + " bytes, " + std::to_string(needed) + " expected:\n" + Dump(d);
    out.value.Set("note", "answer shorter than its layout (" + std::to_string(needed) + " bytes)");
    return out;
}

std::string NameOf(std::span<const NamedValue> names, std::uint32_t v) {
    // Returns the first matching name, or an empty string that callers take to mean the value has
    // no name.
    for (const NamedValue& n : names) {
        if (n.value == v) return n.name;
    }
    return "";
}

Decoded DecodeUlong(std::uint32_t oid, AnswerType type, Bytes d) {
    // All six ULONG-shaped answer types share this path and need four bytes, even kLowWord, which
    // uses two; the decimal and hex form is built first, then each type adds to it or, for
    // kLowWord, replaces it.
    if (d.size() < 4) return Short(d, 4);
    Decoded out = Start(d);
    std::uint32_t v = U32(d, 0);
    out.number = v;
    out.value.Set("ulong", v).Set("hex", Hex(v));
    out.text = std::to_string(v) + " (" + Hex(v) + ")";
    if (type == AnswerType::kEnum) {
        // Names come from the table for this particular OID, so the same value can read
        // differently under two OIDs; an unnamed value keeps its number and hex.
        std::string name = NameOf(EnumNames(oid), v);
        out.text += " " + (name.empty() ? std::string("(no name)") : name);
        if (!name.empty()) out.value.Set("name", name);
    } else if (type == AnswerType::kFlags) {
        json::Value flags = json::Value::MakeArray();
        // Each named flag whose bits meet the value is listed and its bits cleared from rest;
        // whatever remains is shown in hex after the names but left out of the JSON array. If only
        // 0x1 and 0x2 had names, 0xB would print those two names then 0x00000008.
        std::uint32_t rest = v;
        std::string names;
        for (const NamedValue& f : FlagNames(oid)) {
            if ((v & f.value) == 0) continue;
            flags.Push(f.name);
            names += (names.empty() ? "" : " | ") + std::string(f.name);
            rest &= ~f.value;
        }
        if (rest != 0) names += (names.empty() ? "" : " | ") + Hex(rest);
        out.text += " " + (names.empty() ? std::string("(none)") : names);
        out.value.Set("flags", flags);
    } else if (type == AnswerType::kLinkSpeed) {
        // The value counts units of 100 bit/s: 110000 prints as 11 Mbit/s and gives
        // bits_per_second 11000000, multiplied in 64 bits so large values do not wrap.
        double mbps = v / 10000.0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g Mbit/s", mbps);
        out.text += " = " + std::string(buf);
        out.value.Set("bits_per_second", static_cast<unsigned long long>(v) * 100);
    } else if (type == AnswerType::kChannelMask) {
        json::Value channels = json::Value::MakeArray();
        std::string list;
        // Bit c-1 stands for channel c and only bits 0 to 13 are examined, so 0x7FF lists channels
        // 1 to 11 and higher bits are ignored.
        for (int c = 1; c <= 14; ++c) {
            if ((v >> (c - 1)) & 1u) {
                channels.Push(c);
                list += (list.empty() ? "" : " ") + std::to_string(c);
            }
        }
        out.text += " channels " + (list.empty() ? std::string("none") : list);
        out.value.Set("channels", channels);
    } else if (type == AnswerType::kLowWord) {
        // Only the low 16 bits count: text, number and value are rebuilt, and the value restarts
        // from Start so the ulong and hex fields set above are dropped. Bytes 34 12 AB CD give
        // 4660 (0x1234).
        std::uint16_t w = U16(d, 0);
        out.number = w;
        out.text = std::to_string(w) + " (" + Hex(w, 4) + ")";
        out.value = Start(d).value;
        out.value.Set("value", w);
    }
    return out;
}

Decoded DecodeBssidList(Bytes d) {
    // Reads the entry count from the first ULONG, then walks NDIS_WLAN_BSSID entries from offset
    // 4, reading each field at its offsetof position in the platform struct and moving on by each
    // entry's own Length.
    if (d.size() < 4) return Short(d, 4);
    Decoded out = Start(d);
    std::uint32_t count = U32(d, 0);
    out.number = count;
    json::Value networks = json::Value::MakeArray();
    char line[160];
    std::snprintf(line, sizeof line, "  %-34s %-17s %3s %5s %-7s %s", "SSID", "BSSID", "CH", "RSSI", "PRIVACY", "MODE");
    std::string table = line;
    std::size_t at = 4;
    std::string note;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry must lie wholly inside the answer before subspan is taken; a count larger
        // than the entries present ends the table with a note instead of reading past the data.
        if (at + sizeof(NDIS_WLAN_BSSID) > d.size()) {
            note = "entry " + std::to_string(i) + " lies beyond the " + std::to_string(d.size()) + " bytes answered";
            break;
        }
        Bytes e = d.subspan(at, sizeof(NDIS_WLAN_BSSID));
        std::uint32_t length = U32(e, 0);
        Mac mac;
        std::memcpy(mac.data(), e.data() + offsetof(NDIS_WLAN_BSSID, MacAddress), 6);
        std::uint32_t ssid_length = U32(e, offsetof(NDIS_WLAN_BSSID, Ssid));
        // The SSID bytes follow the 4-byte SsidLength inside the Ssid field, and a length over 32
        // is cut to 32 so the read stays within the entry.
        std::string ssid(reinterpret_cast<const char*>(e.data() + offsetof(NDIS_WLAN_BSSID, Ssid) + 4),
                         std::min<std::uint32_t>(ssid_length, 32));
        std::uint32_t privacy = U32(e, offsetof(NDIS_WLAN_BSSID, Privacy));
        // RSSI is a signed LONG, so 0xFFFFFFB0 reads as -80 dBm.
        std::int32_t rssi = static_cast<std::int32_t>(U32(e, offsetof(NDIS_WLAN_BSSID, Rssi)));
        std::size_t config = offsetof(NDIS_WLAN_BSSID, Configuration);
        std::uint32_t beacon = U32(e, config + offsetof(NDIS_802_11_CONFIGURATION, BeaconPeriod));
        std::uint32_t khz = U32(e, config + offsetof(NDIS_802_11_CONFIGURATION, DSConfig));
        std::uint32_t mode = U32(e, offsetof(NDIS_WLAN_BSSID, InfrastructureMode));
        int channel = ChannelOf(khz);
        std::string mode_name = mode == Ndis802_11IBSS ? "adhoc" : mode == Ndis802_11Infrastructure ? "infrastructure"
                                                                                                 : Hex(mode);
        json::Value n;
        n.Set("ssid", ssid).Set("ssid_length", ssid_length).Set("bssid", MacText(mac)).Set("channel", channel);
        n.Set("ds_config_khz", khz).Set("rssi_dbm", rssi).Set("privacy", privacy != 0).Set("mode", mode_name);
        n.Set("beacon_period", beacon).Set("length", length);
        networks.Push(n);
        // A channel of 0 shows as ?, and any nonzero Privacy shows as wep.
        std::snprintf(line, sizeof line, "  %-34s %-17s %3s %5d %-7s %s", Shown(ssid).c_str(), MacText(mac).c_str(),
                      channel ? std::to_string(channel).c_str() : "?", rssi, privacy ? "wep" : "open",
                      mode_name.c_str());
        table += "\n" + std::string(line);
        // The driver answers its entries back to back by their Length; a
        // length shorter than an entry would walk into the entry itself.
        if (length < sizeof(NDIS_WLAN_BSSID)) {
            note = "entry " + std::to_string(i) + " has Length " + std::to_string(length);
            break;
        }
        // Advancing by Length rather than by the struct size skips any bytes an entry carries
        // beyond the struct.
        at += length;
    }
    // The heading gives the count the driver reported, which can exceed the rows shown when a note
    // stopped the walk.
    out.text = std::to_string(count) + (count == 1 ? " network" : " networks") + "\n" + table;
    if (!note.empty()) {
        out.text += "\n  (" + note + ")";
        out.value.Set("note", note);
    }
    out.value.Set("count", count).Set("networks", networks);
    return out;
}

Decoded DecodeScanResults(Bytes d) {
    // Reads an 8-byte header, a length in 16-bit words at 0 and a type at 2, then 62-byte entries
    // from offset 8. The count is (length - 3) / 31, 31 words being one entry, capped at 19: a
    // length of 65 gives 2 entries, a length of 3 or less gives none.
    if (d.size() < 8) return Short(d, 8);
    Decoded out = Start(d);
    std::uint16_t length = U16(d, 0), type = U16(d, 2);
    std::size_t count = length > 3 ? std::min<std::size_t>((length - 3) / 31, 19) : 0;
    json::Value entries = json::Value::MakeArray();
    std::string table;
    std::size_t shown = 0;
    // The loop also stops at the first entry not wholly inside the answer; shown counts only
    // entries decoded, and that is what number reports.
    for (std::size_t k = 0; k < count && 8 + 62 * (k + 1) <= d.size(); ++k, ++shown) {
        Bytes e = d.subspan(8 + 62 * k, 62);
        Mac mac;
        // Inside an entry: channel at byte 0, signal at 4, BSSID at 6, beacon interval word at 12,
        // capability word at 14, SSID length at 16 (cut to 32) and SSID bytes from 18.
        std::memcpy(mac.data(), e.data() + 6, 6);
        std::size_t ssid_length = std::min<std::size_t>(e[16], 32);
        std::string ssid(reinterpret_cast<const char*>(e.data() + 18), ssid_length);
        json::Value n;
        n.Set("channel", e[0]).Set("bssid", MacText(mac)).Set("signal", e[4]).Set("beacon_interval", U16(e, 12));
        n.Set("capability", Hex(U16(e, 14), 4)).Set("ssid", ssid);
        entries.Push(n);
        char line[160];
        std::snprintf(line, sizeof line, "  %-34s %s ch %2u signal %3u beacon %5u capability 0x%04X", Shown(ssid).c_str(),
                      MacText(mac).c_str(), e[0], e[4], U16(e, 12), U16(e, 14));
        table += "\n" + std::string(line);
    }
    out.number = static_cast<std::int64_t>(shown);
    out.text = "length " + std::to_string(length) + " words, type " + Hex(type, 4) + ", " + std::to_string(shown) +
               (shown == 1 ? " entry" : " entries") + table;
    out.value.Set("length_words", length).Set("type", Hex(type, 4)).Set("entries", entries);
    return out;
}

Decoded DecodeNamedCounters(Bytes d, std::span<const char* const> names) {
    // One ULONG per name, in the order given, each set in JSON under its own name; the answer must
    // hold four bytes per name, and bytes beyond them appear only in raw.
    if (d.size() < 4 * names.size()) return Short(d, 4 * names.size());
    Decoded out = Start(d);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uint32_t v = U32(d, 4 * i);
        out.value.Set(names[i], v);
        char line[96];
        std::snprintf(line, sizeof line, "%-20s %u", names[i], v);
        out.text += (i ? "\n" : "") + std::string(line);
    }
    return out;
}

Decoded DecodeVendorInfo(Bytes d) {
    // Fixed 210-byte layout: received byte at 0; three zero-ended strings of 32, 32 and 128 bytes
    // at 1, 33 and 65, ending at 193; six single bytes at 193 to 198; four bytes at 199; a second
    // received byte at 203; six filter bytes at 204 to 209.
    if (d.size() < 210) return Short(d, 210);
    Decoded out = Start(d);
    struct Field {
        const char* name;
        std::size_t at, size;
    };
    const Field strings[] = {{"VendorString1", 1, 32}, {"VendorString2", 33, 32}, {"VendorString3", 65, 128}};
    out.value.Set("received", d[0]);
    out.text = "VendorInfoReceived   " + std::to_string(d[0]);
    for (const Field& f : strings) {
        std::string s = CString(d, f.at, f.size);
        out.value.Set(f.name, s);
        out.text += "\n" + std::string(f.name) + "        " + Shown(s);
    }
    json::Value bytes = json::Value::MakeArray();
    std::string list;
    for (std::size_t i = 0; i < 6; ++i) {
        bytes.Push(d[193 + i]);
        list += (i ? " " : "") + std::to_string(d[193 + i]);
    }
    out.value.Set("VendorByte4_9", bytes).Set("VendorBytes10", HexBytes(d.data() + 199, 4));
    out.value.Set("received_again", d[203]).Set("monitor_filter", HexBytes(d.data() + 204, 6));
    out.text += "\nVendorByte4..9       " + list + "\nVendorBytes10        " + HexBytes(d.data() + 199, 4, " ");
    out.text += "\nMonitorFilter[0..5]  " + HexBytes(d.data() + 204, 6, " ");
    return out;
}

Decoded DecodeText(Bytes d, bool terminated) {
    Decoded out = Start(d);
    // A terminated text stops at its first zero byte, so hello followed by a zero and padding
    // reads as hello; a raw text keeps every byte, zeros included.
    std::string s = terminated ? CString(d, 0, d.size()) : std::string(reinterpret_cast<const char*>(d.data()), d.size());
    out.string = s;
    out.text = Shown(s);
    // If no zero byte appeared, the whole answer was text and the missing terminator is noted; an
    // empty answer gets no note.
    if (terminated && s.size() == d.size() && !d.empty()) out.text += " (no terminating zero byte)";
    out.value.Set("text", s);
    return out;
}

}  // namespace

Decoded DecodeAnswer(std::uint32_t oid, std::span<const std::uint8_t> d) {
    // An OID outside the catalogue, or one marked kNone or kHex, ends in the hex dump at the
    // bottom.
    const OidInfo* info = FindOid(oid);
    AnswerType type = info != nullptr ? info->answer : AnswerType::kHex;
    switch (type) {
        case AnswerType::kUlong:
        case AnswerType::kEnum:
        case AnswerType::kFlags:
        case AnswerType::kLinkSpeed:
        case AnswerType::kChannelMask:
        case AnswerType::kLowWord: return DecodeUlong(oid, type, d);
        case AnswerType::kDbm: {
            if (d.size() < 4) return Short(d, 4);
            Decoded out = Start(d);
            // Read as signed: bytes 9C FF FF FF give -100 dBm.
            std::int32_t dbm = static_cast<std::int32_t>(U32(d, 0));
            out.number = dbm;
            out.text = std::to_string(dbm) + " dBm";
            out.value.Set("dbm", dbm);
            return out;
        }
        case AnswerType::kVersion16: {
            if (d.size() < 2) return Short(d, 2);
            Decoded out = Start(d);
            std::uint16_t v = U16(d, 0);
            // The high byte is the major number and the low byte the minor: 0x0501 reads as 5.1.
            std::string version = std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
            out.number = v;
            out.string = version;
            out.text = version + " (" + Hex(v, 4) + ")";
            out.value.Set("ushort", v).Set("hex", Hex(v, 4)).Set("version", version);
            return out;
        }
        case AnswerType::kVendorId: {
            if (d.size() < 4) return Short(d, 4);
            Decoded out = Start(d);
            out.number = U32(d, 0);
            out.text = HexBytes(d.data(), 4, " ") + " (" + Hex(U32(d, 0)) + ")";
            out.value.Set("ulong", U32(d, 0)).Set("hex", Hex(U32(d, 0)));
            return out;
        }
        case AnswerType::kMac: {
            if (d.size() < 6) return Short(d, 6);
            Decoded out = Start(d);
            Mac mac;
            std::memcpy(mac.data(), d.data(), 6);
            out.string = MacText(mac);
            out.text = MacText(mac);
            out.value.Set("mac", MacText(mac));
            return out;
        }
        case AnswerType::kSsid: {
            // NDIS_802_11_SSID is a 4-byte SsidLength and 32 SSID bytes; the text is cut at 32
            // bytes while the length is reported as the driver gave it.
            if (d.size() < 36) return Short(d, 36);
            Decoded out = Start(d);
            std::uint32_t length = U32(d, 0);
            std::string ssid(reinterpret_cast<const char*>(d.data() + 4), std::min<std::uint32_t>(length, 32));
            out.string = ssid;
            out.text = Shown(ssid) + " (SsidLength " + std::to_string(length) + ")";
            out.value.Set("ssid_length", length).Set("ssid", ssid);
            return out;
        }
        case AnswerType::kConfiguration: {
            if (d.size() < 32) return Short(d, 32);
            Decoded out = Start(d);
            // Offsets 0, 4, 8 and 12 hold Length, BeaconPeriod, ATIMWindow and DSConfig; the
            // channel derived from DSConfig becomes number, 0 when the frequency maps to none.
            std::uint32_t khz = U32(d, 12);
            int channel = ChannelOf(khz);
            out.number = channel;
            out.text = "Length " + std::to_string(U32(d, 0)) + ", BeaconPeriod " + std::to_string(U32(d, 4)) +
                       " Kus, ATIMWindow " + std::to_string(U32(d, 8)) + " Kus, DSConfig " + std::to_string(khz) +
                       " kHz (channel " + (channel ? std::to_string(channel) : std::string("?")) + ")";
            out.value.Set("length", U32(d, 0)).Set("beacon_period", U32(d, 4)).Set("atim_window", U32(d, 8));
            out.value.Set("ds_config_khz", khz).Set("channel", channel);
            return out;
        }
        case AnswerType::kNetworkTypes: {
            if (d.size() < 4) return Short(d, 4);
            Decoded out = Start(d);
            std::uint32_t count = U32(d, 0);
            json::Value types = json::Value::MakeArray();
            out.text = std::to_string(count) + " type(s):";
            // Types are read only while their ULONG lies inside the answer, yet count reports the
            // driver's figure; names come from the OID_802_11_NETWORK_TYPE_IN_USE table and
            // unnamed types print in decimal.
            for (std::uint32_t i = 0; i < count && 8 + 4 * std::size_t{i} <= d.size(); ++i) {
                std::uint32_t t = U32(d, 4 + 4 * std::size_t{i});
                std::string name = NameOf(EnumNames(OID_802_11_NETWORK_TYPE_IN_USE), t);
                if (name.empty()) name = std::to_string(t);
                types.Push(name);
                out.text += " " + name;
            }
            out.number = count;
            out.value.Set("count", count).Set("types", types);
            return out;
        }
        case AnswerType::kRates: {
            Decoded out = Start(d);
            json::Value rates = json::Value::MakeArray();
            // Every byte is a rate and zero bytes are skipped: 82 84 0B 16 reads as 1 (basic), 2
            // (basic), 5.5, 11 Mbit/s.
            for (std::uint8_t r : d) {
                if (r == 0) continue;
                json::Value rate;
                rate.Set("mbps", (r & 0x7F) / 2.0).Set("basic", (r & 0x80) != 0);
                rates.Push(rate);
                out.text += (out.text.empty() ? "" : ", ") + RateText(r);
            }
            out.text = out.text.empty() ? "(none)" : out.text + " Mbit/s";
            out.value.Set("rates", rates);
            return out;
        }
        case AnswerType::kBssidList: return DecodeBssidList(d);
        case AnswerType::kSupportedList: {
            Decoded out = Start(d);
            json::Value oids = json::Value::MakeArray();
            // One OID per four bytes, with any trailing partial ULONG left out; OIDs without a
            // catalogue entry print as (no handler) and get a null name in JSON.
            std::size_t count = d.size() / 4;
            out.number = static_cast<std::int64_t>(count);
            out.text = std::to_string(count) + " OIDs";
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t o = U32(d, 4 * i);
                const OidInfo* known = FindOid(o);
                std::string name = known ? known->name : "(no handler)";
                json::Value entry;
                entry.Set("number", Hex(o)).Set("name", known ? json::Value(name) : json::Value());
                oids.Push(entry);
                out.text += "\n  " + Hex(o) + "  " + name;
            }
            out.value.Set("count", count).Set("oids", oids);
            return out;
        }
        case AnswerType::kText: return DecodeText(d, true);
        case AnswerType::kRawText: return DecodeText(d, false);
        case AnswerType::kCounters: return DecodeNamedCounters(d, CounterNames());
        case AnswerType::kTallies: return DecodeNamedCounters(d, TallyNames());
        case AnswerType::kVendorInfo: return DecodeVendorInfo(d);
        case AnswerType::kWords:
        case AnswerType::kDriverVersion: {
            if (d.size() < 6) return Short(d, 6);
            Decoded out = Start(d);
            json::Value words = json::Value::MakeArray();
            std::string list;
            bool version = type == AnswerType::kDriverVersion;
            // Only the first three words are shown, joined with dots in decimal for kDriverVersion
            // and in four-digit hex with spaces for kWords.
            for (std::size_t i = 0; i < 3; ++i) {
                std::uint16_t w = U16(d, 2 * i);
                words.Push(w);
                if (i != 0) list += version ? "." : " ";
                list += version ? std::to_string(w) : Hex(w, 4);
            }
            out.text = list;
            out.string = list;
            out.value.Set("words", words);
            if (version) out.value.Set("version", list);
            return out;
        }
        case AnswerType::kKey: {
            Decoded out = Start(d);
            // The key bytes are followed by the zero byte the driver keeps
            // after them.
            std::size_t n = d.empty() ? 0 : d.size() - 1;
            // A 6-byte answer thus shows a 5-byte key, and an empty answer shows (empty) with a
            // 0-byte key.
            std::string key = HexBytes(d.data(), n);
            out.string = key;
            out.text = (n ? key : std::string("(empty)")) + " (" + std::to_string(n) + "-byte key)";
            out.value.Set("key", key);
            return out;
        }
        case AnswerType::kByte: {
            if (d.empty()) return Short(d, 1);
            Decoded out = Start(d);
            out.number = d[0];
            out.text = std::to_string(d[0]);
            out.value.Set("byte", d[0]);
            return out;
        }
        case AnswerType::kRegisters: {
            // Uses the first 64 bytes, one per register; the second line is labelled r32, the
            // third r64 and the fourth r96.
            if (d.size() < 64) return Short(d, 64);
            Decoded out = Start(d);
            json::Value registers = json::Value::MakeArray();
            // Sixteen registers a line, labelled with the first one's number
            // (the registers are the even ones, 0 to 126).
            for (std::size_t k = 0; k < 64; ++k) {
                registers.Push(d[k]);
                char cell[24];
                if (k % 16 == 0) {
                    std::snprintf(cell, sizeof cell, "%sr%-3zu", k ? "\n" : "", 2 * k);
                    out.text += cell;
                }
                std::snprintf(cell, sizeof cell, " %02X", d[k]);
                out.text += cell;
            }
            out.value.Set("registers", registers);
            return out;
        }
        case AnswerType::kScanResults: return DecodeScanResults(d);
        case AnswerType::kUndefined: {
            Decoded out = Start(d);
            // Sets no number or string, so an expect on such an answer has nothing to compare.
            out.text = "(a value that means nothing: " + (d.empty() ? std::string("no bytes") : Raw(d)) + ")";
            return out;
        }
        case AnswerType::kNone:
        case AnswerType::kHex: break;
    }
    Decoded out = Start(d);
    out.text = Dump(d);
    // A 4-byte answer without a decoder still offers its ULONG to expect.
    if (d.size() == 4) out.number = U32(d, 0);
    return out;
}

std::string FormatAnswer(const OidAnswer& a) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", a.oid);
    std::string out = OidName(a.oid);
    // The number is appended only when OidName found a name, detected by comparing with the same
    // 0x%08X text OidName falls back to.
    if (out != number) out += std::string(" (") + number + ")";
    out += a.set ? " set: " : ": ";
    out += StatusName(a.status);
    // A successful request shows its byte count, as bytes read for a set; a failed set still shows
    // what was read, a failed query shows no count.
    if (a.status == NDIS_STATUS_SUCCESS) {
        out += ", " + std::to_string(a.bytes_written) + (a.set ? " bytes read" : " bytes");
    } else if (a.set) {
        out += ", " + std::to_string(a.bytes_written) + " bytes read";
    }
    // bytes_needed appears on any failure that carries it, and on a successful set only when it is
    // nonzero.
    if (a.bytes_needed && (a.status != NDIS_STATUS_SUCCESS || (a.set && *a.bytes_needed != 0))) {
        out += ", " + std::to_string(*a.bytes_needed) + " bytes needed";
    }
    if (!a.set && a.status == NDIS_STATUS_SUCCESS) {
        Decoded d = DecodeAnswer(a.oid, a.data);
        bool multiline = d.text.find('\n') != std::string::npos;
        // Decoded text goes below the heading, indented two spaces on every line, including each
        // line after a newline.
        if (multiline) {
            std::string indented = "  ";
            for (char c : d.text) {
                indented.push_back(c);
                if (c == '\n') indented += "  ";
            }
            out += "\n" + indented;
        } else {
            out += "\n  " + d.text;
        }
    }
    return out;
}

json::Value AnswerJson(const OidAnswer& a) {
    json::Value out;
    // The JSON keeps what the text form may hide: bytes_written doubles as bytes_read for a set,
    // bytes_needed is present whenever given, and value appears only for a successful query.
    out.Set("oid", OidName(a.oid)).Set("number", Hex(a.oid)).Set("direction", a.set ? "set" : "query");
    out.Set("status", StatusName(a.status));
    out.Set(a.set ? "bytes_read" : "bytes_written", a.bytes_written);
    if (a.bytes_needed) out.Set("bytes_needed", *a.bytes_needed);
    if (!a.set && a.status == NDIS_STATUS_SUCCESS) out.Set("value", DecodeAnswer(a.oid, a.data).value);
    return out;
}

}  // namespace lab
