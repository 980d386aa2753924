// The reset tool's only action on the disk: the fixed diskpart script, written into the Windows
// directory, run by the system's diskpart without a window, then deleted. Both operations keep no
// state and reach the system only through platform::Tool().
#pragma once

#include "app/WindowsPath.h"

#include "platform/win_types.h"

#include <string_view>

namespace app {

// The script, byte for byte: 16 lines of ASCII, each ending in CR LF, no byte-order mark, no
// terminating zero. It turns partition 5 of disk 0 into a basic data partition, shrinks it by
// 465,920 MB, turns it back into a required, letterless recovery partition, and creates,
// quick-formats (NTFS, label "Data") and mounts a new primary partition in the freed space.
inline constexpr std::string_view kResetScript = "sel disk 0\r\n"
                                                 "sel part 5\r\n"
                                                 "set id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\r\n"
                                                 "GPT ATTRIBUTES=0x8000000000000000\r\n"
                                                 "sel disk 0\r\n"
                                                 "sel part 5\r\n"
                                                 "SHRINK DESIRED=465920\r\n"
                                                 "sel disk 0\r\n"
                                                 "sel part 5\r\n"
                                                 "GPT ATTRIBUTES=0x8000000000000001\r\n"
                                                 "set id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\n"
                                                 "sel disk 0\r\n"
                                                 "create partition primary\r\n"
                                                 "format quick fs=ntfs label=\"Data\"\r\n"
                                                 "assign\r\n"
                                                 "exit\r\n";

// The script's file name in the Windows directory, and its attributes: normal, system, hidden.
inline constexpr char16_t kScriptFileName[] = u"VkScript.txt";
inline constexpr DWORD kScriptAttributes = 0x86;

// kPathChars (WindowsPath.h) bounds the script path, the command line, the error line and the
// runner's writable copy of the command line.

// The exit code shown in "diskpart error because %u" when diskpart never gave one: it could not be
// started, the wait failed, or its exit code could not be read. (DWORD)-1 stands apart from the
// codes a Linux child can end with (0 to 255, and 128 plus a signal number).
inline constexpr DWORD kNoExitCode = 0xFFFFFFFFu;

// The lines a script run writes at each of its outcomes; errorFormat carries one %u, the exit code.
struct ScriptLines {
    const char16_t* createFail;
    const char16_t* writeFail;
    const char16_t* sizeFail;
    const char16_t* flushFail;
    const char16_t* errorFormat;
    const char16_t* success;
};
inline constexpr ScriptLines kResetScriptLines = {
    u"Create file fail.",         u"Write fail.",
    u"Write size incorrect.",     u"writeghrough fail, still in buffer.",
    u"diskpart error because %u", u"diskpart successful"};

// Windows' diskpart asks for at least 15 seconds between two runs of its scripts, for the previous
// one to shut down; otherwise the next script may fail. The tool's runs of diskpart keep to what the
// backend says diskpart needs (ToolApi::MillisecondsBetweenDiskpartRuns): each waits, on the monotonic
// clock, for what is left of that pause since the last run ended. One object lives for the tool's
// run, as the run log does; the newest alive is the one that keeps the time. Without one nobody
// waits.
class DiskpartPacing {
  public:
    DiskpartPacing();
    ~DiskpartPacing();
    DiskpartPacing(const DiskpartPacing&) = delete;
    DiskpartPacing& operator=(const DiskpartPacing&) = delete;

    // A diskpart may have ended just now without this process having run it: one stopped before
    // this start (a power loss, a kill) may have ended a moment before the tool started.
    static void MayHaveJustEnded();

    // Before a run of diskpart: sleeps what is left of the pause, with a line saying so and why.
    static void WaitBeforeRun();
    // After a run of diskpart, whatever its outcome: the pause counts from now.
    static void RunEnded();

  private:
    DiskpartPacing* outer_ = nullptr;
    bool known_ = false;    // a run ended, or may have
    bool ours_ = false;     // ... and it was one of this process
    ULONGLONG endedAt_ = 0; // GetTickCount64 then
};

// Writes script into fileName in the Windows directory and runs diskpart on it, as
// RunDiskpartScript does with the reset script, with these lines. Stores diskpart's exit code
// (kNoExitCode when there is none) through exitCode unless it is null. Same results.
int RunScriptFile(const char16_t* fileName, std::string_view script, const ScriptLines& lines,
                  DWORD* exitCode);

// Writes the script, runs diskpart on it, writes the outcome as a debug line and deletes the file.
// Returns 1 when the file was written and flushed and a run was attempted, whatever its outcome;
// 0 when the file could not be created, written in full or flushed (the debug line says which).
int RunDiskpartScript();

// Starts programFile with a writable copy of commandLine and no window, and waits for it without a
// time-out. Returns 1 when the process ended and its exit code was read, storing the code through
// exitCode unless it is null; 0 otherwise, leaving *exitCode untouched. No handle stays open.
int RunProcess(const char16_t* programFile, const char16_t* commandLine, DWORD* exitCode);

} // namespace app
