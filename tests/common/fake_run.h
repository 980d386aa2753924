// One run of the reset tool on a fake machine of its own, for the tests that run it again and again
// with another machine each time: the machine and the system, installed for the run's life.
#pragma once

#include "app/DrumlinApp.h"
#include "fixtures.h"
#include "per/DriveManager.h"
#include "platform/fake/FakeDisk.h"
#include "platform/fake/FakeTool.h"

#include <string>
#include <vector>

namespace fixtures {

struct FakeRun {
    // The PC the tool is made for, answered Yes, unless the test says otherwise before Run.
    FakeRun() {
        machine.drives[0] = ResetPc(500000);
        tool.messageBoxAnswer = IDYES;
    }
    // The tool's whole run; the drive manager goes with it.
    void Run() {
        theApp.InitInstance();
        PER::DriveManager::Release();
    }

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
