// The command line of `mirelsim tap`: what may be given, and its usage text.
//
//   --name NAME       the TAP interface (default mirel0)
//   --air FILE        the networks on the air and the card (lab/files/air_file.h)
//   --registry FILE   the adapter's registry (lab/files/registry_file.h)
//   --network NAME    the network of the air to join (default: the first open
//                     infrastructure network)
//   --polled          PollInDriver = 1: the adapter runs polled
//   --pcap FILE       the air capture (none by default)
//   --trace FILE      the timeline (none by default)
//   --help            the usage text
// Each option with a value takes it as the next word or after '='.
#ifndef MIREL_LAB_TAP_TAP_OPTIONS_H
#define MIREL_LAB_TAP_TAP_OPTIONS_H

#include <string>
#include <vector>

namespace mirelsim {

struct TapOptions {
    std::string name = "mirel0";
    std::string air_file;       // "" : the default air
    std::string registry_file;  // "" : the default registry
    std::string network;        // "" : the first open infrastructure network
    bool polled = false;
    std::string pcap;   // "" : no capture
    std::string trace;  // "" : no timeline
    bool help = false;
};

struct ParsedTapOptions {
    TapOptions options;
    std::string error;  // "" when the words were good
};

ParsedTapOptions ParseTapOptions(const std::vector<std::string>& words);
const char* TapUsage();

}  // namespace mirelsim

#endif  // MIREL_LAB_TAP_TAP_OPTIONS_H
