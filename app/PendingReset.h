// The record of a reset under way, as a file beside the table backups in the Windows directory, and
// what the next start does with one it finds. Windows' diskpart undoes nothing: a reset cut off
// between its retype (lines 3 and 4 of the script) and its return to the recovery type (line 11), or
// a put-back cut off, leaves partition 5 a basic data partition, which the check then declines for
// ever. The record says what partition 5 was, so that the next start puts it back.
#pragma once

#include "app/AfterReset.h"

#include <string_view>

namespace app {

// The record's name in the Windows directory (ResetRecord.h gives its format).
inline constexpr char16_t kRecordFileName[] = u"VkDrumlin-disk0.pending";

// Before diskpart runs, right after the table backup at backupPath was saved: writes the record
// of partition 5 as the check saw it (its place, unique GUID, type and attributes) and the backup's
// name, created anew only (never replacing a file, never through a link), hidden and system,
// written, flushed and its name made durable. Writes one line either way; true only when all of it
// is done, and diskpart may run.
bool WriteResetRecord(const DiskSeen& before, std::u16string_view backupPath);

// Removes the record once its reason is gone: partition 5 is found a recovery partition with its
// attributes. No line, unless it cannot be removed.
void RemoveResetRecord();

// At start, before the check: a record found is examined against disk 0 as the system lists it.
// Partition 5 at the recorded place, of the recorded size and with the recorded unique GUID, but with
// the basic data type and the attributes 0x8000000000000000 that the script's lines 3 and 4 give it:
// it is put back with the put-back script (the record's type and attributes) and the run goes on
// record, whatever the question's answer later. Already back (the recorded type and attributes): the
// record is removed. Anything else, and a record that does not read as one: nothing is done and the
// record is kept, with one line saying why. No record: nothing at all. Drives replayed from a
// capture are never judged against the record: the record is kept, with one line.
void HealInterruptedReset();

} // namespace app
