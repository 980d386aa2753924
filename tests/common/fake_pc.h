// The reset tool on a fake PC, the one fixture of the tests that run the tool's flow: the PC with
// its drives and partitions as a real one has them, the system the tool runs on, the answer to its
// question and what diskpart does; then the run, with the lines the tool wrote, the calls it made
// and its exit code. The fakes are installed for the fixture's life.
//
//     fixtures::FakePc pc;                         // the PC the tool is made for, answered Yes
//     pc.DiskpartDoes({.resetSteps = fixtures::kShrunk, .resetExit = 4});
//     EXPECT_EQ(pc.Run(), 18);
//     EXPECT_EQ(pc.LinesWritten().back(), u"after reset");
//     EXPECT_EQ(pc.tool.runs.size(), 2u);          // the reset, then the put-back
//
// A test suite takes it as its base (class ResetSafetyTest : public ::testing::Test, protected
// fixtures::FakePc, with `using FakePc::Run;` over GoogleTest's own Run), a case of a table makes
// one of its own.
#pragma once

#include "app/DrumlinApp.h"
#include "fake_diskpart.h"
#include "fixtures.h"
#include "per/DriveManager.h"
#include "platform/fake/FakeDisk.h"
#include "platform/fake/FakeTool.h"

#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// A PC with no drive at all, whose question is answered as the fake system answers untold (No):
// for the tests that lay out every drive themselves.
struct NoDrives {};
inline constexpr NoDrives kNoDrives{};

struct FakePc {
    // The PC the tool is made for (disk 0 as ResetPc(500000) lays it out), answered Yes; diskpart
    // is the fake system's own program, which ends with its exit code and changes nothing.
    FakePc() : FakePc(ResetPc(500000)) {}
    // A PC whose disk 0 is disk0, answered Yes.
    explicit FakePc(fake::Drive disk0) {
        machine.drives[0] = std::move(disk0);
        tool.messageBoxAnswer = IDYES;
    }
    explicit FakePc(NoDrives) {}
    // A leaked drive manager would outlive its machine: released with the PC.
    ~FakePc() { PER::DriveManager::Release(); }
    FakePc(const FakePc&) = delete;
    FakePc& operator=(const FakePc&) = delete;

    fake::Drive& Disk(int number = 0) { return machine.drives[number]; }
    void Answer(int answer) { tool.messageBoxAnswer = answer; }
    // What diskpart does to disk 0 with the reset's and the put-back's scripts (FakeDiskpart).
    void DiskpartDoes(FakeDiskpart diskpart = {}) {
        diskpart.machine = &machine;
        tool.program = diskpart;
    }

    // The tool's whole run, as its program runs it: start-up, the hidden dialog, the exit code.
    int Run() {
        theApp.InitInstance();
        return tool.ExitInstance();
    }
    // The lines the tool wrote (OutputDebugStringW), all runs so far.
    const std::vector<std::u16string>& LinesWritten() const { return tool.debugLines; }
    bool Asked() const { return !tool.messageBoxes.empty(); }

    fake::FakeDisk machine;
    fake::FakeTool tool;
    platform::ScopedDiskApi useDisk{machine};
    platform::ScopedToolApi useTool{tool};
};

// The lines from the first one equal to `from` to the end; none when no line is.
inline std::vector<std::u16string> From(const std::vector<std::u16string>& lines,
                                        const std::u16string& from) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == from) {
            return std::vector<std::u16string>(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
        }
    }
    return {};
}

} // namespace fixtures
