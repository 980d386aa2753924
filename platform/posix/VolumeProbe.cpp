#include "platform/posix/VolumeProbe.h"

#include "platform/text.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace platform::posix {

namespace {

std::string Value(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || value == nullptr) {
        return {};
    }
    return value;
}

std::u16string WindowsName(const std::string& type, const std::string& version) {
    if (type == "ntfs") {
        return u"NTFS";
    }
    if (type == "exfat") {
        return u"exFAT";
    }
    if (type == "vfat") {
        return version == "FAT32" ? u"FAT32" : u"FAT";
    }
    return platform::FromUtf8(type);
}

// The serial number is the low 32 bits of the volume id ("1234-ABCD" or 16 hex digits).
DWORD SerialOf(const std::string& uuid) {
    std::string digits;
    for (char c : uuid) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        }
    }
    if (digits.size() > 8) {
        digits = digits.substr(digits.size() - 8);
    }
    return digits.empty() ? 0 : static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 16));
}

} // namespace

VolumeProbe::VolumeProbe() = default;

VolumeProbe::~VolumeProbe() {
    if (probe_ != nullptr) {
        blkid_free_probe(static_cast<blkid_probe>(probe_));
    }
}

// libblkid keeps some of what it learns of a device in its probe (a device it must not scan stays
// unscanned), so a drive never inherits another drive's probe: each gets a new one, and all of a
// drive's partitions share it.
void* VolumeProbe::ProbeFor(int fd) {
    if (probe_ == nullptr || fd != probeFd_) {
        if (probe_ != nullptr) {
            blkid_free_probe(static_cast<blkid_probe>(probe_));
        }
        probe_ = blkid_new_probe();
        probeFd_ = probe_ != nullptr ? fd : -1;
    }
    return probe_;
}

// Whether [start, end) of the image file on fd lies wholly in a hole, which reads as zeros.
bool VolumeProbe::InHole(int fd, std::int64_t start, std::int64_t end) {
    if (fd != holeFd_) {
        holeFd_ = fd;
        holeStart_ = holeEnd_ = 0;
    }
    if (!(start >= holeStart_ && end <= holeEnd_)) {
        const off_t data = lseek(fd, start, SEEK_DATA);
        if (data >= 0 && data > start) {
            holeStart_ = start;
            holeEnd_ = data;
        } else if (data < 0 && errno == ENXIO) {
            holeStart_ = start; // no data from here to the end of the file
            holeEnd_ = INT64_MAX;
        }
    }
    return start >= holeStart_ && end <= holeEnd_;
}

// Whether a partition's first sector holds nothing: it is all zeros, or cannot be read. NTFS, FAT
// and exFAT each mark their boot sector, within its first 512 bytes, with a jump, a name or the
// 55 AA signature, so such a partition holds none of them. libblkid's probe takes four system calls
// and its own setup; this takes one read, and in a sparse image file usually none.
bool VolumeProbe::FirstSectorEmpty(int fd, bool isFile, std::int64_t start, std::int64_t length) {
    constexpr std::int64_t kSector = 512;
    const std::int64_t end = start + std::min(length, kSector);
    if (isFile && InHole(fd, start, end)) {
        return true;
    }
    std::array<unsigned char, kSector> sector{};
    const ssize_t got = pread(fd, sector.data(), static_cast<std::size_t>(end - start), start);
    if (got <= 0) {
        return true;
    }
    return std::all_of(sector.begin(), sector.begin() + got, [](unsigned char b) { return b == 0; });
}

std::optional<FoundVolume> VolumeProbe::Probe(int fd, bool isFile, std::int64_t size, std::int64_t start,
                                              std::int64_t partitionLength, Kinds kinds) {
    if (start < 0 || start >= size) {
        return std::nullopt;
    }
    const std::int64_t length = std::min<std::int64_t>(partitionLength, size - start);
    if (length <= 0) {
        return std::nullopt;
    }
    // Other file systems may start with an empty sector (ext4 does), so for them only a range that
    // is a hole throughout is known to be empty.
    const bool empty = kinds == Kinds::WindowsMounts ? FirstSectorEmpty(fd, isFile, start, length)
                                                     : isFile && InHole(fd, start, start + length);
    auto probe = empty ? nullptr : static_cast<blkid_probe>(ProbeFor(fd));
    if (probe == nullptr || blkid_probe_set_device(probe, fd, start, length) != 0) {
        return std::nullopt;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION |
                                                 BLKID_SUBLKS_UUID);
    if (kinds == Kinds::WindowsMounts) {
        char ntfs[] = "ntfs";
        char vfat[] = "vfat";
        char exfat[] = "exfat";
        char* mountable[] = {ntfs, vfat, exfat, nullptr};
        if (blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, mountable) != 0) {
            return std::nullopt;
        }
    } else {
        // Fails only where there is no filter to clear, which is what it is asked for.
        blkid_probe_reset_superblocks_filter(probe);
    }
    if (blkid_do_safeprobe(probe) != 0) {
        return std::nullopt;
    }
    const std::string type = Value(probe, "TYPE");
    if (type.empty() ||
        (kinds == Kinds::WindowsMounts && type != "ntfs" && type != "vfat" && type != "exfat")) {
        return std::nullopt;
    }
    FoundVolume found;
    found.fileSystem = WindowsName(type, Value(probe, "VERSION"));
    found.label = platform::FromUtf8(Value(probe, "LABEL"));
    found.serial = SerialOf(Value(probe, "UUID"));
    return found;
}

} // namespace platform::posix
