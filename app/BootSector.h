// What partition 5's first sector holds, read through the drive's sectors and examined by the
// format layer (format/BootSector.h), and how the tool's lines name it.
#pragma once

#include "base/Result.h"
#include "format/BootSector.h"

#include <cstdint>
#include <string>

namespace app {

class DriveSectors;

using VolumeKind = format::boot::VolumeKind;
using VolumeFound = format::boot::VolumeFound;

// Reads the first sector of the partition at byte offset and examines it; why not, when the offset
// is not a whole number of sectors or the sector cannot be read.
base::Result<VolumeFound> ExamineVolumeAt(DriveSectors& drive, std::int64_t offset, std::int64_t length);

// How a line names what was found: "an NTFS volume", "no file system", "a BitLocker volume", ...,
// "a first sector that cannot be read".
std::u16string Describe(const base::Result<VolumeFound>& found);
// The file system's short name, as the check after the reset shows it: "NTFS", "none", ...,
// "unreadable".
std::u16string ShortName(const base::Result<VolumeFound>& found);

} // namespace app
