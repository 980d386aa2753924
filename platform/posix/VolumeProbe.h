// What a partition holds, found by libblkid on the partition's byte range: the file system Windows
// would mount there and give a letter, or whatever file system is there, which is what a
// partition's own volume root answers GetVolumeInformationW with.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform::posix {

struct FoundVolume {
    // Windows' names for what Windows mounts ("NTFS", "FAT", "FAT32", "exFAT"); libblkid's name
    // for anything else ("ext4", "swap", ...).
    std::u16string fileSystem;
    std::u16string label;
    DWORD serial = 0;
};

class VolumeProbe {
  public:
    enum class Kinds {
        WindowsMounts, // NTFS, FAT, FAT32 and exFAT: what gets a drive letter
        Any,           // every file system libblkid knows
    };

    VolumeProbe();
    ~VolumeProbe();
    VolumeProbe(const VolumeProbe&) = delete;
    VolumeProbe& operator=(const VolumeProbe&) = delete;

    // The file system on [start, start + length) of the drive on fd, a drive of size bytes (isFile
    // for an image file, whose holes are looked up instead of read); nullopt when there is none of
    // those kinds, or more than one claims the range. One probe serves every drive; it remembers the
    // last hole it found in the drive last asked, so one SEEK_DATA answers for all the partitions
    // that lie in one hole. A probe therefore belongs to one view of the drives: a hole written into
    // later is still taken for one.
    std::optional<FoundVolume> Probe(int fd, bool isFile, std::int64_t size, std::int64_t start,
                                     std::int64_t length, Kinds kinds);

  private:
    bool InHole(int fd, std::int64_t start, std::int64_t end);
    bool FirstSectorEmpty(int fd, bool isFile, std::int64_t start, std::int64_t length);
    void* ProbeFor(int fd);

    void* probe_ = nullptr; // blkid_probe, for the drive on probeFd_
    int probeFd_ = -1;
    int holeFd_ = -1;
    // The last hole found in the image file on holeFd_: [holeStart_, holeEnd_).
    std::int64_t holeStart_ = 0;
    std::int64_t holeEnd_ = 0;
};

} // namespace platform::posix
