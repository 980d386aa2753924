#include "platform/model/ModelDisk.h"

#include "format/Gpt.h"
#include "platform/checked_math.h"
#include "platform/gpt_bytes.h"
#include "platform/model/LetterRules.h"
#include "platform/nt_entry_points.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>

namespace platform::model {

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kFileCaseSensitiveSearch = 0x1;
constexpr DWORD kFileCasePreservedNames = 0x2;
constexpr DWORD kFileUnicodeOnDisk = 0x4;
constexpr DWORD kFilePersistentAcls = 0x8;

HMODULE const kNtdll = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7D11));

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix, bool ignoreCase) {
    if (text.size() < prefix.size()) {
        return false;
    }
    const std::u16string_view head = text.substr(0, prefix.size());
    return ignoreCase ? EqualsIgnoringAsciiCase(head, prefix) : head == prefix;
}

void CopyOut(std::u16string_view text, char16_t* buffer) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
}

} // namespace

GptUsableArea StandardGptUsableArea(std::int64_t diskSize, DWORD bytesPerSector) {
    const std::int64_t sector = bytesPerSector != 0 ? bytesPerSector : 512;
    const auto tableSectors = static_cast<std::int64_t>(
        format::gpt::EntryArraySectors(format::gpt::kStandardEntryCount, static_cast<std::uint32_t>(sector)));
    const std::int64_t firstUsable = (2 + tableSectors) * sector;
    const std::int64_t backupBytes = (1 + tableSectors) * sector;
    // A disk too small for both tables (or a size no disk has) has no usable area; compared before
    // subtracting, so that no size wraps.
    if (diskSize <= firstUsable + backupBytes) {
        return {firstUsable, 0};
    }
    return {firstUsable, diskSize - backupBytes - firstUsable};
}

ModelDisk::ModelDisk() = default;
ModelDisk::~ModelDisk() = default;

HANDLE ModelDisk::NewHandle() {
    nextHandle_ += 4;
    return reinterpret_cast<HANDLE>(nextHandle_);
}

std::int32_t ModelDisk::DriveOfHandle(HANDLE handle) const {
    for (const DriveHandle& open : driveHandles_) {
        if (open.handle == handle) {
            return open.disk;
        }
    }
    return -1;
}

std::int64_t ModelDisk::PositionOf(HANDLE handle) const {
    for (const DriveHandle& open : driveHandles_) {
        if (open.handle == handle) {
            return open.position;
        }
    }
    return 0;
}

bool ModelDisk::IsOpenLink(HANDLE handle) const {
    return std::any_of(linkHandles_.begin(), linkHandles_.end(),
                       [&](const auto& open) { return open.first == handle; });
}

BOOL ModelDisk::Answer(const void* answer, DWORD answerBytes, void* outBuffer, DWORD outBufferSize,
                       DWORD* bytesReturned) {
    const DWORD n = std::min(outBufferSize, answerBytes);
    std::memcpy(outBuffer, answer, n);
    if (bytesReturned) {
        *bytesReturned = n;
    }
    return TRUE;
}

HANDLE ModelDisk::CreateFileA(const char* path, DWORD, DWORD, DWORD, DWORD) {
    const std::optional<std::int32_t> number = PhysicalDriveNumber(FromUtf8(path ? path : ""));
    const DriveModel* drive = number ? DriveAt(*number) : nullptr;
    if (drive == nullptr) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (drive->openError != ERROR_SUCCESS) {
        Fail(drive->openError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = NewHandle();
    driveHandles_.push_back({h, *number, 0});
    return h;
}

BOOL ModelDisk::CloseHandle(HANDLE handle) {
    auto it = std::find_if(driveHandles_.begin(), driveHandles_.end(),
                           [&](const DriveHandle& open) { return open.handle == handle; });
    if (it == driveHandles_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    driveHandles_.erase(it);
    return TRUE;
}

BOOL ModelDisk::SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPointer,
                                 DWORD method) {
    auto it = std::find_if(driveHandles_.begin(), driveHandles_.end(),
                           [&](const DriveHandle& open) { return open.handle == file; });
    if (it == driveHandles_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (method != FILE_BEGIN || distance.QuadPart < 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    it->position = distance.QuadPart;
    if (newPointer) {
        newPointer->QuadPart = distance.QuadPart;
    }
    return TRUE;
}

BOOL ModelDisk::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
    if (bytesRead) {
        *bytesRead = 0;
    }
    auto it = std::find_if(driveHandles_.begin(), driveHandles_.end(),
                           [&](const DriveHandle& open) { return open.handle == file; });
    const DriveModel* d = it != driveHandles_.end() ? DriveAt(it->disk) : nullptr;
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const std::int64_t at = it->position;
    // A physical drive on Windows reads only whole sectors at sector boundaries.
    if (d->bytesPerSector == 0 || at % d->bytesPerSector != 0 || bytesToRead % d->bytesPerSector != 0 ||
        (buffer == nullptr && bytesToRead != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD inside =
        at >= d->size ? 0 : static_cast<DWORD>(std::min<std::int64_t>(bytesToRead, d->size - at));
    DWORD error = ERROR_SUCCESS;
    const std::optional<DWORD> done =
        inside == 0 ? std::optional<DWORD>(0)
                    : ReadDrive(it->disk, *d, at, static_cast<std::uint8_t*>(buffer), inside, error);
    if (!done) {
        return Fail(error);
    }
    it->position = at + *done;
    if (bytesRead) {
        *bytesRead = *done;
    }
    return TRUE;
}

std::optional<DWORD> ModelDisk::ReadDrive(std::int32_t, const DriveModel& drive, std::int64_t offset,
                                          std::uint8_t* out, DWORD size, DWORD&) {
    std::memset(out, 0, size);
    // The read lies inside the drive, so its end fits; a piece of the model may end past the largest
    // offset (a capture refuses such pieces, a model may not), and then ends past any read.
    const std::int64_t end = offset + size;
    for (const auto& [at, bytes] : drive.sectors) {
        const std::int64_t from = std::max(offset, at);
        const std::int64_t to =
            std::min(end, CheckedAdd(at, static_cast<std::int64_t>(bytes.size())).value_or(INT64_MAX));
        if (from < to) {
            std::memcpy(out + (from - offset), bytes.data() + (from - at),
                        static_cast<std::size_t>(to - from));
        }
    }
    return size;
}

BOOL ModelDisk::DeviceIoControl(HANDLE device, DWORD code, const void* inBuffer, DWORD inBufferSize,
                                void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) {
    if (bytesReturned) {
        *bytesReturned = 0;
    }
    const std::int32_t number = DriveOfHandle(device);
    const DriveModel* drive = number >= 0 ? DriveAt(number) : nullptr;
    if (drive == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const DriveModel& d = *drive;
    if (outBuffer == nullptr && outBufferSize != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto* out = static_cast<std::uint8_t*>(outBuffer);

    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) {
        if (d.geometryError != ERROR_SUCCESS) {
            return Fail(d.geometryError);
        }
        if (outBufferSize < offsetof(DISK_GEOMETRY_EX, Data)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (!d.geometryAnswer.empty()) {
            return Answer(d.geometryAnswer.data(), static_cast<DWORD>(d.geometryAnswer.size()), out,
                          outBufferSize, bytesReturned);
        }
        std::uint8_t answer[layout::kGeometryWithStyleBytes] = {};
        DISK_GEOMETRY g{};
        // Unsigned: a product past 2^63 must not turn into a division that overflows. One past 2^64
        // is larger than any disk: no whole cylinder.
        const std::uint64_t cylinderBytes = CheckedMul(std::uint64_t(d.tracksPerCylinder) * d.sectorsPerTrack,
                                                       std::uint64_t{d.bytesPerSector})
                                                .value_or(0);
        g.Cylinders.QuadPart =
            cylinderBytes ? static_cast<std::int64_t>(static_cast<std::uint64_t>(d.size) / cylinderBytes) : 0;
        g.MediaType = d.removable ? RemovableMedia : FixedMedia;
        g.TracksPerCylinder = d.tracksPerCylinder;
        g.SectorsPerTrack = d.sectorsPerTrack;
        g.BytesPerSector = d.bytesPerSector;
        std::memcpy(answer + offsetof(DISK_GEOMETRY_EX, Geometry), &g, sizeof g);
        std::memcpy(answer + offsetof(DISK_GEOMETRY_EX, DiskSize), &d.size, sizeof d.size);
        DISK_PARTITION_INFO info{};
        info.SizeOfPartitionInfo = sizeof info;
        info.PartitionStyle = d.style;
        if (d.style == PARTITION_STYLE_MBR) {
            info.Mbr.Signature = d.signature;
        } else if (d.style == PARTITION_STYLE_GPT) {
            info.Gpt.DiskId = d.diskId;
        }
        std::memcpy(answer + offsetof(DISK_GEOMETRY_EX, Data), &info, sizeof info);
        return Answer(answer, sizeof answer, out, outBufferSize, bytesReturned);
    }

    if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        if (d.layoutError != ERROR_SUCCESS) {
            return Fail(d.layoutError);
        }
        if (!d.layoutAnswer.empty()) {
            if (outBufferSize < d.layoutAnswer.size()) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            return Answer(d.layoutAnswer.data(), static_cast<DWORD>(d.layoutAnswer.size()), out,
                          outBufferSize, bytesReturned);
        }
        const std::size_t needed = layout::kHeaderBytes + d.entries.size() * layout::kEntryBytes;
        if (outBufferSize < needed) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        DRIVE_LAYOUT_INFORMATION_EX header{};
        header.PartitionStyle = static_cast<DWORD>(d.style);
        header.PartitionCount = d.reportedCount.value_or(static_cast<DWORD>(d.entries.size()));
        if (d.style == PARTITION_STYLE_MBR) {
            header.Mbr.Signature = d.signature;
        } else if (d.style == PARTITION_STYLE_GPT) {
            const GptUsableArea usable =
                d.gptUsable.value_or(StandardGptUsableArea(d.size, d.bytesPerSector));
            header.Gpt.DiskId = d.diskId;
            header.Gpt.StartingUsableOffset.QuadPart = usable.start;
            header.Gpt.UsableLength.QuadPart = usable.length;
            header.Gpt.MaxPartitionCount = d.gptSlots;
        }
        std::memcpy(out, &header, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
        for (std::size_t i = 0; i < d.entries.size(); ++i) {
            std::memcpy(out + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                            i * sizeof(PARTITION_INFORMATION_EX),
                        &d.entries[i], sizeof(PARTITION_INFORMATION_EX));
        }
        if (bytesReturned) {
            *bytesReturned = static_cast<DWORD>(needed);
        }
        return TRUE;
    }

    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
        STORAGE_PROPERTY_QUERY query{};
        if (inBuffer == nullptr || inBufferSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        std::memcpy(&query, inBuffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
        if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery) {
            return Fail(ERROR_INVALID_FUNCTION);
        }
        if (d.storageError != ERROR_SUCCESS) {
            return Fail(d.storageError);
        }
        if (outBufferSize < offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (!d.storageAnswer.empty()) {
            return Answer(d.storageAnswer.data(), static_cast<DWORD>(d.storageAnswer.size()), out,
                          outBufferSize, bytesReturned);
        }
        STORAGE_DEVICE_DESCRIPTOR descriptor{};
        descriptor.Version = sizeof descriptor;
        descriptor.Size = sizeof descriptor;
        descriptor.RemovableMedia = d.removable;
        descriptor.BusType = d.bus;
        return Answer(&descriptor, sizeof descriptor, out, outBufferSize, bytesReturned);
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

UINT ModelDisk::GetDriveTypeW(const char16_t* rootPath) {
    if (rootPath == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    std::u16string_view root(rootPath, BoundedLength(rootPath, 64));
    constexpr std::u16string_view prefix = u"\\\\.\\PHYSICALDRIVE";
    if (StartsWith(root, prefix, true)) {
        std::u16string_view digits = root.substr(prefix.size());
        if (!digits.empty() && digits.back() == u'\\') {
            digits.remove_suffix(1);
        }
        const std::optional<std::int32_t> number = ParseDeviceNumber(digits);
        const DriveModel* d = number ? DriveAt(*number) : nullptr;
        return d != nullptr ? d->driveType : DRIVE_NO_ROOT_DIR;
    }
    if ((root.size() == 2 || (root.size() == 3 && root[2] == u'\\')) && root[1] == u':') {
        const Volume* volume = VolumeAt(Upper(root[0]));
        if (volume == nullptr) {
            return DRIVE_NO_ROOT_DIR;
        }
        return volume->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    return DRIVE_NO_ROOT_DIR;
}

DWORD ModelDisk::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    const std::span<const Root> roots = Roots();
    const std::size_t chars = roots.size() * 4; // "X:\" and its terminator each
    // Too small a buffer: the answer is the size it needs, terminator included, and nothing is written.
    if (buffer == nullptr || chars + 1 > bufferLength) {
        return static_cast<DWORD>(chars + 1);
    }
    char16_t* p = buffer;
    for (const Root& r : roots) {
        *p++ = r.letter;
        *p++ = u':';
        *p++ = u'\\';
        *p++ = 0;
    }
    *p = 0;
    return static_cast<DWORD>(chars);
}

DWORD ModelDisk::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) {
    if (targetPath == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The answer is a list of terminated strings with a final terminator: one target for a name,
    // every DOS device name without one.
    auto answer = [&](std::u16string_view list, std::size_t chars) -> DWORD {
        if (chars > maxChars) {
            Fail(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(targetPath, list.data(), list.size() * sizeof(char16_t));
        std::fill(targetPath + list.size(), targetPath + chars, u'\0');
        return static_cast<DWORD>(chars);
    };
    const std::span<const Root> roots = Roots();
    if (deviceName == nullptr) {
        std::u16string names;
        for (const Root& r : roots) {
            if (!r.dosFails) {
                names += r.letter;
                names += u':';
                names += u'\0';
            }
        }
        return answer(names, names.size() + 1);
    }
    // "X:" and nothing else names a drive; the third character is read only after the second.
    if (deviceName[0] != 0 && deviceName[1] == u':' && deviceName[2] == 0) {
        const char16_t letter = Upper(deviceName[0]);
        for (const Root& r : roots) {
            if (Upper(r.letter) == letter) {
                if (r.dosFails) {
                    break;
                }
                return answer(r.dosTarget, r.dosTarget.size() + 2);
            }
        }
    }
    Fail(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL ModelDisk::GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                      DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                      char16_t* fileSystemName, DWORD fileSystemNameSize) {
    if (rootPath == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    // A drive root ("C:\\") or a partition's own volume root, which answers with or without a letter.
    const std::u16string_view root(rootPath, BoundedLength(rootPath, 80));
    const Volume* volume = nullptr;
    if (const std::optional<PartitionRef> partition = ParsePartitionVolumeRoot(root)) {
        if (IsNeverMounted(partition->disk, partition->partition)) {
            return Fail(kErrorUnrecognizedVolume);
        }
        DWORD error = kErrorUnrecognizedVolume;
        volume = PartitionVolumeAt(partition->disk, partition->partition, error);
        if (volume == nullptr) {
            return Fail(error);
        }
    } else if (root.size() == 3 && root[1] == u':' && root[2] == u'\\') {
        volume = VolumeAt(Upper(root[0]));
    }
    if (volume == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    if ((volumeName != nullptr && volume->label.size() + 1 > volumeNameSize) ||
        (fileSystemName != nullptr && volume->fileSystem.size() + 1 > fileSystemNameSize)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (volumeName != nullptr) {
        CopyOut(volume->label, volumeName);
    }
    if (fileSystemName != nullptr) {
        CopyOut(volume->fileSystem, fileSystemName);
    }
    if (serialNumber != nullptr) {
        *serialNumber = volume->serial;
    }
    if (maxComponentLength != nullptr) {
        *maxComponentLength = 255;
    }
    if (fileSystemFlags != nullptr) {
        *fileSystemFlags = kFileCasePreservedNames | kFileUnicodeOnDisk;
        if (volume->fileSystem == u"NTFS") {
            *fileSystemFlags |= kFileCaseSensitiveSearch | kFilePersistentAcls;
        }
    }
    return TRUE;
}

bool ModelDisk::IsNeverMounted(std::int32_t disk, std::uint32_t partition) {
    const DriveModel* d = DriveAt(disk);
    if (d == nullptr || partition == 0) {
        return false;
    }
    const auto entry =
        std::find_if(d->entries.begin(), d->entries.end(),
                     [&](const PARTITION_INFORMATION_EX& e) { return e.PartitionNumber == partition; });
    return entry != d->entries.end() && NeverMounted(d->style, *entry);
}

HMODULE ModelDisk::LoadLibraryW(const char16_t* fileName) {
    if (fileName == nullptr ||
        !EqualsIgnoringAsciiCase(std::u16string_view(fileName, BoundedLength(fileName, 16)), u"ntdll.dll")) {
        Fail(kErrorModNotFound);
        return nullptr;
    }
    return kNtdll;
}

FARPROC ModelDisk::GetProcAddress(HMODULE module, const char* procName) {
    if (module != kNtdll || procName == nullptr) {
        return nullptr;
    }
    return NtEntryPoints<ModelDisk>::Find(procName);
}

NTSTATUS ModelDisk::OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    if (link == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
        attributes->RootDirectory != nullptr || (attributes->ObjectName->Length % 2) != 0 ||
        (attributes->ObjectName->Length != 0 && attributes->ObjectName->Buffer == nullptr)) {
        return kStatusInvalidParameter;
    }
    if ((access & SYMBOLIC_LINK_QUERY) == 0) {
        return kStatusAccessDenied;
    }
    const std::u16string_view name(reinterpret_cast<const char16_t*>(attributes->ObjectName->Buffer),
                                   attributes->ObjectName->Length / 2);
    const bool ignoreCase = (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
    std::u16string target;
    const std::optional<PartitionRef> partition = ParsePartitionLink(name, ignoreCase);
    const std::int32_t disk = partition ? partition->disk : 0;
    const std::uint32_t number = partition ? partition->partition : 0;
    const DriveModel* drive = nullptr;
    if (partition && (drive = DriveAt(disk)) != nullptr && drive->openError == ERROR_SUCCESS &&
        drive->partitionLinks) {
        // Partition 0 names the whole disk; partition n its volume, when the drive has one.
        if (number == 0) {
            target = FormatBounded(64, u"\\Device\\Harddisk%d\\DR%d", {disk, disk});
        } else if (static_cast<std::size_t>(number) <= drive->volumeOfNumber.size() &&
                   drive->volumeOfNumber[static_cast<std::size_t>(number) - 1] != 0) {
            target = FormatBounded(64, u"\\Device\\HarddiskVolume%u",
                                   {drive->volumeOfNumber[static_cast<std::size_t>(number) - 1]});
        } else {
            return kStatusObjectNameNotFound;
        }
    } else if (!ExtraLink(name, ignoreCase, target)) {
        return kStatusObjectNameNotFound;
    }
    HANDLE h = NewHandle();
    linkHandles_.emplace_back(h, std::move(target));
    *link = h;
    return kStatusSuccess;
}

NTSTATUS ModelDisk::QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
    auto it = std::find_if(linkHandles_.begin(), linkHandles_.end(),
                           [&](const auto& open) { return open.first == link; });
    if (it == linkHandles_.end()) {
        return kStatusInvalidHandle;
    }
    if (target == nullptr) {
        return kStatusInvalidParameter;
    }
    const std::size_t bytes = it->second.size() * sizeof(char16_t);
    if (returnedLength) {
        *returnedLength = static_cast<ULONG>(bytes);
    }
    if (bytes > target->MaximumLength || target->Buffer == nullptr) {
        return kStatusBufferTooSmall;
    }
    std::memcpy(target->Buffer, it->second.data(), bytes);
    target->Length = static_cast<USHORT>(bytes);
    return kStatusSuccess;
}

NTSTATUS ModelDisk::CloseLink(HANDLE link) {
    auto it = std::find_if(linkHandles_.begin(), linkHandles_.end(),
                           [&](const auto& open) { return open.first == link; });
    if (it == linkHandles_.end()) {
        return kStatusInvalidHandle;
    }
    linkHandles_.erase(it);
    return kStatusSuccess;
}

} // namespace platform::model
