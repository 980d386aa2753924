#include "app/NtfsUsage.h"

#include "app/DriveSectors.h"
#include "platform/text.h"

#include <vector>

namespace app {

NtfsUsage ReadNtfsUsageAt(DriveSectors& drive, std::int64_t offset, std::int64_t length) {
    if (!drive.IsOpen() || offset < 0 || length <= 0 || offset % drive.SectorSize() != 0) {
        return format::ntfs::Refused{
            NtfsRefusal::kUnreadable, format::ntfs::Describe(NtfsRefusal::kUnreadable), {}};
    }
    const std::uint32_t sector = drive.SectorSize();
    const auto start = static_cast<std::uint64_t>(offset);
    const format::ntfs::PartitionRead read = [&](std::uint64_t at, std::uint32_t bytes,
                                                 std::vector<std::uint8_t>& out) {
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
    return format::ntfs::ReadUsage(read, static_cast<std::uint64_t>(length), sector);
}

std::u16string Describe(NtfsRefusal refusal) {
    return platform::FromUtf8(format::ntfs::Describe(refusal));
}

} // namespace app
