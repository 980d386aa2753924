// Where a drive's partitions lie and where none does, found from the partition table itself in disk
// order, beside the inventory's rows. The inventory compares each entry only with the entry listed
// just before it, so on a table out of disk order (a partition added later in a lower slot, a later
// slot earlier on the disk) its gap rows may lie over partitions listed later, and real free space
// may have no row; the reset tool counts those rows, so they stay as they are, and the lister says
// beside them what is really free. Also what a table holds that Windows lists all the same:
// partitions past the usable area or the disk's end, overlapping partitions.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lister {

// A drive's layout as the drive answers the layout query.
struct TableView {
    bool read = false; // the query answered; nothing below holds otherwise
    std::int32_t style = PARTITION_STYLE_RAW;
    // GPT: the header's usable area in bytes, [usableStart, usableStart + usableLength).
    std::int64_t usableStart = 0;
    std::int64_t usableLength = 0;
    // Every entry the answer holds (its count cut to the entries the buffer holds), in layout order.
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// The thresholds of the inventory's gap rows, which free space must pass too: on GPT more than
// 2 MiB; on MBR a stretch that spans at least two cylinder boundaries (none when a cylinder is 0
// bytes long).
inline constexpr std::int64_t kGptFreeThreshold = 2 * 1048576;

struct FreeStretch {
    std::int64_t start = 0;
    std::int64_t length = 0;
    // MBR: free space inside an extended partition, where only logical partitions can go.
    bool insideExtended = false;
};

// The free stretches of a drive of diskSize bytes, in disk order: where no partition of the table
// lies, and long enough to pass the inventory's threshold. Partitions are every GPT entry, and on MBR
// every entry that is neither empty nor an extended container (a container whose logical partitions
// the layout does not report, fewer than 8 entries, counts as occupied whole, and so does one whose
// chain of boot records breaks off: past the break its logical partitions are not known). On GPT only the
// header's usable area is looked at; on MBR the whole disk, and a stretch never crosses the edge of
// an extended partition (free space inside one and outside it are two stretches).
std::vector<FreeStretch> FindFreeSpace(const TableView& table, std::int64_t diskSize,
                                       std::int64_t cylinderBytes);

// Where the table's partitions lie (as FindFreeSpace counts them), merged, in disk order; asked once
// per drive, then for each of its gap rows.
struct Occupancy {
    bool read = false; // the table was read
    struct Span {
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Span> spans;
    // MBR: extended partitions whose chain of boot records breaks off, where nothing is known.
    std::vector<Span> unknown;
};
Occupancy OccupancyOf(const TableView& table);

// What became of an inventory gap row on [start, start + length): free when no partition covers any
// of it, occupied when partitions cover all of it, partly occupied in between; unknown when what
// they do not cover lies partly in an extended partition whose chain breaks off, when the table was
// not read, or when the row could not be placed.
enum class GapStatus { kFree, kPartlyOccupied, kOccupied, kUnknown };
GapStatus StatusOfGap(const Occupancy& occupancy, std::int64_t start, std::int64_t length, bool placed);
// "free", "partly occupied", "occupied", "unknown".
const char* GapStatusName(GapStatus status);

// What a user should know of an MBR table that Windows lists as it stands, one sentence each: a
// partition that ends past the disk's last sector, has a length of 0, or overlaps a partition that
// starts before it; an extended partition whose chain of boot records breaks off (links to a record
// the layout does not hold, or back to one it holds). Partitions go by the numbers Windows gives
// them; sectors are of bytesPerSector bytes. Nothing for a GPT, which is judged from both of its
// copies by the one rule for a sound GPT (format/GptCheck.h, the lister's GptProblems).
std::vector<std::string> TableWarnings(const TableView& table, std::int64_t diskSize, DWORD bytesPerSector);

} // namespace lister
