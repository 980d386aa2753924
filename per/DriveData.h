// The partition list of one physical drive: owns its rows, lends the drive handle from its
// DriveDevice, and answers what does not depend on the partition style.
#pragma once

#include "per/PartitionEntry.h"
#include "platform/win_types.h"

#include <cstdint>
#include <deque>
#include <string>

namespace PER {

class DriveData {
  public:
    DriveData();
    DriveData(std::int32_t diskNumber, HANDLE deviceHandle);
    virtual ~DriveData();
    DriveData(const DriveData&) = delete;
    DriveData& operator=(const DriveData&) = delete;

    // Appends ":\" to row.driveLetter in place and asks that root for its volume; on success
    // fileSystem gets the file-system name and label the volume name ("NONAME" when empty).
    virtual bool GetVolumeInfo(PartitionEntry& row, std::u16string& fileSystem, std::u16string& label);
    virtual bool ReadLayout() = 0;
    virtual std::u16string GetDiskId() = 0;
    virtual std::int32_t GetStyle() = 0;
    // Resolves \Device\Harddisk<disk>\Partition<n> and finds the drive root whose DOS device is the
    // same target. letter is 0 unless a root matched.
    virtual bool GetDriveLetter(std::uint32_t partitionNumber, char16_t& letter);

    // Device type code 0..7: GetDriveTypeW's answer, with 7 for a fixed disk on the USB bus.
    std::int32_t GetDeviceType();
    // Disk size in bytes; 0 when the drive does not answer. Asks the drive on every call.
    std::int64_t GetDiskSize();
    std::int32_t GetEntryCount() const;
    // The row at position, borrowed; null for a position at or beyond the row count.
    PartitionEntry* GetEntry(std::uint32_t position) const;

    // Non-virtual doors to the virtual calls: the reset check asks for the style through the first,
    // the GPT and MBR constructors read the layout through the second.
    std::int32_t QueryStyle() { return GetStyle(); }
    bool LoadLayout() { return ReadLayout(); }

    std::int32_t DiskNumber() const { return diskNumber; }

  protected:
    // Deletes every row and empties the list.
    void DeleteRows();
    // Takes ownership of row, sets its index to its position and appends it.
    void AppendRow(PartitionEntry* row);

    std::deque<PartitionEntry*> rows;
    HANDLE deviceHandle = nullptr;
    std::int32_t diskNumber = 0;
};

// Resolves an NT symbolic link through ntdll, writing the zero-terminated target into target,
// which must hold capacityBytes / 2 + 1 characters. The ntdll module is loaded once per backend:
// once per process on Windows, again whenever a test or fuzzer has installed another backend.
bool QuerySymbolicLinkTarget(const char16_t* linkName, char16_t* target, std::uint16_t capacityBytes);

} // namespace PER
