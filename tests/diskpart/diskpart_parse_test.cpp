// How diskpart for Linux reads the lines of a script.
#include "tools/diskpart/Script.h"

#include "per/GptTypes.h"
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

using diskpart::ParseLine;
using diskpart::Verb;

// One line that has to parse, with the fields it has to yield. A row without a number still names
// 0 for it, so the comparison also proves that an absent number leaves the field at zero.
struct Accepted {
    const char* line;
    Verb verb;
    bool noerr;
    bool hasNumber;
    std::uint32_t number;
};

// The rows pair each full word with a shortened form and mix case, tabs, repeated blanks and "="
// as separator. "select partition" without a number is accepted, and only hasNumber tells it from
// a selection of number 0. 4294967295 is the largest 32-bit number; the next one stands among the
// refused lines. A "rem" line yields no verb and no number, although its text contains "sel disk
// 9".
TEST(DiskpartParse, CommandWordsInAnyCaseAndShortened) {
    const Accepted cases[] = {
        {"sel disk 0", Verb::kSelectDisk, false, true, 0},
        {"SELECT DISK=3", Verb::kSelectDisk, false, true, 3},
        {"Select Disk 4294967295", Verb::kSelectDisk, false, true, 4294967295u},
        {"sel part 5", Verb::kSelectPartition, false, true, 5},
        {"sel partition=12 noerr", Verb::kSelectPartition, true, true, 12},
        {"select partition", Verb::kSelectPartition, false, false, 0},
        {"\tsel  disk\t0  ", Verb::kSelectDisk, false, true, 0},
        {"cre par pri", Verb::kCreatePrimary, false, false, 0},
        {"CREATE PARTITION PRIMARY NOERR", Verb::kCreatePrimary, true, false, 0},
        {"assign", Verb::kAssign, false, false, 0},
        {"ass noerr", Verb::kAssign, true, false, 0},
        {"exit", Verb::kExit, false, false, 0},
        {"EXI", Verb::kExit, false, false, 0},
        {"rem sel disk 9 and anything at all", Verb::kNone, false, false, 0},
        {"REM", Verb::kNone, false, false, 0},
        {"", Verb::kNone, false, false, 0},
        {"   \t ", Verb::kNone, false, false, 0},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.line);
        diskpart::ParsedLine parsed = ParseLine(c.line);
        // This check is fatal because the fields below are worth comparing only for a line that
        // was accepted. It ends the whole test, so rows after the first refused one are not tried.
        ASSERT_EQ(parsed.code, diskpart::kExitOk) << parsed.message;
        EXPECT_EQ(parsed.command.verb, c.verb);
        EXPECT_EQ(parsed.command.noerr, c.noerr);
        EXPECT_EQ(parsed.command.hasNumber, c.hasNumber);
        EXPECT_EQ(parsed.command.number, c.number);
    }
}

TEST(DiskpartParse, ValuesOfTheResetScriptAndTheirOtherForms) {
    diskpart::ParsedLine basic = ParseLine("set id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
    ASSERT_EQ(basic.code, diskpart::kExitOk);
    // An id is either a GUID or a single type byte, and isGuid says which. It is therefore checked
    // before the GUID is read. The GUIDs are compared as values, so the case and the braces of the
    // script's text do not matter.
    ASSERT_TRUE(basic.command.id.isGuid);
    EXPECT_TRUE(platform::SameGuid(basic.command.id.guid, PER::kBasicDataGuid));

    diskpart::ParsedLine braced = ParseLine("SET ID={DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
    ASSERT_EQ(braced.code, diskpart::kExitOk);
    EXPECT_TRUE(platform::SameGuid(braced.command.id.guid, PER::kMsftRecoveryGuid));

    // MBR type bytes, with and without the 0x that the documentation both omits and shows.
    for (const char* line : {"set id=27", "set id=0x27"}) {
        // Digits are hexadecimal here even without the prefix: "27" gives 0x27, which is 39, and
        // not the decimal 27.
        diskpart::ParsedLine mbr = ParseLine(line);
        ASSERT_EQ(mbr.code, diskpart::kExitOk) << line;
        EXPECT_FALSE(mbr.command.id.isGuid);
        EXPECT_EQ(mbr.command.id.byte, 0x27);
    }

    // Attributes use all 64 bits, so the top bit must survive parsing. Unlike the type byte, a
    // value without 0x is decimal: 9223372036854775809 is 2^63 + 1, which is the same as
    // 0x8000000000000001.
    EXPECT_EQ(ParseLine("GPT ATTRIBUTES=0x8000000000000000").command.attributes, 0x8000000000000000ull);
    EXPECT_EQ(ParseLine("gpt attributes=0x8000000000000001").command.attributes, 0x8000000000000001ull);
    EXPECT_EQ(ParseLine("gpt attributes=9223372036854775809").command.attributes, 0x8000000000000001ull);
    EXPECT_EQ(ParseLine("SHRINK DESIRED=465920").command.desiredMB, 465920u);

    diskpart::ParsedLine format = ParseLine("format quick fs=ntfs label=\"Data\"");
    ASSERT_EQ(format.code, diskpart::kExitOk);
    EXPECT_EQ(format.command.verb, Verb::kFormat);
    EXPECT_TRUE(format.command.quick);
    EXPECT_EQ(format.command.label, "Data");

    // The parameters come in the opposite order to the line before, and the blank inside the
    // quotes must not split the label. The quotes themselves are not part of it. Without the word
    // quick the flag stays false.
    diskpart::ParsedLine spaced = ParseLine("FORMAT LABEL=\"My Data\" FS=NTFS");
    ASSERT_EQ(spaced.code, diskpart::kExitOk);
    EXPECT_FALSE(spaced.command.quick);
    EXPECT_EQ(spaced.command.label, "My Data");
}

struct Refused {
    const char* line;
    int code;
    bool noerr; // what the failed command carries for the run to decide on
};

// The two groups differ in what noerr can do. "list disk noerr" still reports noerr as false,
// because a syntax error is not to be forgiven, while "shrink desired=abc noerr" reports true, so
// that the run may go on after it. Several rows sit just past a limit: 4294967296 is 2^32,
// 18446744073709551616 is 2^64, and the long label has 33 characters.
TEST(DiskpartParse, LinesThatAreNotCommandsOfThisDiskpart) {
    const Refused cases[] = {
        // Syntax: unknown commands, objects and parameters, missing or repeated parameters.
        {"list disk", diskpart::kExitSyntax, false},
        {"se disk 0", diskpart::kExitSyntax, false},
        {"selects disk 0", diskpart::kExitSyntax, false},
        {"sel vol 1", diskpart::kExitSyntax, false},
        {"sel disk 0 1", diskpart::kExitSyntax, false},
        {"shrink", diskpart::kExitSyntax, false},
        {"shrink minimum=10", diskpart::kExitSyntax, false},
        {"shrink desired=1 desired=2", diskpart::kExitSyntax, false},
        {"set id", diskpart::kExitSyntax, false},
        {"set id=07 override", diskpart::kExitSyntax, false},
        {"gpt", diskpart::kExitSyntax, false},
        {"create partition extended", diskpart::kExitSyntax, false},
        {"create partition primary size=100", diskpart::kExitSyntax, false},
        {"format quick quick", diskpart::kExitSyntax, false},
        {"format label=\"open", diskpart::kExitSyntax, false},
        {"assign letter=e", diskpart::kExitSyntax, false},
        {"exit now", diskpart::kExitSyntax, false},
        {"\"sel\" disk 0", diskpart::kExitSyntax, false},
        {"list disk noerr", diskpart::kExitSyntax, false},
        // Bad parameters: the parameter is known, its value is not usable.
        {"sel disk x", diskpart::kExitBadParameters, false},
        {"sel disk -1", diskpart::kExitBadParameters, false},
        {"sel disk 4294967296", diskpart::kExitBadParameters, false},
        {"sel part=five noerr", diskpart::kExitBadParameters, true},
        {"set id=xyz", diskpart::kExitBadParameters, false},
        {"set id=123", diskpart::kExitBadParameters, false},
        {"set id=42", diskpart::kExitBadParameters, false},
        {"set id=e3c9e316-0b5c-4db8-817d-f92df00215ae noerr", diskpart::kExitBadParameters, true},
        {"gpt attributes=0x10000000000000000", diskpart::kExitBadParameters, false},
        {"gpt attributes=0x", diskpart::kExitBadParameters, false},
        {"gpt attributes=18446744073709551616", diskpart::kExitBadParameters, false},
        {"shrink desired=0", diskpart::kExitBadParameters, false},
        {"shrink desired=abc noerr", diskpart::kExitBadParameters, true},
        {"shrink desired=17592186044416", diskpart::kExitBadParameters, false}, // 2^44 MiB: no byte count
        {"format fs=fat32", diskpart::kExitBadParameters, false},
        {"format label=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\"", diskpart::kExitBadParameters, false},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.line);
        diskpart::ParsedLine parsed = ParseLine(c.line);
        // These checks are not fatal, so one run of the test reports every row that deviates.
        EXPECT_EQ(parsed.code, c.code);
        EXPECT_FALSE(parsed.message.empty());
        EXPECT_EQ(parsed.command.noerr, c.noerr);
    }
    // The length is given because a plain C string would end at the NUL and leave the valid "sel
    // disk 0". Ten characters and the NUL make 11, and the embedded NUL must make the line a
    // syntax error.
    EXPECT_EQ(ParseLine(std::string_view("sel disk 0\0", 11)).code, diskpart::kExitSyntax);
}

TEST(DiskpartParse, LinesEndInLineFeedWithOrWithoutCarriageReturn) {
    using Lines = std::vector<std::string_view>;
    // The line end after the last command closes that line and does not open another, so two
    // commands give two entries, not three.
    EXPECT_EQ(diskpart::SplitLines("sel disk 0\r\nsel part 5\r\n"), (Lines{"sel disk 0", "sel part 5"}));
    EXPECT_EQ(diskpart::SplitLines("a\nb\r\nc"), (Lines{"a", "b", "c"}));
    // Empty lines are kept as entries. The place of a line in the result therefore still matches
    // its place in the script: exit is the third here.
    EXPECT_EQ(diskpart::SplitLines("\r\n\r\nexit"), (Lines{"", "", "exit"}));
    // Only the one CR right before the LF belongs to the line end.
    EXPECT_EQ(diskpart::SplitLines("a\r\r\n"), (Lines{"a\r"}));
    // An empty script has no lines at all, rather than one empty line.
    EXPECT_EQ(diskpart::SplitLines(""), Lines{});
}

} // namespace
