#include "platform/posix/journal/DriveLayout.h"

#include "format/Crc32.h"
#include "format/GptCheck.h"
#include "format/LittleEndian.h"
#include "platform/format_guid.h"
#include "platform/partition_types.h"
#include "platform/posix/GptTable.h"
#include "platform/posix/Io.h"
#include "platform/posix/MbrChain.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix::journal {
namespace {

constexpr std::uint32_t kMbrBytes = 512;
constexpr std::uint64_t kMostCrcBytes = 16 * 1024 * 1024;

namespace gpt = format::gpt;
using format::le::Get32;

bool ReadWithin(const ReadAt& read, std::uint64_t size, std::uint64_t offset, std::uint8_t* buffer,
                std::size_t length) {
    return offset <= size && length <= size - offset && read(offset, buffer, length);
}

// A copy whose header reads, names its own sector and whose entry array lies inside the disk:
// where that copy's table lies is known, and its header gives the drive's identity.
bool Placed(const gpt::CopyRead& c) {
    return c.header && c.header->myLba == c.lba && c.arrayAsked;
}

std::uint64_t ArraySectors(const gpt::CopyRead& c, std::uint32_t sectorSize) {
    return c.header ? (c.header->ArrayBytes() + sectorSize - 1) / sectorSize : 0;
}

std::optional<DriveLayout> ReadGpt(const ReadAt& read, std::uint64_t size, std::uint32_t sectorSize) {
    const format::ReadAt at = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return ReadWithin(read, size, offset, buffer, length);
    };
    const base::Result<gpt::Copies> copies = gpt::ReadCopies(at, sectorSize, size);
    if (!copies) {
        return std::nullopt;
    }
    const gpt::CopyRead& primary = copies->primary;
    const gpt::CopyRead& backup = copies->backup;
    if (!Placed(primary) && !Placed(backup)) {
        return std::nullopt;
    }
    const std::uint64_t lastLba = copies->sectors - 1;
    const std::uint64_t primarySectors = ArraySectors(primary, sectorSize);
    const std::uint64_t backupSectors = ArraySectors(backup, sectorSize);
    DriveLayout layout;
    layout.identity.style = TableStyle::kGpt;
    const gpt::CopyRead& identified = Placed(primary) ? primary : backup;
    std::memcpy(layout.identity.id.data(), identified.sector.data() + 56, layout.identity.id.size());

    if (Placed(primary)) {
        layout.tableAreas.push_back({0, (primary.header->entryLba + primarySectors) * sectorSize});
    } else {
        layout.tableAreas.push_back({0, (2 + backupSectors) * sectorSize});
    }
    if (Placed(backup) && backup.header->entryLba <= backup.header->myLba) {
        layout.tableAreas.push_back({backup.header->entryLba * sectorSize,
                                     (backup.header->myLba + 1 - backup.header->entryLba) * sectorSize});
    } else if (primary.header && primary.header->alternateLba <= lastLba &&
               primary.header->alternateLba >= primarySectors) {
        const std::uint64_t first = primary.header->alternateLba - primarySectors;
        layout.tableAreas.push_back({first * sectorSize, (primarySectors + 1) * sectorSize});
    }

    // The partitions of the table as read, the copy Windows lists.
    const gpt::Verdict verdict = gpt::Check(*copies);
    for (const gpt::Slot& slot : verdict.used) {
        const std::uint64_t first = slot.entry.firstLba;
        const std::uint64_t last = slot.entry.lastLba;
        if (last < first || last > lastLba) {
            continue;
        }
        const ByteRange range{first * sectorSize, (last - first + 1) * sectorSize};
        layout.partitions.push_back(range);
        layout.volumeStarts.push_back({range.offset, sectorSize});
    }
    layout.tableValid = verdict.Sound();
    return layout;
}

std::optional<DriveLayout> ReadMbr(const ReadBytes& bytes, std::uint32_t sectorSize) {
    const std::optional<MbrLayout> mbr = ReadMbrLayout(bytes, sectorSize);
    if (!mbr) {
        return std::nullopt;
    }
    DriveLayout layout;
    layout.identity.style = TableStyle::kMbr;
    for (int i = 0; i < 4; ++i) {
        layout.identity.id[i] = static_cast<std::uint8_t>(mbr->signature >> (8 * i));
    }
    layout.tableAreas.push_back({0, sectorSize});
    for (std::size_t i = 0; i < mbr->entries.size(); ++i) {
        const PARTITION_INFORMATION_EX& e = mbr->entries[i];
        if (e.Mbr.PartitionType == 0 || e.PartitionLength.QuadPart <= 0 || e.StartingOffset.QuadPart < 0) {
            continue;
        }
        const ByteRange range{static_cast<std::uint64_t>(e.StartingOffset.QuadPart),
                              static_cast<std::uint64_t>(e.PartitionLength.QuadPart)};
        const bool container = IsMbrContainer(e.Mbr.PartitionType);
        if (container) {
            // A primary container starts with the first extended boot record, a link in a record
            // points at the next one.
            layout.tableAreas.push_back({range.offset, sectorSize});
        }
        if (i < 4 || !container) {
            layout.partitions.push_back(range);
        }
        if (!container) {
            layout.volumeStarts.push_back({range.offset, sectorSize});
        }
    }
    layout.tableValid = true;
    return layout;
}

} // namespace

std::optional<DriveLayout> ReadDriveLayout(const ReadAt& read, std::uint64_t sizeBytes,
                                           std::uint32_t sectorSize) {
    if (sectorSize < kMbrBytes || sectorSize > 65536 || (sectorSize & (sectorSize - 1)) != 0 ||
        sizeBytes / sectorSize < 3) {
        return std::nullopt;
    }
    const ReadBytes bytes = [&](std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
        return offset >= 0 && ReadWithin(read, sizeBytes, static_cast<std::uint64_t>(offset), buffer, length);
    };
    // Without the 55 AA signature sector 0 holds neither, and the MBR reader says so.
    std::optional<DriveLayout> layout =
        HasProtectiveMbr(bytes) ? ReadGpt(read, sizeBytes, sectorSize) : ReadMbr(bytes, sectorSize);
    if (layout) {
        layout->identity.sizeBytes = sizeBytes;
        layout->identity.sectorSize = sectorSize;
        // Areas and partitions never reach past the drive, whatever the table says.
        for (std::vector<ByteRange>* list :
             {&layout->tableAreas, &layout->partitions, &layout->volumeStarts}) {
            for (ByteRange& r : *list) {
                if (r.offset >= sizeBytes) {
                    r = {sizeBytes, 0};
                } else if (r.length > sizeBytes - r.offset) {
                    r.length = sizeBytes - r.offset;
                }
            }
        }
    }
    return layout;
}

std::string DescribeIdentity(const DriveIdentity& identity) {
    std::string id;
    if (identity.style == TableStyle::kGpt) {
        id = "GPT disk " + platform::GuidToText(platform::WindowsGuid(format::ReadGuid(identity.id.data())));
    } else if (identity.style == TableStyle::kMbr) {
        id = "MBR disk 0x";
        platform::AppendHex(id, Get32(identity.id.data()), 8);
    } else {
        id = "disk without a partition table";
    }
    return id + ", " + std::to_string(identity.sizeBytes) + " bytes, " + std::to_string(identity.sectorSize) +
           "-byte sectors";
}

std::optional<DriveGeometry> GeometryOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    DriveGeometry g;
    if (S_ISREG(st.st_mode)) {
        g.sizeBytes = static_cast<std::uint64_t>(st.st_size);
        g.sectorSize = gpt::ImageSectorBytes(ReaderOf(fd), g.sizeBytes);
        return g;
    }
    if (!S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    int logical = 0;
    if (ioctl(fd, BLKGETSIZE64, &g.sizeBytes) != 0 || ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) {
        return std::nullopt;
    }
    g.sectorSize = static_cast<std::uint32_t>(logical);
    g.blockDevice = true;
    return g;
}

ReadAt ReaderOf(int fd) {
    return [fd](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return PreadExactly(fd, buffer, length, offset);
    };
}

std::optional<std::uint32_t> RangeCrc(const ReadAt& read, const ByteRange& range) {
    if (range.length > kMostCrcBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(range.length);
    if (!bytes.empty() && !read(range.offset, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    return format::Crc32(bytes.data(), bytes.size());
}

std::vector<ByteRange> Merged(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : ranges) {
        if (r.length == 0) {
            continue;
        }
        if (!merged.empty() && r.offset <= merged.back().End()) {
            const std::uint64_t end = std::max(merged.back().End(), r.End());
            merged.back().length = end - merged.back().offset;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

} // namespace platform::posix::journal
