// End-to-end run of VkDrumlin.exe, the program beside this one, as a debugger would watch it:
//   drumlin_e2e.exe <expected lines file>
// 1. Runs the tool and collects every OutputDebugString line it writes, its exit code, and (through
//    the window-watch hook DLL, also beside this program) what its windows were asked and became.
//    Passes when the exit code is 18, the lines equal the expected ones, the watch saw the dialog
//    and its show requests, and no window of the tool was ever visible.
// 2. Holds the tool's instance mutex itself and runs the tool again: exit code 0, no line, no window.
// The expected file holds one line per debug line, "\n" for a line feed and "\\" for a backslash;
// lines starting with '#' are comments. Prints what it saw; exits 0 when every check passed.
//
// A scenario instead: drumlin_e2e.exe <expected lines file> --capture FILE [--answer yes|no]
// [--diskpart-exit N]. The tool runs once, seeing the drives of the capture through the disk shim
// (drumlin_disk_shim.dll, a hook DLL whose message hook brings it into the tool's process); the
// question with caption "Orlenza" is answered as told; diskpart is a stub (drumlin_diskpart_stub.exe,
// copied into the system directory) that keeps its command line and script and exits with N. Passes
// when the exit code is 18 and the lines are the expected ones, and, when the lines say diskpart
// ran, diskpart was started as "diskpart /s <Windows directory>\VkScript.txt" on the 342 bytes of
// the script, which is gone afterwards, and a backup of the table (17,920 bytes) and the run log lie
// in the Windows directory; when they do not, no diskpart ran, and a run that was not answered Yes
// leaves no log. diskpart must also have found the record of the reset beside its script, and none
// may be left after the run (the stub changes nothing, so partition 5 is as the check saw it). In the
// expected lines of a scenario, a '*' stands for any text (the time in a backup's name).
#include "app/DiskpartScript.h"
#include "tests/win32/window_watch.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kInstanceMutexName[] = L"VkDrumlin_2013_Extension5199";
constexpr DWORD kRunTimeoutMs = 60000;

int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        ++failures;
    }
}

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

std::string Escaped(const std::wstring& line) {
    std::string out;
    for (char c : ToUtf8(line)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

std::wstring Beside(const wchar_t* fileName) {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + fileName;
}

bool ReadLines(const char* path, std::vector<std::string>& lines) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] != '#') {
            lines.push_back(line);
        }
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return true;
}

// The text of one OutputDebugString call, read from the stopped debuggee up to its terminator.
std::wstring ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    constexpr std::size_t kLimit = 65536;
    const auto* at = reinterpret_cast<const char*>(info.lpDebugStringData);
    std::string bytes;
    for (;;) {
        char c[2] = {};
        const SIZE_T unit = info.fUnicode ? 2 : 1;
        SIZE_T got = 0;
        if (!::ReadProcessMemory(process, at + bytes.size(), c, unit, &got) || got != unit) {
            break;
        }
        if (c[0] == 0 && (unit == 1 || c[1] == 0)) {
            break;
        }
        bytes.append(c, unit);
        if (bytes.size() >= kLimit) {
            break;
        }
    }
    if (info.fUnicode) {
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    }
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

struct Run {
    bool started = false;
    bool timedOut = false;
    DWORD exitCode = 0xFFFFFFFFu;
    std::vector<std::wstring> lines;
};

Run RunUnderDebugger(const std::wstring& program, window_watch::Counters* counters) {
    Run run;
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process)) {
        std::printf("cannot start the tool: error %lu\n", ::GetLastError());
        return run;
    }
    run.started = true;
    // The process waits at its creation event until we continue it, so nothing is missed.
    counters->watchedProcessId = process.dwProcessId;

    const ULONGLONG deadline = ::GetTickCount64() + kRunTimeoutMs;
    for (bool done = false; !done;) {
        DEBUG_EVENT event{};
        const ULONGLONG now = ::GetTickCount64();
        if (!::WaitForDebugEvent(&event, now < deadline ? static_cast<DWORD>(deadline - now) : 0)) {
            if (!run.timedOut) {
                run.timedOut = true;
                ::TerminateProcess(process.hProcess, 0xDEAD);
            }
            continue; // the exit event follows the termination
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile != nullptr) {
                ::CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != nullptr) {
                ::CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            run.lines.push_back(ReadDebugString(process.hProcess, event.u.DebugString));
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's initial breakpoint is ours to continue; anything else is the program's.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            run.exitCode = event.u.ExitProcess.dwExitCode;
            done = true;
            break;
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    ::WaitForSingleObject(process.hProcess, kRunTimeoutMs);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

void Print(const Run& run, const window_watch::Counters& counters) {
    std::printf("exit code %lu%s; %zu debug line(s):\n", run.exitCode, run.timedOut ? " (timed out)" : "",
                run.lines.size());
    for (const std::wstring& line : run.lines) {
        std::printf("  %s\n", Escaped(line).c_str());
    }
    std::printf("window watch: %ld message(s), %ld WM_INITDIALOG, %ld show request(s), visible after %ld\n",
                counters.messages, counters.initDialogs, counters.showRequests, counters.visibleAfter);
}

// Answers the question box of the watched tool: the first top-level dialog captioned "Orlenza".
struct Answerer {
    WPARAM answer = IDNO;
    volatile LONG seen = 0;
    volatile LONG stop = 0;
};

DWORD WINAPI AnswerQuestion(LPVOID parameter) {
    auto* answerer = static_cast<Answerer*>(parameter);
    while (answerer->stop == 0) {
        HWND box = ::FindWindowW(L"#32770", L"Orlenza");
        if (box != nullptr) {
            ::InterlockedIncrement(&answerer->seen);
            ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(answerer->answer, BN_CLICKED), 0);
            return 0;
        }
        ::Sleep(20);
    }
    return 0;
}

std::string ReadAll(const std::wstring& path, bool& found) {
    std::string text;
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    found = file != INVALID_HANDLE_VALUE;
    if (found) {
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            text.append(chunk, got);
        }
        ::CloseHandle(file);
    }
    return text;
}

std::wstring Widen(const char* text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

// Whether got is the expected line, where a '*' in it stands for any text.
bool Matches(const std::string& expected, const std::string& got) {
    const std::size_t star = expected.find('*');
    if (star == std::string::npos) {
        return expected == got;
    }
    const std::string head = expected.substr(0, star);
    const std::string tail = expected.substr(star + 1);
    return got.size() >= head.size() + tail.size() && got.compare(0, head.size(), head) == 0 &&
           got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
}

bool AllMatch(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
    if (expected.size() != got.size()) {
        return false;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!Matches(expected[i], got[i])) {
            return false;
        }
    }
    return true;
}

// Checks a run of the tool that must end by itself with exit code 18 and the expected debug lines,
// and shows them beside what it wrote when they differ.
void CheckRun(const Run& run, const window_watch::Counters& counters,
              const std::vector<std::string>& expected) {
    Print(run, counters);
    Check(run.started && !run.timedOut, "the tool ran and ended by itself");
    Check(run.exitCode == 18, "exit code 18");
    std::vector<std::string> got;
    for (const std::wstring& line : run.lines) {
        got.push_back(Escaped(line));
    }
    const bool matched = AllMatch(expected, got);
    Check(matched, "debug lines as expected");
    if (!matched) {
        std::printf("expected:\n");
        for (const std::string& line : expected) {
            std::printf("  %s\n", line.c_str());
        }
    }
}

// The backups of disk 0's table in the Windows directory and their sizes; removed once seen, so that
// every scenario sees its own.
std::vector<ULONGLONG> TakeBackups(const std::wstring& windows) {
    std::vector<ULONGLONG> sizes;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((windows + L"\\VkDrumlin-disk0-*.gpt").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return sizes;
    }
    do {
        sizes.push_back((static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
        const std::wstring path = windows + L"\\" + found.cFileName;
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return sizes;
}

int RunScenario(const std::vector<std::string>& expected, const std::wstring& capture, WPARAM answer,
                const std::wstring& diskpartExit, window_watch::Counters* counters) {
    wchar_t full[MAX_PATH] = {};
    ::GetFullPathNameW(capture.c_str(), MAX_PATH, full, nullptr);
    wchar_t system[MAX_PATH] = {};
    wchar_t windows[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring record = Beside(L"diskpart-record");
    ::CreateDirectoryW(record.c_str(), nullptr);
    TakeBackups(windows);
    const std::wstring log = std::wstring(windows) + L"\\Logs\\VkDrumlin.log";
    ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(log.c_str());
    ::DeleteFileW((record + L"\\cmdline.txt").c_str());
    ::DeleteFileW((record + L"\\script.bin").c_str());
    ::DeleteFileW((record + L"\\pending.bin").c_str());
    // A record left by an earlier scenario that failed would be healed or reported by this one.
    const std::wstring pending = std::wstring(windows) + L"\\VkDrumlin-disk0.pending";
    ::SetFileAttributesW(pending.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(pending.c_str());
    Check(::CopyFileW(Beside(L"drumlin_diskpart_stub.exe").c_str(),
                      (std::wstring(system) + L"\\diskpart.exe").c_str(), FALSE) != 0,
          "the stub diskpart is in the system directory");
    ::SetEnvironmentVariableW(L"DRUMLIN_SHIM_CAPTURE", full);
    ::SetEnvironmentVariableW(L"DRUMLIN_STUB_RECORD", record.c_str());
    ::SetEnvironmentVariableW(L"DRUMLIN_STUB_EXIT", diskpartExit.c_str());

    HMODULE shim = ::LoadLibraryW(Beside(L"drumlin_disk_shim.dll").c_str());
    auto hook = shim ? reinterpret_cast<HOOKPROC>(::GetProcAddress(shim, "ShimHook")) : nullptr;
    HHOOK shimHook = hook ? ::SetWindowsHookExW(WH_CALLWNDPROC, hook, shim, 0) : nullptr;
    Check(shimHook != nullptr, "the disk shim's hook is set");

    Answerer answerer;
    answerer.answer = answer;
    HANDLE thread = ::CreateThread(nullptr, 0, AnswerQuestion, &answerer, 0, nullptr);
    *counters = {};
    const Run run = RunUnderDebugger(Beside(L"VkDrumlin.exe"), counters);
    ::InterlockedIncrement(&answerer.stop);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    if (shimHook != nullptr) {
        ::UnhookWindowsHookEx(shimHook);
    }
    CheckRun(run, *counters, expected);
    bool asked = false;
    bool pastYes = false;
    for (const std::string& line : expected) {
        asked = asked || line == "try show";
        pastYes = pastYes || line == "before reset";
    }
    // Only a run past Yes is on record; any other leaves no log at all.
    bool logFound = false;
    const std::string logText = ReadAll(log, logFound);
    if (pastYes) {
        Check(logFound && logText.find("== exit code 18") != std::string::npos,
              "the run log in the Windows directory ends its block with the exit code");
    } else {
        Check(!logFound, "no run log: the run never went past the question");
    }
    Check((answerer.seen != 0) == asked, asked ? "the question was asked and answered" : "nothing was asked");

    bool ranDiskpart = false;
    for (const std::string& line : expected) {
        ranDiskpart = ranDiskpart || line == "before reset";
    }
    bool found = false;
    const std::string commandLine = ReadAll(record + L"\\cmdline.txt", found);
    const std::wstring scriptPath = std::wstring(windows) + L"\\VkScript.txt";
    if (ranDiskpart) {
        Check(found, "diskpart ran");
        const std::string want = "diskpart /s " + ToUtf8(scriptPath);
        std::printf("diskpart's command line: %s\n", commandLine.c_str());
        Check(commandLine == want,
              "diskpart's command line is \"diskpart /s <Windows directory>\\VkScript.txt\"");
        bool scriptFound = false;
        const std::string script = ReadAll(record + L"\\script.bin", scriptFound);
        Check(scriptFound && script == app::kResetScript, "diskpart was handed the 342 bytes of the script");
        Check(::GetFileAttributesW(scriptPath.c_str()) == INVALID_FILE_ATTRIBUTES, "the script is deleted");
        const std::vector<ULONGLONG> backups = TakeBackups(windows);
        Check(backups.size() == 1 && backups[0] == 17920,
              "one backup of the table, 17,920 bytes, beside the script");
        // The record: 76 bytes and the backup's name of 36 characters, in UTF-16.
        bool recordFound = false;
        const std::string pendingBytes = ReadAll(record + L"\\pending.bin", recordFound);
        Check(recordFound && pendingBytes.size() == 76 + 2 * 36 &&
                  pendingBytes.compare(0, 8, "VkDrPend") == 0,
              "diskpart found the record of the reset beside the script");
        Check(::GetFileAttributesW(pending.c_str()) == INVALID_FILE_ATTRIBUTES,
              "no record is left: partition 5 is as the check saw it");
    } else {
        Check(!found, "no diskpart ran");
    }
    std::printf("%s\n", failures == 0 ? "scenario passed" : "scenario FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::wstring capture;
    WPARAM answer = IDNO;
    std::wstring diskpartExit = L"0";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--capture") {
            capture = Widen(argv[i + 1]);
        } else if (option == "--answer") {
            answer = std::string(argv[i + 1]) == "yes" ? IDYES : IDNO;
        } else if (option == "--diskpart-exit") {
            diskpartExit = Widen(argv[i + 1]);
        } else {
            argc = 0; // unknown: usage
        }
    }
    if (argc < 2 || argc % 2 != 0) {
        std::printf("usage: drumlin_e2e <expected lines file> [--capture FILE [--answer yes|no] "
                    "[--diskpart-exit N]]\n");
        return 2;
    }
    std::vector<std::string> expected;
    if (!ReadLines(argv[1], expected)) {
        std::printf("cannot read %s\n", argv[1]);
        return 2;
    }

    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(window_watch::Counters), window_watch::kSharedName);
    auto* counters = mapping
                         ? static_cast<window_watch::Counters*>(::MapViewOfFile(
                               mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(window_watch::Counters)))
                         : nullptr;
    HMODULE watch = ::LoadLibraryW(Beside(L"drumlin_window_watch.dll").c_str());
    auto before =
        watch ? reinterpret_cast<HOOKPROC>(::GetProcAddress(watch, window_watch::kBeforeProc)) : nullptr;
    auto after =
        watch ? reinterpret_cast<HOOKPROC>(::GetProcAddress(watch, window_watch::kAfterProc)) : nullptr;
    HHOOK beforeHook = before ? ::SetWindowsHookExW(WH_CALLWNDPROC, before, watch, 0) : nullptr;
    HHOOK afterHook = after ? ::SetWindowsHookExW(WH_CALLWNDPROCRET, after, watch, 0) : nullptr;
    if (counters == nullptr || beforeHook == nullptr || afterHook == nullptr) {
        std::printf("cannot set up the window watch: error %lu\n", ::GetLastError());
        return 2;
    }
    if (!capture.empty()) {
        std::printf("== scenario on the capture %s\n", ToUtf8(capture).c_str());
        const int status = RunScenario(expected, capture, answer, diskpartExit, counters);
        ::UnhookWindowsHookEx(afterHook);
        ::UnhookWindowsHookEx(beforeHook);
        return status;
    }
    const std::wstring tool = Beside(L"VkDrumlin.exe");

    std::printf("== first instance\n");
    *counters = {};
    const Run first = RunUnderDebugger(tool, counters);
    CheckRun(first, *counters, expected);
    Check(counters->initDialogs == 1, "the window watch saw the dialog's WM_INITDIALOG once");
    Check(counters->showRequests >= 1, "the dialog was asked to show itself");
    Check(counters->visibleAfter == 0, "no window of the tool was ever visible");

    std::printf("== second instance, while this driver holds the instance mutex\n");
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutexName);
    Check(mutex != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS, "the driver holds the mutex");
    *counters = {};
    const Run second = RunUnderDebugger(tool, counters);
    Print(second, *counters);
    Check(second.started && !second.timedOut, "the tool ran and ended by itself");
    Check(second.exitCode == 0, "exit code 0");
    Check(second.lines.empty(), "no debug line");
    Check(counters->messages == 0, "no window message at all");
    if (mutex != nullptr) {
        ::CloseHandle(mutex);
    }

    ::UnhookWindowsHookEx(afterHook);
    ::UnhookWindowsHookEx(beforeHook);
    std::printf("%s\n", failures == 0 ? "end-to-end run passed" : "end-to-end run FAILED");
    return failures == 0 ? 0 : 1;
}
