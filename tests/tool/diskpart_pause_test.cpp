// The pause between two runs of diskpart, on the fake machine's monotonic clock: the put-back's
// diskpart starts no sooner than 15 s after the reset's ended, sleeping only what is left; a
// backend whose diskpart needs no pause (Linux's) never waits.
#include "fake_diskpart.h"
#include "fake_pc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::u16string>;

// The reset's diskpart stops after the retype, so the put-back runs; it takes runMs, and the check
// after it (the roll back of what it left) takes checkMs more. When each diskpart started is kept.
struct PausedRun : fixtures::FakePc {
    PausedRun(ULONGLONG runMs, ULONGLONG checkMs) {
        tool.program = [this, runMs](const fake::ProcessRun& run) -> DWORD {
            starts.push_back(tool.tickCount);
            const DWORD code = fixtures::FakeDiskpart{&machine, fixtures::kRetyped, 4, true}(run);
            tool.tickCount += runMs; // the wait for it returns once it has run this long
            return code;
        };
        tool.onRollBack = [this, checkMs](const std::string&, bool held) {
            if (held && starts.size() == 1) {
                tool.tickCount += checkMs;
            }
        };
    }
    std::vector<ULONGLONG> starts;
};

TEST(DiskpartPause, ThePutBackStartsFifteenSecondsAfterTheResetEnded) {
    struct Case {
        ULONGLONG runMs;
        ULONGLONG checkMs;
        DWORD slept; // 0: no wait
    };
    const Case cases[] = {
        {0, 0, 15000},     // at once
        {40000, 0, 15000}, // a long run: the pause counts from its end
        {0, 6000, 9000},   // 6 s already gone
        {0, 14999, 1},     // all but a millisecond
        {0, 15000, 0},     // the 15 s gone by themselves
        {2000, 20000, 0},  // later than 15 s on its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("diskpart " + std::to_string(c.runMs) + " ms, check " + std::to_string(c.checkMs) +
                     " ms");
        PausedRun run(c.runMs, c.checkMs);
        const ULONGLONG started = run.tool.tickCount;
        run.Run();
        ASSERT_EQ(run.starts.size(), 2u);
        const ULONGLONG resetEnded = run.starts[0] + c.runMs;
        EXPECT_EQ(run.starts[1] - resetEnded, std::max<ULONGLONG>(15000, c.checkMs));
        // The sleeps: what was left of the 15 s, then the dialog's own 500 ms.
        const std::vector<DWORD> sleeps =
            c.slept ? std::vector<DWORD>{c.slept, 500} : std::vector<DWORD>{500};
        EXPECT_EQ(run.tool.sleeps, sleeps);
        // The clock was read when the reset's diskpart ended and before the put-back's started, and
        // after the put-back's; nothing was measured before the first run.
        ASSERT_EQ(run.tool.tickReadings.size(), 3u);
        EXPECT_EQ(run.tool.tickReadings[0], resetEnded);
        EXPECT_EQ(run.tool.tickReadings[1], resetEnded + c.checkMs);
        EXPECT_GE(run.tool.tickReadings[0], started);
        const Lines tail = fixtures::From(
            run.tool.debugLines, u"Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, "
                                 u"attributes 0x8000000000000001.");
        ASSERT_GE(tail.size(), 2u);
        if (c.slept) {
            EXPECT_EQ(tail[1],
                      u"Waiting " + platform::FromUtf8(std::to_string(c.slept)) +
                          u" ms before diskpart runs again: diskpart needs 15000 ms between two runs, and "
                          u"its last run ended " +
                          platform::FromUtf8(std::to_string(c.checkMs)) + u" ms ago.");
        } else {
            EXPECT_EQ(tail[1], u"Put back: diskpart successful");
        }
    }
}

// Linux: our diskpart needs no pause, and the tool does not wait.
TEST(DiskpartPause, NoPauseWhereDiskpartNeedsNone) {
    PausedRun run(0, 0);
    run.tool.diskpartPause = 0;
    run.Run();
    ASSERT_EQ(run.starts.size(), 2u);
    EXPECT_EQ(run.starts[1], run.starts[0]);
    EXPECT_EQ(run.tool.sleeps, std::vector<DWORD>{500});
    for (const std::u16string& line : run.tool.debugLines) {
        EXPECT_EQ(line.find(u"Waiting"), std::u16string::npos) << platform::ToUtf8(line);
    }
}

// A reset that needs no put-back runs diskpart once, and never waits before it.
TEST(DiskpartPause, TheFirstRunNeverWaits) {
    fixtures::FakePc run;
    run.DiskpartDoes();
    run.Run();
    EXPECT_EQ(run.tool.runs.size(), 1u);
    EXPECT_EQ(run.tool.sleeps, std::vector<DWORD>{500});
    EXPECT_EQ(run.tool.tickReadings.size(), 1u); // its end, noted for a run that might follow
}

} // namespace
