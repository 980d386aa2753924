// A GUID partition table as bytes on a disk: the CRC32 its headers carry, the protective MBR, both
// headers and both entry arrays made from a list of entries, and the reading of a header. Works on
// bytes only, so a backend that serves sectors of a drive it models and the tool that checks what
// it read share one definition of the format.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::gpt {

inline constexpr std::uint32_t kHeaderBytes = 92;
inline constexpr std::uint32_t kEntryBytes = 128;
inline constexpr std::uint32_t kStandardEntryCount = 128;
// The most bytes an entry array may take (32,768 standard entries) for our readers; a header that
// states more is not taken. Windows makes 128 entries of 128 bytes, 16 KiB.
inline constexpr std::uint64_t kMostEntryArrayBytes = 4u << 20;

// CRC-32 as GPT uses it (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

struct Entry {
    GUID type{};
    GUID id{};
    std::uint64_t firstLba = 0;
    std::uint64_t lastLba = 0;
    std::uint64_t attributes = 0;
    std::u16string name; // at most 36 characters are stored
};

struct Table {
    std::uint32_t sectorSize = 512;
    std::uint64_t diskSectors = 0;
    GUID diskId{};
    std::uint32_t entryCount = kStandardEntryCount;
    // Bytes per entry in the array: 128 in every table Windows makes; a larger entry keeps the
    // 128-byte fields first and zeros behind them.
    std::uint32_t entrySize = kEntryBytes;
    std::vector<Entry> entries; // slot i of the array; empty slots are not listed
};

// Bytes to place at a byte offset of the disk.
struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Protective MBR (sector 0), primary header (sector 1), primary entries (from sector 2), backup
// entries and backup header (the last sector), with their CRCs. Empty when the disk is too small
// for both copies, an entry does not fit the array or the entry size is below 128 bytes.
std::vector<Piece> Build(const Table& table);

// The sectors an entry array of count entries of entrySize bytes takes.
std::uint64_t EntryArraySectors(std::uint32_t count, std::uint32_t sectorSize,
                                std::uint32_t entrySize = kEntryBytes);

struct Header {
    std::uint32_t headerSize = 0;
    std::uint64_t myLba = 0;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    GUID diskId{};
    std::uint64_t entryLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    std::uint32_t entryArrayCrc = 0;
};

enum class HeaderProblem { kNone, kSignature, kSize, kCrc };

// Reads the header at the start of a sector of sectorSize bytes: its signature, a header size
// between 92 bytes and the sector, and its CRC over that size (with the CRC field taken as zero).
HeaderProblem ReadHeader(const std::uint8_t* sector, std::uint32_t sectorSize, Header& header);

// The GUID whose 16 bytes start at `at`, as GPT stores it: the Windows in-memory layout, the first
// three fields little-endian.
GUID ReadGuid(const std::uint8_t* at);

// Reads the entry whose kEntryBytes bytes start at `at` (an array's entries may be larger; the rest
// of each is reserved). The name is taken up to its first zero character.
Entry ReadEntry(const std::uint8_t* at);

// Whether an entry's slot is unused: its type GUID is all zero.
bool IsUnused(const Entry& entry);

} // namespace platform::gpt
