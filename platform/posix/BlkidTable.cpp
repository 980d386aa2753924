#include "platform/posix/BlkidTable.h"

#include "platform/partition_types.h"
#include "platform/posix/GptTable.h"
#include "platform/posix/MbrChain.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace platform::posix {

namespace {

void BuildGpt(model::DriveModel& d, GptLayout table) {
    d.style = PARTITION_STYLE_GPT;
    d.diskId = table.diskId;
    d.entries = std::move(table.entries);
    // Windows reports the header's own usable area and slot count in the layout.
    const std::int64_t sector = d.bytesPerSector;
    d.gptUsable = model::GptUsableArea{
        static_cast<std::int64_t>(table.firstUsableLba) * sector,
        static_cast<std::int64_t>(table.lastUsableLba - table.firstUsableLba + 1) * sector};
    d.gptSlots = table.slots;
}

// Windows' MBR layout: entries 0 to 3 the primary slots, then the four slots of each extended boot
// record in chain order, read whole as Windows reads it (libblkid's list stops at a link that points
// backwards, so it only tells that the table is MBR).
void BuildMbr(const ReadBytes& read, model::DriveModel& d) {
    std::optional<MbrLayout> table = ReadMbrLayout(read, d.bytesPerSector);
    if (!table) {
        return;
    }
    d.style = PARTITION_STYLE_MBR;
    d.signature = table->signature;
    d.entries = std::move(table->entries);
    // Windows numbers the partitions 1, 2, 3, ... in entry order, skipping empty slots, containers
    // and links, so the first logical after three primaries is 4.
    DWORD number = 0;
    for (PARTITION_INFORMATION_EX& entry : d.entries) {
        const BYTE type = entry.Mbr.PartitionType;
        if (type != 0 && !IsMbrContainer(type)) {
            entry.PartitionNumber = ++number;
            const PartitionType* known = FindMbrType(type);
            entry.Mbr.RecognizedPartition = known != nullptr && known->windowsLetter;
        }
    }
}

} // namespace

void ReadPartitionTable(int fd, model::DriveModel& drive) {
    const ReadBytes read = PreadBytes(fd);
    // Behind a protective MBR only a GPT is looked for: one unusable in both copies leaves the drive raw.
    if (HasProtectiveMbr(read)) {
        if (std::optional<GptLayout> table = ReadGptLayout(read, drive.bytesPerSector, drive.size)) {
            BuildGpt(drive, std::move(*table));
        }
        return;
    }
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return;
    }
    if (blkid_probe_set_device(probe, fd, 0, drive.size) == 0) {
        blkid_probe_enable_superblocks(probe, 0);
        blkid_probe_enable_partitions(probe, 1);
        // Whether sector 0 is an MBR that Windows reads as one (libblkid tells a FAT boot sector and
        // other look-alikes from a partition table); any other table leaves the disk raw, as on Windows.
        char dos[] = "dos";
        char* known[] = {dos, nullptr};
        blkid_probe_filter_partitions_type(probe, BLKID_FLTR_ONLYIN, known);
        blkid_partlist list = blkid_probe_get_partitions(probe);
        blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
        const char* type = table ? blkid_parttable_get_type(table) : nullptr;
        if (type != nullptr && std::strcmp(type, "dos") == 0) {
            BuildMbr(read, drive);
        }
    }
    blkid_free_probe(probe);
}

} // namespace platform::posix
