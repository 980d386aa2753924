// How the table readers reach a drive's bytes: through a function, so that they run on a drive, an
// image or a buffer in a test alike, and never touch a file descriptor themselves.
#pragma once

#include "platform/posix/Io.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::posix {

// Fills `length` bytes at byte `offset` of the drive; false when they cannot all be read.
using ReadBytes = std::function<bool(std::int64_t offset, std::uint8_t* buffer, std::size_t length)>;

// The bytes of an open descriptor.
inline ReadBytes PreadBytes(int fd) {
    return [fd](std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
        return offset >= 0 && PreadExactly(fd, buffer, length, static_cast<std::uint64_t>(offset));
    };
}

} // namespace platform::posix
