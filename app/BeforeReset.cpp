#include "app/BeforeReset.h"

#include "app/DriveSectors.h"
#include "app/PendingReset.h"
#include "app/RunLog.h"
#include "per/GptTypes.h"
#include "platform/text.h"
#include "platform/tool_api.h"

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;

} // namespace

DriveHold::DriveHold(const char* drivePath) {
    auto& tool = platform::Tool();
    handle_ = tool.HoldDrive(drivePath);
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) {
        handle_ = INVALID_HANDLE_VALUE;
        error_ = tool.GetLastError();
    }
}

DriveHold::~DriveHold() {
    if (Held()) {
        platform::Tool().CloseHandle(handle_);
    }
}

void RollBackInterruptedChange(const DriveHold* hold) {
    const std::vector<std::u16string> lines = platform::Tool().RollBackInterruptedDiskpart(
        kDiskZeroPath, hold != nullptr ? hold->Handle() : nullptr);
    if (!lines.empty()) {
        RunLog::BeginActive();
    }
    for (const std::u16string& line : lines) {
        DebugLine(line);
    }
}

bool ReadyForDiskpart(const DiskSeen& before, const DriveHold& hold) {
    if (!hold.Held()) {
        if (hold.Error() == ERROR_LOCK_VIOLATION) {
            DebugLine(u"Not run: disk 0 is held by another program that changes disks.");
        } else {
            DebugLine(platform::FormatBounded(kLineChars, u"Not run: disk 0 cannot be held (error %u).",
                                              {static_cast<std::uint32_t>(hold.Error())}));
        }
        return false;
    }
    DiskSnapshot now;
    {
        DriveSectors drive(0);
        now = ReadDiskSnapshot(drive, before.target.offset);
    }
    if (!now.table) {
        DebugLine(NotRunLine(now.table.Reason()));
        return false;
    }
    // The check approved this table only where it holds partition 5 as the system lists it; the same
    // table holds it still.
    const std::u16string change = DescribeChange(before.snapshot, now);
    if (!change.empty()) {
        DebugLine(platform::FormatBounded(kLineChars, u"Not run: disk 0 changed since the check: %s.",
                                          {std::u16string_view(change)}));
        return false;
    }
    DebugLine(u"Disk 0 is held, and its table and partition 5's boot sector are as the check saw them.");
    std::u16string backup;
    // What diskpart is about to change goes on record first, so that a start after a reset cut off
    // midway can put partition 5 back.
    return SaveTableBackup(*now.table, &backup) && WriteResetRecord(before, backup);
}

} // namespace app
