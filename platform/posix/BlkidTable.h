// Reads a drive's partition table with libblkid, as util-linux reads it, and hands it out as the
// entries of a Windows drive layout: GPT entries in table order, MBR as the four primary slots
// followed by one group of four entries per extended boot record, partitions numbered 1, 2, 3, ...
// as Windows numbers them.
#pragma once

#include "platform/model/DriveModel.h"

namespace platform::posix {

// Fills in style, identifier and entries of drive from the table on fd (drive.size bytes). A table
// that is neither GPT nor MBR, or a GPT unusable in both copies, leaves the drive raw.
void ReadPartitionTable(int fd, model::DriveModel& drive);

} // namespace platform::posix
