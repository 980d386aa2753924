// PosixTool's start-up: the framework's calls, the instance lock, the hidden dialog, the question
// on the terminal or standard input, who can see it, and the clocks.
#include "platform/posix/PosixTool.h"

#include "platform/posix/Io.h"
#include "platform/posix/PosixToolParts.h"
#include "platform/posix/RunDirectory.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// The top bit marks an HRESULT as a failure. The literal is unsigned, hence the cast.
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// One line from fd, read a byte at a time so that nothing after the line is taken from the input.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const base::Result<std::size_t, IoError> got = ReadAll(fd, &c, 1);
        // End of input, a failed read and a newline all end the line alike, and what was gathered
        // so far is returned. Input that ends at once gives an empty line, which IsYes takes as
        // no.
        if (!got || *got == 0 || c == '\n') {
            return line;
        }
        // Past 256 bytes the rest is read but dropped, so a long line cannot grow the string
        // without bound, nor leave its tail to be taken as the answer to the next question.
        if (line.size() < 256) {
            line += c;
        }
    }
}

// The window station's pseudo handle: there is one, the terminal's, and it is never closed.
HWINSTA const kTerminalStation = reinterpret_cast<HWINSTA>(static_cast<std::uintptr_t>(0x5A7));

} // namespace

// Blanks and carriage returns are stripped from both ends, since ReadLine removes only the
// newline: " Yes\r" becomes "Yes" and counts. An empty answer, or a longer one such as "yes
// please", is no.
bool IsYes(std::string_view answer) {
    while (!answer.empty() && (IsBlank(answer.front()) || answer.front() == '\r')) {
        answer.remove_prefix(1);
    }
    while (!answer.empty() && (IsBlank(answer.back()) || answer.back() == '\r')) {
        answer.remove_suffix(1);
    }
    return platform::EqualsIgnoringAsciiCase(answer, "y") || platform::EqualsIgnoringAsciiCase(answer, "yes");
}

BOOL PosixTool::InitCommonControlsEx(DWORD, DWORD) {
    return TRUE;
}
BOOL PosixTool::BaseInitInstance() {
    return TRUE;
}
void PosixTool::SetRegistryKey(const char16_t*) {}

// A named mutex is a file in the run directory with an flock on it. The lock lives as long as the
// descriptor in the returned entry stays open, so the kernel drops it even when the process dies.
// Without a name there is nothing to share, and the entry holds no descriptor.
HANDLE PosixTool::CreateMutexW(const char16_t* name) {
    if (!name) {
        lastError_ = ERROR_SUCCESS;
        return Add({Kind::Mutex, UniqueFd()});
    }
    auto narrow = NativePath(name);
    // The name becomes one file name inside the run directory, so a slash, which would lead
    // elsewhere, is refused.
    if (!narrow || narrow->empty() || narrow->find('/') != std::string::npos) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A guard that cannot be set up guards nothing: the run ends as if another instance held it,
    // and says why, rather than going on unguarded.
    const std::string directory = RunDirectoryPath();
    auto refuse = [&](const std::string& why) -> HANDLE {
        const std::string line = std::string(program_invocation_short_name) +
                                 ": the instance lock cannot be set up in " + directory + " (" + why +
                                 "), so this run ends here.\n";
        (void)WriteAll(streams_.err, line.data(), line.size());
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    };
    const TrustedDirectory* dir = Kept(directory);
    if (dir == nullptr) {
        base::Result<TrustedDirectory, DirectoryRefusal> opened = RunDirectory(true);
        if (!opened) {
            return refuse(opened.Message());
        }
        dir = KeepOrSay(std::move(opened), true, "the run directory", directory);
    }
    std::string file = *narrow + ".lock";
    // There is no O_EXCL: a file left by an earlier run is normal, as the lock and not the file's
    // existence tells of another instance. O_CLOEXEC keeps the descriptor from started programs,
    // which would otherwise hold the lock on after this process ends.
    UniqueFd fd(
        ::openat(dir->Fd(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        return refuse(file + ": " + ErrnoText(errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(file + " is not a plain file");
    }
    int locked = 0;
    do {
        // LOCK_NB makes a held lock an answer rather than a wait.
        locked = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            // As on Windows, the caller still gets a valid handle and learns of the other instance
            // from the last error alone. This descriptor does not hold the lock.
            lastError_ = ERROR_ALREADY_EXISTS;
            return Add({Kind::Mutex, std::move(fd)});
        }
        return refuse(file + ": " + ErrnoText(errno));
    }
    lastError_ = ERROR_SUCCESS;
    return Add({Kind::Mutex, std::move(fd)});
}

// There is no message loop: the dialog's whole life is the one OnInitDialog call, during which
// DialogWindow returns a non-null value.
std::intptr_t PosixTool::DoModal(platform::DialogHooks& hooks) {
    inModal_ = true;
    hooks.OnInitDialog();
    inModal_ = false;
    return -1;
}

int PosixTool::ExitInstance() {
    return quitPosted_ ? quitCode_ : 0;
}

HICON PosixTool::LoadAppIcon(int) {
    return nullptr;
}
void PosixTool::SetDialogIcon(HICON, BOOL) {}
void PosixTool::RemoveDialogMenu() {}

int PosixTool::MessageBoxW(HWND, const char16_t* text, const char16_t* caption, UINT) {
    // The question is shown only when a person can type the answer. Piped input is read without a
    // prompt, and its end counts as no.
    if (::isatty(streams_.in)) {
        const std::string prompt = platform::ToUtf8(caption ? caption : u"") + "\n" +
                                   platform::ToUtf8(text ? text : u"") + "\n[y/N] ";
        (void)WriteAll(streams_.out, prompt.data(), prompt.size());
    }
    return IsYes(ReadLine(streams_.in)) ? IDYES : IDNO;
}

HWND PosixTool::DialogWindow() {
    // No window exists; the value only tells that the dialog is up.
    return inModal_ ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xD1A)) : nullptr;
}

void PosixTool::Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the remainder in left, so a signal neither shortens the
    // sleep nor starts it over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void PosixTool::PostQuitMessage(int exitCode) {
    quitPosted_ = true;
    quitCode_ = exitCode;
}

HWINSTA PosixTool::GetProcessWindowStation() {
    return kTerminalStation;
}

BOOL PosixTool::GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                          DWORD* lengthNeeded) {
    // Set before the checks, so that a call refused for a short buffer still tells the size
    // needed.
    if (lengthNeeded) {
        *lengthNeeded = sizeof(USEROBJECTFLAGS);
    }
    if (object != kTerminalStation || index != UOI_FLAGS || info == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (length < sizeof(USEROBJECTFLAGS)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    USEROBJECTFLAGS flags{};
    flags.dwFlags = WSF_VISIBLE;
    std::memcpy(info, &flags, sizeof flags);
    return TRUE;
}

DWORD PosixTool::GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

BOOL PosixTool::ProcessIdToSessionId(DWORD, DWORD* sessionId) {
    *sessionId = 1;
    return TRUE;
}

// The same number ProcessIdToSessionId gives for any process, so a comparison of the two finds the
// process on the console.
DWORD PosixTool::WTSGetActiveConsoleSessionId() {
    return 1;
}

BOOL PosixTool::WTSQuerySessionInformationW(HANDLE, DWORD, WTS_INFO_CLASS, char16_t** buffer,
                                            DWORD* bytesReturned) {
    *buffer = nullptr;
    *bytesReturned = 0;
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

void PosixTool::WTSFreeMemory(void* memory) {
    std::free(memory);
}

BOOL PosixTool::WTSSendMessageW(HANDLE, DWORD, const char16_t*, DWORD, const char16_t*, DWORD, DWORD, DWORD,
                                DWORD* response, BOOL) {
    if (response) {
        *response = 0;
    }
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

ULONGLONG PosixTool::GetTickCount64() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying so the product is not cut short: 12 s and 345678901 ns give
    // 12345.
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

// The text is the caller's to release through CoTaskMemFree.
HRESULT PosixTool::StringFromCLSID(const GUID& guid, char16_t** text) {
    *text = platform::MallocCopy(platform::GuidToBracedText(guid));
    return *text != nullptr ? 0 : kOutOfMemory;
}

void PosixTool::CoTaskMemFree(void* memory) {
    std::free(memory);
}

void PosixTool::GetSystemTime(SYSTEMTIME* time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    // tm counts years from 1900 and months from 0, SYSTEMTIME from year 0 and month 1: 124 and 0
    // become 2024 and 1.
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    // tm_sec can be 60 in a leap second, which SYSTEMTIME has no room for.
    time->wSecond = static_cast<WORD>(utc.tm_sec > 59 ? 59 : utc.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

} // namespace platform::posix
