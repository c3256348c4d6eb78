// What breaks an installation of the driver package: the INF must install a
// physical PC Card network adapter with the driver's service, name only
// strings and sections it defines, declare the card's 64-port window and
// level-sensitive interrupt, and write the parameters the driver cannot start
// without. Every check is proven here by an INF broken on purpose. An adapter
// installed from the INF starts on the simulated host and services its
// interrupt; without what the INF writes it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/frame/frame.h"
#include "tests/support/bench.h"
#include "tests/tools/inf_file.h"

#ifndef MIREL_INF_PATH
#error "MIREL_INF_PATH must name driver/mirelnd.inf"
#endif

namespace {

using inf::InfFile;
using inf::Lower;
using inf::Number;
using inf::Trim;

// The system's values an INF for a network adapter is read against.
constexpr const char* kNetClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";
// These are the network class characteristics bits the Characteristics value is tested against.
// Each is a single bit, so a mask test finds it.
constexpr unsigned long kNcfVirtual = 0x1;
constexpr unsigned long kNcfSoftwareEnumerated = 0x2;
constexpr unsigned long kNcfPhysical = 0x4;
constexpr unsigned long kNcfHidden = 0x8;
constexpr unsigned long kNcfNoService = 0x10;
constexpr unsigned long kNcfHasUi = 0x80;
constexpr unsigned long kNcfFilter = 0x400;
constexpr unsigned long kBusTypePcmcia = 8;         // INTERFACE_TYPE PCMCIABus
constexpr unsigned long kAssociatedService = 0x2;   // SPSVCINST_ASSOCSERVICE
constexpr unsigned long kServiceKernelDriver = 1;   // SERVICE_KERNEL_DRIVER
constexpr unsigned long kServiceDemandStart = 3;    // SERVICE_DEMAND_START
constexpr unsigned long kDriversDirectory = 12;     // %SystemRoot%\system32\drivers
constexpr unsigned long kRegSz = 0;                 // FLG_ADDREG_TYPE_SZ
constexpr unsigned long kRegDword = 0x00010001;     // FLG_ADDREG_TYPE_DWORD
constexpr unsigned long kWindowPorts = 64;          // the controller's register window

// One I/O range of an IOConfig entry: start-end, or size@min-max%align-mask.
struct IoRange {
    // The default mask 0xFFFF allows every base. fixed marks a start-end range whose only window
    // is its start.
    unsigned long low = 0, high = 0, size = 0, mask = 0xFFFF;
    bool fixed = false;
};

// Reads plain hexadecimal digits with no 0x, as the resource entries and Advanced page values are
// written. Values above 32 bits are refused.
std::optional<unsigned long> Hex(const std::string& text) {
    auto value = inf::Digits(Trim(text), 16);
    if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned long>(*value);
}

// "300-33F" gives a fixed range from 0x300 to 0x33F, 0x40 ports long. "40@100-FFFF%FFC0" gives
// 0x40 ports placed anywhere from 0x100 to 0xFFFF, at a base with no bits outside 0xFFC0. A '%'
// mask is read only after '@', and a reversed or unreadable range is refused.
std::optional<IoRange> ParseIoRange(std::string text) {
    text = Trim(text.substr(0, text.find('(')));  // decode mask and attributes are not used here
    IoRange range;
    const auto at = text.find('@');
    if (at != std::string::npos) {
        auto size = Hex(text.substr(0, at));
        if (!size) return std::nullopt;
        range.size = *size;
        text = text.substr(at + 1);
        const auto percent = text.find('%');
        if (percent != std::string::npos) {
            auto mask = Hex(text.substr(percent + 1));
            if (!mask) return std::nullopt;
            range.mask = *mask;
            text = text.substr(0, percent);
        }
    } else {
        range.fixed = true;
    }
    const auto dash = text.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto low = Hex(text.substr(0, dash));
    auto high = Hex(text.substr(dash + 1));
    if (!low || !high || *high < *low) return std::nullopt;
    range.low = *low;
    range.high = *high;
    if (range.fixed) range.size = range.high - range.low + 1;
    return range;
}

// The first ports of every window a range allows.
std::set<unsigned long> Windows(const IoRange& range) {
    // A base counts when the whole window fits below high and the base has no bits outside the
    // mask. For 40@100-FFFF%FFC0 that is every multiple of 0x40 from 0x100 to 0xFFC0, and the
    // 0xFFFF bound keeps the loop inside the I/O space.
    if (range.fixed) return {range.low};
    std::set<unsigned long> bases;
    for (unsigned long base = range.low; base + range.size - 1 <= range.high && base <= 0xFFFF; base++) {
        if ((base & ~range.mask & 0xFFFF) == 0) bases.insert(base);
    }
    return bases;
}

// One logical configuration of the card: its priority, its I/O window and
// its interrupts.
struct Configuration {
    // priority is held lowercased, and irqs hold only the entries that parsed.
    std::string name, priority;
    std::vector<IoRange> io;
    std::set<unsigned long> irqs;
    bool levelSensitive = false;
};

// The names are lowercase because ConfigPriority values are lowercased before the lookup.
const std::set<std::string> kPriorities{"desired",   "normal", "suboptimal", "disabled",     "restart",
                                        "reboot",    "poweroff", "hardreconfig", "hardwired"};

// Collects problems as text. The fault tests look for substrings of these messages, so rewording
// one may require changing the found text of the matching kFaults entry.
class Problems {
  public:
    void Add(const std::string& problem) { list_.push_back(problem); }
    void Check(bool ok, const std::string& problem) {
        if (!ok) Add(problem);
    }
    const std::vector<std::string>& List() const { return list_; }

  private:
    std::vector<std::string> list_;
};

// This is the formatting counterpart of the parsing Hex above, chosen by argument type. It writes
// 64 as 0x40 in messages.
std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Gives empty text both for a missing key and for a key with no fields, so comparisons against
// expected values simply fail.
std::string First(const std::optional<std::vector<std::string>>& fields) {
    return fields && !fields->empty() ? fields->front() : "";
}

// Follows LogConfig in [<install>.LogConfigOverride] to each named section and reads its priority,
// IOConfig ranges and IRQConfig interrupts. An unreadable entry is reported and skipped, but its
// configuration is kept, so later checks still see the rest.
std::vector<Configuration> Configurations(const InfFile& file, const std::string& install, Problems& problems) {
    std::vector<Configuration> configurations;
    const std::string override = install + ".LogConfigOverride";
    if (!file.Has(override)) {
        problems.Add("no [" + override + "]: the card's resources are not declared");
        return configurations;
    }
    // A missing LogConfig key gives an empty list, which is reported below as naming no
    // configuration.
    for (const std::string& name : file.Value(override, "LogConfig").value_or(std::vector<std::string>{})) {
        if (!file.Has(name)) {
            problems.Add("LogConfig names a missing section [" + name + "]");
            continue;
        }
        Configuration configuration;
        configuration.name = name;
        configuration.priority = Lower(First(file.Value(name, "ConfigPriority")));
        problems.Check(kPriorities.count(configuration.priority) != 0,
                       "[" + name + "]: ConfigPriority " + configuration.priority + " is not a priority");
        for (const std::string& field : file.Value(name, "IOConfig").value_or(std::vector<std::string>{})) {
            auto range = ParseIoRange(field);
            if (!range) {
                problems.Add("[" + name + "]: IOConfig " + field + " is not an I/O range");
                continue;
            }
            configuration.io.push_back(*range);
        }
        auto irq = file.Value(name, "IRQConfig").value_or(std::vector<std::string>{});
        if (!irq.empty()) {
            // Only the first field carries the trigger prefix: "L:10" sets levelSensitive and
            // leaves "10". A letter l anywhere in the prefix counts, in either case.
            const auto colon = irq[0].find(':');
            if (colon != std::string::npos) {
                configuration.levelSensitive = Lower(irq[0].substr(0, colon)).find('l') != std::string::npos;
                irq[0] = irq[0].substr(colon + 1);
            }
        }
        for (const std::string& field : irq) {
            auto number = Number(field);
            if (number) {
                configuration.irqs.insert(*number);
            } else {
                problems.Add("[" + name + "]: IRQConfig entry " + field + " is not an interrupt");
            }
        }
        configurations.push_back(configuration);
    }
    if (configurations.empty()) problems.Add("[" + override + "] names no configuration");
    return configurations;
}

// The adapter's resources: declared as the controller needs them, preferred
// where the written parameters point, and every choice of the Advanced page
// a window or interrupt a configuration allows (and the other way round).
void CheckResources(const InfFile& file, const std::string& install, Problems& problems) {
    // The written IoBaseAddress is read as hexadecimal, so "300" is 0x300, and InterruptNumber is
    // read as decimal. The Advanced page checks below read their choices the same way.
    const auto written = inf::WrittenParameters(file, install);
    std::optional<unsigned long> base, irq;
    if (auto it = written.find("iobaseaddress"); it != written.end()) base = Hex(it->second.data);
    if (auto it = written.find("interruptnumber"); it != written.end()) irq = inf::Digits(it->second.data, 10);

    const std::vector<Configuration> configurations = Configurations(file, install, problems);
    // windows and irqs gather every choice of all configurations, for comparison with what the
    // Advanced page offers.
    std::set<unsigned long> windows, irqs;
    for (const Configuration& c : configurations) {
        problems.Check(c.io.size() == 1, "[" + c.name + "]: the card needs one I/O range");
        for (const IoRange& range : c.io) {
            problems.Check(range.size == kWindowPorts,
                           "[" + c.name + "]: the I/O range is " + Hex(range.size) + " ports, not the 64 ports of the window");
            const auto bases = Windows(range);
            problems.Check(!bases.empty(), "[" + c.name + "]: the I/O range holds no window");
            windows.insert(bases.begin(), bases.end());
        }
        problems.Check(!c.irqs.empty(), "[" + c.name + "]: no interrupt");
        problems.Check(c.levelSensitive,
                       "[" + c.name + "]: the interrupt is not level-triggered (L:), but the driver connects it level-sensitive");
        irqs.insert(c.irqs.begin(), c.irqs.end());
    }
    if (!configurations.empty()) {
        // The best priority is tried first: its window and interrupt are the
        // ones the written parameters name, and nothing else.
        const auto desired = std::find_if(configurations.begin(), configurations.end(),
                                          [](const Configuration& c) { return c.priority == "desired"; });
        // When no configuration is desired, the first one listed is taken as preferred.
        const Configuration& preferred = desired != configurations.end() ? *desired : configurations.front();
        // The preferred configuration must be a fixed range starting at the written base. A
        // movable range never matches, even if it includes that base.
        const bool windowMatches = preferred.io.size() == 1 && preferred.io[0].fixed && base && preferred.io[0].low == *base;
        problems.Check(windowMatches, "the preferred configuration [" + preferred.name +
                                          "] is not the one window the written IoBaseAddress names");
        problems.Check(irq && preferred.irqs == std::set<unsigned long>{*irq},
                       "the preferred configuration [" + preferred.name +
                           "] is not the one interrupt the written InterruptNumber names");
    }

    // The Advanced page.
    std::map<std::string, std::string> page;
    std::set<unsigned long> offeredIrqs;
    for (const auto& line : inf::RegistryLines(file, install)) {
        // Only HKR lines with all five fields count: root, subkey, value name, flags, data.
        if (line.fields.size() < 5 || Lower(line.fields[0]) != "hkr") continue;
        const std::string key = Lower(line.fields[1]);
        // Under Ndi\params\IoBaseAddress, the value names min, max and step map to their data.
        if (key == "ndi\\params\\iobaseaddress") page[Lower(line.fields[2])] = line.fields[4];
        // Each value name under InterruptNumber\enum is one offered interrupt, read as decimal.
        if (key == "ndi\\params\\interruptnumber\\enum") {
            if (auto n = inf::Digits(line.fields[2], 10)) offeredIrqs.insert(static_cast<unsigned long>(*n));
        }
    }
    // page[] gives an empty string for an absent name, which Hex refuses. Only a missing step
    // falls back to 1.
    const auto low = Hex(page["min"]), high = Hex(page["max"]), step = Hex(page["step"].empty() ? "1" : page["step"]);
    if (!low || !high || !step || *step == 0) {
        problems.Add("the Advanced page's IoBaseAddress has no hexadecimal min, max and step");
    } else if (*high > 0xFFFF) {
        problems.Add("the Advanced page's IoBaseAddress reaches beyond the 64K I/O ports");
    } else {
        std::set<unsigned long> offered;
        // With min 100, max FFC0 and step 40, the page offers 0x100, 0x140 and so on up to 0xFFC0.
        // This set must equal the union of every configuration's windows, no more and no fewer.
        for (unsigned long b = *low; b <= *high; b += *step) offered.insert(b);
        problems.Check(offered == windows, "the Advanced page's IoBaseAddress choices (" + Hex(*low) + " to " +
                                               Hex(*high) + " by " + Hex(*step) +
                                               ") are not the windows the configurations allow");
    }
    problems.Check(offeredIrqs == irqs,
                   "the Advanced page's InterruptNumber choices are not the interrupts the configurations allow");
}

// Everything an installation needs from the INF.
std::vector<std::string> InstallProblems(const InfFile& file) {
    Problems problems;
    // Undefined strings are added first, so they are reported even when the structural checks stop
    // early.
    for (const std::string& undefined : file.UndefinedStrings()) problems.Add("undefined string " + undefined);

    // Signature and Class are compared after substitution and with case; only ClassGUID is
    // lowercased first.
    problems.Check(First(file.Value("Version", "Signature")) == "$Windows NT$", "Signature is not $Windows NT$");
    problems.Check(First(file.Value("Version", "Class")) == "Net", "Class is not Net");
    problems.Check(Lower(First(file.Value("Version", "ClassGUID"))) == kNetClassGuid,
                   "ClassGUID is not the network adapter class");

    const auto sections = inf::InstallSections(file);
    // Everything below needs exactly one install section, so the list is returned as it stands.
    if (sections.size() != 1) {
        problems.Add("the models lead to " + std::to_string(sections.size()) + " install sections, not one");
        return problems.List();
    }
    const std::string install = sections.begin()->first;
    problems.Check(file.Has(install), "the models name a missing install section [" + install + "]");
    problems.Check(!sections.begin()->second.empty(), "the model has no hardware identifier");
    for (const std::string& id : sections.begin()->second) {
        // PCMCIA\MANUFACTURER-PRODUCT-CRC, the CRC in four hexadecimal digits.
        const auto slash = id.find('\\');
        const std::string enumerator = id.substr(0, slash);
        problems.Check(Lower(enumerator) == "pcmcia", "hardware identifier " + id + ": enumerator " + enumerator +
                                                          " is not PCMCIA, which enumerates the card");
        const std::string rest = slash == std::string::npos ? "" : id.substr(slash + 1);
        const auto dash = rest.rfind('-');
        // For PCMCIA\MAKER-CARD-1A2B, the rest is MAKER-CARD-1A2B: something comes before the last
        // dash, exactly four hexadecimal digits follow it, and there is no space or second
        // backslash. PCMCIA\MAKER-CARD fails because CARD is not hexadecimal.
        const bool shaped = dash != std::string::npos && dash > 0 && rest.size() - dash - 1 == 4 &&
                            Hex(rest.substr(dash + 1)).has_value() && rest.find_first_of(" \\") == std::string::npos;
        problems.Check(shaped, "hardware identifier " + id + " is not PCMCIA\\MANUFACTURER-PRODUCT-CRC");
        problems.Check(id.size() <= 255, "hardware identifier " + id + " is longer than drvupdate takes");
    }

    // Number gives an empty optional for unreadable text, which compares unequal to 8.
    problems.Check(Number(First(file.Value(install, "BusType"))) == kBusTypePcmcia, "BusType is not PCMCIA (8)");
    const auto characteristics = Number(First(file.Value(install, "Characteristics")));
    if (!characteristics) {
        problems.Add("Characteristics is not a number");
    } else {
        // 0x84 sets NCF_PHYSICAL and NCF_HAS_UI and none of the forbidden bits, so every check
        // passes. 0x85 adds NCF_VIRTUAL and 0x04 drops NCF_HAS_UI.
        const unsigned long c = *characteristics;
        const std::string shown = "Characteristics " + Hex(c);
        problems.Check((c & kNcfPhysical) != 0, shown + " lacks NCF_PHYSICAL: the card is a physical adapter");
        const std::pair<unsigned long, const char*> forbidden[] = {{kNcfVirtual, "NCF_VIRTUAL"},
                                                                   {kNcfSoftwareEnumerated, "NCF_SOFTWARE_ENUMERATED"},
                                                                   {kNcfHidden, "NCF_HIDDEN"},
                                                                   {kNcfNoService, "NCF_NO_SERVICE"},
                                                                   {kNcfFilter, "NCF_FILTER"}};
        for (const auto& [flag, name] : forbidden) {
            problems.Check((c & flag) == 0, shown + " sets " + name);
        }
        problems.Check((c & kNcfHasUi) != 0, shown + " lacks NCF_HAS_UI: the Advanced page would not be shown");
    }

    std::vector<std::string> missing;
    // missing receives each AddReg section that is named but absent, once per naming.
    const auto registry = inf::RegistryLines(file, install, &missing);
    for (const std::string& section : missing) problems.Add("AddReg names a missing section [" + section + "]");

    // The service: a kernel driver from mirelnd.sys, started on demand when
    // the card is there, as the adapter's function driver.
    const auto service = file.Value(install + ".Services", "AddService").value_or(std::vector<std::string>{});
    if (service.size() < 3) {
        problems.Add("no AddService in [" + install + ".Services]");
    } else {
        problems.Check(service[0] == "mirelnd", "the service is " + service[0] + ", not mirelnd");
        // Unreadable flags count as 0 and so fail the check.
        problems.Check((Number(service[1]).value_or(0) & kAssociatedService) != 0,
                       "AddService without SPSVCINST_ASSOCSERVICE: the service is not the adapter's function driver");
        const std::string s = service[2];
        problems.Check(file.Has(s), "AddService names a missing section [" + s + "]");
        problems.Check(Number(First(file.Value(s, "ServiceType"))) == kServiceKernelDriver, "ServiceType is not a kernel driver (1)");
        problems.Check(Number(First(file.Value(s, "StartType"))) == kServiceDemandStart,
                       "StartType " + First(file.Value(s, "StartType")) + " is not on demand (3): the driver would not be started for the card");
        const auto error = Number(First(file.Value(s, "ErrorControl")));
        problems.Check(error == 0ul || error == 1ul, "ErrorControl is not ignore (0) or normal (1)");
        // %12% survives substitution because Substitute keeps tokens that [Strings] does not
        // define, so the path is compared as written.
        problems.Check(Lower(First(file.Value(s, "ServiceBinary"))) == "%12%\\mirelnd.sys",
                       "ServiceBinary is not %12%\\mirelnd.sys");
    }

    // How NDIS finds the driver and binds it.
    std::map<std::string, std::string> ndi;
    // Keys join subkey and value name with a backslash and are lowercased, so a line with an empty
    // subkey becomes "\name". A later line for the same value replaces the earlier one.
    for (const auto& line : registry) {
        if (line.fields.size() >= 5 && Lower(line.fields[0]) == "hkr") {
            ndi[Lower(line.fields[1] + "\\" + line.fields[2])] = line.fields[4];
        }
    }
    // operator[] yields an empty string for an absent entry, which fails these checks without a
    // separate presence test.
    problems.Check(ndi["ndi\\service"] == "mirelnd", "Ndi\\Service is not mirelnd");
    problems.Check(ndi["ndi\\interfaces\\upperrange"] == "ndis5", "Ndi\\Interfaces\\UpperRange is not ndis5");
    problems.Check(ndi["ndi\\interfaces\\lowerrange"] == "ethernet",
                   "Ndi\\Interfaces\\LowerRange is not ethernet, the medium the driver presents");

    // The driver file: copied into the drivers directory from the source disk.
    bool copied = false;
    // Each CopyFiles section that holds mirelnd.sys must be sent to directory 12 by the
    // DestinationDirs line keyed with that section's name.
    for (const auto& line : file.Section(install)) {
        if (Lower(line.key) != "copyfiles") continue;
        for (const std::string& section : line.fields) {
            if (!file.Has(section)) {
                problems.Add("CopyFiles names a missing section [" + section + "]");
                continue;
            }
            for (const auto& entry : file.Section(section)) {
                if (entry.fields.empty() || Lower(entry.fields[0]) != "mirelnd.sys") continue;
                copied = true;
                problems.Check(Number(First(file.Value("DestinationDirs", section))) == kDriversDirectory,
                               "DestinationDirs does not send [" + section + "] to the drivers directory (12)");
            }
        }
    }
    problems.Check(copied, "mirelnd.sys is not copied");
    // The first field of the file's [SourceDisksFiles] line is a disk id, which must also be a key
    // in [SourceDisksNames].
    const std::string disk = First(file.Value("SourceDisksFiles", "mirelnd.sys"));
    problems.Check(!disk.empty() && file.Value("SourceDisksNames", disk).has_value(),
                   "mirelnd.sys is on no source disk that [SourceDisksNames] lists");

    // What the driver cannot start without is written, as text.
    const auto written = inf::WrittenParameters(file, install);
    // RegistryKeywords is the driver's own keyword table, so marking another keyword Required in
    // the driver makes this check demand it from the INF.
    for (const REGISTRY_KEYWORD& keyword : RegistryKeywords) {
        if (!keyword.Required) continue;
        auto it = written.find(Lower(keyword.Text));
        if (it == written.end()) {
            problems.Add(std::string(keyword.Text) + " is not written into the adapter's parameters");
            continue;
        }
        // Flags 0 mean text and 0x00010001 a DWORD. Any other flags fail, including the ~0ul that
        // WrittenParameters gives for unreadable flags.
        problems.Check(it->second.flags == kRegSz || it->second.flags == kRegDword,
                       std::string(keyword.Text) + " is written neither as text nor as a number");
    }
    for (const auto& [name, value] : written) {
        // The Advanced page's default is the value the install wrote.
        const std::string page = "ndi\\params\\" + name + "\\default";
        // The count test keeps an absent default from being compared as empty text. The data
        // comparison then ignores case.
        problems.Check(ndi.count(page) != 0 && Lower(ndi[page]) == Lower(value.data),
                       "the Advanced page's default for " + name + " is not the written " + value.data);
    }
    // The resource checks run last and add to the same list.
    CheckResources(file, install, problems);
    return problems.List();
}

// Puts each problem on its own indented line for the failure message.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "  " + line + "\n";
    return text;
}

TEST(InfInstallTest, ThePackagesInfHasNothingThatBreaksAnInstallation) {
    const auto problems = InstallProblems(InfFile::Load(MIREL_INF_PATH));
    EXPECT_TRUE(problems.empty()) << Join(problems);
}

// One fault put into the INF, and the problem it must be found as.
struct Fault {
    // name becomes the test name, and to replaces from. An empty to deletes a whole line together
    // with its newline. found is the substring a reported problem must contain.
    const char* name;
    const char* from;  // occurs exactly once in the INF
    const char* to;
    const char* found;
};

// Each entry changes one spot in the package's INF and names the problem that change must cause,
// so each check is shown to be able to fail.
const Fault kFaults[] = {
    {"VirtualAdapter", "Characteristics = 0x84", "Characteristics = 0x85", "sets NCF_VIRTUAL"},
    {"NotPhysical", "Characteristics = 0x84", "Characteristics = 0x82", "lacks NCF_PHYSICAL"},
    {"HiddenAdapter", "Characteristics = 0x84", "Characteristics = 0x8C", "sets NCF_HIDDEN"},
    {"NoAdvancedPage", "Characteristics = 0x84", "Characteristics = 0x04", "lacks NCF_HAS_UI"},
    {"ServiceDisabled", "StartType      = 3", "StartType      = 4", "StartType 4 is not on demand"},
    {"ServiceStartedAtBoot", "StartType      = 3", "StartType      = 0", "StartType 0 is not on demand"},
    {"NotTheFunctionDriver", "AddService = mirelnd, 2,", "AddService = mirelnd, 0,", "SPSVCINST_ASSOCSERVICE"},
    {"UndefinedDeviceDescription", "%Mirel.DeviceDesc% = Mirel.ndi", "%Mirel.DevDesc% = Mirel.ndi",
     "undefined string %Mirel.DevDesc%"},
    {"UndefinedManufacturerName", "%Manufacturer% = Mirel", "%Maker% = Mirel", "undefined string %Maker%"},
    {"UndefinedStringInAParameter", "%APDensity%", "%APDensty%", "undefined string %APDensty%"},
    {"WrongEnumerator", "PCMCIA\\MIREL-WLAN11B-7D37", "PCI\\MIREL-WLAN11B-7D37", "enumerator PCI is not PCMCIA"},
    {"EnumeratorMisspelt", "PCMCIA\\MIREL-WLAN11B-7D37", "PCMICA\\MIREL-WLAN11B-7D37", "enumerator PCMICA"},
    {"NoCardChecksum", "PCMCIA\\MIREL-WLAN11B-7D37", "PCMCIA\\MIREL-WLAN11B", "MANUFACTURER-PRODUCT-CRC"},
    {"WrongBus", "BusType         = 8", "BusType         = 5", "BusType is not PCMCIA"},
    {"WrongClass", "Class       = Net", "Class       = NetTrans", "Class is not Net"},
    {"WrongLowerBinding", "LowerRange, 0, \"ethernet\"", "LowerRange, 0, \"wan\"", "LowerRange is not ethernet"},
    {"MissingAddRegSection", "AddReg          = Mirel.ndi.reg, Mirel.params.reg",
     "AddReg          = Mirel.ndi.reg, Mirel.param.reg", "missing section [Mirel.param.reg]"},
    {"DriverCopiedElsewhere", "Mirel.CopyFiles = 12", "Mirel.CopyFiles = 11", "drivers directory"},
    {"NoIoBaseAddressWritten", "HKR, ,               IoBaseAddress,   0, \"300\"\n", "",
     "IoBaseAddress is not written"},
    {"PageDefaultDiffersFromTheWrittenValue", "HKR, Ndi\\params\\IoBaseAddress,        default,   0, \"300\"",
     "HKR, Ndi\\params\\IoBaseAddress,        default,   0, \"340\"", "default for iobaseaddress"},
    {"ResourcesNotDeclared", "[Mirel.ndi.LogConfigOverride]", "[Mirel.ndi.LogConfigOverrides]",
     "the card's resources are not declared"},
    {"MissingConfiguration", "LogConfig = Mirel.LogConfig.Usual,", "LogConfig = Mirel.LogConfig.Usal,",
     "missing section [Mirel.LogConfig.Usal]"},
    {"BadPriority", "ConfigPriority = DESIRED", "ConfigPriority = DESIRABLE", "is not a priority"},
    {"WindowTooSmall", "IOConfig       = 300-33F", "IOConfig       = 300-31F", "not the 64 ports"},
    {"RangeWindowTooSmall", "40@100-FFFF%FFC0", "20@100-FFFF%FFE0", "not the 64 ports"},
    {"PreferredWindowElsewhere", "IOConfig       = 300-33F", "IOConfig       = 340-37F",
     "not the one window the written IoBaseAddress"},
    {"PreferredInterruptElsewhere", "IRQConfig      = L:10", "IRQConfig      = L:11",
     "not the one interrupt the written InterruptNumber"},
    {"EdgeTriggeredInterrupt", "IRQConfig      = L:10", "IRQConfig      = 10", "not level-triggered"},
    {"PageOffersUnalignedWindows", "step,      0, \"40\"", "step,      0, \"10\"", "IoBaseAddress choices"},
    {"PageMissesAnInterrupt", "HKR, Ndi\\params\\InterruptNumber\\enum, \"12\",      0, \"12\"\n", "",
     "InterruptNumber choices"},
};

// Lets gtest show the fault's name instead of its raw bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class InfFaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(InfFaultTest, IsFound) {
    const Fault& fault = GetParam();
    std::string text = InfFile::Read(MIREL_INF_PATH);
    const auto at = text.find(fault.from);
    // Together with the next assert, this keeps the edit from landing nowhere or in an unintended
    // place when the INF text changes.
    ASSERT_NE(at, std::string::npos) << "the INF no longer holds: " << fault.from;
    ASSERT_EQ(text.find(fault.from, at + 1), std::string::npos) << "the INF holds more than one: " << fault.from;
    text.replace(at, std::string(fault.from).size(), fault.to);
    const auto problems = InstallProblems(InfFile::Parse(text));
    // Any problem containing found passes the test; other problems caused by the same edit are
    // ignored.
    const bool found = std::any_of(problems.begin(), problems.end(),
                                   [&](const std::string& p) { return p.find(fault.found) != std::string::npos; });
    EXPECT_TRUE(found) << "no problem mentions \"" << fault.found << "\"; found:\n" << Join(problems);
}

INSTANTIATE_TEST_SUITE_P(BrokenInf, InfFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// The adapter's parameters as an install from `file` leaves them.
host::Registry InstalledParameters(const InfFile& file) {
    host::Registry registry;
    const auto sections = inf::InstallSections(file);
    if (sections.size() != 1) {
        ADD_FAILURE() << "the INF has " << sections.size() << " install sections";
        return registry;
    }
    for (const auto& [name, value] : inf::WrittenParameters(file, sections.begin()->first)) {
        if (value.flags == kRegSz) {
            registry.SetText(name, value.data);
        } else if (value.flags == kRegDword && Number(value.data)) {
            registry.SetNumber(name, static_cast<std::uint32_t>(*Number(value.data)));
        } else {
            ADD_FAILURE() << name << " is written with flags " << Hex(value.flags);
        }
    }
    return registry;
}

// An adapter installed from the INF on the bench: the card sits in the
// controller's usual window with its usual interrupt, an access point is on
// the air, and the registry holds only what the install wrote.
class InstalledAdapterTest : public mirel_test::World {
  protected:
    // The registry is assigned before Start, which is called last. An access point is added so
    // there is something to connect to.
    NDIS_STATUS StartFrom(const std::string& infText) {
        registry_ = InstalledParameters(InfFile::Parse(infText));
        AddPeer(air::PeerConfig{});
        return Start();
    }
    // Whether NDIS is told of the connection, which needs the controller's
    // interrupts to reach the driver.
    bool Connects() {
        // Runs the simulated host until MediaConnected is true or the 5'000'000 limit given to
        // RunUntil passes.
        return host_->RunUntil([&] { return MediaConnected(); }, 5'000'000);
    }
};

// The port window must start at kPortBase and be 64 ports long, and the interrupt must be kIrq.
// This ties the INF's written values to the card the bench simulates.
TEST_F(InstalledAdapterTest, StartsAndConnectsWithWhatTheInfWrites) {
    ASSERT_EQ(StartFrom(InfFile::Read(MIREL_INF_PATH)), NDIS_STATUS_SUCCESS);
    const auto ports = host_->PortRanges(adapter_);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].initial_port, mirel_test::kPortBase);
    EXPECT_EQ(ports[0].ports, kWindowPorts);
    ASSERT_TRUE(host_->Interrupt(adapter_).has_value());
    EXPECT_EQ(host_->Interrupt(adapter_)->vector, mirel_test::kIrq);
    EXPECT_TRUE(Connects()) << "the adapter never reported the connection";
}

// A parameter the install writes, and what becomes of the adapter without it.
struct WithoutParameter {
    // name labels the test. line is the INF line erased, start is the status Start must return,
    // and connects says whether the connection must still be reported.
    const char* name;
    const char* line;  // the INF line that writes it
    NDIS_STATUS start;
    bool connects;
};

void PrintTo(const WithoutParameter& parameter, std::ostream* out) { *out << "without " << parameter.name; }

class InstalledWithoutTest : public InstalledAdapterTest, public ::testing::WithParamInterface<WithoutParameter> {};

TEST_P(InstalledWithoutTest, AdapterDoesNotWork) {
    std::string text = InfFile::Read(MIREL_INF_PATH);
    // Only the first occurrence is erased, and unlike the fault tests, a repeated line is not
    // checked for.
    const auto at = text.find(GetParam().line);
    ASSERT_NE(at, std::string::npos) << "the INF no longer holds: " << GetParam().line;
    text.erase(at, std::string(GetParam().line).size());
    const NDIS_STATUS status = StartFrom(text);
    EXPECT_EQ(status, GetParam().start);
    // Connects is asked only after a successful start, so a failed start is judged by its status
    // alone.
    if (status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(Connects(), GetParam().connects);
    }
}

// Test names come from each case's name. Each line to erase ends in its newline, so the whole INF
// line goes.
INSTANTIATE_TEST_SUITE_P(
    Inf, InstalledWithoutTest,
    ::testing::Values(
        // The driver refuses to start without its window.
        WithoutParameter{"IoBaseAddress", "HKR, ,               IoBaseAddress,   0, \"300\"\n", NDIS_STATUS_FAILURE, false},
        // It starts on interrupt 0 and never hears the controller.
        WithoutParameter{"InterruptNumber", "HKR, ,               InterruptNumber, 0, \"10\"\n", NDIS_STATUS_SUCCESS,
                         false}),
    [](const ::testing::TestParamInfo<WithoutParameter>& info) { return std::string(info.param.name); });

}  // namespace
