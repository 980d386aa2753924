// How the table readers reach a drive's bytes: through a function, so that they run on a drive, an
// image or a buffer in a test alike, and never touch a file descriptor themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::posix {

// Fills `length` bytes at byte `offset` of the drive; false when they cannot all be read.
using ReadBytes = std::function<bool(std::int64_t offset, std::uint8_t* buffer, std::size_t length)>;

} // namespace platform::posix
