// The MBR and its chain of extended boot records (format::mbr::ReadTable), on any small disk image:
//
//   u8 the sector size (512 << (value % 4)), then the image's bytes
//
// The reader may ask only for 512-byte records inside the image, at most one per record a chain may
// follow. A table read holds the four primary slots and four per record; empty slots are all zero,
// the others are placed in whole sectors; sector 0 without 55 AA is no table.
#include "FuzzInput.h"

#include "format/Mbr.h"
#include "platform/partition_types.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint32_t ss = 512u << (in.Take<std::uint8_t>() % 4);
    std::vector<std::uint8_t> image(in.Left());
    in.TakeBytes(image.data(), image.size());

    std::size_t reads = 0;
    const format::ReadAt read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        FUZZ_REQUIRE(length == 512);
        ++reads;
        if (offset > image.size() || length > image.size() - offset) {
            return false;
        }
        std::memcpy(buffer, image.data() + offset, length);
        return true;
    };
    const base::Result<format::mbr::Table> table = format::mbr::ReadTable(read, ss, platform::IsMbrContainer);
    const bool signed_ = image.size() >= 512 && image[510] == 0x55 && image[511] == 0xAA;
    FUZZ_REQUIRE(table.Ok() == signed_);
    FUZZ_REQUIRE(reads <= 1 + 4 * format::mbr::kMaxExtendedBootRecords);
    if (!table) {
        FUZZ_REQUIRE(!table.Message().empty());
        return 0;
    }
    FUZZ_REQUIRE(table->slots.size() >= 4 && table->slots.size() % 4 == 0);
    FUZZ_REQUIRE(table->slots.size() <= 4 + 16 * format::mbr::kMaxExtendedBootRecords);
    for (std::size_t i = 0; i < table->slots.size(); ++i) {
        const format::mbr::Slot& s = table->slots[i];
        if (s.type == 0) {
            FUZZ_REQUIRE(!s.boot && s.firstSector == 0 && s.offset == 0 && s.length == 0);
            continue;
        }
        FUZZ_REQUIRE(s.offset >= 0 && s.offset % ss == 0 && s.length >= 0 && s.length % ss == 0);
        if (i < 4) {
            FUZZ_REQUIRE(s.offset == static_cast<std::int64_t>(s.firstSector) * ss);
        }
    }
    return 0;
}
