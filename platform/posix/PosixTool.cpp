#include "platform/posix/PosixTool.h"

#include "platform/posix/DrivePaths.h"
#include "platform/posix/RunDirectory.h"
#include "platform/posix/ScriptHandDown.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/errors.h"
#include "platform/posix/journal/DriveLock.h"
#include "platform/posix/journal/Journal.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errno.h>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::posix {

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr DWORD kOwnerOnly = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A path from the wide text the tool passes; nothing when it is missing or cannot be said in UTF-8
// without change.
std::optional<std::string> NativePath(const char16_t* path) {
    if (!path) {
        return std::nullopt;
    }
    std::u16string_view wide(path, platform::BoundedLength(path, 4096));
    std::string narrow = platform::ToUtf8(wide);
    if (platform::FromUtf8(narrow) != wide) {
        return std::nullopt;
    }
    return narrow;
}

// A directory as the wide text the tool works with; nothing when it is not valid UTF-8, since a
// replaced character would name another directory.
std::optional<std::u16string> WidePath(const std::string& path) {
    std::u16string wide = platform::FromUtf8(path);
    if (platform::ToUtf8(wide) != path) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> SystemDirectory() {
    if (auto configured = Env("DRUMLIN_SYSDIR")) {
        if ((*configured)[0] != '/') {
            return std::nullopt;
        }
        return WithoutTrailingSlashes(*configured);
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self) {
        return std::nullopt;
    }
    std::string program(self, static_cast<std::size_t>(n));
    std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    return slash == 0 ? std::string("/") : program.substr(0, slash);
}

bool WriteAll(int fd, const char* data, std::size_t size, std::size_t* done) {
    *done = 0;
    while (*done < size) {
        ssize_t n = ::write(fd, data + *done, size - *done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        *done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from fd, read a byte at a time so that nothing after the line is taken from the input.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            return line;
        }
        if (line.size() < 256) {
            line += c;
        }
    }
}

// Copies text into a buffer of kMaxPath; false (buffer untouched) when it does not fit.
bool CopyToPathBuffer(const std::u16string& text, char16_t* buffer) {
    if (text.size() >= kMaxPath) {
        return false;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return true;
}

// The file or device that DRUMLIN_DRIVES names for a Windows drive path (\\.\PhysicalDrive0);
// none for another path or a drive it does not name.
std::optional<std::string> DriveFileOf(const char* drivePath) {
    const std::optional<std::int32_t> number =
        PhysicalDriveNumber(platform::FromUtf8(drivePath ? drivePath : ""));
    const std::vector<std::string> drives = DrivePaths();
    if (!number || static_cast<std::size_t>(*number) >= drives.size() || drives[*number].empty()) {
        return std::nullopt;
    }
    return drives[*number];
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) {
            ++i;
        }
        if (i == start) {
            return args;
        }
        args.emplace_back(line.substr(start, i - start));
    }
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    if (i < line.size()) {
        args.emplace_back(line.substr(i));
    }
    return args;
}

bool IsYes(std::string_view answer) {
    while (!answer.empty() && (IsBlank(answer.front()) || answer.front() == '\r')) {
        answer.remove_prefix(1);
    }
    while (!answer.empty() && (IsBlank(answer.back()) || answer.back() == '\r')) {
        answer.remove_suffix(1);
    }
    return platform::EqualsIgnoringAsciiCase(answer, "y") || platform::EqualsIgnoringAsciiCase(answer, "yes");
}

PosixTool::PosixTool(Streams streams) : streams_(streams) {}

PosixTool::~PosixTool() = default;

HANDLE PosixTool::Add(Entry entry) {
    nextHandle_ += 4;
    HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
    handles_.emplace(h, std::move(entry));
    return h;
}

PosixTool::Entry* PosixTool::Find(HANDLE handle, Kind kind) {
    auto it = handles_.find(handle);
    return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

BOOL PosixTool::Fail(DWORD error) {
    lastError_ = error;
    return FALSE;
}

BOOL PosixTool::FailErrno(int error) {
    // Files are only written here: an I/O error, a full disk or quota is a failed write.
    bool writeFault = error == EIO || error == ENOSPC || error == EDQUOT;
    return Fail(Win32Error(error, writeFault ? ERROR_WRITE_FAULT : ERROR_INVALID_FUNCTION));
}

bool PosixTool::Reap(Entry& process, bool wait) {
    while (!process.ended) {
        int status = 0;
        pid_t r = ::waitpid(process.pid, &status, wait ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            return true; // still running
        }
        process.ended = true;
        process.status = status;
    }
    return true;
}

void PosixTool::SayOnce(const std::string& text) {
    if (!said_.insert(text).second) {
        return;
    }
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    std::size_t done = 0;
    WriteAll(streams_.err, line.data(), line.size(), &done);
}

const TrustedDirectory* PosixTool::Keep(TrustedDirectory directory) {
    const std::string path = directory.Path();
    return &directories_.insert_or_assign(path, std::move(directory)).first->second;
}

const TrustedDirectory* PosixTool::Directory(const std::string& path, bool create, const char* what) {
    if (auto it = directories_.find(path); it != directories_.end()) {
        return &it->second;
    }
    DirectoryRefusal refusal;
    std::optional<TrustedDirectory> directory = TrustedDirectory::Open(path, create, &refusal);
    if (!directory) {
        // A directory that is not there holds nothing to refuse; one that is there and fails the
        // rules is said, once.
        if (!refusal.missing || create) {
            SayOnce(std::string(what) + " " + path + " cannot be used (" + refusal.why + ").");
        }
        return nullptr;
    }
    return Keep(std::move(*directory));
}

std::optional<std::string> PosixTool::WindowsDirectory(bool create) {
    if (auto configured = Env("DRUMLIN_WINDIR")) {
        const std::string path = WithoutTrailingSlashes(*configured);
        return Directory(path, create, "the Windows directory") ? std::optional(path) : std::nullopt;
    }
    const std::string path = ToolDirectoryPath() + "/windows";
    if (directories_.count(path) != 0) {
        return path;
    }
    DirectoryRefusal refusal;
    std::optional<TrustedDirectory> base = ToolDirectory(create, &refusal);
    std::optional<TrustedDirectory> directory;
    if (base) {
        directory = base->OpenChild("windows", create, &refusal);
    }
    if (!directory) {
        if (!refusal.missing || create) {
            SayOnce("the Windows directory " + path + " cannot be used (" + refusal.why + ").");
        }
        return std::nullopt;
    }
    Keep(std::move(*base));
    return Keep(std::move(*directory))->Path();
}

std::optional<PosixTool::Place> PosixTool::PlaceOf(const char16_t* path) {
    const std::optional<std::string> name = NativePath(path);
    if (!name || name->empty() || (*name)[0] != '/') {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    const std::size_t slash = name->rfind('/');
    Place place;
    place.path = *name;
    place.name = name->substr(slash + 1);
    const std::string directory =
        WithoutTrailingSlashes(slash == 0 ? std::string("/") : name->substr(0, slash));
    if (place.name.empty() || place.name == "." || place.name == "..") {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    const TrustedDirectory* dir = Directory(directory, false, "the directory");
    if (dir == nullptr) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    place.dir = dir->Fd();
    return place;
}

void PosixTool::OutputDebugStringW(const char16_t* text) {
    std::string line = text ? platform::ToUtf8(text) : std::string();
    line += '\n';
    std::size_t done = 0;
    WriteAll(streams_.err, line.data(), line.size(), &done);
}

BOOL PosixTool::InitCommonControlsEx(DWORD, DWORD) {
    return TRUE;
}
BOOL PosixTool::BaseInitInstance() {
    return TRUE;
}
void PosixTool::SetRegistryKey(const char16_t*) {}

HANDLE PosixTool::CreateMutexW(const char16_t* name) {
    if (!name) {
        lastError_ = ERROR_SUCCESS;
        return Add({Kind::Mutex, UniqueFd()});
    }
    auto narrow = NativePath(name);
    if (!narrow || narrow->empty() || narrow->find('/') != std::string::npos) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A guard that cannot be set up guards nothing: the run ends as if another instance held it,
    // and says why, rather than going on unguarded.
    const std::optional<std::string> configured = Env("DRUMLIN_RUNDIR");
    const std::string directory = configured ? WithoutTrailingSlashes(*configured) : ToolDirectoryPath();
    auto refuse = [&](const std::string& why) -> HANDLE {
        std::string line = std::string(program_invocation_short_name) +
                           ": the instance lock cannot be set up in " + directory + " (" + why +
                           "), so this run ends here.\n";
        std::size_t done = 0;
        WriteAll(streams_.err, line.data(), line.size(), &done);
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    };
    const TrustedDirectory* dir = nullptr;
    if (auto it = directories_.find(directory); it != directories_.end()) {
        dir = &it->second;
    } else {
        DirectoryRefusal refusal;
        std::optional<TrustedDirectory> opened = RunDirectory(true, &refusal);
        if (!opened) {
            return refuse(refusal.why);
        }
        dir = Keep(std::move(*opened));
    }
    std::string file = *narrow + ".lock";
    UniqueFd fd(
        ::openat(dir->Fd(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        return refuse(file + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(file + " is not a plain file");
    }
    int locked = 0;
    do {
        locked = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            lastError_ = ERROR_ALREADY_EXISTS;
            return Add({Kind::Mutex, std::move(fd)});
        }
        return refuse(file + ": " + std::strerror(errno));
    }
    lastError_ = ERROR_SUCCESS;
    return Add({Kind::Mutex, std::move(fd)});
}

DWORD PosixTool::GetLastError() {
    return lastError_;
}

BOOL PosixTool::CloseHandle(HANDLE handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Entry entry = std::move(it->second);
    handles_.erase(it);
    if (entry.kind == Kind::Process) {
        Reap(entry, false); // an ended child leaves no zombie behind
    }
    if (entry.fd.Close() != 0 && errno != EINTR) {
        return FailErrno(errno);
    }
    return TRUE;
}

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
    if (::isatty(streams_.in)) {
        std::string prompt = platform::ToUtf8(caption ? caption : u"") + "\n" +
                             platform::ToUtf8(text ? text : u"") + "\n[y/N] ";
        std::size_t done = 0;
        WriteAll(streams_.out, prompt.data(), prompt.size(), &done);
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
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void PosixTool::PostQuitMessage(int exitCode) {
    quitPosted_ = true;
    quitCode_ = exitCode;
}

HRESULT PosixTool::StringFromCLSID(const GUID& guid, char16_t** text) {
    *text = platform::MallocCopy(platform::GuidToBracedText(guid));
    return *text != nullptr ? 0 : kOutOfMemory;
}

void PosixTool::CoTaskMemFree(void* memory) {
    std::free(memory);
}

BOOL PosixTool::SHGetSpecialFolderPathW(HWND, char16_t* path, int csidl, BOOL create) {
    if (csidl != CSIDL_WINDOWS) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto directory = WindowsDirectory(create != FALSE);
    if (!directory) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    auto wide = WidePath(*directory);
    if (!wide || !CopyToPathBuffer(*wide, path)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

char16_t* PosixTool::PathAddBackslashW(char16_t* path) {
    return platform::AddPathSeparator(path, kMaxPath, u'/');
}

BOOL PosixTool::PathAppendW(char16_t* path, const char16_t* more) {
    std::optional<std::u16string> joined =
        more ? platform::JoinPath(path, kMaxPath, more, u'/') : std::nullopt;
    if (!joined) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return CopyToPathBuffer(*joined, path) ? TRUE : Fail(ERROR_INSUFFICIENT_BUFFER);
}

UINT PosixTool::GetSystemDirectoryW(char16_t* buffer, UINT size) {
    auto directory = SystemDirectory();
    auto wide = directory ? WidePath(*directory) : std::nullopt;
    if (!wide) {
        Fail(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (size <= wide->size()) {
        return static_cast<UINT>(wide->size() + 1);
    }
    std::copy(wide->begin(), wide->end(), buffer);
    buffer[wide->size()] = 0;
    return static_cast<UINT>(wide->size());
}

BOOL PosixTool::SetFileAttributesW(const char16_t* path, DWORD attributes) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    // O_PATH without following: the change lands on the file found here and on nothing a link
    // points to.
    UniqueFd fd(::openat(place->dir, place->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return FailErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // Only a plain file of one name: a hard link would carry the change into another file.
        return Fail(ERROR_ACCESS_DENIED);
    }
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        mode &= static_cast<mode_t>(~0222);
    } else {
        mode |= S_IWUSR;
    }
    if (attributes & kOwnerOnly) {
        mode &= static_cast<mode_t>(~077);
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    return ::chmod(self.c_str(), mode) == 0 ? TRUE : FailErrno(errno);
}

BOOL PosixTool::DeleteFileW(const char16_t* path) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    if (::unlinkat(place->dir, place->name.c_str(), 0) != 0) {
        return FailErrno(errno);
    }
    created_.erase(place->path);
    return TRUE;
}

HANDLE PosixTool::CreateFileW(const char16_t* path, DWORD desiredAccess, DWORD, DWORD creationDisposition,
                              DWORD flagsAndAttributes) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return INVALID_HANDLE_VALUE;
    }
    const int dir = place->dir;
    const char* name = place->name.c_str();
    int flags = O_CLOEXEC | O_NOFOLLOW;
    bool wantRead = desiredAccess & GENERIC_READ;
    bool wantWrite = desiredAccess & GENERIC_WRITE;
    flags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) {
        flags |= O_DSYNC;
    }
    mode_t mode = 0666;
    if (flagsAndAttributes & kOwnerOnly) {
        mode &= 0600;
    }
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= static_cast<mode_t>(~0222);
    }

    UniqueFd fd;
    if (creationDisposition == CREATE_ALWAYS) {
        // Always a new file: whatever holds the name (a file, a hard link, a symbolic link) is
        // unlinked, never opened. A name that reappears between unlink and create is tried again.
        for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
            fd.Reset(::openat(dir, name, flags | O_CREAT | O_EXCL, mode));
            if (!fd && (errno != EEXIST || (::unlinkat(dir, name, 0) != 0 && errno != ENOENT))) {
                break;
            }
        }
        if (!fd) {
            FailErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
    } else if (creationDisposition == CREATE_NEW) {
        // O_EXCL with O_CREAT never follows a link: a link of that name, even a dangling one,
        // makes the creation fail.
        fd.Reset(::openat(dir, name, flags | O_CREAT | O_EXCL, mode));
        if (!fd) {
            if (errno == EEXIST) {
                Fail(ERROR_FILE_EXISTS);
            } else {
                FailErrno(errno);
            }
            return INVALID_HANDLE_VALUE;
        }
    } else if (creationDisposition == OPEN_EXISTING) {
        // Non-blocking, so that a FIFO at the name cannot hold the tool; the checks refuse it.
        fd.Reset(::openat(dir, name, flags | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            FailErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        if (!UntrustedFile(fd.Get()).empty()) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        const int status = ::fcntl(fd.Get(), F_GETFL);
        ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK);
    } else {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING) {
        // The file as made here, for a program it is handed to: whatever later happens to the name,
        // this descriptor stays this file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (reader) {
            created_.insert_or_assign(place->path, std::move(reader));
        } else {
            created_.erase(place->path);
        }
    }
    lastError_ = ERROR_SUCCESS;
    return Add({Kind::File, std::move(fd)});
}

BOOL PosixTool::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    if (bytesWritten) {
        *bytesWritten = 0;
    }
    Entry* entry = Find(file, Kind::File);
    if (!entry) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::size_t done = 0;
    bool ok = WriteAll(entry->fd.Get(), static_cast<const char*>(buffer), bytesToWrite, &done);
    int error = errno;
    if (bytesWritten) {
        *bytesWritten = static_cast<DWORD>(done);
    }
    return ok ? TRUE : FailErrno(error);
}

BOOL PosixTool::FlushFileBuffers(HANDLE file) {
    Entry* entry = Find(file, Kind::File);
    if (!entry) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return ::fsync(entry->fd.Get()) == 0 ? TRUE : FailErrno(errno);
}

BOOL PosixTool::CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD,
                               PROCESS_INFORMATION* processInformation) {
    auto program = NativePath(applicationName);
    if (!program || program->empty() || (*program)[0] != '/') {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    std::vector<std::string> args;
    if (commandLine) {
        args = SplitCommandLine(platform::ToUtf8(commandLine));
    }
    if (args.empty()) {
        args.push_back(*program);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // diskpart is handed the script this tool wrote as the open file itself, so that it carries out
    // those bytes or nothing, whatever has become of the name meanwhile.
    auto script = created_.end();
    if (args.size() == 3 && args[0] == "diskpart" && platform::EqualsIgnoringAsciiCase(args[1], "/s")) {
        script = created_.find(args[2]);
    }

    // The drives this process holds go down to the program, which then acts under the hold instead
    // of waiting for it; it learns which descriptors they are from the environment. Whatever an outer
    // caller said there is not passed on: only what this process holds.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    std::string held;
    for (const auto& [handle, entry] : handles_) {
        if (entry.kind == Kind::DriveLock) {
            // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
            ::posix_spawn_file_actions_adddup2(&actions, entry.fd.Get(), entry.fd.Get());
            held += (held.empty() ? "" : ",") + std::to_string(entry.fd.Get());
        }
    }
    const std::string heldVariable = std::string(journal::kHeldDriveFdsVariable) + "=";
    const std::string scriptVariable = std::string(kScriptFdVariable) + "=";
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with(heldVariable) && !entry.starts_with(scriptVariable)) {
            environment.emplace_back(*e);
        }
    }
    if (!held.empty()) {
        environment.push_back(heldVariable + held);
    }
    if (script != created_.end()) {
        const int fd = script->second.Get();
        ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
        environment.push_back(scriptVariable + std::to_string(fd));
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // What the program leaves running when it ends is handed to this process, so that the wait can
    // last until everything it started has ended. (The program stays in this process group: in a
    // group of its own it would be stopped for writing to the terminal when tostop is set, and Ctrl-C
    // would no longer reach it.)
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    reapsDescendants_ = subreaper;

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return FailErrno(error);
    }
    if (script != created_.end()) {
        created_.erase(script); // the program has its own copy now
    }
    *processInformation = PROCESS_INFORMATION{};
    processInformation->hProcess = Add({Kind::Process, UniqueFd(), pid});
    processInformation->hThread = Add({Kind::Thread, UniqueFd()});
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    lastError_ = ERROR_SUCCESS;
    return TRUE;
}

DWORD PosixTool::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Entry* process = Find(handle, Kind::Process);
    if (!process) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (milliseconds == INFINITE) {
        if (!Reap(*process, true)) {
            FailErrno(errno);
            return WAIT_FAILED;
        }
    }
    for (;;) {
        if (!Reap(*process, false)) {
            FailErrno(errno);
            return WAIT_FAILED;
        }
        if (process->ended && DescendantsEnded(milliseconds == INFINITE)) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return WAIT_TIMEOUT;
            }
        }
        Sleep(10);
    }
}

bool PosixTool::DescendantsEnded(bool block) {
    if (!reapsDescendants_) {
        return true; // what the program left behind went to another reaper: nothing to wait for
    }
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return true; // no child left
        }
        if (r == 0) {
            return false;
        }
        // A program started here that ended meanwhile keeps its status for its own handle.
        for (auto& [h, entry] : handles_) {
            if (entry.kind == Kind::Process && entry.pid == r && !entry.ended) {
                entry.ended = true;
                entry.status = status;
            }
        }
    }
}

BOOL PosixTool::GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
    Entry* process = Find(handle, Kind::Process);
    if (!process) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!Reap(*process, false)) {
        return FailErrno(errno);
    }
    if (!process->ended) {
        *exitCode = STILL_ACTIVE;
    } else if (WIFSIGNALED(process->status)) {
        *exitCode = 128u + static_cast<DWORD>(WTERMSIG(process->status));
    } else {
        *exitCode = static_cast<DWORD>(WEXITSTATUS(process->status));
    }
    return TRUE;
}

void PosixTool::GetSystemTime(SYSTEMTIME* time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    time->wSecond = static_cast<WORD>(utc.tm_sec > 59 ? 59 : utc.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

BOOL PosixTool::CreateDirectoryW(const char16_t* path) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    return ::mkdirat(place->dir, place->name.c_str(), 0700) == 0 ? TRUE : FailErrno(errno);
}

BOOL PosixTool::GetFileAttributesExW(const char16_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    struct stat st {};
    if (::fstatat(place->dir, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return FailErrno(errno);
    }
    *data = WIN32_FILE_ATTRIBUTE_DATA{};
    if (S_ISLNK(st.st_mode)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (S_ISDIR(st.st_mode)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        data->dwFileAttributes = (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL PosixTool::MoveFileExW(const char16_t* existingName, const char16_t* newName, DWORD flags) {
    const std::optional<Place> from = PlaceOf(existingName);
    const std::optional<Place> to = from ? PlaceOf(newName) : std::nullopt;
    if (!from || !to) {
        return FALSE;
    }
    const unsigned int noReplace = (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    if (::renameat2(from->dir, from->name.c_str(), to->dir, to->name.c_str(), noReplace) != 0) {
        return errno == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(errno);
    }
    return TRUE;
}

BOOL PosixTool::AppendFileW(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) {
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    // Non-blocking, so that a FIFO planted at the name cannot hold the tool; the checks refuse it.
    UniqueFd fd(::openat(place->dir, place->name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                         0600));
    if (!fd) {
        return FailErrno(errno);
    }
    if (!UntrustedFile(fd.Get()).empty()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // Runs of the tool with run directories of their own share the Windows directory's log: the
    // end found here must stay the end until the bytes are there, or cut back. Another run holds the
    // lock for the moment of its append; a lock held longer is not waited for: these lines are lost
    // to the log, never the run.
    switch (journal::LockExclusive(fd.Get(), logLockFailed_ ? 0 : kLogLockPatienceMs)) {
    case journal::LockResult::kLocked:
        break;
    case journal::LockResult::kBusy:
        logLockFailed_ = true;
        SayOnce("the log " + place->path +
                " is locked by another program: this run's lines are written to it only once it lets go.");
        return Fail(ERROR_LOCK_VIOLATION);
    case journal::LockResult::kFailed:
        return FailErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return FailErrno(errno);
    }
    if (reserveBytes != 0) {
        // The space for these bytes and those to come, kept without changing the size; a file system
        // that cannot keep space is written without it.
        int kept = 0;
        do {
            kept = ::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, st.st_size,
                               static_cast<off_t>(size) + static_cast<off_t>(reserveBytes));
        } while (kept != 0 && errno == EINTR);
        if (kept != 0 && (errno == ENOSPC || errno == EDQUOT)) {
            return Fail(ERROR_DISK_FULL);
        }
    }
    std::size_t done = 0;
    const bool ok = WriteAll(fd.Get(), static_cast<const char*>(bytes), size, &done);
    const int error = errno;
    if (!ok && done != 0) {
        // A full disk took part of it: the file goes back to where it ended, never cut mid-way.
        while (::ftruncate(fd.Get(), st.st_size) != 0 && errno == EINTR) {
        }
    }
    fd.Reset();
    return ok ? TRUE : FailErrno(error);
}

void PosixTool::RollBackInterruptedChange(const char* drivePath, HANDLE heldDrive,
                                          std::vector<std::u16string>& lines) {
    const std::optional<std::string> drive = DriveFileOf(drivePath);
    if (!drive) {
        return;
    }
    // No run directory: no run of diskpart could have left a journal in it.
    const std::optional<std::string> configured = Env("DRUMLIN_RUNDIR");
    const TrustedDirectory* runDir = Directory(
        configured ? WithoutTrailingSlashes(*configured) : ToolDirectoryPath(), false, "the run directory");
    if (runDir == nullptr) {
        return;
    }
    const Entry* held = heldDrive != nullptr ? Find(heldDrive, Kind::DriveLock) : nullptr;
    for (const std::string& line : journal::RecoverDrive(*drive, *runDir, held ? held->fd.Get() : -1)) {
        lines.push_back(platform::FromUtf8(line));
    }
}

HANDLE PosixTool::LockDrive(const char* drivePath) {
    const std::optional<std::string> drive = DriveFileOf(drivePath);
    if (!drive) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool notADrive = false;
    UniqueFd fd = journal::OpenToLock(*drive, &notADrive);
    if (notADrive) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!fd) {
        FailErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // A hold that outlasts the patience is another program's, not udev's passing one.
    switch (journal::LockExclusive(fd.Get(), kDriveLockPatienceSeconds * 1000)) {
    case journal::LockResult::kLocked:
        break;
    case journal::LockResult::kBusy:
        Fail(ERROR_LOCK_VIOLATION);
        return INVALID_HANDLE_VALUE;
    case journal::LockResult::kFailed:
        FailErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    lastError_ = ERROR_SUCCESS;
    return Add({Kind::DriveLock, std::move(fd)});
}

// Who can see the question, and the clock. Added apart from the file operations above.

namespace {
// The window station's pseudo handle: there is one, the terminal's, and it is never closed.
HWINSTA const kTerminalStation = reinterpret_cast<HWINSTA>(static_cast<std::uintptr_t>(0x5A7));
} // namespace

HWINSTA PosixTool::GetProcessWindowStation() {
    return kTerminalStation;
}

BOOL PosixTool::GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length,
                                          DWORD* lengthNeeded) {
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
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

DWORD PosixTool::DiskpartPauseBetweenRuns() {
    return 0;
}

BOOL PosixTool::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    if (bytesRead) {
        *bytesRead = 0;
    }
    Entry* entry = Find(file, Kind::File);
    if (!entry) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    for (;;) {
        const ssize_t n = ::read(entry->fd.Get(), buffer, bytesToRead);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return FailErrno(errno);
        }
        if (bytesRead) {
            *bytesRead = static_cast<DWORD>(n);
        }
        return TRUE;
    }
}

BOOL PosixTool::FlushDirectoryOf(const char16_t* path) {
    auto name = NativePath(path);
    if (!name || name->empty() || (*name)[0] != '/') {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    const std::size_t slash = name->rfind('/');
    const std::string directory = slash == 0 ? std::string("/") : name->substr(0, slash);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return FailErrno(errno);
    }
    return ::fsync(fd.Get()) == 0 ? TRUE : FailErrno(errno);
}

} // namespace platform::posix
