// The reset tool's decision on this machine's drives: whether its fifth row is the recovery
// partition the script can safely shrink, with every fact it looked at. The tool calls it before
// its question, and drumlin-check calls it to report what the tool would do: one decision, so the
// two can never disagree.
#pragma once

#include "app/BootSector.h"
#include "app/CheckFacts.h"
#include "app/NtfsUsage.h"
#include "app/TableBackup.h"
#include "per/DriveData.h"
#include "per/PartitionEntry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace app {

// Type GUID of the Windows recovery partition, as the check compares and logs it.
inline constexpr char16_t kRecoveryGuidText[] = u"de94bba4-06d1-4d40-a16a-bfd50179d6ac";
// What the reset script takes from the partition, in MB.
inline constexpr std::int64_t kShrinkMB = 465920;

// One step of the decision, with the facts it looked at.
struct CheckStep {
    std::string id;   // for programs: "fiveRows", "recoveryType", ...
    std::string name; // for people
    bool passed = false;
    std::vector<Fact> facts;
    // The line the tool declines with at this step; empty when it passed, or when the tool does not
    // decline there (the table's backup, which only keeps diskpart from running after Yes).
    std::u16string declined;
};

struct ResetDecision {
    // The tool would ask its question.
    bool ready = false;
    // The steps taken, in order; when not ready, the last one failed.
    std::vector<CheckStep> steps;
    // The line the tool wrote when it declined; empty when ready.
    std::u16string declined;
    // When ready: the line the tool would write after Yes because disk 0's table does not read in
    // full or verify, and diskpart would not run; empty when the table backs up.
    std::u16string notRun;

    // What the check looked at, borrowed from the drive manager: valid until its next Refresh.
    PER::DriveData* drive = nullptr;
    PartitionEntry* entry = nullptr;
    // Partition 5's first sector, its volume's use, and disk 0's table as read for the re-check.
    base::Result<VolumeFound> volume{base::Fail("partition 5's first sector was not read")};
    NtfsUsage usage{format::ntfs::Refused{}};
    ShrinkRoom room;
    NtfsState state{format::ntfs::Refused{}}; // its dirty flag and bad clusters
    DiskSnapshot snapshot;
};

struct DecisionHooks {
    // The tool's debug lines, in their order.
    std::function<void(const std::u16string&)> line;
    // The type GUID as 36 characters; the tool's conversion throws its HRESULT when it fails.
    std::function<std::u16string(const GUID&)> guidText;
    // Whoever acts on this machine's disks: drives replayed from a capture then stop the decision,
    // since they are another machine's. A report on a capture evaluates the captured machine.
    bool actsOnThisMachine = true;
};

// Makes the decision on the first listed drive (the drive manager is refreshed first), writing the
// tool's debug lines through hooks.line, filling `decision` as it goes, so that what was reached is
// there even when hooks.guidText throws (the exception goes on to the caller).
void DecideReset(const DecisionHooks& hooks, ResetDecision& decision);

} // namespace app
