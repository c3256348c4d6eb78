// The host WEP engine against independent vectors: RC4 from RFC 6229, CRC-32
// of "123456789", and WEP bodies computed outside the project.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/datapath/datapath.h"
#include "driver/oid/oid.h"
#include "tests/support/bench.h"

namespace {

using Bytes = std::vector<UCHAR>;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const UCHAR* data, std::size_t n) {
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        s += buf;
    }
    return s;
}

// The plaintext and the bodies below were computed with Python's zlib.crc32
// and an RC4 written in Python for this purpose: IV 12 34 56, the 40-bit key
// 0a1b2c3d4e with key index 1, and the 104-bit key 00112233445566778899aabbcc
// with key index 0.
const char* kPlain =
    "aaaa03000000080054686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67";
const char* kWep40 =
    "123456400f39018507afbf4389952d7e8a9f6458a39df387bc47990ff0b73d1b3ed6a69d41654cb6b081a3e541d96cdc31e180a670107fd9cd"
    "30e2";
const char* kWep104 =
    "12345600811fb6540e71d749e931d5027782b354c6d616fade6b43f3eab1cae18c8702765f43680eb46309050f0b212cecb3283ca413dbc0"
    "1b461d";

class WepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = std::make_unique<ADAPTER>();
        std::memset(a_.get(), 0, sizeof(ADAPTER));
        a_->IVCount = 1000;
        a_->DefaultKeyId = 255;
        a_->WepReq = 3;
        a_->EncryptInDriver = 1;
        a_->DecryptInDriver = 1;
    }
    void SetKey(int slot, const Bytes& key) {
        std::memset(a_->WepKeys[slot], 0, WEP_KEY_SLOT_SIZE);
        std::memcpy(a_->WepKeys[slot], key.data(), key.size());
    }
    std::string Keystream(const Bytes& seed, std::size_t n) {
        Rc4KeySchedule(a_.get(), seed.data(), seed.size());
        Rc4Keystream(a_.get(), a_->TxKeystream);
        return Hex(a_->TxKeystream, n);
    }
    std::unique_ptr<ADAPTER> a_;
};

TEST_F(WepTest, Rc4MatchesRfc6229) {
    // Key 0x0102030405 and the 128-bit key 0x0102...10, output bytes 0..31.
    EXPECT_EQ(Keystream(FromHex("0102030405"), 32),
              "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    EXPECT_EQ(Keystream(FromHex("0102030405060708090a0b0c0d0e0f10"), 32),
              "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
    // Offsets 240 and 256 of the 40-bit key.
    Keystream(FromHex("0102030405"), 0);
    EXPECT_EQ(Hex(a_->TxKeystream + 240, 32), "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93");
}

TEST_F(WepTest, Crc32OfTheCheckString) {
    CrcBuildTable(a_.get());
    const char* text = "123456789";
    EXPECT_EQ(WepIcv(a_.get(), reinterpret_cast<const UCHAR*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(CrcFinish(CrcUpdate(a_.get(), 0xFFFFFFFFu, nullptr, 0)), 0u);
}

// The CRC one bit at a time, as the polynomial defines it: the table-driven
// CRC must give the same register for every length and alignment, the
// bytes that do not fill a four-byte step included.
TEST_F(WepTest, Crc32MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    CrcBuildTable(a_.get());
    Bytes data(80);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 37 + 11);
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t length = 0; length + start <= 70; ++length) {
            ULONG expected = 0xFFFFFFFFu;
            for (std::size_t i = 0; i < length; ++i) {
                expected ^= data[start + i];
                for (int bit = 0; bit < 8; ++bit) expected = (expected & 1) ? 0xEDB88320u ^ (expected >> 1) : expected >> 1;
            }
            EXPECT_EQ(CrcUpdate(a_.get(), 0xFFFFFFFFu, data.data() + start, static_cast<USHORT>(length)), expected)
                << "start " << start << ", length " << length;
        }
    }
}

TEST_F(WepTest, DecryptsBodiesMadeElsewhere) {
    SetKey(1, FromHex("0a1b2c3d4e"));
    SetKey(0, FromHex("00112233445566778899aabbcc"));
    struct Case {
        ULONG wep_req;
        const char* body;
    } cases[] = {{3, kWep40}, {7, kWep104}};
    for (const Case& c : cases) {
        a_->WepReq = c.wep_req;
        WepInit(a_.get());
        Bytes body = FromHex(c.body);
        ASSERT_TRUE(WepDecrypt(a_.get(), body.data(), static_cast<USHORT>(body.size()))) << c.wep_req;
        EXPECT_EQ(Hex(body.data() + 4, body.size() - 8), kPlain) << c.wep_req;
        // One bit changed anywhere in the ciphertext breaks the ICV.
        Bytes bad = FromHex(c.body);
        bad[20] ^= 0x01;
        EXPECT_FALSE(WepDecrypt(a_.get(), bad.data(), static_cast<USHORT>(bad.size()))) << c.wep_req;
    }
}

TEST_F(WepTest, EncryptsWhatOthersCanDecrypt) {
    // The transmit side, driven the way TransmitFrame drives it, must produce
    // exactly the body computed elsewhere for the same IV and key.
    a_->WepReq = 3;
    a_->DefaultKeyId = 1;
    SetKey(1, FromHex("0a1b2c3d4e"));
    WepInit(a_.get());
    a_->TxIv[0] = 0x12;
    a_->TxIv[1] = 0x34;
    a_->TxIv[2] = 0x56;
    WepRekey(a_.get(), WEP_SELECT_DEFAULT);
    Bytes plain = FromHex(kPlain);
    Bytes body(4 + plain.size() + 4);
    std::memcpy(body.data(), a_->TxIv, 4);
    std::memcpy(body.data() + 4, plain.data(), plain.size());
    ULONG icv = WepIcv(a_.get(), body.data() + 4, static_cast<USHORT>(plain.size()));
    for (int i = 0; i < 4; ++i) body[4 + plain.size() + i] = static_cast<UCHAR>(icv >> (8 * i));
    XorTxKeystream(a_.get(), body.data() + 4, static_cast<USHORT>(plain.size() + 4));
    EXPECT_EQ(Hex(body.data(), body.size()), kWep40);
}

TEST_F(WepTest, IvScheduleServesIvCountFramesThenIvCountPlusOne) {
    struct Case {
        USHORT iv_count;
        std::vector<std::pair<int, int>> runs;  // (frames, IV byte 0) in order
    } cases[] = {{1000, {{1000, 0}, {1001, 1}, {1001, 2}}}, {0, {{1, 1}, {1, 2}, {1, 3}}}, {1, {{1, 0}, {2, 1}, {2, 2}}}};
    for (const Case& c : cases) {
        SetUp();
        a_->IVCount = c.iv_count;
        WepInit(a_.get());
        for (const auto& [frames, iv] : c.runs) {
            for (int f = 0; f < frames; ++f) {
                WepIvStep(a_.get());
                ASSERT_EQ(a_->TxIv[0], iv) << "IVCount " << c.iv_count << ", a frame of the run with IV " << iv;
            }
        }
    }
}

TEST_F(WepTest, IvWrapsAfterTwoToTheTwentyFourAndKeepsTheKeyByte) {
    a_->IVCount = 0;
    a_->DefaultKeyId = 2;
    WepInit(a_.get());
    EXPECT_EQ(a_->TxIv[3], 0x80);
    a_->TxIv[0] = a_->TxIv[1] = a_->TxIv[2] = 0xFF;
    WepIvStep(a_.get());
    EXPECT_EQ(Hex(a_->TxIv, 4), "00000080");
    EXPECT_EQ(Hex(a_->TxSeed, 3), "000000");
}

TEST_F(WepTest, TransmitKeyComesFromTheSelectionTable) {
    for (int slot = 0; slot < 4; ++slot) {
        Bytes key(13, static_cast<UCHAR>(0x10 * (slot + 1)));
        SetKey(slot, key);
    }
    struct Case {
        ULONG wep_req, key_id, selection;
        UCHAR key_byte;   // TxIv[3]
        UCHAR seed_key;   // first key byte in TxSeed
    } cases[] = {
        {3, 255, WEP_SELECT_DEFAULT, 0xC0, 0x10}, {3, 2, WEP_SELECT_DEFAULT, 0x80, 0x30},
        {3, 0, WEP_SELECT_DEFAULT, 0x00, 0x10},   {7, 2, WEP_SELECT_DEFAULT, 0x80, 0x10},
        {7, 2, WEP_SELECT_ADD_WEP, 0x80, 0x30},   {7, 4, WEP_SELECT_ADD_WEP, 0x00, 0x10},
    };
    for (const Case& c : cases) {
        a_->WepReq = c.wep_req;
        a_->DefaultKeyId = c.key_id;
        WepInit(a_.get());
        WepRekey(a_.get(), c.selection);
        EXPECT_EQ(a_->TxIv[3], c.key_byte) << c.wep_req << "/" << c.key_id;
        EXPECT_EQ(a_->TxSeed[3], c.seed_key) << c.wep_req << "/" << c.key_id << "/" << c.selection;
        EXPECT_EQ(a_->FramesSinceIv, 0);
    }
}

TEST_F(WepTest, ReceiveKeystreamIsReusedWhileTheIvAndKeyStay) {
    SetKey(1, FromHex("0a1b2c3d4e"));
    SetKey(2, FromHex("5566778899"));
    WepInit(a_.get());
    Bytes body = FromHex(kWep40);
    ASSERT_TRUE(WepDecrypt(a_.get(), body.data(), static_cast<USHORT>(body.size())));
    // Spoil the cached keystream: a second frame with the same per-frame key
    // can only fail now if the cache is really used instead of a new schedule.
    a_->RxKeystream[0] ^= 0xFF;
    Bytes again = FromHex(kWep40);
    EXPECT_FALSE(WepDecrypt(a_.get(), again.data(), static_cast<USHORT>(again.size())));
    // The same IV with another key index is another per-frame key: a new
    // schedule, with slot 2's key (which this frame was not made with).
    Bytes other = FromHex(kWep40);
    other[3] = 0x80;
    EXPECT_FALSE(WepDecrypt(a_.get(), other.data(), static_cast<USHORT>(other.size())));
    EXPECT_EQ(Hex(a_->RxSeedCache, 8), "1234565566778899");
    // Back to key index 1: scheduled afresh, so the spoiled keystream is gone.
    Bytes first = FromHex(kWep40);
    EXPECT_TRUE(WepDecrypt(a_.get(), first.data(), static_cast<USHORT>(first.size())));
}

// A frame under the cached per-frame key that is longer than the frames
// before it needs keystream that was not made yet: it must still decrypt.
TEST_F(WepTest, ALongerFrameUnderTheCachedKeyDecrypts) {
    SetKey(0, FromHex("0a1b2c3d4e"));
    WepInit(a_.get());
    const Bytes seed = FromHex("0102030a1b2c3d4e");
    auto body = [&](std::size_t length) {
        // A textbook RC4 and the bitwise CRC, independent of the driver's.
        UCHAR s[256];
        for (int k = 0; k < 256; ++k) s[k] = static_cast<UCHAR>(k);
        for (int k = 0, j = 0; k < 256; ++k) {
            j = (j + s[k] + seed[k % seed.size()]) & 0xFF;
            std::swap(s[k], s[j]);
        }
        Bytes plain(length);
        for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<UCHAR>(i ^ 0x5A);
        ULONG crc = 0xFFFFFFFFu;
        for (UCHAR b : plain) {
            crc ^= b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        crc = ~crc;
        for (int k = 0; k < 4; ++k) plain.push_back(static_cast<UCHAR>(crc >> (8 * k)));
        Bytes out = {0x01, 0x02, 0x03, 0x00};
        for (std::size_t i = 0, x = 0, y = 0; i < plain.size(); ++i) {
            x = (x + 1) & 0xFF;
            y = (y + s[x]) & 0xFF;
            std::swap(s[x], s[y]);
            out.push_back(static_cast<UCHAR>(plain[i] ^ s[(s[x] + s[y]) & 0xFF]));
        }
        return out;
    };
    for (std::size_t length : {40u, 1500u, 60u, 2300u}) {
        Bytes b = body(length);
        EXPECT_TRUE(WepDecrypt(a_.get(), b.data(), static_cast<USHORT>(b.size()))) << length << " bytes";
    }
}

TEST_F(WepTest, ShortBodies) {
    WepInit(a_.get());
    // Eight bytes: an IV header and the ICV of nothing.
    UCHAR empty[8] = {0x01, 0x02, 0x03, 0x00};
    Bytes seed = {0x01, 0x02, 0x03, 0, 0, 0, 0, 0};
    UCHAR icv[4] = {0, 0, 0, 0};  // CRC-32 of no bytes is 0
    Rc4KeySchedule(a_.get(), seed.data(), seed.size());
    UCHAR stream[KEYSTREAM_LENGTH];
    Rc4Keystream(a_.get(), stream);
    for (int i = 0; i < 4; ++i) empty[4 + i] = icv[i] ^ stream[i];
    EXPECT_TRUE(WepDecrypt(a_.get(), empty, 8));
    // Anything shorter cannot carry an ICV and is refused, not read past.
    UCHAR tiny[7] = {};
    for (USHORT n = 0; n < 8; ++n) EXPECT_FALSE(WepDecrypt(a_.get(), tiny, n)) << n;
}

TEST_F(WepTest, FirstFrameWithIvZeroAndAZeroKeyDecrypts) {
    WepInit(a_.get());  // all keys zero
    std::array<Bytes, 1> unused;
    (void)unused;
    Bytes plain = FromHex(kPlain);
    Bytes seed(8, 0);
    Rc4KeySchedule(a_.get(), seed.data(), seed.size());
    UCHAR stream[KEYSTREAM_LENGTH];
    Rc4Keystream(a_.get(), stream);
    Bytes body = {0, 0, 0, 0};
    body.insert(body.end(), plain.begin(), plain.end());
    ULONG icv = WepIcv(a_.get(), plain.data(), static_cast<USHORT>(plain.size()));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<UCHAR>(icv >> (8 * i)));
    for (std::size_t i = 4; i < body.size(); ++i) body[i] ^= stream[i - 4];
    EXPECT_TRUE(WepDecrypt(a_.get(), body.data(), static_cast<USHORT>(body.size())));
    EXPECT_EQ(Hex(body.data() + 4, plain.size()), kPlain);
}

// The receive keystream cache through the whole driver: frames handed up by
// the controller, the key length changed by the configuration utility.
class WepKeyLengthTest : public mirel_test::World {
  protected:
    const wifi::Mac kAp = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    // A protected frame from the access point, encrypted elsewhere.
    std::vector<std::uint8_t> FrameWith(const wifi::Bytes& key, std::uint32_t iv, std::uint8_t fill) {
        wifi::Header h;
        h.frame_control = wifi::FrameControl(wifi::kTypeData, 0, static_cast<std::uint16_t>(wifi::kFromDs | wifi::kProtected));
        h.addr1 = StationMac();
        h.addr2 = kAp;
        h.addr3 = kAp;
        return mirel_test::ReceiveBuffer(h, wifi::WepEncrypt(key, iv, 0, wifi::Encapsulate(0x0800, wifi::Bytes(80, fill))));
    }
    void SetWepReq(ULONG value) {
        host::Bytes v(4, 0);
        v[0] = static_cast<std::uint8_t>(value);
        ASSERT_EQ(host_->Set(adapter_, OID_PRIV_WEP_REQ, v).status, NDIS_STATUS_SUCCESS);
    }
};

TEST_F(WepKeyLengthTest, AKeystreamIsReusedOnlyForASeedOfTheSameLength) {
    // Slot 0 holds a 104-bit key; as a 40-bit key it is its first five bytes.
    const wifi::Bytes long_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    const wifi::Bytes short_key(long_key.begin(), long_key.begin() + 5);
    struct Step {
        ULONG wep_req;
        std::uint32_t iv;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // The 8-byte seed equals the first 8 bytes of the cached 16-byte one.
        {"104-bit, then 40-bit keys, same IV", {{7, 0x563412}, {3, 0x563412}}},
        // Back to 16 bytes: the cache's last 8 bytes are left from the first seed.
        {"104-bit, 40-bit, then 104-bit keys", {{7, 0x563412}, {3, 0x000777}, {7, 0x000777}}},
    };
    for (const Case& c : cases) {
        Reset();
        registry_.SetNumber("WepReq", 7).SetNumber("DefaultKeyId", 0).SetText("DefaultKeys", "00112233445566778899aabbcc");
        ASSERT_EQ(Start(), NDIS_STATUS_SUCCESS);
        std::uint8_t fill = 0x21;
        for (const Step& step : c.steps) {
            SetWepReq(step.wep_req);
            host_->ClearIndications(adapter_);
            card_->InjectReceiveBuffer(FrameWith(step.wep_req == 7 ? long_key : short_key, step.iv, fill));
            RunFor(5000);
            auto frames = Indicated();
            EXPECT_EQ(frames.size(), 1u) << c.name << ", WepReq " << step.wep_req;
            if (!frames.empty()) {
                EXPECT_EQ(frames[0].payload, wifi::Bytes(80, fill)) << c.name << ", WepReq " << step.wep_req;
            }
            ++fill;
        }
        Halt();
    }
}

}  // namespace
