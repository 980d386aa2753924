// drumlin-check --detect: one line for a deployment system's detection rule, whatever the machine.
// The line must stay one line of at most 2,048 characters (a longer one is cut off by the system
// that reads it, and then no longer parses), its exit status must follow the remediation convention
// (1 where the tool would act), and it must say what --json says.
#include "fixtures.h"
#include "ntfs_fixture.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"
#include "tools/check/Checker.h"
#include "tools/check/Detect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>

namespace {

using fake::MiB;

fake::Drive Pc() {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(101389), fixtures::NtfsVolume(MiB(500000), 20000, 0));
    return d;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran Check(const std::vector<std::string>& args, const std::function<void(fake::FakeDisk&)>& set,
          const std::string& hostname = "pc") {
    fake::FakeDisk machine;
    set(machine);
    std::ostringstream out;
    std::ostringstream err;
    Ran run;
    run.status = checker::RunCheck(args, machine, checker::Machine{hostname}, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// One line: printable ASCII, one line feed at its end, within the bound.
void ExpectOneShortLine(const std::string& line) {
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), checker::kDetectMostBytes) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    for (const char c : line.substr(0, line.size() - 1)) {
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c)) << " in " << line;
    }
}

// Each kind of decision: the line's fields and the exit status in the remediation convention, beside
// what --json says and exits with on the same machine.
TEST(CheckDetect, TheLineAndItsStatusForEachDecision) {
    const struct {
        const char* what;
        std::function<void(fake::FakeDisk&)> machine;
        const char* decision;
        int status;     // --detect's
        int jsonStatus; // the default convention's, unchanged
        const char* step;
    } cases[] = {
        {"the PC the tool is made for", [](fake::FakeDisk& m) { m.drives[0] = Pc(); }, "reset", 1, 0,
         nullptr},
        {"partition 5 of another type",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries[4].gptType = PER::kBasicDataGuid;
         },
         "decline", 0, 1, "recoveryType"},
        {"a volume too full",
         [](fake::FakeDisk& m) {
             m.drives[0] = fixtures::ResetPc(500000);
             fixtures::PlaceVolume(m.drives[0], MiB(101389), fixtures::NtfsVolume(MiB(500000), 9000000, 0));
         },
         "decline", 0, 1, "roomForShrink"},
        {"no drive", [](fake::FakeDisk&) {}, "error", 2, 2, "driveListed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran detect = Check({"--detect"}, c.machine);
        const Ran json = Check({"--json"}, c.machine);
        EXPECT_EQ(detect.status, c.status) << detect.out;
        EXPECT_EQ(json.status, c.jsonStatus);
        ASSERT_NO_FATAL_FAILURE(ExpectOneShortLine(detect.out));
        const nlohmann::json line = nlohmann::json::parse(detect.out);
        const nlohmann::json doc = nlohmann::json::parse(json.out);
        EXPECT_EQ(line["format"], "drumlin-check-detect");
        EXPECT_EQ(line["formatVersion"], 1);
        EXPECT_EQ(line["toolVersion"], DRUMLIN_VERSION);
        EXPECT_EQ(line["hostname"], "pc");
        EXPECT_EQ(line["decision"], c.decision);
        EXPECT_EQ(line["decision"], doc["verdict"]["decision"]);
        EXPECT_EQ(line["reason"], doc["verdict"]["reason"]);
        EXPECT_EQ(line["bytesFreed"], doc["bytesFreed"]);
        EXPECT_EQ(line["exitStatus"], c.status);
        if (c.step == nullptr) {
            EXPECT_TRUE(line["step"].is_null()) << line;
            EXPECT_EQ(line["bytesFreed"], std::uint64_t{465920} * 1048576);
        } else {
            EXPECT_EQ(line["step"], c.step);
        }
        // An error is still said on standard error, as without --detect.
        EXPECT_EQ(detect.err, json.err);
    }
}

// A host name no system gives, but a deployment system may pass through (or a test PC be named):
// long, with quotes, controls and characters of several bytes that each take more escaped. The line
// is still one line within the bound, and the name is cut at a character, marked.
TEST(CheckDetect, AHostileHostNameIsCutToKeepTheLineShort) {
    const std::string piece = "\"\\\x01\x1b[2J\xe2\x80\xae\xf0\x9f\x98\x80PC-7-";
    std::string hostname;
    while (hostname.size() < 6000) {
        hostname += piece;
    }
    for (const std::string& name : {hostname, std::string(3000, 'A'), hostname + "\xff\xfe"}) {
        for (const bool drive : {true, false}) {
            SCOPED_TRACE(drive ? "a PC" : "no drive");
            const Ran run = Check(
                {"--detect"},
                [drive](fake::FakeDisk& m) {
                    if (drive) {
                        m.drives[0] = Pc();
                    }
                },
                name);
            EXPECT_EQ(run.status, drive ? 1 : 2);
            ASSERT_NO_FATAL_FAILURE(ExpectOneShortLine(run.out));
            const nlohmann::json line = nlohmann::json::parse(run.out);
            const std::string got = line["hostname"];
            const std::string mark = "\xe2\x80\xa6";
            ASSERT_GT(got.size(), mark.size());
            EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
            const std::string kept = got.substr(0, got.size() - mark.size());
            EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << "the name's start is kept as it was";
            EXPECT_GT(kept.size(), 20u);
            EXPECT_EQ(line["decision"], drive ? "reset" : "error");
        }
    }
}

// The cut on its own: within the budget once escaped, at a character's boundary, text that fits left
// as it is.
TEST(CheckDetect, CutForJsonKeepsWithinItsBudgetAtACharacter) {
    const struct {
        std::string text;
        std::size_t most;
    } cases[] = {
        {"short", 64},
        {std::string(100, 'a'), 40},
        {std::string(50, '\x01'), 40},                            // each \u0001
        {std::string(20, '"'), 21},                               // each \"
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 16},                 // é as \u00e9
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 24}, // surrogate pairs
        {"abc\xff\xff\xff\xff\xff", 12},                          // stray bytes, each U+FFFD
    };
    for (const auto& c : cases) {
        const std::string cut = checker::CutForJson(c.text, c.most);
        const std::string escaped =
            nlohmann::json(cut).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        SCOPED_TRACE(escaped);
        EXPECT_LE(escaped.size(), c.most);
        const std::string whole =
            nlohmann::json(c.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        if (whole.size() <= c.most) {
            EXPECT_EQ(cut, c.text);
            continue;
        }
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "\xe2\x80\xa6");
        const std::string kept = cut.substr(0, cut.size() - 3);
        EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0);
        // Nothing cut in the middle of a character: the next byte starts one.
        EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xc0, 0x80);
    }
}

// --detect is a form of the check: it goes with --replay, not with --json or --summary.
TEST(CheckDetect, UsageWithTheOtherOptions) {
    const auto none = [](fake::FakeDisk&) {};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--detect", "--json"}, {"--detect", "--summary", "x.json"}, {"--detect", "extra"}}) {
        const Ran run = Check(args, none);
        EXPECT_EQ(run.status, 2) << args[1];
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Try 'drumlin-check --help'"), std::string::npos) << run.err;
    }
    const Ran replay = Check({"--detect", "--replay", "/nonexistent/capture.json"}, none);
    EXPECT_EQ(replay.status, 2);
    EXPECT_NE(replay.err.find("capture.json"), std::string::npos) << replay.err;
}

} // namespace
