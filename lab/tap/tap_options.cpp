/*
 * Parses the words after `mirelsim tap` into TapOptions and holds the text that --help prints. The
 * parser walks the words with lab::CommandLine, which is given out.error to write into. It returns
 * at the first bad word with out.error set and the options only partly filled, so the caller must
 * check error before using them.
 */
#include "lab/tap/tap_options.h"

#include <optional>

#include "lab/files/text.h"
#include "lab/main/command_line.h"
#include "lab/tap/tap_device.h"

namespace mirelsim {

// The options named here, the ones the parser recognises and the list handed to DidYouMean
// describe the same set and have to change together.
const char* TapUsage() {
    return "usage: mirelsim tap [OPTIONS]\n"
           "\n"
           "Attaches the driver's adapter to a Linux TAP interface: the kernel's own IP\n"
           "stack sends through MiniportSendPackets and receives what the driver indicates,\n"
           "and the access point on the air answers (ARP, ICMP echo, IP fragments both\n"
           "ways). Brings the adapter up, joins a network of the air through the OIDs the\n"
           "wireless service uses, gives the interface the station's address, and then\n"
           "bridges, with virtual time following the wall clock, until SIGINT (Ctrl-C) or\n"
           "SIGTERM: then it halts the adapter and sums up the frames each way and the\n"
           "verifier's verdict.\n"
           "\n"
           "Creating the interface needs CAP_NET_ADMIN: run it as root, or inside a network\n"
           "namespace of your own, for example\n"
           "  ip netns add mirel && ip netns exec mirel mirelsim tap\n"
           "and, in another shell,\n"
           "  ip -n mirel addr add 192.168.77.2/24 dev mirel0 && ip -n mirel link set mirel0 up\n"
           "  ip netns exec mirel ping 192.168.77.1\n"
           "\n"
           "Options:\n"
           "  --name NAME       the TAP interface (default mirel0); an existing persistent\n"
           "                    TAP interface of that name is used as it is\n"
           "  --air FILE        the networks on the air and the card (default: an open\n"
           "                    network, a 40-bit WEP network and an ad-hoc cell)\n"
           "  --registry FILE   the adapter's registry, one 'Keyword = value' a line\n"
           "                    (default: IoBaseAddress = 300, InterruptNumber = 10)\n"
           "  --network NAME    the network of the air file to join, by its section name\n"
           "                    (default: the first open infrastructure network)\n"
           "  --polled          run the adapter polled (PollInDriver = 1)\n"
           "  --pcap FILE       write every frame on the air, pcap of 802.11 frames (link\n"
           "                    type 105) (default: none)\n"
           "  --trace FILE      write the timeline, Trace Event JSON (default: none)\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 when the run stopped clean (no rule of the verifier broken, no\n"
           "controller protocol error, nothing left after MiniportHalt), 1 when it did not\n"
           "or the adapter could not be brought up or joined, 2 for a bad command line, a\n"
           "bad file, or a TAP interface that cannot be created (nothing runs then).\n";
}

ParsedTapOptions ParseTapOptions(const std::vector<std::string>& words) {
    ParsedTapOptions out;
    TapOptions& o = out.options;
    lab::CommandLine line(words, &out.error);
    while (line.Next()) {
        const std::string& word = line.word();
        // An option that takes a value points text at its field and sets what, the noun used when
        // the value is missing; the ifs are separate, but at most one of them matches a word.
        std::string* text = nullptr;
        const char* what = "a file name";
        if (word == "--name") text = &o.name, what = "an interface name";
        if (word == "--air") text = &o.air_file;
        if (word == "--registry") text = &o.registry_file;
        if (word == "--network") text = &o.network, what = "a network name";
        if (word == "--pcap") text = &o.pcap;
        if (word == "--trace") text = &o.trace;
        if (text != nullptr) {
            auto v = line.Value(what);
            // Returns at once when no value came; CommandLine was constructed with out.error.
            if (!v) return out;
            *text = *v;
            // The name is checked here, so a bad --name is a command-line error (TapCommand exits
            // with 2) rather than a failure of Open later.
            if (text == &o.name) {
                if (std::string bad = lab::tap::CheckInterfaceName(*v); !bad.empty()) {
                    out.error = "option --name: " + bad;
                    return out;
                }
            }
        } else if (word == "--polled") {
            if (!line.Flag()) return out;
            o.polled = true;
        } else if (word == "--help" || word == "-h") {
            if (!line.Flag()) return out;
            o.help = true;
        } else if (word.rfind("-", 0) == 0) {
            // The message shows the word as it was written and appends DidYouMean's suggestion
            // taken from the full option list.
            out.error = "unknown option '" + line.written() + "' for tap" +
                        lab::DidYouMean(word, {"--name", "--air", "--registry", "--network", "--polled", "--pcap",
                                               "--trace", "--help"});
            return out;
        } else {
            // Any word without a leading dash, an empty one included, is rejected, because tap has
            // no positional arguments.
            out.error = "unexpected argument '" + word + "' (tap takes options only)";
            return out;
        }
    }
    return out;
}

}  // namespace mirelsim
