#include "platform/win32/Win32Disk.h"

#include "platform/win32/WideText.h"

namespace platform::win32 {

HANDLE Win32Disk::CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode,
                              DWORD creationDisposition, DWORD flagsAndAttributes) {
    return ::CreateFileA(path, desiredAccess, shareMode, nullptr, creationDisposition, flagsAndAttributes,
                         nullptr);
}

BOOL Win32Disk::CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

BOOL Win32Disk::DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                                void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) {
    // The queries we make never write their input buffer; the SDK merely declares it non-const.
    return ::DeviceIoControl(device, ioControlCode, const_cast<void*>(inBuffer), inBufferSize, outBuffer,
                             outBufferSize, bytesReturned, nullptr);
}

DWORD Win32Disk::GetLastError() {
    return ::GetLastError();
}

UINT Win32Disk::GetDriveTypeW(const char16_t* rootPath) {
    return ::GetDriveTypeW(Wide(rootPath));
}

DWORD Win32Disk::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    return ::GetLogicalDriveStringsW(bufferLength, Wide(buffer));
}

DWORD Win32Disk::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) {
    return ::QueryDosDeviceW(Wide(deviceName), Wide(targetPath), maxChars);
}

BOOL Win32Disk::GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                      DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                      char16_t* fileSystemName, DWORD fileSystemNameSize) {
    return ::GetVolumeInformationW(Wide(rootPath), Wide(volumeName), volumeNameSize, serialNumber,
                                   maxComponentLength, fileSystemFlags, Wide(fileSystemName),
                                   fileSystemNameSize);
}

HMODULE Win32Disk::LoadLibraryW(const char16_t* fileName) {
    return ::LoadLibraryW(Wide(fileName));
}

FARPROC Win32Disk::GetProcAddress(HMODULE module, const char* procName) {
    return ::GetProcAddress(module, procName);
}

BOOL Win32Disk::SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                                 DWORD moveMethod) {
    return ::SetFilePointerEx(file, distanceToMove, newFilePointer, moveMethod);
}

BOOL Win32Disk::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    return ::ReadFile(file, buffer, bytesToRead, bytesRead, nullptr);
}

} // namespace platform::win32
