// Numbers about disks that every room of the system agrees on.
#pragma once

#include <cstdint>

namespace platform {

// Sizes in MiB are byte counts divided by this, truncated toward zero.
inline constexpr std::int64_t kBytesPerMiB = 1048576;

constexpr std::int64_t MiB(std::int64_t n) {
    return n * kBytesPerMiB;
}

// The largest drive-layout buffer asked for: 1 MiB holds 7,281 entries, far more than any table
// Windows makes (128 GPT entries; MBR drives four per extended boot record). Each attempt zero-fills a
// buffer four entries larger than the last, so the work grows with the square of the bound: 1 MiB
// takes about 1,800 attempts and a gigabyte of zero-filling before a drive that always answers
// ERROR_INSUFFICIENT_BUFFER counts as unreadable; 16 MiB would take 250 times as much.
inline constexpr std::uint64_t kMostLayoutBytes = 1024 * 1024;

// The inventory tries \\.\PhysicalDrive0 to \\.\PhysicalDrive31 and no other number.
inline constexpr std::int32_t kPhysicalDriveCount = 32;

} // namespace platform
