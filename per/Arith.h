// Offset arithmetic on values that come from the drive. A drive (or a damaged table) can report
// offsets and lengths whose sum does not fit; the sums wrap as two's-complement machine arithmetic
// does instead of being undefined behaviour.
#pragma once

#include "platform/disk_facts.h"

#include <cstdint>

namespace PER {

using platform::kBytesPerMiB;

inline std::int64_t AddWrap(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t SubWrap(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

} // namespace PER
