// How mirelsim tells what happens: sections, progress lines stamped with the
// virtual time, indented blocks (tables, decoded answers), and the failures
// that make the run's exit status non-zero.
#ifndef MIREL_LAB_MAIN_REPORT_H
#define MIREL_LAB_MAIN_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "air/netstack.h"
#include "sim/scheduler.h"

namespace mirelsim {

class Report {
  public:
    explicit Report(const sim::Scheduler& clock, std::FILE* out = stdout) : clock_(clock), out_(out) {}

    // A blank line and a title.
    void Section(const std::string& title);
    // "  t=  0.022683 s  text": one line at the current virtual time.
    void Step(const std::string& text);
    // Text indented under the last step, line by line, without a time.
    void Block(const std::string& text, int indent = 16);
    // A step that says what failed; the run will end with exit status 1.
    void Fail(const std::string& reason);
    // A line without time or indentation.
    void Plain(const std::string& text);
    // The run's last line: `failed` followed by every failure, or `passed`.
    void Verdict(const std::string& failed, const std::string& passed);

    bool Failed() const { return !failures_.empty(); }
    const std::vector<std::string>& Failures() const { return failures_; }

  private:
    const sim::Scheduler& clock_;
    std::FILE* out_;
    std::vector<std::string> failures_;
};

// Each line of `text` on `out`, indented by `indent` spaces.
void PrintIndented(std::FILE* out, const std::string& text, int indent);
// "0.397 ms" (three decimals), "1.250 s" from 1 s on.
std::string Duration(sim::Micros us);
// "%.3f" of milliseconds.
std::string Millis(double us);
std::string IpText(const net::Ip& ip);
// Rows as columns padded to their widest cell; the first row is the heading.
std::string Table(const std::vector<std::vector<std::string>>& rows, int indent = 0);
// "1 frame", "2 frames".
std::string Count(std::uint64_t n, const std::string& singular, const std::string& plural);

}  // namespace mirelsim

#endif  // MIREL_LAB_MAIN_REPORT_H
