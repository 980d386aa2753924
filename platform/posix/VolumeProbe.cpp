#include "platform/posix/VolumeProbe.h"

#include "platform/text.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::posix {

namespace {

struct ProbeDeleter {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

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

bool ProbeVolume(int fd, bool isFile, std::int64_t start, std::int64_t length, FoundVolume& found) {
    found = FoundVolume{};
    if (start < 0 || length <= 0) {
        return false;
    }
    if (isFile) {
        const off_t data = lseek(fd, start, SEEK_DATA);
        if ((data < 0 && errno == ENXIO) || (data >= 0 && data - start >= length)) {
            return false;
        }
    }
    std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, start, length) != 0) {
        return false;
    }
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE |
                                                       BLKID_SUBLKS_VERSION | BLKID_SUBLKS_UUID);
    if (blkid_do_safeprobe(probe.get()) != 0) {
        return false;
    }
    const std::string type = Value(probe.get(), "TYPE");
    if (type.empty()) {
        return false;
    }
    found.fileSystem = WindowsName(type, Value(probe.get(), "VERSION"));
    found.label = platform::FromUtf8(Value(probe.get(), "LABEL"));
    found.serial = SerialOf(Value(probe.get(), "UUID"));
    return true;
}

} // namespace platform::posix
