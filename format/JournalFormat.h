// The undo journal's file: its bytes, written by diskpart's journal writer
// (platform/posix/journal/Journal.h) and read back by its roll back and the fuzz target. Bytes only,
// never a descriptor: what a record or a header means is said here once. All numbers little-endian.
//
//   header   (headerBytes, a multiple of 512)  "DRJOURNL", version 2, headerBytes, CRC-32 of the
//            header with its CRC field zero, the drive's identity (size, sector size, table style,
//            GPT disk GUID or MBR signature), the unit size, creation time, the writer's process,
//            the drive's path, the command, the checks: (offset, length, CRC-32) of every byte
//            range that must read the same after a roll back (the partition table, each volume's
//            first sector), and the areas: (offset, length, kind) of every byte range the run could
//            change and the journal save (the partition table's areas and the partitions, as they
//            were when the run began). Version 1 has no areas; it is still read, and the areas are
//            then those of the table the roll back restores.
//   slot A   (512 bytes at headerBytes)        "DRJSLOT1", sequence, record count, state (running,
//   slot B   (512 bytes at headerBytes + 512)  complete), the script line being carried out and its
//            text, CRC-32. The commits: written in turn (odd sequences in A, even in B), the valid
//            one with the higher sequence counts.
//   records  (from headerBytes + 1024, back to back)  "JREC", block size 4096, index (0, 1, ...),
//            the drive offset and length they cover (at most one unit), how many blocks are stored
//            whole, CRC-32 of the record with its CRC field zero; then a pair of bytes per block
//            (kind 0: every byte equals the value, kind 1: stored), then the stored blocks (the last
//            block of the range may be short).
//
// Record N is written, then the commit that counts N + 1 records, then the file is flushed; only
// then may the write that the record protects go to the drive. So after a crash the records of
// every commit but the last are whole, and the last commit's newest record may be torn: a journal
// holds at least (count - 1) whole records, or it is truncated or damaged.
#pragma once

#include "base/Result.h"
#include "format/ReadAt.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace format::journal {

// A stretch of the drive's bytes.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t End() const { return offset + length; }
    bool operator==(const ByteRange&) const = default;
};

enum class TableStyle : std::uint32_t { kNone = 0, kMbr = 1, kGpt = 2 };

// What tells one drive from another: its size, its logical sector size, its table style and the
// table's own identifier (the GPT disk GUID as stored, or the MBR disk signature in the first four
// bytes). A run of diskpart changes none of them.
struct DriveIdentity {
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 0;
    TableStyle style = TableStyle::kNone;
    std::array<std::uint8_t, 16> id{};
    bool operator==(const DriveIdentity&) const = default;
};

// The drive is saved in units of this size (aligned from the drive's start): the first write into
// a unit saves the whole unit's old bytes where they matter, and later writes into it cost nothing.
inline constexpr std::uint64_t kUnitBytes = 4 * 1024 * 1024;
inline constexpr std::uint32_t kBlockBytes = 4096;
inline constexpr std::uint32_t kSlotBytes = 512;
inline constexpr std::uint32_t kRecordHeaderBytes = 40;

// Bounds a reader accepts, far above what any writer makes.
inline constexpr std::uint32_t kMostHeaderBytes = 64 * 1024;
inline constexpr std::uint64_t kMostUnitBytes = 64 * 1024 * 1024;
inline constexpr std::uint32_t kMostTextBytes = 4096;
inline constexpr std::uint32_t kMostSlotTextBytes = 400;
inline constexpr std::uint32_t kMostChecks = 1024;
inline constexpr std::uint32_t kMostAreas = 1024;

// The versions a reader accepts; a writer writes the latest.
inline constexpr std::uint32_t kOldestJournalVersion = 1;
inline constexpr std::uint32_t kJournalVersion = 2;

enum class RunState : std::uint32_t { kRunning = 1, kComplete = 2 };

struct Check {
    ByteRange range;
    std::uint32_t crc = 0;
};

// A byte range of the drive that a run could change: where the journal saves old bytes.
enum class AreaKind : std::uint32_t { kTable = 1, kPartition = 2 };
struct Area {
    ByteRange range;
    AreaKind kind = AreaKind::kTable;
};

struct Header {
    // Read back as found; EncodeHeader writes version 1 (without areas) only when asked to.
    std::uint32_t version = kJournalVersion;
    DriveIdentity identity;
    std::uint64_t unitBytes = kUnitBytes;
    std::int64_t createdUnixTime = 0;
    std::uint32_t writerPid = 0;
    std::string drivePath;
    std::string command;
    std::vector<Check> checks;
    std::vector<Area> areas; // version 2 on
};

struct Slot {
    std::uint64_t sequence = 0;
    std::uint64_t records = 0;
    RunState state = RunState::kRunning;
    std::uint32_t line = 0;
    std::string text;
};

// Where a whole record lies in the file, what it covers on the drive, and its CRC as it was read.
struct RecordPlace {
    std::uint64_t fileOffset = 0;
    std::uint64_t fileBytes = 0;
    ByteRange drive;
    std::uint32_t crc = 0;
};

// The header's bytes, padded to a multiple of 512, in the header's version; empty when a text, the
// checks or the areas exceed the bounds above, or the version is not one a reader accepts.
std::vector<std::uint8_t> EncodeHeader(const Header& header);
std::array<std::uint8_t, kSlotBytes> EncodeSlot(const Slot& slot);
// The record of the old bytes (length of them, at most kMostUnitBytes) that lay at driveOffset.
std::vector<std::uint8_t> EncodeRecord(std::uint64_t index, std::uint64_t driveOffset,
                                       const std::uint8_t* old, std::size_t length);

// Where the records start in a file whose header is headerBytes long.
constexpr std::uint64_t RecordsStart(std::uint32_t headerBytes) {
    return std::uint64_t(headerBytes) + 2 * kSlotBytes;
}

struct Contents {
    Header header;
    std::uint32_t headerBytes = 0;
    Slot slot; // the latest valid commit
    // The whole records from the first one on, in order; reading stops at the first that is not.
    std::vector<RecordPlace> records;
    // Empty when the records are all a commit allows; else why the journal must not be applied.
    std::string recordsProblem;
};

// Reads a journal file of fileSize bytes through read: the header, the commits and every record
// (each checked whole, its CRC included), one record's bytes at a time (at most a unit's and its
// map), so that what it costs does not grow with the file. Never reads outside the file and never
// trusts a count or length it has not checked against the file and the bounds above. Why not, for a
// file that holds no journal.
base::Result<Contents> ReadJournal(const ReadAt& read, std::uint64_t fileSize);

// What a record restores: for each run of its blocks, a range of the drive and either its stored
// bytes or (data null) the one value every byte takes.
using RestorePiece =
    std::function<bool(const ByteRange& range, const std::uint8_t* data, std::uint8_t fillValue)>;

// Checks a record's bytes once more (they are read again to be applied) and hands its runs to put,
// in drive order. False when the bytes are not the record at place (its range, its size and its CRC
// as ReadJournal found them), or put fails.
bool DecodeRecord(const std::uint8_t* bytes, std::size_t size, const RecordPlace& place, std::uint64_t index,
                  const RestorePiece& put);

} // namespace format::journal
