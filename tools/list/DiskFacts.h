// What the lister learns about a drive and its partitions besides the inventory's rows, asked through
// the same disk queries, on a read-only handle of its own: the size and sector size of every drive
// (a raw drive's list has no handle, so the inventory knows no size for it), its bus and whether it
// is removable, and the file system on each partition, found through the partition's own volume root
// whether or not the partition has a drive letter.
#pragma once

#include "base/Result.h"
#include "format/GptCheck.h"
#include "platform/disk_api.h"
#include "tools/list/FreeSpace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lister {

struct DiskFacts {
    // The geometry query answered: the fields below it hold its answer.
    bool geometryRead = false;
    std::int64_t sizeBytes = 0;
    DWORD bytesPerSector = 0;
    // Bytes per cylinder as the MBR list computes them: a 32-bit product, 0 when it wraps to 0.
    std::int64_t cylinderBytes = 0;
    // GetDriveTypeW's answer for this drive's own path.
    UINT driveType = DRIVE_UNKNOWN;
    // The storage property query answered: bus and removable medium from its descriptor; otherwise
    // the bus is unknown and removable comes from the geometry's media type.
    bool descriptorRead = false;
    std::int32_t bus = BusTypeUnknown;
    bool removable = false;
    // The partition table as the layout query answers it, read as the inventory's list of the drive's
    // style reads it (an MBR answer that failed yet filled the whole buffer is taken, and its four
    // primary slots whatever the count says), so that the rows and the table agree.
    TableView table;
    // A GPT drive's table read from its sectors, both copies, and judged by the one rule for a sound
    // GPT: its problems, or why its sectors could not be read at all. No problems for other drives.
    base::Result<std::vector<format::gpt::Finding>> gptProblems = std::vector<format::gpt::Finding>{};
};

// Opens \\.\PhysicalDrive<disk> for reading and asks it; a drive that does not open gives facts with
// nothing read. `style` is the inventory's style of the drive; a GPT drive's sectors are read too.
// Every handle opened is closed.
DiskFacts ReadDiskFacts(platform::DiskApi& api, std::int32_t disk, std::int32_t style);

struct VolumeFacts {
    bool found = false;
    std::u16string fileSystem;
    std::u16string label; // as the volume has it: empty when it has none
};

// GetVolumeInformationW on \\?\GLOBALROOT\Device\Harddisk<disk>\Partition<partition>\ .
VolumeFacts ReadVolumeFacts(platform::DiskApi& api, std::int32_t disk, std::uint32_t partition);

// The device type code of the inventory (0 to 7, 7 a fixed disk on USB) for these facts.
std::int32_t DeviceTypeCode(const DiskFacts& facts);

} // namespace lister
