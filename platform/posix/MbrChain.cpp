#include "platform/posix/MbrChain.h"

#include "platform/little_endian.h"
#include "platform/partition_types.h"

#include <algorithm>
#include <array>
#include <set>

namespace platform::posix {

namespace {

constexpr std::size_t kRecordBytes = 512;
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kSlots = 4;
constexpr std::uint32_t kMaxSectorBytes = 65536;

using Record = std::array<std::uint8_t, kRecordBytes>;

using platform::le::Get32;

bool ReadRecord(const ReadBytes& read, std::int64_t offset, Record& record) {
    return offset >= 0 && read(offset, record.data(), record.size()) && record[510] == 0x55 &&
           record[511] == 0xAA;
}

struct Slot {
    std::uint8_t status = 0;
    std::uint8_t type = 0;
    std::uint32_t firstSector = 0; // relative to the slot's base
    std::uint32_t sectors = 0;
};

Slot SlotAt(const Record& record, std::size_t i) {
    const std::uint8_t* p = record.data() + kTableOffset + i * kSlotBytes;
    return Slot{p[0], p[4], Get32(p + 8), Get32(p + 12)};
}

// The layout entry of a slot whose sectors count from `base` (bytes). Empty slots stay all zero, as
// Windows hands them out.
PARTITION_INFORMATION_EX EntryOf(const Slot& slot, std::int64_t base, std::uint32_t sectorBytes) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_MBR;
    if (slot.type == 0) {
        return e;
    }
    // 32-bit sector numbers times sectors of at most 64 KiB, plus a base of the same kind, stay far
    // below 2^63.
    e.StartingOffset.QuadPart = base + static_cast<std::int64_t>(slot.firstSector) * sectorBytes;
    e.PartitionLength.QuadPart = static_cast<std::int64_t>(slot.sectors) * sectorBytes;
    e.Mbr.PartitionType = slot.type;
    e.Mbr.BootIndicator = (slot.status & 0x80) != 0;
    e.Mbr.HiddenSectors = slot.firstSector;
    return e;
}

} // namespace

std::optional<MbrLayout> ReadMbrLayout(const ReadBytes& read, std::uint32_t sectorBytes) {
    if (sectorBytes < kRecordBytes || sectorBytes > kMaxSectorBytes) {
        return std::nullopt;
    }
    Record mbr{};
    if (!ReadRecord(read, 0, mbr)) {
        return std::nullopt;
    }
    MbrLayout layout;
    layout.signature = Get32(mbr.data() + 440);
    for (std::size_t i = 0; i < kSlots; ++i) {
        layout.entries.push_back(EntryOf(SlotAt(mbr, i), 0, sectorBytes));
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
        const Slot container = SlotAt(mbr, i);
        if (!IsMbrContainer(container.type)) {
            continue;
        }
        // Links count from the container's start, logical partitions from their own record.
        const std::int64_t containerStart = static_cast<std::int64_t>(container.firstSector) * sectorBytes;
        std::int64_t recordAt = containerStart;
        std::set<std::int64_t> visited;
        while (visited.size() < kMaxExtendedBootRecords && visited.insert(recordAt).second) {
            Record record{};
            if (!ReadRecord(read, recordAt, record)) {
                break;
            }
            std::optional<std::int64_t> next;
            for (std::size_t s = 0; s < kSlots; ++s) {
                const Slot slot = SlotAt(record, s);
                const bool link = IsMbrContainer(slot.type);
                layout.entries.push_back(EntryOf(slot, link ? containerStart : recordAt, sectorBytes));
                if (link && !next) {
                    next = layout.entries.back().StartingOffset.QuadPart;
                }
            }
            if (!next) {
                break;
            }
            recordAt = *next;
        }
    }
    return layout;
}

} // namespace platform::posix
