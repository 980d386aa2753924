// An MBR partition table as Windows' layout entries: the format layer's reading (format/Mbr.h: the
// four primary slots, then every extended boot record of each container, link by link wherever the
// links point) turned into PARTITION_INFORMATION_EX. It reads through a byte reader, so it runs on a
// drive, an image or a buffer alike.
#pragma once

#include "format/Mbr.h"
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

// Extended boot records followed per container at most.
inline constexpr std::size_t kMaxExtendedBootRecords = format::mbr::kMaxExtendedBootRecords;

// Reads the table from sector 0 with `sectorBytes`-byte sectors (512 to 65536). No value when sector
// 0 cannot be read or lacks the 55 AA signature. A record that cannot be read, lacks the signature, or was
// visited before ends its chain; the records before it stay listed.
std::optional<MbrLayout> ReadMbrLayout(const ReadBytes& read, std::uint32_t sectorBytes);

} // namespace platform::posix
