// What a partition's first sector says it holds: the reset shrinks only an NTFS volume whose boot
// sector is whole and whose volume fits its partition, since diskpart's shrink on a volume that
// Windows does not recognise cuts off the end of the partition, whatever is there.
//
// Bytes only: the caller reads the sector.
#pragma once

#include "base/Result.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace format::boot {

enum class VolumeKind {
    kNtfs,         // an NTFS boot sector whose volume fits the partition
    kNtfsTooLarge, // an NTFS boot sector whose volume runs past the end of the partition
    kNtfsDamaged,  // "NTFS" in the boot sector, but its numbers do not describe a volume
    kNone,         // an empty first sector: no file system
    kBitLocker,
    kFat,
    kExfat,
    kUnknown, // some other boot sector
};

struct VolumeFound {
    VolumeKind kind = VolumeKind::kUnknown;
    std::uint64_t volumeBytes = 0; // NTFS: the size its boot sector gives
};

// Examines a partition's first sector (at least 512 bytes) of a partition of partitionBytes.
base::Result<VolumeFound> Examine(std::span<const std::uint8_t> sector, std::uint64_t partitionBytes);

} // namespace format::boot
