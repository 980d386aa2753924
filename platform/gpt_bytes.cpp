/*
 * Lays out the partition structures of a GPT disk as byte pieces with their offsets, and decodes
 * headers and entries from raw sectors. Build fills the entry array first, because its checksum
 * goes into both headers that HeaderSector then makes. In the other direction ReadHeader checks a
 * sector before filling in a Header, whose fields tell the caller where the entries are and how
 * large, ready for ReadEntry. Nothing here reads or writes a disk.
 */
#include "platform/gpt_bytes.h"
#include "platform/little_endian.h"

#include <array>
#include <cstring>

namespace platform::gpt {
namespace {

constexpr std::uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t kRevision = 0x00010000;

// Entry i is byte i after eight steps of the reflected CRC-32 polynomial, worked out at compile
// time. For 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

using le::Get16;
using le::Get32;
using le::Get64;
using le::Put16;
using le::Put32;
using le::Put64;

// A GUID as GPT stores it: the Windows in-memory layout, fields little-endian.
void PutGuid(std::uint8_t* at, const GUID& g) {
    Put32(at, g.Data1);
    Put16(at + 4, g.Data2);
    Put16(at + 6, g.Data3);
    // The last eight bytes are a plain array, so they are copied without regard to byte order.
    std::memcpy(at + 8, g.Data4, 8);
}

// The primary and backup headers swap myLba and alternateLba and name different entryLba values,
// so each needs its own checksum. Bytes not set here stay zero, as the reserved fields require.
std::vector<std::uint8_t> HeaderSector(const Table& table, std::uint64_t myLba, std::uint64_t alternateLba,
                                       std::uint64_t entryLba, std::uint64_t firstUsable,
                                       std::uint64_t lastUsable, std::uint32_t entryCrc) {
    std::vector<std::uint8_t> sector(table.sectorSize, 0);
    std::uint8_t* h = sector.data();
    std::memcpy(h, kSignature, 8);
    Put32(h + 8, kRevision);
    Put32(h + 12, kHeaderBytes);
    Put64(h + 24, myLba);
    Put64(h + 32, alternateLba);
    Put64(h + 40, firstUsable);
    Put64(h + 48, lastUsable);
    PutGuid(h + 56, table.diskId);
    Put64(h + 72, entryLba);
    Put32(h + 80, table.entryCount);
    Put32(h + 84, table.entrySize);
    Put32(h + 88, entryCrc);
    // Must come last: the checksum covers the finished header with its own field at offset 16
    // still zero.
    Put32(h + 16, Crc32(h, kHeaderBytes));
    return sector;
}

} // namespace

// Starting from all ones and inverting at the end is the usual CRC-32 form. Empty input gives 0,
// and the ASCII digits 1 to 9 give 0xCBF43926.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::uint64_t EntryArraySectors(std::uint32_t count, std::uint32_t sectorSize, std::uint32_t entrySize) {
    if (sectorSize == 0) {
        return 0;
    }
    // The 64-bit product cannot overflow, and the division rounds up. 128 entries of 128 bytes
    // take 32 sectors of 512 bytes, or 4 of 4096.
    const std::uint64_t bytes = std::uint64_t(count) * entrySize;
    return (bytes + sectorSize - 1) / sectorSize;
}

std::vector<Piece> Build(const Table& table) {
    const std::uint32_t ss = table.sectorSize;
    const std::uint64_t arraySectors = EntryArraySectors(table.entryCount, ss, table.entrySize);
    // The disk must hold the MBR, two headers and two arrays, which also keeps the subtractions
    // below from wrapping. A table that does not fit gives an empty list.
    if (ss < 512 || table.entrySize < kEntryBytes || table.entries.size() > table.entryCount ||
        table.diskSectors < 3 + 2 * arraySectors) {
        return {};
    }
    const std::uint64_t lastLba = table.diskSectors - 1;
    const std::uint64_t firstUsable = 2 + arraySectors;
    // The backup array and header fill the end of the disk. With 1000 sectors and a 32-sector
    // array, sectors 34 to 966 are usable, the backup array takes 967 to 998 and its header 999.
    const std::uint64_t lastUsable = lastLba - arraySectors - 1;

    std::vector<std::uint8_t> entries(arraySectors * ss, 0);
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        const Entry& e = table.entries[i];
        std::uint8_t* at = entries.data() + i * table.entrySize;
        PutGuid(at, e.type);
        PutGuid(at + 16, e.id);
        Put64(at + 32, e.firstLba);
        Put64(at + 40, e.lastLba);
        Put64(at + 48, e.attributes);
        // A name is cut at 36 UTF-16 units. One that fills the field has no terminator, which
        // ReadEntry allows for.
        for (std::size_t k = 0; k < e.name.size() && k < 36; ++k) {
            Put16(at + 56 + 2 * k, e.name[k]);
        }
    }
    // Covers the declared entries, unused ones included, but not the padding up to a whole sector.
    const std::uint32_t entryCrc = Crc32(entries.data(), std::size_t(table.entryCount) * table.entrySize);

    std::vector<std::uint8_t> mbr(ss, 0);
    // The protective MBR: a single record of type 0xEE from sector 1 onwards, so tools that know
    // only MBR see the disk as taken.
    std::uint8_t* slot = mbr.data() + 446;
    slot[1] = 0x00; // CHS of sector 1
    slot[2] = 0x02;
    slot[3] = 0x00;
    slot[4] = 0xEE;
    slot[5] = slot[6] = slot[7] = 0xFF;
    Put32(slot + 8, 1);
    // The length counts sectors 1 to lastLba, so it equals lastLba. Larger disks get the highest
    // value the 32-bit field can hold.
    Put32(slot + 12, static_cast<std::uint32_t>(lastLba > 0xFFFFFFFFu ? 0xFFFFFFFFu : lastLba));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::vector<Piece> pieces;
    pieces.push_back({0, std::move(mbr)});
    pieces.push_back({ss, HeaderSector(table, 1, lastLba, 2, firstUsable, lastUsable, entryCrc)});
    pieces.push_back({2ull * ss, entries});
    // Offsets are in bytes, and the backup array is the same bytes as the primary, which is why
    // one checksum serves both headers.
    pieces.push_back({(lastLba - arraySectors) * ss, entries});
    pieces.push_back({lastLba * ss, HeaderSector(table, lastLba, 1, lastLba - arraySectors, firstUsable,
                                                 lastUsable, entryCrc)});
    return pieces;
}

// The sector must have sectorSize readable bytes. header is written only after all checks pass.
// The entry array's checksum is handed back for the caller to compare, as the array is not
// available here.
HeaderProblem ReadHeader(const std::uint8_t* sector, std::uint32_t sectorSize, Header& header) {
    if (sectorSize < kHeaderBytes || std::memcmp(sector, kSignature, 8) != 0) {
        return HeaderProblem::kSignature;
    }
    const std::uint32_t size = Get32(sector + 12);
    // The size comes from the disk and sets how much is copied and summed, so it has to be bounded
    // first.
    if (size < kHeaderBytes || size > sectorSize) {
        return HeaderProblem::kSize;
    }
    // The checksum was made with its own field zero, so that field is cleared in a copy and the
    // caller's sector stays as it is.
    std::vector<std::uint8_t> copy(sector, sector + size);
    Put32(copy.data() + 16, 0);
    if (Crc32(copy.data(), copy.size()) != Get32(sector + 16)) {
        return HeaderProblem::kCrc;
    }
    header.headerSize = size;
    header.myLba = Get64(sector + 24);
    header.alternateLba = Get64(sector + 32);
    header.firstUsableLba = Get64(sector + 40);
    header.lastUsableLba = Get64(sector + 48);
    header.diskId = ReadGuid(sector + 56);
    header.entryLba = Get64(sector + 72);
    header.entryCount = Get32(sector + 80);
    header.entrySize = Get32(sector + 84);
    header.entryArrayCrc = Get32(sector + 88);
    return HeaderProblem::kNone;
}

GUID ReadGuid(const std::uint8_t* at) {
    GUID g{};
    g.Data1 = Get32(at);
    g.Data2 = Get16(at + 4);
    g.Data3 = Get16(at + 6);
    std::memcpy(g.Data4, at + 8, 8);
    return g;
}

Entry ReadEntry(const std::uint8_t* at) {
    Entry e;
    e.type = ReadGuid(at);
    e.id = ReadGuid(at + 16);
    e.firstLba = Get64(at + 32);
    e.lastLba = Get64(at + 40);
    e.attributes = Get64(at + 48);
    for (std::size_t k = 0; k < 36; ++k) {
        // The name ends at the first zero or after 36 units, so the read stops at offset 128 at
        // the latest.
        const auto c = static_cast<char16_t>(Get16(at + 56 + 2 * k));
        if (c == 0) {
            break;
        }
        e.name.push_back(c);
    }
    return e;
}

bool IsUnused(const Entry& entry) {
    static constexpr GUID kNone{};
    // An all-zero type marks a free slot in GPT, whatever the other fields hold.
    return std::memcmp(&entry.type, &kNone, sizeof kNone) == 0;
}

} // namespace platform::gpt
