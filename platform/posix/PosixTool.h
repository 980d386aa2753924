// The reset tool's operations on Linux: real files, real processes, a lock file as the instance
// guard, the question on the terminal or standard input, debug lines on standard error. One class,
// its parts in files of their own: PosixTool.cpp (handles, the lines on the error stream),
// PosixToolStartUp.cpp (start-up, the instance lock, the question, the clock), PosixToolFiles.cpp
// (directories and files), PosixToolProcesses.cpp (the system directory, starting and waiting for
// programs), PosixToolDrives.cpp (the drive hold and the roll back).
//
// Where Windows has no counterpart here:
// - The Windows directory is $DRUMLIN_WINDIR, else "windows" in the tool's private directory; the
//   system directory, where diskpart is looked for, is $DRUMLIN_SYSDIR, else the directory of the
//   running program. The private directory is $XDG_RUNTIME_DIR/drumlin (only while XDG_RUNTIME_DIR
//   is ours with mode 0700), else /run/drumlin for root and /tmp/drumlin-<uid> for others; it is
//   created with mode 0700.
// - Every directory that a file operation reaches into (the Windows directory, its Logs, the run
//   directory) is opened once by TrustedDirectory's rules and kept open for the tool's life; a
//   directory that fails them is refused with one line on the error stream that names it and says
//   why, and every operation in it fails. Files are reached with openat from the directory's
//   descriptor, never through a symbolic link, and a file opened to be read or appended to is
//   checked on its own descriptor (a regular file of one name, ours, that others cannot write)
//   before anything is read or written.
// - Hidden and system stand for "for the owner only": files created with either attribute get mode
//   0600, and SetFileAttributesW with either one clears the group and other permission bits.
//   Read-only is the absence of write permission. Share modes do not exist and are ignored.
// - Files are only ever created anew (O_CREAT | O_EXCL, never through a symbolic link); an existing
//   name is unlinked first, so a hard link or symbolic link planted at the path is replaced, never
//   written through. Paths must be absolute: a relative path is refused, so a failed directory lookup
//   never falls back on the current directory.
// - Of every file it creates the tool keeps a read-only descriptor of the same file. When a program
//   is started as "diskpart /s PATH" on such a file, that descriptor is inherited and named in
//   DRUMLIN_SCRIPT_FD (see ScriptHandDown.h): diskpart carries out the file the tool wrote, or
//   nothing. The tool closes its descriptor once the program has started, or when the file is
//   deleted.
// - A program is started without a shell and without a PATH search, from its absolute path; see
//   SplitCommandLine for the arguments it receives. Its directory is opened by TrustedDirectory's
//   rules, and the program file is checked on its own descriptor (opened without following a link: a
//   regular file, owned by root or the effective user, writable by neither group nor others,
//   executable); a program that fails is refused with one line on the error stream that names it and
//   says why, and is not started. A program killed by a signal reports 128 plus the signal number as
//   its exit code.
// - Debug lines (OutputDebugStringW) are escaped as platform::Printable escapes what reaches a
//   terminal, so that a label from a disk or a capture cannot move the cursor or clear the screen: a
//   call is one line, ended by the line feed the text brings or one of ours.
// - The named mutex is an exclusive flock() on "<name>.lock" in the run directory ($DRUMLIN_RUNDIR,
//   else the private directory). The lock files stay behind: removing one could let two instances lock two
//   files. A lock that cannot be set up (the directory missing and not creatable, not safely ours, the file
//   not a plain file) is reported on the error stream and answered as a mutex another user holds
//   (ERROR_ACCESS_DENIED): the tool then ends as a second instance does, never unguarded.
// - A drive is held (HoldDrive) with an exclusive flock() on the whole drive, the image file or the
//   block device that DRUMLIN_DRIVES (or the machine) gives its number. A program started while
//   drives are held inherits their descriptors, named in DRUMLIN_HELD_DRIVE_FDS (decimal numbers
//   separated by commas); our diskpart acts under such a descriptor's lock instead of waiting for
//   its parent's.
// - This process becomes the reaper of what a started program leaves behind
//   (PR_SET_CHILD_SUBREAPER): waiting for a program lasts until it and every child this process then
//   has have ended. The tool runs one program at a time, so those are the program's own.
#pragma once

#include "platform/posix/TrustedDirectory.h"
#include "platform/posix/UniqueFd.h"
#include "platform/tool_api.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::posix {

// How long HoldDrive waits for another holder to let the drive go before it gives up.
inline constexpr int kDriveLockPatienceSeconds = 3;
// How long AppendWhole waits for another holder of the log's lock (another run of the tool appending
// its lines) before it gives up on those lines.
inline constexpr int kLogLockPatienceMs = 2000;

// The argument vector for a Windows-style command line, which carries no quoting: leading blanks
// are skipped, the first word is argv[0], the second word argv[1], and the whole rest of the line
// after the blanks that follow the second word, spaces and quotes included, is argv[2]. So
// "diskpart /s /srv/my dir/VkScript.txt" gives "diskpart", "/s", "/srv/my dir/VkScript.txt".
std::vector<std::string> SplitCommandLine(std::string_view line);

// The question box's reading of an answer: "y" or "yes" in any letter case, blanks around ignored.
bool IsYes(std::string_view answer);

// Where the question is asked and answered, and where debug lines go.
struct Streams {
    int in = 0;
    int out = 1;
    int err = 2;
};

class PosixTool : public platform::ToolApi {
  public:
    explicit PosixTool(Streams streams = {});
    // Closes the handles still open; processes still running are left to run.
    ~PosixTool() override;
    PosixTool(const PosixTool&) = delete;
    PosixTool& operator=(const PosixTool&) = delete;

    // ---- PosixTool.cpp: handles, and what goes to the error stream ----
    // The text, escaped (platform::Printable) and UTF-8, and a line feed, to the error stream in one
    // write; a line feed at the text's end is that line feed.
    void OutputDebugStringW(const char16_t* text) override;
    DWORD GetLastError() override;
    BOOL CloseHandle(HANDLE handle) override;

    // ---- PosixToolStartUp.cpp: start-up, the instance lock, the question, the clock ----
    BOOL InitCommonControlsEx(DWORD size, DWORD classes) override;
    BOOL BaseInitInstance() override;
    void SetRegistryKey(const char16_t* company) override;
    // Takes the lock; the handle returned while another holder has it carries no lock, and the last
    // error is then ERROR_ALREADY_EXISTS. A lock directory or lock file that is not safely ours gives
    // ERROR_ACCESS_DENIED, as a Windows mutex that another user holds.
    HANDLE CreateMutexW(const char16_t* name) override;
    // There is no window: runs hooks.OnInitDialog and returns -1. The quit message that it posts
    // ends the loop; without one nothing else could ever end it, so it ends all the same.
    std::intptr_t DoModal(platform::DialogHooks& hooks) override;
    // The code of the last quit message posted, 0 when none was.
    int ExitInstance() override;
    HICON LoadAppIcon(int resourceId) override;
    void SetDialogIcon(HICON icon, BOOL bigIcon) override;
    void RemoveDialogMenu() override;
    // On a terminal shows caption and text and reads the answer; otherwise reads one line. IDYES for
    // "y" or "yes", IDNO for anything else, an empty line or the end of the input.
    int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) override;
    HWND DialogWindow() override;
    void Sleep(DWORD milliseconds) override;
    void PostQuitMessage(int exitCode) override;
    // The question is asked on the terminal or standard input, where whoever started the tool is:
    // the window station is there and visible, and the session is 1, the user's, never session 0.
    // The console-session calls are never needed and fail with ERROR_CALL_NOT_IMPLEMENTED.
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
    // CLOCK_MONOTONIC in milliseconds.
    ULONGLONG GetTickCount64() override;
    HRESULT StringFromCLSID(const GUID& guid, char16_t** text) override;
    void CoTaskMemFree(void* memory) override;
    void GetSystemTime(SYSTEMTIME* time) override;

    // ---- PosixToolFiles.cpp: directories and files ----
    BOOL SHGetSpecialFolderPathW(HWND owner, char16_t* path, int csidl, BOOL create) override;
    char16_t* PathAddBackslashW(char16_t* path) override;
    BOOL PathAppendW(char16_t* path, const char16_t* more) override;
    BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) override;
    BOOL DeleteFileW(const char16_t* path) override;
    // CREATE_ALWAYS, CREATE_NEW (O_CREAT | O_EXCL: whatever holds the name, a link included, makes
    // it fail with ERROR_FILE_EXISTS) and OPEN_EXISTING; other dispositions fail with
    // ERROR_INVALID_PARAMETER.
    HANDLE CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) override;
    BOOL FlushFileBuffers(HANDLE file) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) override;
    // mkdirat with mode 0700, in the directory's descriptor.
    BOOL CreateDirectoryW(const char16_t* path) override;
    // lstat: a symbolic link is reported as FILE_ATTRIBUTE_REPARSE_POINT with its own size.
    BOOL GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) override;
    // renameat2 between the directories' descriptors; without MOVEFILE_REPLACE_EXISTING
    // (RENAME_NOREPLACE) an existing new name makes it fail.
    BOOL MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) override;
    // fsync of the directory the path names its file in.
    BOOL MakeNameDurable(const char16_t* path) override;
    // O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode 0600 when made; only a regular
    // file of one name, ours, that others cannot write. Then flock(LOCK_EX | LOCK_NB), tried again
    // for up to kLogLockPatienceMs: a lock held longer fails with ERROR_LOCK_VIOLATION (one line on the
    // error stream says so, once; later appends try once without waiting). A write cut short is
    // truncated away. The reservation is fallocate(FALLOC_FL_KEEP_SIZE) of the bytes and the reserve
    // past the end, made before anything is written; a file system that cannot keep space (no
    // fallocate) is written without it.
    BOOL AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) override;

    // ---- PosixToolProcesses.cpp: the system directory, starting and waiting for programs ----
    UINT GetSystemDirectoryW(char16_t* buffer, UINT size) override;
    // posix_spawn of the absolute applicationName, once its directory and file pass the checks
    // above, with the tool's environment and working directory; only the standard streams, the held
    // drives and (for "diskpart /s PATH" on a file this tool created) that file's descriptor are
    // inherited. A program refused by the checks fails with ERROR_ACCESS_DENIED.
    BOOL CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD creationFlags,
                        PROCESS_INFORMATION* processInformation) override;
    // Until the process and what it left behind (every child this process has) have ended.
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    // STILL_ACTIVE while the process runs; its exit status once it ended, 128 plus the signal number
    // when a signal killed it.
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override;
    // 0: our diskpart holds the drive lock for its whole run, and its work is done when it exits.
    DWORD MillisecondsBetweenDiskpartRuns() override;

    // ---- PosixToolDrives.cpp: the drive hold and the roll back ----
    HANDLE HoldDrive(const char* drivePath) override;
    // journal::RecoverDrive on the drive's file, in the run directory, under heldDrive's lock when it
    // is one of ours.
    std::vector<std::u16string> RollBackInterruptedDiskpart(const char* drivePath, HANDLE heldDrive) override;

  private:
    enum class Kind { File, Mutex, Process, Thread, DriveLock };
    struct Entry {
        Kind kind;
        UniqueFd fd;
        pid_t pid = -1;
        bool ended = false;
        int status = 0;
    };

    // Where a file of an absolute path lies: its directory's descriptor (opened by the rules and
    // kept) and its name there. Nothing, with the last error set, for a relative path, a name that is
    // not a plain one, or a directory that is missing or refused.
    struct Place {
        int dir = -1;
        std::string name;
        std::string path;
    };
    std::optional<Place> PlaceOf(const char16_t* path, const char* what = "the directory");
    // The directory at path, opened by TrustedDirectory's rules (made when create is set) and kept;
    // one that is refused is said once on the error stream, as what (e.g. "the directory").
    const TrustedDirectory* Directory(const std::string& path, bool create, const char* what);
    // The Windows directory (RunDirectory.h's rule), the same way.
    const TrustedDirectory* WindowsDirectory(bool create);
    // The directory kept under the path it was named by; null when none is.
    const TrustedDirectory* Kept(const std::string& path) const;
    // Keeps a directory just opened, or says why it was refused (once; a missing one only when it
    // was to be made, since nothing can have been left in it).
    const TrustedDirectory* KeepOrSay(base::Result<TrustedDirectory, DirectoryRefusal> opened, bool create,
                                      const char* what, const std::string& path);
    // The program at the absolute path, when its directory and its file pass the checks; nothing,
    // with the last error set and the refusal said, otherwise.
    std::optional<std::string> ProgramToStart(const char16_t* applicationName);
    // One line on the error stream, the program's name first.
    void Say(const std::string& text);
    // The same, each text once.
    void SayOnce(const std::string& text);

    HANDLE Add(Entry entry);
    Entry* Find(HANDLE handle, Kind kind);
    BOOL Fail(DWORD error);
    BOOL FailErrno(int error);
    // Reaps the process if it has ended (blocking when wait is set); false when waitpid failed.
    bool Reap(Entry& process, bool wait);
    // Reaps the children this process has (a started program's, handed to it when that program
    // ended), waiting for them when block is set; true once none is left.
    bool DescendantsEnded(bool block);

    Streams streams_;
    DWORD lastError_ = ERROR_SUCCESS;
    std::uintptr_t nextHandle_ = 0x100;
    std::map<HANDLE, Entry> handles_;
    bool inModal_ = false;
    bool quitPosted_ = false;
    bool reapsDescendants_ = false; // this process is the reaper of its programs' orphans
    int quitCode_ = 0;
    std::map<std::string, TrustedDirectory> directories_; // by the path each was named by
    std::map<std::string, UniqueFd> created_;             // a read-only descriptor of each file made
    std::set<std::string> said_;
    bool logLockFailed_ = false; // a log lock was not had in time: later appends do not wait
};

} // namespace platform::posix
