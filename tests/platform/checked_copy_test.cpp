// Copies into a field, checked against that field in the sanitizer builds:
// a copy that would run into the next field of the record stops the program
// there, naming the field; one that fits lands and leaves its neighbour alone.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/checked_copy.h"
#include "platform/ntypes.h"

namespace {

// Checks COPY_TO_FIELD and COPY_TO_FIELD_AT on Record, whose byte arrays First and Second lie back
// to back, so an overrun of First lands in Second. A copy that fits must write exactly the bytes
// from offset to offset + length of First and leave Second untouched. When MIREL_CHECKED_COPIES is
// defined, death tests require each overrunning copy to stop the process. The message must name
// the field expression, the start byte, the length and, for whole-field copies, the field's size
// in bytes.
struct Record {
    UCHAR First[4];
    UCHAR Second[4];
    USHORT Words[3];
    UCHAR After;
};

TEST(CheckedCopy, CopiesThatFitLandAndLeaveTheNextFieldAlone) {
    const UCHAR source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        size_t offset, length;
    };
    const Case cases[] = {
        {"the whole field", 0, 4}, {"the last byte", 3, 1}, {"nothing at the end", 4, 0}, {"a part", 1, 2},
    };
    for (const Case& c : cases) {
        Record r;
        // The 0xEE fill marks every byte the copy must not touch.
        std::memset(&r, 0xEE, sizeof r);
        COPY_TO_FIELD_AT(r.First, c.offset, source, c.length);
        for (size_t i = 0; i < 4; ++i) {
            // For example, offset 1 with length 2 makes bytes 1 and 2 equal to source[0] and
            // source[1], which are 1 and 2, while bytes 0 and 3 stay 0xEE.
            UCHAR expected = (i >= c.offset && i < c.offset + c.length) ? source[i - c.offset] : 0xEE;
            EXPECT_EQ(r.First[i], expected) << c.name << ", byte " << i;
        }
        for (UCHAR b : r.Second) EXPECT_EQ(b, 0xEE) << c.name;
    }
}

#if defined(MIREL_CHECKED_COPIES)
TEST(CheckedCopyDeathTest, ACopyIntoTheNextFieldStopsNamingTheField) {
    const UCHAR source[16] = {};
    struct Case {
        const char* name;
        void (*copy)(Record&, const UCHAR*);
        const char* message;
    };
    // The messages are regular expressions for EXPECT_DEATH, hence the escaped parentheses.
    const Case cases[] = {
        {"one byte too many", [](Record& r, const UCHAR* s) { COPY_TO_FIELD(r.First, s, 5); },
         "5 byte\\(s\\) copied to byte 0 of r.First, a field of 4"},
        {"from inside the field", [](Record& r, const UCHAR* s) { COPY_TO_FIELD_AT(r.First, 3, s, 2); },
         "2 byte\\(s\\) copied to byte 3 of r.First"},
        {"a start past the field", [](Record& r, const UCHAR* s) { COPY_TO_FIELD_AT(r.First, 5, s, 0); },
         "0 byte\\(s\\) copied to byte 5 of r.First"},
        {"a field of words, counted in bytes", [](Record& r, const UCHAR* s) { COPY_TO_FIELD(r.Words, s, 7); },
         "7 byte\\(s\\) copied to byte 0 of r.Words, a field of 6"},
    };
    for (const Case& c : cases) {
        // Record is value-initialized so each case starts from zeroed bytes.
        Record r{};
        EXPECT_DEATH(c.copy(r, source), c.message) << c.name;
    }
}
#endif

}  // namespace
