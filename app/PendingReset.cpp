#include "app/PendingReset.h"

#include "app/BeforeReset.h"
#include "app/DiskpartScript.h"
#include "app/NewFile.h"
#include "app/ResetRecord.h"
#include "app/RunLog.h"
#include "app/WindowsPath.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/disk_api.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace app {
namespace {

constexpr std::size_t kLineChars = 520;

// The record's path in the Windows directory; empty when that is unknown or the path does not fit.
// create: the Windows directory is made when missing (only a writer needs it).
std::u16string RecordPath(BOOL create) {
    char16_t path[kPathChars] = {};
    if (!InWindowsDirectory(kRecordFileName, create, path)) {
        return {};
    }
    return std::u16string(path, platform::BoundedLength(path, kPathChars));
}

std::u16string FileNameOf(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string Hex64(std::uint64_t v) {
    char text[20] = {};
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return platform::FromUtf8(text);
}

std::u16string Line(std::u16string_view format, std::initializer_list<platform::FormatArg> args) {
    return platform::FormatBounded(kLineChars, format, args);
}

// The record's bytes, at most one more than the largest record (so that a larger file shows).
bool ReadRecordFile(const std::u16string& path, std::vector<std::uint8_t>& bytes, DWORD* error) {
    return ReadSmallFile(path.c_str(), kRecordMostBytes, bytes, error);
}

enum class Found { kHeal, kBack, kOther };

// What Examine found: for kOther, why; the partitions' offsets for the put-back.
struct Examined {
    Found found = Found::kOther;
    std::u16string reason;
    std::vector<std::int64_t> offsets;
};

// Disk 0's partition 5 as the system lists it, against the record.
Examined Examine(const ResetRecord& r) {
    Examined e;
    const auto other = [&e](std::u16string why) {
        e.found = Found::kOther;
        e.reason = std::move(why);
        return e;
    };
    PER::DriveManager* manager = PER::DriveManager::Instance();
    manager->Refresh();
    PER::DriveData* drive = manager->GetDriveData(0);
    if (drive == nullptr || drive->DiskNumber() != 0) {
        return other(u"disk 0 is not listed");
    }
    const PartitionEntry* fifth = nullptr;
    const std::int32_t rows = drive->GetEntryCount();
    for (std::int32_t i = 0; i < rows; ++i) {
        const PartitionEntry* row = drive->GetEntry(static_cast<std::uint32_t>(i));
        if (row == nullptr || row->kind == Unused) {
            continue;
        }
        e.offsets.push_back(row->info.StartingOffset.QuadPart);
        if (row->partitionNumber == 5 && fifth == nullptr) {
            fifth = row;
        }
    }
    if (fifth == nullptr) {
        return other(u"it has no partition 5");
    }
    const PARTITION_INFORMATION_EX& info = fifth->info;
    if (info.PartitionStyle != PARTITION_STYLE_GPT) {
        return other(u"partition 5 is not a GPT partition");
    }
    GUID id;
    GUID type;
    std::memcpy(&id, &info.Gpt.PartitionId, sizeof id);
    std::memcpy(&type, &info.Gpt.PartitionType, sizeof type);
    if (info.StartingOffset.QuadPart != r.offset) {
        return other(u"partition 5 starts elsewhere");
    }
    if (info.PartitionLength.QuadPart != r.length) {
        return other(u"partition 5 has another size");
    }
    if (!platform::SameGuid(id, r.id)) {
        return other(u"partition 5 has another unique GUID");
    }
    if (platform::SameGuid(type, r.type) && info.Gpt.Attributes == r.attributes) {
        e.found = Found::kBack;
        return e;
    }
    if (platform::SameGuid(type, PER::kBasicDataGuid) && info.Gpt.Attributes == kRetypedAttributes) {
        e.found = Found::kHeal;
        return e;
    }
    return other(u"partition 5 has type " + platform::FromUtf8(platform::GuidToText(type)) +
                 u" and attributes 0x" + Hex64(info.Gpt.Attributes) +
                 u", neither the reset's retype nor what the record has");
}

} // namespace

bool WriteResetRecord(const DiskSeen& before, std::u16string_view backupPath) {
    const std::u16string path = RecordPath(TRUE);
    if (path.empty()) {
        DebugLine(u"Not run: the Windows directory is unknown, so the reset cannot be recorded.");
        return false;
    }
    ResetRecord record;
    record.disk = 0;
    record.offset = before.target.offset;
    record.length = before.target.length;
    record.id = before.target.id;
    record.type = before.target.type;
    record.attributes = before.target.attributes;
    record.backupName = FileNameOf(backupPath);
    const std::vector<std::uint8_t> bytes = EncodeResetRecord(record);
    if (bytes.empty()) {
        DebugLine(Line(
            u"Not run: partition 5 or the backup's name cannot be written in a record of the reset (%s).",
            {std::u16string_view(record.backupName)}));
        return false;
    }
    // A new file or none: a record left by an earlier run is never replaced, and no link followed.
    // A record that may not outlast a power loss is no record: its name is made durable too.
    std::uint32_t error = 0;
    switch (WriteNewFile(path.c_str(), bytes, true, &error)) {
    case NewFile::kWritten:
        break;
    case NewFile::kNotCreated:
        DebugLine(Line(u"Not run: the record of the reset %s cannot be created (error %u).",
                       {std::u16string_view(path), error}));
        return false;
    case NewFile::kNotWritten:
        DebugLine(Line(u"Not run: the record of the reset %s cannot be written and flushed in full.",
                       {std::u16string_view(path)}));
        return false;
    }
    DebugLine(
        Line(u"Reset recorded in %s, so that a start after an interrupted reset can put partition 5 back.",
             {std::u16string_view(path)}));
    return true;
}

void RemoveResetRecord() {
    auto& tool = platform::Tool();
    const std::u16string path = RecordPath(FALSE);
    if (path.empty() || tool.DeleteFileW(path.c_str())) {
        return;
    }
    const std::uint32_t error = tool.GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        DebugLine(Line(
            u"The record of the reset %s cannot be removed (error %u); the next start looks at it again.",
            {std::u16string_view(path), error}));
    }
}

void HealInterruptedReset() {
    auto& tool = platform::Tool();
    const std::u16string path = RecordPath(FALSE);
    if (path.empty()) {
        return;
    }
    const std::u16string_view name(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!tool.GetFileAttributesExW(path.c_str(), &data)) {
        const std::uint32_t error = tool.GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            DebugLine(
                Line(u"Not put back: the record of a reset %s cannot be looked at (error %u); it is kept.",
                     {name, error}));
        }
        return;
    }
    // Drives replayed from a capture are another machine's: what they list says nothing of this
    // machine's disk 0, which a put-back would change.
    if (platform::Disk().AnswersFromCapture()) {
        DebugLine(
            Line(u"Not put back: the drives are replayed from a capture, so the record %s is not judged on "
                 u"them; it is kept.",
                 {name}));
        return;
    }
    // A reset was under way when the tool last ran: its diskpart may have ended just before this start.
    DiskpartPacing::MayHaveJustEnded();
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        DebugLine(
            Line(u"Not put back: %s is not a plain file, so it is not read as the record of a reset; it is "
                 u"kept.",
                 {name}));
        return;
    }
    std::vector<std::uint8_t> bytes;
    DWORD error = 0;
    if (!ReadRecordFile(path, bytes, &error)) {
        DebugLine(Line(u"Not put back: the record of a reset %s cannot be read (error %u); it is kept.",
                       {name, static_cast<std::uint32_t>(error)}));
        return;
    }
    ResetRecord record;
    const RecordProblem problem = DecodeResetRecord(bytes.data(), bytes.size(), record);
    if (problem != RecordProblem::kNone) {
        DebugLine(Line(u"Not put back: %s does not read as the record of a reset (%s); it is kept.",
                       {name, std::u16string_view(DescribeRecordProblem(problem))}));
        return;
    }
    if (record.disk != 0) {
        DebugLine(
            Line(u"Not put back: the record %s is of disk %u, and the reset changes disk 0 only; it is kept.",
                 {name, record.disk}));
        return;
    }

    DriveHold hold(kDiskZeroPath);
    if (!hold.Held()) {
        if (hold.Error() == ERROR_LOCK_VIOLATION) {
            DebugLine(
                Line(u"Not put back: disk 0 is held by another program that changes disks; the record %s is "
                     u"kept.",
                     {name}));
        } else {
            DebugLine(Line(u"Not put back: disk 0 cannot be held (error %u); the record %s is kept.",
                           {static_cast<std::uint32_t>(hold.Error()), name}));
        }
        return;
    }
    const Examined examined = Examine(record);
    switch (examined.found) {
    case Found::kBack:
        DebugLine(
            Line(u"Partition 5 is a recovery partition with the attributes 0x%s it had before the reset that "
                 u"%s records: the record is removed.",
                 {std::u16string_view(Hex64(record.attributes)), name}));
        RemoveResetRecord();
        return;
    case Found::kOther:
        DebugLine(
            Line(u"Not put back: disk 0 is not as the record %s has it (%s); the record is kept, and the "
                 u"table as it was before the reset is in %s.",
                 {name, std::u16string_view(examined.reason), std::u16string_view(record.backupName)}));
        return;
    case Found::kHeal:
        break;
    }
    // This run changes the disk: it goes on record, whatever the answer to the question later.
    RunLog::BeginActive();
    DebugLine(
        Line(u"Partition 5 is a basic data partition with attributes 0x8000000000000000, as an interrupted "
             u"reset left it, where the record %s has it: it is put back.",
             {name}));
    DiskSeen seen;
    seen.target.found = true;
    seen.target.offset = record.offset;
    seen.target.length = record.length;
    seen.target.number = 5;
    seen.target.type = record.type;
    seen.target.attributes = record.attributes;
    seen.target.id = record.id;
    seen.partitionOffsets = examined.offsets;
    if (PutBackPartitionFive(seen, record.attributes, &hold)) {
        RemoveResetRecord();
    } else {
        DebugLine(Line(u"The record %s is kept for the next start.", {name}));
    }
}

} // namespace app
