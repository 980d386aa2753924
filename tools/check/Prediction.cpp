#include "tools/check/Prediction.h"

#include "format/SgdiskBackup.h"
#include "platform/disk_facts.h"
#include "platform/largest_free.h"

#include <algorithm>
#include <vector>

namespace checker {

std::optional<Prediction> PredictLayout(const app::DiskSnapshot& snapshot, std::uint64_t targetOffset,
                                        std::uint64_t shrinkBytes) {
    if (snapshot.table != app::TableRead::kOk || snapshot.sectorSize == 0) {
        return std::nullopt;
    }
    const base::Result<format::sgdisk::Backup> backup = format::sgdisk::ReadBackup(snapshot.backup);
    if (!backup) {
        return std::nullopt;
    }
    const format::gpt::Header& header = backup->primary;
    const std::uint64_t sector = snapshot.sectorSize;
    std::vector<app::TableEntry> entries = app::UsedEntries(snapshot);
    const auto target = std::find_if(entries.begin(), entries.end(), [&](const app::TableEntry& e) {
        return e.firstLba * sector == targetOffset;
    });
    if (target == entries.end() || target->lastLba < target->firstLba ||
        (target->lastLba - target->firstLba + 1) * sector <= shrinkBytes) {
        return std::nullopt;
    }
    Prediction p;
    p.freedBytes = shrinkBytes;
    p.recovery.number = target->number;
    p.recovery.slot = target->slot;
    p.recovery.start = targetOffset;
    p.recovery.length = (target->lastLba - target->firstLba + 1) * sector - shrinkBytes;
    target->lastLba -= shrinkBytes / sector;

    // As diskpart's `create partition primary` places it, within the usable area.
    std::vector<platform::SectorExtent> used;
    for (const app::TableEntry& e : entries) {
        used.push_back({e.firstLba, e.lastLba >= e.firstLba ? e.lastLba - e.firstLba + 1 : 0});
    }
    const std::optional<platform::SectorExtent> best = platform::LargestAlignedFree(
        std::move(used), header.firstUsableLba, header.lastUsableLba, static_cast<std::uint32_t>(sector));
    if (!best) {
        return std::nullopt;
    }

    // The new partition takes the first unused entry; Windows numbers the used entries in order.
    std::vector<bool> usedSlots(header.entryCount, false);
    for (const app::TableEntry& e : entries) {
        if (e.slot < usedSlots.size()) {
            usedSlots[e.slot] = true;
        }
    }
    const auto freeSlot = std::find(usedSlots.begin(), usedSlots.end(), false);
    if (freeSlot == usedSlots.end()) {
        return std::nullopt;
    }
    p.created.slot = static_cast<std::uint32_t>(freeSlot - usedSlots.begin());
    p.created.number = 1 + static_cast<std::uint32_t>(
                               std::count_if(entries.begin(), entries.end(), [&](const app::TableEntry& e) {
                                   return e.slot < p.created.slot;
                               }));
    if (p.created.slot < p.recovery.slot) {
        ++p.recovery.number;
    }
    p.created.start = best->start * sector;
    p.created.length = best->sectors * sector;
    return p;
}

} // namespace checker
