// An MBR partition table read as Windows reads it: the four primary slots, then every extended boot
// record of each extended container, followed link by link to the end of the chain. libblkid stops
// at a link that points backwards (fdisk makes such chains when logical partitions are created out of
// disk order); Windows and sfdisk follow the links wherever they point, and so does this reader.
// It reads through a byte reader, so it runs on a drive, an image or a buffer alike.
#pragma once

#include "platform/posix/ReadBytes.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::posix {

struct MbrLayout {
    DWORD signature = 0;
    // Windows' layout entries: the four primary slots, then the four slots of each extended boot
    // record in the order of the chain. Offsets and lengths are bytes from the start of the drive: a
    // logical partition counts from its own record, a link to the next record from the start of the
    // extended container. Empty slots are all zero. PartitionNumber and RecognizedPartition are left
    // to the caller, which knows how Windows numbers and mounts.
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// Extended boot records followed per container at most: the chain of a damaged table may be
// endless, and no tool makes more logical partitions than this.
inline constexpr std::size_t kMaxExtendedBootRecords = 128;

// Reads the table from sector 0 with `sectorBytes`-byte sectors (512 to 65536). No value when sector
// 0 cannot be read or lacks the 55 AA signature. A record that cannot be read, lacks the signature, or was
// visited before ends its chain; the records before it stay listed.
std::optional<MbrLayout> ReadMbrLayout(const ReadBytes& read, std::uint32_t sectorBytes);

} // namespace platform::posix
