// The roll back of what a run of diskpart left on a drive, as e2undo plays back an undo file: a
// sequence of named steps, each of which either passes or stops the roll back with its reason, and
// one line for the user made from the step that stopped and that reason.
//
// The steps, in order:
// - find: the journal for the drive in the run directory (and a temporary one a killed run was still
//   making, which is removed once the drive is ours: nothing was changed under it);
// - lock: the drive's lock (DriveLock.h). heldLockFd is a descriptor of the drive that the caller
//   holds the lock on, or -1 to have the lock taken here. A journal whose drive is locked by another
//   process belongs to a live run and is left alone;
// - own: the journal opened once, from the run directory's descriptor (O_NOFOLLOW, O_NONBLOCK), and
//   on that descriptor a regular file of one name, ours, mode 0600. From here on only this
//   descriptor counts: nobody but the effective user and root can write such a file in a trusted run
//   directory, so what is read from it in one pass is what is read in the next;
// - load (the first pass, which validates): the header, the commits and every record, each checked
//   whole with its CRC, one record in memory at a time (at most a unit's bytes); a journal that is
//   truncated or fails a checksum is refused. However large the file, nothing but its records counts,
//   and those can hold no more than the areas its header names;
// - identify: the drive opened (for writing only when there is something to write back), and its
//   identity (size, sector size, GPT disk GUID or MBR signature) that of the journal's header. A
//   journal whose run had completed is then removed (remove), and the drive keeps that run's changes;
// - wait for loop devices: a killed run's loop devices unbind themselves once their last user is
//   gone; a drive still in use by one is left for the next start;
// - check (the rest of the first pass): every saved range inside the areas the header names (the
//   partition table's and the partitions', as they were when the run began; for a version 1 journal,
//   those of the table the roll back restores), and the drive as the roll back would leave it (its
//   bytes now, with every record put back from the last to the first) passing the header's checks:
//   the table and each volume's first sector as the journal recorded them. Until here nothing has
//   been written to the drive;
// - replay (the second pass): every record read again, checked again against what the first pass
//   found (its place, its size, its CRC), and written back, from the last to the first;
// - flush: the drive flushed, a block device's partitions re-read;
// - verify: the header's checks made again on the drive itself;
// - remove: the journal removed, the run directory flushed.
// A roll back that stops before replay leaves the drive untouched and keeps the journal; one that
// stops at or after it keeps the journal too, so the next start tries again. Never throws.
#pragma once

#include "base/Result.h"
#include "platform/posix/TrustedDirectory.h"

#include <functional>
#include <string>

namespace platform::posix::journal {

enum class RollBackStep {
    kFind,
    kLock,
    kOwn,
    kLoad,
    kIdentify,
    kWaitForLoop,
    kCheck,
    kReplay,
    kFlush,
    kVerify,
    kRemove,
};

// Where a roll back stopped, and the one line that says so to the user.
struct RollBackFailure {
    RollBackStep step = RollBackStep::kFind;
    std::string message;
};

// For tests: called once the first pass has found the journal fit to be played back, right before
// the second pass reads it again.
struct RollBackPauses {
    std::function<void()> betweenPasses;
};

// Rolls back what a run left on the drive at drivePath, when runDir holds its journal. The line for
// the user: what was done (empty when there is no journal), or where and why it stopped.
base::Result<std::string, RollBackFailure> RecoverDrive(const std::string& drivePath,
                                                        const TrustedDirectory& runDir, int heldLockFd,
                                                        const RollBackPauses& pauses = {});
// The same in the run directory at that path, opened by TrustedDirectory's rules: no line when it
// does not exist (no run can have left a journal there), a failure of the find step when it is
// refused.
base::Result<std::string, RollBackFailure> RecoverDrive(const std::string& drivePath,
                                                        const std::string& runDir, int heldLockFd,
                                                        const RollBackPauses& pauses = {});

} // namespace platform::posix::journal
