// The disk queries answered from the drives of a Linux machine: block devices and disk image files,
// numbered as DrivePaths lists them. Partition tables are read with libblkid and handed out in the
// shape Windows gives them; drive letters, NT device links and volumes are made up as Windows' mount
// manager would assign them, so the inventory sees what it would see on Windows. Nothing is ever
// written: every drive is opened read-only, whatever access the caller asks for.
#pragma once

#include "platform/disk_api.h"
#include "platform/volume_root.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::posix {

class PosixDisk final : public DiskApi {
  public:
    // Drives as DrivePaths() lists them, looked up afresh for every new view of the machine.
    PosixDisk();
    // A fixed list of drive paths: index = disk number, empty string = absent.
    explicit PosixDisk(std::vector<std::string> drivePaths);
    ~PosixDisk() override;
    PosixDisk(const PosixDisk&) = delete;
    PosixDisk& operator=(const PosixDisk&) = delete;

    // platform::DiskApi
    HANDLE CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                         void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) override;
    DWORD GetLastError() override { return lastError_; }
    UINT GetDriveTypeW(const char16_t* rootPath) override;
    DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) override;
    DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) override;
    BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                               DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                               char16_t* fileSystemName, DWORD fileSystemNameSize) override;
    HMODULE LoadLibraryW(const char16_t* fileName) override;
    FARPROC GetProcAddress(HMODULE module, const char* procName) override;

    // The file behind a disk number in the current view; empty when the number is absent.
    std::string PathOf(std::int32_t disk);
    // Why a disk number that has a path could not be opened, for a user to read (for instance
    // "No such file or directory"); empty when it opens or has no path.
    std::string OpenFailure(std::int32_t disk);
    // How many disk numbers the current view has, absent ones included.
    std::int32_t DiskCount();

    // The ntdll entry points that GetProcAddress hands out act on the installed PosixDisk.
    NTSTATUS OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
    NTSTATUS QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength);
    NTSTATUS CloseLink(HANDLE link);

    struct Entry;
    struct Volume;
    struct Disk;
    struct View;

  private:
    // The machine as this backend sees it: taken when first needed and again whenever a drive is
    // opened while no drive handle is open, so a new walk over the drives sees their present state
    // while one walk sees one consistent machine.
    View& CurrentView() { return view_ ? *view_ : NewView(); }
    View& NewView();
    // Disk `disk` of the current view, read on first use; null when the number is out of range.
    Disk* DiskAt(std::int32_t disk);
    // Reads every disk, probes the file systems that decide a letter and hands out volume numbers
    // and letters, once per view.
    void AssignVolumes();
    // The volume that has a letter (any case); null when no partition has it.
    const Volume* VolumeOfLetter(char16_t letter);
    // The file system on partition `partition.partition` of disk `partition.disk`, whatever its type
    // or letter; ERROR_SUCCESS, or the error its volume root answers with.
    DWORD ProbePartition(const PartitionRef& partition, Volume& volume);
    BOOL Fail(DWORD error);
    HANDLE NewHandle();

    bool fixedList_ = false;
    std::vector<std::string> fixedPaths_;
    std::unique_ptr<View> view_;
    std::map<HANDLE, std::int32_t> driveHandles_; // handle -> disk number
    // What an open NT link points at: \Device\HarddiskVolume<volume>, or for volume 0 the whole
    // disk, \Device\Harddisk<disk>\DR<disk>. Links are opened, read and closed one at a time, so
    // a short list beats a map.
    struct LinkTarget {
        std::int32_t disk = 0;
        std::uint32_t volume = 0;
    };
    std::vector<std::pair<HANDLE, LinkTarget>> linkHandles_;
    DWORD lastError_ = ERROR_SUCCESS;
    std::uintptr_t nextHandle_ = 0x2000;
};

} // namespace platform::posix
