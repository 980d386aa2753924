#include "format/BootSector.h"

#include "format/LittleEndian.h"

#include <cstring>

namespace format::boot {
namespace {

using le::Get16;
using le::Get64;
bool Has(const std::uint8_t* sector, std::size_t offset, const char* text) {
    return std::memcmp(sector + offset, text, std::strlen(text)) == 0;
}

VolumeFound Ntfs(const std::uint8_t* s, std::uint64_t partitionBytes) {
    VolumeFound damaged{VolumeKind::kNtfsDamaged, 0};
    const std::uint32_t bytesPerSector = Get16(s + 11);
    if (bytesPerSector < 256 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0 ||
        s[510] != 0x55 || s[511] != 0xAA) {
        return damaged;
    }
    // Sectors per cluster: a power of two up to 128, or from 0xF4 on 2^(256 - value), as NTFS
    // writes clusters above 64 KiB.
    const std::uint8_t code = s[13];
    std::uint64_t sectorsPerCluster = 0;
    if (code != 0 && code <= 0x80 && (code & (code - 1)) == 0) {
        sectorsPerCluster = code;
    } else if (code >= 0xF4) {
        sectorsPerCluster = 1ull << (256 - code);
    } else {
        return damaged;
    }
    const std::uint64_t totalSectors = Get64(s + 0x28);
    if (totalSectors == 0 || totalSectors > UINT64_MAX / bytesPerSector) {
        return damaged;
    }
    const std::uint64_t volumeBytes = totalSectors * bytesPerSector;
    const std::uint64_t clusterBytes = sectorsPerCluster * bytesPerSector;
    const std::uint64_t clusters = volumeBytes / clusterBytes;
    const std::uint64_t mft = Get64(s + 0x30);
    const std::uint64_t mirror = Get64(s + 0x38);
    if (clusters == 0 || mft >= clusters || mirror >= clusters) {
        return damaged;
    }
    return {volumeBytes <= partitionBytes ? VolumeKind::kNtfs : VolumeKind::kNtfsTooLarge, volumeBytes};
}

} // namespace

base::Result<VolumeFound> Examine(std::span<const std::uint8_t> sector, std::uint64_t partitionBytes) {
    if (sector.size() < 512) {
        return base::Fail("a boot sector is 512 bytes at the least, not " + std::to_string(sector.size()));
    }
    const std::uint8_t* s = sector.data();
    const std::size_t size = sector.size();
    if (Has(s, 3, "NTFS    ")) {
        return Ntfs(s, partitionBytes);
    }
    if (Has(s, 3, "-FVE-FS-")) {
        return VolumeFound{VolumeKind::kBitLocker, 0};
    }
    if (Has(s, 3, "EXFAT   ")) {
        return VolumeFound{VolumeKind::kExfat, 0};
    }
    if (Has(s, 0x36, "FAT") || Has(s, 0x52, "FAT32")) {
        return VolumeFound{VolumeKind::kFat, 0};
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (s[i] != 0) {
            return VolumeFound{VolumeKind::kUnknown, 0};
        }
    }
    return VolumeFound{VolumeKind::kNone, 0};
}

} // namespace format::boot
