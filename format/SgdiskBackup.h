// The file `sgdisk --backup` writes and `sgdisk --load-backup` restores: 512 bytes each of the
// protective MBR, the primary header and the backup header, then the primary's entry array (for
// 128 entries, 17,920 bytes), whatever the sector size: sgdisk keeps each record at 512 bytes and
// refuses a file whose first pieces are whole larger sectors. Bytes only.
#pragma once

#include "base/Result.h"
#include "format/GptCheck.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace format::sgdisk {

inline constexpr std::size_t kRecordBytes = 512;

// The backup of a table whose pieces are given: sector 0, both header sectors and the primary's
// entry array (count x size bytes). The sectors are cut to their first 512 bytes.
std::vector<std::uint8_t> WriteBackup(std::span<const std::uint8_t> mbrSector,
                                      std::span<const std::uint8_t> primaryHeaderSector,
                                      std::span<const std::uint8_t> backupHeaderSector,
                                      std::span<const std::uint8_t> entryArray);

// What a backup holds: the protective MBR's record, the primary header's fields (as they stand in
// its record: a header larger than 512 bytes cannot be checked against its CRC there) and the used
// entries of its array in slot order, numbered as Windows numbers them.
struct Backup {
    std::vector<std::uint8_t> mbr; // 512 bytes
    gpt::Header primary;
    std::vector<gpt::Slot> used;
};

// Refused when the file is shorter than its three records, the primary record lacks the GPT
// signature or gives entries of fewer than 128 bytes. Entries the file does not hold whole are not
// read, whatever the header counts.
base::Result<Backup> ReadBackup(std::span<const std::uint8_t> file);

} // namespace format::sgdisk
