// What the undo journal needs to know of a drive's partition table, read from the drive's bytes
// alone (no libfdisk, no libblkid): the drive's identity, where the table lies, where the partitions
// lie, and whether the table passes its own checks. The journal records these before a run and
// compares them after a roll back.
#pragma once

#include "format/JournalFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::posix::journal {

// The drive's bytes and its identity are the journal file's terms (format/JournalFormat.h).
using format::ReadAt;
using format::journal::ByteRange;
using format::journal::DriveIdentity;
using format::journal::TableStyle;

struct DriveLayout {
    DriveIdentity identity;
    // The bytes of the partition table: on GPT the protective MBR, the primary header and entries,
    // the backup entries and header; on MBR sector 0 and every extended boot record.
    std::vector<ByteRange> tableAreas;
    // Every partition, MBR extended containers included, in table order.
    std::vector<ByteRange> partitions;
    // The first sector of every partition that can hold a volume (containers left out).
    std::vector<ByteRange> volumeStarts;
    // GPT: the table is sound by the one rule (format/GptCheck.h); MBR: the 55 AA signature.
    bool tableValid = false;
};

// Reads the table of a drive of sizeBytes with sectorSize-byte logical sectors (512 to 65536, a
// power of two). GPT when sector 0 is a protective MBR and either header reads, names its own sector
// and places its entry array inside the drive (the primary preferred for the identity); the
// partitions are those of the copy Windows lists (format::gpt::WindowsCopy). MBR when sector 0
// carries 55 AA without a protective entry. Nothing for any other drive. Never reads outside the
// drive, whatever the table claims.
std::optional<DriveLayout> ReadDriveLayout(const ReadAt& read, std::uint64_t sizeBytes,
                                           std::uint32_t sectorSize);

// "GPT disk 0123abcd-..., 1000204886016 bytes, 512-byte sectors" for messages.
std::string DescribeIdentity(const DriveIdentity& identity);

// The size and logical sector size of an open drive: a regular file's size with the sector size its
// GPT is read with (format::gpt::ImageSectorBytes: 4096 for an image of a drive with 4096-byte
// sectors, else 512, as the inventory and our diskpart read images), a block device's own. Nothing
// for any other kind of file.
struct DriveGeometry {
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 0;
    bool blockDevice = false;
};
std::optional<DriveGeometry> GeometryOf(int fd);

// A ReadAt over an open descriptor (platform/posix/Io.h's PreadExactly).
ReadAt ReaderOf(int fd);

// The CRC-32 (GPT's) of length bytes at offset; nothing when they cannot be read or length is
// above 16 MiB.
std::optional<std::uint32_t> RangeCrc(const ReadAt& read, const ByteRange& range);

// Sorted, disjoint ranges covering the same bytes as ranges (empty ones left out).
std::vector<ByteRange> Merged(std::vector<ByteRange> ranges);

} // namespace platform::posix::journal
