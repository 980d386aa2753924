#include "app/TableBackup.h"

#include "app/DriveSectors.h"
#include "app/RunLog.h"
#include "platform/gpt_bytes.h"
#include "platform/text.h"
#include "platform/tool_api.h"

#include <cstdio>

namespace app {
namespace {

namespace gpt = platform::gpt;

constexpr std::size_t kLineChars = 520;
constexpr std::size_t kPathChars = 260;
// The most entry array the tool reads: 4 MiB, far above the 16 KiB of a standard table.
constexpr std::uint64_t kMostEntryBytes = 4u << 20;

std::u16string Problem(TableRead read) {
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

// The backup's name in the Windows directory, for disk 0 and the time now.
bool BackupPath(char16_t (&path)[kPathChars]) {
    auto& tool = platform::Tool();
    if (!tool.SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE) || path[0] == 0) {
        return false;
    }
    tool.PathAddBackslashW(path);
    SYSTEMTIME t{};
    tool.GetSystemTime(&t);
    char name[96] = {};
    std::snprintf(name, sizeof name, "VkDrumlin-disk0-%04u%02u%02uT%02u%02u%02uZ.gpt", unsigned(t.wYear),
                  unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute),
                  unsigned(t.wSecond));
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
        entryBytes > kMostEntryBytes || primary.entryLba < 2 || primary.entryLba > last) {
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

    // sgdisk's backup: the protective MBR, both headers, then one copy of the entries.
    file.assign(start.begin(), start.begin() + 2 * ss);
    file.insert(file.end(), backupSector.begin(), backupSector.end());
    file.insert(file.end(), entries.begin(), entries.end());
    return TableRead::kOk;
}

bool SaveTableBackup() {
    std::vector<std::uint8_t> bytes;
    TableRead read;
    {
        DriveSectors drive(0);
        read = ReadTableForBackup(drive, bytes);
    }
    if (read != TableRead::kOk) {
        DebugLine(Problem(read));
        return false;
    }

    auto& tool = platform::Tool();
    char16_t path[kPathChars] = {};
    if (!BackupPath(path)) {
        DebugLine(u"Not run: the Windows directory is unknown, so the table cannot be backed up.");
        return false;
    }
    const std::u16string_view pathText(path, platform::BoundedLength(path, kPathChars));
    // A new file or none: never one that exists, never through a link.
    HANDLE file =
        tool.CreateFileW(path, GENERIC_WRITE, 0, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        const std::uint32_t error = tool.GetLastError();
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not run: the table backup %s cannot be created (error %u).", {pathText, error}));
        return false;
    }
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size());
    const bool whole =
        tool.WriteFile(file, bytes.data(), size, &written) && written == size && tool.FlushFileBuffers(file);
    tool.CloseHandle(file);
    if (!whole) {
        // A part of a table restores nothing: the file made here goes again.
        tool.DeleteFileW(path);
        DebugLine(platform::FormatBounded(
            kLineChars, u"Not run: the table backup %s cannot be written in full.", {pathText}));
        return false;
    }
    DebugLine(platform::FormatBounded(kLineChars, u"Table of disk 0 saved to %s (%u bytes).",
                                      {pathText, static_cast<std::uint32_t>(size)}));
    return true;
}

} // namespace app
