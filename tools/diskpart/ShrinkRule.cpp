#include "tools/diskpart/ShrinkRule.h"

#include "platform/posix/Io.h"
#include "tools/diskpart/Volume.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace diskpart {
namespace {

bool Has(const std::uint8_t* sector, std::size_t size, std::size_t at, const char* text) {
    const std::size_t n = std::strlen(text);
    return at + n <= size && std::memcmp(sector + at, text, n) == 0;
}

} // namespace

ShrinkTarget ClassifyForShrink(const std::string& blkidType, const std::uint8_t* s, std::size_t size) {
    // BitLocker's signature wins over anything else a probe might make of the sector.
    if (Has(s, size, 3, "-FVE-FS-")) {
        return {ShrinkTarget::kRefused, "BitLocker"};
    }
    if (blkidType == "ntfs" && Has(s, size, 3, "NTFS    ")) {
        return {ShrinkTarget::kNtfs, "ntfs"};
    }
    if (!blkidType.empty()) {
        return {ShrinkTarget::kRefused,
                blkidType == "?" ? std::string("more than one or an unreadable one") : blkidType};
    }
    // Nothing that libblkid knows: only a first sector without any boot-sector mark is taken for a
    // volume without a file system.
    if (Has(s, size, 3, "NTFS    ")) {
        return {ShrinkTarget::kRefused, "an NTFS boot sector libblkid does not accept"};
    }
    if (Has(s, size, 3, "EXFAT   ") || Has(s, size, 0x36, "FAT") || Has(s, size, 0x52, "FAT32")) {
        return {ShrinkTarget::kRefused, "a FAT boot sector libblkid does not accept"};
    }
    if (size >= 512 && s[510] == 0x55 && s[511] == 0xAA) {
        return {ShrinkTarget::kRefused, "a boot sector"};
    }
    return {ShrinkTarget::kNoFileSystem, ""};
}

ShrinkTarget ClassifyForShrink(int fd, std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> sector(512, 0);
    const base::Result<std::size_t, platform::posix::IoError> read = platform::posix::PreadAll(
        fd, sector.data(), static_cast<std::size_t>(std::min<std::uint64_t>(sector.size(), size)), offset);
    const std::size_t got = read ? *read : read.Reason().done;
    if (got < sector.size() && got < size) {
        return {ShrinkTarget::kRefused, "a first sector that cannot be read"};
    }
    return ClassifyForShrink(ProbeFileSystem(fd, offset, size), sector.data(), sector.size());
}

} // namespace diskpart
