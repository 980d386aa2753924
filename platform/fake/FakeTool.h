// The reset tool's system in memory, for tests: a file system of path -> bytes and attributes,
// processes that end with a chosen exit code, the start-up calls (mutex, question box, modal host,
// quit), and every failure injectable, by name or as "the Nth call fails". It answers as Windows
// does (FALSE plus a last error, INVALID_HANDLE_VALUE) and records every call in order, so tests can
// check the sequence, the arguments and that every handle was closed exactly once.
#pragma once

#include "platform/tool_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct File {
    std::string bytes;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
};

struct FileOpen {
    std::u16string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};

struct ProcessRun {
    std::u16string applicationName;
    std::u16string commandLine;
    DWORD flags = 0;
    // The file system as the program found it when it started.
    std::map<std::u16string, File> files;
    // The drives the tool held (HoldDrive) when it started the program.
    std::vector<std::string> heldDrives;
};

struct MessageBoxCall {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
};

// One WTSSendMessageW, with the lengths in bytes as given.
struct SessionMessage {
    HANDLE server = nullptr;
    DWORD session = 0;
    std::u16string title; // the first titleLength bytes of the title
    DWORD titleLength = 0;
    std::u16string message; // the first messageLength bytes of the message
    DWORD messageLength = 0;
    DWORD style = 0;
    DWORD timeout = 0;
    BOOL wait = FALSE;
};

// The error every injected failure reports through GetLastError.
constexpr DWORD kInjectedError = ERROR_NOT_ENOUGH_MEMORY;

class FakeTool : public platform::ToolApi {
  public:
    FakeTool();
    ~FakeTool() override;

    // The machine. Paths are compared as given (no case folding, no normalisation).
    std::u16string windowsDirectory = u"C:\\Windows";          // empty: SHGetSpecialFolderPathW fails
    std::u16string systemDirectory = u"C:\\Windows\\system32"; // empty: GetSystemDirectoryW fails
    std::map<std::u16string, File> files;

    // Directories made by CreateDirectoryW. Files carrying FILE_ATTRIBUTE_REPARSE_POINT stand for
    // symbolic links: AppendWhole refuses them, CREATE_NEW finds them taken.
    std::set<std::u16string> directories;

    // Injected failures by name.
    bool createFileFails = false;
    bool writeFails = false;
    std::optional<DWORD> writeLimit; // WriteFile succeeds but writes at most this many bytes
    bool flushFails = false;
    bool deleteFails = false;
    bool createProcessFails = false;
    DWORD waitResult = WAIT_OBJECT_0;
    bool exitCodeFails = false;
    DWORD exitCode = 0;
    // CreateMutexW: the last error it leaves, and whether it returns a handle.
    DWORD mutexError = ERROR_SUCCESS;
    bool mutexReturnsHandle = true;
    int messageBoxAnswer = IDNO;
    // What a started program does: called when CreateProcessW starts one (after the run is
    // recorded), its result is that process's exit code. Unset: the process ends with exitCode.
    std::function<DWORD(const ProcessRun&)> program;
    // The time GetSystemTime reports (UTC).
    SYSTEMTIME systemTime = {2026, 12, 3, 16, 6, 30, 5, 0};
    bool createDirectoryFails = false;
    bool appendFails = false;
    // Bytes left on the file system of the appended files: an append that does not fit (or whose
    // reservation does not) fails with ERROR_DISK_FULL and leaves the file as it was; reserved bytes
    // are taken from it at once and used up by the appends that follow. Unset: no limit.
    std::optional<std::size_t> appendSpace;
    // HoldDrive fails with this error when it is set (ERROR_LOCK_VIOLATION: another process holds it).
    DWORD holdDriveError = ERROR_SUCCESS;
    // What RollBackInterruptedDiskpart answers: the lines of the journals it rolled back. Called before
    // each answer when set, so a test can roll back its own machine.
    std::vector<std::u16string> rollBackLines;
    std::function<void(const std::string& drivePath, bool held)> onRollBack;
    // Each roll back asked: the drive and whether the tool held it.
    std::vector<std::pair<std::string, bool>> rollBacks;
    // Called while the question waits for its answer: the machine may change meanwhile.
    std::function<void()> whileAsking;
    bool moveFails = false;
    HRESULT stringFromClsidResult = 0; // a negative value: the conversion fails with it

    // Who can see the question: this process's window station and session, the console's session
    // and its user. As on a user's own desktop unless a test says otherwise.
    bool windowStationVisible = true;
    bool windowStationQueryFails = false; // GetUserObjectInformationW fails
    DWORD processId = 4242;
    DWORD sessionId = 1;
    bool sessionQueryFails = false; // ProcessIdToSessionId fails
    DWORD consoleSession = 1;       // 0xFFFFFFFF: no session is attached to the console
    std::u16string consoleUser = u"user";
    WTS_CONNECTSTATE_CLASS consoleState = WTSActive;
    bool sessionInformationFails = false; // WTSQuerySessionInformationW fails
    // What WTSSendMessageW answers: the button (IDTIMEOUT when the time ran out); whileAsking is
    // called while it waits.
    DWORD sessionMessageResponse = IDNO;
    bool sessionMessageFails = false;
    // The monotonic clock: GetTickCount64 answers tickCount, and Sleep moves it on by its time.
    ULONGLONG tickCount = 5000000;
    // What MillisecondsBetweenDiskpartRuns answers: Windows' 15 seconds unless a test says otherwise.
    DWORD diskpartPause = 15000;
    // Called at the start of every call with its name (the clock may move on, say).
    std::function<void(const std::string& call)> onCall;
    bool readFails = false;
    bool durableNameFails = false;

    // Injected failure by position: the call whose 1-based number in `calls` equals failCall fails
    // as Windows would report it (last error kInjectedError). A call that cannot fail runs normally.
    // failedCall names the call that had that number, once it happened.
    int failCall = 0;
    std::string failedCall;

    // What was asked. `calls` holds every ToolApi call by name, in order.
    std::vector<std::string> calls;
    std::vector<std::u16string> debugLines;
    std::vector<FileOpen> opens;
    std::vector<std::u16string> attributeChanges; // paths given to SetFileAttributesW
    std::vector<DWORD> attributeValues;
    std::vector<std::u16string> deletes;
    std::vector<DWORD> writeSizes;           // bytesToWrite of each WriteFile
    std::vector<std::u16string> appendPaths; // the path of each AppendWhole
    std::vector<std::string> heldDrivePaths; // the path of each HoldDrive that held its drive
    std::vector<std::pair<std::u16string, std::u16string>> moves;
    std::vector<ProcessRun> runs;
    std::vector<DWORD> waitTimeouts;
    std::vector<int> folderIds; // csidl of each SHGetSpecialFolderPathW
    std::vector<BOOL> folderCreateFlags;
    std::vector<std::u16string> mutexNames;
    std::vector<MessageBoxCall> messageBoxes;
    std::vector<SessionMessage> sessionMessages;
    std::vector<std::pair<DWORD, WTS_INFO_CLASS>> sessionQueries;
    std::vector<ULONGLONG> tickReadings; // each GetTickCount64 answer
    std::vector<std::u16string> durableNames;
    // WTSQuerySessionInformationW buffers not yet released with WTSFreeMemory.
    std::set<void*> sessionMemory;
    std::vector<DWORD> sleeps;
    std::vector<int> quitCodes;
    std::vector<BOOL> initDialogResults; // what hooks.OnInitDialog returned in each DoModal
    std::vector<int> iconIds;
    std::vector<std::pair<HICON, BOOL>> dialogIcons;
    std::vector<std::u16string> registryKeys;
    std::vector<std::pair<DWORD, DWORD>> commonControls; // (size, classes)
    int menuRemovals = 0;
    // Handles open now, every close counted per handle, and closes of handles never handed out or
    // already closed.
    std::set<HANDLE> openHandles;
    std::map<HANDLE, int> closeCounts;
    int badCloses = 0;
    // StringFromCLSID buffers not yet released with CoTaskMemFree, and releases of unknown buffers.
    std::set<void*> taskMemory;
    int badFrees = 0;

    // The dialog window that DialogWindow() reports while DoModal runs.
    static HWND DialogHandle() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xD1A)); }

    // platform::ToolApi
    void OutputDebugStringW(const char16_t* text) override;
    BOOL InitCommonControlsEx(DWORD size, DWORD classes) override;
    BOOL BaseInitInstance() override;
    void SetRegistryKey(const char16_t* company) override;
    HANDLE CreateMutexW(const char16_t* name) override;
    DWORD GetLastError() override;
    BOOL CloseHandle(HANDLE handle) override;
    std::intptr_t DoModal(platform::DialogHooks& hooks) override;
    int ExitInstance() override;
    HICON LoadAppIcon(int resourceId) override;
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
    // Reads the file's bytes from where the last read ended.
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
    DWORD MillisecondsBetweenDiskpartRuns() override;
    // Records the path; fails when durableNameFails.
    BOOL MakeNameDurable(const char16_t* path) override;
    BOOL AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) override;
    HANDLE HoldDrive(const char* drivePath) override;
    // Records the call (the path and whether the drive was held) and answers with rollBackLines.
    std::vector<std::u16string> RollBackInterruptedDiskpart(const char* drivePath, HANDLE heldDrive) override;

    // The drives held now.
    std::vector<std::string> HeldDrives() const;

  private:
    enum class Kind { File, Process, Thread, Mutex, DriveLock };
    struct Handle {
        Kind kind;
        std::u16string path;  // files
        std::string drive;    // held drives
        DWORD exitCode = 0;   // processes
        std::size_t read = 0; // files: where the next read starts
    };

    // Counts and logs the call; true when it is the one chosen to fail.
    bool Enter(const char* name);
    BOOL Fail(DWORD error);
    HANDLE NewHandle(Kind kind, std::u16string path = {});
    const Handle* Find(HANDLE handle, Kind kind) const;

    DWORD lastError_ = ERROR_SUCCESS;
    std::size_t appendReserved_ = 0; // kept for the appends to come
    std::uintptr_t nextHandle_ = 0x2000;
    std::map<HANDLE, Handle> handles_;
    bool inModal_ = false;
};

} // namespace fake
