// Opens a Linux drive (a block device or a disk image file) and reads what Windows would say of the
// device itself: size, sector size, geometry, removable, bus. Its partition table is read elsewhere.
#pragma once

#include "platform/model/DriveModel.h"
#include "platform/posix/UniqueFd.h"

#include <string>

namespace platform::posix {

struct OpenedDrive {
    UniqueFd fd; // read-only
    bool isFile = false;
    model::DriveModel model;
    // Why the drive did not open, for a user to read; empty when it opened.
    std::string problem;
};

// Opens path for reading and fills in the device part of drive.model, or sets its openError and
// problem. Only regular files and block devices are drives: anything else (a directory, a FIFO
// that would block, a character device whose open has side effects) is refused before it is opened.
void OpenDrive(const std::string& path, OpenedDrive& drive);

} // namespace platform::posix
