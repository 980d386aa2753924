// Which file stands behind each Windows disk number on Linux.
#pragma once

#include <string>
#include <vector>

namespace platform::posix {

// The drive paths, indexed by disk number (\\.\PhysicalDriveN is entry N); an empty string marks an
// absent number. From DRUMLIN_DRIVES when it is set: a ':'-separated list of disk image files or
// block devices, where an empty entry leaves its number absent (set but empty: no drives at all).
// Otherwise the machine's whole-disk block devices as /dev/<name>, in natural name order: no
// partitions, loop, RAM, zram, device-mapper, md or optical devices.
std::vector<std::string> DrivePaths();

// The same from explicit inputs, for tests: driveList is DRUMLIN_DRIVES (nullptr when unset),
// sysClassBlock the folder whose entries are the block devices (normally /sys/class/block).
std::vector<std::string> DrivePaths(const char* driveList, const std::string& sysClassBlock);

// Natural order of device names: runs of digits compare by value, so sda2 < sda10 and
// nvme2n1 < nvme10n1.
bool NaturalLess(const std::string& a, const std::string& b);

} // namespace platform::posix
