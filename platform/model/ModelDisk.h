// The Windows disk protocol, written once: every DiskApi query answered from a machine model, with
// Windows' layouts (geometry, drive layout, storage descriptor, multi-strings, UNICODE_STRING link
// targets), buffer rules and failure conventions. A backend supplies the model through the hooks
// below and may wrap any call (the fake records and injects failures; the Linux backend takes a new
// view of the machine when a walk over the drives begins).
#pragma once

#include "platform/disk_api.h"
#include "platform/model/DriveModel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::model {

class ModelDisk : public DiskApi {
  public:
    ModelDisk();
    ~ModelDisk() override;
    ModelDisk(const ModelDisk&) = delete;
    ModelDisk& operator=(const ModelDisk&) = delete;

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
    // Whole sectors at sector boundaries from FILE_BEGIN, as a physical drive is read on Windows.
    BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                          DWORD moveMethod) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) override;

    // Whether handle is a drive or link handle that this backend handed out.
    bool OwnsHandle(HANDLE handle) const { return DriveOfHandle(handle) >= 0 || IsOpenLink(handle); }

    // What the ntdll entry points that GetProcAddress hands out do, on the installed backend.
    virtual NTSTATUS OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
    virtual NTSTATUS QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength);
    virtual NTSTATUS CloseLink(HANDLE link);

  protected:
    // ERROR_UNRECOGNIZED_VOLUME: a volume root whose partition holds no file system Windows knows.
    static constexpr DWORD kErrorUnrecognizedVolume = 1005;

    // Handles are handed out from base on, so that a backend living beside real handles (a test shim
    // inside a Windows program) hands out none that the system might also hand out.
    explicit ModelDisk(std::uintptr_t handleBase) : nextHandle_(handleBase) {}

    // The machine. Called on every query: a backend whose machine can change between calls (the
    // fake's tests change it) answers from its present state.
    virtual const DriveModel* DriveAt(std::int32_t number) = 0;
    virtual std::span<const Root> Roots() = 0;
    // The volume behind a drive letter, given in upper case.
    virtual const Volume* VolumeAt(char16_t letter) = 0;
    // What a partition's own volume root (\\?\GLOBALROOT\Device\HarddiskN\PartitionM\) answers, letter
    // or not: its volume, or null with the error the root gives.
    virtual const Volume* PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) {
        (void)disk, (void)partition;
        error = kErrorUnrecognizedVolume;
        return nullptr;
    }
    // The target of an NT link that is not a partition of a modelled drive; false when there is none.
    virtual bool ExtraLink(std::u16string_view name, bool ignoreCase, std::u16string& target) {
        (void)name, (void)ignoreCase, (void)target;
        return false;
    }

    BOOL Fail(DWORD error) {
        lastError_ = error;
        return FALSE;
    }
    // The disk number behind an open drive handle; -1 when it is none.
    std::int32_t DriveOfHandle(HANDLE handle) const;
    // Where the next read on an open drive handle begins; 0 for any other handle.
    std::int64_t PositionOf(HANDLE handle) const;
    bool IsOpenLink(HANDLE handle) const;
    // Bytes [offset, offset + size) of drive `disk` (inside the drive) into out: how many were read, or
    // nothing with the error. By default the model's known sectors, zeros elsewhere.
    virtual std::optional<DWORD> ReadDrive(std::int32_t disk, const DriveModel& drive, std::int64_t offset,
                                           std::uint8_t* out, DWORD size, DWORD& error);
    std::size_t OpenHandleCount() const { return driveHandles_.size() + linkHandles_.size(); }

  private:
    // Whether partition `partition` of drive `disk` is one that Windows never mounts (LetterRules),
    // as its modelled layout entry says; a drive whose entries are not modelled (a replayed capture,
    // which serves Windows' own answers) has none.
    bool IsNeverMounted(std::int32_t disk, std::uint32_t partition);
    HANDLE NewHandle();
    BOOL Answer(const void* answer, DWORD answerBytes, void* outBuffer, DWORD outBufferSize,
                DWORD* bytesReturned);

    DWORD lastError_ = ERROR_SUCCESS;
    std::uintptr_t nextHandle_ = 0x1000;
    // Open handles are few at a time (one per drive, one link at a time): short lists beat maps.
    struct DriveHandle {
        HANDLE handle;
        std::int32_t disk;
        std::int64_t position; // of the next read
    };
    std::vector<DriveHandle> driveHandles_;
    std::vector<std::pair<HANDLE, std::u16string>> linkHandles_;
};

} // namespace platform::model
