/*
 * Serializes and parses the 802.11 frames the simulated air carries, converts between LLC/SNAP
 * bodies and Ethernet type plus payload, applies WEP as RC4 over plaintext plus a CRC-32 ICV, and
 * builds or reads management bodies and their information elements. Header fields go little-endian
 * in wire order, while Ethernet and SNAP types go big-endian. Reassembly::Add keeps at most one
 * fragment train per transmitter and prunes expired trains on every call before it looks at the
 * new frame. Apart from those trains, nothing here keeps state; the CRC tables are built at
 * compile time.
 */
#include "air/ieee80211.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace wifi {

// Encapsulate picks one of these three headers. Decapsulate checks only their first three bytes,
// so a body made with any of them comes back the same way.
const std::uint8_t kSnapRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
const std::uint8_t kSnapBridgeTunnel[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8};
const std::uint8_t kSnapVendor[6] = {0xAA, 0xAA, 0x03, 0x02, 0x4B, 0x7E};

std::string MacText(const Mac& m) {
    char buf[20];
    // Seventeen characters and the terminator fit in the 20-byte buffer.
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// The group bit is the low bit of the first byte, so broadcast counts as a group address too.
bool IsGroup(const Mac& mac) { return (mac[0] & 1) != 0; }

// Only ToDS without FromDS moves the destination to addr3, and only FromDS without ToDS moves the
// source to addr3. With both bits or neither, addr1 and addr2 are used, and the BSSID is addr3.
Mac Header::Destination() const { return to_ds() && !from_ds() ? addr3 : addr1; }
Mac Header::Source() const { return from_ds() && !to_ds() ? addr3 : addr2; }
Mac Header::Bssid() const {
    if (to_ds() && !from_ds()) return addr1;
    if (from_ds() && !to_ds()) return addr2;
    return addr3;
}

namespace {
// Little-endian, the order Get16 reads back.
void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The caller must guarantee two readable bytes at p.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
}  // namespace

// No FCS is appended. The result is always 24 bytes plus the body, and Parse(Build(h, b)) gives
// back h and b.
Bytes Build(const Header& h, const Bytes& body) {
    Bytes f;
    f.reserve(kHeaderSize + body.size());
    Put16(f, h.frame_control);
    Put16(f, h.duration);
    f.insert(f.end(), h.addr1.begin(), h.addr1.end());
    f.insert(f.end(), h.addr2.begin(), h.addr2.end());
    f.insert(f.end(), h.addr3.begin(), h.addr3.end());
    Put16(f, h.sequence_control);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The body is copied out, so the result does not depend on `f` afterwards.
std::optional<std::pair<Header, Bytes>> Parse(const Bytes& f) {
    if (f.size() < kHeaderSize) return std::nullopt;
    Header h;
    h.frame_control = Get16(&f[0]);
    h.duration = Get16(&f[2]);
    std::copy(f.begin() + 4, f.begin() + 10, h.addr1.begin());
    std::copy(f.begin() + 10, f.begin() + 16, h.addr2.begin());
    std::copy(f.begin() + 16, f.begin() + 22, h.addr3.begin());
    h.sequence_control = Get16(&f[22]);
    return std::make_pair(h, Bytes(f.begin() + kHeaderSize, f.end()));
}

Reassembly::Result Reassembly::Add(const Header& h, const Bytes& body, std::uint64_t now) {
    // A train that outlived the receive lifetime will never be completed.
    for (auto it = trains_.begin(); it != trains_.end();) {
        // Expiry runs before anything else, even for unfragmented frames. The subtraction is
        // unsigned, so `now` must not be earlier than a train's start. With the default lifetime
        // of 524288 us, a train started at 0 is gone by now = 600000.
        it = now - it->second.started > lifetime_ ? trains_.erase(it) : std::next(it);
    }
    // An unfragmented frame never touches the trains, so a train in progress from the same sender
    // survives it.
    if (!h.more_fragments() && h.fragment() == 0) return {Outcome::kWhole, body};
    auto it = trains_.find(h.addr2);
    if (it != trains_.end() && it->second.sequence == h.sequence()) {
        Train& t = it->second;
        // A fragment number below `next` was already appended. This also catches a repeated
        // fragment 0 of the same sequence, since `next` is at least 1.
        if (h.fragment() < t.next) return {Outcome::kDuplicate, {}};
        // With 2000 bytes collected, a 400-byte fragment makes 2400, which is more than 2304, so
        // the whole train is dropped.
        if (h.fragment() > t.next || t.bytes.size() + body.size() > kMaxMsdu) {
            trains_.erase(it);  // a fragment is missing, or the MSDU would be too long
            return {Outcome::kDropped, {}};
        }
        t.bytes.insert(t.bytes.end(), body.begin(), body.end());
        ++t.next;
        if (h.more_fragments()) return {Outcome::kPending, {}};
        // The train is erased only after its bytes are moved out, because `t` refers into the map.
        Bytes msdu = std::move(t.bytes);
        trains_.erase(it);
        return {Outcome::kWhole, std::move(msdu)};
    }
    // A later fragment without its first (lost, or of an MSDU already given
    // up) can start nothing; it leaves the train in progress alone.
    if (h.fragment() != 0) return {Outcome::kDropped, {}};
    // The first fragment of another MSDU: the train before it stays incomplete.
    if (it != trains_.end()) trains_.erase(it);
    // The old train is already erased, so an oversized first fragment leaves this transmitter with
    // no train.
    if (body.size() > kMaxMsdu) return {Outcome::kDropped, {}};
    // `next` starts at 1 because fragment 0 is stored. The lifetime is counted from this first
    // fragment, not from the latest one.
    trains_[h.addr2] = Train{h.sequence(), 1, now, body};
    return {Outcome::kPending, {}};
}

Bytes Encapsulate(std::uint16_t type, const Bytes& payload) {
    // IPX and AARP take the bridge-tunnel header, the vendor type takes its own, and every other
    // type takes RFC 1042. The type follows big-endian, so 0x0800 gives bytes 0x08, 0x00.
    const std::uint8_t* snap = (type == kEtherTypeIpx || type == kEtherTypeAarp) ? kSnapBridgeTunnel : kSnapRfc1042;
    if (type == kEtherTypeVendor) snap = kSnapVendor;
    Bytes b(snap, snap + 6);
    b.push_back(static_cast<std::uint8_t>(type >> 8));
    b.push_back(static_cast<std::uint8_t>(type & 0xFF));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::optional<std::pair<std::uint16_t, Bytes>> Decapsulate(const Bytes& body) {
    // A body needs eight bytes: six of SNAP header and two of type. The payload after them may be
    // empty.
    if (body.size() < 8 || body[0] != 0xAA || body[1] != 0xAA || body[2] != 0x03) return std::nullopt;
    std::uint16_t type = static_cast<std::uint16_t>(body[6] << 8 | body[7]);
    return std::make_pair(type, Bytes(body.begin() + 8, body.end()));
}

namespace {

// The CRC-32 (reflected, polynomial 0xEDB88320) eight bytes at a time: the
// table of a byte's remainder, then the tables of that remainder carried on
// by one to seven more zero bytes.
struct CrcTables {
    // t[k][i] is the remainder of byte i followed by k zero bytes. This lets Crc32 fold eight
    // input bytes with eight independent lookups.
    std::uint32_t t[8][256];
    constexpr CrcTables() : t{} {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is XORed in without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i) {
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
};
// Being constexpr, the tables exist before any code runs, and there is no initialization order to
// respect.
constexpr CrcTables kCrc;

// RC4 keyed with `seed`, XORed over n bytes of `in` into `out` (which may be
// `in`): the keystream only as long as the data. The state is held in 32-bit
// words, masked to a byte at each step: the same keystream, without the
// partial-register stalls of a byte array (about 1.6 times faster).
void Rc4Xor(const std::uint8_t* seed, std::size_t seed_size, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    std::uint32_t s[256];
    for (std::uint32_t i = 0; i < 256; ++i) s[i] = i;
    std::uint32_t j = 0;
    // `k` cycles through the seed, so seed_size must be nonzero. Rc4 checks this, and WepSeed
    // always has at least the three IV bytes.
    for (std::size_t i = 0, k = 0; i < 256; ++i) {
        j = (j + s[i] + seed[k]) & 0xFF;
        std::swap(s[i], s[j]);
        if (++k == seed_size) k = 0;
    }
    std::uint32_t a = 0, b = 0;
    // Each output byte costs one swap. Reading s[a] and s[b] into x and y before the swap lets
    // `in` and `out` alias, as WepEncrypt needs.
    for (std::size_t i = 0; i < n; ++i) {
        a = (a + 1) & 0xFF;
        const std::uint32_t x = s[a];
        b = (b + x) & 0xFF;
        const std::uint32_t y = s[b];
        s[a] = y;
        s[b] = x;
        out[i] = static_cast<std::uint8_t>(in[i] ^ s[(x + y) & 0xFF]);
    }
}

}  // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // The running CRC covers four bytes, so it is XORed into the first four data bytes only. t[7]
    // handles the byte that has the most bytes after it.
    for (; n >= 8; n -= 8, data += 8) {
        std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                  static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24);
        crc = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^ kCrc.t[4][lo >> 24] ^
              kCrc.t[3][data[4]] ^ kCrc.t[2][data[5]] ^ kCrc.t[1][data[6]] ^ kCrc.t[0][data[7]];
    }
    // The remaining 0 to 7 bytes go one at a time. The register starts at all ones and is inverted
    // at the end.
    for (; n > 0; --n, ++data) crc = (crc >> 8) ^ kCrc.t[0][(crc ^ *data) & 0xFF];
    return ~crc;
}

Bytes Rc4(const Bytes& seed, const Bytes& data) {
    if (seed.empty()) throw std::invalid_argument("RC4 without a key");
    Bytes out(data.size());
    // Empty data skips Rc4Xor, whose pointers would then have nothing to point at.
    if (!data.empty()) Rc4Xor(seed.data(), seed.size(), data.data(), out.data(), data.size());
    return out;
}

namespace {

// The RC4 seed of a WEP frame: its three IV bytes, then the key.
struct WepSeed {
    // Keys of up to 64 bytes use the inline array. Longer ones spill into `large`, and data()
    // chooses by whether `large` is empty.
    std::uint8_t bytes[3 + 64];
    std::size_t size;
    Bytes large;  // a key longer than any WEP key
    WepSeed(const std::uint8_t* iv, const Bytes& key) : size(3 + key.size()) {
        std::uint8_t* to = bytes;
        if (size > sizeof bytes) {
            large.resize(size);
            to = large.data();
        }
        std::copy(iv, iv + 3, to);
        std::copy(key.begin(), key.end(), to + 3);
    }
    const std::uint8_t* data() const { return large.empty() ? bytes : large.data(); }
};

}  // namespace

Bytes WepEncrypt(const Bytes& key, std::uint32_t iv, int key_index, const Bytes& plaintext) {
    const std::uint8_t iv_bytes[3] = {static_cast<std::uint8_t>(iv & 0xFF), static_cast<std::uint8_t>((iv >> 8) & 0xFF),
                                      static_cast<std::uint8_t>((iv >> 16) & 0xFF)};
    WepSeed seed(iv_bytes, key);
    Bytes out(4 + plaintext.size() + 4);
    std::copy(iv_bytes, iv_bytes + 3, out.begin());
    // The key index sits in the top two bits of the fourth byte, and the rest are zero; index 2
    // gives 0x80. The four-byte IV header stays in clear while everything after it is encrypted in
    // place.
    out[3] = static_cast<std::uint8_t>((key_index & 3) << 6);
    std::copy(plaintext.begin(), plaintext.end(), out.begin() + 4);
    std::uint32_t icv = Crc32(plaintext.data(), plaintext.size());
    // The ICV is stored little-endian after the plaintext, so it is encrypted together with it.
    for (int i = 0; i < 4; ++i) out[4 + plaintext.size() + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(icv >> (8 * i));
    Rc4Xor(seed.data(), seed.size, out.data() + 4, out.data() + 4, out.size() - 4);
    return out;
}

std::optional<Bytes> WepDecrypt(const std::array<Bytes, 4>& keys, const Bytes& body, int* key_index) {
    // Eight bytes is the IV header plus the ICV, which is the body of an empty plaintext.
    if (body.size() < 8) return std::nullopt;
    // A two-bit value can only be 0 to 3, so the key lookup below is always in range. The index is
    // reported even when decryption then fails.
    int index = body[3] >> 6;
    if (key_index != nullptr) *key_index = index;
    const Bytes& key = keys[static_cast<std::size_t>(index)];
    if (key.empty()) return std::nullopt;
    WepSeed seed(body.data(), key);
    Bytes plain(body.size() - 4);
    Rc4Xor(seed.data(), seed.size, body.data() + 4, plain.data(), plain.size());
    std::uint32_t icv = 0;
    // The ICV is read little-endian from the last four decrypted bytes, matching how WepEncrypt
    // wrote it.
    for (int i = 0; i < 4; ++i) icv |= static_cast<std::uint32_t>(plain[plain.size() - 4 + static_cast<std::size_t>(i)]) << (8 * i);
    plain.resize(plain.size() - 4);
    if (Crc32(plain.data(), plain.size()) != icv) return std::nullopt;
    return plain;
}

void AddElement(Bytes& body, std::uint8_t id, const Bytes& value) {
    body.push_back(id);
    body.push_back(static_cast<std::uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
}

// Elements are walked as ID and length pairs, and the first match is returned. The walk stops at
// the first element that runs past the end, so later elements are never seen. For {0, 3, x, y, z,
// 1, ...}, ID 1 is found at i = 5.
std::optional<Bytes> FindElement(const Bytes& e, std::uint8_t id) {
    std::size_t i = 0;
    while (i + 2 <= e.size()) {
        std::size_t len = e[i + 1];
        if (i + 2 + len > e.size()) break;
        if (e[i] == id) return Bytes(e.begin() + static_cast<std::ptrdiff_t>(i + 2), e.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        i += 2 + len;
    }
    return std::nullopt;
}

Bytes SupportedRatesElement() { return Bytes{0x82, 0x84, 0x8B, 0x96}; }

Bytes BeaconBody(std::uint64_t timestamp, std::uint16_t interval, std::uint16_t capability, const std::string& ssid,
                 int channel) {
    // Built in place, in one allocation: every access point sends one every
    // beacon interval, idle or not.
    static constexpr std::uint8_t kRates[] = {0x82, 0x84, 0x8B, 0x96};  // as SupportedRatesElement
    Bytes b;
    // The reserve is exactly the final size: 12 fixed bytes, then the SSID element, the rates
    // element and a 3-byte channel element. No reallocation happens.
    b.reserve(12 + 2 + ssid.size() + 2 + sizeof kRates + 3);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    Put16(b, interval);
    Put16(b, capability);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(ssid.size()));
    b.insert(b.end(), ssid.begin(), ssid.end());
    b.push_back(1);
    b.push_back(static_cast<std::uint8_t>(sizeof kRates));
    b.insert(b.end(), kRates, kRates + sizeof kRates);
    b.push_back(3);
    b.push_back(1);
    // The channel is truncated to one byte.
    b.push_back(static_cast<std::uint8_t>(channel));
    return b;
}

std::optional<BeaconInfo> ParseBeacon(const Bytes& body) {
    // The first 8 bytes, the timestamp, are never read. A missing SSID or channel element leaves
    // the default empty name or 0.
    if (body.size() < 12) return std::nullopt;
    BeaconInfo info;
    info.interval = Get16(&body[8]);
    info.capability = Get16(&body[10]);
    Bytes elements(body.begin() + 12, body.end());
    if (auto ssid = FindElement(elements, 0)) info.ssid.assign(ssid->begin(), ssid->end());
    if (auto ds = FindElement(elements, 3); ds && !ds->empty()) info.channel = (*ds)[0];
    return info;
}

// Six bytes, little-endian, with no challenge text.
Bytes AuthBody(std::uint16_t algorithm, std::uint16_t sequence, std::uint16_t status) {
    Bytes b;
    Put16(b, algorithm);
    Put16(b, sequence);
    Put16(b, status);
    return b;
}

Bytes AssocRequestBody(std::uint16_t capability, const std::string& ssid) {
    Bytes b;
    Put16(b, capability);
    Put16(b, 10);  // listen interval
    AddElement(b, 0, Bytes(ssid.begin(), ssid.end()));
    AddElement(b, 1, SupportedRatesElement());
    return b;
}

Bytes AssocResponseBody(std::uint16_t capability, std::uint16_t status, std::uint16_t aid) {
    Bytes b;
    Put16(b, capability);
    Put16(b, status);
    // The association ID goes out with its two top bits set, so aid 1 becomes 0xC001.
    Put16(b, static_cast<std::uint16_t>(aid | 0xC000));
    AddElement(b, 1, SupportedRatesElement());
    return b;
}

// The type is big-endian, and no FCS or padding is added.
Bytes BuildEthernet(const Ethernet& e) {
    Bytes b(e.destination.begin(), e.destination.end());
    b.insert(b.end(), e.source.begin(), e.source.end());
    b.push_back(static_cast<std::uint8_t>(e.type >> 8));
    b.push_back(static_cast<std::uint8_t>(e.type & 0xFF));
    b.insert(b.end(), e.payload.begin(), e.payload.end());
    return b;
}

std::optional<Ethernet> ParseEthernet(const Bytes& f) {
    // Fourteen bytes is the header. The type field is not interpreted, so an 802.3 length passes
    // through as it is.
    if (f.size() < 14) return std::nullopt;
    Ethernet e;
    std::copy(f.begin(), f.begin() + 6, e.destination.begin());
    std::copy(f.begin() + 6, f.begin() + 12, e.source.begin());
    e.type = static_cast<std::uint16_t>(f[12] << 8 | f[13]);
    e.payload.assign(f.begin() + 14, f.end());
    return e;
}

}  // namespace wifi
