// mirelsim, the main job: the driver in a wireless lab on one machine.
//
//   mirelsim [OPTIONS]          the default run (lab/main/default_run.h)
//   mirelsim demo [OPTIONS]     the same
//   mirelsim console [SCRIPT] [OPTIONS]
//                               the configuration console (lab/console/console_main.h)
//   mirelsim help               the usage text
//   mirelsim tap [OPTIONS]      the driver carries a Linux TAP interface's
//                               traffic (lab/tap/tap_run.h)
//
// The first word, when it does not start with '-', names a subcommand; each
// subcommand takes the words after it. Options and their meaning are in
// lab/main/options.h.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lab/console/console_main.h"
#include "lab/main/default_run.h"
#include "lab/main/options.h"
#include "lab/tap/tap_run.h"

namespace {

int RunDefault(const std::vector<std::string>& words) {
    mirelsim::ParsedRunOptions parsed = mirelsim::ParseRunOptions(words);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "mirelsim: %s\n(mirelsim --help shows the options)\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(mirelsim::RunUsage(), stdout);
        return 0;
    }
    return mirelsim::DefaultRun(parsed.options);
}

int Help(const std::vector<std::string>& words) {
    if (!words.empty()) {
        std::fprintf(stderr, "mirelsim: help takes no arguments\n");
        return 2;
    }
    std::fputs(mirelsim::RunUsage(), stdout);
    return 0;
}

int Console(const std::vector<std::string>& words) {
    return lab::console::ConsoleMain(words, stdin, stdout, stderr, isatty(fileno(stdin)) != 0);
}

struct Subcommand {
    const char* name;
    int (*run)(const std::vector<std::string>& words);
};

const Subcommand kSubcommands[] = {
    {"demo", RunDefault},
    {"console", Console},
    {"help", Help},
    {"tap", mirelsim::TapCommand},
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0].rfind("-", 0) == 0) return RunDefault(words);
    std::string name = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    for (const Subcommand& s : kSubcommands) {
        if (name == s.name) return s.run(rest);
    }
    std::string known;
    for (const Subcommand& s : kSubcommands) known += (known.empty() ? "" : ", ") + std::string(s.name);
    std::fprintf(stderr, "mirelsim: unknown subcommand '%s' (known: %s; with none, the default run)\n", name.c_str(),
                 known.c_str());
    return 2;
}
