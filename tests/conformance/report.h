// What the conformance runs have to say when they end: a few figures per run,
// printed and written to a file of the build folder, so that a run's size
// and outcome are measured, not claimed.
#ifndef MIREL_TESTS_CONFORMANCE_REPORT_H
#define MIREL_TESTS_CONFORMANCE_REPORT_H

#include <chrono>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace conformance {

// Writes `lines` to <build>/tests/conformance/<name>.md and prints them.
void WriteReport(const std::string& name, const std::vector<std::string>& lines);

// Wall time since construction, in seconds.
class Stopwatch {
  public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What an adapter that is gone (halted, or failed to initialize) must have
// given back to the host; empty when all of it was, else what was kept.
std::vector<std::string> Kept(const host::Host& host, int adapter);

// The length of a run: a full run when MIREL_CONFORMANCE_FULL is set in the
// environment, else the shortened one `make test` runs (and fewer still in
// the sanitizer build for the costliest runs).
bool FullRun();
bool SanitizerBuild();

}  // namespace conformance

#endif  // MIREL_TESTS_CONFORMANCE_REPORT_H
