// Numbers about disks that every room of the system agrees on.
#pragma once

#include <cstdint>

namespace platform {

// Sizes in MiB are byte counts divided by this, truncated toward zero.
inline constexpr std::int64_t kBytesPerMiB = 1048576;

constexpr std::int64_t MiB(std::int64_t n) {
    return n * kBytesPerMiB;
}

// The inventory tries \\.\PhysicalDrive0 to \\.\PhysicalDrive31 and no other number.
inline constexpr std::int32_t kPhysicalDriveCount = 32;

} // namespace platform
