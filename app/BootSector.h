// What a partition's first sector says it holds: the reset shrinks only an NTFS volume whose boot
// sector is whole and whose volume fits its partition, since diskpart's shrink on a volume that
// Windows does not recognise cuts off the end of the partition, whatever is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace app {

class DriveSectors;

enum class VolumeKind {
    kNtfs,         // an NTFS boot sector whose volume fits the partition
    kNtfsTooLarge, // an NTFS boot sector whose volume runs past the end of the partition
    kNtfsDamaged,  // "NTFS" in the boot sector, but its numbers do not describe a volume
    kNone,         // an empty first sector: no file system
    kBitLocker,
    kFat,
    kExfat,
    kUnknown, // some other boot sector
    kUnreadable,
};

struct VolumeFound {
    VolumeKind kind = VolumeKind::kUnreadable;
    std::uint64_t volumeBytes = 0; // NTFS: the size its boot sector gives
};

// Reads a boot sector of size bytes (at least 512) of a partition of partitionBytes.
VolumeFound ExamineBootSector(const std::uint8_t* sector, std::size_t size, std::uint64_t partitionBytes);

// Reads the first sector of the partition at byte offset and examines it. kUnreadable when the
// offset is not a whole number of sectors or the sector cannot be read.
VolumeFound ExamineVolumeAt(DriveSectors& drive, std::int64_t offset, std::int64_t length);

// How a line names what was found: "an NTFS volume", "no file system", "a BitLocker volume", ...
std::u16string Describe(const VolumeFound& found);
// The file system's short name, as the check after the reset shows it: "NTFS", "none", ...
std::u16string ShortName(VolumeKind kind);

} // namespace app
