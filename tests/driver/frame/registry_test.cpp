// The adapter's registry parameters: defaults, conversions, and the WEP key
// text. The configuration is read the way MiniportInitialize reads it, through
// the host's configuration services.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/frame/frame.h"
#include "tests/support/bench.h"

namespace {

using mirel_test::World;

// Runs ReadRegistryConfiguration alone, on a record of its own, instead of a full initialization,
// so each test sees exactly what the registry reading stores and which keywords it asks for.
class RegistryTest : public World {
  protected:
    // Reads the registry into a fresh, zero-filled Adapter record.
    NDIS_STATUS Read() {
        Build();
        host::AdapterSetup setup;
        setup.registry = registry_;
        // Empty means the configuration opens normally; a status here makes the host refuse the
        // open with that status.
        setup.open_configuration_fails = open_fails_;
        adapter_ = host_->AddAdapter(setup);
        // Each Read replaces the previous record, and zero-filling it makes a field untouched by
        // the reader show as 0 rather than as a leftover value.
        a_ = std::make_unique<ADAPTER>();
        std::memset(a_.get(), 0, sizeof(ADAPTER));
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        // The host runs the lambda the way it would run an initialize call; the second handle is
        // the configuration context handed to ReadRegistryConfiguration.
        host_->CallAsInitialize(adapter_, [&](NDIS_HANDLE, NDIS_HANDLE context) {
            status = ReadRegistryConfiguration(a_.get(), context);
        });
        // Checked after every read, failed ones included: no configuration handle may stay open.
        EXPECT_EQ(host_->OpenConfigurationHandles(adapter_), 0) << "the configuration is always closed";
        return status;
    }
    // Hex text of the first bytes of one WEP key slot, two uppercase digits per byte; bytes 0x01
    // 0x0A give "010A".
    std::string Key(int slot, int bytes) const {
        std::string s;
        for (int i = 0; i < bytes; ++i) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02X", a_->WepKeys[slot][i]);
            s += buf;
        }
        return s;
    }
    // Takes exactly length bytes from the counted field, ignoring any zero byte inside or after
    // it.
    std::string Name(const UCHAR* field, UCHAR length) const { return std::string(reinterpret_cast<const char*>(field), length); }

    std::unique_ptr<ADAPTER> a_;
    std::optional<NDIS_STATUS> open_fails_;
};

// Every keyword in the order the driver reads it, with the parameter type it
// asks for and what the field holds when the keyword is missing. The network
// address is read between PollInDriver and IVCount.
enum class Kind { kInteger, kHex, kString, kNetworkAddress };

// Decimal text, so numeric fields can be compared with the table's defaults and test texts.
std::string Num(unsigned long v) { return std::to_string(v); }
std::string Chars(const UCHAR* field, std::size_t length) { return std::string(reinterpret_cast<const char*>(field), length); }
// Stops at the first zero byte or after size bytes, whichever comes first, so a field filled to
// its end without a terminator is still read safely.
std::string Terminated(const UCHAR* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}
// Two uppercase hex digits per byte; the six address bytes 02 AA BB CC DD EE give "02AABBCCDDEE".
std::string Hex(const UCHAR* bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

// One row per keyword. A missing default of nullopt marks a required keyword, which the defaults
// test skips. field renders the stored value as text, to be compared with missing and with test
// texts.
struct Keyword {
    const char* name;
    Kind kind;
    std::optional<std::string> missing;  // the field when the keyword is missing; none: required
    std::function<std::string(const ADAPTER&)> field;
};

// The row order must equal the driver's read order, because the first test compares these names in
// order with host_->ConfigurationReads; the host records the network address read under the label
// "(network address)".
const Keyword kKeywords[] = {
    {"IoBaseAddress", Kind::kHex, std::nullopt, [](const ADAPTER& a) { return Num(a.IoBaseAddress); }},
    {"InterruptNumber", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.InterruptNumber); }},
    {"NetworkMode", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.NetworkMode); }},
    {"ESSID", Kind::kString, "ANY", [](const ADAPTER& a) { return Chars(a.Essid, a.EssidLength); }},
    {"StationName", Kind::kString, "", [](const ADAPTER& a) { return Chars(a.StationName, a.StationNameLength); }},
    {"APDensity", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.APDensity); }},
    {"Channel", Kind::kInteger, "10", [](const ADAPTER& a) { return Num(a.Channel); }},
    {"TransmitRate", Kind::kInteger, "15", [](const ADAPTER& a) { return Num(a.TransmitRate); }},
    {"MediumReservation", Kind::kInteger, "3000", [](const ADAPTER& a) { return Num(a.MediumReservation); }},
    {"PSMode", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.PSMode); }},
    {"PSLevel", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.PSLevel); }},
    {"WepReq", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.WepReq); }},
    {"DefaultKeyId", Kind::kInteger, "255", [](const ADAPTER& a) { return Num(a.DefaultKeyId); }},
    {"DefaultKeys", Kind::kString, "", [](const ADAPTER& a) { return Terminated(a.DefaultKeysText, 40); }},
    {"DecryptInDriver", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.DecryptInDriver); }},
    {"EncryptInDriver", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.EncryptInDriver); }},
    {"WEPFactor", Kind::kInteger, "3", [](const ADAPTER& a) { return Num(a.WEPFactor); }},
    {"ShortPreamble", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.ShortPreamble); }},
    {"AuthenticationType", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.AuthenticationType); }},
    {"FragThresh", Kind::kInteger, "2346", [](const ADAPTER& a) { return Num(a.FragThresh); }},
    {"PollInDriver", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.PollInDriver); }},
    {"(network address)", Kind::kNetworkAddress, "000000000000", [](const ADAPTER& a) { return Hex(a.CurrentAddress, 6); }},
    {"IVCount", Kind::kInteger, "1000", [](const ADAPTER& a) { return Num(a.IVCount); }},
    {"VendorDesc", Kind::kString, "VORTANE 11Mbps WirelessLAN",
     [](const ADAPTER& a) { return Terminated(a.VendorDescription, sizeof a.VendorDescription); }},
    {"WinXP", Kind::kInteger, "1", [](const ADAPTER& a) { return Num(a.WinXP); }},
    {"RadioDisable", Kind::kInteger, "0", [](const ADAPTER& a) { return Num(a.RadioDisable); }},
};

TEST_F(RegistryTest, KeywordsAreReadInTheirOrderWithTheNetworkAddressBeforeIvCount) {
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    std::vector<std::string> expected;
    for (const Keyword& k : kKeywords) expected.push_back(k.name);
    // 26 rows: 25 named keywords plus the network address.
    EXPECT_EQ(expected.size(), 26u) << "25 keywords and the network address";
    EXPECT_EQ(host_->ConfigurationReads(adapter_), expected);
}

TEST_F(RegistryTest, MissingKeywordsGiveTheirDefaults) {
    // InterruptNumber is removed explicitly. IoBaseAddress has no default and is left in place, so
    // it is checked against the bench registry's value of 0x300.
    registry_.Remove("InterruptNumber");
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    for (const Keyword& k : kKeywords) {
        if (k.missing) {
            EXPECT_EQ(k.field(*a_), *k.missing) << k.name;
        }
    }
    EXPECT_EQ(a_->IoBaseAddress, 0x300u);
    // The default "ANY" has three characters, so index 3 must hold the terminating zero.
    EXPECT_EQ(a_->Essid[3], 0);
    // With no DefaultKeys text, all 14 bytes of all four slots and the 40-byte text stay zero.
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(Key(slot, 14), std::string(28, '0'));
    for (UCHAR c : a_->DefaultKeysText) EXPECT_EQ(c, 0);
}

TEST_F(RegistryTest, EachKeywordIsReadWithItsParameterType) {
    // "21" reads as 21 when asked for as an integer, as 0x21 when asked for
    // as a hexadecimal integer, and as its two characters when asked for as
    // a string.
    for (const Keyword& k : kKeywords) {
        if (k.kind == Kind::kNetworkAddress) {
            // The network address is not a named keyword, so it gets its own setter instead of the
            // "21" text.
            registry_.SetNetworkAddress("02AABBCCDDEE");
        } else {
            registry_.SetText(k.name, "21");
        }
    }
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    for (const Keyword& k : kKeywords) {
        std::string expected;
        switch (k.kind) {
            case Kind::kInteger: expected = "21"; break;
            // Read as hexadecimal, "21" is 0x21, and Num prints it in decimal as 33.
            case Kind::kHex: expected = "33"; break;
            case Kind::kString: expected = "21"; break;
            case Kind::kNetworkAddress: expected = "02AABBCCDDEE"; break;
        }
        EXPECT_EQ(k.field(*a_), expected) << k.name;
    }
}

TEST_F(RegistryTest, ValuesAreStoredAsReadWithTheirConversions) {
    // Values come both as text and as numbers. Several exceed their field's width, to show which
    // fields are cut and which are kept whole.
    registry_.SetText("IoBaseAddress", "0x3E0")
        .SetNumber("InterruptNumber", 0x1234)
        .SetText("NetworkMode", "3")
        .SetText("APDensity", "300")
        .SetText("Channel", "14")
        .SetNumber("TransmitRate", 0x10004)
        .SetText("MediumReservation", "70000")
        .SetText("PSMode", "1")
        .SetText("PSLevel", "9")
        .SetText("DefaultKeyId", "2")
        .SetText("DecryptInDriver", "0")
        .SetText("EncryptInDriver", "2")
        .SetText("WEPFactor", "7")
        .SetText("ShortPreamble", "0")
        .SetText("AuthenticationType", "3")
        .SetText("FragThresh", "512")
        .SetText("PollInDriver", "1")
        .SetNumber("IVCount", 0x12345)
        .SetNumber("WinXP", 0x100)
        .SetNumber("RadioDisable", 0x201)
        .SetText("StationName", "lab-7")
        .SetText("VendorDesc", std::string(200, 'v'));
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    const ADAPTER& a = *a_;
    EXPECT_EQ(a.IoBaseAddress, 0x3E0u) << "hexadecimal";
    EXPECT_EQ(a.InterruptNumber, 0x34u) << "low 8 bits";
    EXPECT_EQ(a.NetworkMode, 3u);
    EXPECT_EQ(a.APDensity, 300u) << "no range check";
    EXPECT_EQ(a.Channel, 14u);
    EXPECT_EQ(a.TransmitRate, 0x10004u);
    EXPECT_EQ(a.MediumReservation, 70000u);
    EXPECT_EQ(a.PSMode, 1u);
    EXPECT_EQ(a.PSLevel, 9u);
    EXPECT_EQ(a.DefaultKeyId, 2u);
    EXPECT_EQ(a.DecryptInDriver, 0u);
    EXPECT_EQ(a.EncryptInDriver, 2u);
    EXPECT_EQ(a.WEPFactor, 7u);
    EXPECT_EQ(a.ShortPreamble, 0u);
    EXPECT_EQ(a.AuthenticationType, 3u);
    EXPECT_EQ(a.FragThresh, 512u);
    EXPECT_EQ(a.PollInDriver, 1u);
    // Narrow fields keep only their low bits: 0x12345 keeps 16 bits and gives 0x2345, and 0x201
    // keeps 8 bits and gives 1. 0x100 loses its only set bit and gives 0, while 0x1234 becomes
    // 0x34.
    EXPECT_EQ(a.IVCount, 0x2345) << "low 16 bits";
    EXPECT_EQ(a.WinXP, 0) << "low 8 bits";
    EXPECT_EQ(a.RadioDisable, 1u) << "low 8 bits";
    EXPECT_EQ(Name(a.StationName, a.StationNameLength), "lab-7");
    // 200 characters are cut to 127, followed by a zero within the field.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(a.VendorDescription)), 127u);
}

TEST_F(RegistryTest, BadTextFallsBackToTheDefault) {
    // Text that does not parse as a number ("eleven") and empty text both leave the default:
    // Channel 10, FragThresh 2346.
    registry_.SetText("Channel", "eleven").SetText("FragThresh", "");
    ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a_->Channel, 10u);
    EXPECT_EQ(a_->FragThresh, 2346u);
}

TEST_F(RegistryTest, NamesAreCutToThirtyTwoCharacters) {
    struct Case {
        std::string essid, stored;
    } cases[] = {{std::string(40, 'n'), std::string(32, 'n')}, {"any", "any"}, {"", ""}, {std::string(32, 'x'), std::string(32, 'x')}};
    for (const Case& c : cases) {
        DropHost();
        registry_.SetText("ESSID", c.essid);
        ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Name(a_->Essid, a_->EssidLength), c.stored);
        EXPECT_EQ(a_->Essid[a_->EssidLength], 0);
    }
}

TEST_F(RegistryTest, DefaultKeysText) {
    // Four groups of ten hex digits, one 5-byte key per group.
    const std::string k40 = "0102030405" "1112131415" "2122232425" "3132333435";
    struct Case {
        const char* name;
        ULONG wep_req;
        std::string text;
        bool ansi;
        std::string keys[4];  // hex of the bytes each slot must hold (6 bytes; 14 for slot 0 with WepReq 7)
    } cases[] = {
        {"40-bit, four keys", 3, k40, false, {"010203040500", "111213141500", "212223242500", "313233343500"}},
        {"40-bit, ten digits only", 3, "0A0B0C0D0E", false, {"000000000000", "000000000000", "000000000000", "000000000000"}},
        {"40-bit, G in the second key", 3, "0102030405" "11121G1415" "2122232425" "3132333435", false,
         {"010203040500", "000000000000", "212223242500", "313233343500"}},
        {"40-bit, lower case", 3, "abcdefabcd" "1112131415" "2122232425" "3132333435", false,
         {"ABCDEFABCD00", "111213141500", "212223242500", "313233343500"}},
        {"104-bit", 7, "000102030405060708090A0B0C", false, {"000102030405060708090A0B0C00", "000000000000", "000000000000", "000000000000"}},
        {"104-bit, 25 digits", 7, "000102030405060708090A0B0", false,
         {"0000000000000000000000000000", "000000000000", "000000000000", "000000000000"}},
        {"104-bit, one bad pair", 7, "0001Z2030405060708090A0B0C", false,
         {"000100030405060708090A0B0C00", "000000000000", "000000000000", "000000000000"}},
        {"other WepReq, short text", 1, "0102030405AB", false, {"010203040500", "000000000000", "000000000000", "000000000000"}},
        {"more than 40 characters", 3, k40 + "FFFF", false, {"010203040500", "111213141500", "212223242500", "313233343500"}},
        {"8-bit text", 3, k40, true, {"010203040500", "111213141500", "212223242500", "313233343500"}},
    };
    for (const Case& c : cases) {
        DropHost();
        registry_.SetNumber("WepReq", c.wep_req);
        if (c.ansi) {
            registry_.SetAnsiText("DefaultKeys", c.text);
        } else {
            registry_.SetText("DefaultKeys", c.text);
        }
        ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS) << c.name;
        for (int slot = 0; slot < 4; ++slot) {
            // Half the expected hex length is the byte count checked: 6 for a 5-byte key plus the
            // zero after it, 14 for slot 0 under WepReq 7.
            int bytes = static_cast<int>(c.keys[slot].size() / 2);
            EXPECT_EQ(Key(slot, bytes), c.keys[slot]) << c.name << ", slot " << slot;
        }
        std::string text(reinterpret_cast<const char*>(a_->DefaultKeysText), 40);
        // Checked only for texts of 40 or more characters; the field keeps the first 40, so k40 +
        // "FFFF" keeps k40.
        if (c.text.size() >= 40) {
            EXPECT_EQ(text, c.text.substr(0, 40)) << c.name;
        }
    }
}

// A text of fewer than two bytes holds no character, 8-bit or 16-bit: the
// driver must not look past its length to decide which it is.
TEST_F(RegistryTest, DefaultKeysTextShorterThanTwoBytesHoldsNoCharacter) {
    // With an empty text, WepReq 3 and 7 still fill DefaultKeysText with '0' characters, while
    // WepReq 1 leaves it zero; every key slot stays zero in all four cases.
    struct Case {
        const char* name;
        ULONG wep_req;
        bool ansi;
        char text_fill;  // what DefaultKeysText holds afterwards: '0' filled, or 0 untouched
    } cases[] = {
        {"8-bit, only its NUL, WepReq 3", 3, true, '0'},
        {"16-bit, empty, WepReq 3", 3, false, '0'},
        {"8-bit, only its NUL, WepReq 7", 7, true, '0'},
        {"8-bit, only its NUL, WepReq 1", 1, true, 0},
    };
    for (const Case& c : cases) {
        DropHost();
        registry_.SetNumber("WepReq", c.wep_req);
        if (c.ansi) {
            registry_.SetAnsiText("DefaultKeys", "");
        } else {
            registry_.SetText("DefaultKeys", "");
        }
        ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a_->DefaultKeysText), 40), std::string(40, c.text_fill)) << c.name;
        for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(Key(slot, 14), std::string(28, '0')) << c.name << ", slot " << slot;
    }
    // The bytes behind a counted string are not the string's, whatever they
    // hold: here forty key digits in 8-bit characters behind a length of 0
    // or 1. The buffer is exactly as long as those bytes.
    const std::string behind = "0102030405" "1112131415" "2122232425" "3132333435";
    // The second half calls ParseDefaultKeys directly with WepReq 1. The counted string's Length
    // is 0 or 1 byte while its buffer holds 40 valid digits, so any key or text byte that is set
    // would show that bytes past Length were read.
    for (USHORT length : {0, 1}) {
        std::vector<char> storage(behind.begin(), behind.end());
        // Length and MaximumLength are both the short length; the 8-bit digits are passed through
        // a PWSTR, as a registry string would be.
        NDIS_STRING text{length, length, reinterpret_cast<PWSTR>(storage.data())};
        ADAPTER a;
        std::memset(&a, 0, sizeof a);
        a.WepReq = 1;
        ParseDefaultKeys(&a, &text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.DefaultKeysText), 40), std::string(40, '\0')) << length;
        for (int slot = 0; slot < 4; ++slot) {
            for (int i = 0; i < 14; ++i) EXPECT_EQ(a.WepKeys[slot][i], 0) << "length " << length << ", slot " << slot;
        }
    }
}

TEST_F(RegistryTest, NetworkAddressIsTakenOnlyWithSixBytes) {
    // Only 12 hex digits give an address. Eight digits, fourteen digits or no value leave all six
    // bytes zero.
    struct Case {
        std::optional<std::string> text;
        std::vector<UCHAR> address;
    } cases[] = {{"02AABBCCDDEE", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
                 {"0A0B0C0D", {0, 0, 0, 0, 0, 0}},
                 {"02AABBCCDDEEFF", {0, 0, 0, 0, 0, 0}},
                 {std::nullopt, {0, 0, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        DropHost();
        // Removed first, so that a value from an earlier setup cannot stand in for the case with
        // no address.
        registry_.Remove("NetworkAddress");
        if (c.text) registry_.SetNetworkAddress(*c.text);
        ASSERT_EQ(Read(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(a_->CurrentAddress, a_->CurrentAddress + 6), c.address) << c.text.value_or("none");
    }
}

TEST_F(RegistryTest, MissingIoBaseStopsTheReading) {
    // Without IoBaseAddress the reader returns failure at once, and no keyword after it is read.
    registry_.Remove("IoBaseAddress");
    EXPECT_EQ(Read(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(host_->ConfigurationReads(adapter_), std::vector<std::string>{"IoBaseAddress"});
}

TEST_F(RegistryTest, ConfigurationThatCannotBeOpenedReturnsItsStatus) {
    // The open's own status comes back unchanged, and nothing is read.
    open_fails_ = NDIS_STATUS_RESOURCES;
    EXPECT_EQ(Read(), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(host_->ConfigurationReads(adapter_).empty());
}

// Only 0-9, a-f and A-F are accepted, and the pair is refused if either character fails. The first
// character is the high digit ('A','9' gives 0xA9), and the call passes the low character first.
// The result is nonzero on success, and the destination is written only on success.
TEST(HexPair, ConvertsBothCasesAndRefusesTheRest) {
    struct Case {
        char high, low;
        bool ok;
        UCHAR value;
    } cases[] = {{'0', '0', true, 0x00}, {'f', 'F', true, 0xFF}, {'A', '9', true, 0xA9}, {'9', 'a', true, 0x9A},
                 {'G', '0', false, 0},   {'0', 'g', false, 0},   {' ', '1', false, 0}, {'1', '\0', false, 0}};
    for (const Case& c : cases) {
        UCHAR out = 0x55;
        EXPECT_EQ(HexPairToByte(static_cast<UCHAR>(c.low), static_cast<UCHAR>(c.high), &out) != 0, c.ok) << c.high << c.low;
        EXPECT_EQ(out, c.ok ? c.value : 0x55) << "a refused pair leaves the destination alone";
    }
}

}  // namespace
