#include "platform/posix/journal/DriveLayout.h"

#include "platform/gpt_bytes.h"
#include "platform/little_endian.h"
#include "platform/partition_types.h"
#include "platform/posix/GptTable.h"
#include "platform/posix/MbrChain.h"
#include "platform/text.h"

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

using platform::le::Get32;
using platform::le::Get64;

bool ReadWithin(const ReadAt& read, std::uint64_t size, std::uint64_t offset, std::uint8_t* buffer,
                std::size_t length) {
    return offset <= size && length <= size - offset && read(offset, buffer, length);
}

// One GPT header and its entry array, as found at an LBA.
struct GptCopy {
    bool headerOk = false;
    bool arrayOk = false;
    gpt::Header header;
    std::array<std::uint8_t, 16> rawId{};
    std::vector<std::uint8_t> array;
    std::uint64_t arraySectors = 0;
};

GptCopy ReadGptCopy(const ReadAt& read, std::uint64_t size, std::uint32_t sectorSize, std::uint64_t lba) {
    GptCopy copy;
    const std::uint64_t sectors = size / sectorSize;
    if (lba >= sectors) {
        return copy;
    }
    std::vector<std::uint8_t> sector(sectorSize);
    if (!ReadWithin(read, size, lba * sectorSize, sector.data(), sector.size()) ||
        gpt::ReadHeader(sector.data(), sectorSize, copy.header) != gpt::HeaderProblem::kNone ||
        copy.header.myLba != lba) {
        return copy;
    }
    const gpt::Header& h = copy.header;
    const std::uint64_t arrayBytes = std::uint64_t(h.entryCount) * h.entrySize;
    if (h.entrySize < gpt::kEntryBytes || h.entrySize % 8 != 0 || arrayBytes == 0 ||
        arrayBytes > gpt::kMostEntryArrayBytes) {
        return copy;
    }
    copy.arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
    if (h.entryLba >= sectors || copy.arraySectors > sectors - h.entryLba) {
        return copy;
    }
    copy.headerOk = true;
    std::memcpy(copy.rawId.data(), sector.data() + 56, 16);
    copy.array.resize(arrayBytes);
    copy.arrayOk = ReadWithin(read, size, h.entryLba * sectorSize, copy.array.data(), copy.array.size()) &&
                   gpt::Crc32(copy.array.data(), copy.array.size()) == h.entryArrayCrc;
    return copy;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

std::optional<DriveLayout> ReadGpt(const ReadAt& read, std::uint64_t size, std::uint32_t sectorSize) {
    const std::uint64_t lastLba = size / sectorSize - 1;
    const GptCopy primary = ReadGptCopy(read, size, sectorSize, 1);
    const GptCopy backup =
        ReadGptCopy(read, size, sectorSize, primary.headerOk ? primary.header.alternateLba : lastLba);
    if (!primary.headerOk && !backup.headerOk) {
        return std::nullopt;
    }
    DriveLayout layout;
    layout.identity.style = TableStyle::kGpt;
    layout.identity.id = primary.headerOk ? primary.rawId : backup.rawId;

    if (primary.headerOk) {
        layout.tableAreas.push_back({0, (primary.header.entryLba + primary.arraySectors) * sectorSize});
    } else {
        layout.tableAreas.push_back({0, (2 + backup.arraySectors) * sectorSize});
    }
    if (backup.headerOk) {
        layout.tableAreas.push_back({backup.header.entryLba * sectorSize,
                                     (backup.header.myLba + 1 - backup.header.entryLba) * sectorSize});
    } else if (primary.header.alternateLba <= lastLba &&
               primary.header.alternateLba >= primary.arraySectors) {
        const std::uint64_t first = primary.header.alternateLba - primary.arraySectors;
        layout.tableAreas.push_back({first * sectorSize, (primary.arraySectors + 1) * sectorSize});
    }

    const GptCopy& entries = primary.arrayOk ? primary : backup;
    if (entries.arrayOk) {
        const std::uint32_t step = entries.header.entrySize;
        for (std::size_t at = 0; at + gpt::kEntryBytes <= entries.array.size(); at += step) {
            const std::uint8_t* e = entries.array.data() + at;
            if (AllZero(e, 16)) {
                continue;
            }
            const std::uint64_t first = Get64(e + 32);
            const std::uint64_t last = Get64(e + 40);
            if (last < first || last > lastLba) {
                continue;
            }
            const ByteRange range{first * sectorSize, (last - first + 1) * sectorSize};
            layout.partitions.push_back(range);
            layout.volumeStarts.push_back({range.offset, sectorSize});
        }
    }
    layout.tableValid = primary.headerOk && primary.arrayOk && backup.headerOk && backup.arrayOk &&
                        backup.header.alternateLba == 1 && primary.rawId == backup.rawId &&
                        primary.header.entryArrayCrc == backup.header.entryArrayCrc;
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
        id = "GPT disk " + platform::GuidToText(gpt::ReadGuid(identity.id.data()));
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
        g.sectorSize = 512;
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
        while (length > 0) {
            const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            buffer += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
        return true;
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
    return gpt::Crc32(bytes.data(), bytes.size());
}

} // namespace platform::posix::journal
