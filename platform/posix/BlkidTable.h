// Reads a drive's partition table as Windows reads it and hands it out as the entries of a Windows
// drive layout: behind a protective MBR the GPT (GptTable), its used entries in slot order; else an
// MBR that libblkid recognises, as the four primary slots followed by one group of four entries per
// extended boot record (MbrChain). Partitions are numbered 1, 2, 3, ... as Windows numbers them.
#pragma once

#include "platform/model/DriveModel.h"

namespace platform::posix {

// Fills in style, identifier and entries of drive (and a GPT's usable area and slot count) from the
// table on fd (drive.size bytes of drive.bytesPerSector-byte sectors). A table that is neither GPT
// nor MBR, or a GPT unusable in both copies, leaves the drive raw.
void ReadPartitionTable(int fd, model::DriveModel& drive);

} // namespace platform::posix
