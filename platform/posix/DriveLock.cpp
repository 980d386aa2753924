#include "platform/posix/DriveLock.h"

#include "platform/posix/Io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {
namespace {

bool SameDrive(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool HoldsExclusiveFlock(int fd) {
    // The kernel lists under "lock:" the locks that belong to this open file description; reading
    // them changes nothing, where flock() on it would take the lock for whoever shares it.
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    const UniqueFd in(open(info.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return false;
    }
    std::string text;
    char buffer[4096];
    while (text.size() <= (1u << 20)) {
        const base::Result<std::size_t, IoError> got = ReadAll(in.Get(), buffer, sizeof buffer);
        if (!got || *got == 0) {
            break;
        }
        text.append(buffer, *got);
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("lock:") || line.find("->") != std::string_view::npos) {
            continue; // not a lock, or a request still waiting for one
        }
        bool flockLock = false;
        bool write = false;
        std::size_t word = 5;
        while (word < line.size()) {
            while (word < line.size() && (line[word] == ' ' || line[word] == '\t')) {
                ++word;
            }
            std::size_t stop = word;
            while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') {
                ++stop;
            }
            const std::string_view token = line.substr(word, stop - word);
            flockLock = flockLock || token == "FLOCK";
            write = write || token == "WRITE";
            word = stop;
        }
        if (flockLock && write) {
            return true;
        }
    }
    return false;
}

base::Result<UniqueFd, LockFailure> OpenToLock(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        return LockFailure{LockProblem::kFailed, ErrnoText(error), error};
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return LockFailure{LockProblem::kNotADrive, "neither a disk image file nor a block device", 0};
    }
    return fd;
}

base::Result<void, LockFailure> LockExclusive(int fd, int patienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return {};
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EWOULDBLOCK) {
            return LockFailure{LockProblem::kFailed, ErrnoText(error), error};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return LockFailure{LockProblem::kBusy, "another program holds its lock", error};
        }
        usleep(50 * 1000);
    }
}

std::vector<int> TakeHeldDriveFds(const char* value) {
    std::vector<int> fds;
    if (value == nullptr) {
        return fds;
    }
    std::string text(value);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string entry = text.substr(start, comma - start);
        start = comma + 1;
        if (entry.empty() || entry.size() > 9 || entry.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int fd = std::stoi(entry);
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) {
            continue;
        }
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fds.push_back(fd);
    }
    return fds;
}

int HeldFdFor(const std::string& path, const std::vector<int>& held) {
    struct stat drive {};
    if (stat(path.c_str(), &drive) != 0) {
        return -1;
    }
    for (int fd : held) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && SameDrive(st, drive)) {
            return fd;
        }
    }
    return -1;
}

base::Result<DriveLock, LockFailure> DriveLock::Take(const std::string& path, int heldFd) {
    DriveLock lock;
    // A handed-down descriptor counts only while it holds the drive's lock already: locking it here
    // would lock the caller's open file, and the lock would outlast this process.
    if (heldFd >= 0 && HoldsExclusiveFlock(heldFd)) {
        lock.fd_ = heldFd;
        return lock;
    }
    base::Result<UniqueFd, LockFailure> own = OpenToLock(path);
    if (!own) {
        LockFailure why = own.Reason();
        why.message = why.problem == LockProblem::kNotADrive
                          ? "The disk " + path + " is neither a disk image file nor a block device."
                          : "The disk " + path + " cannot be opened to lock it: " + why.message;
        return why;
    }
    if (base::Result<void, LockFailure> locked = LockExclusive(own->Get(), 0); !locked) {
        LockFailure why = locked.Reason();
        why.message = why.problem == LockProblem::kBusy
                          ? "The disk " + path + " is in use by another program, which holds its lock."
                          : "The disk " + path + " cannot be locked: " + why.message;
        return why;
    }
    lock.fd_ = own->Get();
    lock.own_ = std::move(*own);
    return lock;
}

} // namespace platform::posix
