// drumlin-check --summary over a folder of results as a deployment system collects them, malformed
// ones among them: counts, reasons, the space freed, the files skipped and why, and the CSV.
#include "platform/fake/FakeDisk.h"
#include "temp_folder.h"
#include "tools/check/Checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two resets add up to 977105059840 bytes, the total the text summary is expected to print. The
// braces make the product 64-bit; 465920 times 1048576 is 488552529920, too large for 32 bits.
constexpr std::uint64_t kFreed = std::uint64_t{465920} * 1048576;

// A test builds result texts with Doc, puts them in a temporary folder with Write and passes the
// returned paths to Summarize. GoogleTest makes a new fixture per test, so files and recorded
// calls do not carry over from one test to the next.
class CheckSummaryTest : public ::testing::Test {
  protected:
    // Runs after the test body, so it also covers the tests that call RunCheck directly with
    // disk_, the failing --replay calls among them.
    void TearDown() override { EXPECT_TRUE(disk_.calls.empty()) << "a drive was asked about"; }

    std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

    // A PC's document as drumlin-check writes it, its verdict decided by the step `failed` (none:
    // every check passed).
    // Both versions fleets keep: the fields every version holds are enough.
    static std::string Doc(const std::string& host, const std::string& decision, const std::string& reason,
                           std::uint64_t freed, const std::string& failed = "", int version = 1) {
        nlohmann::ordered_json doc;
        doc["format"] = "drumlin-check";
        doc["formatVersion"] = version;
        doc["machine"] = {{"hostname", host}, {"capture", nullptr}};
        doc["checks"] = nlohmann::ordered_json::array();
        // This passed check is in the document whatever failed names. With failed set to
        // driveListed the id therefore stands twice, first passed and then not passed.
        doc["checks"].push_back({{"id", "driveListed"}, {"name", "a drive is listed"}, {"passed", true}});
        // A decline without a failed step is a contradiction a test can ask for: PC-12 is built
        // that way and must be skipped.
        if (!failed.empty()) {
            // at() throws for an id missing from kStepNames, so a test using a new step must add
            // its name there first.
            doc["checks"].push_back({{"id", failed}, {"name", kStepNames.at(failed)}, {"passed", false}});
        }
        doc["verdict"] = {{"decision", decision}, {"wouldAsk", decision == "reset"}, {"reason", reason}};
        // Written as given, whatever the decision, so that a test can pair a decline with 5 bytes
        // freed.
        doc["bytesFreed"] = freed;
        // dump throws on text that is not valid UTF-8, so odd characters passed in must still be
        // well-formed sequences.
        return doc.dump(2);
    }
    static inline const std::map<std::string, std::string> kStepNames = {
        {"recoveryType", "the fifth row is a recovery partition"},
        {"wholeNtfsVolume", "partition 5 holds a whole NTFS volume"},
        {"largerThanShrink", "larger than the shrink"},
        {"driveListed", "a drive is listed"}};

    // A document of a version this one does not know.
    static std::string Future() {
        // Starts from a valid reset, so the version is the one thing left to refuse.
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(Doc("PC-7", "reset", "x", kFreed));
        doc["formatVersion"] = 3;
        return doc.dump();
    }

    // Replaces out and err rather than appending, so a test can reuse the same two strings from
    // run to run.
    int Summarize(const std::vector<std::string>& args, std::string& out, std::string& err) {
        std::ostringstream o;
        std::ostringstream e;
        std::vector<std::string> all = {"--summary"};
        all.insert(all.end(), args.begin(), args.end());
        const int status = checker::RunCheck(all, disk_, checker::Machine{}, o, e);
        out = o.str();
        err = e.str();
        return status;
    }

    testing_support::TempFolder dir_{"drumlin-summary"};
    // --summary reads files only: a machine whose every call is recorded shows it touches no drive.
    fake::FakeDisk disk_;
};

// Declines are counted by the step that decided them, whatever each PC's own figures in its reason.
TEST_F(CheckSummaryTest, CountsPcsReasonsAndSpaceAndSkipsWhatIsNoResult) {
    const std::string bitLocker =
        "Not changed: partition 5 holds a BitLocker volume, the reset needs an NTFS volume.";
    const std::string ask = "The tool would ask, and on Yes run diskpart on partition 5 of disk 0.";
    // Eight results that count, then eight files that must be skipped. Later checks pick files by
    // index, so new ones belong at the end. The freed-wraps value is the largest 64-bit number:
    // added to one real reset, the sum would wrap round to 488552529919.
    const std::vector<std::string> files = {
        Write("pc1.json", Doc("PC-1", "reset", ask, kFreed)),
        Write("pc2.json", Doc("PC-2", "reset", ask, kFreed, "", 2)),
        Write("pc3.json", Doc("PC-3", "decline", bitLocker, 0, "wholeNtfsVolume", 2)),
        Write("pc4.json",
              Doc("PC-4", "decline", "Partition 5 is not hidden or size correct.", 0, "recoveryType")),
        Write("pc5.json", Doc("PC-5", "decline", bitLocker, 0, "wholeNtfsVolume")),
        Write("pc6.json", Doc("PC-6", "decline",
                              "Not changed: partition 5 holds no file system, the reset needs an "
                              "NTFS volume.",
                              0, "wholeNtfsVolume")),
        Write("pc7.json",
              Doc("PC-7", "decline", "Not changed: partition 5 has 60000 MB, it cannot give 465920 MB.", 0,
                  "largerThanShrink")),
        Write("pc8.json",
              Doc("PC-8", "error", "No physical drive is listed, nothing to check.", 0, "driveListed")),
        Write("not-json.json", "{\"format\": \"drumlin-check\", "),
        Write("list.json", "{\"formatVersion\": 2, \"drives\": []}"),
        Write("future.json", Future()),
        Write("odd-verdict.json", Doc("PC-9", "maybe", "x", 0, "recoveryType")),
        Write("freed-on-decline.json", Doc("PC-10", "decline", "x", 5, "recoveryType")),
        Write("freed-wraps.json", Doc("PC-11", "reset", ask, 18446744073709551615ull)),
        Write("declined-all-passed.json", Doc("PC-12", "decline", "x", 0)),
        (dir_ / "missing.json").string(),
    };
    std::string out;
    std::string err;
    EXPECT_EQ(Summarize(files, out, err), 1);
    // The whole text is compared: 2 resets, 5 declines and 1 error make the 8 PCs, and 3 + 1 + 1
    // make the 5 declines. PC-6 gives another reason than PC-3 and PC-5 but shares their step,
    // hence the 3. The two steps counted once do not follow reading order: PC-4 is read before
    // PC-7, yet its step comes last.
    EXPECT_EQ(
        out,
        "PCs: 8 (8 files skipped)\n"
        "Would reset: 2, freeing 977105059840 bytes (910 GiB) in all\n"
        "Would decline: 5\n"
        "  3  partition 5 holds a whole NTFS volume: not so; for instance, " +
            bitLocker +
            "\n"
            "  1  larger than the shrink: not so; for instance, Not changed: partition 5 has 60000 MB, it "
            "cannot give 465920 MB.\n"
            "  1  the fifth row is a recovery partition: not so; for instance, Partition 5 is not hidden or "
            "size correct.\n"
            "Could not tell: 1\n");
    for (const char* skipped :
         {"not-json.json: not JSON", "list.json: not a drumlin-check document",
          "future.json: a drumlin-check document of another version",
          "odd-verdict.json: a verdict that is none of", "freed-on-decline.json: no bytesFreed",
          "freed-wraps.json: no bytesFreed",
          "declined-all-passed.json: a verdict that is no reset with every check passed",
          "missing.json: cannot be read"}) {
        EXPECT_NE(err.find(skipped), std::string::npos) << skipped << "\n" << err;
    }
    // One line per skipped file and nothing more, so a file reported twice would fail here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8) << err;

    // All read: status 0. None read: 2.
    EXPECT_EQ(Summarize({files[0], files[2]}, out, err), 0);
    EXPECT_EQ(err, "");
    // files[8] is not-json.json. With no other file read the status is 2, not the 1 of a run that
    // reads some and skips some.
    EXPECT_EQ(Summarize({files[8]}, out, err), 2);
}

// One line per PC, quoted as RFC 4180 quotes; a text a spreadsheet would take for a formula stays text.
TEST_F(CheckSummaryTest, CsvHasALinePerPcQuotedForASpreadsheet) {
    // The comma in the second file's name forces quotes round its path field. The last file is
    // valid JSON but no result, so it gets no CSV line and turns the status into 1.
    const std::vector<std::string> files = {
        Write("a.json", Doc("PC-1", "reset", "The tool would ask, and on Yes run diskpart.", kFreed)),
        Write("b, odd.json",
              Doc("PC \"2\"", "decline", "Partition 5 is not hidden or size correct.", 0, "recoveryType")),
        Write("c.json", Doc("=HYPERLINK(\"http://x\")", "decline",
                            "Partition 5 is not hidden or size correct.", 0, "recoveryType")),
        Write("d.json", "[]"),
    };
    std::string out;
    std::string err;
    EXPECT_EQ(Summarize({"--csv", files[0], files[1], files[2], files[3]}, out, err), 1);
    // Inner quotes are doubled, and the formula gets an apostrophe inside its quoted field. The
    // paths of the first and third files are expected bare, which holds while the temporary
    // folder's path needs no quoting.
    EXPECT_EQ(
        out, "file,machine,decision,step,reason,bytesFreed\r\n" + files[0] +
                 ",PC-1,reset,,\"The tool would ask, and on Yes run diskpart.\",488552529920\r\n\"" +
                 (dir_ / "b, odd.json").string() +
                 "\",\"PC \"\"2\"\"\",decline,recoveryType,Partition 5 is not hidden or size correct.,0\r\n" +
                 files[2] +
                 ",\"'=HYPERLINK(\"\"http://x\"\")\",decline,recoveryType,Partition 5 is not hidden or size "
                 "correct.,0\r\n");
}

// Host names, steps and reasons come from the PCs themselves: whatever they hold reaches the
// terminal and the spreadsheet escaped, never as escape sequences, and a formula behind controls or
// a NUL is still kept as text.
TEST_F(CheckSummaryTest, TextsFromThePcsAreShownEscaped) {
    using namespace std::string_literals;
    // Terminal sequences that erase the screen and move the cursor to the top left.
    const std::string clear = "\x1b[2J\x1b[H";
    nlohmann::ordered_json odd = nlohmann::ordered_json::parse(
        Doc("PC\x1b]0;owned\x07", "decline", "Not so" + clear, 0, "recoveryType"));
    // Index 1 is the failed step, since Doc puts driveListed first. Its name is what the summary
    // prints, and a raw line break in it would split the line.
    odd["checks"][1]["name"] = "the fifth row\r\n\x1b[31mis fine";
    // The s suffix keeps the leading NUL; a plain literal would convert to an empty string. The
    // third file holds U+009B, a one-character form of ESC [, and U+202E, which reverses the text
    // direction, both as valid UTF-8.
    const std::vector<std::string> files = {
        Write("title.json", odd.dump()),
        Write("leading-nul.json",
              Doc("\0=HYPERLINK(\"http://x\")"s, "decline", "\0@x"s, 0, "largerThanShrink")),
        Write("csi.json", Doc("\xc2\x9b+1", "reset", "ok\xe2\x80\xae", kFreed)),
        // A name no system lets a file have, named all the same.
        (dir_ / "missing\x1b[2J.json").string(),
    };
    // True if text still holds a control character or one of the two sequences from csi.json. CR
    // and LF pass because the output ends its own lines with them.
    const auto raw = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) {
                               // Without the cast, bytes from 0x80 up would be negative where char
                               // is signed and count as controls.
                               return (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r') ||
                                      c == 0x7f;
                           }) ||
               text.find("\xc2\x9b") != std::string::npos || text.find("\xe2\x80\xae") != std::string::npos;
    };
    std::string out;
    std::string err;
    EXPECT_EQ(Summarize(files, out, err), 1);
    EXPECT_FALSE(raw(out)) << out;
    EXPECT_FALSE(raw(err)) << err;
    EXPECT_NE(
        out.find(
            "  1  the fifth row\\x0d\\x0a\\x1b[31mis fine: not so; for instance, Not so\\x1b[2J\\x1b[H\n"),
        std::string::npos)
        << out;
    EXPECT_NE(err.find("missing\\x1b[2J.json: cannot be read"), std::string::npos) << err;

    // Leaves out the missing file, so all are read and the status is 0.
    EXPECT_EQ(Summarize({"--csv", files[0], files[1], files[2]}, out, err), 0);
    EXPECT_FALSE(raw(out)) << out;
    EXPECT_EQ(out, "file,machine,decision,step,reason,bytesFreed\r\n" + files[0] +
                       ",PC\\x1b]0;owned\\x07,decline,recoveryType,Not so\\x1b[2J\\x1b[H,0\r\n" + files[1] +
                       ",\"'\\x00=HYPERLINK(\"\"http://x\"\")\",decline,largerThanShrink,'\\x00@x,0\r\n" +
                       files[2] + ",'\\u009b+1,reset,,ok\\u202e,488552529920\r\n");
}

TEST_F(CheckSummaryTest, UsageErrorsGiveStatusTwo) {
    std::string out;
    std::string err;
    EXPECT_EQ(Summarize({}, out, err), 2);
    // The fleet test shows that --summary accepts --json, so the 2 comes from the file: an empty
    // object is no result, and nothing else is read.
    EXPECT_EQ(Summarize({"--json", Write("a.json", "{}")}, out, err), 2);
    std::ostringstream o;
    std::ostringstream e;
    // Called directly because Summarize would put --summary in front, and --csv must fail without
    // it.
    EXPECT_EQ(checker::RunCheck({"--csv"}, disk_, checker::Machine{}, o, e), 2);
    EXPECT_EQ(checker::RunCheck({"--bogus"}, disk_, checker::Machine{}, o, e), 2);
    EXPECT_EQ(checker::RunCheck({"--replay"}, disk_, checker::Machine{}, o, e), 2);
    EXPECT_EQ(checker::RunCheck({"--replay", (dir_ / "none.json").string()}, disk_, checker::Machine{}, o, e),
              2);
    // The file exists and parses as JSON, unlike the missing one before it, and is refused for
    // what it holds.
    EXPECT_EQ(checker::RunCheck({"--replay", Write("bad.json", "{}")}, disk_, checker::Machine{}, o, e), 2);
    // The exception in this test: asking for help is no error.
    EXPECT_EQ(checker::RunCheck({"--help"}, disk_, checker::Machine{}, o, e), 0);
}

} // namespace
