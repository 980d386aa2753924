#include "format/GptCheck.h"

#include "format/Crc32.h"
#include "format/Mbr.h"

#include <algorithm>
#include <cstring>

namespace format::gpt {
namespace {

constexpr std::uint64_t kPrimaryLba = 1;

// Reads the header in sector lba and, when its array lies inside the disk and within the bound,
// the array it names.
CopyRead ReadCopy(const ReadAt& read, std::uint32_t ss, std::uint64_t sectors, std::uint64_t lba,
                  const std::uint8_t* sectorAlreadyRead = nullptr) {
    CopyRead copy;
    copy.lba = lba;
    copy.sector.assign(ss, 0);
    if (sectorAlreadyRead != nullptr) {
        std::memcpy(copy.sector.data(), sectorAlreadyRead, ss);
        copy.headerRead = true;
    } else {
        copy.headerRead = lba < sectors && read(lba * ss, copy.sector.data(), ss);
    }
    if (!copy.headerRead) {
        copy.sector.clear();
        return copy;
    }
    base::Result<Header, HeaderRefused> header = ReadHeader(copy.sector);
    if (!header) {
        copy.refused = header.Reason();
        return copy;
    }
    copy.header = *header;
    const Header& h = *copy.header;
    // Both factors are 32-bit: the product cannot wrap.
    const std::uint64_t bytes = h.ArrayBytes();
    const std::uint64_t arraySectors = (bytes + ss - 1) / ss;
    if (bytes > kMostEntryArrayBytes || h.entryLba >= sectors || arraySectors > sectors - h.entryLba) {
        return copy;
    }
    copy.arrayAsked = true;
    copy.array.assign(static_cast<std::size_t>(arraySectors * ss), 0);
    copy.arrayRead = bytes == 0 || read(h.entryLba * ss, copy.array.data(), copy.array.size());
    copy.array.resize(static_cast<std::size_t>(bytes));
    if (!copy.arrayRead) {
        copy.array.clear();
        return copy;
    }
    copy.arrayCrcMatches = Crc32(copy.array) == h.entryArrayCrc;
    return copy;
}

// Windows' test of a header: it reads, names its sector, has a usable area that is ordered, ends
// inside the disk and does not hold the header strictly inside, and entries of at least 128 bytes.
bool HeaderTakeable(const CopyRead& c, std::uint64_t lastLba) {
    if (!c.header) {
        return false;
    }
    const Header& h = *c.header;
    return h.myLba == c.lba && h.firstUsableLba <= h.lastUsableLba && h.lastUsableLba <= lastLba &&
           !(h.firstUsableLba < c.lba && c.lba < h.lastUsableLba) && h.entrySize >= kEntryBytes;
}

bool Takeable(const CopyRead& c, std::uint64_t lastLba) {
    return HeaderTakeable(c, lastLba) && c.arrayRead && c.arrayCrcMatches;
}

bool IsEntrySize(std::uint32_t size) {
    // 128 x 2^n: a power of two from 128 on.
    return size >= kEntryBytes && (size & (size - 1)) == 0;
}

const char* CopyName(Copy copy) {
    return copy == Copy::kBackup ? "backup" : "primary";
}

const char* OtherName(Copy copy) {
    return copy == Copy::kBackup ? "primary" : "backup";
}

Finding Make(Problem problem, Copy copy, std::uint64_t found = 0, std::uint64_t expected = 0) {
    Finding f;
    f.problem = problem;
    f.copy = copy;
    f.found = found;
    f.expected = expected;
    return f;
}

// The problems of one copy's header and array on a disk whose last sector is lastLba.
void CheckCopy(const CopyRead& c, Copy which, std::uint32_t ss, std::uint64_t lastLba,
               std::vector<Finding>& out) {
    if (!c.headerRead) {
        out.push_back(Make(Problem::kHeaderUnreadable, which, c.lba));
        return;
    }
    if (!c.header) {
        const HeaderRefused& r = c.refused ? *c.refused : HeaderRefused{};
        switch (r.problem) {
        case HeaderProblem::kSignature:
            out.push_back(Make(Problem::kSignature, which, c.lba));
            break;
        case HeaderProblem::kSize:
            out.push_back(Make(Problem::kHeaderSize, which, r.size, ss));
            break;
        case HeaderProblem::kCrc:
            out.push_back(Make(Problem::kHeaderCrc, which, c.lba));
            break;
        }
        return;
    }
    const Header& h = *c.header;
    if (h.myLba != c.lba) {
        out.push_back(Make(Problem::kOwnPlace, which, h.myLba, c.lba));
    }
    const std::uint64_t otherLba = which == Copy::kPrimary ? lastLba : kPrimaryLba;
    if (h.alternateLba != otherLba) {
        out.push_back(Make(Problem::kOtherPlace, which, h.alternateLba, otherLba));
    }
    if (h.entryCount == 0) {
        out.push_back(Make(Problem::kNoEntries, which));
    }
    if (!IsEntrySize(h.entrySize)) {
        out.push_back(Make(Problem::kEntrySize, which, h.entrySize));
    }
    const std::uint64_t bytes = h.ArrayBytes();
    const std::uint64_t arraySectors = (bytes + ss - 1) / ss;
    if (bytes > kMostEntryArrayBytes) {
        out.push_back(Make(Problem::kArrayTooLarge, which, bytes, kMostEntryArrayBytes));
    } else if (!c.arrayAsked) {
        out.push_back(Make(Problem::kArrayOutsideDisk, which, h.entryLba, lastLba));
    }
    // The usable area lies between the two tables: after sector 0, the primary header and an entry
    // array, before an entry array and the backup header in the last sector.
    if (h.firstUsableLba > h.lastUsableLba) {
        Finding f = Make(Problem::kUsableReversed, which);
        f.from = h.firstUsableLba;
        f.to = h.lastUsableLba;
        out.push_back(f);
    } else {
        const std::uint64_t tableEnd = 2 + arraySectors; // the first sector after the primary table
        if (h.firstUsableLba < tableEnd) {
            out.push_back(Make(Problem::kUsableStart, which, h.firstUsableLba, tableEnd - 1));
        }
        const std::uint64_t backupStart = lastLba >= arraySectors ? lastLba - arraySectors : 0;
        if (h.lastUsableLba >= backupStart) {
            out.push_back(Make(Problem::kUsableEnd, which, h.lastUsableLba, backupStart));
        }
    }
    if (arraySectors != 0 && c.arrayAsked) {
        const std::uint64_t first = h.entryLba;
        const std::uint64_t afterLast = first + arraySectors; // no wrap: arraySectors is at most 8192
        const bool placed = which == Copy::kPrimary ? first > kPrimaryLba && afterLast <= h.firstUsableLba
                                                    : first > h.lastUsableLba && afterLast <= c.lba;
        if (!placed) {
            Finding f = Make(Problem::kArrayPlace, which);
            f.from = first;
            f.to = afterLast - 1;
            out.push_back(f);
        }
    }
    if (c.arrayAsked && !c.arrayRead) {
        out.push_back(Make(Problem::kArrayUnreadable, which));
    } else if (c.arrayRead && !c.arrayCrcMatches) {
        out.push_back(Make(Problem::kArrayCrc, which));
    }
}

const Slot* SlotAtIndex(const std::vector<Slot>& used, std::uint32_t index) {
    for (const Slot& s : used) {
        if (s.index == index) {
            return &s;
        }
    }
    return nullptr;
}

// The two headers' fields that must agree, and the arrays, entry by entry.
void CheckAgreement(const Copies& c, const std::vector<Slot>& used, std::vector<Finding>& out) {
    if (!c.primary.header || !c.backup.header) {
        return;
    }
    const Header& p = *c.primary.header;
    const Header& b = *c.backup.header;
    auto disagree = [&](const char* field) {
        Finding f = Make(Problem::kHeadersDisagree, Copy::kBoth);
        f.field = field;
        out.push_back(f);
    };
    if (!(p.diskId == b.diskId)) {
        disagree("the disk GUID");
    }
    if (p.firstUsableLba != b.firstUsableLba || p.lastUsableLba != b.lastUsableLba) {
        disagree("the usable area");
    }
    if (p.entryCount != b.entryCount) {
        disagree("the number of partition entries");
    }
    if (p.entrySize != b.entrySize) {
        disagree("the size of a partition entry");
    }
    // Arrays that each match their own CRC are compared; one that does not is that copy's problem.
    if (p.entryCount != b.entryCount || p.entrySize != b.entrySize || !c.primary.arrayCrcMatches ||
        !c.backup.arrayCrcMatches || c.primary.array.size() != c.backup.array.size()) {
        return;
    }
    for (std::uint32_t i = 0; i < p.entryCount; ++i) {
        const std::size_t at = std::size_t{i} * p.entrySize;
        if (std::memcmp(c.primary.array.data() + at, c.backup.array.data() + at, p.entrySize) != 0) {
            Finding f = Make(Problem::kEntriesDisagree, Copy::kBoth, i + 1);
            const Slot* s = SlotAtIndex(used, i);
            f.partition = s != nullptr ? s->number : 0;
            out.push_back(f);
        }
    }
}

// The problems of the entries of the table as read.
void CheckEntries(const Header& h, const std::vector<Slot>& used, Copy copy, std::uint64_t lastLba,
                  std::vector<Finding>& out) {
    struct Placed {
        std::uint64_t first;
        std::uint64_t last;
        std::uint32_t number;
    };
    std::vector<Placed> placed;
    for (const Slot& s : used) {
        const Entry& e = s.entry;
        auto finding = [&](Problem problem, std::uint64_t expected) {
            Finding f = Make(problem, copy, 0, expected);
            f.partition = s.number;
            out.push_back(f);
        };
        if (e.lastLba < e.firstLba) {
            finding(Problem::kEntryReversed, 0);
            continue;
        }
        if (e.firstLba < h.firstUsableLba) {
            finding(Problem::kEntryBeforeUsable, h.firstUsableLba);
        }
        // An entry past the disk's end is past the usable area too; both are said.
        if (e.lastLba > h.lastUsableLba) {
            finding(Problem::kEntryPastUsable, h.lastUsableLba);
        }
        if (e.lastLba > lastLba) {
            finding(Problem::kEntryPastDisk, lastLba);
        }
        placed.push_back({e.firstLba, e.lastLba, s.number});
    }
    // One finding per partition that starts inside one that starts before it (the one reaching
    // furthest), however many it overlaps.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.first < b.first; });
    const Placed* furthest = nullptr;
    for (const Placed& p : placed) {
        if (furthest != nullptr && p.first <= furthest->last) {
            Finding f = Make(Problem::kEntriesOverlap, copy);
            f.partition = p.number;
            f.other = furthest->number;
            out.push_back(f);
        }
        if (furthest == nullptr || p.last > furthest->last) {
            furthest = &p;
        }
    }
}

std::string N(std::uint64_t n) {
    return std::to_string(n);
}

} // namespace

base::Result<Copies> ReadCopies(const ReadAt& read, std::uint32_t sectorSize, std::uint64_t diskBytes,
                                Reading reading) {
    if (sectorSize < kMinSectorBytes || sectorSize > kMaxSectorBytes) {
        return base::Fail("a GPT is read with sectors of 512 to 65536 bytes, not " + N(sectorSize));
    }
    Copies c;
    c.sectorSize = sectorSize;
    c.sectors = diskBytes / sectorSize;
    // The protective MBR, a header and a sector of entries at the least.
    if (c.sectors < 3) {
        return base::Fail("a disk of " + N(diskBytes) + " bytes holds no GPT");
    }
    const std::uint64_t lastLba = c.sectors - 1;
    if (reading == Reading::kWindowsView) {
        // Windows' view needs no protective MBR's bytes: its caller has looked at them already.
        c.primary = ReadCopy(read, sectorSize, c.sectors, kPrimaryLba);
    } else {
        std::vector<std::uint8_t> start(2 * std::size_t{sectorSize});
        if (read(0, start.data(), start.size())) {
            c.mbr.assign(start.begin(), start.begin() + sectorSize);
            c.primary = ReadCopy(read, sectorSize, c.sectors, kPrimaryLba, start.data() + sectorSize);
        } else {
            c.primary.lba = kPrimaryLba;
        }
    }
    if (reading == Reading::kWindowsView && Takeable(c.primary, lastLba)) {
        return c;
    }
    std::uint64_t backupLba = lastLba;
    if (c.primary.header && c.primary.header->alternateLba > kPrimaryLba &&
        c.primary.header->alternateLba < lastLba) {
        backupLba = c.primary.header->alternateLba;
    }
    c.backup = ReadCopy(read, sectorSize, c.sectors, backupLba);
    if (backupLba != lastLba) {
        c.last = ReadCopy(read, sectorSize, c.sectors, lastLba);
    }
    return c;
}

const CopyRead* WindowsCopy(const Copies& c) {
    if (c.sectors == 0) {
        return nullptr;
    }
    const std::uint64_t lastLba = c.sectors - 1;
    if (Takeable(c.primary, lastLba)) {
        return &c.primary;
    }
    const CopyRead& atEnd = c.last ? *c.last : c.backup;
    if (Takeable(atEnd, lastLba)) {
        return &atEnd;
    }
    // A disk that grew: the backup stays where the table was written, and the primary says where.
    if (c.last && HeaderTakeable(c.primary, lastLba) && Takeable(c.backup, lastLba)) {
        return &c.backup;
    }
    return nullptr;
}

std::vector<Slot> UsedSlots(const CopyRead& copy) {
    std::vector<Slot> used;
    if (!copy.header || !copy.arrayRead || copy.header->entrySize < kEntryBytes) {
        return used;
    }
    const Header& h = *copy.header;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
        const std::size_t at = std::size_t{i} * h.entrySize;
        if (at + kEntryBytes > copy.array.size()) {
            break;
        }
        Entry e = ReadEntry(copy.array.data() + at);
        if (IsUnused(e)) {
            continue;
        }
        // Windows numbers the used entries 1, 2, 3, ... in slot order.
        used.push_back({i, static_cast<std::uint32_t>(used.size() + 1), std::move(e)});
    }
    return used;
}

Verdict Check(const Copies& c) {
    Verdict v;
    if (c.sectors == 0) {
        return v;
    }
    const std::uint64_t lastLba = c.sectors - 1;
    const CopyRead* taken = WindowsCopy(c);
    if (taken != nullptr) {
        v.from = taken == &c.primary ? Copy::kPrimary : Copy::kBackup;
        v.header = *taken->header;
        v.used = UsedSlots(*taken);
    }
    CheckCopy(c.primary, Copy::kPrimary, c.sectorSize, lastLba, v.problems);
    CheckCopy(c.backup, Copy::kBackup, c.sectorSize, lastLba, v.problems);
    CheckAgreement(c, v.used, v.problems);
    if (taken != nullptr) {
        // The entries' problems concern both copies when the other copy holds the same array.
        const CopyRead& other = *v.from == Copy::kPrimary ? c.backup : c.primary;
        const bool same = other.header && other.arrayCrcMatches &&
                          other.header->entrySize == v.header.entrySize && other.array == taken->array;
        CheckEntries(v.header, v.used, same ? Copy::kBoth : *v.from, lastLba, v.problems);
    }
    return v;
}

std::optional<Copy> Verdict::MendableFrom() const {
    if (Sound() || !from) {
        return std::nullopt;
    }
    const Copy mended = *from == Copy::kPrimary ? Copy::kBackup : Copy::kPrimary;
    for (const Finding& f : problems) {
        if (f.problem == Problem::kEntriesDisagree && *from == Copy::kPrimary) {
            continue; // the backup's array is written anew from the primary's
        }
        if (f.copy != mended) {
            return std::nullopt;
        }
        // What libfdisk takes for a damaged copy and writes anew from the other; anything else it
        // keeps as it is.
        switch (f.problem) {
        case Problem::kHeaderUnreadable:
        case Problem::kSignature:
        case Problem::kHeaderSize:
        case Problem::kHeaderCrc:
        case Problem::kOwnPlace:
        case Problem::kArrayOutsideDisk:
        case Problem::kArrayUnreadable:
        case Problem::kArrayCrc:
            break;
        default:
            return std::nullopt;
        }
    }
    // libfdisk places a backup it writes anew as if entries were 128 bytes.
    if (*from == Copy::kPrimary && header.entrySize != kEntryBytes) {
        for (const Finding& f : problems) {
            if (f.problem != Problem::kEntriesDisagree) {
                return std::nullopt;
            }
        }
    }
    return *from;
}

const char* Identifier(Problem problem) {
    switch (problem) {
    case Problem::kHeaderUnreadable:
        return "headerUnreadable";
    case Problem::kSignature:
        return "signature";
    case Problem::kHeaderSize:
        return "headerSize";
    case Problem::kHeaderCrc:
        return "headerCrc";
    case Problem::kOwnPlace:
        return "ownPlace";
    case Problem::kOtherPlace:
        return "otherPlace";
    case Problem::kNoEntries:
        return "noEntries";
    case Problem::kEntrySize:
        return "entrySize";
    case Problem::kArrayTooLarge:
        return "arrayTooLarge";
    case Problem::kArrayOutsideDisk:
        return "arrayOutsideDisk";
    case Problem::kUsableReversed:
        return "usableReversed";
    case Problem::kUsableStart:
        return "usableStart";
    case Problem::kUsableEnd:
        return "usableEnd";
    case Problem::kArrayPlace:
        return "arrayPlace";
    case Problem::kArrayUnreadable:
        return "arrayUnreadable";
    case Problem::kArrayCrc:
        return "arrayCrc";
    case Problem::kHeadersDisagree:
        return "headersDisagree";
    case Problem::kEntriesDisagree:
        return "entriesDisagree";
    case Problem::kEntryReversed:
        return "entryReversed";
    case Problem::kEntryBeforeUsable:
        return "entryBeforeUsable";
    case Problem::kEntryPastUsable:
        return "entryPastUsable";
    case Problem::kEntryPastDisk:
        return "entryPastDisk";
    case Problem::kEntriesOverlap:
        return "entriesOverlap";
    }
    return "unknown";
}

const char* Sentence(Problem problem) {
    switch (problem) {
    case Problem::kHeaderUnreadable:
        return "a GPT header cannot be read";
    case Problem::kSignature:
        return "a GPT header has no signature";
    case Problem::kHeaderSize:
        return "a GPT header gives a header size below 92 bytes or above a sector";
    case Problem::kHeaderCrc:
        return "a GPT header fails its CRC";
    case Problem::kOwnPlace:
        return "a GPT header names another sector as its own";
    case Problem::kOtherPlace:
        return "a GPT header names another sector as the other copy's";
    case Problem::kNoEntries:
        return "a GPT header counts no partition entries";
    case Problem::kEntrySize:
        return "a GPT header gives partition entries that are not 128 bytes times a power of two";
    case Problem::kArrayTooLarge:
        return "an entry array is larger than this program reads";
    case Problem::kArrayOutsideDisk:
        return "an entry array runs past the disk's last sector";
    case Problem::kUsableReversed:
        return "a usable area ends before it starts";
    case Problem::kUsableStart:
        return "a usable area starts inside the primary table";
    case Problem::kUsableEnd:
        return "a usable area ends inside the backup table";
    case Problem::kArrayPlace:
        return "an entry array lies over its header or the usable area";
    case Problem::kArrayUnreadable:
        return "an entry array cannot be read";
    case Problem::kArrayCrc:
        return "an entry array fails its CRC";
    case Problem::kHeadersDisagree:
        return "the two GPT headers disagree";
    case Problem::kEntriesDisagree:
        return "the two copies of the GPT disagree on an entry";
    case Problem::kEntryReversed:
        return "a partition ends before it starts";
    case Problem::kEntryBeforeUsable:
        return "a partition starts before the first usable sector";
    case Problem::kEntryPastUsable:
        return "a partition ends past the last usable sector";
    case Problem::kEntryPastDisk:
        return "a partition ends past the disk's last sector";
    case Problem::kEntriesOverlap:
        return "two partitions overlap";
    }
    return "unknown";
}

std::string Describe(const Finding& f) {
    const std::string copy = CopyName(f.copy);
    const std::string header = "the " + copy + " GPT header";
    const std::string entries = "the " + copy + " partition entries";
    const std::string partition = "partition " + N(f.partition);
    switch (f.problem) {
    case Problem::kHeaderUnreadable:
        return header + " in sector " + N(f.found) + " cannot be read";
    case Problem::kSignature:
        return header + " in sector " + N(f.found) + " has no signature";
    case Problem::kHeaderSize:
        return header + " gives a header size of " + N(f.found) + " bytes, not 92 to " + N(f.expected);
    case Problem::kHeaderCrc:
        return header + " fails its CRC";
    case Problem::kOwnPlace:
        return header + " in sector " + N(f.expected) + " names sector " + N(f.found) + " as its own";
    case Problem::kOtherPlace:
        return header + " names sector " + N(f.found) + " as the " + OtherName(f.copy) +
               " header's, not sector " + N(f.expected);
    case Problem::kNoEntries:
        return header + " counts no partition entries";
    case Problem::kEntrySize:
        return header + " gives partition entries of " + N(f.found) +
               " bytes, not 128 bytes times a power of two";
    case Problem::kArrayTooLarge:
        return entries + " take " + N(f.found) + " bytes, more than the " + N(f.expected) +
               " this program reads";
    case Problem::kArrayOutsideDisk:
        return entries + " from sector " + N(f.found) + " run past the disk's last sector " + N(f.expected);
    case Problem::kUsableReversed:
        return header + "'s usable area ends at sector " + N(f.to) + ", before it starts at sector " +
               N(f.from);
    case Problem::kUsableStart:
        return header + "'s usable area starts at sector " + N(f.found) +
               ", inside the primary table (sectors 0 to " + N(f.expected) + ")";
    case Problem::kUsableEnd:
        return header + "'s usable area ends at sector " + N(f.found) +
               ", inside the backup table (from sector " + N(f.expected) + ")";
    case Problem::kArrayPlace:
        return entries + " in sectors " + N(f.from) + " to " + N(f.to) + " lie over " +
               (f.copy == Copy::kBackup ? "the usable area or the header after them"
                                        : "the header before them or the usable area");
    case Problem::kArrayUnreadable:
        return entries + " cannot be read";
    case Problem::kArrayCrc:
        return entries + " fail their CRC";
    case Problem::kHeadersDisagree:
        return "the two GPT headers disagree on " + f.field;
    case Problem::kEntriesDisagree:
        return "the two copies of the GPT disagree on " +
               (f.partition != 0 ? partition : "table entry " + N(f.found));
    case Problem::kEntryReversed:
        return partition + " has a length of 0 bytes";
    case Problem::kEntryBeforeUsable:
        return partition + " starts before the first usable sector " + N(f.expected);
    case Problem::kEntryPastUsable:
        return partition + " ends past the last usable sector " + N(f.expected);
    case Problem::kEntryPastDisk:
        return partition + " ends past the disk's last sector " + N(f.expected);
    case Problem::kEntriesOverlap:
        return partition + " overlaps partition " + N(f.other);
    }
    return Sentence(f.problem);
}

std::string ProblemNames(const std::vector<Finding>& findings) {
    std::string names;
    for (const Finding& f : findings) {
        names += names.empty() ? "" : ", ";
        names += Identifier(f.problem);
        if (f.copy != Copy::kBoth) {
            names += std::string(" in the ") + CopyName(f.copy);
        }
    }
    return names;
}

std::uint32_t ImageSectorBytes(const ReadAt& read, std::uint64_t diskBytes) {
    constexpr std::uint32_t kSmall = 512;
    constexpr std::uint32_t kLarge = 4096;
    std::vector<std::uint8_t> sector0(kSmall);
    if (!read(0, sector0.data(), sector0.size()) || !mbr::IsProtective(sector0)) {
        return kSmall;
    }
    auto windowsReads = [&](std::uint32_t ss) {
        base::Result<Copies> copies = ReadCopies(read, ss, diskBytes, Reading::kWindowsView);
        return copies && WindowsCopy(*copies) != nullptr;
    };
    return !windowsReads(kSmall) && windowsReads(kLarge) ? kLarge : kSmall;
}

} // namespace format::gpt
