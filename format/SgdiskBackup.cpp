#include "format/SgdiskBackup.h"

#include <algorithm>
#include <cstring>

namespace format::sgdisk {

namespace {

void AppendRecord(std::vector<std::uint8_t>& file, std::span<const std::uint8_t> sector) {
    const std::size_t kept = std::min(sector.size(), kRecordBytes);
    file.insert(file.end(), sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(kept));
    file.resize(file.size() + (kRecordBytes - kept), 0);
}

} // namespace

std::vector<std::uint8_t> WriteBackup(std::span<const std::uint8_t> mbrSector,
                                      std::span<const std::uint8_t> primaryHeaderSector,
                                      std::span<const std::uint8_t> backupHeaderSector,
                                      std::span<const std::uint8_t> entryArray) {
    std::vector<std::uint8_t> file;
    file.reserve(3 * kRecordBytes + entryArray.size());
    AppendRecord(file, mbrSector);
    AppendRecord(file, primaryHeaderSector);
    AppendRecord(file, backupHeaderSector);
    file.insert(file.end(), entryArray.begin(), entryArray.end());
    return file;
}

base::Result<Backup> ReadBackup(std::span<const std::uint8_t> file) {
    if (file.size() < 3 * kRecordBytes) {
        return base::Fail("a table backup holds three records of 512 bytes at the least, this one " +
                          std::to_string(file.size()) + " bytes");
    }
    const std::uint8_t* header = file.data() + kRecordBytes;
    if (std::memcmp(header, "EFI PART", 8) != 0) {
        return base::Fail("the table backup's primary header has no GPT signature");
    }
    Backup backup;
    backup.mbr.assign(file.begin(), file.begin() + kRecordBytes);
    backup.primary = gpt::HeaderFields(header);
    const gpt::Header& h = backup.primary;
    if (h.entrySize < gpt::kEntryBytes) {
        return base::Fail("the table backup's header gives entries of " + std::to_string(h.entrySize) +
                          " bytes, fewer than 128");
    }
    const std::uint8_t* array = file.data() + 3 * kRecordBytes;
    const std::size_t arrayBytes = file.size() - 3 * kRecordBytes;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
        const std::size_t at = std::size_t{i} * h.entrySize;
        if (at + gpt::kEntryBytes > arrayBytes) {
            break;
        }
        gpt::Entry e = gpt::ReadEntry(array + at);
        if (gpt::IsUnused(e)) {
            continue;
        }
        backup.used.push_back({i, static_cast<std::uint32_t>(backup.used.size() + 1), std::move(e)});
    }
    return backup;
}

} // namespace format::sgdisk
