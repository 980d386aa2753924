// One rule for a sound GUID partition table, written once, and the reading it judges: both copies
// (header and entry array) read through a ReadAt, then judged together. Every program takes its
// view from here: the inventory on Linux lists the copy Windows reads (WindowsCopy); the lister
// warns about each problem; drumlin-check, the reset tool's re-check and its backup, the check's
// prediction, the undo journal and our diskpart refuse a table with any problem (diskpart mends
// the few that a rewrite of both copies from the intact one mends, MendableFrom).
//
// A table is sound when each copy's header has the signature, a size from 92 bytes to a sector and
// its CRC; names its own sector and the other copy's (the primary sector 1, the backup the disk's
// last sector); counts entries of 128 x 2^n bytes; has its entry array inside the disk, between its
// header and the usable area, matching its CRC (over NumberOfPartitionEntries x
// SizeOfPartitionEntry bytes); has a usable area that is ordered and leaves room for both tables;
// when the two copies agree on the disk GUID, the usable area, the entries' count and size and
// every entry byte for byte; and when every used entry lies inside the usable area, ends after it
// starts and overlaps no other.
#pragma once

#include "base/Result.h"
#include "format/Gpt.h"
#include "format/ReadAt.h"

#include <optional>
#include <string>
#include <vector>

namespace format::gpt {

enum class Copy { kPrimary, kBackup, kBoth };

// One copy of the table as read: a header and the entry array it names.
struct CopyRead {
    std::uint64_t lba = 0;            // where the header was looked for
    bool headerRead = false;          // its sector was read
    std::vector<std::uint8_t> sector; // the header's sector, when read
    std::optional<Header> header;     // when ReadHeader took it
    std::optional<HeaderRefused> refused;
    // The entry array is asked for when it lies inside the disk and within kMostEntryArrayBytes.
    bool arrayAsked = false;
    bool arrayRead = false;
    std::vector<std::uint8_t> array; // count x size bytes
    bool arrayCrcMatches = false;
};

struct Copies {
    std::uint32_t sectorSize = 0;
    std::uint64_t sectors = 0;
    std::vector<std::uint8_t> mbr; // sector 0; empty when it could not be read
    CopyRead primary;              // sector 1
    // Where the primary header places the backup when it reads and names a sector after 1 inside
    // the disk (a disk that grew keeps its backup there); the disk's last sector otherwise.
    CopyRead backup;
    // The last sector's copy, when the backup was looked for elsewhere: Windows looks there first.
    std::optional<CopyRead> last;
};

// How much to read: both copies, for Check; or for the copy Windows reads only, which leaves out
// sector 0 (mbr stays empty) and stops after the primary when Windows takes it.
enum class Reading { kBoth, kWindowsView };

// Reads the table of a drive of diskBytes with sectorSize-byte sectors (512 to 65536): sectors 0
// and 1 in one read, each header's entry array where it says, the backup as Copies says. Never
// asks for a byte outside the disk, whatever a header claims. Refused for another sector size or a
// disk of fewer than 3 sectors.
base::Result<Copies> ReadCopies(const ReadAt& read, std::uint32_t sectorSize, std::uint64_t diskBytes,
                                Reading reading = Reading::kBoth);

// The copy Windows lists: the primary when its header reads, names sector 1, has a usable area
// that is ordered, ends inside the disk and does not hold the header strictly inside, entries of
// at least 128 bytes and an entry array read in full that matches its CRC; else by the same test
// the copy in the disk's last sector; else, when the primary's header passes, the copy where it
// places the backup. Null when none passes. Windows lists such a copy whatever else is wrong.
const CopyRead* WindowsCopy(const Copies& copies);

// A used entry of a table, in slot order, with the number Windows gives it (the used entries
// counted from 1).
struct Slot {
    std::uint32_t index = 0;
    std::uint32_t number = 0;
    Entry entry;
};
// The used entries of a copy whose header and array were read.
std::vector<Slot> UsedSlots(const CopyRead& copy);

// What the rule names. Each has a stable identifier (Identifier) and a sentence (Sentence).
enum class Problem {
    kHeaderUnreadable,  // headerUnreadable: the header's sector cannot be read
    kSignature,         // signature: no "EFI PART"
    kHeaderSize,        // headerSize: a header size below 92 bytes or above a sector
    kHeaderCrc,         // headerCrc
    kOwnPlace,          // ownPlace: the header names another sector as its own
    kOtherPlace,        // otherPlace: it names another sector as the other copy's
    kNoEntries,         // noEntries: it counts no partition entries
    kEntrySize,         // entrySize: entries not of 128 x 2^n bytes
    kArrayTooLarge,     // arrayTooLarge: more than kMostEntryArrayBytes
    kArrayOutsideDisk,  // arrayOutsideDisk
    kUsableReversed,    // usableReversed: the usable area ends before it starts
    kUsableStart,       // usableStart: it starts inside the primary table
    kUsableEnd,         // usableEnd: it ends inside the backup table or past the disk
    kArrayPlace,        // arrayPlace: the entry array lies over its header or the usable area
    kArrayUnreadable,   // arrayUnreadable
    kArrayCrc,          // arrayCrc
    kHeadersDisagree,   // headersDisagree: a field the two headers must share
    kEntriesDisagree,   // entriesDisagree: an entry the two arrays hold otherwise
    kEntryReversed,     // entryReversed: a partition whose last sector lies before its first
    kEntryBeforeUsable, // entryBeforeUsable
    kEntryPastUsable,   // entryPastUsable
    kEntryPastDisk,     // entryPastDisk
    kEntriesOverlap,    // entriesOverlap
};
const char* Identifier(Problem problem);
const char* Sentence(Problem problem);

struct Finding {
    Problem problem = Problem::kSignature;
    // The copy it concerns: a header's or array's own problem its copy; the copies' disagreement
    // both; an entry's problem the copy read, or both when the arrays are the same.
    Copy copy = Copy::kBoth;
    std::uint64_t found = 0;    // what the table gives: a sector, a size
    std::uint64_t expected = 0; // what the rule wants, or the bound it passes
    std::uint64_t from = 0;     // a stretch of sectors the line names
    std::uint64_t to = 0;
    std::uint32_t partition = 0; // Windows' number of the partition concerned (0: none)
    std::uint32_t other = 0;     // the partition it overlaps
    std::string field;           // kHeadersDisagree: the field, in words
};
// The line for a finding, as the lister warns and the programs refuse: "the backup GPT header
// fails its CRC", "partition 4 overlaps partition 5".
std::string Describe(const Finding& finding);

// The findings' identifiers, each with the copy it concerns when it is one copy's, for programs:
// "headerCrc in the backup, entriesOverlap".
std::string ProblemNames(const std::vector<Finding>& findings);

struct Verdict {
    // The table as read: the copy Windows reads (WindowsCopy), its header and used entries. No
    // value when Windows reads neither copy.
    std::optional<Copy> from;
    Header header;
    std::vector<Slot> used;
    // Every problem: the primary's, the backup's, their disagreement, then the entries', each entry
    // in slot order and the overlaps after them.
    std::vector<Finding> problems;

    bool Sound() const { return problems.empty(); }
    // The copy from which a program that writes both copies whole from the one it reads (libfdisk)
    // leaves the table sound: only when every problem lies in the other copy in a way that program
    // replaces, or in the arrays' disagreement; none otherwise, and none for a sound table.
    std::optional<Copy> MendableFrom() const;
};

// Judges both copies (Copies read with Reading::kBoth).
Verdict Check(const Copies& copies);

// The sector size of a disk image of diskBytes bytes, which a file does not tell: 4096 when sector
// 0 is a protective MBR and Windows reads a copy with 4096-byte sectors and none with 512-byte ones
// (an image of a drive with 4096-byte logical sectors, copied sector for sector); 512 otherwise.
std::uint32_t ImageSectorBytes(const ReadAt& read, std::uint64_t diskBytes);

} // namespace format::gpt
