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

std::u16string ProblemLine(TableRead read) {
    switch (read) {
    case TableRead::kUnreadable:
        return u"Not run: the partition table of disk 0 cannot be read in full.";
    case TableRead::kNoGpt:
        return u"Not run: disk 0 has no GPT header to back up.";
    case TableRead::kHeaderCrc:
        return u"Not run: the GPT header of disk 0 does not verify (CRC).";
    case TableRead::kLayout:
        return u"Not run: the GPT header of disk 0 does not describe a table on this disk.";
    case TableRead::kEntryCrc:
        return u"Not run: the GPT partition entries of disk 0 do not verify (CRC).";
    case TableRead::kBackupHeader:
        return u"Not run: the backup GPT header of disk 0 does not verify or does not match.";
    case TableRead::kBackupEntries:
        return u"Not run: the backup GPT partition entries of disk 0 do not verify (CRC).";
    case TableRead::kPartitions:
        return u"Not run: the partitions in disk 0's GPT are not sound.";
    case TableRead::kOk:
        break;
    }
    return {};
}

// How the tool's lines name a table by its first problem: unreadable, the primary's header or
// array, the backup's or the two copies at odds, or the partitions.
TableRead KindOf(const gpt::Finding& f) {
    using gpt::Problem;
    switch (f.problem) {
    case Problem::kHeaderUnreadable:
    case Problem::kArrayUnreadable:
        return TableRead::kUnreadable;
    case Problem::kHeadersDisagree:
    case Problem::kEntriesDisagree:
        return TableRead::kBackupHeader;
    case Problem::kEntryReversed:
    case Problem::kEntryBeforeUsable:
    case Problem::kEntryPastUsable:
    case Problem::kEntryPastDisk:
    case Problem::kEntriesOverlap:
        return TableRead::kPartitions;
    default:
        break;
    }
    if (f.copy == gpt::Copy::kBackup) {
        return f.problem == Problem::kArrayCrc ? TableRead::kBackupEntries : TableRead::kBackupHeader;
    }
    switch (f.problem) {
    case Problem::kSignature:
    case Problem::kHeaderSize:
        return TableRead::kNoGpt;
    case Problem::kHeaderCrc:
        return TableRead::kHeaderCrc;
    case Problem::kArrayCrc:
        return TableRead::kEntryCrc;
    default:
        return TableRead::kLayout;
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

TableRead ReadTableForBackup(DriveSectors& drive, std::vector<std::uint8_t>& file,
                             std::vector<gpt::Finding>* problems) {
    file.clear();
    if (problems != nullptr) {
        problems->clear();
    }
    if (!drive.IsOpen() || drive.Sectors() < 3) {
        return TableRead::kUnreadable;
    }
    const base::Result<gpt::Copies> copies = ReadGptCopies(drive);
    if (!copies) {
        return TableRead::kUnreadable;
    }
    const gpt::Verdict verdict = gpt::Check(*copies);
    if (!verdict.Sound()) {
        if (problems != nullptr) {
            *problems = verdict.problems;
        }
        return KindOf(verdict.problems.front());
    }
    file = format::sgdisk::WriteBackup(copies->mbr, copies->primary.sector, copies->backup.sector,
                                       copies->primary.array);
    return TableRead::kOk;
}

bool IsTorn(TableRead read) {
    return read == TableRead::kHeaderCrc || read == TableRead::kEntryCrc ||
           read == TableRead::kBackupHeader || read == TableRead::kBackupEntries;
}

std::u16string NotRunLine(TableRead read) {
    return ProblemLine(read);
}

DiskSnapshot ReadDiskSnapshot(DriveSectors& drive, std::int64_t partitionOffset) {
    DiskSnapshot snapshot;
    snapshot.table = ReadTableForBackup(drive, snapshot.backup, &snapshot.problems);
    if (snapshot.table != TableRead::kOk) {
        snapshot.backup.clear();
    }
    snapshot.sectorSize = drive.SectorSize();
    snapshot.sectors = drive.Sectors();
    if (drive.IsOpen() && partitionOffset >= 0 && partitionOffset % drive.SectorSize() == 0 &&
        !drive.Read(static_cast<std::uint64_t>(partitionOffset) / drive.SectorSize(), 1,
                    snapshot.bootSector)) {
        snapshot.bootSector.clear();
    }
    return snapshot;
}

std::u16string NotRunLine(const DiskSnapshot& snapshot) {
    if (snapshot.table != TableRead::kPartitions) {
        return NotRunLine(snapshot.table);
    }
    std::string what;
    for (const gpt::Finding& f : snapshot.problems) {
        what += (what.empty() ? "" : "; ") + gpt::Describe(f);
    }
    return platform::FormatBounded(kLineChars, u"Not run: the partitions in disk 0's GPT are not sound: %s.",
                                   {std::u16string_view(platform::FromUtf8(what))});
}

std::vector<TableEntry> UsedEntries(const DiskSnapshot& snapshot) {
    if (snapshot.table != TableRead::kOk) {
        return {};
    }
    const base::Result<format::sgdisk::Backup> backup = format::sgdisk::ReadBackup(snapshot.backup);
    return backup ? EntriesOf(*backup) : std::vector<TableEntry>{};
}

bool TableHolds(const DiskSnapshot& snapshot, std::int64_t offset, std::int64_t length, std::uint32_t number,
                const GUID& type, std::uint64_t attributes) {
    if (offset < 0 || length <= 0 || snapshot.sectorSize == 0) {
        return false;
    }
    for (const TableEntry& e : UsedEntries(snapshot)) {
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
    if (before.table != TableRead::kOk) {
        changes.push_back(u"its table could not be read in full and verified at the check");
    } else if (now.table != TableRead::kOk) {
        changes.push_back(u"its table cannot be read in full and verified now");
    } else {
        if (before.sectorSize != now.sectorSize || before.sectors != now.sectors) {
            changes.push_back(u"its size is another");
        }
        const gpt::Header b = gpt::HeaderFields(before.backup.data() + kBackupRecordBytes);
        const gpt::Header n = gpt::HeaderFields(now.backup.data() + kBackupRecordBytes);
        // The protective MBR's partition table: another there could make Windows read disk 0 as an
        // MBR disk, whose partition 5 is another partition.
        if (!std::equal(before.backup.begin() + 446, before.backup.begin() + kBackupRecordBytes,
                        now.backup.begin() + 446)) {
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
        const std::vector<TableEntry> was = UsedEntries(before);
        const std::vector<TableEntry> is = UsedEntries(now);
        auto bySlot = [](const std::vector<TableEntry>& entries, std::uint32_t slot) -> const TableEntry* {
            for (const TableEntry& e : entries) {
                if (e.slot == slot) {
                    return &e;
                }
            }
            return nullptr;
        };
        std::vector<std::uint32_t> slots;
        for (const auto* list : {&was, &is}) {
            for (const TableEntry& e : *list) {
                if (std::find(slots.begin(), slots.end(), e.slot) == slots.end()) {
                    slots.push_back(e.slot);
                }
            }
        }
        std::sort(slots.begin(), slots.end());
        for (std::uint32_t slot : slots) {
            const TableEntry* w = bySlot(was, slot);
            const TableEntry* i = bySlot(is, slot);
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
