// diskpart's documented rule for shrink: it works on an NTFS volume and on a volume without a file
// system. Anything else this diskpart finds on the partition (BitLocker, FAT, exFAT, another file
// system, a boot sector it cannot name) is refused, and nothing is changed: a shrink of a volume it
// does not understand would cut off the end of the partition, whatever is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace diskpart {

struct ShrinkTarget {
    enum Kind { kNtfs, kNoFileSystem, kRefused };
    Kind kind = kRefused;
    std::string found; // what was found, for the refusal: "BitLocker", "vfat", "a boot sector", ...
};

// From libblkid's answer for the partition ("ntfs", "vfat", "" for nothing found, "?" for a probe
// that failed or found more than one) and the partition's first sector.
ShrinkTarget ClassifyForShrink(const std::string& blkidType, const std::uint8_t* firstSector,
                               std::size_t size);

// Probes size bytes of fd from offset and reads their first sector.
ShrinkTarget ClassifyForShrink(int fd, std::uint64_t offset, std::uint64_t size);

} // namespace diskpart
