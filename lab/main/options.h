// The command line of mirelsim's default run (`mirelsim [OPTIONS]`, also
// `mirelsim demo [OPTIONS]`): what may be given, and its usage text.
//
//   --registry FILE     the adapter's registry (lab/files/registry_file.h)
//   --air FILE          the networks on the air and the card (lab/files/air_file.h)
//   --polled            PollInDriver = 1: the adapter runs polled
//   --seed N            the lab's seed (0 .. 2^64-1): the same seed, the same run
//   --out DIR           where the default files go (default mirelsim-out)
//   --pcap FILE         the air capture (default DIR/air.pcap)
//   --trace FILE        the timeline (default DIR/timeline.json)
//   --indications FILE  every frame the driver indicates, as Ethernet frames
//   --sent FILE         every frame the protocol sent, as Ethernet frames
//   --inject FILE       802.11 frames to deliver at the station's receiver
//   --help              the usage text
// Each option with a value takes it as the next word or after '=' (--seed=7).
#ifndef MIREL_LAB_MAIN_OPTIONS_H
#define MIREL_LAB_MAIN_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirelsim {

struct RunOptions {
    std::string registry_file;  // "" : the default registry
    std::string air_file;       // "" : the default air
    bool polled = false;
    std::optional<std::uint64_t> seed;  // none: drawn at random and printed
    std::string out_dir = "mirelsim-out";
    std::string pcap;         // "" : out_dir/air.pcap
    std::string trace;        // "" : out_dir/timeline.json
    std::string indications;  // "" : not written
    std::string sent;         // "" : not written
    std::string inject;       // "" : nothing injected
    bool help = false;
};

struct ParsedRunOptions {
    RunOptions options;
    std::string error;  // "" when the words were good
};

ParsedRunOptions ParseRunOptions(const std::vector<std::string>& words);
const char* RunUsage();

}  // namespace mirelsim

#endif  // MIREL_LAB_MAIN_OPTIONS_H
