// The console's command language: each command parsed into its typed form,
// each mistake named with its line.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "lab/console/command.h"

namespace {

using namespace lab::console;

// The one command of `line`; fails the test when there is none.
Action Parsed(const std::string& line, const ParseOptions& options = {}) {
    // The line number is fixed at 1. When the parse fails, the EXPECTs record the line, and Help{}
    // is returned so the caller still has an Action to look at.
    LineParse p = ParseLine(line, 1, options);
    EXPECT_EQ(p.error, "") << line;
    EXPECT_TRUE(p.command.has_value()) << line;
    return p.command ? p.command->action : Action(Help{});
}

template <typename T>
T As(const std::string& line, const ParseOptions& options = {}) {
    Action a = Parsed(line, options);
    EXPECT_TRUE(std::holds_alternative<T>(a)) << line << " gave alternative " << a.index();
    // A default T is returned when the line parsed into another alternative. The mismatch still
    // fails the EXPECT above, but std::get never throws std::bad_variant_access, and the caller's
    // field checks run against zeroed values.
    return std::holds_alternative<T>(a) ? std::get<T>(a) : T{};
}

// An OID may be named in full, as a short name in any case, or as a raw hex number. info is set
// only for names the parser knows, and length stays empty unless a second word gives it.
TEST(CommandTest, QueriesAndSetsNameTheirOidAndCarryTheValue) {
    Query q = As<Query>("query OID_GEN_LINK_SPEED");
    // 0x00010107 is the NDIS value of OID_GEN_LINK_SPEED.
    EXPECT_EQ(q.oid, 0x00010107u);
    ASSERT_NE(q.info, nullptr);
    EXPECT_FALSE(q.length.has_value());
    // "gen_supported_list", lower case and without the OID_ prefix, still resolves to 0x00010101.
    // An explicit length of 0 is kept as 0, which is not the same as no length.
    q = As<Query>("QUERY gen_supported_list 0");
    EXPECT_EQ(q.oid, 0x00010101u);
    EXPECT_EQ(q.length, 0u);
    // A raw number gives no info. 65536 is the largest length accepted; 65537 is rejected in the
    // mistakes table.
    q = As<Query>("query 0xFFFFFFFA 65536");
    EXPECT_EQ(q.oid, 0xFFFFFFFAu);
    EXPECT_EQ(q.info, nullptr);
    EXPECT_EQ(q.length, 65536u);

    // The SSID is encoded as the 36-byte NDIS SSID structure. It holds a 4-byte little-endian
    // length (9 for "mirel wep"), then 32 SSID bytes whose first 9 carry the text.
    Set s = As<Set>("set OID_802_11_SSID \"mirel wep\"");
    EXPECT_EQ(s.oid, OID_802_11_SSID);
    ASSERT_EQ(s.value.size(), 36u);
    EXPECT_EQ(s.value[0], 9);
    EXPECT_EQ(std::string(s.value.begin() + 4, s.value.begin() + 13), "mirel wep");
    // The named fields build the WEP key structure: total length 17 (three 4-byte words plus 5 key
    // bytes), then key index 0 with the transmit bit making its top byte 0x80, then key length 5,
    // then the key bytes. The trailing # comment is dropped.
    s = As<Set>("set 802_11_add_wep index=0 key=0102030405 transmit   # the WEP network's key");
    EXPECT_EQ(s.value, (std::vector<std::uint8_t>{17, 0, 0, 0, 0, 0, 0, 0x80, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
    // Quoted text takes \" and \xHH escapes. This OID's value is the raw bytes with no length
    // prefix, seven bytes here.
    s = As<Set>("set priv_essid \"a \\\"q\\\" \\x01\"");
    EXPECT_EQ(s.value, (std::vector<std::uint8_t>{'a', ' ', '"', 'q', '"', ' ', 1}));
    // A set with no value is accepted and carries an empty buffer.
    s = As<Set>("set OID_PRIV_RESTART");
    EXPECT_TRUE(s.value.empty());
}

TEST(CommandTest, TimeLinkTrafficAndAirCommands) {
    // A duration carries its unit, so 500ms becomes 500000 microseconds.
    EXPECT_EQ(As<lab::console::Run>("run 500ms").duration, 500'000);
    // The target word matches in any case. With no timeout given, the wait defaults to 5 s.
    Wait w = As<Wait>("wait Connected");
    EXPECT_EQ(w.target, LinkTarget::kConnected);
    EXPECT_EQ(w.timeout, 5'000'000);
    w = As<Wait>("wait disconnected 1.5s");
    EXPECT_EQ(w.target, LinkTarget::kDisconnected);
    EXPECT_EQ(w.timeout, 1'500'000);

    // A bare send defaults to a 64-byte payload with no destination. A MAC after "to" becomes the
    // destination, and "to" may appear without a size.
    Send s = As<Send>("send");
    EXPECT_EQ(s.size, 64u);
    EXPECT_FALSE(s.to.has_value());
    s = As<Send>("send 1500 to 02:00:5E:10:00:01");
    EXPECT_EQ(s.size, 1500u);
    EXPECT_EQ(s.to, (lab::Mac{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}));
    s = As<Send>("send to ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(s.size, 64u);
    EXPECT_EQ(s.to, (lab::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The defaults are 3 pings of 56 bytes. 1472 is the largest size accepted; 1473 fails in the
    // mistakes table.
    Ping p = As<Ping>("ping");
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.size, 56u);
    p = As<Ping>("ping 10 1472");
    EXPECT_EQ(p.count, 10u);
    EXPECT_EQ(p.size, 1472u);

    // Hex words, with colons allowed between bytes, join into one frame: "08 02 0000 ff:ff" gives
    // six bytes. A word that is not hex is taken as a capture path with its case kept, whether or
    // not it ends in .pcap. Quotes let the path hold spaces.
    Inject i = As<Inject>("inject 08 02 0000 ff:ff");
    EXPECT_EQ(i.frame, (std::vector<std::uint8_t>{0x08, 0x02, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(i.pcap_path, "");
    EXPECT_EQ(As<Inject>("inject air.PCAP").pcap_path, "air.PCAP");
    EXPECT_EQ(As<Inject>("inject captures/beacons").pcap_path, "captures/beacons");
    EXPECT_EQ(As<Inject>("inject \"my capture\"").pcap_path, "my capture");

    // When the air's network names are given, a name matches in any case and comes back in the
    // listed spelling.
    ParseOptions air{{"open-lab", "wep-lab"}};
    EXPECT_EQ(As<Vanish>("vanish OPEN-LAB", air).network, "open-lab");
    EXPECT_EQ(As<Return>("return wep-lab", air).network, "wep-lab");
    Range r = As<Range>("range wep-lab out", air);
    EXPECT_EQ(r.network, "wep-lab");
    EXPECT_FALSE(r.in);
    // With no list given, range accepts any name. The in/out word matches in any case.
    EXPECT_TRUE(As<Range>("range anything IN").in);  // no air given: any name

    // These commands take no words, and command names match in any case, as HALT shows.
    EXPECT_TRUE(std::holds_alternative<Link>(Parsed("link")));
    EXPECT_TRUE(std::holds_alternative<Halt>(Parsed("HALT")));
    EXPECT_TRUE(std::holds_alternative<Init>(Parsed("init")));
    EXPECT_TRUE(std::holds_alternative<Help>(Parsed("help")));
    // Echo's text loses the leading spaces, the quotes, and an unquoted # with what follows it. A
    // # inside quotes stays.
    EXPECT_EQ(As<Echo>("echo  step 2: \"the # stays\"  # this goes").text, "step 2: the # stays");
    EXPECT_EQ(As<Echo>("echo").text, "");
}

TEST(CommandTest, Expectations) {
    // Status names resolve in lower case and without the NDIS_STATUS_ prefix. A raw hex status is
    // kept as given.
    Expect e = As<Expect>("expect status invalid_length");
    EXPECT_EQ(e.what, Expect::What::kStatus);
    EXPECT_EQ(e.status, NDIS_STATUS_INVALID_LENGTH);
    e = As<Expect>("expect status 0xC0011234");
    EXPECT_EQ(e.status, 0xC0011234u);
    // An unquoted value gives a numeric comparison, and negative numbers are allowed.
    e = As<Expect>("expect value >= -65");
    EXPECT_EQ(e.what, Expect::What::kValue);
    EXPECT_EQ(e.compare, Compare::kGe);
    EXPECT_EQ(e.number, -65);
    // A quoted value switches to a text comparison, even when its characters are digits, as with
    // "12" below.
    e = As<Expect>("expect value == \"mirel-open\"");
    EXPECT_EQ(e.what, Expect::What::kText);
    EXPECT_EQ(e.text, "mirel-open");
    e = As<Expect>("expect value != \"12\"");  // quoted: compared as text
    EXPECT_EQ(e.what, Expect::What::kText);
    EXPECT_EQ(e.compare, Compare::kNe);
    // Numbers may be written in hex: 0x21C is 540.
    e = As<Expect>("expect written == 0x21C");
    EXPECT_EQ(e.what, Expect::What::kWritten);
    EXPECT_EQ(e.number, 540);
    e = As<Expect>("expect needed < 5");
    EXPECT_EQ(e.what, Expect::What::kNeeded);
    EXPECT_EQ(e.compare, Compare::kLt);
    e = As<Expect>("expect link disconnected");
    EXPECT_EQ(e.what, Expect::What::kLink);
    EXPECT_EQ(e.link, LinkTarget::kDisconnected);
    // With no operator, ping loss compares with ==. The percent sign is required and is stripped
    // from the number.
    e = As<Expect>("expect ping loss 0%");
    EXPECT_EQ(e.what, Expect::What::kPingLoss);
    EXPECT_EQ(e.compare, Compare::kEq);
    EXPECT_EQ(e.number, 0);
    e = As<Expect>("expect ping LOSS <= 34%");
    EXPECT_EQ(e.compare, Compare::kLe);
    EXPECT_EQ(e.number, 34);
    EXPECT_EQ(As<Expect>("expect clean").what, Expect::What::kClean);
}

TEST(CommandTest, StationsRegistryAndTheLabsOwnViews) {
    ParseOptions air{{"open-lab", "wep-lab"}};
    // The @N prefix picks the station for one command, and source keeps the line as typed, prefix
    // included. ParseLine also works with no air options.
    LineParse at = ParseLine("@2 query OID_GEN_LINK_SPEED", 1);
    ASSERT_TRUE(at.command.has_value());
    EXPECT_EQ(at.command->station, 2);
    EXPECT_TRUE(std::holds_alternative<Query>(at.command->action));
    EXPECT_EQ(at.command->source, "@2 query OID_GEN_LINK_SPEED");
    EXPECT_FALSE(ParseLine("query OID_GEN_LINK_SPEED", 1).command->station.has_value());

    // "station" alone lists the stations, a number switches to one, and "add" takes an optional
    // registry file.
    EXPECT_TRUE(std::holds_alternative<ShowStations>(Parsed("station")));
    EXPECT_EQ(As<UseStation>("station 3").index, 3);
    EXPECT_EQ(As<AddStation>("station add pair.registry").registry_file, "pair.registry");
    EXPECT_EQ(As<AddStation>("station ADD").registry_file, "");

    // A keyword comes back in the registry's own spelling whatever case is typed, and a quoted
    // value keeps its spaces.
    RegistryEdit r = As<RegistryEdit>("registry essid \"a b\"");
    EXPECT_EQ(r.keyword, "ESSID");
    EXPECT_EQ(r.value, "a b");
    // A 0x value is rewritten as hex digits without the prefix.
    r = As<RegistryEdit>("registry IoBaseAddress 0x300");
    EXPECT_EQ(r.value, "300") << "stored as the registry stores it";
    // "remove" leaves value empty, and "registry" alone gives an empty keyword.
    r = As<RegistryEdit>("registry remove pollindriver");
    EXPECT_EQ(r.keyword, "PollInDriver");
    EXPECT_FALSE(r.value.has_value());
    EXPECT_EQ(As<RegistryEdit>("registry").keyword, "");
    EXPECT_EQ(As<SetIp>("ip 10.0.0.2").address, (lab::Ipv4{10, 0, 0, 2}));

    EXPECT_EQ(As<Eap>("eap WEP-LAB", air).network, "wep-lab");
    EXPECT_EQ(As<PeerState>("peer open-lab", air).network, "open-lab");
    EXPECT_TRUE(std::holds_alternative<CardState>(Parsed("card")));
    EXPECT_TRUE(std::holds_alternative<Received>(Parsed("received")));
    EXPECT_TRUE(std::holds_alternative<AirLook>(Parsed("air")));
    // The address is hex with or without the 0x prefix. 1024 bytes is the largest length accepted.
    Memory m = As<Memory>("memory 0x390000 8");
    EXPECT_EQ(m.address, 0x390000u);
    EXPECT_EQ(m.length, 8u);
    EXPECT_EQ(As<Memory>("memory 3C0010 1024").address, 0x3C0010u);

    // "to" may follow the count alone, leaving size at its 56-byte default. "to station N" fills
    // to_station and leaves to empty.
    Ping p = As<Ping>("ping 5 to 10.0.0.2");
    EXPECT_EQ(p.count, 5u);
    EXPECT_EQ(p.size, 56u);
    EXPECT_EQ(p.to, (lab::Ipv4{10, 0, 0, 2}));
    p = As<Ping>("ping 2 1472 to station 1");
    EXPECT_EQ(p.size, 1472u);
    EXPECT_EQ(p.to_station, 1);
    EXPECT_FALSE(p.to.has_value());
    Send s = As<Send>("send 100 to station 0");
    EXPECT_EQ(s.size, 100u);
    EXPECT_EQ(s.to_station, 0);

    // The network after "to" is matched against the air and comes back in its listed spelling. The
    // timeout stays at 5 s when none is given.
    Wait w = As<Wait>("wait connected to OPEN-LAB 2s", air);
    EXPECT_EQ(w.network, "open-lab");
    EXPECT_EQ(w.timeout, 2'000'000);
    EXPECT_EQ(As<Wait>("wait connected to wep-lab", air).timeout, 5'000'000);

    // Field paths are dotted, and a quoted value sets field_text. TRUE compares as the number 1,
    // and a quoted path may hold spaces.
    Expect e = As<Expect>("expect field value.networks.0.ssid == \"mirel-open\"");
    EXPECT_EQ(e.what, Expect::What::kField);
    EXPECT_EQ(e.path, "value.networks.0.ssid");
    EXPECT_TRUE(e.field_text);
    EXPECT_EQ(e.text, "mirel-open");
    e = As<Expect>("expect field stations.0.interrupt != TRUE");
    EXPECT_FALSE(e.field_text);
    EXPECT_EQ(e.compare, Compare::kNe);
    EXPECT_EQ(e.number, 1);
    e = As<Expect>("expect field \"senders.station 0\" >= -5");
    EXPECT_EQ(e.path, "senders.station 0");
    EXPECT_EQ(e.number, -5);
}

// Each operator is tried once where it holds and once where it does not, with the value on the
// left. For example, 4 < 5 holds, 5 < 5 does not, and -66 >= -65 does not.
TEST(CommandTest, ComparisonsHoldAsWritten) {
    struct Case {
        std::int64_t value;
        Compare compare;
        std::int64_t expected;
        bool holds;
    };
    const Case cases[] = {
        {5, Compare::kEq, 5, true},   {5, Compare::kEq, 6, false},  {5, Compare::kNe, 6, true},
        {5, Compare::kNe, 5, false},  {4, Compare::kLt, 5, true},   {5, Compare::kLt, 5, false},
        {5, Compare::kLe, 5, true},   {6, Compare::kLe, 5, false},  {6, Compare::kGt, 5, true},
        {5, Compare::kGt, 5, false},  {5, Compare::kGe, 5, true},   {-66, Compare::kGe, -65, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Holds(c.value, c.compare, c.expected), c.holds)
            << c.value << " " << CompareText(c.compare) << " " << c.expected;
    }
}

// A duration needs a unit of us, ms or s, and must come to a whole number of microseconds from 1
// us to 3600 s. A decimal point is allowed only between digits, so 1.25ms gives 1250 us. 1.5us and
// 1.0000001s (1000000.1 us) are not whole microseconds and are rejected. So are 0ms, 3601s,
// exponents, signs, a space before the unit, and digits that overflow.
TEST(CommandTest, DurationsNeedTheirUnitAndWholeMicroseconds) {
    struct Case {
        const char* text;
        std::optional<Micros> us;
    };
    const Case cases[] = {
        {"1500us", 1500},        {"500ms", 500'000},     {"2s", 2'000'000},      {"1.5s", 1'500'000},
        {"0.001s", 1000},        {"1.25ms", 1250},       {"3600s", 3'600'000'000}, {"1us", 1},
        {"500", std::nullopt},   {"ms", std::nullopt},   {"0ms", std::nullopt},  {"3601s", std::nullopt},
        {"1.5us", std::nullopt}, {"1.0000001s", std::nullopt}, {"1.s", std::nullopt}, {".5s", std::nullopt},
        {"2 s", std::nullopt},   {"2m", std::nullopt},   {"-1s", std::nullopt},  {"1e3ms", std::nullopt},
        {"99999999999999999999s", std::nullopt},
    };
    // ParseDuration returns an empty optional rather than an error text, so each rejected case is
    // compared with std::nullopt.
    for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.us) << c.text;
}

// Each bad line yields no command, and its message is prefixed with the line number handed to
// ParseLine. Near misses of commands, OIDs, networks, keywords and statuses add a "did you mean"
// suggestion, while 'frobnicate' and 'nowhere' get none.
TEST(CommandTest, MistakesAreNamedWithTheirLine) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"qeury OID_GEN_LINK_SPEED", "unknown command 'qeury' (did you mean 'query'?); help lists the commands"},
        {"frobnicate", "unknown command 'frobnicate'; help lists the commands"},
        {"query", "query takes OID [LENGTH]"},
        {"query OID_GEN_LINK_SPED", "unknown OID 'OID_GEN_LINK_SPED' (did you mean 'OID_GEN_LINK_SPEED'?)"},
        {"query gen_link_sped", "unknown OID 'gen_link_sped' (did you mean 'OID_GEN_LINK_SPEED'?)"},
        {"query OID_GEN_LINK_SPEED 65537", "query LENGTH takes 0 .. 65536 bytes, got '65537'"},
        {"query OID_GEN_LINK_SPEED -1", "query LENGTH takes 0 .. 65536 bytes, got '-1'"},
        {"set", "set takes OID VALUE..."},
        {"set OID_PRIV_CHANNEL 300",
         "OID_PRIV_CHANNEL takes a value 0 .. 255 (the driver uses the low byte), got '300'"},
        {"set OID_802_11_SSID mirel wep", "OID_802_11_SSID takes one SSID; quote it when it holds spaces"},
        {"run 500", "run takes a duration with its unit (1500us, 500ms, 2s; 1 us .. 3600 s), got '500'"},
        {"run", "missing words: run DURATION (1500us, 500ms, 2s)"},
        {"run 1s 2s", "too many words: run DURATION (1500us, 500ms, 2s)"},
        {"wait", "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]"},
        {"wait up", "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]"},
        {"wait disconnected to open-lab", "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]"},
        {"wait connected to", "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]"},
        {"wait connected to nowhere", "no network named 'nowhere' on the air"},
        {"wait connected 1s 2s", "wait takes connected [to NETWORK] [TIMEOUT] or disconnected [TIMEOUT]"},
        {"wait connected 5", "wait TIMEOUT takes a duration with its unit (500ms, 5s), got '5'"},
        {"send 4097", "send SIZE takes 0 .. 4096 payload bytes, got '4097'"},
        {"send 10 02:00:00:00:00:01", "send takes [SIZE] [to MAC|to station N]"},
        {"send to station 64", "to station takes a station number, 0 .. 63, got '64'"},
        {"send to 02:00:00:00:00", "send to takes a MAC address like 02:11:22:33:44:55, got '02:00:00:00:00'"},
        {"ping 0", "ping COUNT takes 1 .. 1000, got '0'"},
        {"ping 3 1473", "ping SIZE takes 0 .. 1472 payload bytes, got '1473'"},
        {"ping 1 2 3", "ping takes [COUNT] [SIZE] [to IP|to station N]"},
        {"ping to 10.0.0.300", "ping to takes an IPv4 address like 192.168.77.1, got '10.0.0.300'"},
        {"ping to station", "to station takes a station number, 0 .. 63"},
        {"ping 3 to 10.0.0.1 now", "ping takes [COUNT] [SIZE] [to IP|to station N]"},
        {"inject", "inject takes HEX... or FILE.pcap"},
        {"inject 0g", "inject takes hexadecimal bytes (08 02 00 00 ...) or a .pcap file"},
        {"inject a.pcap b.pcap", "inject takes one capture file"},
        {"vanish", "missing words: vanish NETWORK"},
        {"vanish nowhere", "no network named 'nowhere' on the air"},
        {"vanish open-lob", "no network named 'open-lob' on the air (did you mean 'open-lab'?)"},
        {"range open-lab sideways", "range takes NETWORK out|in"},
        {"link now", "too many words: link takes no words"},
        {"card now", "too many words: card takes no words"},
        {"eap nowhere", "no network named 'nowhere' on the air"},
        {"peer", "missing words: peer NETWORK"},
        {"@x query OID_GEN_LINK_SPEED", "'@x' is not a station: @0 .. @63"},
        {"@64 link", "'@64' is not a station: @0 .. @63"},
        {"@1", "@N takes a command after it (@1 query OID_GEN_LINK_SPEED)"},
        {"@1 station 2", "@N cannot prefix station (station N makes N the current station)"},
        {"station x", "station takes a station number 0 .. 63 or add, got 'x'"},
        {"station 1 2", "station takes N, add [REGISTRY-FILE], or nothing"},
        {"station add a b", "station add takes [REGISTRY-FILE]"},
        {"registry ESSD x", "unknown registry keyword 'ESSD' (did you mean 'ESSID'?)"},
        {"registry Channel 1x", "'Channel' takes a decimal integer, got '1x'"},
        {"registry ESSID", "registry takes KEYWORD VALUE, remove KEYWORD, or nothing (quote a value with spaces)"},
        {"registry remove Chanel", "unknown registry keyword 'Chanel' (did you mean 'Channel'?)"},
        {"ip 10.0.0", "ip takes an IPv4 address like 192.168.77.2, got '10.0.0'"},
        {"memory 0x39000g 4", "memory ADDRESS takes a hexadecimal address (0x390000), got '0x39000g'"},
        {"memory 0x390000 1025", "memory LENGTH takes 1 .. 1024 bytes, got '1025'"},
        {"memory 0x390000", "missing words: memory ADDRESS LENGTH"},
        {"expect field a.b = 1", "expect field: '=' is not one of == != < <= > >="},
        {"expect field a < \"x\"", "expect field compares a text with == or !="},
        {"expect field a == maybe", "expect field takes a number, true, false or a quoted text, got 'maybe'"},
        {"expect field a ==", "missing words: expect field PATH OP VALUE (OP: == != < <= > >=)"},
        {"expect", "expect takes status, value, field, written, needed, link, ping loss or clean"},
        {"expect valeu == 1", "expect takes status, value, field, written, needed, link, ping loss or clean, got 'valeu' "
                              "(did you mean 'value'?)"},
        {"expect status", "missing words: expect status NAME"},
        {"expect status invalid_lenght",
         "unknown status 'invalid_lenght' (did you mean 'NDIS_STATUS_INVALID_LENGTH'?)"},
        {"expect value = 5", "expect value: '=' is not one of == != < <= > >="},
        {"expect value == five", "expect value takes a number (1508, 0x5E4, -65), got 'five'"},
        {"expect value < \"x\"", "expect value compares a text with == or !="},
        {"expect link up", "expect link takes connected or disconnected, got 'up'"},
        {"expect ping loss 0", "expect ping loss takes a percentage 0% .. 100%, got '0'"},
        {"expect ping loss 101%", "expect ping loss takes a percentage 0% .. 100%, got '101%'"},
        {"expect ping 0%", "expect ping loss [OP] N%"},
        {"expect clean now", "too many words: expect clean"},
        {"echo \"open", "unterminated quote"},
        {"echo \"a\"b", "a quoted text must be followed by a space"},
        {"echo a\"b\"", "a quote inside the word 'a'"},
        {"echo \"\\q\"", "unknown escape \\q in quotes (\\\" \\\\ \\n \\t \\xHH)"},
    };
    ParseOptions air{{"open-lab", "wep-lab"}};
    // The air list makes network names checkable, which is why 'nowhere' and 'open-lob' fail here.
    for (const Case& c : cases) {
        LineParse p = ParseLine(c.line, 12, air);
        EXPECT_FALSE(p.command.has_value()) << c.line;
        EXPECT_EQ(p.error, std::string("line 12: ") + c.error) << c.line;
    }
}

// Script lines count from 1, blank and comment lines included. A CRLF line loses its \r, as
// commands[0].source shows.
TEST(CommandTest, AScriptKeepsItsLineNumbersAndReportsEveryMistake) {
    const std::string script =
        "# a scenario\n"
        "\n"
        "wait connected 2s\r\n"
        "   # an indented comment\n"
        "query OID_802_11_SSID\n"
        "expect value == \"mirel-open\"\n"
        "run 10\n"
        "ping 3\n"
        "expect ping los 0%\n";
    // Parsing does not stop at the first mistake, so both bad lines, 7 and 9, are reported. Only
    // the four good lines become commands, each keeping its own line number.
    ScriptParse p = ParseScript(script);
    ASSERT_EQ(p.errors.size(), 2u);
    EXPECT_EQ(p.errors[0], "line 7: run takes a duration with its unit (1500us, 500ms, 2s; 1 us .. 3600 s), got '10'");
    EXPECT_EQ(p.errors[1], "line 9: expect ping loss [OP] N%");
    ASSERT_EQ(p.commands.size(), 4u);
    EXPECT_EQ(p.commands[0].line, 3);
    EXPECT_EQ(p.commands[0].source, "wait connected 2s");
    EXPECT_EQ(p.commands[1].line, 5);
    EXPECT_EQ(p.commands[2].line, 6);
    EXPECT_EQ(p.commands[3].line, 8);
    EXPECT_TRUE(std::holds_alternative<Ping>(p.commands[3].action));
    EXPECT_NE(HelpText().find("expect ping loss [OP] N%"), std::string::npos);
}

}  // namespace
