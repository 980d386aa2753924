#include "app/BootSector.h"

#include "app/DriveSectors.h"
#include "platform/little_endian.h"
#include "platform/text.h"

#include <cstring>
#include <vector>

namespace app {
namespace {

using platform::le::Get16;
using platform::le::Get64;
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

VolumeFound ExamineBootSector(const std::uint8_t* s, std::size_t size, std::uint64_t partitionBytes) {
    if (s == nullptr || size < 512) {
        return {};
    }
    if (Has(s, 3, "NTFS    ")) {
        return Ntfs(s, partitionBytes);
    }
    if (Has(s, 3, "-FVE-FS-")) {
        return {VolumeKind::kBitLocker, 0};
    }
    if (Has(s, 3, "EXFAT   ")) {
        return {VolumeKind::kExfat, 0};
    }
    if (Has(s, 0x36, "FAT") || Has(s, 0x52, "FAT32")) {
        return {VolumeKind::kFat, 0};
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (s[i] != 0) {
            return {VolumeKind::kUnknown, 0};
        }
    }
    return {VolumeKind::kNone, 0};
}

VolumeFound ExamineVolumeAt(DriveSectors& drive, std::int64_t offset, std::int64_t length) {
    if (!drive.IsOpen() || offset < 0 || length <= 0 || offset % drive.SectorSize() != 0) {
        return {};
    }
    std::vector<std::uint8_t> sector;
    if (!drive.Read(static_cast<std::uint64_t>(offset) / drive.SectorSize(), 1, sector)) {
        return {};
    }
    return ExamineBootSector(sector.data(), sector.size(), static_cast<std::uint64_t>(length));
}

std::u16string Describe(const VolumeFound& found) {
    switch (found.kind) {
    case VolumeKind::kNtfs:
        return u"an NTFS volume";
    case VolumeKind::kNtfsTooLarge:
        return u"an NTFS boot sector whose volume (" + platform::FromUtf8(std::to_string(found.volumeBytes)) +
               u" bytes) runs past the end of the partition";
    case VolumeKind::kNtfsDamaged:
        return u"a damaged NTFS boot sector";
    case VolumeKind::kNone:
        return u"no file system";
    case VolumeKind::kBitLocker:
        return u"a BitLocker volume";
    case VolumeKind::kFat:
        return u"a FAT volume";
    case VolumeKind::kExfat:
        return u"an exFAT volume";
    case VolumeKind::kUnknown:
        return u"a boot sector of no file system the reset knows";
    case VolumeKind::kUnreadable:
        break;
    }
    return u"a first sector that cannot be read";
}

std::u16string ShortName(VolumeKind kind) {
    switch (kind) {
    case VolumeKind::kNtfs:
        return u"NTFS";
    case VolumeKind::kNtfsTooLarge:
    case VolumeKind::kNtfsDamaged:
        return u"damaged NTFS";
    case VolumeKind::kNone:
        return u"none";
    case VolumeKind::kBitLocker:
        return u"BitLocker";
    case VolumeKind::kFat:
        return u"FAT";
    case VolumeKind::kExfat:
        return u"exFAT";
    case VolumeKind::kUnknown:
        return u"unknown";
    case VolumeKind::kUnreadable:
        break;
    }
    return u"unreadable";
}

} // namespace app
