// A test-only shim for the end-to-end runs under Wine. The driver installs this DLL's message hook,
// so Windows (or Wine) loads it into the tool's process with the first message to the tool's dialog,
// before the dialog's initialisation runs the check. When that process was started with
// DRUMLIN_SHIM_CAPTURE naming a capture, the shim points the program's own imports of the disk
// calls at a replay of the capture, so the unmodified program sees the capture's drives. Every other
// process, and a program started without the variable, is left as it is. The shipped programs know
// nothing of it.
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

platform::capture::ReplayDisk* replay = nullptr;

decltype(&::CreateFileA) realCreateFileA = nullptr;
decltype(&::CloseHandle) realCloseHandle = nullptr;
decltype(&::DeviceIoControl) realDeviceIoControl = nullptr;
decltype(&::GetDriveTypeW) realGetDriveTypeW = nullptr;
decltype(&::GetProcAddress) realGetProcAddress = nullptr;
decltype(&::SetFilePointerEx) realSetFilePointerEx = nullptr;
decltype(&::ReadFile) realReadFile = nullptr;

const char16_t* U(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}

char16_t* U(wchar_t* text) {
    return reinterpret_cast<char16_t*>(text);
}

template <class T> T Failed(T result) {
    ::SetLastError(replay->GetLastError());
    return result;
}

HANDLE WINAPI ShimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (path != nullptr && _strnicmp(path, "\\\\.\\PhysicalDrive", 17) == 0) {
        HANDLE h = replay->CreateFileA(path, access, share, disposition, flags);
        return h == INVALID_HANDLE_VALUE ? Failed(h) : h;
    }
    return realCreateFileA(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI ShimCloseHandle(HANDLE handle) {
    if (replay->OwnsHandle(handle)) {
        return replay->CloseHandle(handle) ? TRUE : Failed(FALSE);
    }
    return realCloseHandle(handle);
}

BOOL WINAPI ShimDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
    if (replay->OwnsHandle(device)) {
        return replay->DeviceIoControl(device, code, in, inSize, out, outSize, returned) ? TRUE
                                                                                         : Failed(FALSE);
    }
    return realDeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

BOOL WINAPI ShimSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer,
                                 DWORD method) {
    if (replay->OwnsHandle(file)) {
        return replay->SetFilePointerEx(file, distance, newPointer, method) ? TRUE : Failed(FALSE);
    }
    return realSetFilePointerEx(file, distance, newPointer, method);
}

BOOL WINAPI ShimReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (replay->OwnsHandle(file)) {
        return replay->ReadFile(file, buffer, size, read) ? TRUE : Failed(FALSE);
    }
    return realReadFile(file, buffer, size, read, overlapped);
}

UINT WINAPI ShimGetDriveTypeW(LPCWSTR root) {
    if (root != nullptr && _wcsnicmp(root, L"\\\\.\\PHYSICALDRIVE", 17) == 0) {
        return replay->GetDriveTypeW(U(root));
    }
    return realGetDriveTypeW(root);
}

DWORD WINAPI ShimGetLogicalDriveStringsW(DWORD length, LPWSTR buffer) {
    const DWORD n = replay->GetLogicalDriveStringsW(length, U(buffer));
    return n == 0 ? Failed(n) : n;
}

DWORD WINAPI ShimQueryDosDeviceW(LPCWSTR name, LPWSTR target, DWORD chars) {
    const DWORD n = replay->QueryDosDeviceW(U(name), U(target), chars);
    return n == 0 ? Failed(n) : n;
}

BOOL WINAPI ShimGetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                      LPDWORD maxComponent, LPDWORD flags, LPWSTR fileSystem,
                                      DWORD fileSystemSize) {
    return replay->GetVolumeInformationW(U(root), U(name), nameSize, serial, maxComponent, flags,
                                         U(fileSystem), fileSystemSize)
               ? TRUE
               : Failed(FALSE);
}

// ntdll's symbolic-link calls, as the capture answers them.
FARPROC WINAPI ShimGetProcAddress(HMODULE module, LPCSTR name) {
    if (module != nullptr && module == ::GetModuleHandleW(L"ntdll.dll") && HIWORD(name) != 0 &&
        (std::strcmp(name, "NtOpenSymbolicLinkObject") == 0 ||
         std::strcmp(name, "NtQuerySymbolicLinkObject") == 0 || std::strcmp(name, "NtClose") == 0)) {
        return replay->GetProcAddress(replay->LoadLibraryW(u"ntdll.dll"), name);
    }
    return realGetProcAddress(module, name);
}

// Points the main program's import of kernel32's `name` at `replacement`.
void Redirect(const char* name, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return;
    }
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "kernel32.dll") != 0) {
            continue;
        }
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        const auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(
            base + (module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk));
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) {
                continue;
            }
            DWORD old = 0;
            ::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
        }
    }
}

void Start() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"DRUMLIN_SHIM_CAPTURE", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const base::Result<platform::capture::Capture> read = platform::capture::FromJson(text.str());
    if (!read) {
        // Seen by the driver as a line the tool never writes: the run fails, with the reason.
        const std::string line = "disk shim: " + read.Message();
        ::OutputDebugStringA(line.c_str());
        return;
    }
    replay = new platform::capture::ReplayDisk(*read);
    // The ntdll entry points a backend hands out act on the backend installed in this module.
    new platform::ScopedDiskApi(*replay);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    realCreateFileA = reinterpret_cast<decltype(realCreateFileA)>(::GetProcAddress(kernel32, "CreateFileA"));
    realCloseHandle = reinterpret_cast<decltype(realCloseHandle)>(::GetProcAddress(kernel32, "CloseHandle"));
    realDeviceIoControl =
        reinterpret_cast<decltype(realDeviceIoControl)>(::GetProcAddress(kernel32, "DeviceIoControl"));
    realGetDriveTypeW =
        reinterpret_cast<decltype(realGetDriveTypeW)>(::GetProcAddress(kernel32, "GetDriveTypeW"));
    realGetProcAddress =
        reinterpret_cast<decltype(realGetProcAddress)>(::GetProcAddress(kernel32, "GetProcAddress"));
    realSetFilePointerEx =
        reinterpret_cast<decltype(realSetFilePointerEx)>(::GetProcAddress(kernel32, "SetFilePointerEx"));
    realReadFile = reinterpret_cast<decltype(realReadFile)>(::GetProcAddress(kernel32, "ReadFile"));
    Redirect("CreateFileA", reinterpret_cast<void*>(&ShimCreateFileA));
    Redirect("SetFilePointerEx", reinterpret_cast<void*>(&ShimSetFilePointerEx));
    Redirect("ReadFile", reinterpret_cast<void*>(&ShimReadFile));
    Redirect("CloseHandle", reinterpret_cast<void*>(&ShimCloseHandle));
    Redirect("DeviceIoControl", reinterpret_cast<void*>(&ShimDeviceIoControl));
    Redirect("GetDriveTypeW", reinterpret_cast<void*>(&ShimGetDriveTypeW));
    Redirect("GetLogicalDriveStringsW", reinterpret_cast<void*>(&ShimGetLogicalDriveStringsW));
    Redirect("QueryDosDeviceW", reinterpret_cast<void*>(&ShimQueryDosDeviceW));
    Redirect("GetVolumeInformationW", reinterpret_cast<void*>(&ShimGetVolumeInformationW));
    Redirect("GetProcAddress", reinterpret_cast<void*>(&ShimGetProcAddress));
}

} // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK ShimHook(int code, WPARAM wParam, LPARAM lParam) {
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Start();
    }
    return TRUE;
}
