// The Windows backend of the tool's operations, run on Windows itself (or Wine): the hidden modal
// dialog host, and the calls the tool makes for its instance guard, its debug lines, the GUID text,
// the script file and the diskpart run.
#include "platform/text.h"
#include "platform/win32/Win32Tool.h"
#include "tool_file_round_trip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

namespace {

using platform::win32::Win32Tool;

// What the dialog's window procedure was sent, as message hooks on the dialog's thread see it.
struct Trace {
    HWND dialog = nullptr;
    int showRequests = 0; // WM_WINDOWPOSCHANGING carrying SWP_SHOWWINDOW when it arrived
    int showsKept = 0;    // ... and still carrying it once the dialog had handled it
    int visibleAfter = 0; // messages after which the dialog was visible
    int iconErases = 0;   // WM_ICONERASEBKGND with a device context
};
thread_local Trace* trace = nullptr;

LRESULT CALLBACK BeforeDialog(int code, WPARAM wParam, LPARAM lParam) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && trace != nullptr && m->message == WM_WINDOWPOSCHANGING &&
        (reinterpret_cast<const WINDOWPOS*>(m->lParam)->flags & SWP_SHOWWINDOW) != 0) {
        ++trace->showRequests;
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK AfterDialog(int code, WPARAM wParam, LPARAM lParam) {
    const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && trace != nullptr) {
        if (m->message == WM_WINDOWPOSCHANGING &&
            (reinterpret_cast<const WINDOWPOS*>(m->lParam)->flags & SWP_SHOWWINDOW) != 0) {
            ++trace->showsKept;
        }
        if (m->message == WM_ICONERASEBKGND && m->wParam != 0) {
            ++trace->iconErases;
        }
        if (trace->dialog != nullptr && ::IsWindowVisible(trace->dialog)) {
            ++trace->visibleAfter;
        }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

class TestHooks : public platform::DialogHooks {
  public:
    explicit TestHooks(Win32Tool& tool_) : tool(tool_) {}

    BOOL OnInitDialog() override {
        ++inits;
        window = tool.DialogWindow();
        trace->dialog = window;
        visibleAtInit = ::IsWindowVisible(window) != FALSE;
        if (onInit) {
            onInit(window);
        }
        return TRUE;
    }
    void OnBnClickedOk() override {
        ++clicks;
        if (onClick) {
            onClick(window);
        }
    }
    HICON DialogIcon() override {
        ++iconAsks;
        return icon;
    }
    // As the tool's dialog does: every request to show is taken out.
    void OnWindowPosChanging(UINT* flags) override {
        ++positionChanges;
        *flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
    }
    HICON OnQueryDragIcon() override { return dragIcon; }

    Win32Tool& tool;
    HICON dragIcon = nullptr;
    int positionChanges = 0;
    HICON icon = nullptr;
    std::function<void(HWND)> onInit;
    std::function<void(HWND)> onClick;
    HWND window = nullptr;
    bool visibleAtInit = false;
    int inits = 0;
    int clicks = 0;
    int iconAsks = 0;
};

// Runs one modal dialog on a thread of its own, so that each run has a fresh message queue, with
// the hooks watching that thread.
struct ModalRun {
    std::intptr_t result = 0;
    int exitCode = -1;
    bool windowGone = false;
    bool dialogWindowCleared = false;
    Trace trace;
};

ModalRun RunModal(Win32Tool& tool, TestHooks& hooks) {
    ModalRun run;
    std::thread thread([&] {
        trace = &run.trace;
        HHOOK before = ::SetWindowsHookExW(WH_CALLWNDPROC, BeforeDialog, nullptr, ::GetCurrentThreadId());
        HHOOK after = ::SetWindowsHookExW(WH_CALLWNDPROCRET, AfterDialog, nullptr, ::GetCurrentThreadId());
        run.result = tool.DoModal(hooks);
        run.exitCode = tool.ExitInstance();
        run.windowGone = hooks.window != nullptr && !::IsWindow(hooks.window);
        run.dialogWindowCleared = tool.DialogWindow() == nullptr;
        ::UnhookWindowsHookEx(after);
        ::UnhookWindowsHookEx(before);
        trace = nullptr;
    });
    thread.join();
    return run;
}

std::u16string WindowText(HWND window) {
    wchar_t text[64] = {};
    ::GetWindowTextW(window, text, 64);
    return reinterpret_cast<const char16_t*>(text);
}

TEST(Win32DialogHost, RunsTemplate102HiddenUntilTheQuitMessageAndKeepsItsCode) {
    Win32Tool tool;
    EXPECT_EQ(tool.ExitInstance(), 0); // no message taken yet: what a second instance exits with
    TestHooks hooks(tool);
    hooks.icon = tool.LoadAppIcon(132);
    ASSERT_NE(hooks.icon, nullptr);
    std::u16string caption, buttonText;
    HICON bigIcon = nullptr, smallIcon = nullptr;
    HMENU menu = reinterpret_cast<HMENU>(1);
    hooks.onInit = [&](HWND window) {
        caption = WindowText(window);
        buttonText = WindowText(::GetDlgItem(window, 1001));
        tool.SetDialogIcon(hooks.icon, TRUE);
        tool.SetDialogIcon(hooks.icon, FALSE);
        tool.RemoveDialogMenu();
        bigIcon = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_BIG, 0));
        smallIcon = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
        menu = ::GetMenu(window);
        tool.PostQuitMessage(18);
    };
    const ModalRun run = RunModal(tool, hooks);

    EXPECT_EQ(hooks.inits, 1);
    ASSERT_NE(hooks.window, nullptr);
    EXPECT_EQ(caption, u"VkDrumlin");
    EXPECT_EQ(buttonText, u"OK");
    EXPECT_EQ(bigIcon, hooks.icon);
    EXPECT_EQ(smallIcon, hooks.icon);
    EXPECT_EQ(menu, nullptr);
    EXPECT_EQ(hooks.clicks, 0);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.exitCode, 18);
    EXPECT_TRUE(run.windowGone);
    EXPECT_TRUE(run.dialogWindowCleared);
    // The WS_VISIBLE template asks to be shown once it is initialised; the request is stripped.
    EXPECT_FALSE(hooks.visibleAtInit);
    EXPECT_GE(run.trace.showRequests, 1);
    EXPECT_EQ(run.trace.showsKept, 0);
    EXPECT_EQ(run.trace.visibleAfter, 0);
}

VOID CALLBACK QuitWithSeven(HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    ::PostQuitMessage(7);
}

TEST(Win32DialogHost, StaysHiddenThroughIdleShowingAndExplicitShowRequests) {
    Win32Tool tool;
    TestHooks hooks(tool);
    hooks.onInit = [](HWND window) {
        // Handled in the loop: a click, then an idle moment (the loop shows the dialog), then the
        // quit from a timer.
        ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(1001, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(window, 1001)));
        ::SetTimer(nullptr, 0, 100, QuitWithSeven);
    };
    hooks.onClick = [](HWND window) {
        ::ShowWindow(window, SW_SHOW);
        ::SetWindowPos(window, HWND_TOP, 10, 10, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    };
    const ModalRun run = RunModal(tool, hooks);

    EXPECT_EQ(hooks.clicks, 1);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.exitCode, 7);
    // Creation, the click's two requests and the idle showing.
    EXPECT_GE(run.trace.showRequests, 4);
    EXPECT_EQ(run.trace.showsKept, 0);
    EXPECT_EQ(run.trace.visibleAfter, 0);
}

TEST(Win32DialogHost, AnswersTheButtonTheDragIconAndPaintsTheIconOnlyWhileMinimised) {
    Win32Tool tool;
    TestHooks hooks(tool);
    hooks.icon = tool.LoadAppIcon(132);
    hooks.dragIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // IDI_APPLICATION: a second icon
    struct Seen {
        int clicksAfterOk, clicksAfterOthers;
        HICON dragIcon;
        int iconAsksNormalPaint, erasesNormalPaint;
        bool iconic;
        int iconAsksMinimisedPaint, erasesMinimisedPaint;
    } seen{};
    hooks.onInit = [&](HWND window) {
        const LPARAM button = reinterpret_cast<LPARAM>(::GetDlgItem(window, 1001));
        ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(1001, BN_CLICKED), button);
        seen.clicksAfterOk = hooks.clicks;
        ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(1001, BN_DOUBLECLICKED), button);
        ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED), 0);
        seen.clicksAfterOthers = hooks.clicks;

        seen.dragIcon = reinterpret_cast<HICON>(::SendMessageW(window, WM_QUERYDRAGICON, 0, 0));

        int asks = hooks.iconAsks;
        ::SendMessageW(window, WM_PAINT, 0, 0);
        seen.iconAsksNormalPaint = hooks.iconAsks - asks;
        seen.erasesNormalPaint = trace->iconErases;

        ::ShowWindow(window, SW_MINIMIZE);
        seen.iconic = ::IsIconic(window) != FALSE;
        asks = hooks.iconAsks;
        const int erases = trace->iconErases;
        ::SendMessageW(window, WM_PAINT, 0, 0);
        seen.iconAsksMinimisedPaint = hooks.iconAsks - asks;
        seen.erasesMinimisedPaint = trace->iconErases - erases;
        ::PostQuitMessage(18);
    };
    const ModalRun run = RunModal(tool, hooks);

    EXPECT_EQ(seen.clicksAfterOk, 1);
    EXPECT_EQ(seen.clicksAfterOthers, 1);
    EXPECT_EQ(seen.dragIcon, hooks.dragIcon);
    EXPECT_GT(hooks.positionChanges, 0);
    EXPECT_EQ(seen.iconAsksNormalPaint, 0);
    EXPECT_EQ(seen.erasesNormalPaint, 0);
    ASSERT_TRUE(seen.iconic);
    EXPECT_EQ(seen.iconAsksMinimisedPaint, 1);
    EXPECT_EQ(seen.erasesMinimisedPaint, 1);
    EXPECT_EQ(run.trace.visibleAfter, 0);
    EXPECT_EQ(run.exitCode, 18);
}

TEST(Win32DialogHost, CloseRequestEndsTheDialogAsCancel) {
    Win32Tool tool;
    TestHooks hooks(tool);
    hooks.onInit = [](HWND window) { ::PostMessageW(window, WM_CLOSE, 0, 0); };
    const ModalRun run = RunModal(tool, hooks);

    EXPECT_EQ(run.result, IDCANCEL);
    EXPECT_EQ(hooks.clicks, 0);
    EXPECT_TRUE(run.windowGone);
    EXPECT_TRUE(run.dialogWindowCleared);
}

TEST(Win32Tool, NamedMutexTellsASecondCreationApart) {
    Win32Tool tool;
    const std::u16string name =
        u"drumlin-test-" + platform::FromUtf8(std::to_string(::GetCurrentProcessId()));
    HANDLE first = tool.CreateMutexW(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tool.GetLastError(), ERROR_SUCCESS);
    HANDLE second = tool.CreateMutexW(name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(tool.GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(tool.CloseHandle(second));
    EXPECT_TRUE(tool.CloseHandle(first));
    // Once every handle is closed the name is free again.
    HANDLE third = tool.CreateMutexW(name.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(tool.GetLastError(), ERROR_SUCCESS);
    tool.CloseHandle(third);
}

// Debug lines, caught as the exception that OutputDebugString raises for a debugger.
std::u16string* caughtLine = nullptr;

LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (caughtLine != nullptr && r->NumberParameters >= 2) {
        if (r->ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C) {
            *caughtLine = reinterpret_cast<const char16_t*>(r->ExceptionInformation[1]);
        } else if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && caughtLine->empty()) {
            *caughtLine = platform::FromUtf8(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// A drive is held by one holder at a time across the machine, and free again once it is let go.
TEST(Win32Tool, DriveHoldIsExclusiveUntilItsHandleCloses) {
    platform::win32::Win32Tool tool;
    HANDLE held = tool.HoldDrive("\\\\.\\PhysicalDrive7");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tool.HoldDrive("\\\\.\\PhysicalDrive7"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(tool.GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    HANDLE other = tool.HoldDrive("\\\\.\\PhysicalDrive8"); // another drive is another hold
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(tool.CloseHandle(other));
    EXPECT_TRUE(tool.CloseHandle(held));
    held = tool.HoldDrive("\\\\.\\PhysicalDrive7");
    EXPECT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(tool.CloseHandle(held));
}

TEST(Win32Tool, DebugLinesGoOutWholeAndGuidTextIsTheSystemsOwn) {
    Win32Tool tool;
    for (const std::u16string line : {u"try show", u"Create process fail\n"}) {
        std::u16string caught;
        caughtLine = &caught;
        PVOID handler = ::AddVectoredExceptionHandler(1, CatchDebugString);
        tool.OutputDebugStringW(line.c_str());
        ::RemoveVectoredExceptionHandler(handler);
        caughtLine = nullptr;
        EXPECT_EQ(caught, line);
    }

    const auto guid = platform::GuidFromText("de94bba4-06d1-4d40-a16a-bfd50179d6ac");
    ASSERT_TRUE(guid.has_value());
    char16_t* text = nullptr;
    ASSERT_EQ(tool.StringFromCLSID(*guid, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
    EXPECT_EQ(std::u16string(text), platform::GuidToBracedText(*guid));
    tool.CoTaskMemFree(text);
}

std::u16string TempDirectory() {
    wchar_t path[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, path);
    return reinterpret_cast<const char16_t*>(path);
}

DWORD Attributes(const std::u16string& path) {
    return ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

TEST(Win32Tool, PathBuildingGivesTheScriptPathInTheWindowsDirectory) {
    Win32Tool tool;
    char16_t path[260] = {};
    EXPECT_TRUE(tool.SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE));
    tool.PathAddBackslashW(path);
    tool.PathAddBackslashW(path); // a second call adds nothing
    EXPECT_TRUE(tool.PathAppendW(path, u"VkScript.txt"));

    wchar_t windows[260] = {};
    ::GetWindowsDirectoryW(windows, 260);
    EXPECT_EQ(std::u16string(path),
              std::u16string(reinterpret_cast<const char16_t*>(windows)) + u"\\VkScript.txt");
}

TEST(Win32Tool, ScriptFileIsHiddenSystemAndAReadOnlyLeftoverCanBeReplaced) {
    Win32Tool tool;
    const std::u16string path = TempDirectory() + u"drumlin-script-" +
                                platform::FromUtf8(std::to_string(::GetCurrentProcessId())) + u".txt";
    const DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN;

    // A read-only leftover resists deletion until its attributes are reset.
    HANDLE leftover =
        tool.CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(leftover, INVALID_HANDLE_VALUE);
    tool.CloseHandle(leftover);
    EXPECT_FALSE(tool.DeleteFileW(path.c_str()));
    EXPECT_TRUE(tool.SetFileAttributesW(path.c_str(), attributes));
    EXPECT_TRUE(tool.DeleteFileW(path.c_str()));
    EXPECT_EQ(Attributes(path), INVALID_FILE_ATTRIBUTES);

    HANDLE file = tool.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, attributes);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string text(342, 'x');
    DWORD written = 0;
    EXPECT_TRUE(tool.WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written));
    EXPECT_EQ(written, 342u);
    EXPECT_TRUE(tool.FlushFileBuffers(file));
    EXPECT_TRUE(tool.CloseHandle(file));

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(
        ::GetFileAttributesExW(reinterpret_cast<const wchar_t*>(path.c_str()), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    EXPECT_EQ(data.nFileSizeLow, 342u);
    EXPECT_TRUE(tool.DeleteFileW(path.c_str()));
}

// The backup is a new file or none; the log is appended to, hidden and system when made, moved
// aside whole.
TEST(Win32Tool, BackupIsNewOnlyAndTheLogIsAppendedAndMoved) {
    Win32Tool tool;
    const std::u16string dir =
        TempDirectory() + u"drumlin-files-" + platform::FromUtf8(std::to_string(::GetCurrentProcessId()));
    ASSERT_TRUE(tool.CreateDirectoryW(dir.c_str()));
    EXPECT_FALSE(tool.CreateDirectoryW(dir.c_str()));
    EXPECT_EQ(tool.GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    const std::u16string backup = dir + u"\\backup.gpt";
    const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = tool.CreateFileW(backup.c_str(), GENERIC_WRITE, 0, CREATE_NEW, flags);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(tool.WriteFile(file, "table", 5, &written));
    EXPECT_TRUE(tool.CloseHandle(file));
    EXPECT_EQ(tool.CreateFileW(backup.c_str(), GENERIC_WRITE, 0, CREATE_NEW, flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(tool.GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    const std::u16string log = dir + u"\\VkDrumlin.log";
    EXPECT_TRUE(tool.AppendWhole(log.c_str(), "one\n", 4, 0));
    EXPECT_TRUE(tool.AppendWhole(log.c_str(), "two\n", 4, 0));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(tool.GetFileAttributesExW(log.c_str(), &data));
    EXPECT_EQ(data.nFileSizeLow, 8u);
    EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    EXPECT_FALSE(tool.AppendWhole(dir.c_str(), "x", 1, 0)); // a directory is no log

    const std::u16string old = log + u".1";
    EXPECT_TRUE(tool.MoveFileExW(log.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(tool.GetFileAttributesExW(old.c_str(), &data));
    EXPECT_EQ(data.nFileSizeLow, 8u);
    EXPECT_FALSE(tool.GetFileAttributesExW(log.c_str(), &data));

    SYSTEMTIME now{};
    tool.GetSystemTime(&now);
    EXPECT_GE(now.wYear, 2024);

    for (const std::u16string& f : {backup, old}) {
        tool.SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(tool.DeleteFileW(f.c_str()));
    }
    EXPECT_TRUE(::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(dir.c_str())));
}

TEST(Win32Tool, RunsAProgramWithoutWindowAndReadsItsExitCode) {
    Win32Tool tool;
    char16_t system[260] = {};
    ASSERT_GT(tool.GetSystemDirectoryW(system, 260), 0u);
    const std::u16string cmd = std::u16string(system) + u"\\cmd.exe";

    for (const DWORD code : {0u, 2u, 1000u}) {
        SCOPED_TRACE(code);
        char16_t commandLine[260] = {};
        const std::u16string text = u"cmd /c exit " + platform::FromUtf8(std::to_string(code));
        std::copy(text.begin(), text.end(), commandLine);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(tool.CreateProcessW(cmd.c_str(), commandLine, CREATE_NO_WINDOW, &process));
        EXPECT_TRUE(tool.CloseHandle(process.hThread));
        EXPECT_EQ(tool.WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD exitCode = 12345;
        EXPECT_TRUE(tool.GetExitCodeProcess(process.hProcess, &exitCode));
        EXPECT_EQ(exitCode, code);
        EXPECT_TRUE(tool.CloseHandle(process.hProcess));
    }

    char16_t commandLine[260] = u"diskpart /s nothing";
    PROCESS_INFORMATION process{};
    EXPECT_FALSE(tool.CreateProcessW((std::u16string(system) + u"\\no-such-program.exe").c_str(), commandLine,
                                     CREATE_NO_WINDOW, &process));
    EXPECT_EQ(tool.GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The record's file reads back what was written; its folder needs no flush of its own on Windows.
TEST(Win32Tool, TheRecordReadsBackWhatWasWritten) {
    Win32Tool tool;
    const std::u16string path = TempDirectory() + u"drumlin-record-" +
                                platform::FromUtf8(std::to_string(::GetCurrentProcessId())) + u".pending";
    HANDLE in = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(fixtures::ExpectFileRoundTrip(tool, path, in));
    EXPECT_TRUE(tool.CloseHandle(in));
    tool.SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(tool.DeleteFileW(path.c_str()));
}

// Who can see the question, as the system answers: this process's station and session, the
// console's session and its user; and the clock and the pause diskpart needs.
TEST(Win32Tool, SessionQueriesAndTheClock) {
    Win32Tool tool;
    const HWINSTA station = tool.GetProcessWindowStation();
    ASSERT_NE(station, nullptr);
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    EXPECT_TRUE(tool.GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed));
    EXPECT_FALSE(tool.GetUserObjectInformationW(station, UOI_FLAGS, &flags, 1, &needed));
    EXPECT_EQ(tool.GetCurrentProcessId(), ::GetCurrentProcessId());
    DWORD session = 0xFFFFFFFFu;
    EXPECT_TRUE(tool.ProcessIdToSessionId(tool.GetCurrentProcessId(), &session));
    EXPECT_NE(session, 0xFFFFFFFFu);
    const DWORD console = tool.WTSGetActiveConsoleSessionId();
    char16_t* name = nullptr;
    DWORD bytes = 0;
    if (console != 0xFFFFFFFFu &&
        tool.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, console, WTSUserName, &name, &bytes)) {
        // Text that ends within the bytes given.
        ASSERT_NE(name, nullptr);
        ASSERT_GE(bytes, 2u);
        EXPECT_EQ(name[bytes / 2 - 1], 0);
        tool.WTSFreeMemory(name);
    }

    EXPECT_EQ(tool.MillisecondsBetweenDiskpartRuns(), 15000u);
    const ULONGLONG before = tool.GetTickCount64();
    tool.Sleep(50);
    const ULONGLONG after = tool.GetTickCount64();
    EXPECT_GE(after, before + 30); // the tick's own granularity is some 16 ms
    EXPECT_LT(after - before, 30000u);
}

} // namespace
