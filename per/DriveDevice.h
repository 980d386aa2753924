// One physical drive, opened through "\\.\PhysicalDrive<n>", with the partition list that matches
// the partition style the drive reports.
#pragma once

#include "per/DriveData.h"
#include "per/File.h"

#include <cstdint>

namespace PER {

class DriveDevice : public File {
  public:
    explicit DriveDevice(std::int32_t diskNumber);
    // Deletes the partition list first, then closes the handle it borrowed.
    ~DriveDevice() override;

    // Opens the drive read-only and creates its partition list; true when both succeeded.
    bool Open() override;
    // The partition list, owned by the device; null until Open succeeded.
    DriveData* GetDriveData() const { return driveData; }
    std::int32_t DiskNumber() const { return diskNumber; }

  private:
    bool CreateDriveData();

    std::int32_t diskNumber;
    DriveData* driveData = nullptr;
};

} // namespace PER
