// The whole reset flow, run again and again on the PC the tool is for, with the 1st, 2nd, 3rd, ...
// platform call of the run failing in each way that call can fail, until a run goes through with no
// failure injected. Whatever fails, the tool must not crash, leak or leave a handle open, must end
// with its exit code, and must start diskpart only after the question was asked and answered Yes
// with every check passed on disk 0's real fifth row.
#include "app/DiskpartScript.h"
#include "app/DrumlinApp.h"
#include "app/ResetRecord.h"
#include "fake_pc.h"
#include "fixtures.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"
#include "platform/fake/FakeTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DRUMLIN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRUMLIN_LEAK_CHECK 1
#endif
#endif
#ifdef DRUMLIN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using fake::MiB;

const std::u16string kPasses =
    u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.";
// Disk 0's fifth row as the index line shows it; a clone on another disk has another size.
const std::u16string kDiskZeroRow = u"Size = 488.28 GB";
const std::u16string kCommandStart = u"diskpart /s ";
const std::u16string kScriptPath = u"C:\\Windows\\VkScript.txt";
const std::u16string kBackupPath = u"C:\\Windows\\VkDrumlin-disk0-20261216T063005Z.gpt";
const std::u16string kLogPath = u"C:\\Windows\\Logs\\VkDrumlin.log";
const std::u16string kRecordPath = u"C:\\Windows\\VkDrumlin-disk0.pending";

struct Machine {
    const char* name;
    std::function<void(fake::FakeDisk&)> build;
};

const Machine kMachines[] = {
    {"the PC",
     [](fake::FakeDisk& m) {
         m.drives[0] = fixtures::ResetPc(500000);
         m.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
     }},
    // When disk 0 drops out of the list, the clone becomes the first listed drive: its fifth row
    // passes every test except that it is not on disk 0.
    {"the PC with a clone of its disk on USB",
     [](fake::FakeDisk& m) {
         m.drives[0] = fixtures::ResetPc(500000);
         m.drives[1] = fixtures::ResetPc(600000);
         m.drives[1].busType = BusTypeUsb;
         m.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
         m.Mount(1, 4, u'E', {u"Backup", u"NTFS"});
     }},
};

// Ways a ToolApi call fails besides the fake's own injected failure, set through its knobs. Each
// named call happens once per run, so a knob acts on that one call.
struct ToolVariant {
    const char* call;
    const char* what;
    std::function<void(fake::FakeTool&)> set;
};

const ToolVariant kToolVariants[] = {
    {"CreateMutexW", "another instance holds the name",
     [](fake::FakeTool& t) { t.mutexError = ERROR_ALREADY_EXISTS; }},
    {"CreateMutexW", "the name exists, no handle",
     [](fake::FakeTool& t) {
         t.mutexError = ERROR_ALREADY_EXISTS;
         t.mutexReturnsHandle = false;
     }},
    {"CreateMutexW", "access denied",
     [](fake::FakeTool& t) {
         t.mutexError = ERROR_ACCESS_DENIED;
         t.mutexReturnsHandle = false;
     }},
    {"CreateMutexW", "another error, no handle",
     [](fake::FakeTool& t) {
         t.mutexError = ERROR_INVALID_PARAMETER;
         t.mutexReturnsHandle = false;
     }},
    {"GetSystemDirectoryW", "a directory longer than the buffer",
     [](fake::FakeTool& t) { t.systemDirectory = u"C:\\" + std::u16string(300, u'x'); }},
    {"WriteFile", "a short write", [](fake::FakeTool& t) { t.writeLimit = 100; }},
    {"WaitForSingleObject", "a time-out", [](fake::FakeTool& t) { t.waitResult = WAIT_TIMEOUT; }},
    {"GetExitCodeProcess", "diskpart ends with 2", [](fake::FakeTool& t) { t.exitCode = 2; }},
};

bool Has(const std::vector<std::u16string>& lines, const std::u16string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::u16string& line) { return line.find(part) != std::u16string::npos; });
}

// What one run injected, as the fakes reported it.
struct Injected {
    std::string call; // empty: nothing was injected, the run went through
    int kinds = 0;
};

class FaultInjectionTest : public ::testing::Test {
  protected:
    void TearDown() override { PER::DriveManager::Release(); }

    // One run of the program with the fakes set up by the callers, then every check that must hold
    // whatever failed. guardEnds: the instance guard was told another instance runs.
    void RunAndCheck(fixtures::FakePc& pc, const std::string& trace, bool guardEnds) {
        SCOPED_TRACE(trace);
        ++runs;
        fake::FakeDisk& disk = pc.machine;
        fake::FakeTool& tool = pc.tool;
        pc.Answer(IDYES);
        const int exitCode = pc.Run();
        PER::DriveManager::Release(); // the dialog released it already; a no-op unless it leaked
#ifdef DRUMLIN_LEAK_CHECK
        // A leak stays unreachable, so later checks would report it again: blame the first run only.
        if (!leakSeen) {
            leakSeen = __lsan_do_recoverable_leak_check() != 0;
            EXPECT_FALSE(leakSeen) << "leak in this run";
        }
#endif

        const bool toolInjected = !tool.failedCall.empty();
        const bool dialogRan = !tool.initDialogResults.empty();
        EXPECT_EQ(dialogRan, !guardEnds && !(toolInjected && tool.failedCall == "DoModal"));
        EXPECT_EQ(exitCode, dialogRan ? 18 : 0);
        if (!dialogRan) {
            EXPECT_TRUE(disk.opens.empty()); // no drive is touched when the tool does not run
        }

        // Handles: every drive and link handle closed exactly once; of the tool's handles only
        // the instance mutex stays open, and only when it was created and the run went on.
        EXPECT_TRUE(disk.openHandles.empty());
        EXPECT_EQ(disk.badCloses, 0);
        for (const auto& [handle, count] : disk.closeCounts) {
            EXPECT_EQ(count, 1) << "drive or link handle " << handle;
        }
        const bool mutexCreated =
            tool.mutexReturnsHandle && !(toolInjected && tool.failedCall == "CreateMutexW");
        EXPECT_EQ(tool.openHandles.size(), mutexCreated && !guardEnds ? 1u : 0u);
        EXPECT_EQ(tool.badCloses, 0);
        for (const auto& [handle, count] : tool.closeCounts) {
            EXPECT_EQ(count, 1) << "tool handle " << handle;
        }
        EXPECT_TRUE(tool.taskMemory.empty());
        EXPECT_EQ(tool.badFrees, 0);

        // The script file is gone after the run, unless the final delete itself failed. Files the
        // tool keeps on purpose: the table backup, the log, and the record of the reset when the
        // check after diskpart could not find partition 5 as it should be.
        if (tool.files.count(kScriptPath)) {
            // The number of the call that was the script's last delete (each DeleteFileW is in
            // `deletes`, in order).
            int lastDeleteNumber = 0;
            std::size_t deletesSeen = 0;
            for (std::size_t i = 0; i < tool.calls.size(); ++i) {
                if (tool.calls[i] == "DeleteFileW") {
                    if (deletesSeen < tool.deletes.size() && tool.deletes[deletesSeen] == kScriptPath) {
                        lastDeleteNumber = static_cast<int>(i + 1);
                    }
                    ++deletesSeen;
                }
            }
            ASSERT_NE(lastDeleteNumber, 0);
            EXPECT_TRUE(tool.failCall == lastDeleteNumber || tool.deleteFails) << "script file left behind";
        }
        for (const auto& [path, file] : tool.files) {
            EXPECT_TRUE(path == kScriptPath || path == kBackupPath || path == kLogPath || path == kRecordPath)
                << "file left behind";
        }

        // The question only after every check passed, at most once.
        ASSERT_LE(tool.messageBoxes.size(), 1u);
        const bool asked = !tool.messageBoxes.empty();
        if (asked) {
            EXPECT_TRUE(Has(tool.debugLines, kPasses));
            EXPECT_FALSE(Has(tool.debugLines, u"Not changed"));
            EXPECT_TRUE(Has(tool.debugLines, kDiskZeroRow));
        }
        // diskpart only after Yes, on disk 0's real fifth row, with the whole script in the file
        // its command line names.
        ASSERT_LE(tool.runs.size(), 1u);
        if (!tool.runs.empty()) {
            EXPECT_TRUE(asked);
            EXPECT_FALSE(toolInjected && tool.failedCall == "MessageBoxW") << "diskpart ran without a Yes";
            const fake::ProcessRun& run = tool.runs[0];
            ASSERT_EQ(run.commandLine.rfind(kCommandStart, 0), 0u);
            const std::u16string scriptPath = run.commandLine.substr(kCommandStart.size());
            EXPECT_EQ(scriptPath, kScriptPath);
            const auto script = run.files.find(scriptPath);
            ASSERT_NE(script, run.files.end()) << "diskpart started without its script";
            EXPECT_EQ(script->second.bytes, app::kResetScript);
            EXPECT_EQ(run.applicationName.rfind(tool.systemDirectory, 0), 0u);
            // Never without the whole table saved first.
            const auto backup = run.files.find(kBackupPath);
            ASSERT_NE(backup, run.files.end()) << "diskpart started without a table backup";
            EXPECT_EQ(backup->second.bytes.size(), 17920u);
            EXPECT_TRUE(Has(tool.debugLines, u"Table of disk 0 saved to"));
            // Nor without the record of the reset, whole, for a start after it is cut off.
            const auto record = run.files.find(kRecordPath);
            ASSERT_NE(record, run.files.end()) << "diskpart started without the record of the reset";
            app::ResetRecord read;
            EXPECT_EQ(
                app::DecodeResetRecord(reinterpret_cast<const std::uint8_t*>(record->second.bytes.data()),
                                       record->second.bytes.size(), read),
                app::RecordProblem::kNone);
        }
    }

    // Runs the flow with ToolApi call `call` failing; returns what was injected.
    Injected RunToolFault(int call) {
        fixtures::FakePc pc(fixtures::kNoDrives);
        kMachines[0].build(pc.machine);
        fake::FakeTool& tool = pc.tool;
        tool.failCall = call;
        RunAndCheck(pc, "ToolApi call " + std::to_string(call), false);
        if (!tool.failedCall.empty()) {
            ++toolFaults[tool.failedCall];
        }
        return {tool.failedCall, 1};
    }

    // Runs the flow with the knob of a ToolApi call set.
    void RunToolVariant(const ToolVariant& variant) {
        fixtures::FakePc pc(fixtures::kNoDrives);
        kMachines[0].build(pc.machine);
        fake::FakeTool& tool = pc.tool;
        variant.set(tool);
        const bool guardEnds =
            tool.mutexError == ERROR_ALREADY_EXISTS || tool.mutexError == ERROR_ACCESS_DENIED;
        RunAndCheck(pc, std::string(variant.call) + ": " + variant.what, guardEnds);
        ++toolFaults[variant.call];
    }

    // Runs the flow on machine with DiskApi call `call` failing in way `kind`.
    Injected RunDiskFault(const Machine& machine, int call, int kind) {
        fixtures::FakePc pc(fixtures::kNoDrives);
        fake::FakeDisk& disk = pc.machine;
        machine.build(disk);
        disk.failCall = call;
        disk.failKind = kind;
        RunAndCheck(pc,
                    std::string(machine.name) + ", DiskApi call " + std::to_string(call) + " way " +
                        std::to_string(kind),
                    false);
        if (!disk.failedCall.empty()) {
            ++diskFaults[disk.failedCall];
        }
        return {disk.failedCall, disk.failKinds};
    }

    // The run that goes through: asked, Yes, diskpart ran and succeeded.
    static void ExpectCleanEnd(const fake::FakeTool& tool) {
        EXPECT_EQ(tool.messageBoxes.size(), 1u);
        EXPECT_EQ(tool.runs.size(), 1u);
        ASSERT_FALSE(tool.debugLines.empty());
        EXPECT_EQ(tool.debugLines.back(), u"after reset");
        EXPECT_TRUE(Has(tool.debugLines, u"diskpart successful"));
        EXPECT_EQ(tool.files.count(kRecordPath), 0u) << "the record outlived a complete reset";
    }

    int runs = 0;
    bool leakSeen = false;
    std::map<std::string, int> toolFaults; // runs per failing call
    std::map<std::string, int> diskFaults;
};

// A stop for a loop that would not end because the fake never runs out of calls.
constexpr int kMostCalls = 100000;

// The runs per failing call, for the test's report (--gtest_output): "CloseHandle: 6, ...".
std::string Summary(const std::map<std::string, int>& faults) {
    std::string s;
    for (const auto& [call, count] : faults) {
        s += (s.empty() ? "" : ", ") + call + ": " + std::to_string(count);
    }
    return s;
}

TEST_F(FaultInjectionTest, EveryToolApiCallFailingInTurn) {
    std::set<std::string> variantsRun;
    int call = 1;
    for (; call < kMostCalls; ++call) {
        const Injected injected = RunToolFault(call);
        if (injected.call.empty()) {
            break;
        }
        if (variantsRun.insert(injected.call).second) {
            for (const ToolVariant& variant : kToolVariants) {
                if (injected.call == variant.call) {
                    RunToolVariant(variant);
                }
            }
        }
    }
    ASSERT_LT(call, kMostCalls);
    // Every variant's call happens in a run that goes through, so every variant ran.
    for (const ToolVariant& variant : kToolVariants) {
        EXPECT_TRUE(variantsRun.count(variant.call)) << variant.call;
    }

    // The run with nothing injected is the whole flow.
    fixtures::FakePc pc(fixtures::kNoDrives);
    kMachines[0].build(pc.machine);
    const fake::FakeTool& tool = pc.tool;
    RunAndCheck(pc, "nothing injected", false);
    ExpectCleanEnd(tool);
    EXPECT_EQ(static_cast<int>(tool.calls.size()), call - 1);

    std::printf("fault injection, ToolApi: %d runs over %d calls\n", runs, call - 1);
    RecordProperty("runsPerFailingCall", Summary(toolFaults));
}

TEST_F(FaultInjectionTest, EveryDiskApiCallFailingInTurnInEachWay) {
    for (const Machine& machine : kMachines) {
        SCOPED_TRACE(machine.name);
        const int before = runs;
        int call = 1;
        for (; call < kMostCalls; ++call) {
            const Injected first = RunDiskFault(machine, call, 0);
            if (first.call.empty()) {
                break;
            }
            for (int kind = 1; kind < first.kinds; ++kind) {
                RunDiskFault(machine, call, kind);
            }
        }
        ASSERT_LT(call, kMostCalls);

        fixtures::FakePc pc(fixtures::kNoDrives);
        const fake::FakeDisk& disk = pc.machine;
        const fake::FakeTool& tool = pc.tool;
        machine.build(pc.machine);
        RunAndCheck(pc, "nothing injected", false);
        ExpectCleanEnd(tool);
        EXPECT_EQ(static_cast<int>(disk.calls.size()), call - 1);
        std::printf("fault injection, DiskApi on %s: %d runs over %d calls\n", machine.name, runs - before,
                    call - 1);
    }
    // Every kind of DiskApi call the flow makes was failed at least once.
    for (const char* name : {"CreateFileA", "CloseHandle", "DeviceIoControl", "GetDriveTypeW",
                             "GetLogicalDriveStringsW", "QueryDosDeviceW", "GetVolumeInformationW",
                             "LoadLibraryW", "GetProcAddress", "NtOpenSymbolicLinkObject",
                             "NtQuerySymbolicLinkObject", "NtClose", "SetFilePointerEx", "ReadFile"}) {
        EXPECT_GT(diskFaults[name], 0) << name;
    }
    std::printf("fault injection, DiskApi: %d runs in all\n", runs);
    RecordProperty("runsPerFailingCall", Summary(diskFaults));
}

} // namespace
