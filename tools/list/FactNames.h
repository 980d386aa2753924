// How the listing names what the inventory and the drives answer: partition styles, device types,
// buses, disk identifiers, partition types and GPT attributes, in the words both the table and the
// JSON document show.
#pragma once

#include "per/PartitionEntry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lister {

// "MBR", "GPT", "RAW", or "unknown".
const char* StyleName(std::int32_t style);
// The inventory's device type code (0 to 7) by name: "fixed disk", "fixed disk on USB", ...
const char* DeviceTypeName(std::int32_t type);
// STORAGE_BUS_TYPE by value: "SATA", "NVMe", ...
const char* BusName(std::int32_t bus);

// "0x" and `value` in `digits` hexadecimal digits.
std::string Hex(std::uint64_t value, int digits);

// The row's drive letter alone: the volume lookup leaves ":\" behind it (or alone when there is none).
std::string Letter(const PartitionEntry& row);

// The disk GUID (GPT) or the disk signature in hex (MBR), from the inventory's disk identifier: the
// braced GUID text, or the signature as signed decimal. Empty when there is none.
std::string Identifier(std::int32_t style, const std::u16string& diskId);

// The partition's type as text (the GUID, or the MBR type byte in hex), and by name where the one
// table of partition types knows it (the text otherwise).
std::string TypeText(std::int32_t style, const PARTITION_INFORMATION_EX& info);
std::string TypeName(std::int32_t style, const PARTITION_INFORMATION_EX& info);

// The names of the GPT attribute bits set: the three that UEFI defines for every partition and
// Microsoft's four of basic data partitions by name, other bits as "bit N".
std::vector<std::string> AttributeNames(std::uint64_t attributes);

} // namespace lister
