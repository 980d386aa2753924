#include "app/AfterReset.h"

#include "app/BeforeReset.h"
#include "app/BootSector.h"
#include "app/DiskpartScript.h"
#include "app/DriveSectors.h"
#include "app/PendingReset.h"
#include "app/RunLog.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/disk_facts.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;
constexpr std::int64_t kShrinkBytes = platform::MiB(465920);
// Where diskpart starts and ends the partitions it creates.
constexpr std::int64_t kAlignmentBytes = platform::MiB(1);

const ScriptLines kPutBackLines = {
    u"Put back: the script cannot be created.",       u"Put back: the script cannot be written.",
    u"Put back: the script was not written in full.", u"Put back: the script cannot be flushed.",
    u"Put back: diskpart error because %u",           u"Put back: diskpart successful"};

std::u16string Number(std::int64_t n) {
    return platform::FromUtf8(std::to_string(n));
}

std::u16string Hex64(std::uint64_t v) {
    char text[20] = {};
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return platform::FromUtf8(text);
}

std::u16string TypeText(const GUID& type) {
    return platform::FromUtf8(platform::GuidToText(type));
}

PartitionSeen Seen(const PartitionEntry& row) {
    PartitionSeen p;
    p.found = true;
    p.offset = row.info.StartingOffset.QuadPart;
    p.length = row.info.PartitionLength.QuadPart;
    p.number = row.partitionNumber;
    std::memcpy(&p.type, &row.info.Gpt.PartitionType, sizeof p.type);
    p.attributes = row.info.Gpt.Attributes;
    std::memcpy(&p.id, &row.info.Gpt.PartitionId, sizeof p.id);
    return p;
}

// Disk 0 read afresh.
struct DiskNow {
    TableBackupRead table{TableRefused{}}; // the table read straight from the drive
    PartitionSeen target;                  // the partition that starts where partition 5 started
    PartitionSeen added;                   // a partition that starts where none did before
    std::u16string letter;                 // of the added one
    std::u16string label;                  // of the added one, as its volume gives it (only with a letter)
    base::Result<VolumeFound> fileSystem{base::Fail("there is no new partition")}; // of the added one
};

// Disk 0 as the inventory lists it now and as its sectors hold it; why not, when it is not listed.
base::Result<DiskNow> ReadDiskZero(const DiskSeen& before) {
    PER::DriveManager* manager = PER::DriveManager::Instance();
    manager->Refresh();
    PER::DriveData* drive = manager->GetDriveData(0);
    if (drive == nullptr || drive->DiskNumber() != 0) {
        return base::Fail("disk 0 is not listed");
    }
    DiskNow now;
    const std::int32_t rows = drive->GetEntryCount();
    for (std::int32_t i = 0; i < rows; ++i) {
        const PartitionEntry* row = drive->GetEntry(static_cast<std::uint32_t>(i));
        if (row == nullptr || row->kind == Unused) {
            continue;
        }
        const std::int64_t offset = row->info.StartingOffset.QuadPart;
        if (offset == before.target.offset) {
            now.target = Seen(*row);
        } else if (!now.added.found &&
                   std::find(before.partitionOffsets.begin(), before.partitionOffsets.end(), offset) ==
                       before.partitionOffsets.end()) {
            now.added = Seen(*row);
            // A row without a letter may still carry the ":\" that the volume lookup appended.
            if (!row->driveLetter.empty() && row->driveLetter[0] >= u'A' && row->driveLetter[0] <= u'Z') {
                now.letter = row->driveLetter.substr(0, 1);
            }
            now.label = row->label;
        }
    }
    DriveSectors sectors(0);
    now.table = ReadTableForBackup(sectors);
    if (now.added.found) {
        now.fileSystem = ExamineVolumeAt(sectors, now.added.offset, now.added.length);
    }
    return now;
}

// How a line names the way the two copies of a table are at odds (a torn read, see IsTorn).
std::u16string TornText(const TableBackupRead& read) {
    switch (read ? TableProblem::kUnreadable : read.Reason().problem) {
    case TableProblem::kHeaderCrc:
        return u"the primary GPT header fails its CRC";
    case TableProblem::kEntryCrc:
        return u"the primary partition entries fail their CRC";
    case TableProblem::kBackupHeader:
        return u"the backup GPT header fails its CRC or differs from the primary";
    case TableProblem::kBackupEntries:
        return u"the backup partition entries fail their CRC";
    default:
        return {};
    }
}

std::u16string TargetLine(const DiskNow& now) {
    if (!now.target.found) {
        return u"After: no partition starts where partition 5 started.";
    }
    return platform::FormatBounded(kLineChars, u"After: partition %u has type %s, attributes 0x%s, %s MiB.",
                                   {now.target.number, std::u16string_view(TypeText(now.target.type)),
                                    std::u16string_view(Hex64(now.target.attributes)),
                                    std::u16string_view(Number(now.target.length / platform::kBytesPerMiB))});
}

std::u16string AddedLine(const DiskNow& now) {
    if (!now.added.found) {
        return u"After: no new partition.";
    }
    const std::u16string label =
        now.letter.empty() ? std::u16string(u"unknown (no drive letter)") : u"\"" + now.label + u"\"";
    return platform::FormatBounded(
        kLineChars, u"After: new partition %u, %s MiB, file system %s, label %s.",
        {now.added.number, std::u16string_view(Number(now.added.length / platform::kBytesPerMiB)),
         std::u16string_view(ShortName(now.fileSystem)), std::u16string_view(label)});
}

// What keeps the reset from being complete; nothing when it is.
std::vector<std::u16string> Missing(const DiskSeen& before, const DiskNow& now) {
    std::vector<std::u16string> missing;
    const PartitionSeen& p = now.target;
    if (!p.found) {
        missing.push_back(u"no partition starts where partition 5 started");
    } else {
        if (!platform::SameGuid(p.type, PER::kMsftRecoveryGuid)) {
            missing.push_back(u"partition 5 is not a recovery partition");
        }
        if (p.attributes != kRecoveryAttributes) {
            missing.push_back(u"partition 5 does not have attributes 0x8000000000000001");
        }
        if (before.target.length - p.length != kShrinkBytes) {
            missing.push_back(u"partition 5 is not 465920 MiB smaller");
        }
    }
    const PartitionSeen& a = now.added;
    if (!a.found) {
        missing.push_back(u"there is no new partition");
    } else {
        // diskpart starts and ends a partition on its alignment (1 MiB), and takes the free space
        // that follows the freed space too.
        const std::int64_t freedStart = before.target.offset + (p.found ? p.length : before.target.length);
        const std::int64_t freedEnd = before.target.offset + before.target.length;
        if (!p.found || a.offset < freedStart || a.offset >= freedStart + kAlignmentBytes) {
            missing.push_back(u"the new partition does not start where partition 5 now ends");
        } else if (a.offset + a.length <= freedEnd - kAlignmentBytes) {
            missing.push_back(u"the new partition does not cover the space partition 5 gave");
        }
        if (!now.fileSystem || now.fileSystem->kind != VolumeKind::kNtfs) {
            missing.push_back(u"the new partition holds no NTFS volume");
        }
        if (now.letter.empty()) {
            missing.push_back(u"the new volume has no drive letter");
        } else if (now.label != u"Data") {
            missing.push_back(u"the new volume is not labelled \"Data\"");
        }
    }
    return missing;
}

std::u16string Verdict(const std::vector<std::u16string>& missing) {
    if (missing.empty()) {
        return u"Reset complete: partition 5 is a recovery partition with attributes 0x8000000000000001, "
               u"465920 "
               u"MiB smaller, and the new NTFS volume \"Data\" holds the space it gave.";
    }
    std::u16string text = u"Reset not complete: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        text += (i ? u"; " : u"") + missing[i];
    }
    return platform::FormatBounded(kLineChars, u"%s.", {std::u16string_view(text)});
}

// Partition 5 of the recovery type (what the check saw) with the attributes given.
bool RecoveryWith(const DiskSeen& before, const PartitionSeen& p, std::uint64_t attributes) {
    return p.found && platform::SameGuid(p.type, before.target.type) && p.attributes == attributes;
}

// Puts partition 5's type and attributes back as given, which diskpart writes into both copies of
// the table, and checks again; true when partition 5 is as it should be again.
bool PutBack(const DiskSeen& before, const DiskNow& now, std::uint64_t attributes, const DriveHold* hold) {
    if (!now.target.found) {
        return false;
    }
    // The script selects by number; the partition at that place must still be number 5.
    if (now.target.number != 5) {
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not put back: the partition where partition 5 was is now partition %u.",
            {now.target.number}));
        return false;
    }
    DebugLine(platform::FormatBounded(
        kLineChars, u"Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes 0x%s.",
        {std::u16string_view(Hex64(attributes))}));
    RunLog::FlushActive();
    RunScriptFile(kPutBackFileName, PutBackScript(attributes), kPutBackLines, nullptr);
    RollBackInterruptedChange(hold);

    const base::Result<DiskNow> read = ReadDiskZero(before);
    const DiskNow again = read ? *read : DiskNow{};
    if (RecoveryWith(before, again.target, attributes) && !IsTorn(again.table)) {
        DebugLine(platform::FormatBounded(
            kLineChars, u"Put back: partition 5 is a recovery partition with attributes 0x%s again, %s MiB.",
            {std::u16string_view(Hex64(again.target.attributes)),
             std::u16string_view(Number(again.target.length / platform::kBytesPerMiB))}));
        return true;
    }
    if (again.target.found && IsTorn(again.table)) {
        DebugLine(platform::FormatBounded(
            kLineChars, u"Put back failed: the two copies of disk 0's GPT are still at odds: %s.",
            {std::u16string_view(TornText(again.table))}));
    } else if (again.target.found) {
        DebugLine(platform::FormatBounded(kLineChars,
                                          u"Put back failed: partition 5 has type %s, attributes 0x%s.",
                                          {std::u16string_view(TypeText(again.target.type)),
                                           std::u16string_view(Hex64(again.target.attributes))}));
    } else {
        DebugLine(u"Put back failed: no partition starts where partition 5 started.");
    }
    return false;
}

} // namespace

DiskSeen Remember(PER::DriveData& drive, const PartitionEntry& target, DiskSnapshot snapshot) {
    DiskSeen seen;
    seen.target = Seen(target);
    seen.snapshot = std::move(snapshot);
    const std::int32_t rows = drive.GetEntryCount();
    for (std::int32_t i = 0; i < rows; ++i) {
        const PartitionEntry* row = drive.GetEntry(static_cast<std::uint32_t>(i));
        if (row != nullptr && row->kind != Unused) {
            seen.partitionOffsets.push_back(row->info.StartingOffset.QuadPart);
        }
    }
    return seen;
}

std::string PutBackScript(std::uint64_t attributes) {
    char text[160] = {};
    std::snprintf(text, sizeof text,
                  "sel disk 0\r\nsel part 5\r\nset id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\n"
                  "GPT ATTRIBUTES=0x%016llX\r\nexit\r\n",
                  static_cast<unsigned long long>(attributes));
    return text;
}

void CheckAfterReset(const DiskSeen& before, const DriveHold* hold) {
    const base::Result<DiskNow> read = ReadDiskZero(before);
    if (!read) {
        DebugLine(u"After: disk 0 is not listed, so the reset cannot be checked.");
        DebugLine(u"Reset not complete: disk 0 cannot be read.");
        return;
    }
    const DiskNow& now = *read;
    DebugLine(TargetLine(now));
    DebugLine(AddedLine(now));
    if (IsTorn(now.table)) {
        DebugLine(platform::FormatBounded(kLineChars,
                                          u"After: the two copies of disk 0's GPT are at odds: %s.",
                                          {std::u16string_view(TornText(now.table))}));
    }
    std::vector<std::u16string> missing = Missing(before, now);
    const bool onlyTorn = missing.empty() && IsTorn(now.table);
    if (IsTorn(now.table)) {
        missing.push_back(u"the two copies of disk 0's GPT are at odds");
    }
    DebugLine(Verdict(missing));
    // A complete reset is left as it is; so is a partition 5 that diskpart did not get to change
    // (or that was rolled back), on a table whose copies agree. A reset complete but for a torn
    // table has both copies written with the attributes the script gave; any other reset left half
    // done gets those the check saw.
    bool fine = true; // partition 5 is a recovery partition with its attributes, on a whole table
    if (onlyTorn) {
        fine = PutBack(before, now, kRecoveryAttributes, hold);
    } else if (!missing.empty() &&
               (!RecoveryWith(before, now.target, before.target.attributes) || IsTorn(now.table))) {
        fine = PutBack(before, now, before.target.attributes, hold);
    }
    if (fine) {
        RemoveResetRecord();
    }
}

bool PutBackPartitionFive(const DiskSeen& before, std::uint64_t attributes, const DriveHold* hold) {
    const base::Result<DiskNow> now = ReadDiskZero(before);
    if (!now) {
        DebugLine(u"Not put back: disk 0 is not listed.");
        return false;
    }
    if (!now->target.found) {
        DebugLine(u"Not put back: no partition starts where partition 5 started.");
        return false;
    }
    return PutBack(before, *now, attributes, hold);
}

} // namespace app
