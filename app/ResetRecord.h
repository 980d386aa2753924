// The record of a reset under way: what the tool is about to have diskpart do, written before
// diskpart starts and removed once partition 5 is found as it should be, so that a start after an
// interrupted reset (diskpart killed, the power lost) knows what partition 5 was and can put it back.
// This is the file's format alone, bytes in and bytes out; the file itself is PendingReset's.
//
// Version 1, all integers little-endian, 76 + 2 * N bytes in all:
//
//   offset  size   field
//        0     8   magic: the ASCII bytes "VkDrPend"
//        8     2   version: 1
//       10     2   N: the backup's file name in UTF-16 code units, 1 to 255
//       12     4   disk number (the system's numbering; the reset changes disk 0)
//       16     8   partition 5's starting offset in bytes, above 0 and below 2^62
//       24     8   partition 5's length in bytes, above 0 and below 2^62
//       32    16   partition 5's unique GUID, as GPT stores it (Data1, Data2, Data3 little-endian,
//                  then the 8 bytes of Data4)
//       48    16   partition 5's type GUID as the check saw it, stored the same way
//       64     8   partition 5's GPT attributes as the check saw them
//       72    2N   the table backup's file name (no folder: it lies beside the record), UTF-16LE,
//                  printable ASCII only, without '\', '/' or ':'
//   72 + 2N    4   CRC-32 (IEEE 802.3, as GPT's) of the bytes 0 to 71 + 2N
//
// Nothing may follow the CRC. A reader takes a file of another size, magic, version or checksum, or
// with a field out of these bounds, as no record: it is never acted on.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

inline constexpr char kRecordMagic[8] = {'V', 'k', 'D', 'r', 'P', 'e', 'n', 'd'};
inline constexpr std::uint16_t kRecordVersion = 1;
inline constexpr std::size_t kRecordFixedBytes = 72;
inline constexpr std::size_t kRecordMostNameUnits = 255;
// The largest record there can be, with the longest name.
inline constexpr std::size_t kRecordMostBytes = kRecordFixedBytes + 2 * kRecordMostNameUnits + 4;

struct ResetRecord {
    std::uint32_t disk = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    GUID id{};
    GUID type{};
    std::uint64_t attributes = 0;
    std::u16string backupName;
};

// The record's bytes; empty when a field is out of the format's bounds.
std::vector<std::uint8_t> EncodeResetRecord(const ResetRecord& record);

enum class RecordProblem {
    kNone,
    kSize,     // shorter than the fixed part, or not exactly the size its name length gives
    kMagic,    // not "VkDrPend"
    kVersion,  // a version this reader does not know
    kChecksum, // the CRC-32 does not verify
    kName,     // the name is empty, too long, or holds a character the writer never writes
    kPlace,    // the offset or the length is out of bounds
};

// Reads size bytes at data into record; kNone only for a whole, verified record (record is then
// filled, otherwise left as it was). Never reads outside the bytes given.
RecordProblem DecodeResetRecord(const std::uint8_t* data, std::size_t size, ResetRecord& record);

// The problem in words, for a line: "its checksum does not verify".
std::u16string DescribeRecordProblem(RecordProblem problem);

} // namespace app
