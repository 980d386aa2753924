// How much of partition 5's NTFS volume is in use and how far in, read through the drive's sectors
// by the format layer's bitmap reader (format/NtfsUsage.h), and how the tool's lines say why not.
#pragma once

#include "format/NtfsUsage.h"

#include <cstdint>
#include <string>

namespace app {

class DriveSectors;

using NtfsRefusal = format::ntfs::Refusal;
using NtfsUsage = format::ntfs::UsageRead;
using ShrinkRoom = format::ntfs::ShrinkRoom;
using NtfsState = format::ntfs::StateRead;

// The usage of the volume of the partition at byte `offset` of `length` bytes on an open drive, in
// its sectors. kUnreadable when the offset is not a whole number of sectors.
NtfsUsage ReadNtfsUsageAt(DriveSectors& drive, std::int64_t offset, std::int64_t length);

// The dirty flag and the bad clusters of the same volume (format::ntfs::ReadVolumeState).
NtfsState ReadNtfsStateAt(DriveSectors& drive, std::int64_t offset, std::int64_t length);

// Why, as a line goes on after "the space in use cannot be read: ".
std::u16string Describe(NtfsRefusal refusal);

} // namespace app
