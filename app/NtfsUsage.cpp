#include "app/NtfsUsage.h"

#include "app/DriveSectors.h"
#include "platform/text.h"

#include <optional>
#include <vector>

namespace app {

namespace {

// Reads of the partition at byte `offset` of `length` bytes, in the drive's sectors; none when the
// offset is not a whole number of sectors.
std::optional<format::ntfs::PartitionRead> PartitionReads(DriveSectors& drive, std::int64_t offset,
                                                          std::int64_t length) {
    if (!drive.IsOpen() || offset < 0 || length <= 0 || offset % drive.SectorSize() != 0) {
        return std::nullopt;
    }
    const std::uint32_t sector = drive.SectorSize();
    const auto start = static_cast<std::uint64_t>(offset);
    return [&drive, sector, start](std::uint64_t at, std::uint32_t bytes, std::vector<std::uint8_t>& out) {
        if (at % sector != 0 || bytes % sector != 0) {
            return false;
        }
        base::Result<std::vector<std::uint8_t>> got = drive.Read((start + at) / sector, bytes / sector);
        if (!got) {
            return false;
        }
        out = std::move(*got);
        return true;
    };
}

format::ntfs::Refused Unreadable() {
    return {NtfsRefusal::kUnreadable, format::ntfs::Describe(NtfsRefusal::kUnreadable), {}};
}

} // namespace

NtfsUsage ReadNtfsUsageAt(DriveSectors& drive, std::int64_t offset, std::int64_t length) {
    const std::optional<format::ntfs::PartitionRead> read = PartitionReads(drive, offset, length);
    if (!read) {
        return Unreadable();
    }
    return format::ntfs::ReadUsage(*read, static_cast<std::uint64_t>(length), drive.SectorSize());
}

NtfsState ReadNtfsStateAt(DriveSectors& drive, std::int64_t offset, std::int64_t length) {
    const std::optional<format::ntfs::PartitionRead> read = PartitionReads(drive, offset, length);
    if (!read) {
        return Unreadable();
    }
    return format::ntfs::ReadVolumeState(*read, static_cast<std::uint64_t>(length), drive.SectorSize());
}

std::u16string Describe(NtfsRefusal refusal) {
    return platform::FromUtf8(format::ntfs::Describe(refusal));
}

} // namespace app
