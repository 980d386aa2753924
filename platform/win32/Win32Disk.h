// The disk queries on Windows itself: each call of platform::DiskApi goes straight to the Windows
// function of the same name, with the caller's arguments, flags and buffer sizes unchanged.
#pragma once

#include "platform/disk_api.h"

namespace platform::win32 {

class Win32Disk final : public DiskApi {
  public:
    HANDLE CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                       DWORD flagsAndAttributes) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                         void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) override;
    DWORD GetLastError() override;

    UINT GetDriveTypeW(const char16_t* rootPath) override;
    DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) override;
    DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) override;
    BOOL GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                               DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                               char16_t* fileSystemName, DWORD fileSystemNameSize) override;

    HMODULE LoadLibraryW(const char16_t* fileName) override;
    FARPROC GetProcAddress(HMODULE module, const char* procName) override;

    BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                          DWORD moveMethod) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) override;
};

} // namespace platform::win32
