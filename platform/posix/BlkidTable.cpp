#include "platform/posix/BlkidTable.h"

#include "platform/partition_types.h"
#include "platform/text.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

std::int64_t End(const PARTITION_INFORMATION_EX& e) {
    std::int64_t end = 0;
    if (__builtin_add_overflow(e.StartingOffset.QuadPart, e.PartitionLength.QuadPart, &end)) {
        return INT64_MAX;
    }
    return end;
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

// Windows' MBR layout: entries 0 to 3 the primary slots (empty ones zero), then one group of four
// per extended boot record: its logical partition, then the link to the next record.
void BuildMbr(model::DriveModel& d, blkid_partlist list, blkid_parttable table) {
    d.style = PARTITION_STYLE_MBR;
    const char* id = blkid_parttable_get_id(table);
    if (id != nullptr) {
        d.signature = static_cast<DWORD>(std::strtoul(id, nullptr, 16));
    }
    d.entries.assign(4, PARTITION_INFORMATION_EX{});
    std::vector<PARTITION_INFORMATION_EX> logicals;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition p = blkid_partlist_get_partition(list, i);
        if (p == nullptr || blkid_partition_get_table(p) != table) {
            continue;
        }
        PARTITION_INFORMATION_EX e = BaseEntry(PARTITION_STYLE_MBR, p);
        e.Mbr.PartitionType = static_cast<BYTE>(blkid_partition_get_type(p));
        e.Mbr.BootIndicator = (blkid_partition_get_flags(p) & 0x80) != 0;
        if (blkid_partition_is_logical(p)) {
            logicals.push_back(e);
            continue;
        }
        const int slot = blkid_partition_get_partno(p) - 1; // libblkid keeps slot numbers 1 to 4
        if (slot < 0 || slot > 3) {
            continue;
        }
        e.Mbr.HiddenSectors = static_cast<DWORD>(e.StartingOffset.QuadPart / d.bytesPerSector);
        d.entries[static_cast<std::size_t>(slot)] = e;
    }
    // Windows follows only the chains of type 5 and 0x0F containers (libblkid also follows 0x85).
    auto inContainer = [&](const PARTITION_INFORMATION_EX& logical) {
        return std::any_of(d.entries.begin(), d.entries.begin() + 4,
                           [&](const PARTITION_INFORMATION_EX& slot) {
                               return IsMbrContainer(slot.Mbr.PartitionType) &&
                                      logical.StartingOffset.QuadPart >= slot.StartingOffset.QuadPart &&
                                      logical.StartingOffset.QuadPart < End(slot);
                           });
    };
    logicals.erase(std::remove_if(logicals.begin(), logicals.end(),
                                  [&](const PARTITION_INFORMATION_EX& e) { return !inContainer(e); }),
                   logicals.end());
    for (std::size_t i = 0; i < logicals.size(); ++i) {
        PARTITION_INFORMATION_EX link{};
        if (i + 1 < logicals.size()) {
            // libblkid does not report where the next record lies; it lies between the end of this
            // partition and the start of the next one, so the link spans from here to the next end.
            link.PartitionStyle = PARTITION_STYLE_MBR;
            link.StartingOffset.QuadPart = End(logicals[i]);
            link.PartitionLength.QuadPart =
                std::max<std::int64_t>(0, End(logicals[i + 1]) - End(logicals[i]));
            link.Mbr.PartitionType = 0x05;
        }
        d.entries.push_back(logicals[i]);
        d.entries.push_back(link);
        d.entries.emplace_back();
        d.entries.emplace_back();
    }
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
            BuildMbr(drive, list, table);
        }
    }
    blkid_free_probe(probe);
}

} // namespace platform::posix
