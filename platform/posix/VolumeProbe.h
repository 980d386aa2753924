// What a partition holds, found by libblkid on the partition's byte range whatever its type or
// drive letter: the answer a partition's own volume root gives GetVolumeInformationW.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>

namespace platform::posix {

struct FoundVolume {
    // Windows' names for what Windows mounts ("NTFS", "FAT", "FAT32", "exFAT"); libblkid's name
    // for anything else ("ext4", "swap", ...).
    std::u16string fileSystem;
    std::u16string label;
    DWORD serial = 0;
};

// Probes `length` bytes from `start` of the open drive `fd` for every file system libblkid knows.
// False when none is found, or more than one claims the range. A range of an image file that lies
// wholly in a hole is all zeros and holds nothing: one SEEK_DATA says so without libblkid.
bool ProbeVolume(int fd, bool isFile, std::int64_t start, std::int64_t length, FoundVolume& found);

} // namespace platform::posix
