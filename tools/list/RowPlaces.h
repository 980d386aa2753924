// Where on the disk each row of an inventory list lies, in bytes. A partition row carries its place
// in its copy of the layout entry; a gap row carries only its size in MiB, and the container
// placeholder of an MBR list nothing at all. Their places are found again the way the lists made
// them: a GPT gap lies between the partitions listed before and after it (or the disk's end); an MBR
// list tests the same stretches in the same order with the same cylinder test, so its gap rows are,
// one for one, the stretches that pass.
#pragma once

#include "per/PartitionEntry.h"

#include <cstdint>
#include <vector>

namespace lister {

struct RowPlace {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool gap = false;         // unallocated space
    bool placeholder = false; // an MBR list's stand-in for the logical partitions of its container
    // False when the rows do not match the stretches the list would have tested (the drive answered
    // differently in between): start and length are then 0.
    bool placed = true;
};

// The MBR list's gap test: the free space from end to start spans at least two cylinder boundaries
// (never with cylinders of 0 bytes).
bool CylinderGap(std::int64_t end, std::int64_t start, std::int64_t cylinder);

// A row that stands for unallocated space: kind Unused and no layout entry.
bool IsGapRow(const PartitionEntry& row);

// The places of `rows`, one per row, for a list of partition style `style` on a disk of `diskSize`
// bytes whose cylinders (MBR lists only) are `cylinderBytes` long.
std::vector<RowPlace> PlaceRows(const std::vector<const PartitionEntry*>& rows, std::int32_t style,
                                std::int64_t diskSize, std::int64_t cylinderBytes);

} // namespace lister
