// The air file: networks and the card, validated line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/files/air_file.h"

namespace {

using lab::NetworkMode;
using lab::Privacy;

// The default air holds an open and a WEP infrastructure network and an ad-hoc one, each on its
// own channel.
TEST(AirFileTest, TheDefaultAirHasThreeNetworksOnThreeChannels) {
    lab::AirSetup air = lab::DefaultAir();
    ASSERT_EQ(air.networks.size(), 3u);
    const lab::NetworkSetup& open = air.networks[0];
    const lab::NetworkSetup& wep = air.networks[1];
    const lab::NetworkSetup& adhoc = air.networks[2];
    EXPECT_EQ(open.mode, NetworkMode::kInfrastructure);
    EXPECT_EQ(open.privacy, Privacy::kOpen);
    EXPECT_EQ(wep.mode, NetworkMode::kInfrastructure);
    EXPECT_EQ(wep.privacy, Privacy::kWep40);
    // The WEP network's transmit key has 5 bytes, the wep40 length.
    EXPECT_EQ(wep.keys[static_cast<std::size_t>(wep.tx_key)].size(), 5u);
    EXPECT_EQ(adhoc.mode, NetworkMode::kAdhoc);
    EXPECT_NE(open.channel, wep.channel);
    EXPECT_NE(wep.channel, adhoc.channel);
    EXPECT_NE(open.channel, adhoc.channel);
    // Find returns a pointer into networks, so the test compares addresses; an unknown name yields
    // nullptr.
    EXPECT_EQ(air.Find("WEP-LAB"), &air.networks[1]);
    EXPECT_EQ(air.Find("nowhere"), nullptr);
}

// Writing the default air and reading it back gives the same setup; the text
// is itself a valid air file.
TEST(AirFileTest, TheDefaultAirSurvivesItsTextForm) {
    lab::AirParse parse = lab::ParseAirFile(lab::DefaultAirText());
    ASSERT_TRUE(parse.ok()) << parse.errors.front() << "\n" << lab::DefaultAirText();
    EXPECT_EQ(*parse.air, lab::DefaultAir()) << lab::DefaultAirText();
}

// The text uses every accepted form: a comment after a section header, a quoted ssid that keeps
// its spaces and '#', a bssid without separators, a value in capitals, hex bytes with colons, and
// keys with or without spaces around '='.
TEST(AirFileTest, EveryKeyIsRead) {
    const std::string text =
        "# a lab\n"
        "[card]\n"
        "firmware = older\n"
        "factory_address = 00-4d-52-00-00-01\n"
        "signal = -30\n"
        "[network cafe_2.4]   # a comment after the header\n"
        "ssid = \" # cafe \"\n"
        "bssid = 0A0000000001\n"
        "channel = 14\n"
        "signal = -100\n"
        "mode = INFRASTRUCTURE\n"
        "privacy = wep104\n"
        "key2 = 01:02:03:04:05:06:07:08:09:0a:0b:0c:0d\n"
        "tx_key = 2\n"
        "ip = 10.0.0.2\n"
        "beacon_interval = 65535\n"
        "associations = refuse\n"
        "vendor_replies = no\n"
        "\n"
        "[network cell]\n"
        "ssid=cell\n"
        "bssid=06:00:00:00:00:09\n"
        "address=02:00:00:00:00:10\n"
        "channel=3\n"
        "mode=beaconless\n"
        "ip=172.16.0.1\n"
        "station_ip=172.16.0.200\n";
    lab::AirParse parse = lab::ParseAirFile(text);
    ASSERT_TRUE(parse.ok()) << parse.errors.front();
    const lab::AirSetup& air = *parse.air;
    EXPECT_EQ(air.card.firmware, lab::Firmware::kOlder);
    EXPECT_EQ(air.card.factory_address, (lab::Mac{0x00, 0x4D, 0x52, 0x00, 0x00, 0x01}));
    EXPECT_EQ(air.card.signal_dbm, -30);
    ASSERT_EQ(air.networks.size(), 2u);
    const lab::NetworkSetup& cafe = air.networks[0];
    EXPECT_EQ(cafe.name, "cafe_2.4");
    EXPECT_EQ(cafe.ssid, " # cafe ");
    EXPECT_EQ(cafe.bssid, (lab::Mac{0x0A, 0, 0, 0, 0, 0x01}));
    // For an infrastructure network PeerAddress is the bssid.
    EXPECT_EQ(cafe.PeerAddress(), cafe.bssid);
    EXPECT_EQ(cafe.channel, 14);
    EXPECT_EQ(cafe.signal_dbm, -100);
    EXPECT_EQ(cafe.privacy, Privacy::kWep104);
    EXPECT_EQ(cafe.keys[2], (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_TRUE(cafe.keys[0].empty());
    EXPECT_EQ(cafe.tx_key, 2);
    EXPECT_EQ(cafe.ip, (lab::Ipv4{10, 0, 0, 2}));
    EXPECT_EQ(cafe.station_ip, (lab::Ipv4{10, 0, 0, 3}));  // .2 is the network's own
    EXPECT_EQ(cafe.beacon_interval, 65535);
    EXPECT_FALSE(cafe.accept_associations);
    EXPECT_FALSE(cafe.vendor_replies);
    const lab::NetworkSetup& cell = air.networks[1];
    EXPECT_EQ(cell.mode, NetworkMode::kBeaconless);
    // For a beaconless network PeerAddress is its address key.
    EXPECT_EQ(cell.PeerAddress(), (lab::Mac{0x02, 0, 0, 0, 0, 0x10}));
    EXPECT_EQ(cell.station_ip, (lab::Ipv4{172, 16, 0, 200}));
    // cell gives no signal, beacon_interval or associations, so these are the defaults: -45, 100,
    // and accepting associations.
    EXPECT_EQ(cell.signal_dbm, -45);
    EXPECT_EQ(cell.beacon_interval, 100);
    EXPECT_TRUE(cell.accept_associations);
    // What was read is written back whole.
    EXPECT_EQ(lab::ParseAirFile(lab::WriteAirFile(air)).air, air) << lab::WriteAirFile(air);
}

TEST(AirFileTest, AnEmptyAirIsAirWithTheDefaultCard) {
    // A file with only a comment line yields no networks and a default-constructed CardSetup.
    lab::AirParse parse = lab::ParseAirFile("# nothing on the air\n");
    ASSERT_TRUE(parse.ok());
    EXPECT_TRUE(parse.air->networks.empty());
    EXPECT_EQ(parse.air->card, lab::CardSetup{});
}

// A valid network to break one line at a time.
const std::string kNetwork =
    "[network lab]\n"
    "ssid = lab\n"
    "bssid = 02:00:00:00:00:01\n"
    "channel = 6\n"
    "ip = 192.168.1.1\n";

// Each case appends lines after kNetwork, and only the first error reported is compared, line
// number included.
TEST(AirFileTest, EveryBadLineIsNamed) {
    struct Case {
        std::string text;  // added after kNetwork (whose lines are 1 to 5)
        std::string error;
    };
    const std::vector<Case> cases = {
        {"channel = 15", "line 6: 'channel' is already set on line 4"},
        {"signal = -101", "line 6: 'signal' takes -100 .. 0, got '-101'"},
        {"signal = 1", "line 6: 'signal' takes -100 .. 0, got '1'"},
        {"signal = -4x", "line 6: 'signal' takes -100 .. 0, got '-4x'"},
        {"beacon_interval = 0", "line 6: 'beacon_interval' takes 1 .. 65535, got '0'"},
        {"tx_key = 4", "line 6: 'tx_key' takes 0 .. 3, got '4'"},
        {"mode = mesh", "line 6: 'mode' takes infrastructure | adhoc | beaconless, got 'mesh'"},
        {"privacy = wpa", "line 6: 'privacy' takes open | wep40 | wep104, got 'wpa'"},
        {"key0 = 0102030405", "line 6: 'key0' given but network 'lab' has privacy open"},
        {"tx_key = 1", "line 6: 'tx_key' given but network 'lab' has privacy open"},
        {"privacy = wep40\nkey0 = 01020304", "line 7: 'key0' has 4 bytes; wep40 keys have 5 (10 hex digits)"},
        {"key0 = 0102030405060708090A0B0C0D\nprivacy = wep40",
         "line 6: 'key0' has 13 bytes; wep40 keys have 5 (10 hex digits)"},
        {"privacy = wep104\nkey1 = 0102030405060708090A0B0C0D",
         "line 1: network 'lab' transmits with key0, which is not given"},
        {"key3 = 01x", "line 6: 'key3' takes hexadecimal digits, got '01x'"},
        {"station_ip = 192.168.1.1", "line 6: 'station_ip' is the network's own address 192.168.1.1"},
        {"address = 02:00:00:00:00:02",
         "line 6: 'address' is for adhoc and beaconless peers; an access point's address is its bssid"},
        {"vendor_replies = maybe", "line 6: 'vendor_replies' takes yes | no, got 'maybe'"},
        {"chanel = 3", "line 6: unknown key 'chanel' in a network (did you mean 'channel'?)"},
        {"ssid", "line 6: missing '=' in 'ssid' (write key = value)"},
        {"[network lab]\nssid = x\nbssid = 02:00:00:00:00:09\nchannel = 1\nip = 10.0.0.1",
         "line 6: a second network named 'lab'"},
        {"[network LAB]", "line 6: a second network named 'LAB'"},
        {"[network]", "line 6: a network needs a name: [network NAME]"},
        {"[network two words]", "line 6: network name 'two words' may hold only letters, digits, '-', '_' and '.'"},
        {"[radio]", "line 6: unknown section '[radio]': sections are [card] and [network NAME]"},
        {"[card", "line 6: a section header ends with ']': '[card'"},
        {"[card]\n[card]", "line 7: a second [card] section"},
        {"[card]\nfirmware = newest", "line 7: 'firmware' takes newer | older, got 'newest'"},
        {"[card]\nfactory_address = 03:00:00:00:00:01",
         "line 7: 'factory_address' 03:00:00:00:00:01 is a group address (bit 0 of the first byte is set)"},
        {"[card]\nfactory_address = 02:00:00:00:00:01",
         "line 3: 'bssid' 02:00:00:00:00:01 is already the card's factory_address"},
        {"[card]\nchannel = 3", "line 7: unknown key 'channel' in [card]"},
        {"[network b]\nssid = b\nbssid = 02:00:00:00:00:01\nchannel = 1\nip = 10.0.0.1",
         "line 8: 'bssid' 02:00:00:00:00:01 is already the bssid of network 'lab'"},
        {"[network b]\nssid = b\nbssid = 02:00:00:00:00:07\nmode = adhoc\naddress = 02:00:00:00:00:01\nchannel = 1\n"
         "ip = 10.0.0.1",
         "line 10: 'address' 02:00:00:00:00:01 is already the bssid of network 'lab'"},
        {"[network b]\nssid = b\nbssid = 03:00:00:00:00:07\nchannel = 1\nip = 10.0.0.1",
         "line 8: 'bssid' 03:00:00:00:00:07 is a group address (bit 0 of the first byte is set)"},
        {"[network b]\nssid = b\nbssid = 00:00:00:00:00:07\nchannel = 1\nip = 10.0.0.1",
         "line 8: 'bssid' 00:00:00:00:00:07 is not locally administered (bit 1 of the first byte is clear)"},
        {"[network b]\nbssid = 02:00:00:00:00:07\nchannel = 1", "line 6: network 'b' has no 'ssid'"},
        {"[network b]\nssid = b\nchannel = 1\nip = 10.0.0.1", "line 6: network 'b' has no 'bssid'"},
        {"[network b]\nssid = b\nbssid = 02:00:00:00:00:07\nip = 10.0.0.1", "line 6: network 'b' has no 'channel'"},
        {"[network b]\nssid = b\nbssid = 02:00:00:00:00:07\nchannel = 1", "line 6: network 'b' has no 'ip'"},
    };
    for (const Case& c : cases) {
        // The trailing newline ends the last appended line like all the others.
        lab::AirParse parse = lab::ParseAirFile(kNetwork + c.text + "\n");
        EXPECT_FALSE(parse.ok()) << c.text;
        ASSERT_FALSE(parse.errors.empty()) << c.text;
        EXPECT_EQ(parse.errors[0], c.error) << c.text;
    }
}

TEST(AirFileTest, ValuesOfTheWrongFormAreRefused) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // after "line 2: "
    };
    const std::vector<Case> cases = {
        {"channel", "0", "'channel' takes 1 .. 14, got '0'"},
        {"channel", "15", "'channel' takes 1 .. 14, got '15'"},
        {"ssid", "\"\"", "'ssid' takes 1 to 32 characters, got 0"},
        {"ssid", "123456789012345678901234567890123", "'ssid' takes 1 to 32 characters, got 33"},
        {"bssid", "02:00:00:00:00", "'bssid' takes an address like 02:00:5E:10:00:01, got '02:00:00:00:00'"},
        {"ip", "192.168.1", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '192.168.1'"},
        {"ip", "192.168.1.256", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '192.168.1.256'"},
        {"ip", "192.168.01.1", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '192.168.01.1'"},
        {"ip", "192.168.1.1.1", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '192.168.1.1.1'"},
        {"ip", "224.0.0.1", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '224.0.0.1'"},
        {"ip", "0.0.0.0", "'ip' takes a unicast IPv4 address like 192.168.77.1, got '0.0.0.0'"},
        {"ip", "255.255.255.255",
         "'ip' takes a unicast IPv4 address like 192.168.77.1, got '255.255.255.255'"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("[network x]\n") + c.key + " = " + c.value + "\n";
        lab::AirParse parse = lab::ParseAirFile(text);
        ASSERT_FALSE(parse.errors.empty()) << text;
        EXPECT_EQ(parse.errors[0], std::string("line 2: ") + c.error) << text;
    }
}

TEST(AirFileTest, KeysOutsideASectionAndUnclosedQuotesAreNamed) {
    lab::AirParse parse = lab::ParseAirFile("ssid = x\n[network a]\nssid = \"open\n");
    // At least three, since network 'a' also lacks bssid, channel and ip, which may add more
    // errors after these.
    ASSERT_GE(parse.errors.size(), 3u);
    EXPECT_EQ(parse.errors[0], "line 1: 'ssid' outside a section: start with [network NAME] or [card]");
    EXPECT_EQ(parse.errors[1], "line 3: unterminated quote");
    EXPECT_EQ(parse.errors[2], "line 2: network 'a' has no 'ssid'");
}

}  // namespace
