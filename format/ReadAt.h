// How the format layer's readers that must ask for more bytes reach a drive: through a function,
// so that they run on a drive, an image or a buffer in a test alike and never touch a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace format {

// Fills `length` bytes at byte `offset` of the drive; false unless every byte was read. The GPT
// reader asks only for whole sectors at sector boundaries.
using ReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t length)>;

} // namespace format
