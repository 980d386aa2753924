// The root path of a partition's own volume, which GetVolumeInformationW takes whether or not the
// volume has a drive letter: the NT link of the partition, \Device\Harddisk<disk>\Partition<number>,
// reached from Win32 through \\?\GLOBALROOT and ended by a backslash as every volume root is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct PartitionRef {
    std::int32_t disk = 0;
    std::uint32_t partition = 0;
};

// The NT link name of a partition: \Device\Harddisk<disk>\Partition<partition>.
std::u16string PartitionLink(std::int32_t disk, std::uint32_t partition);

// The disk and partition of an NT link name \Device\Harddisk<disk>\Partition<partition>, matched with
// or without regard to letter case; partition 0 names the whole disk. No value for any other text.
std::optional<PartitionRef> ParsePartitionLink(std::u16string_view name, bool ignoreCase);

// \\?\GLOBALROOT\Device\Harddisk<disk>\Partition<partition>\ .
std::u16string PartitionVolumeRoot(std::int32_t disk, std::uint32_t partition);

// The disk and partition a root made by PartitionVolumeRoot names, in any letter case (NT object
// names are case-insensitive); no value for any other text. Numbers are decimal without sign or
// leading zeros, as Windows spells them; partition 0 (the whole disk) is no partition.
std::optional<PartitionRef> ParsePartitionVolumeRoot(std::u16string_view root);

} // namespace platform
