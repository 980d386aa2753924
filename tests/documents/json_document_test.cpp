// The bounded reader of JSON documents from elsewhere: what it refuses and why, measured before
// anything is built, and what it reads.
#include "platform/document/JsonDocument.h"
#include "platform/text.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using platform::document::Limits;

// After the name that the messages quote come the most bytes, the deepest nesting and the most
// values. They are small so that a case can pass one bound and stay inside the others: 4000
// opening brackets still fit in 4096 bytes, so it is the nesting that refuses them, before the
// missing ends count as a syntax error.
constexpr Limits kLimits{"test document", 4096, 8, 64};

std::string Repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

// Each shape of text that is no document within the limits, with the start of its reason.
TEST(JsonDocument, RefusesWhatNoDocumentWithinItsLimitsHolds) {
    // Both sides of the value bound are held: a list of 65 zeros fails here, while one of 64 loads
    // in the next test, so the enclosing array takes nothing from the 64. A list of 41 empty
    // arrays fails as well, so a container weighs more than a number.
    const struct {
        const char* name;
        // A std::string, so that a NUL can stand inside the text; those rows need the s suffix, as
        // a plain literal would end at its first NUL.
        std::string text;
        // Bytes count from 0 and columns from 1: in {"a": "\xff"} the bad byte is at offset 7 and
        // is reported as column 8.
        std::string reason;
    } cases[] = {
        {"empty", "", "not JSON (line 1, column 1: syntax error"},
        {"cut short", "{\"format\": ", "not JSON (line 1, column 12: syntax error"},
        {"arrays too deep", Repeat("[", 9) + Repeat("]", 9),
         "not a test document: nested more than 8 levels deep"},
        {"objects too deep", Repeat("{\"a\":", 9) + "1" + Repeat("}", 9), "nested more than 8 levels deep"},
        {"deep and cut short", Repeat("[", 4000), "nested more than 8 levels deep"},
        // An escaped backslash ends its string: the brackets after it count.
        {"deep after an escaped backslash", "[\"\\\\\"," + Repeat("[", 8) + Repeat("]", 9),
         "nested more than 8 levels deep"},
        {"too many values", "[" + Repeat("0,", 64) + "0]", "not a test document: more than 64 values"},
        {"too many empty arrays", "[" + Repeat("[],", 40) + "[]]", "more than 64 values"},
        {"too large", "[" + std::string(4096, ' ') + "]",
         "too large for a test document (4098 bytes; a test document has at most 4096)"},
        {"more text after it", "{}x", "goes on past the end of its JSON value: more text at byte 2"},
        {"a second value", "{\"a\": 1}\n{\"b\": 2}",
         "goes on past the end of its JSON value: more text at byte 9"},
        {"a NUL after it", "{}\0"s, "goes on past the end of its JSON value: a NUL byte at byte 2"},
        {"a NUL and more after it", "{\"a\": 1}\0{\"b\": 2}"s,
         "goes on past the end of its JSON value: a NUL byte at byte 8"},
        {"a NUL inside", "{\"a\": \0}"s, "not JSON (a NUL byte at byte 6)"},
        {"a value, a NUL, more", "1\0 2"s, "not JSON (a NUL byte at byte 1)"},
        {"no UTF-8 in a string", "{\"a\": \"\xff\"}",
         "not JSON (line 1, column 8: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte)"},
        {"a surrogate's bytes in a string", "[\"\xed\xa0\x80\"]", "ill-formed UTF-8 byte)"},
        {"a raw control in a string", "[\"\x1b[2J\"]", "control character U+001B (ESC) must be escaped"},
        {"a number past any double", "[1e999]", "not JSON (a number too large to be read)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = platform::document::Parse(c.text, kLimits);
        // ASSERT leaves the whole test, so the rows after a text that wrongly loads do not run.
        ASSERT_FALSE(parsed);
        const std::string problem = parsed.Message();
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        // The reason is ours: none of the document's text, nothing a terminal would act on.
        EXPECT_EQ(problem.find("last read"), std::string::npos) << problem;
        // Printable must find nothing to change. The row with a raw ESC tests this hardest: the
        // message has to spell the character as U+001B and not carry it.
        EXPECT_EQ(platform::Printable(problem), problem);
    }
}

// The accepting side of the same bounds: 8 levels load where 9 are refused, and brackets or commas
// within a string add nothing to either count.
TEST(JsonDocument, ReadsADocumentAtItsLimits) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"nested exactly as deep as the limit", Repeat("[", 8) + Repeat("]", 8)},
        {"exactly as many values as the limit", "[" + Repeat("0,", 63) + "0]"},
        {"brackets and escaped quotes inside strings", "[\"\\\"[[[[[[[[[[[[{{{{{{{{{{,,,,\", \"\\\\\"]"},
        {"white space after it", "{\"a\": [1, 2]} \t\r\n"},
        {"a byte-order mark before it", "\xef\xbb\xbf{}"},
        {"text in other scripts", "{\"label\": \"Donn\xc3\xa9"
                                  "es \xce\xb1 \xf0\x9f\x98\x80\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = platform::document::Parse(c.text, kLimits);
        EXPECT_TRUE(parsed) << parsed.Message();
    }
    // The string holds an escaped quote and a bracket, which must not end it early. The number is
    // 2^64 - 1, which a double would round to 2^64, so it must be kept as an unsigned integer.
    const auto value = platform::document::Parse("{\"a\": [\"x\\\"]\", 18446744073709551615]}", kLimits);
    ASSERT_TRUE(value) << value.Message();
    EXPECT_EQ((*value)["a"][0], "x\"]");
    EXPECT_EQ((*value)["a"][1].get<std::uint64_t>(), 18446744073709551615u);
}

class JsonDocumentFile : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }
    testing_support::TempFolder dir_{"drumlin-document"};
};

TEST_F(JsonDocumentFile, ReadsARegularFileAndRefusesAnythingElse) {
    const std::string good = Write("good.json", "{\"a\": 1}\n");
    const auto value = platform::document::Load(good, kLimits);
    ASSERT_TRUE(value) << value.Message();
    EXPECT_EQ((*value)["a"], 1);

    // 1 + 4094 + 1 = 4096 bytes, so the size bound is inclusive; the first row below has one space
    // more and is refused.
    const std::string exact = Write("exact.json", "[" + std::string(4094, ' ') + "]");
    const auto atLimit = platform::document::Load(exact, kLimits);
    EXPECT_TRUE(atLimit) << atLimit.Message();

    // The files are written while this table is built, before the loop loads them. The huge one is
    // also nested far too deep, yet its reason is the size, so the size is judged first.
    const struct {
        const char* name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"one byte too large", Write("large.json", "[" + std::string(4095, ' ') + "]"),
         "too large for a test document (4097 bytes; a test document has at most 4096)"},
        {"far too large", Write("huge.json", std::string(1 << 20, '[')),
         "too large for a test document (1048576 bytes"},
        {"a folder", dir_.Path().string(), "not a regular file but a directory"},
        {"missing", (dir_ / "missing.json").string(), "cannot be read"},
        {"a NUL and more after it", Write("trailing-nul.json", "{\"a\": 1}\0{\"a\": 2}"s),
         "goes on past the end of its JSON value: a NUL byte at byte 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = platform::document::Load(c.path, kLimits);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.Message().find(c.reason), std::string::npos) << loaded.Message();
    }
}

} // namespace
