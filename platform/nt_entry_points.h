// The ntdll symbolic-link entry points for backends other than win32. GetProcAddress has to hand out
// plain function pointers, so these are static functions that find the backend in use and act on
// it; a backend of another type answers STATUS_UNSUCCESSFUL.
#pragma once

#include "platform/disk_api.h"

#include <cstring>

namespace platform {

// Backend has OpenLink, QueryLink and CloseLink with the signatures of the three entry points.
template <class Backend> struct NtEntryPoints {
    static constexpr NTSTATUS kNoBackend = static_cast<NTSTATUS>(0xC0000001u); // STATUS_UNSUCCESSFUL

    static NTSTATUS NTAPI Open(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
        Backend* backend = dynamic_cast<Backend*>(&Disk());
        return backend ? backend->OpenLink(link, access, attributes) : kNoBackend;
    }
    static NTSTATUS NTAPI Query(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
        Backend* backend = dynamic_cast<Backend*>(&Disk());
        return backend ? backend->QueryLink(link, target, returnedLength) : kNoBackend;
    }
    static NTSTATUS NTAPI Close(HANDLE link) {
        Backend* backend = dynamic_cast<Backend*>(&Disk());
        return backend ? backend->CloseLink(link) : kNoBackend;
    }

    // The entry point of that name, or null for any other name.
    static FARPROC Find(const char* name) {
        if (std::strcmp(name, "NtOpenSymbolicLinkObject") == 0) {
            return reinterpret_cast<FARPROC>(&Open);
        }
        if (std::strcmp(name, "NtQuerySymbolicLinkObject") == 0) {
            return reinterpret_cast<FARPROC>(&Query);
        }
        if (std::strcmp(name, "NtClose") == 0) {
            return reinterpret_cast<FARPROC>(&Close);
        }
        return nullptr;
    }
};

} // namespace platform
