// The inventory's only door to the system: the Windows calls it makes, one virtual per call, with
// Windows' own arguments and failure conventions (FALSE plus GetLastError, INVALID_HANDLE_VALUE,
// bytes returned). Keeping the shape lets the inventory's buffer-growth and zero-fill logic run
// unchanged on every backend. Wide text is UTF-16 (char16_t) on every platform.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

namespace platform {

class DiskApi {
  public:
    DiskApi();
    virtual ~DiskApi() = default;
    DiskApi(const DiskApi&) = delete;
    DiskApi& operator=(const DiskApi&) = delete;

    // Tells backends apart for the life of the process, also one built where another one was, so
    // that what was loaded through one backend is never used through another.
    std::uint64_t Serial() const { return serial_; }

    // CreateFileA with no security attributes and no template.
    virtual HANDLE CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode,
                               DWORD creationDisposition, DWORD flagsAndAttributes) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    // Synchronous (no OVERLAPPED).
    virtual BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                                 void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) = 0;
    // The error of the last failed call made through this interface.
    virtual DWORD GetLastError() = 0;

    // Reading a drive's sectors through its handle, as a physical drive opened for reading is read
    // on Windows: a position and a length that are whole sectors. ReadFile without an OVERLAPPED
    // structure; *bytesRead may fall short of bytesToRead at the end of the drive.
    virtual BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                                  DWORD moveMethod) = 0;
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) = 0;

    virtual UINT GetDriveTypeW(const char16_t* rootPath) = 0;
    virtual DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) = 0;
    virtual DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) = 0;
    virtual BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                       DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                       char16_t* fileSystemName, DWORD fileSystemNameSize) = 0;

    // The native symbolic-link calls live in ntdll and are reached as on Windows: load the module, then
    // look up each entry point. Backends other than win32 hand out entry points of their own.
    virtual HMODULE LoadLibraryW(const char16_t* fileName) = 0;
    virtual FARPROC GetProcAddress(HMODULE module, const char* procName) = 0;

    // Whether the drives are those of a capture made on another machine: nothing done to them would
    // reach a disk, so the reset tool must not act on them.
    virtual bool AnswersFromCapture() const { return false; }

  private:
    std::uint64_t serial_;
};

// Signatures of the ntdll entry points that GetProcAddress hands out.
using NtOpenSymbolicLinkObjectFn = NTSTATUS(NTAPI*)(HANDLE* linkHandle, ACCESS_MASK desiredAccess,
                                                    OBJECT_ATTRIBUTES* objectAttributes);
using NtQuerySymbolicLinkObjectFn = NTSTATUS(NTAPI*)(HANDLE linkHandle, UNICODE_STRING* linkTarget,
                                                     ULONG* returnedLength);
using NtCloseFn = NTSTATUS(NTAPI*)(HANDLE handle);

// The backend in use. Until a program or test installs one, every call fails with
// ERROR_INVALID_FUNCTION, so a forgotten installation shows as "no drives", never as a crash.
DiskApi& Disk();

// Installs a backend for the lifetime of the scope and restores the previous one afterwards.
class ScopedDiskApi {
  public:
    explicit ScopedDiskApi(DiskApi& api);
    ~ScopedDiskApi();
    ScopedDiskApi(const ScopedDiskApi&) = delete;
    ScopedDiskApi& operator=(const ScopedDiskApi&) = delete;

  private:
    DiskApi* previous_;
};

} // namespace platform
