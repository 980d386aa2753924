// What a disk backend knows about the machine, in one shape whatever it was read from (a fake
// machine in a test, Linux drives and images): drives with their geometry, bus and partition table,
// the drive roots with their DOS devices, and the volumes behind the roots. ModelDisk turns it into
// the Windows answers.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::model {

// A GPT's usable area, which Windows reports in the layout header: [start, start + length) in bytes.
struct GptUsableArea {
    std::int64_t start = 0;
    std::int64_t length = 0;
};
// That of a standard GPT (128 entries of 128 bytes, backup at the end of the disk).
GptUsableArea StandardGptUsableArea(std::int64_t diskSize, DWORD bytesPerSector);

struct DriveModel {
    // The error opening the drive gives; ERROR_SUCCESS when it opens.
    DWORD openError = ERROR_SUCCESS;

    std::int64_t size = 0;
    DWORD bytesPerSector = 512;
    DWORD tracksPerCylinder = 255;
    DWORD sectorsPerTrack = 63;
    bool removable = false;
    // What GetDriveTypeW gives for the drive's \\.\PHYSICALDRIVEN\ root.
    UINT driveType = DRIVE_FIXED;
    STORAGE_BUS_TYPE bus = BusTypeUnknown;

    PARTITION_STYLE style = PARTITION_STYLE_RAW;
    DWORD signature = 0; // MBR
    GUID diskId{};       // GPT
    // The layout's entries in the order the layout lists them; on MBR the four primary slots, then
    // four entries per extended boot record.
    std::vector<PARTITION_INFORMATION_EX> entries;
    // PartitionCount as reported, when it is not the number of entries (a lying drive).
    std::optional<DWORD> reportedCount;
    // A GPT header's usable area and number of entry slots, as the layout header reports them; unset,
    // those of the standard table for the drive's size and sector size.
    std::optional<GptUsableArea> gptUsable;
    DWORD gptSlots = 128;

    // Answers taken as they were given on another machine (a capture), served byte for byte instead
    // of being made from the fields above; empty: made. A non-zero error fails that query with it.
    std::vector<std::uint8_t> geometryAnswer; // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
    std::vector<std::uint8_t> layoutAnswer;   // IOCTL_DISK_GET_DRIVE_LAYOUT_EX
    std::vector<std::uint8_t> storageAnswer;  // IOCTL_STORAGE_QUERY_PROPERTY, the device descriptor
    DWORD geometryError = ERROR_SUCCESS;
    DWORD layoutError = ERROR_SUCCESS;
    DWORD storageError = ERROR_SUCCESS;

    // Bytes of the drive known by their offset (a capture's table sectors and boot sectors), served by
    // ReadFile; every other byte of the drive reads as zero.
    std::map<std::int64_t, std::vector<std::uint8_t>> sectors;

    // Whether the drive's NT links \Device\HarddiskN\PartitionM come from volumeOfNumber: partition 0
    // names the whole disk, \Device\HarddiskN\DRN; partition n its volume.
    bool partitionLinks = false;
    // K of \Device\HarddiskVolumeK of partition number n at index n - 1 (0: none).
    std::vector<std::uint32_t> volumeOfNumber;
};

// A drive root as GetLogicalDriveStringsW lists it, and its DOS device.
struct Root {
    char16_t letter = 0;
    std::u16string dosTarget;
    bool dosFails = false;
};

// The volume behind a drive letter.
struct Volume {
    std::u16string label;
    std::u16string fileSystem;
    DWORD serial = 0;
    bool removable = false;
};

} // namespace platform::model
