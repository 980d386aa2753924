/*
 * Runs the code that writes the fixed diskpart script to the Windows directory, starts diskpart on
 * it and deletes it again, against a fake of the Windows calls that records what it is asked to do
 * and can be told to fail. Tests set knobs on the fake, call RunDiskpartScript or RunProcess, then
 * compare the recorded calls, debug lines, files and handles with what is expected. Table-driven
 * tests install a fresh fake for each case inside the fixture's own, so neither knobs nor records
 * carry over. A return of 0 goes with a script that could not be written, 1 with a run that got
 * past writing it, whatever became of diskpart.
 */
#include "app/DiskpartScript.h"

#include "platform/fake/FakeTool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::u16string>;

const std::u16string kPath = u"C:\\Windows\\VkScript.txt";
// The suffix comes from the platform layer, so the expected program name follows the platform the
// tests are built for.
const std::u16string kProgram = std::u16string(u"C:\\Windows\\system32\\diskpart") + platform::kProgramSuffix;
// 4294967295 is 2^32 - 1, the largest DWORD. It stands in the line where an exit code would be
// when none could be read.
const std::u16string kNoCodeLine = u"diskpart error because 4294967295";

TEST(ResetScript, IsTheSixteenFixedLinesByteForByte) {
    const char* lines[] = {"sel disk 0",
                           "sel part 5",
                           "set id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
                           "GPT ATTRIBUTES=0x8000000000000000",
                           "sel disk 0",
                           "sel part 5",
                           "SHRINK DESIRED=465920",
                           "sel disk 0",
                           "sel part 5",
                           "GPT ATTRIBUTES=0x8000000000000001",
                           "set id=de94bba4-06d1-4d40-a16a-bfd50179d6ac",
                           "sel disk 0",
                           "create partition primary",
                           "format quick fs=ntfs label=\"Data\"",
                           "assign",
                           "exit"};
    std::string expected;
    for (const char* line : lines) {
        expected += line;
        expected += "\r\n";
    }
    // The sixteen lines hold 310 characters, and sixteen CR LF pairs add 32, which makes 342. The
    // later tests expect the same number in WriteFile's size, so a changed script means changing
    // it there too.
    EXPECT_EQ(app::kResetScript.size(), 342u);
    EXPECT_EQ(app::kResetScript, expected);
    // No byte-order mark, no zero byte, and every line feed closes a CR LF pair.
    EXPECT_EQ(app::kResetScript.front(), 's');
    EXPECT_EQ(app::kResetScript.find('\0'), std::string_view::npos);
    for (std::size_t i = 0; i < app::kResetScript.size(); ++i) {
        if (app::kResetScript[i] == '\n') {
            // With 's' as the first byte, as checked above, a line feed is found at index 1 at the
            // earliest, so i - 1 stays inside the text.
            EXPECT_EQ(app::kResetScript[i - 1], '\r') << "at byte " << i;
        }
    }
}

class DiskpartScriptTest : public ::testing::Test {
  protected:
    // Every handle the run opened was closed exactly once, and no close missed.
    void ExpectHandlesClosed() {
        // The three checks catch different mistakes: a handle never closed, a close the fake
        // counted as bad, and a handle closed more than once.
        EXPECT_TRUE(tool.openHandles.empty());
        EXPECT_EQ(tool.badCloses, 0);
        for (const auto& [handle, count] : tool.closeCounts) {
            EXPECT_EQ(count, 1) << "handle " << handle;
        }
    }

    // Declared before the scope that refers to it, so the fake is destroyed after that scope has
    // ended.
    fake::FakeTool tool;
    platform::ScopedToolApi use{tool};
};

TEST_F(DiskpartScriptTest, WritesRunsAndDeletesTheScriptInOrder) {
    EXPECT_EQ(app::RunDiskpartScript(), 1);

    // The order matters. A leftover gets new attributes before it is deleted, and the new file is
    // flushed and closed before CreateProcessW, so diskpart reads a complete file. The close
    // straight after CreateProcessW cannot be the process handle, which the wait and the exit code
    // still need; that one is closed after both. The script is deleted last, once diskpart has
    // ended.
    EXPECT_EQ(tool.calls, (Calls{"SHGetSpecialFolderPathW", "PathAddBackslashW", "PathAppendW",
                                 "SetFileAttributesW", "DeleteFileW", "CreateFileW", "WriteFile",
                                 "FlushFileBuffers", "CloseHandle", "GetSystemDirectoryW", "PathAppendW",
                                 "CreateProcessW", "CloseHandle", "WaitForSingleObject", "GetExitCodeProcess",
                                 "CloseHandle", "OutputDebugStringW", "DeleteFileW"}));
    EXPECT_EQ(tool.debugLines, Lines{u"diskpart successful"});

    EXPECT_EQ(tool.folderIds, std::vector<int>{CSIDL_WINDOWS});
    EXPECT_EQ(tool.folderCreateFlags, std::vector<BOOL>{TRUE});
    EXPECT_EQ(tool.attributeChanges, Lines{kPath});
    // 0x86 is normal (0x80), system (0x4) and hidden (0x2). The read-only bit, 0x1, is not among
    // them, so setting this value also clears it from a leftover file.
    EXPECT_EQ(tool.attributeValues, std::vector<DWORD>{0x86u});
    ASSERT_EQ(tool.opens.size(), 1u);
    EXPECT_EQ(tool.opens[0].path, kPath);
    EXPECT_EQ(tool.opens[0].access, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
    EXPECT_EQ(tool.opens[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(tool.opens[0].disposition, CREATE_ALWAYS);
    EXPECT_EQ(tool.opens[0].flags, 0x86u);
    EXPECT_EQ(tool.writeSizes, std::vector<DWORD>{342u});

    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0].applicationName, kProgram);
    EXPECT_EQ(tool.runs[0].commandLine, u"diskpart /s C:\\Windows\\VkScript.txt");
    EXPECT_EQ(tool.runs[0].flags, CREATE_NO_WINDOW);
    // There is no time limit: a wait that gave up early would let the script be deleted while
    // diskpart might still be working.
    EXPECT_EQ(tool.waitTimeouts, std::vector<DWORD>{INFINITE});
    // diskpart found the whole script, hidden and system; afterwards it is gone.
    ASSERT_EQ(tool.runs[0].files.count(kPath), 1u);
    // The run's record keeps the files as they stood when diskpart started, so the script can be
    // checked here although it has been deleted since.
    EXPECT_EQ(tool.runs[0].files.at(kPath).bytes, app::kResetScript);
    EXPECT_EQ(tool.runs[0].files.at(kPath).attributes, 0x86u);
    EXPECT_TRUE(tool.files.empty());
    ExpectHandlesClosed();
}

// One way for writing the script to fail: inject sets the knob on the fake, and line is the only
// debug line the run may give.
struct ScriptFailure {
    const char* name;
    std::function<void(fake::FakeTool&)> inject;
    std::u16string line;
    // Decides which ending is expected: with a created file there is a handle to close and a file
    // to delete, otherwise neither.
    bool fileWasCreated;
};

TEST_F(DiskpartScriptTest, ScriptFailuresReportCloseDeleteAndReturnZero) {
    // A limit of 341 is one byte less than the script's 342, the smallest possible shortfall. The
    // write itself succeeds there and with 0 bytes, so only comparing the count shows the failure,
    // hence a line other than "Write fail."
    const ScriptFailure cases[] = {
        {"create", [](fake::FakeTool& t) { t.createFileFails = true; }, u"Create file fail.", false},
        {"write", [](fake::FakeTool& t) { t.writeFails = true; }, u"Write fail.", true},
        {"short write", [](fake::FakeTool& t) { t.writeLimit = 341; }, u"Write size incorrect.", true},
        {"nothing written", [](fake::FakeTool& t) { t.writeLimit = 0; }, u"Write size incorrect.", true},
        {"flush", [](fake::FakeTool& t) { t.flushFails = true; }, u"writeghrough fail, still in buffer.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeTool machine;
        platform::ScopedToolApi scoped(machine);
        c.inject(machine);

        EXPECT_EQ(app::RunDiskpartScript(), 0);
        EXPECT_EQ(machine.debugLines, Lines{c.line});
        EXPECT_TRUE(machine.runs.empty());
        EXPECT_TRUE(machine.files.empty()); // the fake refuses to delete a file that is still open
        EXPECT_TRUE(machine.openHandles.empty());
        EXPECT_EQ(machine.badCloses, 0);
        if (c.fileWasCreated) {
            // The line, then the handle is closed, then the file deleted: nothing else follows.
            Calls tail(machine.calls.end() - 3, machine.calls.end());
            EXPECT_EQ(tail, (Calls{"OutputDebugStringW", "CloseHandle", "DeleteFileW"}));
            // The first delete is the clean-up before the create, the second removes the
            // incomplete script.
            EXPECT_EQ(machine.deletes, (Lines{kPath, kPath}));
        } else {
            EXPECT_EQ(machine.calls.back(), "OutputDebugStringW");
            EXPECT_EQ(machine.deletes, Lines{kPath}); // only the clean-up before the create
        }
    }
}

// One way for the run to end once the script is written. The lines are the whole debug output, in
// order.
struct RunOutcome {
    const char* name;
    std::function<void(fake::FakeTool&)> inject;
    Lines lines;
};

TEST_F(DiskpartScriptTest, EveryRunOutcomeGivesItsLineDeletesTheFileAndReturnsOne) {
    // 0xC0000005 must print unsigned, as 3221225477; as a signed number it would be -1073741819. A
    // failed start gives two lines, RunProcess's own and then the one without a code, while a
    // failed wait gives only the second.
    const RunOutcome cases[] = {
        {"exit 0", [](fake::FakeTool& t) { t.exitCode = 0; }, {u"diskpart successful"}},
        {"exit 2", [](fake::FakeTool& t) { t.exitCode = 2; }, {u"diskpart error because 2"}},
        {"exit code above 2^31",
         [](fake::FakeTool& t) { t.exitCode = 0xC0000005u; },
         {u"diskpart error because 3221225477"}},
        {"cannot start",
         [](fake::FakeTool& t) { t.createProcessFails = true; },
         {u"Create process fail\n", kNoCodeLine}},
        {"wait fails", [](fake::FakeTool& t) { t.waitResult = WAIT_FAILED; }, {kNoCodeLine}},
        {"wait times out", [](fake::FakeTool& t) { t.waitResult = WAIT_TIMEOUT; }, {kNoCodeLine}},
        {"exit code unreadable", [](fake::FakeTool& t) { t.exitCodeFails = true; }, {kNoCodeLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeTool machine;
        platform::ScopedToolApi scoped(machine);
        c.inject(machine);

        // The result stays 1 even when diskpart could not start or ended with an error; the debug
        // lines alone tell these outcomes apart.
        EXPECT_EQ(app::RunDiskpartScript(), 1);
        EXPECT_EQ(machine.debugLines, c.lines);
        EXPECT_EQ(machine.calls.back(), "DeleteFileW");
        EXPECT_TRUE(machine.files.empty());
        EXPECT_TRUE(machine.openHandles.empty());
        EXPECT_EQ(machine.badCloses, 0);
        for (const auto& [handle, count] : machine.closeCounts) {
            EXPECT_EQ(count, 1);
        }
    }
}

TEST_F(DiskpartScriptTest, ReadOnlyLeftoverIsClearedAndReplaced) {
    tool.files[kPath] = {"stale text", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN};

    EXPECT_EQ(app::RunDiskpartScript(), 1);

    // The fake, like Windows, refuses to delete a read-only file: the attribute change came first.
    EXPECT_EQ(tool.debugLines, Lines{u"diskpart successful"});
    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0].files.at(kPath).bytes, app::kResetScript);
    EXPECT_EQ(tool.runs[0].files.at(kPath).attributes, 0x86u);
    EXPECT_TRUE(tool.files.empty());
}

TEST_F(DiskpartScriptTest, FileLeftByAFailedFinalDeleteIsRemovedByTheNextRun) {
    // A trial run on a separate fake counts the calls, so the test need not hard-code the number
    // of the last one. With the sequence checked above that is 18.
    fake::FakeTool counter;
    {
        platform::ScopedToolApi scoped(counter);
        app::RunDiskpartScript();
    }
    tool.failCall = static_cast<int>(counter.calls.size()); // the final DeleteFileW

    EXPECT_EQ(app::RunDiskpartScript(), 1);
    // Confirms that the injected failure hit the delete and not some other call, should the
    // sequence change.
    EXPECT_EQ(tool.failedCall, "DeleteFileW");
    ASSERT_EQ(tool.files.count(kPath), 1u);
    EXPECT_EQ(tool.files.at(kPath).bytes, app::kResetScript);

    // 0 turns the injection off. Clearing the runs makes runs[0] below the second run.
    tool.failCall = 0;
    tool.runs.clear();
    EXPECT_EQ(app::RunDiskpartScript(), 1);
    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0].files.at(kPath).bytes, app::kResetScript); // replaced, not appended to
    EXPECT_TRUE(tool.files.empty());
    ExpectHandlesClosed();
}

// diskpart is started only from the system directory and only with the script's whole path: a
// bare name would be looked for in the current directory, a cut path names another file.
TEST_F(DiskpartScriptTest, NoRunWithoutTheSystemDirectoryOrWithACutCommandLine) {
    struct Case {
        const char* name;
        std::u16string windowsDirectory;
        // The overlong one is 3 + 260 = 263 characters, more than a MAX_PATH buffer of 260 can
        // hold.
        std::u16string systemDirectory;
        bool started;
    };
    // "diskpart /s " is 12 characters and "\VkScript.txt" 13: a directory of 234 characters makes a
    // command line of exactly 259, the most that fits with its terminator.
    const Case cases[] = {
        {"no system directory", u"C:\\Windows", u"", false},
        {"system directory too long", u"C:\\Windows", u"C:\\" + std::u16string(260, u'x'), false},
        {"command line of 259", u"C:\\" + std::u16string(231, u'w'), u"C:\\Windows\\system32", true},
        {"command line of 260", u"C:\\" + std::u16string(232, u'w'), u"C:\\Windows\\system32", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeTool machine;
        platform::ScopedToolApi scoped(machine);
        machine.windowsDirectory = c.windowsDirectory;
        machine.systemDirectory = c.systemDirectory;
        std::u16string path = c.windowsDirectory + u"\\VkScript.txt";

        EXPECT_EQ(app::RunDiskpartScript(), 1);
        // The script is written in the refused cases too. Even a directory of 235 characters gives
        // a path of 235 + 13 = 248, which fits; only the command line, 12 + 248 = 260, is too
        // long.
        EXPECT_EQ(machine.writeSizes, std::vector<DWORD>{342u});
        EXPECT_TRUE(machine.files.empty());
        if (c.started) {
            ASSERT_EQ(machine.runs.size(), 1u);
            EXPECT_EQ(machine.runs[0].commandLine, u"diskpart /s " + path);
            EXPECT_EQ(machine.runs[0].commandLine.size(), 259u);
            EXPECT_EQ(machine.debugLines, Lines{u"diskpart successful"});
        } else {
            EXPECT_TRUE(machine.runs.empty());
            // No "Create process fail" line appears, which sets a refusal to start apart from a
            // start that failed.
            EXPECT_EQ(machine.debugLines, Lines{kNoCodeLine});
        }
    }
}

TEST_F(DiskpartScriptTest, NoScriptWithoutTheWindowsDirectory) {
    fake::FakeTool machine;
    platform::ScopedToolApi scoped(machine);
    machine.windowsDirectory = u""; // SHGetSpecialFolderPathW fails
    EXPECT_EQ(app::RunDiskpartScript(), 0);
    EXPECT_EQ(machine.debugLines, Lines{u"Create file fail."});
    // The debug line is the one a failed create gives, but here no file was opened at all.
    EXPECT_TRUE(machine.opens.empty());
    EXPECT_TRUE(machine.runs.empty());
    EXPECT_TRUE(machine.files.empty());
}

TEST_F(DiskpartScriptTest, RunProcessStoresTheCodeOnlyWhenItHasOne) {
    struct Case {
        const char* name;
        std::function<void(fake::FakeTool&)> inject;
        int result;
        // What the caller's variable must hold afterwards: the exit code, or the 77 it started
        // with when there is none.
        DWORD stored;
        Lines lines;
    };
    const Case cases[] = {
        {"ended", [](fake::FakeTool& t) { t.exitCode = 5; }, 1, 5, {}},
        {"ended with 0", [](fake::FakeTool& t) { t.exitCode = 0; }, 1, 0, {}},
        {"not started",
         [](fake::FakeTool& t) { t.createProcessFails = true; },
         0,
         77,
         {u"Create process fail\n"}},
        {"wait failed", [](fake::FakeTool& t) { t.waitResult = WAIT_FAILED; }, 0, 77, {}},
        {"code unreadable", [](fake::FakeTool& t) { t.exitCodeFails = true; }, 0, 77, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeTool machine;
        platform::ScopedToolApi scoped(machine);
        c.inject(machine);
        // 77 differs from the exit codes used in the table, 5 and 0, so an unwanted store would
        // show, even one of 0.
        DWORD code = 77;

        EXPECT_EQ(app::RunProcess(u"C:\\tools\\run.exe", u"run now", &code), c.result);
        EXPECT_EQ(code, c.stored);
        EXPECT_EQ(machine.debugLines, c.lines);
        EXPECT_TRUE(machine.openHandles.empty());
        EXPECT_EQ(machine.badCloses, 0);

        // A null out-pointer is allowed on every path.
        fake::FakeTool again;
        platform::ScopedToolApi scopedAgain(again);
        c.inject(again);
        EXPECT_EQ(app::RunProcess(u"C:\\tools\\run.exe", u"run now", nullptr), c.result);
        EXPECT_TRUE(again.openHandles.empty());
    }
}

TEST_F(DiskpartScriptTest, RunProcessHandsOverABoundedWritableCopy) {
    DWORD code = 0;
    // The fake writes into the command line it receives, as CreateProcessW may: a string literal
    // passed through unchanged would fault.
    EXPECT_EQ(app::RunProcess(u"C:\\tools\\run.exe", u"run from a literal", &code), 1);
    // 300 characters are cut to 259, which with the terminator fill 260. RunProcess cuts without
    // reporting it and still starts the program, so a caller for whom a cut line would be harmful
    // has to check the length first.
    std::u16string longLine(300, u'a');
    EXPECT_EQ(app::RunProcess(u"C:\\tools\\run.exe", longLine.c_str(), &code), 1);
    // A null command line is accepted and arrives as an empty one.
    EXPECT_EQ(app::RunProcess(u"C:\\tools\\run.exe", nullptr, &code), 1);

    ASSERT_EQ(tool.runs.size(), 3u);
    EXPECT_EQ(tool.runs[0].commandLine, u"run from a literal");
    EXPECT_EQ(tool.runs[1].commandLine, std::u16string(259, u'a'));
    EXPECT_EQ(tool.runs[2].commandLine, u"");
    EXPECT_EQ(tool.runs[0].applicationName, u"C:\\tools\\run.exe");
    ExpectHandlesClosed();
}

} // namespace
