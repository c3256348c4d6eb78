// The registry file: what the driver reads through NdisReadConfiguration is
// what the file says, typed as the driver asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/files/registry_file.h"

namespace {

using lab::KeywordType;

// The driver's keywords in reading order with the parameter type it asks
// for, written out here rather than taken from the parser.
TEST(RegistryFileTest, KeywordsAreTheOnesTheDriverReadsWithTheirTypes) {
    // Names and types are compared by position, so adding, removing or reordering an entry in the
    // parser's table fails this test.
    const std::vector<std::pair<std::string, KeywordType>> expected = {
        {"IoBaseAddress", KeywordType::kHexInteger}, {"InterruptNumber", KeywordType::kInteger},
        {"NetworkMode", KeywordType::kInteger},      {"ESSID", KeywordType::kString},
        {"StationName", KeywordType::kString},       {"APDensity", KeywordType::kInteger},
        {"Channel", KeywordType::kInteger},          {"TransmitRate", KeywordType::kInteger},
        {"MediumReservation", KeywordType::kInteger}, {"PSMode", KeywordType::kInteger},
        {"PSLevel", KeywordType::kInteger},          {"WepReq", KeywordType::kInteger},
        {"DefaultKeyId", KeywordType::kInteger},     {"DefaultKeys", KeywordType::kString},
        {"DecryptInDriver", KeywordType::kInteger},  {"EncryptInDriver", KeywordType::kInteger},
        {"WEPFactor", KeywordType::kInteger},        {"ShortPreamble", KeywordType::kInteger},
        {"AuthenticationType", KeywordType::kInteger}, {"FragThresh", KeywordType::kInteger},
        {"PollInDriver", KeywordType::kInteger},     {"NetworkAddress", KeywordType::kNetworkAddress},
        {"IVCount", KeywordType::kInteger},          {"VendorDesc", KeywordType::kString},
        {"WinXP", KeywordType::kInteger},            {"RadioDisable", KeywordType::kInteger},
    };
    const auto& keywords = lab::RegistryKeywords();
    ASSERT_EQ(keywords.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(keywords[i].name, expected[i].first) << "position " << i;
        EXPECT_EQ(keywords[i].type, expected[i].second) << expected[i].first;
    }
}

// Each line of a file and what the driver then reads with the type it uses.
TEST(RegistryFileTest, ValuesReachTheDriverAsNdisReadsThem) {
    // The text covers CRLF line ends, a blank line and leading spaces. It has a lowercase
    // "channel" that is found as Channel, and a quoted number. Quoted text keeps its spaces and
    // '#', while unquoted text loses its trailing comment and the spaces before it. It also has
    // backslash escapes and leading zeros. Ten lines set keywords.
    const std::string file =
        "# the lab's adapter\r\n"
        "IoBaseAddress  = 300          # port 0x300\r\n"
        "\n"
        "   channel = 11\n"
        "InterruptNumber=\"10\"\n"
        "ESSID = \"  lab # one \"\n"
        "StationName = bench station   # trailing comment\n"
        "VendorDesc = \"say \\\"hi\\\" \\\\o/\"\n"
        "DefaultKeys = 0102030405060708090A0B0C0D0E0F10111213141516171819\n"
        "FragThresh = 0002346\n"
        "IVCount = 4294967295\n"
        "NetworkAddress = 02-11-22-33-44-5a\n";
    lab::RegistryParse parse = lab::ParseRegistryFile(file);
    // gtest evaluates the streamed message only when the assertion fails, so errors.front() is
    // never called on an empty error list.
    ASSERT_TRUE(parse.ok()) << parse.errors.front();
    const host::Registry& r = *parse.registry;

    struct Number {
        const char* keyword;
        NDIS_PARAMETER_TYPE type;
        std::uint32_t value;
    };
    // IoBaseAddress "300" is read as hexadecimal 0x300, while FragThresh "0002346" is decimal with
    // its zeros dropped. IVCount 4294967295 is the largest value that fits in 32 bits.
    for (const Number& n : std::vector<Number>{{"IoBaseAddress", NdisParameterHexInteger, 0x300},
                                               {"Channel", NdisParameterInteger, 11},
                                               {"InterruptNumber", NdisParameterInteger, 10},
                                               {"FragThresh", NdisParameterInteger, 2346},
                                               {"IVCount", NdisParameterInteger, 0xFFFFFFFFu}}) {
        host::Registry::Read read = r.Get(n.keyword, n.type);
        EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS) << n.keyword;
        EXPECT_EQ(read.integer, n.value) << n.keyword;
    }
    struct Text {
        const char* keyword;
        std::string value;
    };
    for (const Text& t : std::vector<Text>{{"ESSID", "  lab # one "},
                                           {"StationName", "bench station"},
                                           {"VendorDesc", "say \"hi\" \\o/"},
                                           {"DefaultKeys", "0102030405060708090A0B0C0D0E0F10111213141516171819"}}) {
        host::Registry::Read read = r.Get(t.keyword, NdisParameterString);
        EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS) << t.keyword;
        EXPECT_EQ(host::AsciiFromUtf16(read.text), t.value) << t.keyword;
    }
    auto address = r.NetworkAddress();
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, (std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x5A}));
    // Keywords the file leaves out stay missing: the driver uses its defaults.
    EXPECT_FALSE(r.Has("WepReq"));
    // Only the ten lines in the file become keywords; the parser adds no defaults for keywords the
    // file leaves out.
    EXPECT_EQ(r.Keywords().size(), 10u);
}

// A hex keyword accepts a 0x prefix, so 0x2f8 reads as 0x2F8. The colon, dash and bare forms of
// the address all end up as the same 12 digits with the separators removed.
TEST(RegistryFileTest, AHexKeywordTakesAPrefixAndTheAddressTakesEveryForm) {
    for (const char* form : {"02:11:22:33:44:55", "02-11-22-33-44-55", "021122334455"}) {
        lab::RegistryParse parse = lab::ParseRegistryFile(std::string("IoBaseAddress = 0x2f8\nNetworkAddress = ") + form);
        ASSERT_TRUE(parse.ok()) << form;
        EXPECT_EQ(parse.registry->Get("IoBaseAddress", NdisParameterHexInteger).integer, 0x2F8u);
        // The host expects exactly the 12 digits.
        EXPECT_EQ(parse.registry->Find("NetworkAddress")->text, "021122334455") << form;
    }
}

TEST(RegistryFileTest, EveryBadLineIsNamedAndNothingIsBuilt) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ESSD = lab", "line 1: unknown keyword 'ESSD' (did you mean 'ESSID'?)"},
        {"Frobnicate = 1", "line 1: unknown keyword 'Frobnicate'"},
        {"\n\nChannel = 1x", "line 3: 'Channel' takes a decimal integer, got '1x'"},
        {"Channel = -1", "line 1: 'Channel' takes a decimal integer, got '-1'"},
        {"Channel = 0x10", "line 1: 'Channel' takes a decimal integer, got '0x10'"},
        {"Channel =", "line 1: 'Channel' takes a decimal integer, got ''"},
        {"IVCount = 4294967296", "line 1: 'IVCount' value 4294967296 does not fit in 32 bits"},
        {"IoBaseAddress = 30G", "line 1: 'IoBaseAddress' takes hexadecimal digits (300 for port 0x300), got '30G'"},
        {"IoBaseAddress = 100000000", "line 1: 'IoBaseAddress' value 100000000 does not fit in 32 bits"},
        {"Channel = 1\nCHANNEL = 2", "line 2: 'Channel' is already set on line 1"},
        {"Channel 5", "line 1: missing '=' in 'Channel 5' (write Keyword = value)"},
        {" = 5", "line 1: missing keyword before '='"},
        {"ESSID = \"lab", "line 1: unterminated quote"},
        {"ESSID = \"lab\" x", "line 1: 'ESSID': unexpected text after the closing quote: 'x'"},
        {"ESSID = a\tb", "line 1: 'ESSID': control characters are not allowed"},
        {"NetworkAddress = 02:11:22:33:44",
         "line 1: 'NetworkAddress' takes six bytes like 02:11:22:33:44:55 or 021122334455, got '02:11:22:33:44'"},
        {"NetworkAddress = 02:11-22:33:44:55",
         "line 1: 'NetworkAddress' takes six bytes like 02:11:22:33:44:55 or 021122334455, got '02:11-22:33:44:55'"},
        {"StationName = " + std::string(1025, 'x'), "line 1: 'StationName' text is 1025 characters long, more than 1024"},
    };
    for (const Case& c : cases) {
        lab::RegistryParse parse = lab::ParseRegistryFile(c.text);
        EXPECT_FALSE(parse.ok()) << c.text;
        // ASSERT stops the case here, so errors[0] is never read from an empty vector.
        ASSERT_EQ(parse.errors.size(), 1u) << c.text;
        EXPECT_EQ(parse.errors[0], c.error) << c.text;
    }
}

TEST(RegistryFileTest, AllErrorsOfAFileAreReportedAndGoodLinesDoNotSaveIt) {
    lab::RegistryParse parse = lab::ParseRegistryFile("IoBaseAddress = 300\nChanel = 3\nESSID = ok\nWinXP = yes\n");
    EXPECT_FALSE(parse.ok());
    ASSERT_EQ(parse.errors.size(), 2u);
    EXPECT_EQ(parse.errors[0], "line 2: unknown keyword 'Chanel' (did you mean 'Channel'?)");
    EXPECT_EQ(parse.errors[1], "line 4: 'WinXP' takes a decimal integer, got 'yes'");
}

// A registry built in code (text, numbers, the older 8-bit form) printed and
// read back gives the driver the same values.
TEST(RegistryFileTest, APrintedRegistryReadsBackTheSame) {
    // The values come in mixed forms: a hex keyword given as text, WepReq (an integer keyword)
    // given as text, DefaultKeys (a string keyword) given as a number, StationName in the 8-bit
    // form, an empty VendorDesc, and a keyword outside the driver's list.
    host::Registry r;
    r.SetText("IoBaseAddress", "2f8")
        .SetNumber("InterruptNumber", 5)
        .SetText("ESSID", " lead and # hash ")
        .SetAnsiText("StationName", "quote \" and \\ back")
        .SetText("VendorDesc", "")
        .SetNumber("Channel", 3)
        .SetText("WepReq", "7")
        .SetNumber("DefaultKeys", 1234)
        .SetNetworkAddress("0211223344AB")
        .SetText("Unrelated", "x");
    std::string text = lab::WriteRegistryFile(r);
    lab::RegistryParse parse = lab::ParseRegistryFile(text);
    ASSERT_TRUE(parse.ok()) << text << parse.errors.front();
    const host::Registry& back = *parse.registry;
    // Each keyword is asked for with the type the driver uses, on both registries, and the
    // statuses must match as well as the values. A value the driver could not read before must
    // stay unreadable after. The network address is compared on its own after the loop.
    for (const lab::RegistryKeyword& k : lab::RegistryKeywords()) {
        if (k.type == KeywordType::kNetworkAddress) continue;
        NDIS_PARAMETER_TYPE type = k.type == KeywordType::kString       ? NdisParameterString
                                   : k.type == KeywordType::kHexInteger ? NdisParameterHexInteger
                                                                        : NdisParameterInteger;
        host::Registry::Read before = r.Get(k.name, type), after = back.Get(k.name, type);
        EXPECT_EQ(after.status, before.status) << k.name << "\n" << text;
        EXPECT_EQ(after.integer, before.integer) << k.name;
        // A value set in the 8-bit form is held in `ansi` rather than `text`, so the expected text
        // comes from whichever form the original holds.
        std::string before_text = before.ansi_form ? before.ansi : host::AsciiFromUtf16(before.text);
        EXPECT_EQ(host::AsciiFromUtf16(after.text), before_text) << k.name;
    }
    EXPECT_EQ(back.NetworkAddress(), r.NetworkAddress());
    EXPECT_NE(text.find("# Unrelated is set but the driver never reads it"), std::string::npos) << text;
    // The keywords come in the order the driver reads them.
    EXPECT_LT(text.find("IoBaseAddress"), text.find("InterruptNumber"));
    EXPECT_LT(text.find("WepReq"), text.find("DefaultKeys"));
}

TEST(RegistryFileTest, ValuesTheFormatCannotCarryBecomeComments) {
    host::Registry r;
    r.SetText("Channel", "eleven").SetText("NetworkAddress", "0211").SetText("ESSID", "line\nbreak");
    std::string text = lab::WriteRegistryFile(r);
    // Only comment lines are written, ordered as the driver reads these keywords (ESSID, Channel,
    // NetworkAddress) rather than as they were set.
    EXPECT_EQ(text,
              "# ESSID holds text with control characters\n"
              "# Channel holds 'eleven', which the driver cannot read as a number\n"
              "# NetworkAddress holds '0211', not six bytes\n");
    // A file of comments alone still parses; it gives a registry without those keywords.
    EXPECT_TRUE(lab::ParseRegistryFile(text).ok());
}

}  // namespace
