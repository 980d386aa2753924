// Where diskpart's `create partition primary` without a size puts the new partition, computed once
// for our diskpart, which makes it, and for drumlin-check, which predicts it.
#pragma once

#include "platform/disk_facts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

struct SectorExtent {
    std::uint64_t start = 0; // in sectors
    std::uint64_t sectors = 0;
};

// Every stretch of sectors first to last (inclusive) that no extent of `used` covers, its start and
// its end aligned inward to whole MiB (diskpart sizes partitions in MiB), that holds a whole MiB, in
// disk order.
inline std::vector<SectorExtent> AlignedFreeExtents(std::vector<SectorExtent> used, std::uint64_t first,
                                                    std::uint64_t last, std::uint32_t sectorBytes) {
    std::sort(used.begin(), used.end(),
              [](const SectorExtent& a, const SectorExtent& b) { return a.start < b.start; });
    const std::uint64_t grain = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kBytesPerMiB) /
                                                               std::max<std::uint32_t>(1, sectorBytes));
    std::vector<SectorExtent> free;
    auto consider = [&](std::uint64_t from, std::uint64_t to) {
        const std::uint64_t aligned = (from + grain - 1) / grain * grain;
        if (to < from || aligned > to || to - aligned + 1 < grain) {
            return;
        }
        free.push_back({aligned, (to - aligned + 1) / grain * grain});
    };
    std::uint64_t cursor = first;
    for (const SectorExtent& e : used) {
        if (e.start > cursor) {
            consider(cursor, std::min(e.start - 1, last));
        }
        if (e.sectors > 0) {
            cursor = std::max(cursor, e.start + e.sectors);
        }
    }
    if (cursor <= last) {
        consider(cursor, last);
    }
    return free;
}

// The largest of AlignedFreeExtents; the first of equal stretches wins. None when no stretch holds a
// whole MiB.
inline std::optional<SectorExtent> LargestAlignedFree(std::vector<SectorExtent> used, std::uint64_t first,
                                                      std::uint64_t last, std::uint32_t sectorBytes) {
    std::optional<SectorExtent> best;
    for (const SectorExtent& e : AlignedFreeExtents(std::move(used), first, last, sectorBytes)) {
        if (!best || e.sectors > best->sectors) {
            best = e;
        }
    }
    return best;
}

} // namespace platform
