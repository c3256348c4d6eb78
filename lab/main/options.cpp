/*
 * Turns the words of the default run (everything after the program name, or after "demo") into
 * RunOptions, and supplies the usage text printed for --help. ParseRunOptions walks the words with
 * lab::CommandLine, which writes any problem with an option's value into the returned error
 * string. The first problem ends parsing, and the options filled so far come back with it, so
 * callers must check error before trusting options. The help flag is only recorded here; printing
 * RunUsage is left to the caller.
 */
#include "lab/main/options.h"

#include "lab/files/text.h"
#include "lab/main/command_line.h"

namespace mirelsim {

// The text is a string literal with static storage, so the pointer stays valid for the whole run
// and is never freed. Its option list must be kept in step with the words ParseRunOptions accepts
// below.
const char* RunUsage() {
    return "usage: mirelsim [OPTIONS]        the default run: the driver's tour of the lab\n"
           "       mirelsim demo [OPTIONS]   the same\n"
           "       mirelsim console [SCRIPT] [OPTIONS]\n"
           "                                 the configuration console (mirelsim console --help)\n"
           "       mirelsim help             this text\n"
           "\n"
           "The default run puts three networks on the air (an open network, a 40-bit WEP\n"
           "network and an ad-hoc cell), loads mirelnd and brings an adapter up with the\n"
           "default registry, scans, joins the open network and pings its access point,\n"
           "moves to the WEP network through OID_802_11_ADD_WEP and OID_802_11_SSID and\n"
           "pings with host WEP, runs a site survey through the private OIDs, reads the\n"
           "counters and the link state, halts, and sums up what the verifier and the\n"
           "controller model saw. It fails (exit status 1) when any step or check fails.\n"
           "\n"
           "Options:\n"
           "  --registry FILE     the adapter's registry, one 'Keyword = value' a line\n"
           "                      (default: IoBaseAddress = 300, InterruptNumber = 10)\n"
           "  --air FILE          the networks on the air and the card (default: the\n"
           "                      three networks above, newer firmware)\n"
           "  --polled            run the adapter polled (PollInDriver = 1)\n"
           "  --seed N            the lab's seed; the same seed repeats a run exactly\n"
           "                      (default: drawn at random and printed)\n"
           "  --out DIR           where the capture and the timeline go (default\n"
           "                      mirelsim-out, created when missing)\n"
           "  --pcap FILE         the air capture, pcap of 802.11 frames (link type 105)\n"
           "                      (default DIR/air.pcap)\n"
           "  --trace FILE        the timeline, Trace Event JSON for Perfetto or\n"
           "                      chrome://tracing (default DIR/timeline.json)\n"
           "  --indications FILE  every frame the driver indicates to the protocol (the\n"
           "                      lookahead and what MiniportTransferData fetched), pcap\n"
           "                      of Ethernet frames (link type 1)\n"
           "  --sent FILE         every frame the protocol handed to the driver, pcap of\n"
           "                      Ethernet frames (link type 1)\n"
           "  --inject FILE       802.11 frames from a pcap (link type 105), delivered at\n"
           "                      the station's receiver as if heard on the air, in order\n"
           "                      and spaced as their timestamps say, once the adapter has\n"
           "                      first connected with the registry's settings\n"
           "  --help              this text\n"
           "\n"
           "Exit status: 0 when the run passed, 1 when a step or a check failed, 2 for a\n"
           "bad command line or a bad file (nothing runs then).\n";
}

// Later occurrences of an option overwrite earlier ones, so "--seed 1 --seed 2" leaves seed 2.
// Words are read strictly in order, and nothing after the first rejected word is looked at.
ParsedRunOptions ParseRunOptions(const std::vector<std::string>& words) {
    ParsedRunOptions out;
    RunOptions& o = out.options;
    // CommandLine is given the address of out.error, so each of its Value, Flag and Seed calls
    // that fails has already written the reason there; every early return below relies on that.
    lab::CommandLine line(words, &out.error);
    while (line.Next()) {
        const std::string& word = line.word();
        // Options that take a file or folder name share one branch: file points at the RunOptions
        // field to fill, and stays null for every other word.
        std::string* file = nullptr;
        if (word == "--registry") file = &o.registry_file;
        if (word == "--air") file = &o.air_file;
        if (word == "--pcap") file = &o.pcap;
        if (word == "--trace") file = &o.trace;
        if (word == "--indications") file = &o.indications;
        if (word == "--sent") file = &o.sent;
        if (word == "--inject") file = &o.inject;
        if (word == "--out") file = &o.out_dir;
        if (file != nullptr) {
            // Only --out names a folder; the phrase chosen here goes into CommandLine's message
            // when the value is missing.
            auto v = line.Value(word == "--out" ? "a folder name" : "a file name");
            if (!v) return out;
            *file = *v;
        } else if (word == "--polled") {
            // A false Flag() means the reason is already in out.error; nothing more is added here.
            if (!line.Flag()) return out;
            o.polled = true;
        } else if (word == "--help" || word == "-h") {
            if (!line.Flag()) return out;
            o.help = true;
        } else if (word == "--seed") {
            // An empty result means the seed word was rejected and out.error says why; otherwise
            // any accepted value, including 0, is stored, so an empty seed means none was given.
            auto n = line.Seed();
            if (!n) return out;
            o.seed = *n;
        } else if (word.rfind("-", 0) == 0) {
            out.error = "unknown option '" + line.written() + "'" +
                        lab::DidYouMean(word, {"--registry", "--air", "--polled", "--seed", "--out", "--pcap", "--trace",
                                               "--indications", "--sent", "--inject", "--help"});
            return out;
        } else {
            // Subcommand names are dispatched before these words reach the parser, so any bare
            // word left here, such as a stray file name, is an error.
            out.error = "unexpected argument '" + word + "' (the default run takes options only)";
            return out;
        }
    }
    return out;
}

}  // namespace mirelsim
