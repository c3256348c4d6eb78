// An INF file as the system's reader sees it, for the package tests.
#ifndef MIREL_TESTS_TOOLS_INF_FILE_H
#define MIREL_TESTS_TOOLS_INF_FILE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace inf {

std::string Lower(std::string text);
std::string Trim(const std::string& text);
// A whole number as INF fields write them: decimal, or hexadecimal with 0x.
std::optional<unsigned long> Number(const std::string& text);
// A number of only the digits of `base` (as Ndi\params values are written).
std::optional<unsigned long long> Digits(const std::string& text, int base);

// Sections of lines, each line an optional key and a list of comma-separated
// fields. Comments (;) and line continuations (\ at the end) are handled,
// quoted fields keep their commas and semicolons, and %name% tokens are
// replaced from [Strings] (%% is a percent sign; %12% and other directory
// numbers stay).
class InfFile {
  public:
    struct Line {
        std::string key;  // "" when the line has no "="
        std::vector<std::string> fields;
    };

    static InfFile Load(const std::string& path);
    static InfFile Parse(const std::string& text);
    static std::string Read(const std::string& path);

    bool Has(const std::string& section) const { return sections_.count(Lower(section)) != 0; }
    // The lines of a section (names compare without regard to case), with
    // string tokens replaced.
    std::vector<Line> Section(const std::string& name) const;
    // The fields of the first line with this key (case ignored) in a section.
    std::optional<std::vector<std::string>> Value(const std::string& section, const std::string& key) const;
    // Every %name% used outside [Strings] that [Strings] does not define,
    // with the section it is used in.
    std::vector<std::string> UndefinedStrings() const;

  private:
    struct RawLine {
        std::optional<std::string> key;
        std::vector<std::string> fields;  // unquoted, tokens not yet replaced
    };

    void ParseText(const std::string& text);
    std::string Substitute(const std::string& text) const;

    std::map<std::string, std::vector<RawLine>> sections_;
    std::map<std::string, std::string> strings_;
};

// The install sections of the models the INF lists, with the hardware
// identifiers that lead to each.
std::map<std::string, std::vector<std::string>> InstallSections(const InfFile& file);

// Every line of the AddReg sections an install section names; a named section
// that does not exist is reported in `missing`.
std::vector<InfFile::Line> RegistryLines(const InfFile& file, const std::string& installSection,
                                         std::vector<std::string>* missing = nullptr);

// A value the install writes into the adapter's own parameters (HKR with no
// subkey): its AddReg flags and its data.
struct WrittenValue {
    unsigned long flags = 0;
    std::string data;
};
// By keyword, lower case.
std::map<std::string, WrittenValue> WrittenParameters(const InfFile& file, const std::string& installSection);

}  // namespace inf

#endif  // MIREL_TESTS_TOOLS_INF_FILE_H
