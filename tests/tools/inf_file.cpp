/*
 * Reads INF text into sections of lines and answers queries over them for the package tests.
 * ParseText joins continued lines, strips comments, splits each line at its first unquoted '=' and
 * at its unquoted commas, and files the results as RawLines under the lowercased section name; it
 * then fills strings_ from [strings]. Section, Value and the free functions read those raw lines
 * through Substitute, so their answers already have %name% tokens replaced, while UndefinedStrings
 * scans the raw text. InstallSections, RegistryLines and WrittenParameters follow the chain from
 * [Manufacturer] to models, install sections, AddReg sections and HKR values.
 */
#include "tests/tools/inf_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace inf {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 valid input for
// tolower. Section names, string names and keys are all compared through this.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only spaces and tabs are trimmed, so a line of nothing but them becomes empty, and ParseText
// then skips it.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A leading digit is required, so signs and words are refused. strtoul with base 0 reads "0x84" as
// 132 and plain digits as decimal, and any leftover character, as in "12abc", empties the result.
std::optional<unsigned long> Number(const std::string& text) {
    const std::string t = Trim(text);
    if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(t.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return value;
}

// Takes only digits of the base, with no prefix or sign, and at most 16 of them so the value fits
// in 64 bits. "300" in base 16 is 768, while "0x300" is refused because 'x' is no hexadecimal
// digit.
std::optional<unsigned long long> Digits(const std::string& text, int base) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    for (char c : text) {
        const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                      : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!digit) return std::nullopt;
    }
    return std::strtoull(text.c_str(), nullptr, base);
}

namespace {

// A semicolon starts a comment only outside double quotes. Each quote flips the state, so a
// doubled quote inside a quoted field flips twice and leaves the field quoted.
std::string StripComment(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ';' && !quoted) return line.substr(0, i);
    }
    return line;
}

// %name% tokens of a text, %% excluded.
std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') continue;
        const auto close = text.find('%', i + 1);
        // A % with no closing partner ends the scan, so the text after it is not searched.
        if (close == std::string::npos) break;
        if (close > i + 1) tokens.push_back(text.substr(i + 1, close - i - 1));
        i = close;
    }
    return tokens;
}

// Empty text is refused.
bool AllDigits(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return !text.empty();
}

}  // namespace

// A file that cannot be opened records a nonfatal test failure instead of stopping the test, and
// the text read is then empty.
std::string InfFile::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

InfFile InfFile::Load(const std::string& path) { return Parse(Read(path)); }

InfFile InfFile::Parse(const std::string& text) {
    InfFile file;
    file.ParseText(text);
    return file;
}

void InfFile::ParseText(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    std::istringstream in(text);
    std::string physical;
    while (std::getline(in, physical)) {
        // Dropping the carriage return makes CRLF files parse like LF files.
        if (!physical.empty() && physical.back() == '\r') physical.pop_back();
        current += physical;
        // A backslash as the last character outside a comment joins the
        // next line.
        const std::string code = StripComment(current);
        const std::string trimmed = Trim(code);
        // After a backslash the kept part is joined with the next physical line and the whole is
        // run through StripComment again, so a quote opened before the backslash still protects
        // semicolons after it.
        if (!trimmed.empty() && trimmed.back() == '\\') {
            current = trimmed.substr(0, trimmed.size() - 1);
            continue;
        }
        lines.push_back(code);
        current.clear();
    }
    // A last line that ends in a backslash, with no line after it, is still kept.
    if (!current.empty()) lines.push_back(StripComment(current));

    std::string section;
    for (const std::string& raw : lines) {
        const std::string line = Trim(raw);
        if (line.empty()) continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // Without a closing ']' the rest of the line is taken as the name.
            section = Lower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            // Touching the map creates the section even if no lines follow, so Has reports empty
            // sections. Lines before any header go into the section named "".
            sections_[section];
            continue;
        }
        // key = field, field, ...   or   field, field, ...
        RawLine result;
        std::string field;
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); i++) {
            const char c = line[i];
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';  // "" inside quotes is one quote
                    i++;
                } else {
                    quoted = !quoted;
                }
            } else if (c == '=' && !quoted && !result.key && result.fields.empty()) {
                result.key = Trim(field);
                field.clear();
            } else if (c == ',' && !quoted) {
                result.fields.push_back(Trim(field));
                field.clear();
            } else {
                field += c;
            }
        }
        // The last field is always pushed, so "Key =" yields one empty field and a trailing comma
        // yields an empty last field.
        result.fields.push_back(Trim(field));
        sections_[section].push_back(result);
    }
    // A name defined twice in [Strings] keeps its last definition. Names are lowercased, so
    // lookups ignore case.
    for (const RawLine& line : sections_["strings"]) {
        if (line.key && !line.fields.empty()) strings_[Lower(*line.key)] = line.fields[0];
    }
}

// One pass: replacement text is copied as it is and never searched again for tokens.
std::string InfFile::Substitute(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const auto close = text.find('%', i + 1);
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::string name = text.substr(i + 1, close - i - 1);
        if (name.empty()) {
            out += '%';  // %% is a percent sign
        } else if (auto it = strings_.find(Lower(name)); it != strings_.end()) {
            out += it->second;
        } else {
            out += text.substr(i, close - i + 1);  // dirids such as %12% stay
        }
        i = close;
    }
    return out;
}

std::vector<InfFile::Line> InfFile::Section(const std::string& name) const {
    auto it = sections_.find(Lower(name));
    if (it == sections_.end()) return {};
    std::vector<Line> lines;
    for (const RawLine& raw : it->second) {
        Line line;
        // A line without '=' gets an empty key.
        line.key = raw.key ? Substitute(*raw.key) : "";
        for (const std::string& field : raw.fields) line.fields.push_back(Substitute(field));
        lines.push_back(line);
    }
    return lines;
}

// Both keys are compared after substitution and lowercasing, and only the first matching line
// counts.
std::optional<std::vector<std::string>> InfFile::Value(const std::string& section, const std::string& key) const {
    for (const Line& line : Section(section)) {
        if (Lower(line.key) == Lower(key)) return line.fields;
    }
    return std::nullopt;
}

std::vector<std::string> InfFile::UndefinedStrings() const {
    std::vector<std::string> undefined;
    // Works on raw text, so each use of an undefined name is reported once per field it appears
    // in, in section-name order.
    for (const auto& [section, lines] : sections_) {
        if (section == "strings") continue;
        for (const RawLine& line : lines) {
            std::vector<std::string> texts = line.fields;
            if (line.key) texts.push_back(*line.key);
            for (const std::string& text : texts) {
                for (const std::string& token : Tokens(text)) {
                    // Directory numbers (%12%) are the system's, not strings.
                    if (AllDigits(token) || strings_.count(Lower(token)) != 0) continue;
                    undefined.push_back("%" + token + "% in [" + section + "]");
                }
            }
        }
    }
    return undefined;
}

// The first field of each [Manufacturer] line names a models section. Each model line's first
// field is an install section, and its other fields are hardware identifiers. Models that share an
// install section add their identifiers to one list, and a models section that does not exist
// gives no lines.
std::map<std::string, std::vector<std::string>> InstallSections(const InfFile& file) {
    std::map<std::string, std::vector<std::string>> sections;
    for (const InfFile::Line& manufacturer : file.Section("Manufacturer")) {
        if (manufacturer.fields.empty() || manufacturer.fields[0].empty()) continue;
        for (const InfFile::Line& model : file.Section(manufacturer.fields[0])) {
            if (model.fields.empty()) continue;
            auto& ids = sections[model.fields[0]];
            ids.insert(ids.end(), model.fields.begin() + 1, model.fields.end());
        }
    }
    return sections;
}

std::vector<InfFile::Line> RegistryLines(const InfFile& file, const std::string& installSection,
                                         std::vector<std::string>* missing) {
    std::vector<InfFile::Line> lines;
    // An AddReg line may name several sections. Their lines are appended in the order named, and
    // each missing name goes to missing when one is given.
    for (const InfFile::Line& line : file.Section(installSection)) {
        if (Lower(line.key) != "addreg") continue;
        for (const std::string& section : line.fields) {
            if (!file.Has(section)) {
                if (missing != nullptr) missing->push_back(section);
                continue;
            }
            for (const InfFile::Line& entry : file.Section(section)) lines.push_back(entry);
        }
    }
    return lines;
}

std::map<std::string, WrittenValue> WrittenParameters(const InfFile& file, const std::string& installSection) {
    std::map<std::string, WrittenValue> written;
    for (const InfFile::Line& line : RegistryLines(file, installSection)) {
        // HKR, subkey, value name, flags, data
        if (line.fields.size() < 5 || Lower(line.fields[0]) != "hkr" || !line.fields[1].empty()) continue;
        WrittenValue value;
        // Unreadable flags become ~0ul, which equals neither the text nor the number type callers
        // accept.
        value.flags = Number(line.fields[3]).value_or(~0ul);
        value.data = line.fields[4];
        // A later line for the same name replaces the earlier one.
        written[Lower(line.fields[2])] = value;
    }
    return written;
}

}  // namespace inf
