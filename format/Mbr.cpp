#include "format/Mbr.h"

#include "format/LittleEndian.h"

#include <array>
#include <optional>
#include <set>

namespace format::mbr {

namespace {

constexpr std::size_t kRecordBytes = 512;
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kSlots = 4;
constexpr std::uint32_t kMaxSectorBytes = 65536;

using Record = std::array<std::uint8_t, kRecordBytes>;

bool HasSignature(std::span<const std::uint8_t> record) {
    return record.size() >= kRecordBytes && record[510] == 0x55 && record[511] == 0xAA;
}

bool ReadRecord(const ReadAt& read, std::int64_t offset, Record& record) {
    return offset >= 0 && read(static_cast<std::uint64_t>(offset), record.data(), record.size()) &&
           HasSignature(record);
}

struct RawSlot {
    std::uint8_t status = 0;
    std::uint8_t type = 0;
    std::uint32_t firstSector = 0; // relative to the slot's base
    std::uint32_t sectors = 0;
};

RawSlot SlotAt(const Record& record, std::size_t i) {
    const std::uint8_t* p = record.data() + kTableOffset + i * kSlotBytes;
    return RawSlot{p[0], p[4], le::Get32(p + 8), le::Get32(p + 12)};
}

// The slot whose sectors count from `base` (bytes). Empty slots stay all zero, as Windows hands
// them out.
Slot SlotOf(const RawSlot& raw, std::int64_t base, std::uint32_t sectorBytes) {
    Slot s;
    if (raw.type == 0) {
        return s;
    }
    // 32-bit sector numbers times sectors of at most 64 KiB, plus a base of the same kind, stay far
    // below 2^63.
    s.type = raw.type;
    s.boot = (raw.status & 0x80) != 0;
    s.firstSector = raw.firstSector;
    s.offset = base + static_cast<std::int64_t>(raw.firstSector) * sectorBytes;
    s.length = static_cast<std::int64_t>(raw.sectors) * sectorBytes;
    return s;
}

} // namespace

bool IsProtective(std::span<const std::uint8_t> sector0) {
    if (!HasSignature(sector0)) {
        return false;
    }
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (sector0[kTableOffset + kSlotBytes * slot + 4] == 0xEE) {
            return true;
        }
    }
    return false;
}

base::Result<Table> ReadTable(const ReadAt& read, std::uint32_t sectorBytes,
                              bool (*isContainer)(std::uint8_t)) {
    if (sectorBytes < kRecordBytes || sectorBytes > kMaxSectorBytes) {
        return base::Fail("an MBR is read with sectors of 512 to 65536 bytes, not " +
                          std::to_string(sectorBytes));
    }
    Record mbr{};
    if (!read(0, mbr.data(), mbr.size())) {
        return base::Fail("sector 0 cannot be read");
    }
    if (!HasSignature(mbr)) {
        return base::Fail("sector 0 lacks the 55 AA signature");
    }
    Table table;
    table.signature = le::Get32(mbr.data() + 440);
    for (std::size_t i = 0; i < kSlots; ++i) {
        table.slots.push_back(SlotOf(SlotAt(mbr, i), 0, sectorBytes));
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
        const RawSlot container = SlotAt(mbr, i);
        if (!isContainer(container.type)) {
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
                const RawSlot raw = SlotAt(record, s);
                const bool link = isContainer(raw.type);
                table.slots.push_back(SlotOf(raw, link ? containerStart : recordAt, sectorBytes));
                if (link && !next) {
                    next = table.slots.back().offset;
                }
            }
            if (!next) {
                break;
            }
            recordAt = *next;
        }
    }
    return table;
}

} // namespace format::mbr
