// The disk queries answered from the drives of a Linux machine: block devices and disk image files,
// numbered as DrivePaths lists them. Each drive becomes a model (DriveReader for the device,
// BlkidTable for its partition table), drive letters are given by Windows' rules (LetterRules, with
// VolumeProbe), and ModelDisk answers as Windows would. Nothing is ever written: every drive is
// opened read-only, whatever access the caller asks for.
#pragma once

#include "platform/model/ModelDisk.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::posix {

class PosixDisk final : public model::ModelDisk {
  public:
    // Drives as DrivePaths() lists them, looked up afresh for every new view of the machine.
    PosixDisk();
    // A fixed list of drive paths: index = disk number, empty string = absent.
    explicit PosixDisk(std::vector<std::string> drivePaths);
    ~PosixDisk() override;

    // Opening a drive while no handle is open begins a new view of the machine; creating or
    // truncating is refused.
    HANDLE CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    NTSTATUS OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) override;

    // The file behind a disk number in the current view; empty when the number is absent.
    std::string PathOf(std::int32_t disk);
    // Why a disk number that has a path could not be opened, for a user to read (for instance
    // "No such file or directory"); empty when it opens or has no path.
    std::string OpenFailure(std::int32_t disk);
    // How many disk numbers the current view has, absent ones included.
    std::int32_t DiskCount();

    struct View;

  protected:
    const model::DriveModel* DriveAt(std::int32_t number) override;
    std::span<const model::Root> Roots() override;
    const model::Volume* VolumeAt(char16_t letter) override;
    const model::Volume* PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) override;
    std::optional<DWORD> ReadDrive(std::int32_t disk, const model::DriveModel& drive, std::int64_t offset,
                                   std::uint8_t* out, DWORD size, DWORD& error) override;

  private:
    // The machine as this backend sees it: taken when first needed and again whenever a drive is
    // opened while no drive handle is open, so a new walk over the drives sees their present state
    // while one walk sees one consistent machine.
    View& CurrentView();
    // Reads every drive, probes the file systems that decide a letter and hands out volume numbers
    // and letters, once per view.
    void AssignVolumes();

    bool fixedList_ = false;
    std::vector<std::string> fixedPaths_;
    std::unique_ptr<View> view_;
    // The last partition volume root asked for, which the caller reads before asking again.
    model::Volume probed_;
};

} // namespace platform::posix
