#include "platform/posix/MbrChain.h"

#include "format/Mbr.h"
#include "platform/partition_types.h"

namespace platform::posix {

std::optional<MbrLayout> ReadMbrLayout(const ReadBytes& read, std::uint32_t sectorBytes) {
    const format::ReadAt at = [&read](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
               read(static_cast<std::int64_t>(offset), buffer, length);
    };
    const base::Result<format::mbr::Table> table = format::mbr::ReadTable(at, sectorBytes, IsMbrContainer);
    if (!table) {
        return std::nullopt;
    }
    MbrLayout layout;
    layout.signature = table->signature;
    for (const format::mbr::Slot& slot : table->slots) {
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_MBR;
        if (slot.type != 0) {
            e.StartingOffset.QuadPart = slot.offset;
            e.PartitionLength.QuadPart = slot.length;
            e.Mbr.PartitionType = slot.type;
            e.Mbr.BootIndicator = slot.boot;
            e.Mbr.HiddenSectors = slot.firstSector;
        }
        layout.entries.push_back(e);
    }
    return layout;
}

} // namespace platform::posix
