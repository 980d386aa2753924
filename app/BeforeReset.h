// What the tool does between Yes and diskpart. The question may have waited for hours, and
// another program may have changed disk 0 meanwhile: the tool holds the drive, reads its table and
// partition 5's boot sector afresh, goes on only when they are what the check saw, and saves the
// table backup from that very read.
#pragma once

#include "app/AfterReset.h"
#include "platform/win_types.h"

namespace app {

// A physical drive held against every other run of our tools for the life of the object (see
// ToolApi::HoldDrive): from the re-check to the check after diskpart and any put-back.
class DriveHold {
  public:
    explicit DriveHold(const char* drivePath);
    ~DriveHold();
    DriveHold(const DriveHold&) = delete;
    DriveHold& operator=(const DriveHold&) = delete;

    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return Held() ? handle_ : nullptr; }
    // Why the drive is not held: ERROR_LOCK_VIOLATION while another process holds it.
    DWORD Error() const { return error_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = ERROR_SUCCESS;
};

// The drive the reset script changes, as the tool opens and holds it.
inline constexpr char kDiskZeroPath[] = "\\\\.\\PhysicalDrive0";

// Rolls back what an interrupted run of our diskpart left on disk 0 (ToolApi::
// RollBackInterruptedDiskpart), under the tool's hold when it has one, and writes a line for each
// journal found. A roll back changes the disk, so the run goes on record from then on, whatever the
// answer.
void RollBackInterruptedChange(const DriveHold* hold);

// With disk 0 held: reads it afresh and compares it with what the check saw, then saves the table
// backup from this read and the record of the reset (PendingReset). Writes one line for each outcome
// ("Not run: ..." when diskpart must not run); true only when disk 0 is unchanged and the backup and
// the record are saved in full.
bool ReadyForDiskpart(const DiskSeen& before, const DriveHold& hold);

} // namespace app
