#include "app/TableBackup.h"

#include "app/DriveSectors.h"
#include "app/NewFile.h"
#include "app/RunLog.h"
#include "app/WindowsPath.h"
#include "platform/format_guid.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace app {
namespace {

namespace gpt = format::gpt;

constexpr std::size_t kLineChars = 520;

// Why a table of this kind is not backed up, as the line says it after "Not run: ".
std::string ProblemMessage(TableProblem problem) {
    switch (problem) {
    case TableProblem::kUnreadable:
        break;
    case TableProblem::kNoGpt:
        return "disk 0 has no GPT header to back up";
    case TableProblem::kHeaderCrc:
        return "the GPT header of disk 0 does not verify (CRC)";
    case TableProblem::kLayout:
        return "the GPT header of disk 0 does not describe a table on this disk";
    case TableProblem::kEntryCrc:
        return "the GPT partition entries of disk 0 do not verify (CRC)";
    case TableProblem::kBackupHeader:
        return "the backup GPT header of disk 0 does not verify or does not match";
    case TableProblem::kBackupEntries:
        return "the backup GPT partition entries of disk 0 do not verify (CRC)";
    case TableProblem::kPartitions:
        return "the partitions in disk 0's GPT are not sound";
    }
    return TableRefused{}.message;
}

// How the tool's lines name a table by its first problem: unreadable, the primary's header or
// array, the backup's or the two copies at odds, or the partitions.
TableProblem KindOf(const gpt::Finding& f) {
    using gpt::Problem;
    switch (f.problem) {
    case Problem::kHeaderUnreadable:
    case Problem::kArrayUnreadable:
        return TableProblem::kUnreadable;
    case Problem::kHeadersDisagree:
    case Problem::kEntriesDisagree:
        return TableProblem::kBackupHeader;
    case Problem::kEntryReversed:
    case Problem::kEntryBeforeUsable:
    case Problem::kEntryPastUsable:
    case Problem::kEntryPastDisk:
    case Problem::kEntriesOverlap:
        return TableProblem::kPartitions;
    default:
        break;
    }
    if (f.copy == gpt::Copy::kBackup) {
        return f.problem == Problem::kArrayCrc ? TableProblem::kBackupEntries : TableProblem::kBackupHeader;
    }
    switch (f.problem) {
    case Problem::kSignature:
    case Problem::kHeaderSize:
        return TableProblem::kNoGpt;
    case Problem::kHeaderCrc:
        return TableProblem::kHeaderCrc;
    case Problem::kArrayCrc:
        return TableProblem::kEntryCrc;
    default:
        return TableProblem::kLayout;
    }
}

std::vector<TableEntry> EntriesOf(const format::sgdisk::Backup& backup) {
    std::vector<TableEntry> used;
    for (const gpt::Slot& s : backup.used) {
        used.push_back({s.index, s.number, platform::WindowsGuid(s.entry.type),
                        platform::WindowsGuid(s.entry.id), s.entry.firstLba, s.entry.lastLba,
                        s.entry.attributes});
    }
    return used;
}

// How many names a backup tries: the time's own, then with -1, -2, ... after it.
constexpr unsigned kBackupNames = 100;

// The backup's name in the Windows directory, for disk 0 and the time t: the time's own name for
// attempt 0, VkDrumlin-disk0-20261216T063005Z-1.gpt for attempt 1, and so on.
bool BackupPath(const SYSTEMTIME& t, unsigned attempt, char16_t (&path)[kPathChars]) {
    char suffix[16] = {};
    if (attempt != 0) {
        std::snprintf(suffix, sizeof suffix, "-%u", attempt);
    }
    char name[96] = {};
    std::snprintf(name, sizeof name, "VkDrumlin-disk0-%04u%02u%02uT%02u%02u%02uZ%s.gpt", unsigned(t.wYear),
                  unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute),
                  unsigned(t.wSecond), suffix);
    const std::u16string wide = platform::FromUtf8(name);
    return InWindowsDirectory(wide.c_str(), TRUE, path);
}

} // namespace

TableBackupRead ReadTableForBackup(DriveSectors& drive) {
    if (!drive.IsOpen() || drive.Sectors() < 3) {
        return TableRefused{};
    }
    const base::Result<gpt::Copies> copies = ReadGptCopies(drive);
    if (!copies) {
        return TableRefused{};
    }
    const gpt::Verdict verdict = gpt::Check(*copies);
    if (!verdict.Sound()) {
        TableRefused why{KindOf(verdict.problems.front()), verdict.problems, {}};
        why.message = ProblemMessage(why.problem);
        if (why.problem == TableProblem::kPartitions) {
            // Which partitions, and how: each problem the rule found.
            for (std::size_t i = 0; i < why.problems.size(); ++i) {
                why.message += (i == 0 ? ": " : "; ") + gpt::Describe(why.problems[i]);
            }
        }
        return why;
    }
    return format::sgdisk::WriteBackup(copies->mbr, copies->primary.sector, copies->backup.sector,
                                       copies->primary.array);
}

bool IsTorn(const TableBackupRead& read) {
    if (read) {
        return false;
    }
    const TableProblem problem = read.Reason().problem;
    return problem == TableProblem::kHeaderCrc || problem == TableProblem::kEntryCrc ||
           problem == TableProblem::kBackupHeader || problem == TableProblem::kBackupEntries;
}

std::u16string NotRunLine(const TableRefused& why) {
    return platform::FormatBounded(kLineChars, u"Not run: %s.",
                                   {std::u16string_view(platform::FromUtf8(why.message))});
}

DiskSnapshot ReadDiskSnapshot(DriveSectors& drive, std::int64_t partitionOffset) {
    DiskSnapshot snapshot;
    snapshot.table = ReadTableForBackup(drive);
    snapshot.sectorSize = drive.SectorSize();
    snapshot.sectors = drive.Sectors();
    if (drive.IsOpen() && partitionOffset >= 0 && partitionOffset % drive.SectorSize() == 0) {
        base::Result<std::vector<std::uint8_t>> sector =
            drive.Read(static_cast<std::uint64_t>(partitionOffset) / drive.SectorSize(), 1);
        if (sector) {
            snapshot.bootSector = std::move(*sector);
        }
    }
    return snapshot;
}

base::Result<SnapshotTable> ReadSnapshotTable(const DiskSnapshot& snapshot) {
    if (!snapshot.table) {
        return base::Fail("the table was not backed up: " + snapshot.table.Message());
    }
    const base::Result<format::sgdisk::Backup> backup = format::sgdisk::ReadBackup(*snapshot.table);
    if (!backup) {
        return backup.Reason();
    }
    return SnapshotTable{backup->primary, EntriesOf(*backup)};
}

bool TableHolds(const DiskSnapshot& snapshot, std::int64_t offset, std::int64_t length, std::uint32_t number,
                const GUID& type, std::uint64_t attributes) {
    if (offset < 0 || length <= 0 || snapshot.sectorSize == 0) {
        return false;
    }
    const base::Result<SnapshotTable> table = ReadSnapshotTable(snapshot);
    if (!table) {
        return false;
    }
    for (const TableEntry& e : table->used) {
        if (e.firstLba * snapshot.sectorSize == static_cast<std::uint64_t>(offset)) {
            return e.number == number && e.lastLba >= e.firstLba &&
                   (e.lastLba + 1 - e.firstLba) * snapshot.sectorSize == static_cast<std::uint64_t>(length) &&
                   platform::SameGuid(e.type, type) && e.attributes == attributes;
        }
    }
    return false;
}

std::u16string DescribeChange(const DiskSnapshot& before, const DiskSnapshot& now) {
    std::vector<std::u16string> changes;
    if (!before.table) {
        changes.push_back(u"its table could not be read in full and verified at the check");
    } else if (!now.table) {
        changes.push_back(u"its table cannot be read in full and verified now");
    } else {
        if (before.sectorSize != now.sectorSize || before.sectors != now.sectors) {
            changes.push_back(u"its size is another");
        }
        const std::vector<std::uint8_t>& was = *before.table;
        const std::vector<std::uint8_t>& is = *now.table;
        const gpt::Header b = gpt::HeaderFields(was.data() + kBackupRecordBytes);
        const gpt::Header n = gpt::HeaderFields(is.data() + kBackupRecordBytes);
        // The protective MBR's partition table: another there could make Windows read disk 0 as an
        // MBR disk, whose partition 5 is another partition.
        if (!std::equal(was.begin() + 446, was.begin() + kBackupRecordBytes, is.begin() + 446)) {
            changes.push_back(u"its protective MBR is another");
        }
        if (!(b.diskId == n.diskId)) {
            changes.push_back(u"its disk GUID is another");
        }
        if (b.firstUsableLba != n.firstUsableLba || b.lastUsableLba != n.lastUsableLba ||
            b.alternateLba != n.alternateLba || b.entryLba != n.entryLba || b.entryCount != n.entryCount ||
            b.entrySize != n.entrySize) {
            changes.push_back(u"its GPT header describes another table");
        }
        // Tables that backed up read from their backups; one that would not has no entries to compare.
        const base::Result<SnapshotTable> wasTable = ReadSnapshotTable(before);
        const base::Result<SnapshotTable> isTable = ReadSnapshotTable(now);
        const std::vector<TableEntry> wasUsed = wasTable ? wasTable->used : std::vector<TableEntry>{};
        const std::vector<TableEntry> isUsed = isTable ? isTable->used : std::vector<TableEntry>{};
        auto bySlot = [](const std::vector<TableEntry>& entries, std::uint32_t slot) -> const TableEntry* {
            for (const TableEntry& e : entries) {
                if (e.slot == slot) {
                    return &e;
                }
            }
            return nullptr;
        };
        std::vector<std::uint32_t> slots;
        for (const auto* list : {&wasUsed, &isUsed}) {
            for (const TableEntry& e : *list) {
                if (std::find(slots.begin(), slots.end(), e.slot) == slots.end()) {
                    slots.push_back(e.slot);
                }
            }
        }
        std::sort(slots.begin(), slots.end());
        for (std::uint32_t slot : slots) {
            const TableEntry* w = bySlot(wasUsed, slot);
            const TableEntry* i = bySlot(isUsed, slot);
            const std::u16string name =
                u"partition " + platform::FromUtf8(std::to_string((w ? w : i)->number));
            if (w == nullptr) {
                changes.push_back(u"a partition was added in table entry " +
                                  platform::FromUtf8(std::to_string(slot + 1)));
                continue;
            }
            if (i == nullptr) {
                changes.push_back(name + u" is gone");
                continue;
            }
            std::vector<std::u16string> what;
            if (w->firstLba != i->firstLba || w->lastLba != i->lastLba) {
                what.push_back(u"another place");
            }
            if (!platform::SameGuid(w->type, i->type)) {
                what.push_back(u"another type");
            }
            if (!platform::SameGuid(w->id, i->id)) {
                what.push_back(u"another GUID");
            }
            if (w->attributes != i->attributes) {
                what.push_back(u"other attributes");
            }
            if (w->number != i->number) {
                what.push_back(u"another number");
            }
            if (!what.empty()) {
                std::u16string text = name + u" has ";
                for (std::size_t k = 0; k < what.size(); ++k) {
                    text += (k == 0 ? u"" : k + 1 == what.size() ? u" and " : u", ") + what[k];
                }
                changes.push_back(text);
            }
        }
    }
    if (before.bootSector.empty() || now.bootSector != before.bootSector) {
        changes.push_back(u"partition 5's boot sector is another");
    }
    std::u16string text;
    for (std::size_t k = 0; k < changes.size(); ++k) {
        text += (k == 0 ? u"" : u"; ") + changes[k];
    }
    return text;
}

bool SaveTableBackup(const std::vector<std::uint8_t>& bytes, std::u16string* savedPath) {
    auto& tool = platform::Tool();
    SYSTEMTIME now{};
    tool.GetSystemTime(&now);
    char16_t path[kPathChars] = {};
    // A new file or none: never one that exists, never through a link; a part of a table restores
    // nothing, so a file not written in full goes again. A name that is taken (a run in the same
    // second, or anything else left there) is passed over for the next one.
    NewFile outcome = NewFile::kNotCreated;
    std::uint32_t error = 0;
    for (unsigned attempt = 0; attempt < kBackupNames; ++attempt) {
        if (!BackupPath(now, attempt, path)) {
            DebugLine(u"Not run: the Windows directory is unknown, so the table cannot be backed up.");
            return false;
        }
        outcome = WriteNewFile(path, bytes, false, &error);
        if (outcome != NewFile::kNotCreated ||
            (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) {
            break;
        }
    }
    const std::u16string_view pathText(path, platform::BoundedLength(path, kPathChars));
    switch (outcome) {
    case NewFile::kWritten:
        break;
    case NewFile::kNotCreated:
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not run: the table backup %s cannot be created (error %u).", {pathText, error}));
        return false;
    case NewFile::kNotWritten:
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not run: the table backup %s cannot be written in full.", {pathText}));
        return false;
    }
    DebugLine(platform::FormatBounded(kLineChars, u"Table of disk 0 saved to %s (%u bytes).",
                                      {pathText, static_cast<std::uint32_t>(bytes.size())}));
    if (savedPath != nullptr) {
        savedPath->assign(pathText);
    }
    return true;
}

} // namespace app
