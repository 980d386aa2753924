// The process-wide choice of backend, and the backends that stand in before one is installed.
#include "platform/disk_api.h"
#include "platform/tool_api.h"

namespace platform {

DiskApi::DiskApi() {
    static std::uint64_t backends = 0;
    // Incremented before use, so the first backend built gets 1 and the next 2; a destroyed
    // backend's number is not handed out again.
    serial_ = ++backends;
}

namespace {

class NoDisk final : public DiskApi {
  public:
    HANDLE CreateFileA(const char*, DWORD, DWORD, DWORD, DWORD) override { return INVALID_HANDLE_VALUE; }
    BOOL CloseHandle(HANDLE) override { return FALSE; }
    BOOL DeviceIoControl(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD* bytesReturned) override {
        // The count may be null here; when given it is zeroed, so a caller that reads it after the
        // failure finds no bytes.
        if (bytesReturned) {
            *bytesReturned = 0;
        }
        return FALSE;
    }
    DWORD GetLastError() override { return ERROR_INVALID_FUNCTION; }
    BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER, LARGE_INTEGER*, DWORD) override { return FALSE; }
    BOOL ReadFile(HANDLE, void*, DWORD, DWORD* bytesRead) override {
        if (bytesRead) {
            *bytesRead = 0;
        }
        return FALSE;
    }
    UINT GetDriveTypeW(const char16_t*) override { return DRIVE_NO_ROOT_DIR; }
    // Zero is the Win32 failure result; the buffer is left as it was, so the result must be
    // checked before reading it.
    DWORD GetLogicalDriveStringsW(DWORD, char16_t*) override { return 0; }
    DWORD QueryDosDeviceW(const char16_t*, char16_t*, DWORD) override { return 0; }
    BOOL GetVolumeInformationW(const char16_t*, char16_t*, DWORD, DWORD*, DWORD*, DWORD*, char16_t*,
                               DWORD) override {
        return FALSE;
    }
    HMODULE LoadLibraryW(const char16_t*) override { return nullptr; }
    FARPROC GetProcAddress(HMODULE, const char*) override { return nullptr; }
};

class NoTool final : public ToolApi {
  public:
    void OutputDebugStringW(const char16_t*) override {}
    BOOL InitCommonControlsEx(DWORD, DWORD) override { return FALSE; }
    BOOL BaseInitInstance() override { return FALSE; }
    void SetRegistryKey(const char16_t*) override {}
    HICON LoadAppIcon(int) override { return nullptr; }
    void SetDialogIcon(HICON, BOOL) override {}
    void RemoveDialogMenu() override {}
    // CreateMutexW signals failure with null, whereas CreateFileW below does so with
    // INVALID_HANDLE_VALUE.
    HANDLE CreateMutexW(const char16_t*) override { return nullptr; }
    DWORD GetLastError() override { return ERROR_INVALID_FUNCTION; }
    BOOL CloseHandle(HANDLE) override { return FALSE; }
    std::intptr_t DoModal(DialogHooks&) override { return -1; }
    int ExitInstance() override { return 0; }
    // Answers no, so a caller that goes ahead only on IDYES stops here.
    int MessageBoxW(HWND, const char16_t*, const char16_t*, UINT) override { return IDNO; }
    HWND DialogWindow() override { return nullptr; }
    void Sleep(DWORD) override {}
    void PostQuitMessage(int) override {}
    HWINSTA GetProcessWindowStation() override { return nullptr; }
    BOOL GetUserObjectInformationW(HANDLE, int, void*, DWORD, DWORD*) override { return FALSE; }
    DWORD GetCurrentProcessId() override { return 0; }
    BOOL ProcessIdToSessionId(DWORD, DWORD*) override { return FALSE; }
    // The Win32 value for no session attached to the console; 0 would be a valid session id.
    DWORD WTSGetActiveConsoleSessionId() override { return 0xFFFFFFFFu; }
    // Both out pointers are written without a check, so they must not be null.
    BOOL WTSQuerySessionInformationW(HANDLE, DWORD, WTS_INFO_CLASS, char16_t** buffer,
                                     DWORD* bytes) override {
        *buffer = nullptr;
        *bytes = 0;
        return FALSE;
    }
    void WTSFreeMemory(void*) override {}
    BOOL WTSSendMessageW(HANDLE, DWORD, const char16_t*, DWORD, const char16_t*, DWORD, DWORD, DWORD, DWORD*,
                         BOOL) override {
        return FALSE;
    }
    // The clock stands still and Sleep returns at once, so a loop waiting for ticks to pass would
    // not end on this backend.
    ULONGLONG GetTickCount64() override { return 0; }
    HRESULT StringFromCLSID(const GUID&, char16_t** text) override {
        *text = nullptr;
        // The top bit is set, so the value is negative as an HRESULT and FAILED() holds.
        return static_cast<HRESULT>(0x80004005u); // E_FAIL
    }
    void CoTaskMemFree(void*) override {}
    BOOL SHGetSpecialFolderPathW(HWND, char16_t* path, int, BOOL) override {
        // Leaves an empty string for callers that ignore the result; path needs room for one
        // character.
        path[0] = 0;
        return FALSE;
    }
    char16_t* PathAddBackslashW(char16_t*) override { return nullptr; }
    BOOL PathAppendW(char16_t*, const char16_t*) override { return FALSE; }
    UINT GetSystemDirectoryW(char16_t*, UINT) override { return 0; }
    BOOL SetFileAttributesW(const char16_t*, DWORD) override { return FALSE; }
    BOOL DeleteFileW(const char16_t*) override { return FALSE; }
    HANDLE CreateFileW(const char16_t*, DWORD, DWORD, DWORD, DWORD) override { return INVALID_HANDLE_VALUE; }
    BOOL WriteFile(HANDLE, const void*, DWORD, DWORD*) override { return FALSE; }
    BOOL FlushFileBuffers(HANDLE) override { return FALSE; }
    BOOL ReadFile(HANDLE, void*, DWORD, DWORD* bytesRead) override {
        *bytesRead = 0;
        return FALSE;
    }
    void GetSystemTime(SYSTEMTIME* time) override { *time = SYSTEMTIME{}; }
    BOOL CreateDirectoryW(const char16_t*) override { return FALSE; }
    BOOL GetFileAttributesExW(const char16_t*, WIN32_FILE_ATTRIBUTE_DATA*) override { return FALSE; }
    BOOL MoveFileExW(const char16_t*, const char16_t*, DWORD) override { return FALSE; }
    BOOL CreateProcessW(const char16_t*, char16_t*, DWORD, PROCESS_INFORMATION*) override { return FALSE; }
    DWORD WaitForSingleObject(HANDLE, DWORD) override { return WAIT_FAILED; }
    BOOL GetExitCodeProcess(HANDLE, DWORD*) override { return FALSE; }

    DWORD MillisecondsBetweenDiskpartRuns() override { return 0; }
    BOOL MakeNameDurable(const char16_t*) override { return FALSE; }
    BOOL AppendWhole(const char16_t*, const void*, DWORD, DWORD) override { return FALSE; }
    HANDLE HoldDrive(const char*) override { return INVALID_HANDLE_VALUE; }
    std::vector<std::u16string> RollBackInterruptedDiskpart(const char*, HANDLE) override { return {}; }
};

NoDisk noDisk;
NoTool noTool;
// Initialized with an address constant, so it is set before any dynamic initialization runs.
DiskApi* currentDisk = &noDisk;
ToolApi* currentTool = &noTool;

} // namespace

DiskApi& Disk() {
    return *currentDisk;
}
// Keeps only the address, so api must outlive this scope. With A installed and then B, ending B
// restores A and ending A restores noDisk; ending A first would leave A current after B ends.
ScopedDiskApi::ScopedDiskApi(DiskApi& api) : previous_(currentDisk) {
    currentDisk = &api;
}
ScopedDiskApi::~ScopedDiskApi() {
    currentDisk = previous_;
}

ToolApi& Tool() {
    return *currentTool;
}
ScopedToolApi::ScopedToolApi(ToolApi& api) : previous_(currentTool) {
    currentTool = &api;
}
ScopedToolApi::~ScopedToolApi() {
    currentTool = previous_;
}

} // namespace platform
