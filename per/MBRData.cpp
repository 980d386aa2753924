#include "per/MBRData.h"

#include "per/Arith.h"
#include "per/LayoutBuffer.h"
#include "platform/disk_api.h"
#include "platform/partition_types.h"
#include "platform/text.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace PER {

namespace {

constexpr std::uint32_t kPrimarySlots = 4;
// Each extended boot record takes a group of four entries; the first of a group is its logical
// partition, the rest (the link to the next record, empty slots) are not read.
constexpr std::uint32_t kEntriesPerRecord = 4;
// A placeholder stands for the logical partitions when the layout holds no extended boot record.
constexpr std::uint32_t kFewestWithLogicals = 8;

// Inserts position into list before the first position whose entry starts strictly later, so
// equal offsets keep their table order. The list keeps at most limit positions: an insertion into
// a full list pushes its last one out, and a position that belongs behind all of them is dropped.
void InsertByOffset(std::vector<std::uint32_t>& list, std::uint32_t position, std::size_t limit,
                    const std::vector<std::uint8_t>& buffer) {
    const std::int64_t start = EntryAt(buffer, position).StartingOffset.QuadPart;
    auto at = list.begin();
    while (at != list.end() && EntryAt(buffer, *at).StartingOffset.QuadPart <= start) {
        ++at;
    }
    list.insert(at, position);
    if (list.size() > limit) {
        list.pop_back();
    }
}

} // namespace

MBRData::MBRData(std::int32_t diskNumber_, HANDLE handle) : DriveData(diskNumber_, handle) {
    LoadLayout();
}

bool MBRData::ReadLayout() {
    std::vector<std::uint8_t> buffer;
    // A drive may fail the call yet fill the whole buffer; that answer is used as it stands.
    if (!QueryLayout(deviceHandle, buffer, /*acceptFullBufferOnFailure=*/true)) {
        return false;
    }
    const DRIVE_LAYOUT_INFORMATION_EX header = HeaderOf(buffer);
    signature = header.Mbr.Signature;
    partitionCount = header.PartitionCount;
    BuildEntries(buffer);
    return true;
}

std::u16string MBRData::GetDiskId() {
    // 11 characters hold "-2147483648"; the twelfth is the terminator.
    return platform::FormatBounded(12, u"%d", {static_cast<std::int32_t>(signature)});
}

bool MBRData::QueryGeometry() {
    DISK_GEOMETRY_EX geometry;
    std::memset(&geometry, 0, sizeof geometry);
    DWORD returned = 0;
    if (!platform::Disk().DeviceIoControl(deviceHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                                          &geometry, sizeof geometry, &returned)) {
        return false;
    }
    tracksPerCylinder = geometry.Geometry.TracksPerCylinder;
    sectorsPerTrack = geometry.Geometry.SectorsPerTrack;
    bytesPerSector = geometry.Geometry.BytesPerSector;
    return true;
}

std::int64_t MBRData::CylinderBytes() const {
    // 32-bit product, taken modulo 2^32 like the drive's own DWORD arithmetic, widened without sign.
    const std::uint32_t product = tracksPerCylinder * sectorsPerTrack * bytesPerSector;
    return static_cast<std::int64_t>(product);
}

bool MBRData::GapBetween(std::int64_t end, std::int64_t start, std::int64_t cylinder) {
    if (cylinder == 0) {
        return false;
    }
    return SubWrap(SubWrap(start / cylinder, end / cylinder), 1) > 0;
}

void MBRData::AppendGap(std::int64_t end, std::int64_t start) {
    auto* row = new PartitionEntry;
    row->sizeMB = SubWrap(start, end) / kBytesPerMiB;
    row->kind = Unused;
    row->typeName = u"Entry Unused";
    AppendRow(row);
}

void MBRData::AppendPartition(const PARTITION_INFORMATION_EX& entry, std::int32_t kind, bool lookUpLetter) {
    auto row = std::make_unique<PartitionEntry>();
    std::memcpy(&row->info, &entry, sizeof row->info);
    row->partitionNumber = entry.PartitionNumber;
    row->sizeMB = entry.PartitionLength.QuadPart / kBytesPerMiB;
    row->kind = kind;
    char16_t letter = 0;
    if (lookUpLetter && GetDriveLetter(row->partitionNumber, letter)) {
        row->driveLetter.assign(1, letter);
    }
    GetVolumeInfo(*row, row->typeName, row->label);
    AppendRow(row.release());
}

void MBRData::AppendContainerPlaceholder(const PARTITION_INFORMATION_EX& container) {
    auto* row = new PartitionEntry;
    row->sizeMB = container.PartitionLength.QuadPart / kBytesPerMiB;
    row->kind = Logical;
    row->typeName = u"Entry Unused";
    AppendRow(row);
}

void MBRData::BuildEntries(const std::vector<std::uint8_t>& buffer) {
    DeleteRows();
    if (!QueryGeometry()) {
        return;
    }
    const std::int64_t cylinder = CylinderBytes();
    // A count beyond the entries that the buffer holds (a failed call that filled the buffer) is
    // treated as the number of entries actually there.
    const std::uint32_t count = EntriesToRead(buffer, partitionCount);

    // The four primary slots are read whatever the count says, as long as it is not 0; every buffer
    // holds them.
    const std::uint32_t held = EntriesToRead(buffer, UINT32_MAX);
    std::vector<std::uint32_t> primaries;
    if (partitionCount != 0) {
        for (std::uint32_t i = 0; i < kPrimarySlots && i < held; ++i) {
            if (EntryAt(buffer, i).Mbr.PartitionType != 0) {
                InsertByOffset(primaries, i, kPrimarySlots, buffer);
            }
        }
    }

    std::int64_t end = 0;
    for (const std::uint32_t p : primaries) {
        const PARTITION_INFORMATION_EX entry = EntryAt(buffer, p);
        if (!platform::IsMbrContainer(entry.Mbr.PartitionType)) {
            const std::int64_t start = entry.StartingOffset.QuadPart;
            if (GapBetween(end, start, cylinder)) {
                AppendGap(end, start);
            }
            AppendPartition(entry, Primary, /*lookUpLetter=*/true);
            end = AddWrap(start, entry.PartitionLength.QuadPart);
            continue;
        }

        const std::int64_t containerStart = entry.StartingOffset.QuadPart;
        const std::int64_t containerEnd = AddWrap(containerStart, entry.PartitionLength.QuadPart);
        // The container's row comes first, then the free space in front of it.
        AppendPartition(entry, Extended, /*lookUpLetter=*/false);
        if (GapBetween(end, containerStart, cylinder)) {
            AppendGap(end, containerStart);
        }
        if (count >= kFewestWithLogicals) {
            const std::uint32_t most = count / kEntriesPerRecord - 1;
            std::vector<std::uint32_t> logicals;
            // count is at least 8 here, so count - 1 cannot wrap, and k stays below count, which the
            // buffer's size bounds far below the point where k could wrap.
            for (std::uint32_t k = kPrimarySlots; k < count - 1; k += kEntriesPerRecord) {
                if (EntryAt(buffer, k).Mbr.PartitionType != 0) {
                    InsertByOffset(logicals, k, most, buffer);
                }
            }
            end = containerStart;
            for (const std::uint32_t k : logicals) {
                const PARTITION_INFORMATION_EX logical = EntryAt(buffer, k);
                std::int64_t start = logical.StartingOffset.QuadPart;
                if (start < containerStart) {
                    start = containerStart;
                }
                if (GapBetween(end, start, cylinder)) {
                    AppendGap(end, start);
                }
                AppendPartition(logical, Logical, /*lookUpLetter=*/true);
                end = AddWrap(start, logical.PartitionLength.QuadPart);
            }
            if (GapBetween(end, containerEnd, cylinder)) {
                AppendGap(end, containerEnd);
            }
        } else {
            AppendContainerPlaceholder(entry);
        }
        end = containerEnd;
    }

    const std::int64_t diskSize = GetDiskSize();
    if (GapBetween(end, diskSize, cylinder)) {
        AppendGap(end, diskSize);
    }
}

} // namespace PER
