// The backup of disk 0's GUID partition table that the tool saves before diskpart runs, in the
// layout that `sgdisk --load-backup` restores: the protective MBR, the primary header, the backup
// header, then the partition entry array (for 512-byte sectors and 128 entries, 17,920 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

class DriveSectors;

enum class TableRead {
    kOk,
    kUnreadable,    // a sector of the table could not be read in full
    kNoGpt,         // no GPT header signature in sector 1, or a header size out of bounds
    kHeaderCrc,     // the primary header's CRC does not verify
    kLayout,        // the header's numbers do not describe a table on this disk
    kEntryCrc,      // the entry array's CRC does not verify
    kBackupHeader,  // the backup header is missing, does not verify or does not match the primary
    kBackupEntries, // the backup entry array does not verify
};

// Reads and verifies the table of the drive; on kOk, file holds the backup's bytes.
TableRead ReadTableForBackup(DriveSectors& drive, std::vector<std::uint8_t>& file);

// After Yes, before the script is written: reads disk 0's table, verifies it and saves it into
// the Windows directory as VkDrumlin-disk0-<UTC time>.gpt, created anew (never replacing a file,
// never through a link), hidden and system, and kept. Writes one line either way; true only when
// the whole file was written and flushed, and diskpart may run.
bool SaveTableBackup();

} // namespace app
