#include "tools/list/DiskFacts.h"

#include "app/DriveSectors.h"
#include "format/Mbr.h"
#include "per/LayoutBuffer.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace lister {

namespace {

constexpr DWORD kVolumeTextChars = 261; // MAX_PATH + 1, as the inventory asks

TableView ReadTable(platform::DiskApi& api, HANDLE handle, std::int32_t style) {
    TableView table;
    std::vector<std::uint8_t> buffer;
    if (!PER::QueryLayout(api, handle, buffer, /*acceptFullBufferOnFailure=*/style == PARTITION_STYLE_MBR)) {
        return table;
    }
    const DRIVE_LAYOUT_INFORMATION_EX header = PER::HeaderOf(buffer);
    table.read = true;
    // Read as the inventory's list of that style reads it, so that its rows and this table agree.
    table.style = style;
    if (table.style == PARTITION_STYLE_GPT) {
        table.usableStart = header.Gpt.StartingUsableOffset.QuadPart;
        table.usableLength = header.Gpt.UsableLength.QuadPart;
    }
    std::uint32_t count = PER::EntriesToRead(buffer, header.PartitionCount);
    // The MBR list reads the four primary slots whatever the count says, as long as it is not 0.
    if (style == PARTITION_STYLE_MBR && header.PartitionCount != 0) {
        count = std::max(count, std::min<std::uint32_t>(4, PER::EntriesToRead(buffer, UINT32_MAX)));
    }
    table.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        table.entries.push_back(PER::EntryAt(buffer, i));
    }
    return table;
}

} // namespace

DiskFacts ReadDiskFacts(platform::DiskApi& api, std::int32_t disk, std::int32_t style) {
    DiskFacts facts;
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    const HANDLE handle =
        api.CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return facts;
    }
    DISK_GEOMETRY_EX geometry;
    std::memset(&geometry, 0, sizeof geometry);
    DWORD returned = 0;
    if (api.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                            &returned) &&
        returned >= offsetof(DISK_GEOMETRY_EX, Data)) {
        facts.geometryRead = true;
        facts.sizeBytes = geometry.DiskSize.QuadPart;
        facts.bytesPerSector = geometry.Geometry.BytesPerSector;
        facts.removable = geometry.Geometry.MediaType == RemovableMedia;
        const std::uint32_t cylinder = geometry.Geometry.TracksPerCylinder *
                                       geometry.Geometry.SectorsPerTrack * geometry.Geometry.BytesPerSector;
        facts.cylinderBytes = static_cast<std::int64_t>(cylinder);
    }

    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.Size = sizeof descriptor;
    returned = 0;
    if (api.DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &descriptor,
                            sizeof descriptor, &returned) &&
        returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof descriptor.BusType) {
        facts.descriptorRead = true;
        facts.bus = descriptor.BusType;
        facts.removable = descriptor.RemovableMedia != 0;
    }
    // A raw drive has no table to read.
    if (style == PARTITION_STYLE_GPT || style == PARTITION_STYLE_MBR) {
        facts.table = ReadTable(api, handle, style);
    }
    api.CloseHandle(handle);

    const std::u16string root = platform::FormatBounded(64, u"\\\\.\\PHYSICALDRIVE%d\\", {disk});
    facts.driveType = api.GetDriveTypeW(root.c_str());

    // A GPT drive, and a drive Windows takes for raw behind a protective MBR (neither copy of its
    // GPT readable): its table as the one rule for a sound GPT judges it.
    if (style == PARTITION_STYLE_GPT || style == PARTITION_STYLE_RAW) {
        app::DriveSectors sectors(disk);
        if (style == PARTITION_STYLE_RAW) {
            const base::Result<std::vector<std::uint8_t>> first = sectors.Read(0, 1);
            if (!first || !format::mbr::IsProtective(*first)) {
                return facts;
            }
        }
        const base::Result<format::gpt::Copies> copies = app::ReadGptCopies(sectors);
        if (copies) {
            facts.gptProblems = format::gpt::Check(*copies).problems;
        } else {
            facts.gptProblems = copies.Reason();
        }
    }
    return facts;
}

std::int32_t DeviceTypeCode(const DiskFacts& facts) {
    if (facts.driveType == DRIVE_FIXED && facts.descriptorRead && facts.bus == BusTypeUsb) {
        return 7;
    }
    return facts.driveType <= DRIVE_RAMDISK ? static_cast<std::int32_t>(facts.driveType) : 0;
}

VolumeFacts ReadVolumeFacts(platform::DiskApi& api, std::int32_t disk, std::uint32_t partition) {
    VolumeFacts facts;
    const std::u16string root = platform::PartitionVolumeRoot(disk, partition);
    char16_t volumeName[kVolumeTextChars] = {};
    char16_t fileSystem[kVolumeTextChars] = {};
    DWORD serial = 0;
    DWORD maxComponentLength = 0;
    DWORD flags = 0;
    if (!api.GetVolumeInformationW(root.c_str(), volumeName, kVolumeTextChars, &serial, &maxComponentLength,
                                   &flags, fileSystem, kVolumeTextChars)) {
        return facts;
    }
    facts.found = true;
    facts.fileSystem.assign(fileSystem, platform::BoundedLength(fileSystem, kVolumeTextChars));
    facts.label.assign(volumeName, platform::BoundedLength(volumeName, kVolumeTextChars));
    return facts;
}

} // namespace lister
