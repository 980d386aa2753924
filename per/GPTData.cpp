#include "per/GPTData.h"

#include "per/Arith.h"
#include "per/GptTypes.h"
#include "per/LayoutBuffer.h"
#include "platform/disk_api.h"
#include "platform/text.h"

#include <cstring>
#include <memory>

namespace PER {

namespace {
// Free space counts as a gap only when it is longer than this.
constexpr std::int64_t kGapThreshold = 2 * kBytesPerMiB;
} // namespace

GPTData::GPTData(std::int32_t diskNumber_, HANDLE handle) : DriveData(diskNumber_, handle) {
    LoadLayout();
}

bool GPTData::ReadLayout() {
    std::vector<std::uint8_t> buffer;
    if (!QueryLayout(deviceHandle, buffer, /*acceptFullBufferOnFailure=*/false)) {
        return false;
    }
    const DRIVE_LAYOUT_INFORMATION_EX header = HeaderOf(buffer);
    diskId = header.Gpt.DiskId;
    partitionCount = header.PartitionCount;
    BuildEntries(buffer);
    return true;
}

std::u16string GPTData::GetDiskId() {
    return platform::GuidToBracedText(diskId);
}

PartitionEntry* GPTData::MakePartitionRow(const PARTITION_INFORMATION_EX& entry) {
    auto row = std::make_unique<PartitionEntry>();
    std::memcpy(&row->info, &entry, sizeof row->info);
    row->sizeMB = entry.PartitionLength.QuadPart / kBytesPerMiB;
    row->partitionNumber = entry.PartitionNumber;
    char16_t letter = 0;
    if (GetDriveLetter(row->partitionNumber, letter)) {
        row->driveLetter.assign(1, letter);
    }
    ClassifyEntry(*row);
    return row.release();
}

void GPTData::AppendGap(std::int64_t bytes) {
    auto* row = new PartitionEntry;
    row->sizeMB = bytes / kBytesPerMiB;
    row->kind = Unused;
    row->typeName = u"Entry Unused";
    AppendRow(row);
}

void GPTData::BuildEntries(const std::vector<std::uint8_t>& buffer) {
    DeleteRows();
    const std::uint32_t count = EntriesToRead(buffer, partitionCount);
    if (count == 0) {
        // No partitions: the whole disk is free space, shown as one gap row when it is large enough.
        const std::int64_t diskSize = GetDiskSize();
        if (kGapThreshold < diskSize) {
            AppendGap(diskSize);
        }
        return;
    }
    PARTITION_INFORMATION_EX previous = EntryAt(buffer, 0);
    AppendRow(MakePartitionRow(previous));
    for (std::uint32_t i = 1; i < count; ++i) {
        const PARTITION_INFORMATION_EX entry = EntryAt(buffer, i);
        const std::int64_t end = AddWrap(previous.StartingOffset.QuadPart, previous.PartitionLength.QuadPart);
        const std::int64_t start = entry.StartingOffset.QuadPart;
        if (start > AddWrap(end, kGapThreshold)) {
            AppendGap(SubWrap(start, end));
        }
        AppendRow(MakePartitionRow(entry));
        previous = entry;
    }
    const std::int64_t end = AddWrap(previous.StartingOffset.QuadPart, previous.PartitionLength.QuadPart);
    const std::int64_t diskSize = GetDiskSize();
    if (AddWrap(end, kGapThreshold) < diskSize) {
        AppendGap(SubWrap(diskSize, end));
    }
}

void GPTData::ClassifyEntry(PartitionEntry& row) {
    const GUID& type = row.info.Gpt.PartitionType;
    if (platform::SameGuid(type, kMsftReservedGuid)) {
        row.typeName = u"Microsoft reserved partition";
        row.kind = Reserved;
    } else if (platform::SameGuid(type, kEfiSystemGuid)) {
        row.kind = EfiSystem;
        GetVolumeInfo(row, row.typeName, row.label);
        row.typeName = u"EFI system partition";
    } else if (platform::SameGuid(type, kBasicDataGuid)) {
        row.typeName = u"BASIC data partition";
        row.kind = Primary;
        GetVolumeInfo(row, row.typeName, row.label);
    } else if (platform::SameGuid(type, kMsftRecoveryGuid)) {
        row.typeName = u"Windows recovery environment partition";
        row.kind = Primary;
        GetVolumeInfo(row, row.typeName, row.label);
    } else {
        row.kind = Unused;
        row.typeName = u"Entry Unused";
    }
}

} // namespace PER
