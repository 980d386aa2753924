/*
 * Predicts the partition table after the shrink by replaying the steps on an in-memory copy: check
 * the target partition, shorten its entry, search the gaps this leaves, then give the new
 * partition a slot and a number. Each step relies on the edits before it, so their order matters.
 * The arithmetic runs in sectors, while offsets and lengths in the result are bytes.
 */
#include "tools/check/Prediction.h"

#include "platform/disk_facts.h"
#include "platform/largest_free.h"

#include <algorithm>
#include <vector>

namespace checker {

base::Result<Prediction> PredictLayout(const app::DiskSnapshot& snapshot, std::uint64_t targetOffset,
                                       std::uint64_t shrinkBytes) {
    if (snapshot.sectorSize == 0) {
        return base::Fail("the drive gave no sector size");
    }
    base::Result<app::SnapshotTable> table = app::ReadSnapshotTable(snapshot);
    if (!table) {
        return table.Reason();
    }
    const format::gpt::Header& header = table->header;
    const std::uint64_t sector = snapshot.sectorSize;
    std::vector<app::TableEntry>& entries = table->used;
    const auto target = std::find_if(entries.begin(), entries.end(), [&](const app::TableEntry& e) {
        return e.firstLba * sector == targetOffset;
    });
    if (target == entries.end()) {
        return base::Fail("no partition of the table starts at byte " + std::to_string(targetOffset));
    }
    // The order test comes first because the unsigned subtraction would wrap on a reversed entry.
    // Equality is refused too, so the shrunken partition keeps a length above zero.
    if (target->lastLba < target->firstLba ||
        (target->lastLba - target->firstLba + 1) * sector <= shrinkBytes) {
        return base::Fail("partition " + std::to_string(target->number) + " is no larger than the shrink");
    }
    Prediction p;
    p.freedBytes = shrinkBytes;
    p.recovery.number = target->number;
    p.recovery.slot = target->slot;
    p.recovery.start = targetOffset;
    p.recovery.length = (target->lastLba - target->firstLba + 1) * sector - shrinkBytes;
    // Shortens the entry in the table itself, so the search below sees the freed sectors; the
    // length above must be taken first. With 512-byte sectors, entry 2048 to 10239 and a 1 MiB
    // shrink, the length is 3 MiB and the last sector becomes 8191.
    target->lastLba -= shrinkBytes / sector;

    // As diskpart's `create partition primary` places it, within the usable area.
    std::vector<platform::SectorExtent> used;
    for (const app::TableEntry& e : entries) {
        used.push_back({e.firstLba, e.lastLba >= e.firstLba ? e.lastLba - e.firstLba + 1 : 0});
    }
    // Must precede the next call, which moves the list away.
    const std::vector<platform::SectorExtent> free = platform::AlignedFreeExtents(
        used, header.firstUsableLba, header.lastUsableLba, static_cast<std::uint32_t>(sector));
    const std::optional<platform::SectorExtent> best = platform::LargestAlignedFree(
        std::move(used), header.firstUsableLba, header.lastUsableLba, static_cast<std::uint32_t>(sector));
    if (!best) {
        return base::Fail("no stretch of 1 MiB would be free for the new partition");
    }
    for (const platform::SectorExtent& e : free) {
        p.freeExtents.push_back({e.start * sector, e.sectors * sector});
    }
    const FreeExtent chosen{best->start * sector, best->sectors * sector};
    if (p.freeExtents.front() != chosen) {
        p.otherChoice = p.freeExtents.front();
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
        return base::Fail("every entry of the table is in use: there is none for the new partition");
    }
    p.created.slot = static_cast<std::uint32_t>(freeSlot - usedSlots.begin());
    // With slots 0, 1 and 3 used, the new partition gets slot 2 and number 3, and the one in slot
    // 3 moves from number 3 to 4.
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
