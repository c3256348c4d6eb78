// The driver package's INF against the driver: every keyword the driver
// reads is an advanced property with the same name, parameter type and
// default, within what the driver's field can hold.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/frame/frame.h"
#include "tests/tools/inf_file.h"

#ifndef MIREL_INF_PATH
#error "MIREL_INF_PATH must name driver/mirelnd.inf"
#endif

namespace {

using inf::Digits;
using inf::InfFile;
using inf::InstallSections;
using inf::Lower;
using inf::RegistryLines;
using inf::WrittenParameters;
using inf::WrittenValue;

// An advanced property: its values (lower-case names) and its enum entries.
struct Property {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> enumEntries;
    std::vector<std::string> badFlags;  // value names not written as plain strings
};

// The advanced properties under Ndi\params, by keyword as the INF spells it.
std::map<std::string, Property> AdvancedProperties(const std::vector<InfFile::Line>& lines) {
    const std::string prefix = "ndi\\params\\";
    std::map<std::string, Property> properties;
    for (const InfFile::Line& line : lines) {
        // A registry line is used only when it has at least five fields (root, subkey, value name,
        // flags, value) and the root is HKR in any case.
        if (line.fields.size() < 5 || Lower(line.fields[0]) != "hkr") continue;
        const std::string& subkey = line.fields[1];
        // The prefix is matched on the lower-cased subkey, so "Ndi\Params\SSID" counts, but the
        // keyword is cut from the subkey as written and keeps its case, here "SSID".
        if (Lower(subkey).rfind(prefix, 0) != 0) continue;
        std::string keyword = subkey.substr(prefix.size());
        // A subkey ending in "\enum" holds the entries of its parent, so "Ndi\params\Mode\enum" is
        // folded into the property "Mode".
        const bool isEnum = Lower(keyword).size() > 5 && Lower(keyword).substr(keyword.size() - 5) == "\\enum";
        if (isEnum) keyword = keyword.substr(0, keyword.size() - 5);
        // After the prefix and any "\enum" are removed, a remaining backslash means a deeper key
        // that this parser does not model.
        EXPECT_EQ(keyword.find('\\'), std::string::npos) << "unexpected key " << subkey;
        // Keys are case-sensitive, so "SSID" and "ssid" become two separate properties.
        Property& property = properties[keyword];
        // Flags 0: a REG_SZ value, which is how NDIS reads every keyword.
        if (line.fields[3] != "0" && line.fields[3] != "0x00000000") property.badFlags.push_back(line.fields[2]);
        if (isEnum) {
            // Enum entry names keep their spelling because they are compared as text with the
            // default later; a repeated name keeps its last value.
            property.enumEntries[line.fields[2]] = line.fields[4];
        } else {
            // Value names are lower-cased so lookups such as "paramdesc" match any spelling in the
            // INF.
            property.values[Lower(line.fields[2])] = line.fields[4];
        }
    }
    return properties;
}

// The largest value the driver's field keeps whole, and the longest text.
unsigned long long FieldMaximum(UCHAR store) {
    switch (store) {
        case KW_STORE_ULONG_LOW8:
        case KW_STORE_UCHAR:
            return 0xFF;
        case KW_STORE_USHORT:
            return 0xFFFF;
        default:
            return 0xFFFFFFFFull;
    }
}

// Name and text stores allow one character less than their buffer size, key slots allow the full
// slot size, and any other store allows 0, so a string keyword with another store fails whenever
// its LimitText is above 0.
std::size_t TextCapacity(UCHAR store) {
    switch (store) {
        case KW_STORE_NAME:
            return NAME_FIELD_SIZE - 1;
        case KW_STORE_TEXT:
            return VENDOR_DESCRIPTION_SIZE - 1;
        case KW_STORE_KEYS:
            return WEP_KEY_SLOT_SIZE;
        default:
            return 0;
    }
}

class InfTest : public ::testing::Test {
protected:
    // An ASSERT failure here aborts the test before it runs, so no test body ever sees a partly
    // filled fixture.
    void SetUp() override {
        inf_ = InfFile::Load(MIREL_INF_PATH);
        const auto sections = InstallSections(inf_);
        ASSERT_EQ(sections.size(), 1u) << "one install section for the card";
        install_ = sections.begin()->first;
        properties_ = AdvancedProperties(RegistryLines(inf_, install_));
        // The map of values the install writes is keyed by lower-cased keyword, which is why the
        // lookups below lower-case the keyword first.
        written_ = WrittenParameters(inf_, install_);
    }

    InfFile inf_;
    std::string install_;
    std::map<std::string, Property> properties_;
    std::map<std::string, WrittenValue> written_;
};

TEST_F(InfTest, AdvancedPropertiesAreExactlyTheDriversKeywords) {
    std::set<std::string> keywords;
    for (const REGISTRY_KEYWORD& keyword : RegistryKeywords) keywords.insert(keyword.Text);
    // If the table repeats a keyword, the set comes out smaller than the count and the test stops
    // before comparing.
    ASSERT_EQ(keywords.size(), static_cast<std::size_t>(REGISTRY_KEYWORD_COUNT));
    std::set<std::string> offered;
    // Property names keep their INF spelling, so a keyword that differs from the driver's only in
    // case still fails the comparison.
    for (const auto& [name, property] : properties_) offered.insert(name);
    // Spelled as the driver spells them; a property the driver does not read
    // would be a setting without effect.
    EXPECT_EQ(offered, keywords);
}

TEST_F(InfTest, EachPropertyHasTheDriversTypeAndDefault) {
    for (const REGISTRY_KEYWORD& keyword : RegistryKeywords) {
        SCOPED_TRACE(keyword.Text);
        auto found = properties_.find(keyword.Text);
        if (found == properties_.end()) {
            ADD_FAILURE() << "no advanced property";
            continue;
        }
        const Property& property = found->second;
        // Returns a copy of the lower-cased value's text, or nullopt when the INF does not write
        // that value.
        auto value = [&](const char* name) -> std::optional<std::string> {
            auto it = property.values.find(name);
            if (it == property.values.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(property.badFlags, std::vector<std::string>{}) << "values must be plain strings (flags 0)";
        EXPECT_TRUE(value("paramdesc").has_value() && !value("paramdesc")->empty()) << "no description";
        const std::string type = Lower(value("type").value_or(""));
        const std::optional<std::string> defaultValue = value("default");

        // String keywords are fully checked in this branch, and the continue keeps them out of the
        // numeric checks below.
        if (keyword.Type == NdisParameterString) {
            EXPECT_EQ(type, "edit");
            const std::size_t capacity = TextCapacity(keyword.Store);
            const auto limit = Digits(value("limittext").value_or(""), 10);
            ASSERT_TRUE(limit.has_value()) << "an edit property needs LimitText";
            EXPECT_LE(*limit, capacity) << "the driver keeps at most " << capacity << " characters";
            // A driver default, if present, must appear verbatim as the page's default and must
            // also fit within LimitText.
            if (keyword.DefaultText != nullptr) {
                ASSERT_TRUE(defaultValue.has_value());
                EXPECT_EQ(*defaultValue, keyword.DefaultText);
                EXPECT_LE(defaultValue->size(), *limit);
            } else {
                // No default in the driver: the keyword stays absent unless
                // the user sets it.
                EXPECT_FALSE(defaultValue.has_value()) << "the driver has no default";
                EXPECT_EQ(value("optional").value_or(""), "1") << "must be optional";
            }
            continue;
        }

        // Any other parameter type aborts the whole test, so keywords after it in the table go
        // unchecked.
        ASSERT_TRUE(keyword.Type == NdisParameterInteger || keyword.Type == NdisParameterHexInteger);
        const int base = keyword.Type == NdisParameterHexInteger ? 16 : 10;
        const std::set<std::string> numeric{"int", "long", "word", "dword", "enum"};
        EXPECT_TRUE(numeric.count(type)) << "type " << type << " is not numeric";
        // A missing Base counts as "10", so every hex keyword must write Base 16 explicitly.
        EXPECT_EQ(value("base").value_or("10"), std::to_string(base))
            << "the driver reads the value in base " << base;

        // The page's default is the value in force after the install: what
        // the install writes for the keyword (checked with the install), or
        // else the driver's own default.
        ASSERT_TRUE(defaultValue.has_value()) << "no default";
        const auto number = Digits(*defaultValue, base);
        ASSERT_TRUE(number.has_value()) << "default " << *defaultValue << " is not a base-" << base << " number";
        // The driver's default is compared only when the install does not write the keyword
        // itself, because a written value overrides it.
        if (written_.count(Lower(keyword.Text)) == 0) {
            EXPECT_FALSE(keyword.Required) << "the driver has no default for it";
            EXPECT_EQ(*number, keyword.Default);
        }
        if (keyword.Required) {
            // A missing Optional counts as "0", so a required keyword passes unless Optional is
            // explicitly "1".
            EXPECT_NE(value("optional").value_or("0"), "1") << "the driver does not start without it";
        }

        const unsigned long long fieldMax = FieldMaximum(keyword.Store);
        if (type == "enum") {
            ASSERT_FALSE(property.enumEntries.empty()) << "an enum without entries";
            for (const auto& [entry, text] : property.enumEntries) {
                // Entries are read in the keyword's base, so under base 16 the entry "1A" is 26
                // and must fit in fieldMax.
                const auto number = Digits(entry, base);
                EXPECT_TRUE(number.has_value()) << "enum entry " << entry;
                if (number) {
                    EXPECT_LE(*number, fieldMax) << "enum entry " << entry;
                }
                EXPECT_FALSE(text.empty()) << "enum entry " << entry << " has no text";
            }
            if (defaultValue) {
                // The default is matched as text, so a default "01" does not match an entry "1"
                // even though both are the same number.
                EXPECT_TRUE(property.enumEntries.count(*defaultValue)) << "the default is not one of the entries";
            }
        } else {
            const auto low = Digits(value("min").value_or(""), base);
            const auto high = Digits(value("max").value_or(""), base);
            ASSERT_TRUE(low.has_value() && high.has_value()) << "a numeric property needs min and max";
            // With Min 1 and Max 300 on a byte field, this check passes but the next one fails
            // because 300 is above 255.
            EXPECT_LE(*low, *high);
            EXPECT_LE(*high, fieldMax) << "the driver keeps only " << fieldMax;
            if (defaultValue) {
                const auto number = Digits(*defaultValue, base);
                // A default that does not parse has already failed the earlier ASSERT, so this
                // guard only skips the range check.
                if (number) {
                    EXPECT_GE(*number, *low) << "default below min";
                    EXPECT_LE(*number, *high) << "default above max";
                }
            }
        }
    }
}

}  // namespace
