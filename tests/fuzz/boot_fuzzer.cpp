// What a partition's first sector holds (format::boot::Examine), on any bytes:
//
//   u64 the partition's bytes, then the sector's bytes (512 and more; fewer are refused)
//
// Examining is refused exactly for fewer than 512 bytes; a volume found fits its partition exactly
// when it is called NTFS, and runs past it exactly when it is called too large; an empty sector is
// no file system. The NTFS bitmap reader, handed the same sector as its partition's start, must
// take it for the same: refuse it as no NTFS exactly when Examine does.
#include "FuzzInput.h"

#include "format/BootSector.h"
#include "format/NtfsUsage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace boot = format::boot;
    fuzz::Input in(data, size);
    const std::uint64_t partition = in.Take<std::uint64_t>();
    std::vector<std::uint8_t> sector(in.Left());
    in.TakeBytes(sector.data(), sector.size());

    const base::Result<boot::VolumeFound> found = boot::Examine(sector, partition);
    FUZZ_REQUIRE(found.Ok() == (sector.size() >= 512));
    if (!found) {
        return 0;
    }
    const boot::VolumeKind kind = found->kind;
    if (kind == boot::VolumeKind::kNtfs) {
        FUZZ_REQUIRE(found->volumeBytes > 0 && found->volumeBytes <= partition);
    } else if (kind == boot::VolumeKind::kNtfsTooLarge) {
        FUZZ_REQUIRE(found->volumeBytes > partition);
    } else {
        FUZZ_REQUIRE(found->volumeBytes == 0);
    }
    if (kind == boot::VolumeKind::kNone) {
        FUZZ_REQUIRE(std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; }));
    }

    // The bitmap reader's first step is the same examination of the first 512 bytes.
    const std::vector<std::uint8_t> first(sector.begin(), sector.begin() + 512);
    const base::Result<boot::VolumeFound> again = boot::Examine(first, partition);
    if (partition >= 512) {
        const format::ntfs::PartitionRead read = [&](std::uint64_t at, std::uint32_t bytes,
                                                     std::vector<std::uint8_t>& out) {
            out.assign(bytes, 0);
            if (at < first.size()) {
                std::memcpy(out.data(), first.data() + at, std::min<std::size_t>(bytes, first.size() - at));
            }
            return true;
        };
        const format::ntfs::Refusal refusal =
            format::ntfs::RefusalOf(format::ntfs::ReadUsage(read, partition, 512));
        const bool ntfs = again->kind == boot::VolumeKind::kNtfs;
        const bool tooLarge = again->kind == boot::VolumeKind::kNtfsTooLarge;
        FUZZ_REQUIRE((refusal == format::ntfs::Refusal::kNotNtfs) == (!ntfs && !tooLarge));
        FUZZ_REQUIRE((refusal == format::ntfs::Refusal::kOutsidePartition) == tooLarge);
    }
    return 0;
}
