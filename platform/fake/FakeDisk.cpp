#include "platform/fake/FakeDisk.h"

#include "format/Gpt.h"
#include "platform/format_guid.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
// The error of an injected failure that has no error of its own.
constexpr DWORD kInjectedDiskError = ERROR_NOT_READY;

std::u16string Text(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string();
}

platform::model::DriveModel ModelOf(const Drive& d) {
    platform::model::DriveModel m;
    m.openError = d.refuseOpen ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    m.size = d.diskSize;
    m.bytesPerSector = d.bytesPerSector;
    m.tracksPerCylinder = d.tracksPerCylinder;
    m.sectorsPerTrack = d.sectorsPerTrack;
    m.driveType = d.driveType;
    m.bus = d.busType;
    m.removable = d.removable;
    m.style = static_cast<PARTITION_STYLE>(d.style);
    m.signature = d.mbrSignature;
    m.diskId = d.diskId;
    m.reportedCount = d.reportedCount;
    m.entries.reserve(d.entries.size());
    for (const Partition& p : d.entries) {
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = d.style == PARTITION_STYLE_MBR ? PARTITION_STYLE_MBR : PARTITION_STYLE_GPT;
        e.StartingOffset.QuadPart = p.start;
        e.PartitionLength.QuadPart = p.length;
        e.PartitionNumber = p.number;
        if (d.style == PARTITION_STYLE_MBR) {
            e.Mbr.PartitionType = p.mbrType;
            e.Mbr.RecognizedPartition = p.mbrType != 0;
            e.Mbr.BootIndicator = p.active;
        } else {
            e.Gpt.PartitionType = p.gptType;
            e.Gpt.PartitionId = p.gptId;
            e.Gpt.Attributes = p.attributes;
            std::copy_n(p.name.begin(), std::min<std::size_t>(p.name.size(), std::size(e.Gpt.Name)),
                        e.Gpt.Name);
        }
        m.entries.push_back(e);
    }
    return m;
}

} // namespace

FakeDisk::FakeDisk() = default;
FakeDisk::~FakeDisk() = default;

bool FakeDisk::Inject(const char* name, int kinds) {
    calls.emplace_back(name);
    if (failCall != 0 && static_cast<int>(calls.size()) == failCall) {
        failedCall = name;
        failKinds = kinds;
        return true;
    }
    return false;
}

const platform::model::DriveModel* FakeDisk::DriveAt(std::int32_t number) {
    auto it = drives.find(number);
    if (it == drives.end()) {
        return nullptr;
    }
    return &(models_[number] = ModelOf(it->second));
}

const Volume* FakeDisk::VolumeAt(char16_t letter) {
    auto it = volumes.find(letter);
    return it != volumes.end() ? &it->second : nullptr;
}

bool FakeDisk::ExtraLink(std::u16string_view name, bool ignoreCase, std::u16string& target) {
    for (const auto& [linkName, linkTarget] : links) {
        if (ignoreCase ? platform::EqualsIgnoringAsciiCase(linkName, name) : linkName == name) {
            target = linkTarget;
            return true;
        }
    }
    return false;
}

void FakeDisk::Mount(std::int32_t disk, std::uint32_t number, char16_t letter, Volume volume) {
    std::u16string link = platform::PartitionLink(disk, number);
    std::u16string target = platform::FormatBounded(64, u"\\Device\\HarddiskVolume%d",
                                                    {static_cast<std::int32_t>(links.size() + 1)});
    links[link] = target;
    roots.push_back({letter, target, false});
    volumes[letter] = std::move(volume);
}

HANDLE FakeDisk::CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode,
                             DWORD creationDisposition, DWORD flagsAndAttributes) {
    opens.push_back({path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes});
    if (Inject("CreateFileA", 2)) {
        Fail(ERROR_ACCESS_DENIED);
        return failKind == 0 ? INVALID_HANDLE_VALUE : nullptr;
    }
    HANDLE h =
        ModelDisk::CreateFileA(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
    if (h != INVALID_HANDLE_VALUE) {
        openHandles.insert(h);
    }
    return h;
}

BOOL FakeDisk::CloseHandle(HANDLE handle) {
    const bool fail = Inject("CloseHandle", 1);
    if (!ModelDisk::CloseHandle(handle)) {
        ++badCloses;
        return FALSE;
    }
    openHandles.erase(handle);
    ++closeCounts[handle];
    return fail ? Fail(kInjectedDiskError) : TRUE;
}

BOOL FakeDisk::DeviceIoControl(HANDLE device, DWORD code, const void* inBuffer, DWORD inBufferSize,
                               void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) {
    if (!Inject("DeviceIoControl", 3)) {
        return DeviceAnswer(device, code, inBuffer, inBufferSize, outBuffer, outBufferSize, bytesReturned);
    }
    if (failKind != 2) {
        if (bytesReturned) {
            *bytesReturned = 0;
        }
        return Fail(failKind == 1 ? ERROR_INSUFFICIENT_BUFFER : kInjectedDiskError);
    }
    // Fails, yet fills the whole buffer: the answer the call would give, cut to the caller's buffer.
    std::size_t room = outBufferSize + layout::kGeometryWithStyleBytes + layout::kHeaderBytes;
    for (const auto& [number, drive] : drives) {
        room += drive.entries.size() * layout::kEntryBytes;
    }
    std::vector<std::uint8_t> whole(room, 0);
    const std::size_t layoutAsks = layoutBufferSizes.size();
    const std::size_t geometryAsks = geometryBufferSizes.size();
    DeviceAnswer(device, code, inBuffer, inBufferSize, whole.data(), static_cast<DWORD>(room), nullptr);
    if (layoutBufferSizes.size() > layoutAsks) {
        layoutBufferSizes.back() = outBufferSize;
    }
    if (geometryBufferSizes.size() > geometryAsks) {
        geometryBufferSizes.back() = outBufferSize;
    }
    if (outBufferSize > 0) {
        std::memcpy(outBuffer, whole.data(), outBufferSize);
    }
    if (bytesReturned) {
        *bytesReturned = outBufferSize;
    }
    return Fail(ERROR_MORE_DATA);
}

BOOL FakeDisk::DeviceAnswer(HANDLE device, DWORD code, const void* inBuffer, DWORD inBufferSize,
                            void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) {
    if (bytesReturned) {
        *bytesReturned = 0;
    }
    const std::int32_t number = DriveOfHandle(device);
    if (number < 0 || !drives.count(number)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Drive& d = drives.at(number);
    auto* out = static_cast<std::uint8_t*>(outBuffer);

    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) {
        geometryBufferSizes.push_back(outBufferSize);
        if (d.failGeometry) {
            return Fail(ERROR_NOT_READY);
        }
    } else if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        layoutBufferSizes.push_back(outBufferSize);
        if (d.layoutError) {
            return Fail(d.layoutError);
        }
        if (d.extraInsufficient > 0) {
            --d.extraInsufficient;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        const std::size_t needed = layout::kHeaderBytes + d.entries.size() * layout::kEntryBytes;
        if (d.layoutFailsFull && outBufferSize < needed) {
            std::vector<std::uint8_t> whole(needed, 0);
            ModelDisk::DeviceIoControl(device, code, inBuffer, inBufferSize, whole.data(),
                                       static_cast<DWORD>(needed), nullptr);
            std::memcpy(out, whole.data(), outBufferSize);
            if (bytesReturned) {
                *bytesReturned = outBufferSize;
            }
            return Fail(ERROR_MORE_DATA);
        }
    } else if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
        StorageQuery asked;
        asked.inSize = inBufferSize;
        asked.outSize = outBufferSize;
        if (inBuffer != nullptr && inBufferSize >= sizeof(STORAGE_PROPERTY_QUERY)) {
            STORAGE_PROPERTY_QUERY query;
            std::memcpy(&query, inBuffer, sizeof query);
            asked.propertyId = query.PropertyId;
            asked.queryType = query.QueryType;
        }
        if (outBuffer != nullptr && outBufferSize >= 8) {
            std::memcpy(&asked.sizeField, out + offsetof(STORAGE_DEVICE_DESCRIPTOR, Size),
                        sizeof asked.sizeField);
        }
        storageQueries.push_back(asked);
        if (d.failBusQuery) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
    }
    return ModelDisk::DeviceIoControl(device, code, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                      bytesReturned);
}

UINT FakeDisk::GetDriveTypeW(const char16_t* rootPath) {
    if (Inject("GetDriveTypeW", 1)) {
        return DRIVE_UNKNOWN;
    }
    driveTypePaths.push_back(Text(rootPath));
    return ModelDisk::GetDriveTypeW(rootPath);
}

DWORD FakeDisk::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    if (Inject("GetLogicalDriveStringsW", 2)) {
        if (failKind == 0) {
            Fail(kInjectedDiskError);
            return 0;
        }
        return std::max<DWORD>(bufferLength + 1, static_cast<DWORD>(roots.size() * 4 + 1));
    }
    return ModelDisk::GetLogicalDriveStringsW(bufferLength, buffer);
}

DWORD FakeDisk::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) {
    if (Inject("QueryDosDeviceW", 2)) {
        Fail(failKind == 0 ? ERROR_FILE_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return ModelDisk::QueryDosDeviceW(deviceName, targetPath, maxChars);
}

BOOL FakeDisk::GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                     DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                     char16_t* fileSystemName, DWORD fileSystemNameSize) {
    volumeRoots.push_back(Text(rootPath));
    if (Inject("GetVolumeInformationW", 1)) {
        return Fail(kInjectedDiskError);
    }
    return ModelDisk::GetVolumeInformationW(rootPath, volumeName, volumeNameSize, serialNumber,
                                            maxComponentLength, fileSystemFlags, fileSystemName,
                                            fileSystemNameSize);
}

const Volume* FakeDisk::PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) {
    error = kErrorUnrecognizedVolume;
    auto own = partitionVolumes.find({disk, partition});
    if (own != partitionVolumes.end()) {
        return &own->second;
    }
    auto link = links.find(platform::PartitionLink(disk, partition));
    if (link == links.end()) {
        return nullptr;
    }
    for (const Root& r : roots) {
        auto volume = volumes.find(r.letter);
        if (r.dosTarget == link->second && volume != volumes.end()) {
            return &volume->second;
        }
    }
    return nullptr;
}

HMODULE FakeDisk::LoadLibraryW(const char16_t* fileName) {
    ++loadLibraryCalls;
    if (Inject("LoadLibraryW", 1)) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (ntdllMissing || !platform::EqualsIgnoringAsciiCase(Text(fileName), u"ntdll.dll")) {
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return ModelDisk::LoadLibraryW(fileName);
}

FARPROC FakeDisk::GetProcAddress(HMODULE module, const char* procName) {
    if (Inject("GetProcAddress", 1)) {
        Fail(kInjectedDiskError);
        return nullptr;
    }
    if (procName == nullptr || missingEntryPoints.count(procName)) {
        return nullptr;
    }
    return ModelDisk::GetProcAddress(module, procName);
}

NTSTATUS FakeDisk::OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    lastLinkObjectLength = attributes->Length;
    lastLinkAttributes = attributes->Attributes;
    lastLinkAccess = access;
    const UNICODE_STRING* name = attributes->ObjectName;
    linkNames.emplace_back(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / 2);
    if (Inject("NtOpenSymbolicLinkObject", 1)) {
        return kStatusAccessDenied;
    }
    const NTSTATUS status = ModelDisk::OpenLink(link, access, attributes);
    if (status == 0) {
        openHandles.insert(*link);
    }
    return status;
}

NTSTATUS FakeDisk::QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
    const bool fail = Inject("NtQuerySymbolicLinkObject", 2);
    if (!fail || !IsOpenLink(link)) {
        return ModelDisk::QueryLink(link, target, returnedLength);
    }
    if (failKind == 0) {
        return kStatusAccessDenied;
    }
    // The length it would need, and nothing written.
    UNICODE_STRING none{};
    ModelDisk::QueryLink(link, &none, returnedLength);
    return kStatusBufferTooSmall;
}

NTSTATUS FakeDisk::CloseLink(HANDLE link) {
    const bool fail = Inject("NtClose", 1);
    const NTSTATUS status = ModelDisk::CloseLink(link);
    if (status != 0) {
        ++badCloses;
        return status;
    }
    openHandles.erase(link);
    ++closeCounts[link];
    return fail ? kStatusAccessDenied : 0;
}

// Sector reads. A physical drive takes only whole sectors at sector boundaries, as Windows wants
// them of a drive opened without buffering.

namespace {

format::gpt::Table TableOf(const Drive& d) {
    format::gpt::Table table;
    table.sectorSize = d.bytesPerSector;
    table.diskSectors = d.bytesPerSector ? static_cast<std::uint64_t>(d.diskSize) / d.bytesPerSector : 0;
    table.diskId = platform::FormatGuid(d.diskId);
    for (const Partition& p : d.entries) {
        format::gpt::Entry e;
        e.type = platform::FormatGuid(p.gptType);
        e.id = platform::FormatGuid(p.gptId);
        e.firstLba = static_cast<std::uint64_t>(p.start) / d.bytesPerSector;
        e.lastLba = static_cast<std::uint64_t>(p.start + p.length) / d.bytesPerSector - 1;
        e.attributes = p.attributes;
        e.name = p.name;
        table.entries.push_back(e);
    }
    return table;
}

// Places piece (at byte offset `at`) over out, which holds the drive's bytes from `from`.
void Overlay(std::uint8_t* out, std::int64_t from, std::size_t size, std::int64_t at,
             const std::uint8_t* piece, std::size_t pieceSize) {
    const std::int64_t begin = std::max(from, at);
    const std::int64_t end =
        std::min(from + static_cast<std::int64_t>(size), at + static_cast<std::int64_t>(pieceSize));
    if (begin < end) {
        std::memcpy(out + (begin - from), piece + (begin - at), static_cast<std::size_t>(end - begin));
    }
}

} // namespace

BOOL FakeDisk::SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPointer,
                                DWORD method) {
    if (Inject("SetFilePointerEx", 1)) {
        return Fail(kInjectedDiskError);
    }
    return ModelDisk::SetFilePointerEx(file, distance, newPointer, method);
}

BOOL FakeDisk::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    if (bytesRead) {
        *bytesRead = 0;
    }
    const bool fail = Inject("ReadFile", 2);
    const std::int32_t number = DriveOfHandle(file);
    if (number < 0 || !drives.count(number)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Recorded before any check, as a caller issued it.
    reads.emplace_back(PositionOf(file), bytesToRead);
    if (fail && failKind == 0) {
        return Fail(ERROR_READ_FAULT);
    }
    halveRead_ = fail;
    const BOOL ok = ModelDisk::ReadFile(file, buffer, bytesToRead, bytesRead);
    halveRead_ = false;
    return ok;
}

std::optional<DWORD> FakeDisk::ReadDrive(std::int32_t disk, const platform::model::DriveModel&,
                                         std::int64_t offset, std::uint8_t* out, DWORD size, DWORD&) {
    const Drive& d = drives.at(disk);
    DWORD n = size;
    if (d.readLimit) {
        n = std::min(n, *d.readLimit);
    }
    if (halveRead_) {
        n /= 2;
    }
    std::memset(out, 0, n);
    if (d.tableBytes && d.style == PARTITION_STYLE_GPT) {
        for (const format::gpt::Piece& piece : format::gpt::Build(TableOf(d))) {
            Overlay(out, offset, n, static_cast<std::int64_t>(piece.offset), piece.bytes.data(),
                    piece.bytes.size());
        }
    }
    for (const auto& [at, piece] : d.bytes) {
        Overlay(out, offset, n, at, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    }
    return n;
}

Partition GptPart(std::int64_t startMiB, std::int64_t lengthMiB, std::uint32_t number, const GUID& type) {
    Partition p;
    p.start = MiB(startMiB);
    p.length = MiB(lengthMiB);
    p.number = number;
    p.gptType = type;
    p.gptId = GUID{0x11111111u * number, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
    return p;
}

Partition MbrPart(std::int64_t startMiB, std::int64_t lengthMiB, std::uint32_t number, std::uint8_t type) {
    Partition p;
    p.start = MiB(startMiB);
    p.length = MiB(lengthMiB);
    p.number = number;
    p.mbrType = type;
    return p;
}

} // namespace fake
