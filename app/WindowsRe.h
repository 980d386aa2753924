// Where Windows RE lives, as Windows records it in <Windows>\System32\Recovery\ReAgent.xml
// (format/ReAgentXml.h), against partition 5 of disk 0: the reset retypes partition 5 for the
// length of its script, and an administrator wants to know whether that partition is the one
// Windows boots into to recover. Read only; it changes no decision.
#pragma once

#include "app/TableBackup.h"
#include "base/Result.h"
#include "format/ReAgentXml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

enum class WinreWhere { kPartition5, kElsewhere, kUnknown };

struct WinreFinding {
    WinreWhere where = WinreWhere::kUnknown;
    // For people: where it is ("at byte 420886872064 of disk 0"), or why it is not known.
    std::string text;
    std::optional<format::reagent::WinreLocation> location; // as the file gives it
};

// file: ReAgent.xml's bytes, or why they could not be read. Partition 5 when the file's WinreLocation
// names a path, the partition's first byte, and disk 0: by its GUID where the file gives one that is
// not all zeros (disk 0's, from the snapshot's table, else from disk0Id), else by its id, an MBR
// disk's signature (disk 0's from disk0Id), else by the disk number 0. disk0Id: disk 0's identifier
// as the inventory lists it (PER::DriveData::GetDiskId: the braced GUID of a GPT disk, the signature
// in decimal of an MBR disk), or empty when it is not known.
WinreFinding LocateWinre(const base::Result<std::string>& file, const DiskSnapshot& snapshot,
                         std::uint64_t partition5Offset, std::u16string_view disk0Id = {});

// The tool's line: "Windows RE is on partition 5 (...)." and the others; texts from the file escaped.
std::u16string WinreLine(const WinreFinding& finding);

// ReAgent.xml through the tool's file calls: <Windows directory>\System32\Recovery\ReAgent.xml,
// opened without following a link, at most format::reagent::kMostBytes and one more read.
base::Result<std::string> ReadReAgentFile();

} // namespace app
