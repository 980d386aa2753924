// The reset tool's operations on Windows itself. Most calls go straight to the Windows function of
// the same name. The rest stand in for the application framework that this build does without:
// the hidden modal dialog host (DoModal), the exit code it leaves (ExitInstance), the icon loading
// and the settings key.
#pragma once

#include "platform/tool_api.h"

#include <string>

namespace platform::win32 {

// The dialog template that DoModal creates, and its only control.
constexpr int kDialogTemplateId = 102;
constexpr int kOkButtonId = 1001;

class Win32Tool final : public ToolApi {
  public:
    void OutputDebugStringW(const char16_t* text) override;

    BOOL InitCommonControlsEx(DWORD size, DWORD classes) override;
    // The framework's own start-up has nothing to do here; it succeeds.
    BOOL BaseInitInstance() override;
    // Only remembers the name: the tool reads and writes no settings, so no key is ever created.
    void SetRegistryKey(const char16_t* company) override;
    const std::u16string& RegistryKey() const { return registryKey_; }
    HANDLE CreateMutexW(const char16_t* name) override;
    DWORD GetLastError() override;
    BOOL CloseHandle(HANDLE handle) override;

    // Creates dialog template 102 of the program's own module without an owner and runs it modally:
    //  - WM_INITDIALOG calls hooks.OnInitDialog, with DialogWindow() already set;
    //  - every WM_WINDOWPOSCHANGING gets the default processing and then loses SWP_SHOWWINDOW, so the
    //    window never becomes visible, neither when creation shows a WS_VISIBLE template nor when the
    //    loop shows the dialog on its first idle moment, as a modal loop does;
    //  - WM_PAINT while minimised draws hooks.DialogIcon() centred; WM_QUERYDRAGICON answers it;
    //  - BN_CLICKED from control 1001 calls hooks.OnBnClickedOk;
    //  - IDCANCEL (also what a WM_CLOSE turns into) ends the dialog with IDCANCEL.
    // The loop ends when it takes WM_QUIT (result -1) or when the dialog ended; then the window is
    // destroyed and DialogWindow() is null again. Returns -1 as well when the window cannot be created.
    std::intptr_t DoModal(DialogHooks& hooks) override;
    // The wParam of the last message that the modal loop took from the queue (the quit code after a
    // quit), 0 when it never took one.
    int ExitInstance() override;

    // Icon resource of the program's own module.
    HICON LoadAppIcon(int resourceId) override;
    // WM_SETICON (ICON_BIG or ICON_SMALL) and SetMenu(nullptr) on the dialog's window.
    void SetDialogIcon(HICON icon, BOOL bigIcon) override;
    void RemoveDialogMenu() override;

    int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) override;
    HWND DialogWindow() override;
    void Sleep(DWORD milliseconds) override;
    void PostQuitMessage(int exitCode) override;
    HWINSTA GetProcessWindowStation() override;
    BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                   DWORD* lengthNeeded) override;
    DWORD GetCurrentProcessId() override;
    BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) override;
    DWORD WTSGetActiveConsoleSessionId() override;
    BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                     char16_t** buffer, DWORD* bytesReturned) override;
    void WTSFreeMemory(void* memory) override;
    BOOL WTSSendMessageW(HANDLE server, DWORD sessionId, const char16_t* title, DWORD titleLength,
                         const char16_t* message, DWORD messageLength, DWORD style, DWORD timeout,
                         DWORD* response, BOOL wait) override;
    ULONGLONG GetTickCount64() override;

    HRESULT StringFromCLSID(const GUID& guid, char16_t** text) override;
    void CoTaskMemFree(void* memory) override;

    BOOL SHGetSpecialFolderPathW(HWND owner, char16_t* path, int csidl, BOOL create) override;
    char16_t* PathAddBackslashW(char16_t* path) override;
    BOOL PathAppendW(char16_t* path, const char16_t* more) override;
    UINT GetSystemDirectoryW(char16_t* buffer, UINT size) override;

    BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) override;
    BOOL DeleteFileW(const char16_t* path) override;
    HANDLE CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) override;
    BOOL FlushFileBuffers(HANDLE file) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) override;

    BOOL CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD creationFlags,
                        PROCESS_INFORMATION* processInformation) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override;

    void GetSystemTime(SYSTEMTIME* time) override;
    BOOL CreateDirectoryW(const char16_t* path) override;
    BOOL GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) override;
    BOOL MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) override;

    // Operations of our own.
    // 15 seconds: diskpart's documentation asks for at least that between two runs of its scripts.
    DWORD MillisecondsBetweenDiskpartRuns() override;
    // Nothing to do on NTFS once the file is flushed: TRUE.
    BOOL MakeNameDurable(const char16_t* path) override;
    // CreateFileW with FILE_APPEND_DATA, OPEN_ALWAYS, hidden and system, FILE_FLAG_OPEN_REPARSE_POINT
    // (a link is opened as itself, then refused), then WriteFile until all is written, CloseHandle.
    BOOL AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) override;
    // A machine-wide named mutex per drive.
    HANDLE HoldDrive(const char* drivePath) override;
    // Windows' diskpart leaves no journal of ours: nothing to roll back.
    std::vector<std::u16string> RollBackInterruptedDiskpart(const char*, HANDLE) override { return {}; }

  private:
    struct Modal;
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND dialogWindow_ = nullptr;
    WPARAM lastMessageWParam_ = 0;
    std::u16string registryKey_;
};

} // namespace platform::win32
