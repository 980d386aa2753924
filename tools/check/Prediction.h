// What disk 0 looks like after a Yes, as diskpart leaves it when the whole script succeeds:
// partition 5 465,920 MiB smaller at its place, and a new basic data partition over the largest
// stretch of free space, which takes the freed space and the free space that follows partition 5
// (diskpart's `create partition primary` without a size), on 1 MiB boundaries, formatted NTFS
// "Data". Worked out from the table as the check read it from the drive.
#pragma once

#include "app/TableBackup.h"
#include "base/Result.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace checker {

struct PredictedPartition {
    std::uint32_t number = 0; // Windows' number: the used entries counted
    std::uint32_t slot = 0;   // its entry in the table, from 0
    std::uint64_t start = 0;  // bytes
    std::uint64_t length = 0; // bytes
};

// A stretch of free space on disk 0 after the shrink, in bytes.
struct FreeExtent {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const FreeExtent&) const = default;
};

struct Prediction {
    PredictedPartition recovery; // partition 5 after the shrink
    PredictedPartition created;  // the new partition
    std::uint64_t freedBytes = 0;
    // Every free extent of 1 MiB or more after the shrink, on MiB boundaries, in disk order: each is
    // one `create partition primary` without a size could take.
    std::vector<FreeExtent> freeExtents;
    // Microsoft's pages for diskpart name two rules for where `create partition primary` without an
    // offset goes: "the largest disk extent that is large enough" (its own page, which our diskpart
    // follows and `created` is) and "the first disk extent that is large enough" (its sibling
    // commands'). Where the first extent is not the largest, the prediction cannot be sure: the
    // first one, the other rule's choice.
    std::optional<FreeExtent> otherChoice;
};

// Why not, when the table did not back up (the tool would not run diskpart), partition 5 is not
// found at targetOffset or is no larger than the shrink, no stretch of at least 1 MiB would be free,
// or no entry of the table is free for the new partition.
base::Result<Prediction> PredictLayout(const app::DiskSnapshot& snapshot, std::uint64_t targetOffset,
                                       std::uint64_t shrinkBytes);

} // namespace checker
