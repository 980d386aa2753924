// What drumlin-list lists, collected once: every drive the inventory lists with its partition rows
// and unallocated gaps, and beside the inventory's view what the lister finds out itself (sizes and
// places in bytes, partition types by name, GPT names, GUIDs and attributes, the MBR active flag,
// the file system on every partition, the free space the table really leaves, what became of each
// gap row, the table's warnings), and the drives that could not be listed, with why. Every fact is
// worked out here and nowhere else: the table (TextListing) and the JSON document (JsonListing) only
// lay out what this model holds, so the two can never say different things.
#pragma once

#include "platform/disk_api.h"
#include "tools/list/DriveNames.h"
#include "tools/list/FreeSpace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lister {

// What a row of the inventory's list stands for.
enum class RowType { kPartition, kGap, kPlaceholder };
// "partition", "gap", "placeholder".
const char* RowTypeName(RowType type);

struct ListedRow {
    // The inventory's row, as it stands.
    std::int32_t index = 0;
    std::uint32_t partitionNumber = 0;
    std::int64_t sizeMB = 0;
    std::int32_t kind = 0;
    std::string kindName;
    std::string letter; // the drive letter alone, or nothing
    std::string typeName;
    std::string label;
    std::int64_t startingOffset = 0;
    std::int64_t partitionLength = 0;
    std::int32_t mbrType = 0; // MBR drives only
    std::string gptType;      // GPT drives only
    // The lister's: where the row lies (see RowPlaces), and for a partition what its entry says.
    RowType type = RowType::kPartition;
    bool placed = true; // start and length are known (0 otherwise)
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::string partitionType;     // the GUID or MBR type byte as text
    std::string partitionTypeName; // its name, or partitionType when unknown
    std::string partitionGuid;     // GPT
    std::string partitionName;     // GPT
    std::string attributes;        // GPT, in hex
    std::vector<std::string> attributeNames;
    bool active = false; // MBR
    // The volume on a row with a partition number, as its volume root answers.
    std::string fileSystem;
    std::string volumeLabel;
    GapStatus gapStatus = GapStatus::kUnknown; // gap rows only
};

struct ListedDrive {
    // The inventory's drive, as it stands.
    std::int32_t number = 0;
    std::string path;
    std::int32_t style = PARTITION_STYLE_RAW;
    std::int32_t deviceType = 0; // the inventory's code
    std::int64_t diskSize = 0;   // the inventory's size
    std::string diskId;          // the inventory's text
    // The lister's.
    std::string styleName;
    // From the drive itself whenever it answers, the inventory's size otherwise.
    std::int64_t sizeBytes = 0;
    std::uint32_t sectorSize = 0; // 0 when the drive gave none
    std::string identifier;       // the disk GUID (GPT) or signature in hex (MBR); empty when none
    std::string deviceTypeName;
    std::string bus;
    bool removable = false;
    std::vector<ListedRow> rows;
    // Whether the table was read, so that freeSpace is what it leaves.
    bool freeSpaceKnown = false;
    std::vector<FreeStretch> freeSpace;
    // What the table holds that Windows lists as it stands, one sentence each.
    std::vector<std::string> warnings;
};

// A drive with a path that the inventory did not list, and why.
struct MissingDrive {
    std::int32_t number = 0;
    std::string path;
    std::string reason;
};

struct Listing {
    std::vector<ListedDrive> drives; // in the inventory's order
    std::vector<MissingDrive> missing;
};

// Lists the drives that `disk` sees (installed as the disk backend for the collection, the
// inventory released after it); `names` gives their paths and accounts for those the inventory did
// not list.
Listing CollectListing(platform::DiskApi& disk, DriveNames& names);

} // namespace lister
