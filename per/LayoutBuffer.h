// Reading the drive layout, shared by the GPT and MBR lists: the buffer that grows by four entries
// per attempt while the drive answers ERROR_INSUFFICIENT_BUFFER, and bounded access to its entries.
#pragma once

#include "platform/disk_api.h"
#include "platform/disk_facts.h"
#include "platform/win_types.h"

#include <cstdint>
#include <vector>

namespace PER {

using platform::kMostLayoutBytes;

// Issues the layout query on handle into zero-filled buffers of growing size. Returns true with the
// answer in buffer when the call succeeded or, if acceptFullBufferOnFailure, when it failed yet
// reported the whole buffer as returned. Gives up (false) on any other error, and when the next
// size would be above kMostLayoutBytes.
bool QueryLayout(HANDLE handle, std::vector<std::uint8_t>& buffer, bool acceptFullBufferOnFailure);
// The same on a backend of the caller's (the installed one above).
bool QueryLayout(platform::DiskApi& disk, HANDLE handle, std::vector<std::uint8_t>& buffer,
                 bool acceptFullBufferOnFailure);

// The number of entries to read: the reported count, cut to the entries the buffer holds.
std::uint32_t EntriesToRead(const std::vector<std::uint8_t>& buffer, std::uint32_t partitionCount);

// A copy of the 48-byte header; the rest of the returned structure is zero.
DRIVE_LAYOUT_INFORMATION_EX HeaderOf(const std::vector<std::uint8_t>& buffer);

// A copy of entry i; i must be below EntriesToRead.
PARTITION_INFORMATION_EX EntryAt(const std::vector<std::uint8_t>& buffer, std::uint32_t i);

} // namespace PER
