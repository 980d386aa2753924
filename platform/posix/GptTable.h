// A GUID partition table read as Windows reads it: the primary copy when its header and entry array
// check out, else the backup copy; then every used slot of the array, in slot order, as it stands.
// libblkid leaves out an entry that runs past the header's last usable sector (Windows lists it, and
// keeps tables whose recovery partition does so), and refuses a whole table whose entries are not 128
// bytes long; this reader does neither. The bytes are read and the copy chosen by the format layer
// (format/GptCheck.h, WindowsCopy); here they become Windows' layout entries.
#pragma once

#include "platform/posix/ReadBytes.h"
#include "platform/win_types.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::posix {

struct GptLayout {
    GUID diskId{};
    // The copy the entries come from: the primary (sector 1) or, when it does not check out, the backup.
    bool fromBackup = false;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    // Slots of the entry array, used or not, as the header counts them.
    std::uint32_t slots = 0;
    // Windows' layout entries: the used slots in slot order, numbered 1, 2, 3, ... (unused slots are
    // skipped, not numbered). Places are bytes: the first sector times the sector size, and the
    // sectors from the first to the last inclusive (0 bytes when the last lies before the first); a
    // place beyond what 64 bits hold is INT64_MAX. Entries past the last usable sector or the end of
    // the disk are listed like any other.
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// Whether sector 0 is a protective MBR: the 55 AA signature and a slot of type 0xEE. Windows (and
// libblkid) look for a GPT only behind one.
bool HasProtectiveMbr(const ReadBytes& read);

// Reads the table of a drive of diskBytes bytes with sectorBytes-byte sectors (512 to 65536): the copy
// Windows reads, by format::gpt::WindowsCopy's test (the primary, else the backup in the disk's last
// sector, else where a primary whose own array failed places it). No value when no copy is taken.
// Whether the table is sound is another question (format::gpt::Check): Windows lists a table with a
// damaged backup, entries past the usable area or overlapping, and so does this reader.
std::optional<GptLayout> ReadGptLayout(const ReadBytes& read, std::uint32_t sectorBytes,
                                       std::int64_t diskBytes);

// The sector size of a disk image of diskBytes bytes, which a file does not tell: 4096 when it holds
// a GPT behind a protective MBR that is taken with 4096-byte sectors and not with 512-byte ones (an
// image of a drive with 4096-byte logical sectors, copied sector for sector); 512 otherwise.
std::uint32_t ImageSectorBytes(const ReadBytes& read, std::int64_t diskBytes);

} // namespace platform::posix
