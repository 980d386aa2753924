// A physical drive read sector by sector through the disk seam, as Windows reads
// \\.\PhysicalDriveN opened for reading: whole sectors at sector boundaries, the sector size and
// the disk size from the drive's geometry. The handle is closed with the object.
#pragma once

#include "base/Result.h"
#include "format/GptCheck.h"
#include "platform/win_types.h"

#include <cstdint>
#include <vector>

namespace app {

// Why a DriveSectors that is not open reads nothing.
extern const char* const kDriveNotOpen;

class DriveSectors {
  public:
    // Opens \\.\PhysicalDrive<disk> for reading and asks its geometry.
    explicit DriveSectors(int disk);
    ~DriveSectors();
    DriveSectors(const DriveSectors&) = delete;
    DriveSectors& operator=(const DriveSectors&) = delete;

    // The drive opened and gave a sector size of 512 to 4096 bytes (a power of two) and a size.
    bool IsOpen() const { return sectorSize_ != 0; }
    std::uint32_t SectorSize() const { return sectorSize_; }
    std::uint64_t Sectors() const { return sectors_; }

    // Reads count sectors from sector lba: every byte of them, or why not.
    base::Result<std::vector<std::uint8_t>> Read(std::uint64_t lba, std::uint32_t count);

    // The bytes every DriveSectors of the process read from its drive since the last reset: what
    // a check costs the drive beyond the inventory's queries.
    static std::uint64_t BytesRead();
    static void ResetBytesRead();

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::uint32_t sectorSize_ = 0;
    std::uint64_t sectors_ = 0;
};

// Both copies of the drive's GPT, read through its sectors for the one rule (format/GptCheck.h):
// sectors 0 and 1 in one read, then each header's entry array and the backup where the format
// layer asks for them.
base::Result<format::gpt::Copies> ReadGptCopies(DriveSectors& drive);

} // namespace app
