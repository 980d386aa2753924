// A GUID partition table as bytes on a disk: its header and its entries read from bytes, and a
// whole table (protective MBR, both headers, both entry arrays, their CRCs) made from a list of
// entries. Bytes only, never a descriptor: the backends that serve a drive's sectors and every
// program that reads a table share this one definition of the format. Whether a table is sound is
// GptCheck's to say.
#pragma once

#include "base/Result.h"
#include "format/Guid.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace format::gpt {

inline constexpr std::uint32_t kHeaderBytes = 92;
inline constexpr std::uint32_t kEntryBytes = 128;
inline constexpr std::uint32_t kStandardEntryCount = 128;
// The most bytes an entry array may take (32,768 standard entries) for our readers; a header that
// states more is not read. Windows makes 128 entries of 128 bytes, 16 KiB.
inline constexpr std::uint64_t kMostEntryArrayBytes = 4u << 20;
// Sector sizes a table is read with.
inline constexpr std::uint32_t kMinSectorBytes = 512;
inline constexpr std::uint32_t kMaxSectorBytes = 65536;

struct Header {
    std::uint32_t revision = 0;
    std::uint32_t headerSize = 0;
    std::uint64_t myLba = 0;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    Guid diskId{};
    std::uint64_t entryLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    std::uint32_t entryArrayCrc = 0;

    // Bytes and whole sectors of the entry array it describes.
    std::uint64_t ArrayBytes() const { return std::uint64_t{entryCount} * entrySize; }
};

// What keeps a sector's bytes from being read as a header.
enum class HeaderProblem { kSignature, kSize, kCrc };
struct HeaderRefused {
    HeaderProblem problem = HeaderProblem::kSignature;
    std::string message;
    std::uint32_t size = 0; // kSize: the header size it gives
};

// The header's fields as they stand in kHeaderBytes bytes at `at`, nothing judged.
Header HeaderFields(const std::uint8_t* at);

// Reads the header at the start of a sector (its bytes, the sector size long): the signature
// "EFI PART", a header size from 92 bytes to the sector, and its CRC over that size with the CRC
// field taken as zero. Nothing else is judged here.
base::Result<Header, HeaderRefused> ReadHeader(std::span<const std::uint8_t> sector);

struct Entry {
    Guid type{};
    Guid id{};
    std::uint64_t firstLba = 0;
    std::uint64_t lastLba = 0;
    std::uint64_t attributes = 0;
    std::u16string name; // at most 36 characters are stored
};

// Reads the entry whose kEntryBytes bytes start at `at` (an array's entries may be larger; the rest
// of each is reserved). The name is taken up to its first zero character.
Entry ReadEntry(const std::uint8_t* at);

// Whether an entry's slot is unused: its type GUID is all zero.
bool IsUnused(const Entry& entry);

// The sectors an entry array of count entries of entrySize bytes takes.
std::uint64_t EntryArraySectors(std::uint32_t count, std::uint32_t sectorSize,
                                std::uint32_t entrySize = kEntryBytes);

// A table to make.
struct Table {
    std::uint32_t sectorSize = 512;
    std::uint64_t diskSectors = 0;
    Guid diskId{};
    std::uint32_t entryCount = kStandardEntryCount;
    // Bytes per entry in the array: 128 in every table Windows makes; a larger entry keeps the
    // 128-byte fields first and zeros behind them.
    std::uint32_t entrySize = kEntryBytes;
    // Bytes the header's CRC covers: 92, or more up to the sector with zeros behind the fields.
    std::uint32_t headerSize = kHeaderBytes;
    std::vector<Entry> entries; // slot i of the array; empty slots are not listed
};

// Bytes to place at a byte offset of the disk.
struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Protective MBR (sector 0), primary header (sector 1), primary entries (from sector 2), backup
// entries and backup header (the last sector), with their CRCs; the usable area between the two
// arrays. Empty when the disk is too small for both copies, an entry does not fit the array, the
// entry size is below 128 bytes or the header size is not from 92 bytes to a sector.
std::vector<Piece> Build(const Table& table);

} // namespace format::gpt
