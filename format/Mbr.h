// An MBR partition table read as Windows reads it: the four primary slots, then every extended boot
// record of each extended container, followed link by link to the end of the chain. libblkid stops
// at a link that points backwards (fdisk makes such chains when logical partitions are created out of
// disk order); Windows and sfdisk follow the links wherever they point, and so does this reader.
// Bytes only: it reads through a ReadAt, and is told which types are containers (the one table of
// partition types knows).
#pragma once

#include "base/Result.h"
#include "format/ReadAt.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace format::mbr {

// Extended boot records followed per container at most: the chain of a damaged table may be
// endless, and no tool makes more logical partitions than this.
inline constexpr std::size_t kMaxExtendedBootRecords = 128;

// Whether the first 512 bytes of sector 0 are a protective MBR: the 55 AA signature and a slot of
// type 0xEE. Windows (and libblkid) look for a GPT only behind one.
bool IsProtective(std::span<const std::uint8_t> sector0);

// One slot as Windows lays it out. Places are bytes from the start of the drive: a logical
// partition counts from its own record, a link to the next record from the start of the extended
// container. An empty slot (type 0) is all zero.
struct Slot {
    std::uint8_t type = 0;
    bool boot = false;             // the boot indicator's high bit
    std::uint32_t firstSector = 0; // as the record keeps it, relative to its base
    std::int64_t offset = 0;       // bytes
    std::int64_t length = 0;       // bytes
};

struct Table {
    std::uint32_t signature = 0;
    // The four primary slots, then the four slots of each extended boot record in chain order.
    std::vector<Slot> slots;
};

// Reads the table from sector 0 with sectorBytes-byte sectors (512 to 65536). Refused when sector
// 0 cannot be read or lacks the 55 AA signature. A record that cannot be read, lacks the signature,
// or was visited before ends its chain; the records before it stay listed.
base::Result<Table> ReadTable(const ReadAt& read, std::uint32_t sectorBytes,
                              bool (*isContainer)(std::uint8_t));

} // namespace format::mbr
