#include "app/DiskpartScript.h"

#include "app/RunLog.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace app {
namespace {

// The zeroed buffer in which the script text is prepared, terminator included.
constexpr std::size_t kScriptBufferBytes = 520;
// Wide characters, terminator included, of the line that says the tool waits for diskpart.
constexpr std::size_t kLineChars = 520;
constexpr char16_t kDiskpartSwitch[] = u"diskpart /s";

// Copies text into a buffer of kPathChars, cut to fit, always terminated.
void CopyBounded(char16_t (&buffer)[kPathChars], std::u16string_view text) {
    std::size_t n = text.size() < kPathChars - 1 ? text.size() : kPathChars - 1;
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
}

// After a failed write or flush: the line, then the half-written file goes away with its handle.
int GiveUp(HANDLE file, const char16_t* path, const char16_t* line) {
    auto& tool = platform::Tool();
    DebugLine(line);
    tool.CloseHandle(file);
    tool.DeleteFileW(path);
    return 0;
}

// The diskpart program in the system directory. False when that directory is unknown or the full
// name does not fit: a bare "diskpart" would be looked for in the current directory, and so an
// outside file could take the place of the system's tool.
bool DiskpartProgram(char16_t (&program)[kPathChars]) {
    auto& tool = platform::Tool();
    UINT length = tool.GetSystemDirectoryW(program, static_cast<UINT>(kPathChars));
    if (length == 0 || length >= kPathChars) {
        return false;
    }
    program[kPathChars - 1] = 0;
    std::u16string name = std::u16string(u"diskpart") + platform::kProgramSuffix;
    return AppendToPath(program, name.c_str());
}

DiskpartPacing* pacing = nullptr;

} // namespace

DiskpartPacing::DiskpartPacing() : outer_(pacing) {
    pacing = this;
}

DiskpartPacing::~DiskpartPacing() {
    pacing = outer_;
}

void DiskpartPacing::MayHaveJustEnded() {
    if (pacing != nullptr) {
        pacing->known_ = true;
        pacing->ours_ = false;
        pacing->endedAt_ = platform::Tool().GetTickCount64();
    }
}

void DiskpartPacing::RunEnded() {
    if (pacing != nullptr) {
        pacing->known_ = true;
        pacing->ours_ = true;
        pacing->endedAt_ = platform::Tool().GetTickCount64();
    }
}

void DiskpartPacing::WaitBeforeRun() {
    auto& tool = platform::Tool();
    if (pacing == nullptr || !pacing->known_) {
        return;
    }
    const DWORD pause = tool.MillisecondsBetweenDiskpartRuns();
    if (pause == 0) {
        return;
    }
    const ULONGLONG now = tool.GetTickCount64();
    const ULONGLONG since = now > pacing->endedAt_ ? now - pacing->endedAt_ : 0;
    if (since >= pause) {
        return;
    }
    const auto left = static_cast<std::uint32_t>(pause - since);
    if (pacing->ours_) {
        DebugLine(platform::FormatBounded(
            kLineChars,
            u"Waiting %u ms before diskpart runs again: diskpart needs %u ms between two runs, and its last "
            u"run ended %u ms ago.",
            {left, static_cast<std::uint32_t>(pause), static_cast<std::uint32_t>(since)}));
    } else {
        DebugLine(platform::FormatBounded(
            kLineChars,
            u"Waiting %u ms before diskpart runs: a diskpart stopped before this start may have ended just "
            u"before it, and diskpart needs %u ms between two runs.",
            {left, static_cast<std::uint32_t>(pause)}));
    }
    tool.Sleep(left);
}

int RunDiskpartScript() {
    return RunScriptFile(kScriptFileName, kResetScript, kResetScriptLines, nullptr);
}

int RunScriptFile(const char16_t* fileName, std::string_view script, const ScriptLines& lines,
                  DWORD* exitCodeOut) {
    auto& tool = platform::Tool();
    if (exitCodeOut) {
        *exitCodeOut = kNoExitCode;
    }

    char16_t path[kPathChars] = {};
    // Without the Windows directory the path would be the bare file name, relative to a current
    // directory that someone else may be able to write to, and diskpart runs what it reads there
    // with administrator rights: no file is written then. A name that does not fit would leave the
    // Windows directory itself in the buffer (its attributes changed, diskpart handed a directory):
    // the same.
    if (!InWindowsDirectory(fileName, TRUE, path)) {
        DebugLine(lines.createFail);
        return 0;
    }

    // A file left by an earlier run: the attribute change clears a read-only attribute, which
    // would otherwise refuse the delete. Both fail quietly when there is no such file.
    tool.SetFileAttributesW(path, kScriptAttributes);
    tool.DeleteFileW(path);

    HANDLE file = tool.CreateFileW(path, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, kScriptAttributes);
    if (file == INVALID_HANDLE_VALUE) {
        DebugLine(lines.createFail);
        return 0;
    }

    char text[kScriptBufferBytes] = {};
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(script.size()), script.data());
    DWORD length = static_cast<DWORD>(std::strlen(text));

    DWORD written = 0;
    if (!tool.WriteFile(file, text, length, &written)) {
        return GiveUp(file, path, lines.writeFail);
    }
    if (written != length) {
        return GiveUp(file, path, lines.sizeFail);
    }
    if (!tool.FlushFileBuffers(file)) {
        return GiveUp(file, path, lines.flushFail);
    }
    tool.CloseHandle(file);

    std::u16string_view pathText(path, platform::BoundedLength(path, kPathChars));
    char16_t commandLine[kPathChars] = {};
    CopyBounded(commandLine, platform::FormatBounded(kPathChars, u"%s %s", {kDiskpartSwitch, pathText}));
    // A command line cut at its bound would name another file than the script; such a run is
    // not started at all.
    bool commandFits = std::char_traits<char16_t>::length(kDiskpartSwitch) + 1 + pathText.size() < kPathChars;

    DWORD exitCode = kNoExitCode;
    char16_t program[kPathChars] = {};
    int ran = 0;
    if (commandFits && DiskpartProgram(program)) {
        DiskpartPacing::WaitBeforeRun();
        ran = RunProcess(program, commandLine, &exitCode);
        DiskpartPacing::RunEnded();
    }
    if (!ran || exitCode != 0) {
        std::u16string line =
            platform::FormatBounded(kPathChars, lines.errorFormat, {static_cast<std::uint32_t>(exitCode)});
        DebugLine(line);
    } else {
        DebugLine(lines.success);
    }
    if (exitCodeOut) {
        *exitCodeOut = ran ? exitCode : kNoExitCode;
    }

    tool.DeleteFileW(path);
    return 1;
}

int RunProcess(const char16_t* programFile, const char16_t* commandLine, DWORD* exitCode) {
    auto& tool = platform::Tool();

    // CreateProcessW may write into its command line, so it gets a copy of its own.
    char16_t copy[kPathChars] = {};
    if (commandLine) {
        CopyBounded(copy,
                    std::u16string_view(commandLine, platform::BoundedLength(commandLine, kPathChars - 1)));
    }

    PROCESS_INFORMATION process{};
    if (!tool.CreateProcessW(programFile, copy, CREATE_NO_WINDOW, &process)) {
        DebugLine(u"Create process fail\n");
        return 0;
    }
    tool.CloseHandle(process.hThread);

    if (tool.WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
        tool.CloseHandle(process.hProcess);
        return 0;
    }
    DWORD code = 0;
    BOOL gotCode = tool.GetExitCodeProcess(process.hProcess, &code);
    tool.CloseHandle(process.hProcess);
    if (!gotCode) {
        return 0;
    }
    if (exitCode) {
        *exitCode = code;
    }
    return 1;
}

} // namespace app
