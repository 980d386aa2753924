// The undo journal of diskpart for Linux: before any byte of a drive is overwritten, its old
// contents are saved, durably, in a journal file of the run directory named for the drive; the
// journal is removed once the whole run has completed and the drive is flushed. A journal found at
// the next start means a run that never ended (killed, crashed, power lost): RecoverDrive
// (RollBack.h) rolls the drive back to how it was before that run. The file's format is the format
// layer's (format/JournalFormat.h).
//
// Only what matters is saved: the drive is taken in units (kUnitBytes, aligned from its start),
// and the first write into a unit saves the old bytes of the unit's parts that held the partition
// table or a partition when the journal was made. Space that no partition held needs no saving: once
// the table is rolled back, nothing refers to it. Blocks whose bytes are all one value are saved as
// that value alone.
#pragma once

#include "base/Result.h"
#include "format/JournalFormat.h"
#include "platform/posix/TrustedDirectory.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/DriveLayout.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::posix::journal {

using format::journal::kUnitBytes;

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
// while a partition of it is mounted). Why not, as a sentence that names the drive.
base::Result<UniqueFd> OpenDrive(const std::string& path, bool writable);

// The writer of one run's journal on one drive. Not thread-safe.
class Writer {
  public:
    // Makes the journal in runDir for the drive at drivePath, before the run's first change to it:
    // records the drive's identity, the command, the checks and the areas the run may change, and
    // makes the file durable (written and flushed under a temporary name, mode 0600, renamed, the
    // directory flushed). Fails, changing nothing, when a journal for the drive is already there (one
    // that recovery left alone), the drive has no MBR or GPT, or the file cannot be made.
    static base::Result<std::unique_ptr<Writer>>
    Create(const TrustedDirectory& runDir, const std::string& drivePath, const std::string& command);
    // The same in the run directory at that path, opened by TrustedDirectory's rules.
    static base::Result<std::unique_ptr<Writer>>
    Create(const std::string& runDir, const std::string& drivePath, const std::string& command);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The script line being carried out; recorded with the next commit.
    void NoteCommand(std::uint32_t line, const std::string& text);

    // Makes sure the old contents of [offset, offset + length) of the drive are saved before they
    // are overwritten: every unit the range touches that was not handled before has its old bytes
    // (where they matter) appended and committed, and the file flushed. Returns the range of the
    // drive that is now handled (whole units, cut at the drive's end), which covers the asked range;
    // the reason when the old bytes could not be saved, and from then on every call fails: the
    // caller must not write.
    base::Result<ByteRange> Protect(std::uint64_t offset, std::uint64_t length);

    // Protects the partition table's areas, before the table is written.
    base::Result<> ProtectTable();

    // Ends the run: flushes the drive, marks the journal complete and removes it. On failure the
    // journal stays, and the next start rolls the drive back.
    base::Result<> Complete();

    const std::string& Path() const { return path_; }
    std::uint64_t Records() const { return records_; }
    std::uint64_t FileBytes() const { return end_; }

  private:
    Writer() = default;
    base::Result<> Commit(format::journal::RunState state);
    base::Result<> SaveRange(const ByteRange& range);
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

} // namespace platform::posix::journal
