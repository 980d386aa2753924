// CRC-32 as GPT and our own journal use it (IEEE 802.3, reflected, initial and final value
// 0xFFFFFFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace format {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

inline std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    return Crc32(bytes.data(), bytes.size());
}

} // namespace format
