#include "platform/posix/FileSystemProbe.h"

#include "platform/text.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::posix {

FileSystemProbe::FileSystemProbe() : probe_(blkid_new_probe()) {}

FileSystemProbe::~FileSystemProbe() {
    if (probe_ != nullptr) {
        blkid_free_probe(static_cast<blkid_probe>(probe_));
    }
}

// Whether a partition's first sector holds nothing: it is all zeros, or cannot be read. NTFS, FAT
// and exFAT each mark their boot sector, within its first 512 bytes, with a jump, a name or the
// 55 AA signature, so such a partition holds none of them. libblkid's probe takes four system calls
// and its own setup; this takes one read, and in a sparse image file usually none: a boot sector in
// a hole reads as zeros, and one SEEK_DATA answers for every partition that starts in the same hole.
bool FileSystemProbe::BootSectorEmpty(int fd, bool isFile, std::int64_t start, std::int64_t length) {
    constexpr std::int64_t kSector = 512;
    const std::int64_t end = start + std::min(length, kSector);
    if (fd != holeFd_) {
        holeFd_ = fd;
        holeStart_ = holeEnd_ = 0;
    }
    if (isFile && !(start >= holeStart_ && end <= holeEnd_)) {
        const off_t data = lseek(fd, start, SEEK_DATA);
        if (data >= 0 && data > start) {
            holeStart_ = start;
            holeEnd_ = data;
        } else if (data < 0 && errno == ENXIO) {
            holeStart_ = start; // no data from here to the end of the file
            holeEnd_ = INT64_MAX;
        }
    }
    if (start >= holeStart_ && end <= holeEnd_) {
        return true;
    }
    std::array<unsigned char, kSector> sector{};
    const ssize_t got = pread(fd, sector.data(), static_cast<std::size_t>(end - start), start);
    if (got <= 0) {
        return true;
    }
    return std::all_of(sector.begin(), sector.begin() + got, [](unsigned char b) { return b == 0; });
}

std::optional<model::Volume> FileSystemProbe::Probe(int fd, bool isFile, std::int64_t size,
                                                    std::int64_t start, std::int64_t partitionLength) {
    auto probe = static_cast<blkid_probe>(probe_);
    if (probe == nullptr || start < 0 || start >= size) {
        return std::nullopt;
    }
    const std::int64_t length = std::min<std::int64_t>(partitionLength, size - start);
    if (length <= 0 || BootSectorEmpty(fd, isFile, start, length) ||
        blkid_probe_set_device(probe, fd, start, length) != 0) {
        return std::nullopt;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION |
                                                 BLKID_SUBLKS_UUID);
    char ntfs[] = "ntfs";
    char vfat[] = "vfat";
    char exfat[] = "exfat";
    char* mountable[] = {ntfs, vfat, exfat, nullptr};
    blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, mountable);
    if (blkid_do_safeprobe(probe) != 0) {
        return std::nullopt;
    }
    const char* type = nullptr;
    if (blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) != 0 || type == nullptr) {
        return std::nullopt;
    }
    model::Volume volume;
    if (std::strcmp(type, "ntfs") == 0) {
        volume.fileSystem = u"NTFS";
    } else if (std::strcmp(type, "exfat") == 0) {
        volume.fileSystem = u"exFAT";
    } else if (std::strcmp(type, "vfat") == 0) {
        const char* version = nullptr;
        blkid_probe_lookup_value(probe, "VERSION", &version, nullptr);
        volume.fileSystem = (version != nullptr && std::strcmp(version, "FAT32") == 0) ? u"FAT32" : u"FAT";
    } else {
        return std::nullopt;
    }
    const char* label = nullptr;
    if (blkid_probe_lookup_value(probe, "LABEL", &label, nullptr) == 0 && label != nullptr) {
        volume.label = FromUtf8(label);
    }
    // The serial number is the low 32 bits of the volume id ("1234-ABCD" or 16 hex digits).
    const char* uuid = nullptr;
    if (blkid_probe_lookup_value(probe, "UUID", &uuid, nullptr) == 0 && uuid != nullptr) {
        std::string digits;
        for (const char* c = uuid; *c; ++c) {
            if (std::isxdigit(static_cast<unsigned char>(*c))) {
                digits.push_back(*c);
            }
        }
        if (digits.size() > 8) {
            digits = digits.substr(digits.size() - 8);
        }
        volume.serial = digits.empty() ? 0 : static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 16));
    }
    return volume;
}

} // namespace platform::posix
