// The file system on a partition: what it is (libblkid), and the NTFS operations that diskpart's
// shrink and format stand for, carried out by ntfs-3g's ntfsresize and mkntfs.
#pragma once

#include "tools/diskpart/PartitionDevice.h"
#include "tools/diskpart/Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace diskpart {

// What libblkid finds in size bytes of fd from offset: "ntfs", "vfat", ...; empty when it finds no
// file system; "?" when the probe fails or finds more than one.
std::string ProbeFileSystem(int fd, std::uint64_t offset, std::uint64_t size);

// Why the ntfs-3g tool of this name cannot be run from dirs: none of them holds it as a regular file
// owned by root that no one else may write (FindSystemTool's rule).
std::string NtfsToolNotFound(const std::string& tool, const std::vector<std::string>& dirs);

struct NtfsLimits {
    std::uint64_t volumeBytes = 0;   // the volume's current size
    std::uint64_t smallestBytes = 0; // the least size ntfsresize can shrink it to
};

// The tools at work on one partition.
class NtfsTools {
  public:
    // Looks for the tools in dirs (normally /usr/sbin, /sbin).
    NtfsTools(std::vector<std::string> dirs, const PartitionDevice& device)
        : dirs_(std::move(dirs)), device_(device) {}

    // ntfsresize --info: fails (with ntfsresize's reason) on a volume it would not resize, for
    // example one that is inconsistent or scheduled for a check.
    Result<NtfsLimits> Limits() const;
    // Resizes the volume to fit bytes. force lets ntfsresize work on a volume that it has itself
    // marked for a check, as it does after every resize.
    Result<> Resize(std::uint64_t bytes, bool force) const;
    // A new NTFS volume filling the partition, whose boot sector records the partition's start
    // sector and the sector size.
    Result<> Format(std::uint64_t startSector, std::uint64_t sectorSize, const std::string& label,
                    bool quick) const;

    // Everything the last tool run printed, for diagnostics when it failed.
    const std::string& LastOutput() const { return lastOutput_; }

  private:
    // What the tool printed, when it ran and succeeded.
    Result<std::string> Run(const char* tool, const std::vector<std::string>& args,
                            const std::string& input) const;
    std::vector<std::string> dirs_;
    const PartitionDevice& device_;
    mutable std::string lastOutput_;
};

} // namespace diskpart
