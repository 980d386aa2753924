/*
 * Takes the exclusive flock() on a drive so that programs honouring the same lock do not change it
 * together. Take uses a descriptor handed down by the parent when given one, which
 * TakeHeldDriveFds and HeldFdFor find from the inherited list, and otherwise opens the drive
 * itself through OpenToLock; either way LockExclusive does the locking. The DriveLock keeps a
 * descriptor it opened, since closing that one gives the lock up.
 */
#include "platform/posix/journal/DriveLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix::journal {
namespace {

bool SameDrive(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        // Block devices compare by device number, so two nodes of one disk match; their inodes
        // would tell them apart.
        return a.st_rdev == b.st_rdev;
    }
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

UniqueFd OpenToLock(const std::string& path, bool* notADrive) {
    *notADrive = false;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd && (fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))) {
        *notADrive = true;
        fd.Reset();
    }
    return fd;
}

LockResult LockExclusive(int fd, int patienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return LockResult::kLocked;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return LockResult::kFailed;
        }
        // The deadline is looked at only after a refused try, so a patience of 0 still makes one
        // attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            return LockResult::kBusy;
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
        // Nine digits at most keep stoi inside int (999999999 is below 2147483647), so it cannot
        // throw; in "7,,12" the empty middle entry is skipped.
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

DriveLock::Outcome DriveLock::Take(const std::string& path, int heldFd, DriveLock& lock, std::string& error) {
    lock = DriveLock();
    UniqueFd own;
    int fd = heldFd;
    if (fd < 0) {
        bool notADrive = false;
        own = OpenToLock(path, &notADrive);
        // Comes before the test for an empty descriptor: OpenToLock returns one here too, but
        // errno then need not say why.
        if (notADrive) {
            error = "The disk " + path + " is neither a disk image file nor a block device.";
            return Outcome::kFailed;
        }
        if (!own) {
            error = "The disk " + path + " cannot be opened to lock it: " + std::strerror(errno);
            return Outcome::kFailed;
        }
        fd = own.Get();
    }
    switch (LockExclusive(fd, 0)) {
    case LockResult::kLocked:
        break;
    case LockResult::kBusy:
        error = "The disk " + path + " is in use by another program, which holds its lock.";
        return Outcome::kBusy;
    case LockResult::kFailed:
        error = "The disk " + path + " cannot be locked: " + std::strerror(errno);
        return Outcome::kFailed;
    }
    // Reached only with the lock taken; after a refusal lock stays empty and Held() is false. For
    // a handed-down descriptor own is empty.
    lock.own_ = std::move(own);
    lock.fd_ = fd;
    return Outcome::kLocked;
}

} // namespace platform::posix::journal
