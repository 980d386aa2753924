#include "per/DriveData.h"

#include "platform/disk_api.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace PER {

namespace {

// Process-wide, as the module stays loaded for the life of the process once found.
HMODULE ntdllModule = nullptr;
// Serial of the backend the module was loaded through.
std::uint64_t ntdllBackend = 0;

constexpr DWORD kVolumeTextChars = 261;
constexpr DWORD kRootStringChars = 105; // 26 roots of four characters and the final terminator
constexpr DWORD kDosTargetChars = 1024;
constexpr std::uint16_t kLinkTargetBytes = 1024;

} // namespace

DriveData::DriveData() = default;

DriveData::DriveData(std::int32_t diskNumber_, HANDLE deviceHandle_)
    : deviceHandle(deviceHandle_), diskNumber(diskNumber_) {}

DriveData::~DriveData() {
    deviceHandle = nullptr; // lent by the DriveDevice, which closes it after this object is gone
    DeleteRows();
}

void DriveData::DeleteRows() {
    for (PartitionEntry* row : rows) {
        delete row;
    }
    rows.clear();
    rows.shrink_to_fit();
}

void DriveData::AppendRow(PartitionEntry* row) {
    row->index = static_cast<std::int32_t>(rows.size());
    rows.push_back(row);
}

bool DriveData::GetVolumeInfo(PartitionEntry& row, std::u16string& fileSystem, std::u16string& label) {
    row.driveLetter += u":\\";
    char16_t volumeName[kVolumeTextChars] = {};
    char16_t fsName[kVolumeTextChars] = {};
    DWORD maxComponentLength = 0;
    DWORD fsFlags = 0;
    if (!platform::Disk().GetVolumeInformationW(row.driveLetter.c_str(), volumeName, kVolumeTextChars,
                                                nullptr, &maxComponentLength, &fsFlags, fsName,
                                                kVolumeTextChars)) {
        (void)platform::Disk().GetLastError(); // fetched and not reported
        fileSystem.clear();
        label.clear();
        return false;
    }
    // A backend that fills a buffer to the brim without a terminator must not make us read past it.
    fileSystem.assign(fsName, platform::BoundedLength(fsName, kVolumeTextChars));
    label.assign(volumeName, platform::BoundedLength(volumeName, kVolumeTextChars));
    if (label.empty()) {
        label = u"NONAME";
    }
    return true;
}

bool DriveData::GetDriveLetter(std::uint32_t partitionNumber, char16_t& letter) {
    letter = 0;
    char16_t linkName[64];
    platform::FormatInto(linkName, 64, u"\\Device\\Harddisk%d\\Partition%d",
                         {diskNumber, static_cast<std::int32_t>(partitionNumber)});
    // Not zero-filled: a successful query always terminates the answer, a failed one is not read.
    char16_t target[kLinkTargetBytes];
    if (!QuerySymbolicLinkTarget(linkName, target, kLinkTargetBytes)) {
        return false;
    }
    const std::u16string_view linkTarget(target, platform::BoundedLength(target, kLinkTargetBytes));

    char16_t roots[kRootStringChars] = {};
    DWORD n = platform::Disk().GetLogicalDriveStringsW(kRootStringChars, roots);
    // A count beyond the buffer is the size it would have needed, not characters we hold.
    n = std::min<DWORD>(n, kRootStringChars - 1);
    for (DWORD i = 0; i < n; i += 4) {
        const char16_t deviceName[3] = {roots[i], roots[i + 1], 0};
        // Not zero-filled: this runs for every root and every partition, and only the characters the
        // call says it stored are read.
        char16_t dosTarget[kDosTargetChars];
        DWORD count = platform::Disk().QueryDosDeviceW(deviceName, dosTarget, kDosTargetChars);
        if (count == 0) {
            continue;
        }
        // The first target of the answer is the link's target when it starts with the link's
        // characters and ends right after them; the link holds no zero, so this is the same as
        // measuring the first target and comparing, without measuring every target.
        // Targets differ in their device numbers at the end, so the comparison runs backwards.
        const std::size_t held = std::min<DWORD>(count, kDosTargetChars);
        const std::size_t length = linkTarget.size();
        if (length <= held && (length == held || dosTarget[length] == 0) &&
            std::equal(linkTarget.rbegin(), linkTarget.rend(),
                       std::make_reverse_iterator(dosTarget + length))) {
            letter = roots[i];
            return true;
        }
    }
    return false;
}

std::int32_t DriveData::GetDeviceType() {
    std::u16string path = platform::FormatBounded(64, u"\\\\.\\PHYSICALDRIVE%d\\", {diskNumber});
    UINT type = platform::Disk().GetDriveTypeW(path.c_str());
    switch (type) {
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR:
    case DRIVE_REMOVABLE:
    case DRIVE_REMOTE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
        return static_cast<std::int32_t>(type);
    case DRIVE_FIXED: {
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        STORAGE_DEVICE_DESCRIPTOR descriptor{};
        descriptor.Size = sizeof descriptor;
        DWORD returned = 0;
        BOOL ok = platform::Disk().DeviceIoControl(deviceHandle, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                                                   sizeof query, &descriptor, sizeof descriptor, &returned);
        return (ok && descriptor.BusType == BusTypeUsb) ? 7 : 3;
    }
    default:
        return 0;
    }
}

std::int64_t DriveData::GetDiskSize() {
    DISK_GEOMETRY_EX geometry;
    std::memset(&geometry, 0, sizeof geometry);
    DWORD returned = 0;
    // The result is not examined: a failed query leaves the buffer zero.
    platform::Disk().DeviceIoControl(deviceHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                                     sizeof geometry, &returned);
    return geometry.DiskSize.QuadPart;
}

std::int32_t DriveData::GetEntryCount() const {
    return static_cast<std::int32_t>(rows.size());
}

PartitionEntry* DriveData::GetEntry(std::uint32_t position) const {
    return position < rows.size() ? rows[position] : nullptr;
}

bool QuerySymbolicLinkTarget(const char16_t* linkName, char16_t* target, std::uint16_t capacityBytes) {
    platform::DiskApi& disk = platform::Disk();
    if (ntdllModule == nullptr || ntdllBackend != disk.Serial()) {
        ntdllBackend = disk.Serial();
        ntdllModule = disk.LoadLibraryW(u"ntdll.dll");
        if (ntdllModule == nullptr) {
            return false;
        }
    }
    auto open = reinterpret_cast<platform::NtOpenSymbolicLinkObjectFn>(
        disk.GetProcAddress(ntdllModule, "NtOpenSymbolicLinkObject"));
    auto query = reinterpret_cast<platform::NtQuerySymbolicLinkObjectFn>(
        disk.GetProcAddress(ntdllModule, "NtQuerySymbolicLinkObject"));
    auto close = reinterpret_cast<platform::NtCloseFn>(disk.GetProcAddress(ntdllModule, "NtClose"));
    if (open == nullptr || query == nullptr || close == nullptr) {
        return false;
    }

    std::size_t chars = 0;
    while (linkName[chars] != 0) {
        ++chars;
    }
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>(chars * 2);
    name.MaximumLength = static_cast<USHORT>(chars * 2 + 2);
    name.Buffer = reinterpret_cast<decltype(name.Buffer)>(const_cast<char16_t*>(linkName));

    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof(OBJECT_ATTRIBUTES);
    attributes.RootDirectory = nullptr;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;

    HANDLE link = nullptr;
    if (open(&link, SYMBOLIC_LINK_QUERY, &attributes) != 0) {
        return false;
    }
    UNICODE_STRING answer;
    answer.Length = 0;
    answer.MaximumLength = capacityBytes;
    answer.Buffer = reinterpret_cast<decltype(answer.Buffer)>(target);
    if (query(link, &answer, nullptr) != 0) {
        close(link);
        return false;
    }
    // The terminator goes behind the answer; a length beyond the capacity would put it outside.
    target[std::min<std::size_t>(answer.Length, capacityBytes) / 2] = 0;
    close(link);
    return true;
}

} // namespace PER
