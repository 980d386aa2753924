// The lock on a drive, shared by every drumlin program that changes one or rolls one back: an
// exclusive flock() (LOCK_EX | LOCK_NB) on a descriptor of the whole drive, the image file or the
// whole-disk block device node as DRUMLIN_DRIVES names it (the convention systemd and udev keep for
// block devices). flock() belongs to the open file description, whatever its access mode.
//
// Hand-down: a parent that holds drive locks (the reset tool) starts diskpart with the locked
// descriptors inherited and their numbers in DRUMLIN_HELD_DRIVE_FDS (comma-separated decimals).
// Such a descriptor is used only when its open file description already holds the drive's exclusive
// flock (as /proc/self/fdinfo lists it); flock() is never called on it, since a lock taken on the
// caller's open file would outlast us. Any other descriptor named there is passed over: the lock is
// then taken on a descriptor of our own, which fails while anyone else holds it, and goes with us.
#pragma once

#include "base/Result.h"
#include "platform/posix/UniqueFd.h"

#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

inline constexpr const char* kHeldDriveFdsVariable = "DRUMLIN_HELD_DRIVE_FDS";

// Why a lock was not had.
enum class LockProblem {
    kBusy,      // another open file description holds it
    kNotADrive, // what the path names is neither a disk image file nor a block device
    kFailed,    // it could not be opened or locked for another reason (error says which)
};
struct LockFailure {
    LockProblem problem = LockProblem::kFailed;
    std::string message;
    int error = 0; // errno, for kFailed
};

// The descriptors that value (DRUMLIN_HELD_DRIVE_FDS, or nullptr) names and that are open, each
// marked close-on-exec so that our own children do not inherit them. Entries that are not plain
// decimal numbers, or name no open descriptor, are left out.
std::vector<int> TakeHeldDriveFds(const char* value);

// The first of held that refers to the same drive as path (a block device with the same device
// number, or the same regular file); -1 when none does or path cannot be looked at.
int HeldFdFor(const std::string& path, const std::vector<int>& held);

// Whether the open file description behind fd holds an exclusive flock() (a "FLOCK ... WRITE" line
// among the "lock:" lines of /proc/self/fdinfo/fd), looked at without taking or changing a lock.
bool HoldsExclusiveFlock(int fd);

// Opens the drive at path to lock it: read-only (flock() asks no more), non-blocking so that a FIFO
// planted at the name cannot hang the open. Only a disk image file or a block device is a drive:
// anything else is closed again (kNotADrive); an open that fails is kFailed with its errno.
base::Result<UniqueFd, LockFailure> OpenToLock(const std::string& path);

// Takes the exclusive flock() on fd, trying again for up to patienceMs while someone else holds it
// (udev holds a shared lock on a whole disk while it handles an event of it). kBusy when the lock
// is still held after that; kFailed for any other refusal, with its errno.
base::Result<void, LockFailure> LockExclusive(int fd, int patienceMs);

class DriveLock {
  public:
    DriveLock() = default;
    DriveLock(DriveLock&& other) noexcept : own_(std::move(other.own_)), fd_(std::exchange(other.fd_, -1)) {}
    DriveLock& operator=(DriveLock&& other) noexcept {
        own_ = std::move(other.own_);
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }

    // Takes the lock of the drive at path: heldFd (a descriptor of the same drive, or -1) when it
    // holds the lock already (the parent's, handed down), else the lock on a descriptor of our own
    // opened read-only, released when the lock goes. The failure's message is a sentence for a
    // user that names the drive.
    static base::Result<DriveLock, LockFailure> Take(const std::string& path, int heldFd);

    bool Held() const { return fd_ >= 0; }

  private:
    // Our own descriptor, whose closing releases the lock; a handed-down one is never unlocked here:
    // the lock is the parent's.
    UniqueFd own_;
    int fd_ = -1;
};

} // namespace platform::posix
