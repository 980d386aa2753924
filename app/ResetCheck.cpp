#include "app/ResetCheck.h"

#include "app/DriveSectors.h"
#include "per/DriveManager.h"
#include "platform/disk_api.h"
#include "platform/disk_facts.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;
constexpr char kCaptureHoldsNoBitmap[] =
    "the drives are replayed from a capture, which holds no volume bitmap (no file contents)";
constexpr char kCaptureHoldsNoVolumeState[] =
    "the drives are replayed from a capture, which holds no MFT records (no file contents)";

// A step and its facts; the line the tool declines with, should it not pass.
CheckStep Step(const char* id, const char* name, bool passed, std::vector<Fact> facts,
               std::u16string declined = {}) {
    return {id, name, passed, std::move(facts), passed ? std::u16string() : std::move(declined)};
}

GUID TypeOf(const PartitionEntry& entry) {
    GUID type;
    std::memcpy(&type, &entry.info.Gpt.PartitionType, sizeof type);
    return type;
}

double SizeGb(const PartitionEntry& entry) {
    return static_cast<double>(entry.sizeMB) / 1024.0;
}

// The first listed drive as the tool's first line shows it.
struct FirstDrive {
    std::int32_t number = 0;
    std::int32_t deviceType = 0;
    std::int32_t style = 0;
};

// Each check below looks only at what it is handed and returns its step.

CheckStep DriveListed(const std::optional<FirstDrive>& drive) {
    if (!drive) {
        return Step("driveListed", "a drive is listed", false, {},
                    u"No physical drive is listed, nothing to check.");
    }
    return Step("driveListed", "a drive is listed", true,
                {{FactId::kDiskNumber, std::int64_t(drive->number)},
                 {FactId::kDeviceType, std::int64_t(drive->deviceType)},
                 {FactId::kPartitionStyle, std::int64_t(drive->style)}});
}

CheckStep FiveRows(std::int32_t rows) {
    return Step("fiveRows", "at least 5 rows", rows >= 5, {{FactId::kRows, std::int64_t(rows)}},
                u"Disk 0 has less than 5 partition, need to modify.");
}

// The tool names one reason for both of the fifth row's first checks.
constexpr char16_t kNotHiddenOrSize[] = u"Partition 5 is not hidden or size correct.";

CheckStep RecoveryType(const PartitionEntry& entry, const std::u16string& typeText) {
    return Step("recoveryType", "the fifth row is a recovery partition",
                platform::EqualsIgnoringAsciiCase(typeText, kRecoveryGuidText),
                {{FactId::kRow, std::int64_t(entry.index)},
                 {FactId::kPartitionNumber, std::int64_t(entry.partitionNumber)},
                 {FactId::kType, platform::ToUtf8(typeText)},
                 {FactId::kLabel, platform::ToUtf8(entry.label)}},
                kNotHiddenOrSize);
}

CheckStep AtLeast50GB(const PartitionEntry& entry) {
    return Step("atLeast50GB", "at least 50 GB", SizeGb(entry) >= 50.0,
                {{FactId::kSizeMiB, std::int64_t(entry.sizeMB)}, {FactId::kSizeGB, SizeGb(entry)}},
                kNotHiddenOrSize);
}

// The script changes diskpart's partition 5 of disk 0, whatever the check looked at: go on only
// when the examined row is that very partition.
CheckStep Partition5OfDisk0(std::int32_t disk, const PartitionEntry& entry) {
    const bool target = disk == 0 && entry.partitionNumber == 5;
    return Step("partition5OfDisk0", "it is partition 5 of disk 0", target,
                {{FactId::kDiskNumber, std::int64_t(disk)},
                 {FactId::kPartitionNumber, std::int64_t(entry.partitionNumber)}},
                target ? std::u16string()
                       : platform::FormatBounded(kLineChars,
                                                 u"Not changed: the examined row is partition %u of disk %d, "
                                                 u"the script would change partition 5 of disk 0.",
                                                 {entry.partitionNumber, disk}));
}

// diskpart retypes the partition before it shrinks it; a shrink that cannot succeed would leave the
// recovery partition retyped as a data partition.
CheckStep LargerThanShrink(const PartitionEntry& entry) {
    const bool larger = entry.sizeMB > kShrinkMB;
    const std::u16string size = platform::FromUtf8(std::to_string(entry.sizeMB));
    return Step(
        "largerThanShrink", "larger than the shrink", larger,
        {{FactId::kSizeMiB, std::int64_t(entry.sizeMB)}, {FactId::kShrinkMiB, std::int64_t(kShrinkMB)}},
        larger ? std::u16string()
               : platform::FormatBounded(kLineChars,
                                         u"Not changed: partition 5 has %s MB, it cannot give 465920 MB.",
                                         {std::u16string_view(size)}));
}

// Drives replayed from a capture belong to another machine: diskpart would act on this one's.
CheckStep ThisMachinesDrives(bool replayed) {
    return Step("thisMachinesDrives", "the drives are this machine's", !replayed,
                {{FactId::kReplayedFromCapture, replayed}},
                u"Not changed: the drives are replayed from a capture, diskpart is not run.");
}

// diskpart shrinks NTFS volumes and volumes it finds no file system on; on anything else its shrink
// cuts off the end of the partition, whatever is there. Only a whole NTFS volume that fits its
// partition goes on.
CheckStep WholeNtfsVolume(const base::Result<VolumeFound>& volume) {
    const bool ntfs = volume && volume->kind == VolumeKind::kNtfs;
    const std::u16string holds = Describe(volume);
    return Step("wholeNtfsVolume", "partition 5 holds a whole NTFS volume", ntfs,
                {{FactId::kHolds, platform::ToUtf8(holds)}},
                ntfs ? std::u16string()
                     : platform::FormatBounded(
                           kLineChars, u"Not changed: partition 5 holds %s, the reset needs an NTFS volume.",
                           {std::u16string_view(holds)}));
}

// The volume's own bitmap tells whether its data fits what the partition keeps: a shrink that
// cannot succeed would still retype partition 5 first. A volume whose use cannot be read goes on:
// diskpart's shrink then decides, as it always did.
CheckStep RoomForShrink(const NtfsUsage& usage, const ShrinkRoom& room) {
    const char* const id = "roomForShrink";
    const char* const name = "its data fits what it keeps after the shrink";
    if (!usage) {
        return Step(id, name, true, {{FactId::kSpaceInUseUnknown, usage.Message()}});
    }
    const std::uint64_t cluster = usage->clusterBytes;
    std::vector<Fact> facts = {
        {FactId::kClusterBytes, std::int64_t(cluster)},
        {FactId::kClusters, static_cast<std::int64_t>(usage->totalClusters)},
        {FactId::kClustersInUse, static_cast<std::int64_t>(usage->usedClusters)},
        {FactId::kBytesInUse, static_cast<std::int64_t>(usage->usedClusters * cluster)},
        usage->highestUsed
            ? Fact(FactId::kHighestClusterInUse, static_cast<std::int64_t>(*usage->highestUsed))
            : Fact(FactId::kHighestClusterInUse, NoValue{}),
        {FactId::kClustersKept, static_cast<std::int64_t>(room.keptClusters)},
        {FactId::kDataToMove, room.mustMove}};
    if (room.fits) {
        return Step(id, name, true, std::move(facts));
    }
    const std::u16string used =
        platform::FromUtf8(std::to_string(usage->usedClusters * cluster / platform::kBytesPerMiB));
    const std::u16string kept =
        platform::FromUtf8(std::to_string(room.keptClusters * cluster / platform::kBytesPerMiB));
    return Step(
        id, name, false, std::move(facts),
        platform::FormatBounded(kLineChars,
                                u"Not changed: partition 5 holds %s MiB of data, more than the %s MiB "
                                u"it keeps after giving 465920 MiB.",
                                {std::u16string_view(used), std::u16string_view(kept)}));
}

// A volume that Windows wants checked (its dirty flag) or that lists bad clusters is one the shrink
// refuses ("Volume is scheduled for check"; bad sectors), after the script has retyped partition 5:
// the tool declines first, as for a volume too full. A state that cannot be read goes on, as a use
// that cannot be read does.
CheckStep VolumeClean(const NtfsState& state) {
    const char* const id = "volumeClean";
    const char* const name = "its volume is not marked for a check and lists no bad cluster";
    if (!state) {
        return Step(id, name, true, {{FactId::kVolumeStateUnknown, state.Message()}});
    }
    std::vector<Fact> facts = {{FactId::kDirty, state->dirty},
                               {FactId::kBadClusters, static_cast<std::int64_t>(state->badClusters)}};
    if (state->dirty) {
        return Step(id, name, false, std::move(facts),
                    u"Not changed: partition 5's NTFS volume is marked for a check (dirty): check the volume "
                    u"first.");
    }
    if (state->badClusters != 0) {
        const std::u16string count = platform::FromUtf8(std::to_string(state->badClusters));
        return Step(
            id, name, false, std::move(facts),
            platform::FormatBounded(kLineChars,
                                    state->badClusters == 1
                                        ? u"Not changed: partition 5's NTFS volume lists %s bad cluster: "
                                          u"check the volume first."
                                        : u"Not changed: partition 5's NTFS volume lists %s bad clusters: "
                                          u"check the volume first.",
                                    {std::u16string_view(count)}));
    }
    return Step(id, name, true, std::move(facts));
}

// The inventory is the system's view of the table; the script acts on what the drive holds. Asked
// only of a table that backed up.
CheckStep TableAgrees(const DiskSnapshot& snapshot, const PartitionEntry& entry) {
    const bool same =
        TableHolds(snapshot, entry.info.StartingOffset.QuadPart, entry.info.PartitionLength.QuadPart,
                   entry.partitionNumber, TypeOf(entry), entry.info.Gpt.Attributes);
    return Step(
        "tableAgrees", "the drive's own table holds partition 5 as listed", same, {},
        u"Not changed: disk 0's table on the drive does not hold partition 5 as the system lists it.");
}

// What the tool will read again after Yes: a table that does not back up stops it there, after the
// question, so this step never declines.
CheckStep TableBacksUp(const DiskSnapshot& snapshot) {
    CheckStep step = Step("tableBacksUp", "disk 0's table reads in full and verifies", snapshot.table.Ok(),
                          {{FactId::kSectorBytes, std::int64_t(snapshot.sectorSize)}});
    if (!snapshot.table && !snapshot.table.Reason().problems.empty()) {
        step.facts.push_back(
            {FactId::kProblems, format::gpt::ProblemNames(snapshot.table.Reason().problems)});
    }
    return step;
}

// Records the steps, taken together; the first of them that failed ends the decision with its line.
bool Take(const DecisionHooks& hooks, ResetDecision& d, std::initializer_list<CheckStep> steps) {
    const std::size_t first = d.steps.size();
    d.steps.insert(d.steps.end(), steps.begin(), steps.end());
    for (std::size_t i = first; i < d.steps.size(); ++i) {
        if (!d.steps[i].passed) {
            d.declined = d.steps[i].declined;
            hooks.line(d.declined);
            return false;
        }
    }
    return true;
}

// What the checks on partition 5's volume look at, read from disk 0: the partition's first sector,
// then for an NTFS volume its use, the room a shrink leaves, and the drive's table for the re-check
// after Yes.
void ReadPartitionFive(ResetDecision& d) {
    const std::int64_t offset = d.entry->info.StartingOffset.QuadPart;
    const std::int64_t length = d.entry->info.PartitionLength.QuadPart;
    DriveSectors sectors(0);
    d.volume = ExamineVolumeAt(sectors, offset, length);
    if (d.volume && d.volume->kind == VolumeKind::kNtfs) {
        // A capture keeps the partition's boot sector but no file contents: its bitmap is not there
        // to be read, which is no flaw of the volume.
        d.usage = platform::Disk().AnswersFromCapture()
                      ? NtfsUsage(format::ntfs::Refused{
                            format::ntfs::Refusal::kUnreadable, kCaptureHoldsNoBitmap, {}})
                      : ReadNtfsUsageAt(sectors, offset, length);
        d.room = RoomAfterShrink(d.usage, static_cast<std::uint64_t>(length),
                                 static_cast<std::uint64_t>(platform::MiB(kShrinkMB)));
        d.state = platform::Disk().AnswersFromCapture()
                      ? NtfsState(format::ntfs::Refused{
                            format::ntfs::Refusal::kUnreadable, kCaptureHoldsNoVolumeState, {}})
                      : ReadNtfsStateAt(sectors, offset, length);
        d.snapshot = ReadDiskSnapshot(sectors, offset);
    }
}

} // namespace

void DecideReset(const DecisionHooks& hooks, ResetDecision& d) {
    PER::DriveManager::Instance()->Refresh();
    d.drive = PER::DriveManager::Instance()->GetDriveData(0);
    std::optional<FirstDrive> first;
    if (d.drive != nullptr) {
        const std::int32_t deviceType = d.drive->GetDeviceType();
        first = FirstDrive{d.drive->DiskNumber(), deviceType, d.drive->QueryStyle()};
    }
    if (!Take(hooks, d, {DriveListed(first)})) {
        return;
    }
    hooks.line(platform::FormatBounded(kLineChars,
                                       u"Device Type = %d (3 = HDD), \nStyle = %d (0-MBR, 1-GPT, 2-RAW",
                                       {first->deviceType, first->style}));

    if (!Take(hooks, d, {FiveRows(d.drive->GetEntryCount())})) {
        return;
    }
    hooks.line(u"Disk 0 has more than 5 partition");

    d.entry = d.drive->GetEntry(4);
    const PartitionEntry& entry = *d.entry;
    const std::u16string typeText = hooks.guidText(TypeOf(entry));
    hooks.line(platform::FormatBounded(
        kLineChars, u"Index = %d, \nLabelName = %s, \nSize = %0.2f GB, \nPartition GUID = %s",
        {entry.index, std::u16string_view(entry.label), SizeGb(entry), std::u16string_view(typeText)}));
    hooks.line(
        platform::FormatBounded(kLineChars, u"DeviceGUID = %s,\nHiddenGUID = %s",
                                {std::u16string_view(typeText), std::u16string_view(kRecoveryGuidText)}));
    if (!Take(hooks, d, {RecoveryType(entry, typeText), AtLeast50GB(entry)})) {
        return;
    }
    hooks.line(u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.");

    if (!Take(hooks, d, {Partition5OfDisk0(d.drive->DiskNumber(), entry)}) ||
        !Take(hooks, d, {LargerThanShrink(entry)})) {
        return;
    }
    if (hooks.actsOnThisMachine &&
        !Take(hooks, d, {ThisMachinesDrives(platform::Disk().AnswersFromCapture())})) {
        return;
    }

    ReadPartitionFive(d);
    if (!Take(hooks, d, {WholeNtfsVolume(d.volume)}) || !Take(hooks, d, {RoomForShrink(d.usage, d.room)}) ||
        !Take(hooks, d, {VolumeClean(d.state)})) {
        return;
    }
    // A table that does not back up is the next step's to report.
    if (d.snapshot.table && !Take(hooks, d, {TableAgrees(d.snapshot, entry)})) {
        return;
    }
    d.ready = true;
    d.steps.push_back(TableBacksUp(d.snapshot));
    if (!d.snapshot.table) {
        d.notRun = NotRunLine(d.snapshot.table.Reason());
    }
}

} // namespace app
