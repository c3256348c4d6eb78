// The air's CRC-32, RC4 and WEP against their definitions: the access
// points and peers decrypt what the driver sends and encrypt what it
// receives with them, so a wrong byte here would pass for a driver fault.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "air/ieee80211.h"

namespace {

using wifi::Bytes;

// Copies the characters as bytes with no terminating zero, so Text("Key") is three bytes long.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The definitions, bit by bit and byte by byte.
std::uint32_t BitwiseCrc32(const std::uint8_t* data, std::size_t n) {
    // The reflected CRC-32 computed one bit at a time. The register starts at all ones, and each
    // byte is XORed into its low end. Each bit then shifts out through the reversed polynomial,
    // and the result is inverted, so an empty input gives 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// RC4 built from its two phases: key scheduling, then keystream XOR. The key must hold at least
// one byte, because its length is the divisor when picking the key byte.
Bytes PlainRc4(const Bytes& key, const Bytes& data) {
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        // The key repeats across the 256 steps; with a 5-byte key, step 7 uses key[2].
        j = (j + s[i] + key[static_cast<std::size_t>(i) % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    Bytes out;
    for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out.push_back(static_cast<std::uint8_t>(data[n] ^ s[(s[i] + s[j]) & 0xFF]));
    }
    return out;
}

// Deterministic test bytes from a linear congruential step that wraps modulo 2^32. Each byte takes
// bits 16 to 23 of the new state, so the same n and seed always give the same bytes.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<std::uint8_t>(seed >> 16);
    }
    return b;
}

TEST(AirWep, Crc32IsTheStandardOneAtEveryLengthAndAlignment) {
    const Bytes check = Text("123456789");
    EXPECT_EQ(wifi::Crc32(check.data(), check.size()), 0xCBF43926u);
    const Bytes data = Pattern(1600, 7);
    // Every start offset from 0 to 7 is tried against lengths around 8- and 64-byte boundaries and
    // frame sizes. The farthest reach, 7 + 1592, ends exactly at the 1600th byte.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1500, 1514, 1592}) {
            EXPECT_EQ(wifi::Crc32(data.data() + offset, n), BitwiseCrc32(data.data() + offset, n))
                << n << " bytes at offset " << offset;
        }
    }
}

TEST(AirWep, Rc4GivesThePublishedKeystreams) {
    const struct {
        const char* key;
        const char* plain;
        Bytes cipher;
    } cases[] = {
        {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
        {"Secret", "Attack at dawn", {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
    };
    for (const auto& c : cases) EXPECT_EQ(wifi::Rc4(Text(c.key), Text(c.plain)), c.cipher) << c.key;
    EXPECT_THROW(wifi::Rc4(Bytes{}, Text("x")), std::invalid_argument);
}

// A frame body encrypted with each key size is the IV header, then RC4 of
// the plaintext and its CRC under IV + key; decrypting gives it back, and a
// flipped bit, a missing key or a short body gives nothing.
TEST(AirWep, EncryptAndDecryptFollowTheDefinition) {
    // Slot 1 stays empty and stands for a key that is not set; the other slots hold 5, 13 and 29
    // bytes.
    const std::array<Bytes, 4> keys = {Pattern(5, 1), Bytes{}, Pattern(13, 2), Pattern(29, 3)};
    for (int index : {0, 2, 3}) {
        for (std::size_t n : {0, 1, 33, 1500}) {
            const Bytes plain = Pattern(n, static_cast<std::uint32_t>(n + 11));
            // The IV changes with n and stays within 24 bits: 0xABCDEF + 1500 is 0xABD3CB.
            const std::uint32_t iv = 0x00ABCDEFu + static_cast<std::uint32_t>(n);
            const Bytes body = wifi::WepEncrypt(keys[static_cast<std::size_t>(index)], iv, index, plain);
            // The RC4 key is the IV's three bytes, least significant first, followed by the secret
            // key.
            Bytes seed = {static_cast<std::uint8_t>(iv), static_cast<std::uint8_t>(iv >> 8), static_cast<std::uint8_t>(iv >> 16)};
            seed.insert(seed.end(), keys[static_cast<std::size_t>(index)].begin(), keys[static_cast<std::size_t>(index)].end());
            Bytes with_icv = plain;
            const std::uint32_t icv = BitwiseCrc32(plain.data(), plain.size());
            for (int i = 0; i < 4; ++i) with_icv.push_back(static_cast<std::uint8_t>(icv >> (8 * i)));
            // The fourth header byte carries the key index in its top two bits, so index 3 gives
            // 0xC0.
            Bytes expected = {seed[0], seed[1], seed[2], static_cast<std::uint8_t>(index << 6)};
            const Bytes cipher = PlainRc4(seed, with_icv);
            expected.insert(expected.end(), cipher.begin(), cipher.end());
            ASSERT_EQ(body, expected) << "key " << index << ", " << n << " bytes";

            // Starting at -1 shows that WepDecrypt itself wrote the index it found.
            int found = -1;
            auto back = wifi::WepDecrypt(keys, body, &found);
            ASSERT_TRUE(back.has_value()) << "key " << index << ", " << n << " bytes";
            EXPECT_EQ(*back, plain);
            EXPECT_EQ(found, index);
            Bytes flipped = body;
            // Byte 4 + n/2 always lies in the encrypted part, which runs from byte 4 to byte 4 + n
            // + 3. With n = 0 it is the first ICV byte.
            flipped[4 + n / 2] ^= 0x10;
            EXPECT_FALSE(wifi::WepDecrypt(keys, flipped).has_value()) << "key " << index << ", " << n << " bytes";
        }
    }
    // Encrypted with key 0's bytes but announcing index 1, whose slot holds no key.
    Bytes no_key = wifi::WepEncrypt(keys[0], 1, 1, Pattern(20, 5));
    EXPECT_FALSE(wifi::WepDecrypt(keys, no_key).has_value()) << "key 1 is not set";
    EXPECT_FALSE(wifi::WepDecrypt(keys, Bytes(7, 0)).has_value()) << "shorter than IV and ICV";
}

}  // namespace
