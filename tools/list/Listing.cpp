#include "tools/list/Listing.h"

#include "per/DriveData.h"
#include "per/DriveManager.h"
#include "platform/disk_facts.h"
#include "platform/text.h"
#include "tools/list/DiskFacts.h"
#include "tools/list/FactNames.h"
#include "tools/list/RowPlaces.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace lister {

namespace {

RowType TypeOf(const RowPlace& place) {
    return place.gap ? RowType::kGap : place.placeholder ? RowType::kPlaceholder : RowType::kPartition;
}

// The row as the inventory has it and, beside it, what its layout entry and its volume say.
ListedRow RowOf(std::int32_t style, const PartitionEntry& entry, const RowPlace& place,
                const VolumeFacts& volume, GapStatus gapStatus) {
    const PARTITION_INFORMATION_EX& info = entry.info;
    const bool gpt = style == PARTITION_STYLE_GPT;
    const bool mbr = style == PARTITION_STYLE_MBR;
    ListedRow row;
    row.index = entry.index;
    row.partitionNumber = entry.partitionNumber;
    row.sizeMB = entry.sizeMB;
    row.kind = entry.kind;
    row.kindName = PartitionKindName(entry.kind);
    row.letter = Letter(entry);
    row.typeName = platform::ToUtf8(entry.typeName);
    row.label = platform::ToUtf8(entry.label);
    row.startingOffset = info.StartingOffset.QuadPart;
    row.partitionLength = info.PartitionLength.QuadPart;
    row.mbrType = mbr ? info.Mbr.PartitionType : 0;
    row.gptType = gpt ? platform::GuidToText(info.Gpt.PartitionType) : std::string();
    row.type = TypeOf(place);
    row.placed = place.placed;
    row.start = place.start;
    row.length = place.length;
    if (row.type == RowType::kPartition) {
        row.partitionType = TypeText(style, info);
        row.partitionTypeName = TypeName(style, info);
        row.active = mbr && info.Mbr.BootIndicator != 0;
        if (gpt) {
            row.partitionGuid = platform::GuidToText(info.Gpt.PartitionId);
            // WCHAR is UTF-16 on every platform (win_types.h checks it on Windows).
            const auto* name = reinterpret_cast<const char16_t*>(info.Gpt.Name);
            row.partitionName = platform::ToUtf8(
                std::u16string_view(name, platform::BoundedLength(name, std::size(info.Gpt.Name))));
            row.attributes = Hex(info.Gpt.Attributes, 16);
            row.attributeNames = AttributeNames(info.Gpt.Attributes);
        }
    }
    row.fileSystem = platform::ToUtf8(volume.fileSystem);
    row.volumeLabel = platform::ToUtf8(volume.label);
    row.gapStatus = gapStatus;
    return row;
}

// Every problem the one rule for a sound GPT finds, as drumlin-check refuses the table for; on MBR
// what Windows lists as it stands.
std::vector<std::string> WarningsOf(std::int32_t style, const DiskFacts& facts, std::int64_t sizeBytes) {
    if (style == PARTITION_STYLE_MBR) {
        return TableWarnings(facts.table, sizeBytes, facts.bytesPerSector);
    }
    std::vector<std::string> warnings;
    if (!facts.gptProblems) {
        warnings.push_back("its GPT cannot be read: " + facts.gptProblems.Message());
        return warnings;
    }
    for (const format::gpt::Finding& problem : *facts.gptProblems) {
        warnings.push_back(format::gpt::Describe(problem));
    }
    return warnings;
}

// Everything the lister shows of one drive, asked while the inventory holds its handles.
ListedDrive Collect(platform::DiskApi& api, std::int32_t number, std::string path, PER::DriveData& data) {
    ListedDrive drive;
    drive.number = number;
    drive.path = std::move(path);
    drive.style = data.GetStyle();
    const DiskFacts facts = ReadDiskFacts(api, number, drive.style);
    const std::int64_t listedSize = data.GetDiskSize();
    drive.sizeBytes = facts.geometryRead ? facts.sizeBytes : listedSize;

    std::vector<const PartitionEntry*> entries;
    for (std::int32_t i = 0; i < data.GetEntryCount(); ++i) {
        entries.push_back(data.GetEntry(static_cast<std::uint32_t>(i)));
    }
    // The inventory's own size decides its gap rows, so it places them too.
    const std::vector<RowPlace> places = PlaceRows(entries, drive.style, listedSize, facts.cylinderBytes);
    const Occupancy occupancy = OccupancyOf(facts.table);
    drive.rows.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RowPlace& place = places[i];
        VolumeFacts volume; // asked only for rows with a partition number
        if (!place.gap && entries[i]->partitionNumber != 0) {
            volume = ReadVolumeFacts(api, number, entries[i]->partitionNumber);
        }
        const GapStatus gap =
            place.gap ? StatusOfGap(occupancy, place.start, place.length, place.placed) : GapStatus::kUnknown;
        drive.rows.push_back(RowOf(drive.style, *entries[i], place, volume, gap));
    }
    drive.freeSpaceKnown = facts.table.read && (facts.table.style == PARTITION_STYLE_GPT ||
                                                facts.table.style == PARTITION_STYLE_MBR);
    drive.freeSpace = FindFreeSpace(facts.table, drive.sizeBytes, facts.cylinderBytes);
    drive.warnings = WarningsOf(drive.style, facts, drive.sizeBytes);

    drive.deviceType = data.GetDeviceType();
    drive.diskSize = listedSize;
    const std::u16string diskId = data.GetDiskId();
    drive.diskId = platform::ToUtf8(diskId);
    drive.styleName = StyleName(drive.style);
    drive.sectorSize = facts.bytesPerSector;
    drive.identifier = Identifier(drive.style, diskId);
    drive.deviceTypeName = DeviceTypeName(DeviceTypeCode(facts));
    drive.bus = BusName(facts.bus);
    drive.removable = facts.removable;
    return drive;
}

} // namespace

const char* RowTypeName(RowType type) {
    switch (type) {
    case RowType::kGap:
        return "gap";
    case RowType::kPlaceholder:
        return "placeholder";
    case RowType::kPartition:
        break;
    }
    return "partition";
}

Listing CollectListing(platform::DiskApi& disk, DriveNames& names) {
    platform::ScopedDiskApi use(disk);
    // The inventory keeps the ntdll module it looked up; it belongs to this run's backend.
    PER::DriveManager* manager = PER::DriveManager::Instance();

    Listing listing;
    std::vector<bool> listed(static_cast<std::size_t>(std::max(names.DiskCount(), 0)), false);
    for (std::uint32_t position = 0; position < manager->GetDeviceCount(); ++position) {
        const PER::DriveDevice* device = manager->GetDevice(position);
        PER::DriveData* data = manager->GetDriveData(position);
        if (data == nullptr) {
            continue;
        }
        const std::int32_t number = device->DiskNumber();
        if (static_cast<std::size_t>(number) < listed.size()) {
            listed[static_cast<std::size_t>(number)] = true;
        }
        listing.drives.push_back(Collect(disk, number, names.PathOf(number), *data));
    }

    // Every named drive that is missing from the list gets a reason.
    for (std::int32_t n = 0; n < names.DiskCount(); ++n) {
        std::string path = names.PathOf(n);
        if (path.empty() || listed[static_cast<std::size_t>(n)]) {
            continue;
        }
        std::optional<std::string> reason = WhyNotListed(names, n);
        if (reason) {
            listing.missing.push_back({n, std::move(path), std::move(*reason)});
        }
    }
    PER::DriveManager::Release();
    return listing;
}

} // namespace lister
