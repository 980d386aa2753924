// A GUID as GPT and NTFS store it: EFI_GUID's fields, the first three little-endian, then eight
// bytes as they stand. The format layer's own type, so that it needs no Windows header; the
// platform converts it to the Windows GUID it hands out (platform/format_guid.h).
#pragma once

#include <array>
#include <cstdint>

namespace format {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool operator==(const Guid&) const = default;
    bool IsZero() const { return *this == Guid{}; }
};

// The GUID whose 16 bytes start at `at`.
Guid ReadGuid(const std::uint8_t* at);
// Writes it as 16 bytes at `at`.
void PutGuid(std::uint8_t* at, const Guid& guid);

} // namespace format
