/*
 * Prints a run's progress to a FILE: section titles, steps stamped with the scheduler's virtual
 * time, indented blocks and plain lines. Every write is flushed at once, so the output stays in
 * order with other streams and survives a run that stops early. Fail both prints and records its
 * reason, and Verdict reads the recorded reasons at the end. The free helpers format durations,
 * milliseconds, addresses, padded tables and counted nouns.
 */
#include "lab/main/report.h"

#include <algorithm>

#include "lab/files/text.h"

namespace mirelsim {

void Report::Section(const std::string& title) {
    std::fprintf(out_, "\n%s\n", title.c_str());
    std::fflush(out_);
}

void Report::Step(const std::string& text) {
    // The virtual time in microseconds is shown as seconds with six decimals in an 11-wide field:
    // 22683 prints as "   0.022683".
    double seconds = static_cast<double>(clock_.Now()) / 1e6;
    std::fprintf(out_, "  t=%11.6f s  %s\n", seconds, text.c_str());
    std::fflush(out_);
}

void PrintIndented(std::FILE* out, const std::string& text, int indent) {
    std::size_t at = 0;
    // The test is <= rather than <, so the text after the last newline is printed too. "a\n" gives
    // the lines "a" and an empty one, and an empty text gives one empty indented line.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // %*s with an empty argument prints exactly `indent` spaces.
        std::fprintf(out, "%*s%s\n", indent, "", text.substr(at, end - at).c_str());
        at = end + 1;
    }
    std::fflush(out);
}

void Report::Block(const std::string& text, int indent) { PrintIndented(out_, text, indent); }

// Fail goes through Step so that the failure carries its virtual time.
void Report::Fail(const std::string& reason) {
    failures_.push_back(reason);
    Step("FAILED: " + reason);
}

void Report::Verdict(const std::string& failed, const std::string& passed) {
    if (!Failed()) {
        Plain(passed);
        return;
    }
    Plain(failed);
    for (const std::string& f : failures_) Plain("  - " + f);
}

void Report::Plain(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

// Below one second the value is shown in milliseconds: 397 gives "0.397 ms", and 1250000 gives
// "1.250 s".
std::string Duration(sim::Micros us) {
    char buf[32];
    if (us >= 1'000'000) {
        std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(us) / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(us) / 1e3);
    }
    return buf;
}

// Takes microseconds as a double: 1500.0 gives "1.500".
std::string Millis(double us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", us / 1e3);
    return buf;
}

std::string IpText(const net::Ip& ip) { return lab::Ipv4Text(ip); }

std::string Table(const std::vector<std::vector<std::string>>& rows, int indent) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths cover the longest row.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line(static_cast<std::size_t>(indent), ' ');
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            line += rows[r][c];
            // The last cell of a row gets no padding, and columns are two spaces apart. For the
            // rows {"a","bb"} and {"ccc","d"}, the widths are 3 and 2 and the first line is "a
            // bb".
            if (c + 1 < rows[r].size()) line += std::string(widths[c] - rows[r][c].size() + 2, ' ');
        }
        // Lines are joined by newlines, with no trailing newline.
        out += (r ? "\n" : "") + line;
    }
    return out;
}

std::string Count(std::uint64_t n, const std::string& singular, const std::string& plural) {
    // Only 1 takes the singular: 0 gives "0 frames".
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace mirelsim
