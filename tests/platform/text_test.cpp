#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

using platform::FormatBounded;

TEST(FormatBounded, PrintsTheConversionsTheToolUses) {
    EXPECT_EQ(FormatBounded(520, u"Device Type = %d (3 = HDD), \nStyle = %d (0-MBR, 1-GPT, 2-RAW", {3, 1}),
              u"Device Type = 3 (3 = HDD), \nStyle = 1 (0-MBR, 1-GPT, 2-RAW");
    EXPECT_EQ(FormatBounded(260, u"diskpart error because %u", {std::uint32_t{4294967295u}}),
              u"diskpart error because 4294967295");
    EXPECT_EQ(FormatBounded(64, u"%d", {std::int32_t{-2147483647 - 1}}), u"-2147483648");
    // As printf reads its arguments: a 32-bit value is taken as signed by %d, unsigned by %u.
    EXPECT_EQ(FormatBounded(64, u"%d|%u", {std::uint32_t{4294967294u}, std::int32_t{-2}}), u"-2|4294967294");
    EXPECT_EQ(FormatBounded(64, u"[%5d][%-3u][%03d]", {7, std::uint32_t{7}, -7}), u"[    7][7  ][-07]");
    EXPECT_EQ(FormatBounded(520, u"Size = %0.2f GB", {51200 / 1024.0}), u"Size = 50.00 GB");
    EXPECT_EQ(FormatBounded(520, u"Size = %0.2f GB", {51199 / 1024.0}), u"Size = 50.00 GB");
    EXPECT_EQ(
        FormatBounded(520, u"%s and %s", {std::u16string_view(u"\u00e9t\u00e9"), std::u16string_view(u"x")}),
        u"\u00e9t\u00e9 and x");
    EXPECT_EQ(FormatBounded(16, u"100%%", {}), u"100%");
}

TEST(FormatBounded, CutsAtTheBufferLessItsTerminator) {
    EXPECT_EQ(FormatBounded(5, u"%s", {std::u16string_view(u"abcdefgh")}), u"abcd");
    EXPECT_EQ(FormatBounded(1, u"abc", {}), u"");
    EXPECT_EQ(FormatBounded(0, u"abc", {}), u"");
    // Cut inside a literal run, inside a number and inside a text argument.
    EXPECT_EQ(FormatBounded(8, u"\\Device\\Harddisk%d", {12}), u"\\Device");
    EXPECT_EQ(FormatBounded(18, u"\\Device\\Harddisk%d", {12}), u"\\Device\\Harddisk1");
    EXPECT_EQ(FormatBounded(6, u"ab%sgh", {std::u16string_view(u"cdef")}), u"abcde");
    // Long texts and large limits: short of, at and beyond the limit.
    const std::u16string long700(700, u'x');
    EXPECT_EQ(FormatBounded(100000, u"%s", {std::u16string_view(long700)}), long700);
    EXPECT_EQ(FormatBounded(701, u"%s", {std::u16string_view(long700)}), long700);
    EXPECT_EQ(FormatBounded(600, u"%s", {std::u16string_view(long700)}), long700.substr(0, 599));
    EXPECT_EQ(FormatBounded(513, u"%s!", {std::u16string_view(long700)}), long700.substr(0, 512));
}

TEST(FormatInto, WritesTheSameTextTerminatedIntoTheCallersBuffer) {
    struct Case {
        std::size_t chars;
        const char16_t* expected;
    } const cases[] = {{64, u"\\Device\\Harddisk3\\Partition12"},
                       {29, u"\\Device\\Harddisk3\\Partition1"},
                       {9, u"\\Device\\"},
                       {1, u""}};
    for (const Case& c : cases) {
        char16_t buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t n = platform::FormatInto(buffer, c.chars, u"\\Device\\Harddisk%d\\Partition%u",
                                                   {3, std::uint32_t{12}});
        EXPECT_EQ(std::u16string(buffer, n), c.expected) << c.chars;
        EXPECT_EQ(buffer[n], 0) << c.chars;
        EXPECT_EQ(std::u16string(buffer, n),
                  FormatBounded(c.chars, u"\\Device\\Harddisk%d\\Partition%u", {3, std::uint32_t{12}}));
        if (n + 1 < 64) {
            EXPECT_EQ(buffer[n + 1], u'#') << "written past the terminator, " << c.chars;
        }
    }
    char16_t untouched[2] = {u'#', u'#'};
    EXPECT_EQ(platform::FormatInto(untouched, 0, u"abc", {}), 0u);
    EXPECT_EQ(untouched[0], u'#');
}

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
    std::u16string text = u"Daten \u00fc\u4e2d \U0001F600";
    EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(text)), text);
    EXPECT_EQ(platform::FromUtf8("a\xff"
                                 "b"),
              u"a\ufffdb");
    EXPECT_EQ(platform::FromUtf8("\xe2\x82"), u"\ufffd\ufffd"); // truncated sequence
    EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

// What would act on a terminal is shown, escaped, never sent: escape sequences, a cleared screen,
// a bell, C1's CSI, bytes that are not UTF-8, text reordered by bidirectional overrides.
TEST(Printable, ShowsWhatWouldActOnTheTerminalEscaped) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"PC-0042", "PC-0042"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                // clears the screen
        {"a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z"},      // sets the window title
        {"\0=cmd"s, "\\x00=cmd"},                            // a NUL is shown, not dropped
        {"tab\there\r\nnext", "tab\\x09here\\x0d\\x0anext"}, // one line stays one line
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"}, // C1 CSI, as UTF-8
        {"\xff\xfe"
         "x\xc3",
         "\\xff\\xfex\\xc3"},                // no UTF-8: each byte shown
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate's form is no UTF-8
        {"admin\xe2\x80\xae"
         "exe.txt",
         "admin\\u202eexe.txt"}, // right-to-left override
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"Donn\xc3\xa9"
         "es \xce\xb1 \\\\.\\PhysicalDrive0 \xf0\x9f\x98\x80",
         "Donn\xc3\xa9"
         "es \xce\xb1 \\\\.\\PhysicalDrive0 \xf0\x9f\x98\x80"}, // kept as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Printable(c.text), c.shown) << c.shown;
        const std::string shown = platform::Printable(c.text);
        EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        })) << c.shown;
    }
    EXPECT_EQ(platform::Printable(std::u16string(u"\u001b[2J\u0085x")), "\\x1b[2J\\u0085x");
    EXPECT_EQ(platform::Printable(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

// A CSV field is escaped as the terminal's text is, and one a spreadsheet would take for a formula
// gets a ' in front, whatever controls come before the formula.
TEST(CsvField, EscapesAndKeepsFormulasText) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string field;
    } cases[] = {
        {"PC-0042", "PC-0042"},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\\x09x"},
        {"\rx", "'\\x0dx"},
        {"\0=1+1"s, "'\\x00=1+1"}, // a leading NUL hides no formula
        {"\0\0\x1b\x7f=1"s, "'\\x00\\x00\\x1b\\x7f=1"},
        {"\x1b[31m@x", "\\x1b[31m@x"}, // without its controls it reads "[31m@x"
        {"\xc2\x9b\xff=1", "'\\u009b\\xff=1"},
        {"\x1b[2Jplain", "\\x1b[2Jplain"}, // controls, then no formula
        {" =1", " =1"},                    // a space is text, and so is the rest
        {"a=1", "a=1"},
        {"one\ntwo, three", "\"one\\x0atwo, three\""}, // one record, quoted for its comma
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::CsvField(c.text), c.field) << c.field;
    }
}

TEST(GuidText, MatchesStringFromClsidAndParsesBack) {
    const std::uint8_t stored[16] = {0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D,
                                     0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC};
    GUID g;
    std::memcpy(&g, stored, 16);
    EXPECT_EQ(platform::GuidToBracedText(g), u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
    auto parsed = platform::GuidFromText("de94bba4-06d1-4d40-a16a-bfd50179d6ac");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(platform::SameGuid(*parsed, g));
    EXPECT_FALSE(platform::GuidFromText("de94bba4-06d1-4d40-a16a-bfd50179d6a").has_value());
    EXPECT_FALSE(platform::GuidFromText("de94bba4x06d1-4d40-a16a-bfd50179d6ac").has_value());
    // Upper case and braces are read alike; a bad character anywhere, in either nibble of a byte or
    // where a dash belongs, is refused.
    for (const char* same :
         {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}"}) {
        parsed = platform::GuidFromText(same);
        ASSERT_TRUE(parsed.has_value()) << same;
        EXPECT_TRUE(platform::SameGuid(*parsed, g)) << same;
    }
    for (const char* bad : {"ge94bba4-06d1-4d40-a16a-bfd50179d6ac", "de94bba4-06d1-4d40-a16a-bfd50179d6aG",
                            "de94bba4-06d1-4d40-a16a-bfd50179d6 c", "de94bba4-06d1-4d40-a16a0bfd50179d6ac",
                            "{de94bba4-06d1-4d40-a16a-bfd50179d6ac",
                            "de94bba4-06d1-4d40-a16a-bfd5\xc3\xa9"
                            "79d6a"}) {
        EXPECT_FALSE(platform::GuidFromText(bad).has_value()) << bad;
    }
}

TEST(EqualsIgnoringAsciiCase, FoldsOnlyTheAsciiLetters) {
    EXPECT_TRUE(platform::EqualsIgnoringAsciiCase(u"DE94BBA4-06D1", u"de94bba4-06d1"));
    EXPECT_TRUE(platform::EqualsIgnoringAsciiCase(u"", u""));
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase(u"abc", u"abcd"));
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase(u"\u00c9t\u00e9", u"\u00e9t\u00e9")); // not ASCII: exact
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase(u"@", u"`")); // neighbours of the letter ranges
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase(u"[", u"{"));
}

TEST(EqualsIgnoringAsciiCase, NarrowTextFoldsTheSameLetters) {
    EXPECT_TRUE(platform::EqualsIgnoringAsciiCase("SELect", "select"));
    EXPECT_TRUE(platform::EqualsIgnoringAsciiCase("/S", "/s"));
    EXPECT_TRUE(platform::EqualsIgnoringAsciiCase("", ""));
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase("noer", "noerr"));
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9")); // UTF-8 bytes: exact
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase("@", "`"));
    EXPECT_FALSE(platform::EqualsIgnoringAsciiCase("[", "{"));
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
        EXPECT_EQ(platform::AsciiLower(ch), lower) << c;
        EXPECT_EQ(platform::AsciiLower(static_cast<char16_t>(c)),
                  static_cast<char16_t>(static_cast<unsigned char>(lower)))
            << c;
    }
}
