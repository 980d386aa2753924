// What the tool does around diskpart's run once the user said Yes: it remembers disk 0 as the
// check saw it, and after diskpart and everything it started have ended, whatever its exit code,
// reads disk 0 afresh, says what partition 5 and the new partition are and whether the reset is
// complete, and puts the recovery partition's type and attributes back when diskpart left the
// reset half done.
#pragma once

#include "app/TableBackup.h"
#include "per/DriveData.h"
#include "per/PartitionEntry.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app {

class DriveHold;

struct PartitionSeen {
    bool found = false;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::uint32_t number = 0;
    GUID type{};
    std::uint64_t attributes = 0;
    GUID id{}; // its unique GUID
};

struct DiskSeen {
    PartitionSeen target;                       // partition 5 as the check saw it
    std::vector<std::int64_t> partitionOffsets; // where every partition of disk 0 started
    DiskSnapshot snapshot;                      // its table and partition 5's boot sector, as read
};

// Attributes a recovery partition gets from the script: required, no drive letter.
inline constexpr std::uint64_t kRecoveryAttributes = 0x8000000000000001ull;
// Attributes the script's line 4 gives partition 5 with the basic data type of its line 3, for the
// length of the shrink: no drive letter.
inline constexpr std::uint64_t kRetypedAttributes = 0x8000000000000000ull;
inline constexpr char16_t kPutBackFileName[] = u"VkRestore.txt";

// Disk 0 as the check saw it: the row it examined, where every partition starts, and what a read of
// its table and of partition 5's first sector gave.
DiskSeen Remember(PER::DriveData& drive, const PartitionEntry& target, DiskSnapshot snapshot);

// The put-back script: partition 5 of disk 0 gets the recovery type and the attributes given.
std::string PutBackScript(std::uint64_t attributes);

// After diskpart ended, whatever its exit code: reads disk 0 afresh (the drive manager enumerates
// again, so pointers taken from it before are invalid) and writes what it finds and the verdict.
// Complete means: partition 5 where it was, of the recovery type, with attributes
// 0x8000000000000001 and 465,920 MiB smaller, and a new partition that starts where partition 5
// now ends (1 MiB alignment allowed) and covers the space it gave (free space after it may come
// too), holding the NTFS volume "Data" with a drive letter. Only when the reset is not complete,
// and partition 5 lost the type or attributes the check saw or the two copies of the table are at
// odds, is partition 5's type and attributes put back as the check saw them (diskpart writes both
// copies), and disk 0 checked again. It never deletes, resizes or touches any other partition.
// hold: the tool's hold of disk 0, under which a put-back's interrupted diskpart is rolled back.
// The record of the reset (PendingReset) is removed once partition 5 is found a recovery partition
// with its attributes: the reset complete, diskpart never having changed them, or put back.
void CheckAfterReset(const DiskSeen& before, const DriveHold* hold);

// Reads disk 0 afresh and puts partition 5 (the partition that starts where before.target does)
// back to the recovery type and the attributes given, with the put-back script, as after a reset
// left half done; then checks it again. Writes the put-back's lines; true when partition 5 is a
// recovery partition with those attributes again, on a table whose two copies agree.
bool PutBackPartitionFive(const DiskSeen& before, std::uint64_t attributes, const DriveHold* hold);

} // namespace app
