#include "platform/win32/Win32Tool.h"

#include "platform/win32/WideText.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>

static_assert(sizeof(STARTUPINFOW) == 104, "the startup record the runner hands to CreateProcessW");

namespace platform::win32 {

// What the dialog procedure needs of the DoModal call that created its window.
struct Win32Tool::Modal {
    Win32Tool* tool = nullptr;
    DialogHooks* hooks = nullptr;
    bool ended = false;
    std::intptr_t result = -1;
};

void Win32Tool::OutputDebugStringW(const char16_t* text) {
    ::OutputDebugStringW(Wide(text));
}

BOOL Win32Tool::InitCommonControlsEx(DWORD size, DWORD classes) {
    INITCOMMONCONTROLSEX init{};
    init.dwSize = size;
    init.dwICC = classes;
    return ::InitCommonControlsEx(&init);
}

BOOL Win32Tool::BaseInitInstance() {
    return TRUE;
}

void Win32Tool::SetRegistryKey(const char16_t* company) {
    registryKey_ = company ? company : u"";
}

HANDLE Win32Tool::CreateMutexW(const char16_t* name) {
    return ::CreateMutexW(nullptr, FALSE, Wide(name));
}

DWORD Win32Tool::GetLastError() {
    return ::GetLastError();
}

BOOL Win32Tool::CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

namespace {
// The DoModal whose dialog is being created: messages that arrive before WM_INITDIALOG (and with it
// the pointer in DWLP_USER) reach its dialog through this.
thread_local void* creating = nullptr;
} // namespace

INT_PTR CALLBACK Win32Tool::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_WINDOWPOSCHANGING) {
        auto* modal = reinterpret_cast<Modal*>(::GetWindowLongPtrW(window, DWLP_USER));
        if (modal == nullptr) {
            modal = static_cast<Modal*>(creating);
        }
        if (modal == nullptr) {
            return FALSE;
        }
        // The default processing a dialog gives this message is the window default; it runs first,
        // then the dialog sees the pending change, whoever asked for it and whenever it comes.
        ::DefWindowProcW(window, message, wParam, lParam);
        modal->hooks->OnWindowPosChanging(&reinterpret_cast<WINDOWPOS*>(lParam)->flags);
        ::SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
        return TRUE;
    }
    if (message == WM_INITDIALOG) {
        auto* modal = reinterpret_cast<Modal*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        modal->tool->dialogWindow_ = window;
        return modal->hooks->OnInitDialog();
    }
    auto* modal = reinterpret_cast<Modal*>(::GetWindowLongPtrW(window, DWLP_USER));
    if (modal == nullptr) {
        return FALSE; // messages of the window's creation, before WM_INITDIALOG
    }
    switch (message) {
    case WM_PAINT:
        if (::IsIconic(window)) {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            ::SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
            const int cx = ::GetSystemMetrics(SM_CXICON);
            const int cy = ::GetSystemMetrics(SM_CYICON);
            RECT client;
            ::GetClientRect(window, &client);
            int x = 0;
            int y = 0;
            platform::CenteredIconOrigin(client.right - client.left, client.bottom - client.top, cx, cy, &x,
                                         &y);
            ::DrawIcon(dc, x, y, modal->hooks->DialogIcon());
            ::EndPaint(window, &paint);
            return TRUE;
        }
        return FALSE; // the dialog's default painting
    case WM_QUERYDRAGICON:
        // One of the messages whose dialog-procedure result is the answer itself.
        return reinterpret_cast<INT_PTR>(modal->hooks->OnQueryDragIcon());
    case WM_COMMAND:
        if (LOWORD(wParam) == kOkButtonId && HIWORD(wParam) == BN_CLICKED) {
            modal->hooks->OnBnClickedOk();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            modal->ended = true;
            modal->result = IDCANCEL;
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

std::intptr_t Win32Tool::DoModal(DialogHooks& hooks) {
    Modal modal;
    modal.tool = this;
    modal.hooks = &hooks;
    void* outer = creating;
    creating = &modal;
    HWND window = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogTemplateId),
                                       nullptr, &Win32Tool::DialogProc, reinterpret_cast<LPARAM>(&modal));
    creating = outer;
    if (window == nullptr) {
        dialogWindow_ = nullptr;
        return -1;
    }

    bool showOnIdle = true;
    MSG message{};
    while (!modal.ended) {
        if (showOnIdle && !::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
            // A modal loop shows its dialog once the queue first runs dry; the window-position
            // handling above keeps it hidden all the same.
            ::ShowWindow(window, SW_SHOWNORMAL);
            ::UpdateWindow(window);
            showOnIdle = false;
            continue;
        }
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) {
            break;
        }
        lastMessageWParam_ = message.wParam;
        if (got == 0) {
            modal.result = -1; // WM_QUIT
            break;
        }
        if (!::IsDialogMessageW(window, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    ::DestroyWindow(window);
    dialogWindow_ = nullptr;
    return modal.result;
}

int Win32Tool::ExitInstance() {
    return static_cast<int>(lastMessageWParam_);
}

HICON Win32Tool::LoadAppIcon(int resourceId) {
    return ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resourceId));
}

void Win32Tool::SetDialogIcon(HICON icon, BOOL bigIcon) {
    ::SendMessageW(dialogWindow_, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                   reinterpret_cast<LPARAM>(icon));
}

void Win32Tool::RemoveDialogMenu() {
    ::SetMenu(dialogWindow_, nullptr);
}

int Win32Tool::MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    return ::MessageBoxW(owner, Wide(text), Wide(caption), type);
}

HWND Win32Tool::DialogWindow() {
    return dialogWindow_;
}

void Win32Tool::Sleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
}

void Win32Tool::PostQuitMessage(int exitCode) {
    ::PostQuitMessage(exitCode);
}

HWINSTA Win32Tool::GetProcessWindowStation() {
    return ::GetProcessWindowStation();
}

BOOL Win32Tool::GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                          DWORD* lengthNeeded) {
    return ::GetUserObjectInformationW(object, index, info, length, lengthNeeded);
}

DWORD Win32Tool::GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

BOOL Win32Tool::ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    return ::ProcessIdToSessionId(processId, sessionId);
}

DWORD Win32Tool::WTSGetActiveConsoleSessionId() {
    return ::WTSGetActiveConsoleSessionId();
}

BOOL Win32Tool::WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                            char16_t** buffer, DWORD* bytesReturned) {
    LPWSTR answer = nullptr;
    const BOOL ok = ::WTSQuerySessionInformationW(server, sessionId, infoClass, &answer, bytesReturned);
    *buffer = ok ? Utf16(answer) : nullptr;
    return ok;
}

void Win32Tool::WTSFreeMemory(void* memory) {
    ::WTSFreeMemory(memory);
}

BOOL Win32Tool::WTSSendMessageW(HANDLE server, DWORD sessionId, const char16_t* title, DWORD titleLength,
                                const char16_t* message, DWORD messageLength, DWORD style, DWORD timeout,
                                DWORD* response, BOOL wait) {
    // The SDK declares the texts writable; the call only reads them.
    return ::WTSSendMessageW(server, sessionId, const_cast<LPWSTR>(Wide(title)), titleLength,
                             const_cast<LPWSTR>(Wide(message)), messageLength, style, timeout, response,
                             wait);
}

ULONGLONG Win32Tool::GetTickCount64() {
    return ::GetTickCount64();
}

DWORD Win32Tool::MillisecondsBetweenDiskpartRuns() {
    return 15000;
}

HRESULT Win32Tool::StringFromCLSID(const GUID& guid, char16_t** text) {
    LPOLESTR result = nullptr;
    const HRESULT hr = ::StringFromCLSID(guid, &result);
    *text = Utf16(result);
    return hr;
}

void Win32Tool::CoTaskMemFree(void* memory) {
    ::CoTaskMemFree(memory);
}

BOOL Win32Tool::SHGetSpecialFolderPathW(HWND owner, char16_t* path, int csidl, BOOL create) {
    return ::SHGetSpecialFolderPathW(owner, Wide(path), csidl, create);
}

char16_t* Win32Tool::PathAddBackslashW(char16_t* path) {
    return Utf16(::PathAddBackslashW(Wide(path)));
}

BOOL Win32Tool::PathAppendW(char16_t* path, const char16_t* more) {
    return ::PathAppendW(Wide(path), Wide(more));
}

UINT Win32Tool::GetSystemDirectoryW(char16_t* buffer, UINT size) {
    return ::GetSystemDirectoryW(Wide(buffer), size);
}

BOOL Win32Tool::SetFileAttributesW(const char16_t* path, DWORD attributes) {
    return ::SetFileAttributesW(Wide(path), attributes);
}

BOOL Win32Tool::DeleteFileW(const char16_t* path) {
    return ::DeleteFileW(Wide(path));
}

HANDLE Win32Tool::CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD shareMode,
                              DWORD creationDisposition, DWORD flagsAndAttributes) {
    return ::CreateFileW(Wide(path), desiredAccess, shareMode, nullptr, creationDisposition,
                         flagsAndAttributes, nullptr);
}

BOOL Win32Tool::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    return ::WriteFile(file, buffer, bytesToWrite, bytesWritten, nullptr);
}

BOOL Win32Tool::FlushFileBuffers(HANDLE file) {
    return ::FlushFileBuffers(file);
}

BOOL Win32Tool::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    return ::ReadFile(file, buffer, bytesToRead, bytesRead, nullptr);
}

BOOL Win32Tool::MakeNameDurable(const char16_t*) {
    return TRUE;
}

BOOL Win32Tool::CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD creationFlags,
                               PROCESS_INFORMATION* processInformation) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessW(Wide(applicationName), Wide(commandLine), nullptr, nullptr, FALSE, creationFlags,
                            nullptr, nullptr, &startup, processInformation);
}

DWORD Win32Tool::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

BOOL Win32Tool::GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    return ::GetExitCodeProcess(process, exitCode);
}

void Win32Tool::GetSystemTime(SYSTEMTIME* time) {
    ::GetSystemTime(time);
}

BOOL Win32Tool::CreateDirectoryW(const char16_t* path) {
    return ::CreateDirectoryW(Wide(path), nullptr);
}

BOOL Win32Tool::GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return ::GetFileAttributesExW(Wide(path), GetFileExInfoStandard, data);
}

BOOL Win32Tool::MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) {
    return ::MoveFileExW(Wide(existingName), Wide(newName), flags);
}

BOOL Win32Tool::AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) {
    if (reserveBytes != 0) {
        // Windows keeps no space past a file's end once its handle closes: the room is found free
        // on the volume instead.
        ULARGE_INTEGER available{};
        std::wstring folder(Wide(path));
        const std::size_t slash = folder.find_last_of(L'\\');
        folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
        if (!folder.empty() && ::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) &&
            available.QuadPart < static_cast<ULONGLONG>(size) + reserveBytes) {
            ::SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
    }
    // Write access besides appending, so that a write cut short can be taken back with SetEndOfFile;
    // the writing position is put at the end first, which appending alone would do.
    HANDLE file =
        ::CreateFileW(Wide(path), FILE_APPEND_DATA | FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::SetLastError(error);
        return FALSE;
    }
    const auto* data = static_cast<const BYTE*>(bytes);
    DWORD done = 0;
    while (done < size) {
        DWORD written = 0;
        if (!::WriteFile(file, data + done, size - done, &written, nullptr) || written == 0) {
            const DWORD error = ::GetLastError();
            // A full disk may have taken part of it: the file goes back to where it ended.
            if (done != 0 && ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) {
                ::SetEndOfFile(file);
            }
            ::CloseHandle(file);
            ::SetLastError(error ? error : ERROR_WRITE_FAULT);
            return FALSE;
        }
        done += written;
    }
    return ::CloseHandle(file);
}

HANDLE Win32Tool::HoldDrive(const char* drivePath) {
    // "\\.\PhysicalDrive0" becomes "Global\drumlin-PhysicalDrive0": a name in the global namespace,
    // so that runs in every session of the machine meet on it. Backslashes are not allowed in it.
    std::string name = drivePath ? drivePath : "";
    const std::size_t slash = name.find_last_of('\\');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.empty()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring wide = L"Global\\drumlin-" + std::wstring(name.begin(), name.end());
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    if (mutex == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    // A named mutex lives exactly as long as a handle to it is open: if it was there already,
    // another process holds the drive.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        ::SetLastError(ERROR_LOCK_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    ::SetLastError(ERROR_SUCCESS);
    return mutex;
}

} // namespace platform::win32
