#include "format/Gpt.h"

#include "format/Crc32.h"
#include "format/LittleEndian.h"

#include <cstring>

namespace format::gpt {
namespace {

constexpr std::uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t kRevision = 0x00010000;

using le::Get16;
using le::Get32;
using le::Get64;
using le::Put16;
using le::Put32;
using le::Put64;

std::vector<std::uint8_t> HeaderSector(const Table& table, std::uint64_t myLba, std::uint64_t alternateLba,
                                       std::uint64_t entryLba, std::uint64_t firstUsable,
                                       std::uint64_t lastUsable, std::uint32_t entryCrc) {
    std::vector<std::uint8_t> sector(table.sectorSize, 0);
    std::uint8_t* h = sector.data();
    std::memcpy(h, kSignature, 8);
    Put32(h + 8, kRevision);
    Put32(h + 12, table.headerSize);
    Put64(h + 24, myLba);
    Put64(h + 32, alternateLba);
    Put64(h + 40, firstUsable);
    Put64(h + 48, lastUsable);
    PutGuid(h + 56, table.diskId);
    Put64(h + 72, entryLba);
    Put32(h + 80, table.entryCount);
    Put32(h + 84, table.entrySize);
    Put32(h + 88, entryCrc);
    Put32(h + 16, Crc32(h, table.headerSize));
    return sector;
}

} // namespace

base::Result<Header, HeaderRefused> ReadHeader(std::span<const std::uint8_t> sector) {
    if (sector.size() < kHeaderBytes || std::memcmp(sector.data(), kSignature, 8) != 0) {
        return HeaderRefused{HeaderProblem::kSignature, "no GPT signature", 0};
    }
    const std::uint32_t size = Get32(sector.data() + 12);
    if (size < kHeaderBytes || size > sector.size()) {
        return HeaderRefused{HeaderProblem::kSize,
                             "a header size of " + std::to_string(size) + " bytes, not 92 to " +
                                 std::to_string(sector.size()),
                             size};
    }
    std::vector<std::uint8_t> copy(sector.begin(), sector.begin() + size);
    Put32(copy.data() + 16, 0);
    if (Crc32(copy.data(), copy.size()) != Get32(sector.data() + 16)) {
        return HeaderRefused{HeaderProblem::kCrc, "the header fails its CRC", size};
    }
    return HeaderFields(sector.data());
}

Header HeaderFields(const std::uint8_t* s) {
    Header header;
    header.revision = Get32(s + 8);
    header.headerSize = Get32(s + 12);
    header.myLba = Get64(s + 24);
    header.alternateLba = Get64(s + 32);
    header.firstUsableLba = Get64(s + 40);
    header.lastUsableLba = Get64(s + 48);
    header.diskId = ReadGuid(s + 56);
    header.entryLba = Get64(s + 72);
    header.entryCount = Get32(s + 80);
    header.entrySize = Get32(s + 84);
    header.entryArrayCrc = Get32(s + 88);
    return header;
}

Entry ReadEntry(const std::uint8_t* at) {
    Entry e;
    e.type = ReadGuid(at);
    e.id = ReadGuid(at + 16);
    e.firstLba = Get64(at + 32);
    e.lastLba = Get64(at + 40);
    e.attributes = Get64(at + 48);
    for (std::size_t k = 0; k < 36; ++k) {
        const auto c = static_cast<char16_t>(Get16(at + 56 + 2 * k));
        if (c == 0) {
            break;
        }
        e.name.push_back(c);
    }
    return e;
}

bool IsUnused(const Entry& entry) {
    return entry.type.IsZero();
}

std::uint64_t EntryArraySectors(std::uint32_t count, std::uint32_t sectorSize, std::uint32_t entrySize) {
    if (sectorSize == 0) {
        return 0;
    }
    const std::uint64_t bytes = std::uint64_t(count) * entrySize;
    return (bytes + sectorSize - 1) / sectorSize;
}

std::vector<Piece> Build(const Table& table) {
    const std::uint32_t ss = table.sectorSize;
    const std::uint64_t arraySectors = EntryArraySectors(table.entryCount, ss, table.entrySize);
    if (ss < 512 || table.entrySize < kEntryBytes || table.entries.size() > table.entryCount ||
        table.headerSize < kHeaderBytes || table.headerSize > ss ||
        table.diskSectors < 3 + 2 * arraySectors) {
        return {};
    }
    const std::uint64_t lastLba = table.diskSectors - 1;
    const std::uint64_t firstUsable = 2 + arraySectors;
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
        for (std::size_t k = 0; k < e.name.size() && k < 36; ++k) {
            Put16(at + 56 + 2 * k, e.name[k]);
        }
    }
    const std::uint32_t entryCrc = Crc32(entries.data(), std::size_t(table.entryCount) * table.entrySize);

    std::vector<std::uint8_t> mbr(ss, 0);
    std::uint8_t* slot = mbr.data() + 446;
    slot[1] = 0x00; // CHS of sector 1
    slot[2] = 0x02;
    slot[3] = 0x00;
    slot[4] = 0xEE;
    slot[5] = slot[6] = slot[7] = 0xFF;
    Put32(slot + 8, 1);
    Put32(slot + 12, static_cast<std::uint32_t>(lastLba > 0xFFFFFFFFu ? 0xFFFFFFFFu : lastLba));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::vector<Piece> pieces;
    pieces.push_back({0, std::move(mbr)});
    pieces.push_back({ss, HeaderSector(table, 1, lastLba, 2, firstUsable, lastUsable, entryCrc)});
    pieces.push_back({2ull * ss, entries});
    pieces.push_back({(lastLba - arraySectors) * ss, entries});
    pieces.push_back({lastLba * ss, HeaderSector(table, lastLba, 1, lastLba - arraySectors, firstUsable,
                                                 lastUsable, entryCrc)});
    return pieces;
}

} // namespace format::gpt
