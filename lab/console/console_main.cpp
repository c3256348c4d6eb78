/*
 * Runs the console subcommand. The option words become ConsoleOptions, then the air and the
 * registry are loaded into SessionOptions, from named files, from files beside the script or from
 * the defaults. A script is parsed whole before the session starts, so a bad script runs nothing;
 * standard input is parsed and executed a line at a time. The air's network names go to the parser
 * so it can refuse unknown ones. After Start succeeds or fails, Finish is always called, and the
 * exit status combines the first failure with Finish's result.
 */
#include "lab/console/console_main.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "lab/console/command.h"
#include "lab/console/session.h"
#include "lab/files/air_file.h"
#include "lab/files/registry_file.h"
#include "lab/files/text.h"
#include "lab/main/command_line.h"

namespace lab::console {

namespace {

std::optional<std::string> ReadText(const std::string& path) {
    // Binary mode keeps the bytes as written, carriage returns included; nullopt only when the
    // file cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file beside the script with its stem and `extension`, when it exists.
std::string Beside(const std::string& script, const char* extension) {
    // Standard input has no script, so nothing lies beside it.
    if (script.empty()) return "";
    std::filesystem::path p(script);
    // "dir/x.mirel" becomes "dir/x.air"; the error_code overload makes a missing or unreadable
    // path yield "" rather than throw.
    p.replace_extension(extension);
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) ? p.string() : "";
}

// Reads the air and the registry into `session`; every problem goes to `err`.
bool LoadFiles(const ConsoleOptions& o, SessionOptions* session, std::FILE* err) {
    bool good = true;
    // Records the problem and goes on, so every bad file is reported in one run rather than only
    // the first.
    auto complain = [&](const std::string& file, const std::vector<std::string>& errors) {
        for (const std::string& e : errors) std::fprintf(err, "mirelsim console: %s: %s\n", file.c_str(), e.c_str());
        good = false;
    };
    // An explicit --air wins, then X.air beside the script. With neither, DefaultAir stays. An
    // unreadable or invalid file also leaves DefaultAir, but the run is refused.
    std::string air_file = o.air_file.empty() ? Beside(o.script, ".air") : o.air_file;
    session->air = DefaultAir();
    if (!air_file.empty()) {
        session->air_source = air_file;
        if (auto text = ReadText(air_file)) {
            AirParse air = ParseAirFile(*text);
            if (air.ok()) {
                session->air = *air.air;
            } else {
                complain(air_file, air.errors);
            }
        } else {
            complain(air_file, {"cannot read the file"});
        }
    }
    std::string registry_file = o.registry_file.empty() ? Beside(o.script, ".registry") : o.registry_file;
    std::string registry_text = DefaultRegistryText();
    if (!registry_file.empty()) {
        session->registry_source = registry_file;
        if (auto text = ReadText(registry_file)) {
            registry_text = *text;
        } else {
            complain(registry_file, {"cannot read the file"});
            // Clearing keeps the default text from being parsed as if it were this file's
            // contents; the run already fails through complain.
            registry_text.clear();
        }
    }
    RegistryParse registry = ParseRegistryFile(registry_text);
    if (registry.ok()) {
        session->registry = *registry.registry;
    } else {
        complain(session->registry_source, registry.errors);
    }
    // Applied after parsing, so it overrides any PollInDriver the file gives; registry_source is
    // annotated so the session can show it.
    if (o.polled) {
        session->registry.SetText("PollInDriver", "1");
        session->registry_source += " with PollInDriver = 1";
    }
    return good;
}

bool EndsSession(std::string_view line) {
    // Case and surrounding spaces are ignored: " Quit " ends the session.
    std::string word = Lower(Trim(line));
    return word == "quit" || word == "exit";
}

}  // namespace

const char* ConsoleUsage() {
    return "usage: mirelsim console [SCRIPT] [OPTIONS]\n"
           "\n"
           "The configuration console: OID queries and sets by name with typed values and\n"
           "decoded answers, traffic, the air, several stations, and expectations, one\n"
           "command a line, from SCRIPT or from standard input ('help' lists them).\n"
           "A script X.mirel runs on X.air and X.registry when they lie beside it.\n"
           "\n"
           "Options:\n"
           "  --json            every answer as one JSON object a line\n"
           "  --air FILE        the networks on the air and the card (default: the\n"
           "                    default run's three networks)\n"
           "  --registry FILE   station 0's registry (default: IoBaseAddress = 300,\n"
           "                    InterruptNumber = 10)\n"
           "  --polled          run station 0 polled (PollInDriver = 1)\n"
           "  --seed N          the lab's seed (default: drawn at random and printed)\n"
           "  --pcap FILE       capture every frame of the air (802.11, link type 105)\n"
           "  --trace FILE      write the timeline (Trace Event JSON)\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 when every command held and the adapters halted clean, 1 at the\n"
           "first failed command or expectation (named by its line), 2 for a bad command\n"
           "line or file (nothing runs then).\n";
}

// Returns at the first bad word with `error` set and the options parsed so far. A lone "-" is
// accepted anywhere and skipped, leaving `script` empty so standard input is read.
ParsedConsoleOptions ParseConsoleOptions(const std::vector<std::string>& words) {
    ParsedConsoleOptions out;
    ConsoleOptions& o = out.options;
    lab::CommandLine line(words, &out.error);
    while (line.Next()) {
        const std::string& word = line.word();
        // The four file options share one branch by pointing at the field each fills.
        std::string* file = word == "--air"        ? &o.air_file
                            : word == "--registry" ? &o.registry_file
                            : word == "--pcap"     ? &o.pcap
                            : word == "--trace"    ? &o.trace
                                                   : nullptr;
        if (file != nullptr) {
            auto v = line.Value("a file name");
            if (!v) return out;
            *file = *v;
        } else if (word == "--json") {
            if (!line.Flag()) return out;
            o.json = true;
        } else if (word == "--polled") {
            if (!line.Flag()) return out;
            o.polled = true;
        } else if (word == "--help" || word == "-h") {
            if (!line.Flag()) return out;
            o.help = true;
        } else if (word == "--seed") {
            auto n = line.Seed();
            if (!n) return out;
            o.seed = *n;
        } else if (word.rfind("-", 0) == 0 && word != "-") {
            out.error = "unknown option '" + line.written() + "'" +
                        DidYouMean(word, {"--json", "--air", "--registry", "--polled", "--seed", "--pcap", "--trace", "--help"});
            return out;
        } else if (o.script.empty() && word != "-") {
            o.script = word;
        } else if (word != "-") {
            out.error = "one script at most, got '" + o.script + "' and '" + word + "'";
            return out;
        }
    }
    return out;
}

int ConsoleMain(const std::vector<std::string>& words, std::FILE* in, std::FILE* out, std::FILE* err, bool interactive) {
    ParsedConsoleOptions parsed = ParseConsoleOptions(words);
    if (!parsed.error.empty()) {
        std::fprintf(err, "mirelsim console: %s\n(mirelsim console --help shows the options)\n", parsed.error.c_str());
        return 2;
    }
    const ConsoleOptions& o = parsed.options;
    if (o.help) {
        std::fputs(ConsoleUsage(), out);
        return 0;
    }
    SessionOptions so;
    if (!LoadFiles(o, &so, err)) return 2;
    // Two 32-bit draws make one 64-bit seed: the first becomes the high half, the second the low
    // half.
    so.seed = o.seed ? *o.seed : std::random_device{}() * 0x100000000ull + std::random_device{}();
    so.json = o.json;
    so.pcap = o.pcap;
    so.trace = o.trace;
    ParseOptions parse_options;
    for (const NetworkSetup& n : so.air.networks) parse_options.networks.push_back(n.name);
    // Keeps the list non-empty; with only an empty name, no network name a line writes can match.
    if (parse_options.networks.empty()) parse_options.networks.push_back("");  // no name is known

    std::vector<Command> script;
    if (!o.script.empty()) {
        std::optional<std::string> text = ReadText(o.script);
        if (!text) {
            std::fprintf(err, "mirelsim console: cannot read the script %s\n", o.script.c_str());
            return 2;
        }
        // Every line is checked before Start, so a script with any mistake exits 2 with all its
        // errors listed.
        ScriptParse p = ParseScript(*text, parse_options);
        for (const std::string& e : p.errors) std::fprintf(err, "mirelsim console: %s: %s\n", o.script.c_str(), e.c_str());
        if (!p.errors.empty()) return 2;
        script = std::move(p.commands);
        std::filesystem::path dir = std::filesystem::path(o.script).parent_path();
        so.base_dir = dir.empty() ? "." : dir.string();
        // A named script never prompts, even when started from a terminal.
        interactive = false;
    }
    so.echo = !interactive;
    std::string where = o.script.empty() ? "standard input" : o.script;

    Session session(so, out);
    // Finish still runs to tear down whatever Start built. Station 0 failing to start counts as a
    // failed run (1); any other start problem is a bad setup (2).
    if (std::string e = session.Start(); !e.empty()) {
        std::fprintf(err, "mirelsim console: %s\n", e.c_str());
        std::string ignored;
        session.Finish(&ignored);
        return e == "station 0 did not start" ? 1 : 2;
    }
    std::string failure;
    bool failed = false;
    if (!o.script.empty()) {
        for (const Command& c : script) {
            if (!session.Execute(c, &failure)) {
                failed = true;
                break;
            }
        }
    } else {
        if (interactive && !o.json) std::fputs("Type help for the commands; quit or Ctrl-D ends the session.\n", out);
        std::string line;
        int number = 0;
        for (;;) {
            if (interactive) {
                std::fputs(session.Prompt().c_str(), out);
                std::fflush(out);
            }
            line.clear();
            int ch;
            bool got = false;
            // Reads up to a newline or the end of input. `got` tells an empty line from the end,
            // so a last line without a newline is still run.
            while ((ch = std::fgetc(in)) != EOF) {
                got = true;
                if (ch == '\n') break;
                line.push_back(static_cast<char>(ch));
            }
            if (!got) break;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Counts blank and comment lines too, so errors name the line as it stands in the
            // input.
            ++number;
            if (EndsSession(line)) break;
            LineParse p = ParseLine(line, number, parse_options);
            std::string problem;
            if (!p.error.empty()) {
                problem = p.error;
                // At a terminal the mistake is shown beside the prompt on `out`; from a pipe it
                // goes to `err` with the program's prefix.
                std::fprintf(interactive ? out : err, "%s%s\n", interactive ? "" : "mirelsim console: ", problem.c_str());
            } else if (p.command && !session.Execute(*p.command, &problem)) {
                // printed by the session
            }
            // Piped input stops at the first mistake or failed command, as a script does; a
            // terminal session goes on.
            if (!problem.empty() && !interactive) {
                failure = problem;
                failed = true;
                break;
            }
        }
        // Ends the last prompt's line, for instance after Ctrl-D.
        if (interactive) std::fputs("\n", out);
    }
    std::string end_failure;
    // Finish runs even after a failure; the command's failure is the one reported, and either one
    // makes the status 1.
    bool clean = session.Finish(&end_failure);
    if (failed) {
        std::fprintf(err, "mirelsim console: %s: %s\n", where.c_str(), failure.c_str());
        return 1;
    }
    if (!clean) {
        std::fprintf(err, "mirelsim console: %s: %s\n", where.c_str(), end_failure.c_str());
        return 1;
    }
    return 0;
}

}  // namespace lab::console
