#include "app/BootSector.h"

#include "app/DriveSectors.h"
#include "platform/text.h"

#include <vector>

namespace app {

base::Result<VolumeFound> ExamineVolumeAt(DriveSectors& drive, std::int64_t offset, std::int64_t length) {
    if (!drive.IsOpen()) {
        return base::Fail(kDriveNotOpen);
    }
    if (offset < 0 || length <= 0 || offset % drive.SectorSize() != 0) {
        return base::Fail("the partition does not start on a sector of the drive");
    }
    const base::Result<std::vector<std::uint8_t>> sector =
        drive.Read(static_cast<std::uint64_t>(offset) / drive.SectorSize(), 1);
    if (!sector) {
        return sector.Reason();
    }
    return format::boot::Examine(*sector, static_cast<std::uint64_t>(length));
}

std::u16string Describe(const base::Result<VolumeFound>& read) {
    if (!read) {
        return u"a first sector that cannot be read";
    }
    const VolumeFound& found = *read;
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
        break;
    }
    return u"a boot sector of no file system the reset knows";
}

std::u16string ShortName(const base::Result<VolumeFound>& read) {
    if (!read) {
        return u"unreadable";
    }
    switch (read->kind) {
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
        break;
    }
    return u"unknown";
}

} // namespace app
