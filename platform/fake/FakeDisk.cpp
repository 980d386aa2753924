#include "platform/fake/FakeDisk.h"

#include "platform/nt_entry_points.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
// The error of an injected failure that has no error of its own.
constexpr DWORD kInjectedDiskError = ERROR_NOT_READY;
constexpr DWORD kErrorUnrecognizedVolume = 1005;
HMODULE const kNtdll = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0xD11));

std::u16string Text(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string();
}

void CopyText(const std::u16string& text, char16_t* out, DWORD size) {
    if (size == 0) {
        return;
    }
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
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

BOOL FakeDisk::Fail(DWORD error) {
    lastError_ = error;
    return FALSE;
}

HANDLE FakeDisk::NewHandle() {
    nextHandle_ += 4;
    return reinterpret_cast<HANDLE>(nextHandle_);
}

void FakeDisk::Mount(std::int32_t disk, std::uint32_t number, char16_t letter, Volume volume) {
    std::u16string link = platform::FormatBounded(64, u"\\Device\\Harddisk%d\\Partition%d",
                                                  {disk, static_cast<std::int32_t>(number)});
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
    constexpr const char* prefix = "\\\\.\\PhysicalDrive";
    std::string p(path);
    if (p.rfind(prefix, 0) != 0) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string digits = p.substr(std::strlen(prefix));
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit) ||
        (digits.size() > 1 && digits[0] == '0')) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::int32_t number = std::stoi(digits);
    auto it = drives.find(number);
    if (it == drives.end()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (it->second.refuseOpen) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = NewHandle();
    driveHandles_[h] = number;
    openHandles.insert(h);
    return h;
}

BOOL FakeDisk::CloseHandle(HANDLE handle) {
    const bool fail = Inject("CloseHandle", 1);
    if (!openHandles.count(handle) || !driveHandles_.count(handle)) {
        ++badCloses;
        return Fail(ERROR_INVALID_HANDLE);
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
    auto h = driveHandles_.find(device);
    if (h == driveHandles_.end() || !openHandles.count(device)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const Drive& d = drives.at(h->second);
    auto* out = static_cast<std::uint8_t*>(outBuffer);

    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) {
        geometryBufferSizes.push_back(outBufferSize);
        if (d.failGeometry) {
            return Fail(ERROR_NOT_READY);
        }
        if (outBufferSize < sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::uint8_t image[layout::kGeometryWithStyleBytes] = {};
        DISK_GEOMETRY g{};
        std::uint64_t cylinderBytes =
            std::uint64_t(d.tracksPerCylinder) * d.sectorsPerTrack * d.bytesPerSector;
        // Unsigned: a product that wraps past 2^63 must not turn into a division that overflows.
        g.Cylinders.QuadPart =
            cylinderBytes ? static_cast<std::int64_t>(static_cast<std::uint64_t>(d.diskSize) / cylinderBytes)
                          : 0;
        g.MediaType = FixedMedia;
        g.TracksPerCylinder = d.tracksPerCylinder;
        g.SectorsPerTrack = d.sectorsPerTrack;
        g.BytesPerSector = d.bytesPerSector;
        std::memcpy(image, &g, sizeof g);
        std::memcpy(image + 24, &d.diskSize, 8);
        DISK_PARTITION_INFO info{};
        info.SizeOfPartitionInfo = sizeof info;
        info.PartitionStyle = static_cast<PARTITION_STYLE>(d.style);
        if (d.style == PARTITION_STYLE_MBR) {
            info.Mbr.Signature = d.mbrSignature;
        } else if (d.style == PARTITION_STYLE_GPT) {
            info.Gpt.DiskId = d.diskId;
        }
        std::memcpy(image + 32, &info, sizeof info);
        DWORD n = std::min<DWORD>(outBufferSize, sizeof image);
        std::memcpy(out, image, n);
        if (bytesReturned) {
            *bytesReturned = n;
        }
        return TRUE;
    }

    if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        layoutBufferSizes.push_back(outBufferSize);
        if (d.layoutError) {
            return Fail(d.layoutError);
        }
        if (d.extraInsufficient > 0) {
            --drives.at(h->second).extraInsufficient;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::vector<std::uint8_t> image(layout::kHeaderBytes + d.entries.size() * layout::kEntryBytes, 0);
        DRIVE_LAYOUT_INFORMATION_EX header{};
        header.PartitionStyle = static_cast<DWORD>(d.style);
        header.PartitionCount = d.reportedCount.value_or(static_cast<DWORD>(d.entries.size()));
        if (d.style == PARTITION_STYLE_MBR) {
            header.Mbr.Signature = d.mbrSignature;
        } else {
            header.Gpt.DiskId = d.diskId;
            header.Gpt.StartingUsableOffset.QuadPart = 17408;
            header.Gpt.UsableLength.QuadPart = d.diskSize > 34816 ? d.diskSize - 34816 : 0;
            header.Gpt.MaxPartitionCount = 128;
        }
        std::memcpy(image.data(), &header, layout::kHeaderBytes);
        for (std::size_t i = 0; i < d.entries.size(); ++i) {
            const Partition& p = d.entries[i];
            PARTITION_INFORMATION_EX e{};
            e.PartitionStyle = static_cast<PARTITION_STYLE>(d.style == PARTITION_STYLE_MBR ? 0 : 1);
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
            std::memcpy(image.data() + layout::kHeaderBytes + i * layout::kEntryBytes, &e, sizeof e);
        }
        if (outBufferSize < image.size()) {
            if (d.layoutFailsFull) {
                std::memcpy(out, image.data(), outBufferSize);
                if (bytesReturned) {
                    *bytesReturned = outBufferSize;
                }
                return Fail(ERROR_MORE_DATA);
            }
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(out, image.data(), image.size());
        if (bytesReturned) {
            *bytesReturned = static_cast<DWORD>(image.size());
        }
        return TRUE;
    }

    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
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
            std::memcpy(&asked.sizeField, out + 4, sizeof asked.sizeField);
        }
        storageQueries.push_back(asked);
        if (d.failBusQuery) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
        if (inBufferSize < sizeof(STORAGE_PROPERTY_QUERY) || inBuffer == nullptr ||
            outBufferSize < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        STORAGE_DEVICE_DESCRIPTOR desc{};
        desc.Version = sizeof desc;
        desc.Size = sizeof desc;
        desc.BusType = d.busType;
        desc.RemovableMedia = d.removable;
        DWORD n = std::min<DWORD>(outBufferSize, sizeof desc);
        std::memcpy(out, &desc, n);
        if (bytesReturned) {
            *bytesReturned = n;
        }
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

UINT FakeDisk::GetDriveTypeW(const char16_t* rootPath) {
    if (Inject("GetDriveTypeW", 1)) {
        return DRIVE_UNKNOWN;
    }
    driveTypePaths.push_back(Text(rootPath));
    std::string path = platform::ToUtf8(Text(rootPath));
    constexpr const char* prefix = "\\\\.\\PHYSICALDRIVE";
    if (path.rfind(prefix, 0) == 0 && path.size() > std::strlen(prefix) + 1 && path.back() == '\\') {
        std::string digits = path.substr(std::strlen(prefix), path.size() - std::strlen(prefix) - 1);
        if (std::all_of(digits.begin(), digits.end(), ::isdigit) && digits.size() < 10) {
            auto it = drives.find(std::stoi(digits));
            if (it != drives.end()) {
                return it->second.driveType;
            }
        }
    }
    return DRIVE_NO_ROOT_DIR;
}

DWORD FakeDisk::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    std::u16string all;
    for (const Root& r : roots) {
        all += r.letter;
        all += u":\\";
        all += u'\0';
    }
    if (Inject("GetLogicalDriveStringsW", 2)) {
        if (failKind == 0) {
            Fail(kInjectedDiskError);
            return 0;
        }
        return std::max<DWORD>(bufferLength + 1, static_cast<DWORD>(all.size() + 1));
    }
    if (all.size() + 1 > bufferLength) {
        return static_cast<DWORD>(all.size() + 1); // the size it would need
    }
    std::copy(all.begin(), all.end(), buffer);
    buffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

DWORD FakeDisk::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) {
    if (Inject("QueryDosDeviceW", 2)) {
        Fail(failKind == 0 ? ERROR_FILE_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::u16string name = Text(deviceName);
    for (const Root& r : roots) {
        if (name.size() == 2 && name[0] == r.letter && name[1] == u':') {
            if (r.dosFails) {
                Fail(ERROR_FILE_NOT_FOUND);
                return 0;
            }
            if (r.dosTarget.size() + 2 > maxChars) {
                Fail(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            std::copy(r.dosTarget.begin(), r.dosTarget.end(), targetPath);
            targetPath[r.dosTarget.size()] = 0;
            targetPath[r.dosTarget.size() + 1] = 0;
            return static_cast<DWORD>(r.dosTarget.size() + 2);
        }
    }
    Fail(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL FakeDisk::GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                     DWORD*, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                     char16_t* fileSystemName, DWORD fileSystemNameSize) {
    std::u16string root = Text(rootPath);
    volumeRoots.push_back(root);
    if (Inject("GetVolumeInformationW", 1)) {
        return Fail(kInjectedDiskError);
    }
    const Volume* volume = nullptr;
    if (const std::optional<platform::PartitionRef> partition = platform::ParsePartitionVolumeRoot(root)) {
        volume = PartitionVolume(*partition);
        if (volume == nullptr) {
            return Fail(kErrorUnrecognizedVolume);
        }
    } else if (root.size() == 3 && root[1] == u':' && root[2] == u'\\') {
        auto it = volumes.find(root[0]);
        volume = it != volumes.end() ? &it->second : nullptr;
    }
    if (volume == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    CopyText(volume->label, volumeName, volumeNameSize);
    CopyText(volume->fileSystem, fileSystemName, fileSystemNameSize);
    if (maxComponentLength) {
        *maxComponentLength = 255;
    }
    if (fileSystemFlags) {
        *fileSystemFlags = 0;
    }
    return TRUE;
}

const Volume* FakeDisk::PartitionVolume(const platform::PartitionRef& partition) const {
    auto own = partitionVolumes.find({partition.disk, partition.partition});
    if (own != partitionVolumes.end()) {
        return &own->second;
    }
    auto link =
        links.find(platform::FormatBounded(64, u"\\Device\\Harddisk%d\\Partition%d",
                                           {partition.disk, static_cast<std::int32_t>(partition.partition)}));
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
    return kNtdll;
}

FARPROC FakeDisk::GetProcAddress(HMODULE module, const char* procName) {
    if (Inject("GetProcAddress", 1)) {
        Fail(kInjectedDiskError);
        return nullptr;
    }
    std::string name(procName);
    if (module != kNtdll || missingEntryPoints.count(name)) {
        return nullptr;
    }
    return platform::NtEntryPoints<FakeDisk>::Find(procName);
}

NTSTATUS FakeDisk::OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    lastLinkObjectLength = attributes->Length;
    lastLinkAttributes = attributes->Attributes;
    lastLinkAccess = access;
    const UNICODE_STRING* name = attributes->ObjectName;
    std::u16string text(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / 2);
    linkNames.push_back(text);
    if (Inject("NtOpenSymbolicLinkObject", 1)) {
        return kStatusAccessDenied;
    }
    for (const auto& [linkName, target] : links) {
        bool match = (attributes->Attributes & OBJ_CASE_INSENSITIVE)
                         ? platform::EqualsIgnoringAsciiCase(linkName, text)
                         : linkName == text;
        if (match) {
            HANDLE h = NewHandle();
            linkHandles_[h] = target;
            openHandles.insert(h);
            *link = h;
            return 0;
        }
    }
    return kStatusObjectNameNotFound;
}

NTSTATUS FakeDisk::QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
    const bool fail = Inject("NtQuerySymbolicLinkObject", 2);
    auto it = linkHandles_.find(link);
    if (it == linkHandles_.end() || !openHandles.count(link)) {
        return kStatusInvalidHandle;
    }
    if (fail && failKind == 0) {
        return kStatusAccessDenied;
    }
    std::size_t bytes = it->second.size() * 2;
    if (returnedLength) {
        *returnedLength = static_cast<ULONG>(bytes);
    }
    if (bytes > target->MaximumLength || fail) {
        return kStatusBufferTooSmall;
    }
    std::memcpy(target->Buffer, it->second.data(), bytes);
    target->Length = static_cast<USHORT>(bytes);
    return 0;
}

NTSTATUS FakeDisk::CloseLink(HANDLE link) {
    const bool fail = Inject("NtClose", 1);
    if (!linkHandles_.count(link) || !openHandles.count(link)) {
        ++badCloses;
        return kStatusInvalidHandle;
    }
    openHandles.erase(link);
    ++closeCounts[link];
    return fail ? kStatusAccessDenied : 0;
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
