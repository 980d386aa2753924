// A capture: everything the disk inventory asks a machine about its drives and their volumes, as the
// machine answered, so that the machine's listing can be seen again anywhere (ReplayDisk). Stored as
// one JSON document (format "drumlin-capture", formatVersion 2) with the byte answers in hexadecimal. It
// holds partition tables, partition and volume names and labels, never file contents.
#pragma once

#include "base/Result.h"
#include "platform/disk_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::capture {

inline constexpr char kFormatName[] = "drumlin-capture";
// Version 2 is written; version 1, which gave its version as "version", is read too.
inline constexpr int kFormatVersion = 2;
inline constexpr int kOldestFormatVersion = 1;

// A query's answer: the bytes returned, or the error it failed with.
struct Answer {
    DWORD error = ERROR_SUCCESS;
    std::vector<std::uint8_t> bytes;
};

// What GetVolumeInformationW answered for a volume root.
struct CapturedVolume {
    DWORD error = ERROR_SUCCESS;
    std::u16string label;
    std::u16string fileSystem;
    DWORD serial = 0;
};

struct CapturedDrive {
    std::int32_t number = 0;
    std::string path; // how the user knows the drive
    DWORD openError = ERROR_SUCCESS;
    std::string openProblem; // why it did not open, for a user to read
    UINT driveType = DRIVE_UNKNOWN;
    Answer geometry;
    Answer layout;
    Answer storage;
    // Targets of \Device\HarddiskN\PartitionM by M; a link that did not resolve is absent.
    std::map<std::uint32_t, std::u16string> links;
    // What each partition's own volume root (\\?\GLOBALROOT\Device\HarddiskN\PartitionM\) answered.
    std::map<std::uint32_t, CapturedVolume> partitionVolumes;
    // Bytes of the drive by offset: the sectors that hold the partition table (both GPT copies, or
    // the MBR) and each partition's first sector, its boot sector. No file contents.
    std::map<std::int64_t, std::vector<std::uint8_t>> sectors;
};

struct CapturedRoot {
    char16_t letter = 0;
    std::optional<std::u16string> dosTarget; // none: QueryDosDeviceW failed
    bool volumeRead = false;                 // GetVolumeInformationW succeeded
    std::u16string label;
    std::u16string fileSystem;
    DWORD serial = 0;
};

struct Capture {
    std::vector<CapturedDrive> drives; // ascending numbers, absent numbers left out
    std::int32_t diskCount = 0;        // how many numbers were accounted for, absent ones included
    std::vector<CapturedRoot> roots;   // as GetLogicalDriveStringsW listed them
};

// Asks `disk` everything the inventory would: drives 0 to diskCount - 1 (read-only), their geometry,
// layout, storage descriptor, drive type and partition links, then the drive roots with their DOS
// devices and volumes. pathOf gives the user's name of a drive number; openFailure, for a drive that
// did not open, why (for a user to read), or nothing when the number names no drive, which is then
// left out.
Capture TakeCapture(DiskApi& disk, std::int32_t diskCount,
                    const std::function<std::string(std::int32_t)>& pathOf,
                    const std::function<std::optional<std::string>(std::int32_t)>& openFailure);

std::string ToJson(const Capture& capture);

// Writes text into a new file at path, readable by its owner alone where the system has owners. An
// existing file, or a link in its place, is never written through or replaced; the reason when it
// cannot be written in full (nothing is left then).
base::Result<> WriteNewFile(const std::string& path, const std::string& text);
// Reads a capture document. What is wrong with anything that is not one, for a user to read: not
// JSON, larger, deeper or holding more values than any capture, followed by anything but white
// space, another format or version, missing or mistyped fields, bad hexadecimal, answers whose counts
// disagree with their bytes, numbers or letters out of range or given twice, sector bytes that would
// lie at 2^63 or beyond.
base::Result<Capture> FromJson(std::string_view text);
// Reads the capture file at path: a regular file only (a FIFO, a directory or a device is refused
// before it is read), within the bounds of FromJson. The reason (for a user to read, after the
// file's name) when it is not a capture.
base::Result<Capture> LoadCapture(const std::string& path);

} // namespace platform::capture
