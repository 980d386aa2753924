#include "tools/check/Prediction.h"

#include "platform/disk_facts.h"
#include "platform/gpt_bytes.h"

#include <algorithm>
#include <vector>

namespace checker {

std::optional<Prediction> PredictLayout(const app::DiskSnapshot& snapshot, std::uint64_t targetOffset,
                                        std::uint64_t shrinkBytes) {
    platform::gpt::Header header;
    if (snapshot.table != app::TableRead::kOk || snapshot.sectorSize == 0 ||
        snapshot.backup.size() < 3 * app::kBackupRecordBytes ||
        platform::gpt::ReadHeader(snapshot.backup.data() + app::kBackupRecordBytes, app::kBackupRecordBytes,
                                  header) != platform::gpt::HeaderProblem::kNone) {
        return std::nullopt;
    }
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

    // The largest free stretch within the usable area, each aligned inward to whole MiB; the first of
    // equal ones wins.
    std::sort(entries.begin(), entries.end(),
              [](const app::TableEntry& a, const app::TableEntry& b) { return a.firstLba < b.firstLba; });
    const std::uint64_t grain = std::max<std::uint64_t>(1, platform::kBytesPerMiB / sector);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> best; // first sector, sectors
    auto consider = [&](std::uint64_t from, std::uint64_t to) {
        const std::uint64_t aligned = (from + grain - 1) / grain * grain;
        if (to < from || aligned > to || to - aligned + 1 < grain) {
            return;
        }
        const std::uint64_t sectors = (to - aligned + 1) / grain * grain;
        if (!best || sectors > best->second) {
            best = std::make_pair(aligned, sectors);
        }
    };
    std::uint64_t cursor = header.firstUsableLba;
    for (const app::TableEntry& e : entries) {
        if (e.firstLba > cursor) {
            consider(cursor, std::min(e.firstLba - 1, header.lastUsableLba));
        }
        cursor = std::max(cursor, e.lastLba + 1);
    }
    if (cursor <= header.lastUsableLba) {
        consider(cursor, header.lastUsableLba);
    }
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
    p.created.start = best->first * sector;
    p.created.length = best->second * sector;
    return p;
}

} // namespace checker
