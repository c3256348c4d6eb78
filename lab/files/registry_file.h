// The registry file: the adapter's registry parameters as a text file, one
// keyword a line, read into the host::Registry the host hands the driver.
//
//   # the lab's adapter
//   IoBaseAddress  = 300              # hex, as the registry stores it
//   InterruptNumber = 10
//   ESSID          = "mirel-open"
//   NetworkAddress = 02:11:22:33:44:55
//
// Rules:
// - `Keyword = value`, one a line. Blank lines are skipped; `#` starts a
//   comment that runs to the end of the line, except inside double quotes.
// - Keywords are the 25 the driver reads, plus `NetworkAddress`; they match
//   without regard to letter case, as the registry matches them, and each may
//   be given once.
// - The value is typed by its keyword, as the driver asks NDIS for it:
//     integer keywords  decimal digits (0 .. 4294967295);
//     IoBaseAddress     hexadecimal digits, an optional 0x in front
//                       (`300` is port 0x300, as the registry stores it);
//     string keywords   any text (ESSID, StationName, DefaultKeys,
//                       VendorDesc); double quotes are optional and needed
//                       for leading or trailing spaces, `#` or an empty text;
//                       inside quotes \" and \\ stand for " and \ ;
//     NetworkAddress    six bytes: 02:11:22:33:44:55, 02-11-22-33-44-55 or
//                       021122334455.
//   Any value may be quoted. Control characters are refused.
// - Nothing checks a value against the range the driver expects: the lab
//   hands the driver whatever the file says (a 40-character ESSID, a
//   DefaultKeys text with a bad digit), as a registry would.
// - Every bad line is reported, with its number, and one bad line means no
//   registry: "line 7: unknown keyword 'ESSD' (did you mean 'ESSID'?)",
//   "line 3: 'Channel' takes a decimal integer, got '1x'".
//
// The registry built stores every value as text (the form an INF writes):
// integers in decimal, IoBaseAddress in hexadecimal digits, NetworkAddress as
// the 12 hexadecimal digits the host's NdisReadNetworkAddress expects.
//
// The writer prints a registry in the same format (the registry a run used):
// the known keywords in the order the driver reads them, then, as comments,
// values the driver never reads or that the format cannot show.
#ifndef MIREL_LAB_FILES_REGISTRY_FILE_H
#define MIREL_LAB_FILES_REGISTRY_FILE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry.h"

namespace lab {

enum class KeywordType { kInteger, kHexInteger, kString, kNetworkAddress };

struct RegistryKeyword {
    const char* name;
    KeywordType type;
};

// The keywords in the order the driver reads them (NetworkAddress between
// PollInDriver and IVCount, where the driver reads the address).
const std::vector<RegistryKeyword>& RegistryKeywords();
const RegistryKeyword* FindRegistryKeyword(std::string_view name);

struct RegistryParse {
    std::optional<host::Registry> registry;  // only when there is no error
    std::vector<std::string> errors;
    bool ok() const { return registry.has_value(); }
};

RegistryParse ParseRegistryFile(std::string_view text);
std::string WriteRegistryFile(const host::Registry& registry);

// The registry of the default run, as a file: the resources an installation
// writes (IoBaseAddress 300, InterruptNumber 10) and nothing else, so that
// every other keyword takes the driver's own default.
std::string DefaultRegistryText();

}  // namespace lab

#endif  // MIREL_LAB_FILES_REGISTRY_FILE_H
