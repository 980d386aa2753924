// PosixTool's hold on a drive (the drive lock every program of ours takes) and the roll back of
// what an interrupted diskpart left on one.
#include "platform/posix/PosixTool.h"

#include "platform/posix/DriveLock.h"
#include "platform/posix/DrivePaths.h"
#include "platform/posix/RunDirectory.h"
#include "platform/posix/journal/RollBack.h"
#include "platform/text.h"

#include <cerrno>
#include <errno.h>

namespace platform::posix {

namespace {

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

HANDLE PosixTool::HoldDrive(const char* drivePath) {
    const std::optional<std::string> drive = DriveFileOf(drivePath);
    if (!drive) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    base::Result<UniqueFd, LockFailure> fd = OpenToLock(*drive);
    if (!fd) {
        if (fd.Reason().problem == LockProblem::kNotADrive) {
            Fail(ERROR_ACCESS_DENIED);
        } else {
            FailErrno(fd.Reason().error);
        }
        return INVALID_HANDLE_VALUE;
    }
    // A hold that outlasts the patience is another program's, not udev's passing one.
    if (const base::Result<void, LockFailure> locked =
            LockExclusive(fd->Get(), kDriveLockPatienceSeconds * 1000);
        !locked) {
        if (locked.Reason().problem == LockProblem::kBusy) {
            Fail(ERROR_LOCK_VIOLATION);
        } else {
            FailErrno(locked.Reason().error);
        }
        return INVALID_HANDLE_VALUE;
    }
    lastError_ = ERROR_SUCCESS;
    return Add({Kind::DriveLock, std::move(*fd)});
}

std::vector<std::u16string> PosixTool::RollBackInterruptedDiskpart(const char* drivePath, HANDLE heldDrive) {
    const std::optional<std::string> drive = DriveFileOf(drivePath);
    if (!drive) {
        return {};
    }
    // No run directory: no run of diskpart could have left a journal in it.
    const TrustedDirectory* runDir = Directory(RunDirectoryPath(), false, "the run directory");
    if (runDir == nullptr) {
        return {};
    }
    const Entry* held = heldDrive != nullptr ? Find(heldDrive, Kind::DriveLock) : nullptr;
    const base::Result<std::string, journal::RollBackFailure> rolledBack =
        journal::RecoverDrive(*drive, *runDir, held ? held->fd.Get() : -1);
    const std::string& line = rolledBack ? *rolledBack : rolledBack.Message();
    if (line.empty()) {
        return {};
    }
    return {platform::FromUtf8(line)};
}

} // namespace platform::posix
