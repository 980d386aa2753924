// PosixTool's directories and files: every directory opened once by TrustedDirectory's rules and
// kept, every file reached from its directory's descriptor and checked on its own.
#include "platform/posix/PosixTool.h"

#include "platform/posix/DriveLock.h"
#include "platform/posix/Io.h"
#include "platform/posix/PosixToolParts.h"
#include "platform/posix/RunDirectory.h"
#include "platform/text.h"

#include <cerrno>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

namespace {

constexpr DWORD kOwnerOnly = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

} // namespace

const TrustedDirectory* PosixTool::Kept(const std::string& path) const {
    const auto it = directories_.find(path);
    return it != directories_.end() ? &it->second : nullptr;
}

const TrustedDirectory* PosixTool::KeepOrSay(base::Result<TrustedDirectory, DirectoryRefusal> opened,
                                             bool create, const char* what, const std::string& path) {
    if (!opened) {
        // A directory that is not there holds nothing to refuse; one that is there and fails the
        // rules is said, once.
        if (!opened.Reason().missing || create) {
            SayOnce(std::string(what) + " " + path + " cannot be used (" + opened.Message() + ").");
        }
        return nullptr;
    }
    const std::string named = opened->Path();
    return &directories_.insert_or_assign(named, std::move(*opened)).first->second;
}

const TrustedDirectory* PosixTool::Directory(const std::string& path, bool create, const char* what) {
    if (const TrustedDirectory* kept = Kept(path)) {
        return kept;
    }
    return KeepOrSay(TrustedDirectory::Open(path, create), create, what, path);
}

const TrustedDirectory* PosixTool::WindowsDirectory(bool create) {
    const std::string path = WindowsDirectoryPath();
    if (const TrustedDirectory* kept = Kept(path)) {
        return kept;
    }
    return KeepOrSay(platform::posix::WindowsDirectory(create), create, "the Windows directory", path);
}

std::optional<PosixTool::Place> PosixTool::PlaceOf(const char16_t* path, const char* what) {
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
    const TrustedDirectory* dir = Directory(directory, false, what);
    if (dir == nullptr) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    place.dir = dir->Fd();
    return place;
}

BOOL PosixTool::SHGetSpecialFolderPathW(HWND, char16_t* path, int csidl, BOOL create) {
    if (csidl != CSIDL_WINDOWS) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const TrustedDirectory* directory = WindowsDirectory(create != FALSE);
    if (directory == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    auto wide = WidePath(directory->Path());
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
        if (!CheckOwnFile(fd.Get())) {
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
    const base::Result<void, IoError> written = WriteAll(entry->fd.Get(), buffer, bytesToWrite);
    if (bytesWritten) {
        *bytesWritten = written ? bytesToWrite : static_cast<DWORD>(written.Reason().done);
    }
    return written ? TRUE : FailErrno(written.Reason().error);
}

BOOL PosixTool::FlushFileBuffers(HANDLE file) {
    Entry* entry = Find(file, Kind::File);
    if (!entry) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return ::fsync(entry->fd.Get()) == 0 ? TRUE : FailErrno(errno);
}

BOOL PosixTool::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    if (bytesRead) {
        *bytesRead = 0;
    }
    Entry* entry = Find(file, Kind::File);
    if (!entry) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // One read, as ReadFile on Windows makes: fewer bytes than asked are not the end of the file.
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

BOOL PosixTool::MakeNameDurable(const char16_t* path) {
    // The directory the name was made in, as it was opened and checked: never its name again.
    const std::optional<Place> place = PlaceOf(path);
    if (!place) {
        return FALSE;
    }
    return ::fsync(place->dir) == 0 ? TRUE : FailErrno(errno);
}

BOOL PosixTool::AppendWhole(const char16_t* path, const void* bytes, DWORD size, DWORD reserveBytes) {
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
    if (!CheckOwnFile(fd.Get())) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // Runs of the tool with run directories of their own share the Windows directory's log: the
    // end found here must stay the end until the bytes are there, or cut back. Another run holds the
    // lock for the moment of its append; a lock held longer is not waited for: these lines are lost
    // to the log, never the run.
    if (const base::Result<void, LockFailure> locked =
            LockExclusive(fd.Get(), logLockFailed_ ? 0 : kLogLockPatienceMs);
        !locked) {
        if (locked.Reason().problem != LockProblem::kBusy) {
            return FailErrno(locked.Reason().error);
        }
        logLockFailed_ = true;
        SayOnce("the log " + place->path +
                " is locked by another program: this run's lines are written to it only once it lets go.");
        return Fail(ERROR_LOCK_VIOLATION);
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
    const base::Result<void, IoError> written = WriteAll(fd.Get(), bytes, size);
    if (!written && written.Reason().done != 0) {
        // A full disk took part of it: the file goes back to where it ended, never cut mid-way.
        while (::ftruncate(fd.Get(), st.st_size) != 0 && errno == EINTR) {
        }
    }
    fd.Reset();
    return written ? TRUE : FailErrno(written.Reason().error);
}

} // namespace platform::posix
