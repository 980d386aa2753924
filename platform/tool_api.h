// The reset tool's door to the system: every operation the tool needs besides the disk inventory,
// one virtual per Windows call, with Windows' arguments and results, and apart from them, at the
// end, the few operations of our own that Windows has no call for. Wide text is UTF-16.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

namespace platform {

// What the hidden modal host calls back into. The tool's dialog implements it.
class DialogHooks {
  public:
    virtual ~DialogHooks() = default;
    // Runs once, after the (hidden) window exists and before the modal loop starts.
    virtual BOOL OnInitDialog() = 0;
    // BN_CLICKED from the dialog's only button, control 1001.
    virtual void OnBnClickedOk() = 0;
    // The icon painted while minimised.
    virtual HICON DialogIcon() = 0;
    // WM_WINDOWPOSCHANGING, after the default processing: the dialog may change the pending flags.
    virtual void OnWindowPosChanging(UINT* flags) = 0;
    // WM_QUERYDRAGICON: the icon shown while the minimised window is dragged.
    virtual HICON OnQueryDragIcon() = 0;
};

// SWP_SHOWWINDOW of WINDOWPOS::flags: the dialog clears it so that it never becomes visible.
constexpr UINT kSwpShowWindow = 0x0040;

// Where an icon of iconWidth x iconHeight goes to sit centred in a minimised window's client area
// of width x height (truncating division, as the painting has always done).
inline void CenteredIconOrigin(int width, int height, int iconWidth, int iconHeight, int* x, int* y) {
    *x = (width - iconWidth + 1) / 2;
    *y = (height - iconHeight + 1) / 2;
}

// The ending of a program file's name on this platform ("diskpart.exe" on Windows, "diskpart"
// elsewhere): CreateProcessW assumes no default extension, so the caller must name the file fully.
#ifdef _WIN32
inline constexpr char16_t kProgramSuffix[] = u".exe";
#else
inline constexpr char16_t kProgramSuffix[] = u"";
#endif

class ToolApi {
  public:
    virtual ~ToolApi() = default;

    // Diagnostics: one call per line; no line end is added by the caller.
    virtual void OutputDebugStringW(const char16_t* text) = 0;

    // Start-up.
    virtual BOOL InitCommonControlsEx(DWORD size, DWORD classes) = 0;
    // The application framework's own start-up (CWinApp::InitInstance) and settings key name.
    virtual BOOL BaseInitInstance() = 0;
    virtual void SetRegistryKey(const char16_t* company) = 0;
    // CreateMutexW with no security attributes and not initially owned.
    virtual HANDLE CreateMutexW(const char16_t* name) = 0;
    virtual DWORD GetLastError() = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;

    // The hidden modal dialog: creates the window hidden, calls hooks.OnInitDialog, runs the modal
    // loop until a quit message arrives, destroys the window. Returns the DoModal result.
    virtual std::intptr_t DoModal(DialogHooks& hooks) = 0;
    // The exit code the platform's ExitInstance gives: the code of the last message the thread took
    // from its queue (the quit code), 0 when it never took one.
    virtual int ExitInstance() = 0;

    // The dialog's window decoration while it is being initialised.
    virtual HICON LoadAppIcon(int resourceId) = 0;
    virtual void SetDialogIcon(HICON icon, BOOL bigIcon) = 0;
    virtual void RemoveDialogMenu() = 0;

    virtual int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) = 0;
    // The owner window of the question box: the hidden dialog's window, or null outside DoModal.
    virtual HWND DialogWindow() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
    virtual void PostQuitMessage(int exitCode) = 0;

    // Who can see the question. GetProcessWindowStation: this process's window station (a handle
    // not to be closed); GetUserObjectInformationW with UOI_FLAGS fills a USEROBJECTFLAGS, whose
    // dwFlags carry WSF_VISIBLE when the station shows its windows to a user.
    virtual HWINSTA GetProcessWindowStation() = 0;
    virtual BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                           DWORD* lengthNeeded) = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) = 0;
    // The session attached to the physical console, 0xFFFFFFFF while none is.
    virtual DWORD WTSGetActiveConsoleSessionId() = 0;
    // WTSQuerySessionInformationW: on success *buffer receives bytesReturned bytes (text for
    // WTSUserName, a WTS_CONNECTSTATE_CLASS for WTSConnectState), released with WTSFreeMemory.
    virtual BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                             char16_t** buffer, DWORD* bytesReturned) = 0;
    virtual void WTSFreeMemory(void* memory) = 0;
    // WTSSendMessageW: a message box on the desktop of another session. The lengths are in bytes,
    // the time-out in seconds; with wait, *response is the button chosen, or IDTIMEOUT.
    virtual BOOL WTSSendMessageW(HANDLE server, DWORD sessionId, const char16_t* title, DWORD titleLength,
                                 const char16_t* message, DWORD messageLength, DWORD style, DWORD timeout,
                                 DWORD* response, BOOL wait) = 0;

    // GetTickCount64: milliseconds on a clock that only goes forward, whatever the time of day does.
    virtual ULONGLONG GetTickCount64() = 0;

    // StringFromCLSID: on success *text receives a buffer to release with CoTaskMemFree.
    virtual HRESULT StringFromCLSID(const GUID& guid, char16_t** text) = 0;
    virtual void CoTaskMemFree(void* memory) = 0;

    // Windows directory and path building, into buffers of at least 260 characters.
    virtual BOOL SHGetSpecialFolderPathW(HWND owner, char16_t* path, int csidl, BOOL create) = 0;
    virtual char16_t* PathAddBackslashW(char16_t* path) = 0;
    virtual BOOL PathAppendW(char16_t* path, const char16_t* more) = 0;
    virtual UINT GetSystemDirectoryW(char16_t* buffer, UINT size) = 0;

    // The script file.
    virtual BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) = 0;
    virtual BOOL DeleteFileW(const char16_t* path) = 0;
    // CreateFileW with no security attributes and no template. CREATE_NEW with
    // FILE_FLAG_OPEN_REPARSE_POINT makes a file that did not exist under any form: an existing file,
    // link or directory of that name makes it fail, and no link is followed.
    virtual HANDLE CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD shareMode,
                               DWORD creationDisposition, DWORD flagsAndAttributes) = 0;
    // WriteFile without an OVERLAPPED structure.
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) = 0;
    virtual BOOL FlushFileBuffers(HANDLE file) = 0;
    // ReadFile without an OVERLAPPED structure: *bytesRead is 0 at the end of the file.
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) = 0;

    // The table backup and the run log.
    // GetSystemTime: the time now, in UTC.
    virtual void GetSystemTime(SYSTEMTIME* time) = 0;
    // CreateDirectoryW with no security attributes (on Linux mode 0700). Fails with
    // ERROR_ALREADY_EXISTS when the name exists.
    virtual BOOL CreateDirectoryW(const char16_t* path) = 0;
    // GetFileAttributesExW with GetFileExInfoStandard, of the name itself: a link is reported as a
    // link (FILE_ATTRIBUTE_REPARSE_POINT), not as what it points to.
    virtual BOOL GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) = 0;
    // MoveFileExW: renames the name itself (a link is moved, never followed); with
    // MOVEFILE_REPLACE_EXISTING a file of the new name is replaced.
    virtual BOOL MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) = 0;

    // The run of diskpart.
    // CreateProcessW with no security attributes, handles not inherited (but for the drives this
    // process holds, see HoldDrive), the caller's environment and current directory, a zeroed
    // STARTUPINFOW with only its size set.
    virtual BOOL CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD creationFlags,
                                PROCESS_INFORMATION* processInformation) = 0;
    // On a process: returns once the process has ended and, where the platform can tell, everything
    // it started has ended too, so that nothing it began still writes when the wait is over.
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
    virtual BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) = 0;

    // ---- Operations of our own, which Windows has no call for ----
    // Named for what they do, and never for a Windows call. They stay in this interface rather than
    // a second one because they share the backend's state with the Windows calls: a drive's hold is
    // closed with CloseHandle and handed down by CreateProcessW, and every one of them fails through
    // GetLastError.

    // How long diskpart needs between the end of one run and the start of the next, in
    // milliseconds: Windows' diskpart asks for at least 15 seconds for the previous run to shut
    // down (its Virtual Disk Service session); ours holds the drive lock for its whole run and has
    // ended its work when it exits, so it needs none.
    virtual DWORD MillisecondsBetweenDiskpartRuns() = 0;

    // Makes the name of a file just created and flushed last through a power loss, as its bytes do:
    // on Linux the directory that holds it is flushed (fsync). On Windows FlushFileBuffers already
    // committed the file's metadata with its bytes (NTFS logs a file's creation in its own journal),
    // and nothing is left to do.
    virtual BOOL MakeNameDurable(const char16_t* path) = 0;

    // Appends size bytes at the end of a plain file, whole or not at all, made hidden and system
    // (on Linux mode 0600) when it does not exist yet: opened for appending without following a
    // link, written whole, closed. A link, a directory or a file with more than one name is refused,
    // and nothing is written then. No handle stays open.
    // A write cut short (a full disk) is taken back, so the file never ends in part of what was
    // asked. With reserveBytes, room for that many more bytes is kept past the new end for the
    // appends to come (on Windows: found free), and when it cannot be, nothing is written and the
    // call fails with ERROR_DISK_FULL; so a writer that reserves for everything it will append lands
    // it all or nothing of it.
    virtual BOOL AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) = 0;

    // Holds a physical drive ("\\.\PhysicalDriveN") against every other run of our tools until the
    // handle is closed, so that nothing of ours changes it between a check and the change that
    // follows it. On Linux an exclusive BSD lock (flock) on the whole drive, the block-device locking
    // convention of udev and systemd, which our diskpart takes too and which is handed down to the
    // programs this process starts (they act under the hold instead of waiting for it); on Windows a
    // machine-wide named mutex per drive. INVALID_HANDLE_VALUE with ERROR_LOCK_VIOLATION while
    // another process holds the drive, with another error when the drive cannot be held at all.
    virtual HANDLE HoldDrive(const char* drivePath) = 0;

    // Rolls back what an interrupted run of our diskpart left on a physical drive: on Linux its
    // undo journal in the run directory (a run killed, crashed or cut off by a power loss). heldDrive
    // is the HoldDrive handle of that drive, or null: the lock is then taken for the roll back alone,
    // and a journal whose drive another process holds is left alone, since it belongs to a run going
    // on. One line per journal found, for the debug stream; none when there is none. The system's
    // own diskpart on Windows keeps no such journal (NTFS and the Virtual Disk Service keep their
    // own): there nothing is done.
    virtual std::vector<std::u16string> RollBackInterruptedDiskpart(const char* drivePath,
                                                                    HANDLE heldDrive) = 0;
};

// The backend in use; until one is installed every call fails (FALSE, null, IDNO, E_FAIL).
ToolApi& Tool();

class ScopedToolApi {
  public:
    explicit ScopedToolApi(ToolApi& api);
    ~ScopedToolApi();
    ScopedToolApi(const ScopedToolApi&) = delete;
    ScopedToolApi& operator=(const ScopedToolApi&) = delete;

  private:
    ToolApi* previous_;
};

} // namespace platform
