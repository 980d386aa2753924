// The undo journal of diskpart for Linux: before any byte of a drive is overwritten, its old
// contents are saved, durably, in a journal file of the run directory named for the drive; the
// journal is removed once the whole run has completed and the drive is flushed. A journal found at
// the next start means a run that never ended (killed, crashed, power lost): RecoverDrive rolls the
// drive back to how it was before that run. The file's format is in JournalFormat.h.
//
// Only what matters is saved: the drive is taken in units (kUnitBytes, aligned from its start),
// and the first write into a unit saves the old bytes of the unit's parts that held the partition
// table or a partition when the journal was made. Space that no partition held needs no saving: once
// the table is rolled back, nothing refers to it. Blocks whose bytes are all one value are saved as
// that value alone.
#pragma once

#include "platform/posix/TrustedDirectory.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/DriveLayout.h"
#include "platform/posix/journal/JournalFormat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::posix::journal {

// The largest journal that a roll back reads (whole, into memory, before it writes a byte back):
// far above what the reset's run saves, which is the old bytes of the 4 MiB units it writes into.
inline constexpr std::uint64_t kMostJournalBytes = 1ull << 30;

// The journal's file name for a drive: "diskpart-" and the drive's path escaped as systemd escapes
// paths (the leading slash dropped, '/' as '-', every byte outside [A-Za-z0-9:_.] and a leading
// '.' as \xNN), then ".journal". The path is the one the drive is opened by: a symbolic link to a
// block device is resolved. Long paths are cut and end in a hash of the whole path.
std::string JournalName(const std::string& drivePath);

// The path a drive is known by: a symbolic link to a block device resolved (as OpenDrive follows
// it), any other path as given.
std::string CanonicalDrivePath(const std::string& path);

// Opens a drive to read (writable false) or change it: a symbolic link is followed only to a block
// device, never to a file, and a block device opened for writing is held exclusively (the open fails
// while a partition of it is mounted). error says why not.
UniqueFd OpenDrive(const std::string& path, bool writable, std::string& error);

// The writer of one run's journal on one drive. Not thread-safe.
class Writer {
  public:
    // Makes the journal in runDir for the drive at drivePath, before the run's first change to it:
    // records the drive's identity, the command, the checks and the areas the run may change, and
    // makes the file durable (written and flushed under a temporary name, mode 0600, renamed, the
    // directory flushed). Fails, changing nothing, when a journal for the drive is already there (one
    // that recovery left alone), the drive has no MBR or GPT, or the file cannot be made.
    static std::unique_ptr<Writer> Create(const TrustedDirectory& runDir, const std::string& drivePath,
                                          const std::string& command, std::string& error);
    // The same in the run directory at that path, opened by TrustedDirectory's rules.
    static std::unique_ptr<Writer> Create(const std::string& runDir, const std::string& drivePath,
                                          const std::string& command, std::string& error);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The script line being carried out; recorded with the next commit.
    void NoteCommand(std::uint32_t line, const std::string& text);

    // Makes sure the old contents of [offset, offset + length) of the drive are saved before they
    // are overwritten: every unit the range touches that was not handled before has its old bytes
    // (where they matter) appended and committed, and the file flushed. Returns the range of the
    // drive that is now handled (whole units, cut at the drive's end), which covers the asked range;
    // nothing (with error) when the old bytes could not be saved, and from then on every call fails:
    // the caller must not write.
    std::optional<ByteRange> Protect(std::uint64_t offset, std::uint64_t length, std::string& error);

    // Protects the partition table's areas, before the table is written.
    bool ProtectTable(std::string& error);

    // Ends the run: flushes the drive, marks the journal complete and removes it. On failure (error)
    // the journal stays, and the next start rolls the drive back.
    bool Complete(std::string& error);

    const std::string& Path() const { return path_; }
    std::uint64_t Records() const { return records_; }
    std::uint64_t FileBytes() const { return end_; }

  private:
    Writer() = default;
    bool Commit(RunState state, std::string& error);
    bool SaveRange(const ByteRange& range, std::string& error);
    // The drive's bytes in range, into buffer (range.length bytes, zeros to start with).
    bool ReadOld(const ByteRange& range, std::uint8_t* buffer) const;

    UniqueFd dir_;
    UniqueFd file_;
    UniqueFd drive_;
    std::string name_;
    std::string path_;
    DriveLayout layout_;
    std::vector<ByteRange> held_; // sorted, disjoint: what the table and the partitions held
    std::vector<bool> handled_;   // per unit
    std::uint32_t headerBytes_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint32_t line_ = 0;
    std::string text_;
    bool blockDevice_ = false;
    bool broken_ = false;
};

// Rolls back what a run left on the drive at drivePath, when runDir holds its journal, and says
// what happened in one line per journal (none when there is no journal).
//
// The lock: heldLockFd is a descriptor of the drive that the caller holds the drive lock on (see
// DriveLock.h), or -1 to have the lock taken here. A journal whose drive is locked by another
// process belongs to a live run and is left alone. The rest runs under the lock, and as e2undo
// does, everything is checked before a single byte goes back:
// - the journal is opened once, from the run directory's descriptor (O_NOFOLLOW, O_NONBLOCK), and
//   must be, on that descriptor, a regular file of one name, ours, mode 0600, of at most
//   kMostJournalBytes; it is read whole into memory, and only those bytes are used;
// - a journal that is truncated, fails a checksum, or was written for another drive (its identity:
//   size, sector size, GPT disk GUID or MBR signature) is left alone and reported;
// - a journal whose run had completed is removed;
// - every saved range must lie inside the areas that the header names (the partition table's and
//   the partitions', as they were when the run began; for a version 1 journal, those of the table
//   that the roll back restores), and the drive as the roll back would leave it must pass the
//   header's checks (the table and each volume's first sector as the journal recorded them);
// - then, once no loop device is bound to the drive any more (a killed run's devices unbind
//   themselves when their last user is gone), every saved block is written back in reverse order,
//   the drive is flushed (and a block device's partitions re-read), and the checks are made again
//   on the drive; then the journal is removed. A roll back that fails or does not check out keeps
//   the journal, so the next start tries again.
// A journal refused by any check is kept and reported; nothing is written to the drive then.
// Never throws; the lines are meant for a user.
std::vector<std::string> RecoverDrive(const std::string& drivePath, const TrustedDirectory& runDir,
                                      int heldLockFd);
// The same in the run directory at that path, opened by TrustedDirectory's rules: no line when it
// does not exist (no run can have left a journal there), one when it is refused.
std::vector<std::string> RecoverDrive(const std::string& drivePath, const std::string& runDir,
                                      int heldLockFd);

} // namespace platform::posix::journal
