// Disk 0's GUID partition table as the tool reads it around the question, judged by the one rule
// for a sound GPT (format/GptCheck.h), and the backup of it that the tool saves before diskpart
// runs, in the layout that `sgdisk --load-backup` restores (format/SgdiskBackup.h): 512 bytes each
// of the protective MBR, the primary header and the backup header, then the partition entry array
// (for 128 entries, 17,920 bytes, whatever the sector size).
#pragma once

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

// How a table that is not sound is named in the tool's lines: by the first of its problems.
enum class TableRead {
    kOk,
    kUnreadable,    // a sector of the table could not be read in full
    kNoGpt,         // no GPT header signature in sector 1, or a header size out of bounds
    kHeaderCrc,     // the primary header's CRC does not verify
    kLayout,        // the header's numbers do not describe a table on this disk
    kEntryCrc,      // the entry array's CRC does not verify
    kBackupHeader,  // the backup header is missing, does not verify or does not match the primary
    kBackupEntries, // the backup entry array does not verify
    kPartitions,    // the copies verify, but a partition lies outside the usable area or over another
};

// Reads the table of the drive and judges it; on kOk (the table is sound), file holds the backup's
// bytes. Otherwise the problems go to `problems` when given.
TableRead ReadTableForBackup(DriveSectors& drive, std::vector<std::uint8_t>& file,
                             std::vector<format::gpt::Finding>* problems = nullptr);

// Whether a read found the two copies of a table at odds: one fails its CRC, or they disagree.
bool IsTorn(TableRead read);

// The line that says why diskpart does not run after a read that is not kOk.
std::u16string NotRunLine(TableRead read);

// Disk 0 as one read gives it: its table, verified and in the backup's layout, and the first
// sector of the partition the reset changes.
struct DiskSnapshot {
    TableRead table = TableRead::kUnreadable;
    std::vector<format::gpt::Finding> problems; // what the one rule found wrong, in its order
    std::vector<std::uint8_t> backup;           // when table is kOk
    std::uint32_t sectorSize = 0;
    std::uint64_t sectors = 0;
    std::vector<std::uint8_t> bootSector; // empty when it could not be read
};

// Reads the table and the sector at byte offset partitionOffset.
DiskSnapshot ReadDiskSnapshot(DriveSectors& drive, std::int64_t partitionOffset);

// The line for a snapshot whose table is not kOk: NotRunLine's, with the partitions' problems
// named when those are what is wrong.
std::u16string NotRunLine(const DiskSnapshot& snapshot);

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
// The used entries of a snapshot whose table read kOk, in slot order.
std::vector<TableEntry> UsedEntries(const DiskSnapshot& snapshot);

// What differs between the disk the check saw and the disk now, in words for a line ("partition 5
// has another type; partition 5's boot sector is another"): the disk's size and GUID, the header's
// usable area and array, every entry's place, type, GUID and attributes (not its name, which no
// step of the reset reads), and the boot sector. Empty when nothing does.
std::u16string DescribeChange(const DiskSnapshot& before, const DiskSnapshot& now);

// Whether the drive's table (a snapshot that read kOk) holds, at byte offset, partition `number` with
// length bytes, the type and the attributes given: the inventory's row as the drive itself has it.
bool TableHolds(const DiskSnapshot& snapshot, std::int64_t offset, std::int64_t length, std::uint32_t number,
                const GUID& type, std::uint64_t attributes);

// Saves a verified table (a kOk snapshot's backup) into the Windows directory as
// VkDrumlin-disk0-<UTC time>.gpt, created anew (never replacing a file, never through a link),
// hidden and system, and kept. Writes one line either way; true only when the whole file was
// written and flushed, and diskpart may run. savedPath, unless null, receives the file's path then.
bool SaveTableBackup(const std::vector<std::uint8_t>& bytes, std::u16string* savedPath = nullptr);

} // namespace app
