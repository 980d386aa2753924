// The lister's names on Linux: the drives of a PosixDisk (DRUMLIN_DRIVES or the machine's whole
// disks), each known by its file, with the system's reason when it cannot be opened.
#pragma once

#include "platform/posix/PosixDisk.h"
#include "tools/list/DriveNames.h"

namespace lister {

class PosixDriveNames final : public DriveNames {
  public:
    explicit PosixDriveNames(platform::posix::PosixDisk& disk) : disk_(disk) {}
    std::int32_t DiskCount() override { return disk_.DiskCount(); }
    std::string PathOf(std::int32_t disk) override { return disk_.PathOf(disk); }
    // Every named file exists as far as the lister is concerned: one that is missing is reported.
    base::Result<DrivePresence> Probe(std::int32_t disk) override {
        return ProbeFromReason(disk_.OpenFailure(disk));
    }
    const char* Help() const override {
        return "Drives: DRUMLIN_DRIVES, a ':'-separated list of disk images or block devices (disk N is the\n"
               "N-th entry; an empty entry leaves its number out); when unset, the machine's whole disks.\n"
               "Every drive is opened read-only. Drive letters are those Windows would give.\n";
    }

  private:
    platform::posix::PosixDisk& disk_;
};

} // namespace lister
