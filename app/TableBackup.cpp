#include "app/TableBackup.h"

#include "app/DriveSectors.h"
#include "app/NewFile.h"
#include "app/RunLog.h"
#include "platform/gpt_bytes.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace app {
namespace {

namespace gpt = platform::gpt;

constexpr std::size_t kLineChars = 520;
constexpr std::size_t kPathChars = 260;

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
    case TableRead::kOk:
        break;
    }
    return {};
}

// Reads the entry array a header names and checks it against the header's CRC.
TableRead ReadEntries(DriveSectors& drive, const gpt::Header& h, std::vector<std::uint8_t>& entries,
                      TableRead crcProblem) {
    const std::uint64_t bytes = std::uint64_t(h.entryCount) * h.entrySize;
    const std::uint64_t sectors = (bytes + drive.SectorSize() - 1) / drive.SectorSize();
    if (!drive.Read(h.entryLba, static_cast<std::uint32_t>(sectors), entries)) {
        return TableRead::kUnreadable;
    }
    entries.resize(static_cast<std::size_t>(bytes));
    return gpt::Crc32(entries.data(), entries.size()) == h.entryArrayCrc ? TableRead::kOk : crcProblem;
}

// How many names a backup tries: the time's own, then with -1, -2, ... after it.
constexpr unsigned kBackupNames = 100;

// The backup's name in the Windows directory, for disk 0 and the time t: the time's own name for
// attempt 0, VkDrumlin-disk0-20261216T063005Z-1.gpt for attempt 1, and so on.
bool BackupPath(const SYSTEMTIME& t, unsigned attempt, char16_t (&path)[kPathChars]) {
    auto& tool = platform::Tool();
    if (!tool.SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE) || path[0] == 0) {
        return false;
    }
    tool.PathAddBackslashW(path);
    char suffix[16] = {};
    if (attempt != 0) {
        std::snprintf(suffix, sizeof suffix, "-%u", attempt);
    }
    char name[96] = {};
    std::snprintf(name, sizeof name, "VkDrumlin-disk0-%04u%02u%02uT%02u%02u%02uZ%s.gpt", unsigned(t.wYear),
                  unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute),
                  unsigned(t.wSecond), suffix);
    const std::u16string wide = platform::FromUtf8(name);
    // A failed append leaves the bare directory, which must never be taken for the file.
    if (!tool.PathAppendW(path, wide.c_str())) {
        return false;
    }
    path[kPathChars - 1] = 0;
    return true;
}

} // namespace

TableRead ReadTableForBackup(DriveSectors& drive, std::vector<std::uint8_t>& file) {
    file.clear();
    const std::uint32_t ss = drive.SectorSize();
    std::vector<std::uint8_t> start;
    if (!drive.IsOpen() || drive.Sectors() < 3 || !drive.Read(0, 2, start)) {
        return TableRead::kUnreadable;
    }
    gpt::Header primary;
    switch (gpt::ReadHeader(start.data() + ss, ss, primary)) {
    case gpt::HeaderProblem::kNone:
        break;
    case gpt::HeaderProblem::kCrc:
        return TableRead::kHeaderCrc;
    default:
        return TableRead::kNoGpt;
    }
    const std::uint64_t last = drive.Sectors() - 1;
    const std::uint64_t entryBytes = std::uint64_t(primary.entryCount) * primary.entrySize;
    if (primary.myLba != 1 || primary.alternateLba == 1 || primary.alternateLba > last ||
        primary.entrySize < gpt::kEntryBytes || primary.entrySize % 8 != 0 || primary.entryCount == 0 ||
        entryBytes > gpt::kMostEntryArrayBytes || primary.entryLba < 2 || primary.entryLba > last) {
        return TableRead::kLayout;
    }
    std::vector<std::uint8_t> entries;
    if (TableRead r = ReadEntries(drive, primary, entries, TableRead::kEntryCrc); r != TableRead::kOk) {
        return r;
    }

    std::vector<std::uint8_t> backupSector;
    if (!drive.Read(primary.alternateLba, 1, backupSector)) {
        return TableRead::kUnreadable;
    }
    gpt::Header backup;
    if (gpt::ReadHeader(backupSector.data(), ss, backup) != gpt::HeaderProblem::kNone ||
        backup.myLba != primary.alternateLba || backup.alternateLba != 1 ||
        backup.entryCount != primary.entryCount || backup.entrySize != primary.entrySize ||
        backup.entryArrayCrc != primary.entryArrayCrc || backup.entryLba > last) {
        return TableRead::kBackupHeader;
    }
    std::vector<std::uint8_t> backupEntries;
    if (TableRead r = ReadEntries(drive, backup, backupEntries, TableRead::kBackupEntries);
        r != TableRead::kOk) {
        return r;
    }

    // sgdisk's backup: 512 bytes each of the protective MBR and both headers, then one copy of the
    // entries. The records are 512 bytes whatever the sector size: sgdisk refuses a file whose
    // pieces are whole larger sectors.
    file.assign(start.begin(), start.begin() + kBackupRecordBytes);
    file.insert(file.end(), start.begin() + ss, start.begin() + ss + kBackupRecordBytes);
    file.insert(file.end(), backupSector.begin(), backupSector.begin() + kBackupRecordBytes);
    file.insert(file.end(), entries.begin(), entries.end());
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
    snapshot.table = ReadTableForBackup(drive, snapshot.backup);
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

std::vector<TableEntry> UsedEntries(const DiskSnapshot& snapshot) {
    std::vector<TableEntry> used;
    gpt::Header h;
    if (snapshot.table != TableRead::kOk || snapshot.backup.size() < 3 * kBackupRecordBytes ||
        gpt::ReadHeader(snapshot.backup.data() + kBackupRecordBytes, kBackupRecordBytes, h) !=
            gpt::HeaderProblem::kNone) {
        return used;
    }
    const std::uint8_t* array = snapshot.backup.data() + 3 * kBackupRecordBytes;
    const std::size_t arrayBytes = snapshot.backup.size() - 3 * kBackupRecordBytes;
    std::uint32_t number = 0;
    for (std::uint32_t slot = 0; slot < h.entryCount; ++slot) {
        const std::size_t at = std::size_t(slot) * h.entrySize;
        if (h.entrySize < gpt::kEntryBytes || at + gpt::kEntryBytes > arrayBytes) {
            break;
        }
        const gpt::Entry g = gpt::ReadEntry(array + at);
        if (gpt::IsUnused(g)) {
            continue;
        }
        used.push_back({slot, ++number, g.type, g.id, g.firstLba, g.lastLba, g.attributes});
    }
    return used;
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
        gpt::Header b;
        gpt::Header n;
        gpt::ReadHeader(before.backup.data() + kBackupRecordBytes, kBackupRecordBytes, b);
        gpt::ReadHeader(now.backup.data() + kBackupRecordBytes, kBackupRecordBytes, n);
        // The protective MBR's partition table: another there could make Windows read disk 0 as an
        // MBR disk, whose partition 5 is another partition.
        if (!std::equal(before.backup.begin() + 446, before.backup.begin() + kBackupRecordBytes,
                        now.backup.begin() + 446)) {
            changes.push_back(u"its protective MBR is another");
        }
        if (!platform::SameGuid(b.diskId, n.diskId)) {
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
