// How much of an NTFS volume is in use and how far into it, read from the volume's allocation
// bitmap without changing anything: the boot sector, the MFT record of $Bitmap (record 6) and the
// bitmap itself, nothing else. A shrink that cannot succeed would still retype partition 5 before
// diskpart stops, so the reset asks this before its question.
//
// Record 6 is read where the boot sector's $MFT cluster puts it, without reading $MFT's own record
// 0 for its runs: Windows' format and mkntfs put the records of the system files (0 to 15) in the
// first run of $MFT, and $MFT only ever grows at its end, so record 6 lies 6 records from its start.
// Should a volume break that rule, the record found there is not $Bitmap's (its number, its name
// "$Bitmap") and the volume is refused, never misread.
#pragma once

#include "base/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace format::ntfs {

// Reads `bytes` bytes of the partition, from `byteOffset` counted from the partition's start, into
// `out` (resized to `bytes`); false unless every byte came. ReadUsage asks only for whole read
// units at unit boundaries, at most kMostPerRead bytes at a time, never past the partition.
using PartitionRead =
    std::function<bool(std::uint64_t byteOffset, std::uint32_t bytes, std::vector<std::uint8_t>& out)>;

inline constexpr std::uint32_t kMostPerRead = 1u << 20;
// An MFT record of 1 KiB holds some 230 runs; more than this many is no $Bitmap NTFS writes.
inline constexpr std::uint32_t kMostBitmapRuns = 4096;
// Windows' NTFS addresses clusters with 32 bits, and its clusters are at most 2 MiB.
inline constexpr std::uint64_t kMostClusters = 0xFFFFFFFFull;
inline constexpr std::uint32_t kMostClusterBytes = 2u << 20;

// Why a volume's use could not be told. Everything after kNone is a reason to refuse; kNone is
// what RefusalOf gives a volume read in full.
enum class Refusal {
    kNone,             // read in full: the figures hold
    kUnreadable,       // a read failed, or the read unit or the partition is unusable
    kNotNtfs,          // the first sector is not a whole NTFS boot sector (see format/BootSector.h)
    kOutsidePartition, // the boot sector's volume runs past the end of the partition
    kBadGeometry,      // a cluster or MFT record size NTFS does not make, too many clusters, or
                       // record 6 outside the volume
    kNotFileRecord,    // record 6 does not start with "FILE"
    kBadFixup,         // its update sequence array is malformed, or a sector's check bytes differ
    kBadRecord,        // its header's sizes or first attribute lie outside it
    kNotBitmapRecord,  // it is not $Bitmap's: not in use, an extension record, another number or name
    kBadAttribute,     // an attribute whose length or fields run outside the record, no end marker,
                       // or $DATA's sizes contradict each other
    kNoBitmapData,     // no unnamed $DATA attribute
    kDataElsewhere,    // $DATA continues in other MFT records (an attribute list): not followed
    kUnsupportedData,  // $DATA is compressed or encrypted
    kSparseBitmap,     // $DATA is sparse: a bitmap NTFS keeps whole, so one with holes is not trusted
    kBadRuns,          // its runs are malformed, too many, or disagree with its clusters
    kRunOutsideVolume, // a run lies outside the volume
    kBitmapTooShort,   // the bitmap (or its initialised part) holds fewer bits than the volume's clusters
    // Of ReadVolumeState only:
    kNoVolumeInformation, // $Volume has no (or a malformed) $VOLUME_INFORMATION
    kNoBadStream,         // $BadClus has no $Bad stream
};

// A volume read in full.
struct Usage {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t clusterBytes = 0;
    std::uint32_t mftRecordBytes = 0;
    std::uint64_t totalClusters = 0;
    std::uint64_t usedClusters = 0;
    std::optional<std::uint64_t> highestUsed; // the highest cluster in use; none on an empty bitmap
    bool bitmapResident = false;              // the bitmap lies in its MFT record
    std::uint32_t bitmapRuns = 0;             // the runs of its $DATA (0 when resident)
    // Every byte asked of the partition.
    std::uint64_t bytesRead = 0;
};

// Why it was not, and what reading had found until then: the figures as far as reading got
// (clusters in use and the highest one never: they are known only of a whole bitmap) and every
// byte asked of the partition, whether the reads succeeded or not.
struct Refused {
    Refusal refusal = Refusal::kUnreadable;
    std::string message; // Describe(refusal)
    Usage sofar;
};

using UsageRead = base::Result<Usage, Refused>;

// Reads the usage of the NTFS volume at the start of a partition of partitionBytes through `read`,
// whose reads must be whole units of readUnit bytes (a power of two up to 4096: the drive's sector
// size; 1 for a buffer). The reads are, in order: the boot sector (512 bytes, or one unit), record 6
// (the record size), and the bitmap's bytes for the volume's clusters, run by run in chunks of at
// most kMostPerRead; each widened to whole units. So bytesRead is at most
// max(512, unit) + record + 2 units + ceil(clusters / 8) + 2 units per run.
UsageRead ReadUsage(const PartitionRead& read, std::uint64_t partitionBytes, std::uint32_t readUnit);

// kNone for a volume read in full, else why not.
Refusal RefusalOf(const UsageRead& usage);
// The bytes asked of the partition either way.
std::uint64_t BytesRead(const UsageRead& usage);

// Why, as a line goes on after "the space in use cannot be read: ".
const char* Describe(Refusal refusal);

// What a volume says of its own health, as the tools that resize it look at it before they do
// (ntfsresize: "Volume is scheduled for check", bad sectors): the dirty flag in $Volume's
// $VOLUME_INFORMATION (record 3), set while Windows wants chkdsk run on the volume, and the
// clusters $BadClus (record 8) lists in its $Bad stream. Read as the bitmap is: records 3 and 8 of
// $MFT's first run, each checked to be in use, a base record, numbered so and named so.
inline constexpr std::uint16_t kVolumeDirty = 0x0001;
struct VolumeState {
    std::uint16_t volumeFlags = 0;
    bool dirty = false;            // volumeFlags & kVolumeDirty
    std::uint64_t badClusters = 0; // clusters of the volume that $Bad's runs lie on
    std::uint32_t mftRecordBytes = 0;
    std::uint64_t bytesRead = 0; // every byte asked of the partition
};
using StateRead = base::Result<VolumeState, Refused>;

// Reads the state through `read`, as ReadUsage reads: the boot sector, record 3, record 8, each
// widened to whole units of readUnit. A refusal's message names the record it concerns.
StateRead ReadVolumeState(const PartitionRead& read, std::uint64_t partitionBytes, std::uint32_t readUnit);

Refusal RefusalOf(const StateRead& state);

// Describe(refusal), said of record 3 ($Volume) or 8 ($BadClus) instead of $Bitmap's record 6.
std::string DescribeRecord(Refusal refusal, std::uint32_t record);

// What a partition keeps of its volume after a shrink, by the rule ntfsresize shrinks by (and so
// our diskpart): the volume gets the whole clusters of the partition's new size less one, the one
// that leaves room for the backup boot sector at the end (diskpart on Windows gives the volume all
// sectors but the last, never fewer clusters), and never more than it has.
struct ShrinkRoom {
    std::uint64_t keptClusters = 0; // clusters 0 to keptClusters - 1 stay in the volume
    bool fits = false;              // the clusters in use fit in them: the shrink can succeed
    bool mustMove = false;          // a cluster in use lies at or past them: the shrink moves data
};

// For a volume read in full (usage.Ok()) on a partition of partitionBytes that gives giveBytes from
// its end: fits when usedClusters <= keptClusters, mustMove when highestUsed >= keptClusters, so a
// volume that does not fit must move data too. A gift of the whole partition keeps no cluster. A
// usage not read in full gives all zero and false: nothing is known, and the caller says why.
ShrinkRoom RoomAfterShrink(const UsageRead& usage, std::uint64_t partitionBytes, std::uint64_t giveBytes);

} // namespace format::ntfs
