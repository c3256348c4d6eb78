// `mirelsim console`: the configuration console.
//
//   mirelsim console [SCRIPT] [--json] [--air FILE] [--registry FILE]
//                    [--polled] [--seed N] [--pcap FILE] [--trace FILE]
//
// Reads the commands of lab/console/command.h from SCRIPT, or from standard
// input without one, and runs them in a lab (lab/console/session.h).
//
// A script is read and checked whole first: a script with a mistake is
// refused with every mistake named by its line, and nothing runs. A script
// X.mirel runs on the air X.air and gives station 0 the registry X.registry
// when those files lie beside it and the options name no others; the files
// a script names (inject, station add) are looked for beside it too.
//
// Standard input is read a line at a time, each command run as it comes:
// from a terminal with a prompt, where a mistake or a failed command is told
// and the session goes on; from a pipe as a script, where the first mistake
// or failure ends it. `quit` or `exit` (or the end of the input) ends the
// session.
//
// Exit status: 0 when every command held and the adapters halted clean; 1
// when a command or an expectation failed (the first failure ends a script),
// when station 0 did not start, or when Halt left something behind; 2 for a
// bad command line or a bad file, with nothing run.
#ifndef MIREL_LAB_CONSOLE_CONSOLE_MAIN_H
#define MIREL_LAB_CONSOLE_CONSOLE_MAIN_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace lab::console {

struct ConsoleOptions {
    std::string script;  // "" : standard input
    bool json = false;
    std::string air_file, registry_file;
    bool polled = false;
    std::optional<std::uint64_t> seed;
    std::string pcap, trace;
    bool help = false;
};

struct ParsedConsoleOptions {
    ConsoleOptions options;
    std::string error;  // "" when the words were good
};

ParsedConsoleOptions ParseConsoleOptions(const std::vector<std::string>& words);
const char* ConsoleUsage();

// Runs the console with `words` (what follows `console` on the command
// line); the exit status. `in` is read when no script is named; `interactive`
// says whether a person types it (a prompt, and the session goes on after a
// failure).
int ConsoleMain(const std::vector<std::string>& words, std::FILE* in, std::FILE* out, std::FILE* err, bool interactive);

}  // namespace lab::console

#endif  // MIREL_LAB_CONSOLE_CONSOLE_MAIN_H
