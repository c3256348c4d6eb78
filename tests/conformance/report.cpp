// The conformance runs' reports and shared checks (report.h).
#include "tests/conformance/report.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace conformance {

void WriteReport(const std::string& name, const std::vector<std::string>& lines) {
    // The file is named after the run, MIREL_CONFORMANCE_OUT/<name>.md, and std::ofstream
    // truncates it, so a later report under the same name replaces the earlier one.
    std::string path = std::string(MIREL_CONFORMANCE_OUT) + "/" + name + ".md";
    std::ofstream out(path);
    for (const auto& line : lines) {
        out << line << "\n";
        // Each line goes both to the file and to stdout, prefixed with the run name, so the report
        // is visible in the test log too.
        std::cout << "[" << name << "] " << line << "\n";
    }
    std::cout << "[" << name << "] written to " << path << std::endl;
}

std::vector<std::string> Kept(const host::Host& host, int adapter) {
    std::vector<std::string> kept;
    // Each resource still held adds one phrase, e.g. 4096 bytes gives "4096 bytes of memory";
    // nothing held gives an empty vector.
    if (host.MemoryInUse(adapter) != 0) kept.push_back(std::to_string(host.MemoryInUse(adapter)) + " bytes of memory");
    if (host.ArmedTimers(adapter) != 0) kept.push_back(std::to_string(host.ArmedTimers(adapter)) + " armed timers");
    if (host.InterruptRegistered(adapter)) kept.push_back("the interrupt");
    if (!host.PortRanges(adapter).empty()) kept.push_back("the port range");
    if (host.ShutdownHandlerRegistered(adapter)) kept.push_back("the shutdown handler");
    if (host.OpenConfigurationHandles(adapter) != 0) kept.push_back("a configuration handle");
    return kept;
}

// Only whether the variable is set matters, not its value.
bool FullRun() { return std::getenv("MIREL_CONFORMANCE_FULL") != nullptr; }

// GCC defines __SANITIZE_ADDRESS__ and Clang answers __has_feature(address_sanitizer); any other
// compiler reports false.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace conformance
