// One row of a drive's partition list: a partition the drive layout reports, or a stretch of
// unallocated space (a gap row).
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <cstring>
#include <string>

enum PartitionKind : std::int32_t {
    Primary = 0,
    Extended = 1,
    Logical = 2,
    Reserved = 3,
    EfiSystem = 4,
    Unused = 5,
};

// The English name of a kind code, as the lister prints it; "Unknown" for any other code.
const char* PartitionKindName(std::int32_t kind);

struct PartitionEntry {
    // Gap and placeholder rows keep info as it starts: every byte zero, padding included, so that
    // the type bytes any reader takes from it are zero too.
    PartitionEntry() { std::memset(&info, 0, sizeof info); }

    // Position of the row in its list; builders number rows in the order they append them.
    std::int32_t index = 0;
    // PartitionNumber as the layout reports it; 0 in gap rows.
    std::uint32_t partitionNumber = 0;
    // Size in MiB, truncated toward zero.
    std::int64_t sizeMB = 0;
    std::int32_t kind = Unused;
    // The drive letter as a one-character string. The volume lookup appends ":\" in place, so rows
    // that went through it hold "C:\" (or ":\" alone when they had no letter).
    std::u16string driveLetter;
    // A fixed type text, or the file-system name that the volume lookup wrote.
    std::u16string typeName;
    std::u16string label;
    // Byte-for-byte copy of the layout entry; all zero in gap and placeholder rows.
    PARTITION_INFORMATION_EX info;
};
