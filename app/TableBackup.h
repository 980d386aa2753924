// Disk 0's GUID partition table as the tool reads it around the question, judged by the one rule
// for a sound GPT (format/GptCheck.h), and the backup of it that the tool saves before diskpart
// runs, in the layout that `sgdisk --load-backup` restores (format/SgdiskBackup.h): 512 bytes each
// of the protective MBR, the primary header and the backup header, then the partition entry array
// (for 128 entries, 17,920 bytes, whatever the sector size).
#pragma once

#include "base/Result.h"
#include "format/GptCheck.h"
#include "format/SgdiskBackup.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

class DriveSectors;

// sgdisk keeps the MBR and each header as a 512-byte record, also on drives with larger sectors.
inline constexpr std::size_t kBackupRecordBytes = format::sgdisk::kRecordBytes;

// How the tool's lines name a table that is not backed up: by the first of its problems.
enum class TableProblem {
    kUnreadable,    // a sector of the table could not be read in full
    kNoGpt,         // no GPT header signature in sector 1, or a header size out of bounds
    kHeaderCrc,     // the primary header's CRC does not verify
    kLayout,        // the header's numbers do not describe a table on this disk
    kEntryCrc,      // the entry array's CRC does not verify
    kBackupHeader,  // the backup header is missing, does not verify or does not match the primary
    kBackupEntries, // the backup entry array does not verify
    kPartitions,    // the copies verify, but a partition lies outside the usable area or over another
};

// Why a table is not backed up: its kind, every problem the one rule found (in its order; none when
// its copies could not be read at all), and the message that says so after "Not run: ".
struct TableRefused {
    TableProblem problem = TableProblem::kUnreadable;
    std::vector<format::gpt::Finding> problems;
    std::string message = "the partition table of disk 0 cannot be read in full";
};

// A sound table's backup, in sgdisk's layout; or why there is none.
using TableBackupRead = base::Result<std::vector<std::uint8_t>, TableRefused>;

// Reads the table of the drive and judges it by the one rule.
TableBackupRead ReadTableForBackup(DriveSectors& drive);

// Whether a read found the two copies of a table at odds: one fails its CRC, or they disagree.
bool IsTorn(const TableBackupRead& read);

// The line that says why diskpart does not run after a read that refused the table.
std::u16string NotRunLine(const TableRefused& why);

// Disk 0 as one read gives it: its table, verified and in the backup's layout, and the first
// sector of the partition the reset changes.
struct DiskSnapshot {
    TableBackupRead table{TableRefused{}}; // not read: unreadable
    std::uint32_t sectorSize = 0;
    std::uint64_t sectors = 0;
    std::vector<std::uint8_t> bootSector; // empty when it could not be read
};

// Reads the table and the sector at byte offset partitionOffset.
DiskSnapshot ReadDiskSnapshot(DriveSectors& drive, std::int64_t partitionOffset);

// One entry of a snapshot's table.
struct TableEntry {
    std::uint32_t slot = 0;   // its place in the entry array, from 0
    std::uint32_t number = 0; // the partition number Windows gives it: the used entries counted
    GUID type{};
    GUID id{};
    std::uint64_t firstLba = 0;
    std::uint64_t lastLba = 0;
    std::uint64_t attributes = 0;
};
// The table of a snapshot that backed up, as its backup holds it: the primary header and the used
// entries in slot order.
struct SnapshotTable {
    format::gpt::Header header;
    std::vector<TableEntry> used;
};
base::Result<SnapshotTable> ReadSnapshotTable(const DiskSnapshot& snapshot);

// What differs between the disk the check saw and the disk now, in words for a line ("partition 5
// has another type; partition 5's boot sector is another"): the disk's size and GUID, the header's
// usable area and array, every entry's place, type, GUID and attributes (not its name, which no
// step of the reset reads), and the boot sector. Empty when nothing does.
std::u16string DescribeChange(const DiskSnapshot& before, const DiskSnapshot& now);

// Whether the drive's table (a snapshot that backed up) holds, at byte offset, partition `number` with
// length bytes, the type and the attributes given: the inventory's row as the drive itself has it.
bool TableHolds(const DiskSnapshot& snapshot, std::int64_t offset, std::int64_t length, std::uint32_t number,
                const GUID& type, std::uint64_t attributes);

// Saves a verified table (the backup of a snapshot that backed up) into the Windows directory as
// VkDrumlin-disk0-<UTC time>.gpt, created anew (never replacing a file, never through a link),
// hidden and system, and kept. Writes one line either way; true only when the whole file was
// written and flushed, and diskpart may run. savedPath, unless null, receives the file's path then.
bool SaveTableBackup(const std::vector<std::uint8_t>& bytes, std::u16string* savedPath = nullptr);

} // namespace app
