// Finds the file system Windows would mount on a partition (NTFS, FAT, FAT32, exFAT) and its label,
// with libblkid's probe of the partition's range.
#pragma once

#include "platform/model/DriveModel.h"

#include <cstdint>
#include <optional>

namespace platform::posix {

class FileSystemProbe {
  public:
    FileSystemProbe();
    ~FileSystemProbe();
    FileSystemProbe(const FileSystemProbe&) = delete;
    FileSystemProbe& operator=(const FileSystemProbe&) = delete;

    // The volume on [start, start + length) of the drive on fd (size bytes; isFile for an image
    // file, whose holes are looked up instead of read); nullopt when it holds none of those file
    // systems. One probe serves every drive, but remembers one hole of the last image file asked.
    std::optional<model::Volume> Probe(int fd, bool isFile, std::int64_t size, std::int64_t start,
                                       std::int64_t length);

  private:
    bool BootSectorEmpty(int fd, bool isFile, std::int64_t start, std::int64_t length);

    void* probe_ = nullptr; // blkid_probe
    int holeFd_ = -1;
    // The last hole found in the image file on holeFd_: [holeStart_, holeEnd_).
    std::int64_t holeStart_ = 0;
    std::int64_t holeEnd_ = 0;
};

} // namespace platform::posix
