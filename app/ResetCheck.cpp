#include "app/ResetCheck.h"

#include "app/DriveSectors.h"
#include "per/DriveManager.h"
#include "platform/disk_api.h"
#include "platform/disk_facts.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;

std::string Gb(double gb) {
    char text[64] = {};
    std::snprintf(text, sizeof text, "%0.2f", gb);
    return text;
}

CheckStep& Step(ResetDecision& d, const char* id, const char* name, bool passed) {
    d.steps.push_back({id, name, passed, {}});
    return d.steps.back();
}

void Decline(const DecisionHooks& hooks, ResetDecision& d, std::u16string line) {
    hooks.line(line);
    d.declined = std::move(line);
}

} // namespace

void DecideReset(const DecisionHooks& hooks, ResetDecision& d) {
    PER::DriveManager::Instance()->Refresh();
    d.drive = PER::DriveManager::Instance()->GetDriveData(0);
    if (d.drive == nullptr) {
        Step(d, "driveListed", "a drive is listed", false);
        Decline(hooks, d, u"No physical drive is listed, nothing to check.");
        return;
    }

    const std::int32_t deviceType = d.drive->GetDeviceType();
    const std::int32_t style = d.drive->QueryStyle();
    CheckStep& first = Step(d, "driveListed", "a drive is listed", true);
    first.facts = {{"disk number", std::int64_t(d.drive->DiskNumber())},
                   {"device type", std::int64_t(deviceType)},
                   {"partition style", std::int64_t(style)}};
    hooks.line(platform::FormatBounded(
        kLineChars, u"Device Type = %d (3 = HDD), \nStyle = %d (0-MBR, 1-GPT, 2-RAW", {deviceType, style}));

    const std::int32_t rows = d.drive->GetEntryCount();
    Step(d, "fiveRows", "at least 5 rows", rows >= 5).facts = {{"rows", std::int64_t(rows)}};
    if (rows < 5) {
        Decline(hooks, d, u"Disk 0 has less than 5 partition, need to modify.");
        return;
    }
    hooks.line(u"Disk 0 has more than 5 partition");

    d.entry = d.drive->GetEntry(4);
    GUID type;
    std::memcpy(&type, &d.entry->info.Gpt.PartitionType, sizeof type);
    const std::u16string guidText = hooks.guidText(type);
    const double sizeGB = static_cast<double>(d.entry->sizeMB) / 1024.0;

    hooks.line(platform::FormatBounded(
        kLineChars, u"Index = %d, \nLabelName = %s, \nSize = %0.2f GB, \nPartition GUID = %s",
        {d.entry->index, std::u16string_view(d.entry->label), sizeGB, std::u16string_view(guidText)}));
    hooks.line(
        platform::FormatBounded(kLineChars, u"DeviceGUID = %s,\nHiddenGUID = %s",
                                {std::u16string_view(guidText), std::u16string_view(kRecoveryGuidText)}));

    const bool recovery = platform::EqualsIgnoringAsciiCase(guidText, kRecoveryGuidText);
    const bool large = sizeGB >= 50.0;
    Step(d, "recoveryType", "the fifth row is a recovery partition", recovery).facts = {
        {"row", std::int64_t(d.entry->index)},
        {"partition number", std::int64_t(d.entry->partitionNumber)},
        {"type", platform::ToUtf8(guidText)},
        {"label", platform::ToUtf8(d.entry->label)}};
    Step(d, "atLeast50GB", "at least 50 GB", large).facts = {{"size MiB", std::int64_t(d.entry->sizeMB)},
                                                             {"size GB", Gb(sizeGB)}};
    if (!recovery || !large) {
        Decline(hooks, d, u"Partition 5 is not hidden or size correct.");
        return;
    }
    hooks.line(u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.");

    // The script changes diskpart's partition 5 of disk 0, whatever the check looked at: go on only
    // when the examined row is that very partition.
    const bool target = d.drive->DiskNumber() == 0 && d.entry->partitionNumber == 5;
    Step(d, "partition5OfDisk0", "it is partition 5 of disk 0", target).facts = {
        {"disk number", std::int64_t(d.drive->DiskNumber())},
        {"partition number", std::int64_t(d.entry->partitionNumber)}};
    if (!target) {
        Decline(
            hooks, d,
            platform::FormatBounded(kLineChars,
                                    u"Not changed: the examined row is partition %u of disk %d, the script "
                                    u"would change partition 5 of disk 0.",
                                    {d.entry->partitionNumber, d.drive->DiskNumber()}));
        return;
    }
    // diskpart retypes the partition before it shrinks it; a shrink that cannot succeed would leave
    // the recovery partition retyped as a data partition.
    const bool larger = d.entry->sizeMB > kShrinkMB;
    Step(d, "largerThanShrink", "larger than the shrink", larger).facts = {
        {"size MiB", std::int64_t(d.entry->sizeMB)}, {"shrink MiB", std::int64_t(kShrinkMB)}};
    if (!larger) {
        const std::u16string size = platform::FromUtf8(std::to_string(d.entry->sizeMB));
        Decline(hooks, d,
                platform::FormatBounded(kLineChars,
                                        u"Not changed: partition 5 has %s MB, it cannot give 465920 MB.",
                                        {std::u16string_view(size)}));
        return;
    }
    // Drives replayed from a capture belong to another machine: diskpart would act on this one's.
    if (hooks.actsOnThisMachine) {
        const bool replayed = platform::Disk().AnswersFromCapture();
        Step(d, "thisMachinesDrives", "the drives are this machine's", !replayed).facts = {
            {"replayed from a capture", replayed ? "yes" : "no"}};
        if (replayed) {
            Decline(hooks, d, u"Not changed: the drives are replayed from a capture, diskpart is not run.");
            return;
        }
    }

    // diskpart shrinks NTFS volumes and volumes it finds no file system on; on anything else its
    // shrink cuts off the end of the partition, whatever is there. Only a whole NTFS volume that
    // fits its partition goes on. Then the volume's own bitmap tells whether its data fits what the
    // partition keeps: a shrink that cannot succeed would still retype partition 5 first.
    const std::int64_t offset = d.entry->info.StartingOffset.QuadPart;
    const std::int64_t length = d.entry->info.PartitionLength.QuadPart;
    {
        DriveSectors sectors(0);
        d.volume = ExamineVolumeAt(sectors, offset, length);
        if (d.volume.kind == VolumeKind::kNtfs) {
            d.usage = ReadNtfsUsageAt(sectors, offset, length);
            d.room = RoomAfterShrink(d.usage, static_cast<std::uint64_t>(length),
                                     static_cast<std::uint64_t>(platform::MiB(kShrinkMB)));
            // What the drive itself holds, for the re-check after the question.
            d.snapshot = ReadDiskSnapshot(sectors, offset);
        }
    }
    const bool ntfs = d.volume.kind == VolumeKind::kNtfs;
    Step(d, "wholeNtfsVolume", "partition 5 holds a whole NTFS volume", ntfs).facts = {
        {"holds", platform::ToUtf8(Describe(d.volume))}};
    if (!ntfs) {
        Decline(hooks, d,
                platform::FormatBounded(kLineChars,
                                        u"Not changed: partition 5 holds %s, the reset needs an NTFS volume.",
                                        {std::u16string_view(Describe(d.volume))}));
        return;
    }

    // A volume whose use cannot be read goes on: diskpart's shrink then decides, as it always did.
    const bool known = d.usage.Ok();
    const bool fits = !known || d.room.fits;
    CheckStep& room = Step(d, "roomForShrink", "its data fits what it keeps after the shrink", fits);
    if (!known) {
        room.facts = {{"space in use", "not known: " + d.usage.Message()}};
    } else {
        const std::uint64_t cluster = d.usage->clusterBytes;
        room.facts = {{"cluster bytes", std::int64_t(cluster)},
                      {"clusters", static_cast<std::int64_t>(d.usage->totalClusters)},
                      {"clusters in use", static_cast<std::int64_t>(d.usage->usedClusters)},
                      {"bytes in use", static_cast<std::int64_t>(d.usage->usedClusters * cluster)},
                      d.usage->highestUsed
                          ? Fact("highest cluster in use", static_cast<std::int64_t>(*d.usage->highestUsed))
                          : Fact("highest cluster in use", std::string("none")),
                      {"clusters kept", static_cast<std::int64_t>(d.room.keptClusters)},
                      {"data to move", d.room.mustMove ? "yes" : "no"}};
    }
    if (!fits) {
        const std::u16string used = platform::FromUtf8(
            std::to_string(d.usage->usedClusters * d.usage->clusterBytes / platform::kBytesPerMiB));
        const std::u16string kept = platform::FromUtf8(
            std::to_string(d.room.keptClusters * d.usage->clusterBytes / platform::kBytesPerMiB));
        Decline(
            hooks, d,
            platform::FormatBounded(kLineChars,
                                    u"Not changed: partition 5 holds %s MiB of data, more than the %s MiB it "
                                    u"keeps after giving 465920 MiB.",
                                    {std::u16string_view(used), std::u16string_view(kept)}));
        return;
    }
    // The inventory is the system's view of the table; the script acts on what the drive holds. A
    // table that does not read is the next step's to report.
    if (d.snapshot.table == TableRead::kOk) {
        GUID type;
        std::memcpy(&type, &d.entry->info.Gpt.PartitionType, sizeof type);
        const bool same = TableHolds(d.snapshot, offset, length, d.entry->partitionNumber, type,
                                     d.entry->info.Gpt.Attributes);
        Step(d, "tableAgrees", "the drive's own table holds partition 5 as listed", same);
        if (!same) {
            Decline(hooks, d,
                    u"Not changed: disk 0's table on the drive does not hold partition 5 as the system lists "
                    u"it.");
            return;
        }
    }
    d.ready = true;

    // What the tool will read again after Yes: a table that does not back up stops it there.
    const bool backs = d.snapshot.table == TableRead::kOk;
    CheckStep& backup = Step(d, "tableBacksUp", "disk 0's table reads in full and verifies", backs);
    backup.facts = {{"sector bytes", std::int64_t(d.snapshot.sectorSize)}};
    if (!backs) {
        if (!d.snapshot.problems.empty()) {
            backup.facts.push_back({"problems", format::gpt::ProblemNames(d.snapshot.problems)});
        }
        d.notRun = NotRunLine(d.snapshot);
    }
}

} // namespace app
