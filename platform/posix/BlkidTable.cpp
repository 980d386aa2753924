#include "platform/posix/BlkidTable.h"

#include "platform/partition_types.h"
#include "platform/posix/MbrChain.h"
#include "platform/text.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace platform::posix {

namespace {

// libblkid counts partition starts and sizes in 512-byte units, whatever the device's sectors.
constexpr std::int64_t kBlkidUnit = 512;

std::int64_t BlkidBytes(blkid_loff_t units) {
    std::int64_t bytes = 0;
    if (units < 0 || __builtin_mul_overflow(static_cast<std::int64_t>(units), kBlkidUnit, &bytes)) {
        return units < 0 ? 0 : INT64_MAX; // not a real partition; listed, never used to read
    }
    return bytes;
}

PARTITION_INFORMATION_EX BaseEntry(PARTITION_STYLE style, blkid_partition p) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = style;
    e.StartingOffset.QuadPart = BlkidBytes(blkid_partition_get_start(p));
    e.PartitionLength.QuadPart = BlkidBytes(blkid_partition_get_size(p));
    return e;
}

void BuildGpt(model::DriveModel& d, blkid_partlist list, blkid_parttable table) {
    d.style = PARTITION_STYLE_GPT;
    const char* id = blkid_parttable_get_id(table);
    if (id != nullptr) {
        d.diskId = GuidFromText(id).value_or(GUID{});
    }
    const int count = blkid_partlist_numof_partitions(list);
    d.entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        blkid_partition p = blkid_partlist_get_partition(list, i);
        if (p == nullptr || blkid_partition_get_table(p) != table) {
            continue;
        }
        PARTITION_INFORMATION_EX e = BaseEntry(PARTITION_STYLE_GPT, p);
        // Windows numbers the used entries 1, 2, 3, ... in table order, skipping unused slots.
        e.PartitionNumber = static_cast<DWORD>(d.entries.size() + 1);
        const char* type = blkid_partition_get_type_string(p);
        const char* uuid = blkid_partition_get_uuid(p);
        e.Gpt.PartitionType = type ? GuidFromText(type).value_or(GUID{}) : GUID{};
        e.Gpt.PartitionId = uuid ? GuidFromText(uuid).value_or(GUID{}) : GUID{};
        e.Gpt.Attributes = blkid_partition_get_flags(p);
        if (const char* name = blkid_partition_get_name(p)) {
            const std::u16string wide = FromUtf8(name);
            std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), std::size(e.Gpt.Name)), e.Gpt.Name);
        }
        d.entries.push_back(e);
    }
}

// Windows' MBR layout: entries 0 to 3 the primary slots, then the four slots of each extended boot
// record in chain order, read whole as Windows reads it (libblkid's list stops at a link that points
// backwards, so it only tells that the table is MBR).
void BuildMbr(int fd, model::DriveModel& d) {
    const ReadBytes read = [fd](std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
        return pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
    };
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
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return;
    }
    if (blkid_probe_set_device(probe, fd, 0, drive.size) == 0) {
        blkid_probe_enable_superblocks(probe, 0);
        blkid_probe_enable_partitions(probe, 1);
        // Windows knows these two; any other table leaves the disk raw, as on Windows.
        char gpt[] = "gpt";
        char dos[] = "dos";
        char* known[] = {gpt, dos, nullptr};
        blkid_probe_filter_partitions_type(probe, BLKID_FLTR_ONLYIN, known);
        blkid_partlist list = blkid_probe_get_partitions(probe);
        // A protective MBR in front of an unreadable GPT gives a list without a table.
        blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
        const char* type = table ? blkid_parttable_get_type(table) : nullptr;
        if (type != nullptr && std::strcmp(type, "gpt") == 0) {
            BuildGpt(drive, list, table);
        } else if (type != nullptr && std::strcmp(type, "dos") == 0) {
            BuildMbr(fd, drive);
        }
    }
    blkid_free_probe(probe);
}

} // namespace platform::posix
