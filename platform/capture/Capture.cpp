#include "platform/capture/Capture.h"

#include "format/GptCheck.h"
#include "format/Mbr.h"
#include "platform/checked_math.h"
#include "platform/disk_facts.h"
#include "platform/document/JsonDocument.h"
#include "platform/gpt_bytes.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <set>

namespace platform::capture {

namespace {

using nlohmann::json;

// Limits that no real machine comes near; a document beyond them is not a capture.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxSmallAnswerBytes = 4096;
constexpr std::int64_t kMaxDiskCount = 1024;
constexpr std::size_t kMaxTextChars = 1024;
constexpr USHORT kLinkTargetBytes = 1024;
constexpr std::size_t kMaxSectorPieces = 4096;
constexpr std::size_t kMaxSectorBytes = 1024 * 1024;
// A capture of a PC is some hundred kilobytes. The largest any machine could make, 32 drives of 128
// partitions each, is 8.4 MB with 512-byte sectors and 38.5 MB with 4096-byte sectors (every
// partition's boot sector kept), nested 5 levels deep with 37,876 values: the limits are well above
// it, and keep what a document costs to read within a few times its size.
constexpr document::Limits kCaptureLimits{"capture", 128 * 1024 * 1024, 32, 1000000};

Answer Ask(DiskApi& disk, HANDLE drive, DWORD code, const void* in, DWORD inSize,
           std::vector<std::uint8_t> buffer) {
    DWORD returned = 0;
    Answer answer;
    if (!disk.DeviceIoControl(drive, code, in, inSize, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &returned)) {
        answer.error = disk.GetLastError();
        if (answer.error == ERROR_SUCCESS) {
            answer.error = ERROR_NOT_READY;
        }
        return answer;
    }
    buffer.resize(std::min<std::size_t>(returned, buffer.size()));
    answer.bytes = std::move(buffer);
    return answer;
}

// The layout, grown as the inventory grows its buffer, up to the inventory's bound: a drive that is
// never satisfied answers a replay beyond it just as it answered the capture.
Answer AskLayout(DiskApi& disk, HANDLE drive) {
    for (std::size_t size = layout::kHeaderBytes + 4 * layout::kEntryBytes; size <= kMostLayoutBytes;
         size += 4 * layout::kEntryBytes) {
        Answer answer =
            Ask(disk, drive, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, std::vector<std::uint8_t>(size));
        if (answer.error != ERROR_INSUFFICIENT_BUFFER) {
            return answer;
        }
    }
    return Answer{ERROR_INSUFFICIENT_BUFFER, {}};
}

// The partition numbers a layout answer lists.
std::set<std::uint32_t> PartitionNumbers(const std::vector<std::uint8_t>& layoutBytes) {
    std::set<std::uint32_t> numbers;
    for (std::size_t at = layout::kHeaderBytes; at + layout::kEntryBytes <= layoutBytes.size();
         at += layout::kEntryBytes) {
        DWORD number = 0;
        std::memcpy(&number, layoutBytes.data() + at + offsetof(PARTITION_INFORMATION_EX, PartitionNumber),
                    sizeof number);
        if (number != 0) {
            numbers.insert(number);
        }
    }
    return numbers;
}

struct Ntdll {
    NtOpenSymbolicLinkObjectFn open = nullptr;
    NtQuerySymbolicLinkObjectFn query = nullptr;
    NtCloseFn close = nullptr;
};

Ntdll LoadNtdll(DiskApi& disk) {
    Ntdll nt;
    HMODULE module = disk.LoadLibraryW(u"ntdll.dll");
    if (module != nullptr) {
        nt.open = reinterpret_cast<NtOpenSymbolicLinkObjectFn>(
            disk.GetProcAddress(module, "NtOpenSymbolicLinkObject"));
        nt.query = reinterpret_cast<NtQuerySymbolicLinkObjectFn>(
            disk.GetProcAddress(module, "NtQuerySymbolicLinkObject"));
        nt.close = reinterpret_cast<NtCloseFn>(disk.GetProcAddress(module, "NtClose"));
    }
    return nt;
}

std::optional<std::u16string> LinkTarget(const Ntdll& nt, std::u16string name) {
    if (nt.open == nullptr || nt.query == nullptr || nt.close == nullptr) {
        return std::nullopt;
    }
    UNICODE_STRING objectName{};
    objectName.Length = static_cast<USHORT>(name.size() * 2);
    objectName.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
    objectName.Buffer = reinterpret_cast<decltype(objectName.Buffer)>(name.data());
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE link = nullptr;
    if (nt.open(&link, SYMBOLIC_LINK_QUERY, &attributes) != 0) {
        return std::nullopt;
    }
    std::u16string target(kLinkTargetBytes / 2, u'\0');
    UNICODE_STRING answer{};
    answer.MaximumLength = kLinkTargetBytes;
    answer.Buffer = reinterpret_cast<decltype(answer.Buffer)>(target.data());
    const NTSTATUS status = nt.query(link, &answer, nullptr);
    nt.close(link);
    if (status != 0) {
        return std::nullopt;
    }
    target.resize(std::min<std::size_t>(answer.Length, kLinkTargetBytes) / 2);
    return target;
}

// Text pieces joined by appending (GCC 12 warns falsely on "literal" + a temporary string at -O3).
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) {
        out += piece;
    }
    return out;
}

CapturedVolume AskVolume(DiskApi& disk, const std::u16string& root) {
    CapturedVolume volume;
    char16_t label[261] = {};
    char16_t fileSystem[261] = {};
    DWORD maxComponent = 0;
    DWORD flags = 0;
    if (!disk.GetVolumeInformationW(root.c_str(), label, 261, &volume.serial, &maxComponent, &flags,
                                    fileSystem, 261)) {
        volume.error = disk.GetLastError();
        if (volume.error == ERROR_SUCCESS) {
            volume.error = ERROR_NOT_READY;
        }
        volume.serial = 0;
        return volume;
    }
    volume.label = std::u16string(label, BoundedLength(label, 261));
    volume.fileSystem = std::u16string(fileSystem, BoundedLength(fileSystem, 261));
    return volume;
}

// The volume read through a root.
void SetVolume(CapturedRoot& root, CapturedVolume volume) {
    root.volumeRead = true;
    root.label = std::move(volume.label);
    root.fileSystem = std::move(volume.fileSystem);
    root.serial = volume.serial;
}

// Reads [offset, offset + size) of the drive into the capture; what cannot be read is left out.
void Keep(DiskApi& disk, HANDLE drive, std::int64_t offset, DWORD size, CapturedDrive& captured) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    std::vector<std::uint8_t> bytes(size);
    DWORD got = 0;
    if (offset >= 0 && disk.SetFilePointerEx(drive, at, nullptr, FILE_BEGIN) &&
        disk.ReadFile(drive, bytes.data(), size, &got) && got > 0) {
        bytes.resize(got);
        captured.sectors[offset] = std::move(bytes);
    }
}

// The table's sectors (behind a protective MBR, what the format layer's GPT reader reads of both
// copies, wherever their headers place them, so that a replay judges the table alike; an MBR's
// sector 0) and every partition's first sector.
void ReadSectors(DiskApi& disk, HANDLE drive, CapturedDrive& captured) {
    if (captured.geometry.bytes.size() < offsetof(DISK_GEOMETRY_EX, Data)) {
        return;
    }
    DISK_GEOMETRY_EX geometry{};
    std::memcpy(&geometry, captured.geometry.bytes.data(), offsetof(DISK_GEOMETRY_EX, Data));
    const std::int64_t sector = geometry.Geometry.BytesPerSector;
    const std::int64_t size = geometry.DiskSize.QuadPart;
    if (sector < 512 || sector > 65536 || size <= 0) {
        return;
    }
    DWORD style = PARTITION_STYLE_RAW;
    if (captured.layout.bytes.size() >= layout::kHeaderBytes) {
        std::memcpy(&style, captured.layout.bytes.data(), sizeof style);
    }
    CapturedDrive probe;
    Keep(disk, drive, 0, static_cast<DWORD>(sector), probe);
    const auto first = probe.sectors.find(0);
    if (style == PARTITION_STYLE_MBR) {
        Keep(disk, drive, 0, static_cast<DWORD>(sector), captured);
    } else if (first != probe.sectors.end() && format::mbr::IsProtective(first->second)) {
        const format::ReadAt keep = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > UINT32_MAX) {
                return false;
            }
            Keep(disk, drive, static_cast<std::int64_t>(offset), static_cast<DWORD>(length), captured);
            const auto kept = captured.sectors.find(static_cast<std::int64_t>(offset));
            if (kept == captured.sectors.end() || kept->second.size() != length) {
                return false;
            }
            std::memcpy(buffer, kept->second.data(), length);
            return true;
        };
        (void)format::gpt::ReadCopies(keep, static_cast<std::uint32_t>(sector),
                                      static_cast<std::uint64_t>(size));
    }
    if (captured.layout.bytes.size() < layout::kHeaderBytes) {
        return;
    }
    for (std::size_t at = layout::kHeaderBytes; at + layout::kEntryBytes <= captured.layout.bytes.size();
         at += layout::kEntryBytes) {
        PARTITION_INFORMATION_EX entry{};
        std::memcpy(&entry, captured.layout.bytes.data() + at, sizeof entry);
        const std::int64_t start = entry.StartingOffset.QuadPart;
        if (entry.PartitionNumber != 0 && start > 0 && start % sector == 0 && start < size &&
            captured.sectors.count(start) == 0) {
            Keep(disk, drive, start, static_cast<DWORD>(sector), captured);
        }
    }
}

// Reading: every field is checked, and every failure names what was wrong. The checks sit deep in
// the readers of nested fields; a refusal unwinds from there to the one place that makes it the
// reader's result (ReadDocument), and never leaves this file.
struct Refusal {
    std::string what;
};
[[noreturn]] void Bad(const std::string& what) {
    throw Refusal{what};
}

const json& Field(const json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) {
        Bad(where + ": \"" + name + "\" is missing");
    }
    return *it;
}

// A whole number within [min, max]. One past what 64 bits hold, which JSON readers give as a
// floating-point number, or past the field's range is refused by name, never cut to fit.
std::int64_t Integer(const json& object, const char* name, const std::string& where, std::int64_t min,
                     std::int64_t max) {
    const json& value = Field(object, name, where);
    const std::string field = where + ": \"" + name + "\"";
    const std::string outOfRange =
        field + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && (d >= 0x1p63 || d < -0x1p63)) {
            Bad(outOfRange);
        }
    }
    if (!value.is_number_integer()) {
        Bad(field + " is not a whole number");
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        Bad(outOfRange);
    }
    const std::int64_t n = value.get<std::int64_t>();
    if (n < min || n > max) {
        Bad(outOfRange);
    }
    return n;
}

std::string String(const json& value, const std::string& where, std::size_t maxBytes = kMaxTextChars * 4) {
    if (!value.is_string()) {
        Bad(where + " is not a text");
    }
    std::string text = value.get<std::string>();
    if (text.size() > maxBytes) {
        Bad(where + " is too long");
    }
    return text;
}

std::u16string Text(const json& object, const char* name, const std::string& where) {
    return FromUtf8(String(Field(object, name, where), where + ": \"" + name + "\""));
}

std::vector<std::uint8_t> Bytes(const std::string& hex, const std::string& where, std::size_t maxBytes) {
    if (hex.size() % 2 != 0) {
        Bad(where + ": odd number of hexadecimal digits");
    }
    if (hex.size() / 2 > maxBytes) {
        Bad(where + ": too many bytes");
    }
    std::optional<std::vector<std::uint8_t>> bytes = BytesFromHex(hex);
    if (!bytes) {
        Bad(where + ": not hexadecimal");
    }
    return std::move(*bytes);
}

Answer ReadAnswer(const json& drive, const char* name, const std::string& where, std::size_t minBytes,
                  std::size_t maxBytes) {
    const std::string at = where + "." + name;
    const json& value = Field(drive, name, where);
    if (!value.is_object()) {
        Bad(at + " is not an object");
    }
    Answer answer;
    answer.error = static_cast<DWORD>(Integer(value, "error", at, 0, UINT32_MAX));
    if (answer.error != ERROR_SUCCESS) {
        if (value.contains("bytes")) {
            Bad(at + ": a failed query has no bytes");
        }
        return answer;
    }
    answer.bytes = Bytes(String(Field(value, "bytes", at), at + ".bytes", 2 * maxBytes + 2), at, maxBytes);
    if (answer.bytes.size() < minBytes) {
        Bad(at + ": " + std::to_string(answer.bytes.size()) + " bytes, fewer than the answer holds");
    }
    return answer;
}

} // namespace

Capture TakeCapture(DiskApi& disk, std::int32_t diskCount,
                    const std::function<std::string(std::int32_t)>& pathOf,
                    const std::function<std::optional<std::string>(std::int32_t)>& openFailure) {
    // The ntdll entry points act on the installed backend.
    ScopedDiskApi use(disk);
    Capture capture;
    capture.diskCount = diskCount;
    const Ntdll nt = LoadNtdll(disk);
    for (std::int32_t n = 0; n < diskCount; ++n) {
        const std::string name = Cat({"\\\\.\\PhysicalDrive", std::to_string(n)});
        HANDLE h = disk.CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    OPEN_EXISTING, 0);
        CapturedDrive drive;
        drive.number = n;
        drive.path = pathOf(n);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            drive.openError = disk.GetLastError();
            if (drive.openError == ERROR_SUCCESS) {
                drive.openError = ERROR_NOT_READY;
            }
            const std::optional<std::string> problem = openFailure(n);
            if (!problem) {
                continue; // no such drive
            }
            drive.openProblem = *problem;
            capture.drives.push_back(std::move(drive));
            continue;
        }
        drive.geometry = Ask(disk, h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                             std::vector<std::uint8_t>(layout::kGeometryWithStyleBytes));
        drive.layout = AskLayout(disk, h);
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        std::vector<std::uint8_t> descriptor(sizeof(STORAGE_DEVICE_DESCRIPTOR));
        const DWORD size = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        std::memcpy(descriptor.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, Size), &size, sizeof size);
        drive.storage =
            Ask(disk, h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, std::move(descriptor));
        ReadSectors(disk, h, drive);
        disk.CloseHandle(h);
        drive.driveType = disk.GetDriveTypeW(FormatBounded(64, u"\\\\.\\PHYSICALDRIVE%d\\", {n}).c_str());
        for (std::uint32_t number : PartitionNumbers(drive.layout.bytes)) {
            const std::u16string link = PartitionLink(n, number);
            if (std::optional<std::u16string> target = LinkTarget(nt, link)) {
                drive.links[number] = std::move(*target);
            }
            drive.partitionVolumes[number] = AskVolume(disk, PartitionVolumeRoot(n, number));
        }
        capture.drives.push_back(std::move(drive));
    }

    std::u16string roots(128, u'\0');
    DWORD chars = disk.GetLogicalDriveStringsW(static_cast<DWORD>(roots.size()), roots.data());
    if (chars >= roots.size()) {
        roots.assign(chars + 1, u'\0');
        chars = disk.GetLogicalDriveStringsW(static_cast<DWORD>(roots.size()), roots.data());
    }
    for (std::size_t at = 0; chars < roots.size() && at + 3 <= chars; at += 4) {
        CapturedRoot root;
        root.letter = roots[at];
        const char16_t device[] = {root.letter, u':', 0};
        std::u16string target(1024, u'\0');
        if (disk.QueryDosDeviceW(device, target.data(), static_cast<DWORD>(target.size())) != 0) {
            root.dosTarget = std::u16string(target.c_str());
        }
        CapturedVolume volume = AskVolume(disk, std::u16string{root.letter, u':', u'\\'});
        if (volume.error == ERROR_SUCCESS) {
            SetVolume(root, std::move(volume));
        }
        capture.roots.push_back(std::move(root));
    }
    return capture;
}

std::string ToJson(const Capture& capture) {
    json drives = json::array();
    for (const CapturedDrive& d : capture.drives) {
        json drive = {{"number", d.number}, {"path", d.path}, {"openError", d.openError}};
        if (d.openError != ERROR_SUCCESS) {
            drive["openProblem"] = d.openProblem;
        } else {
            auto answer = [](const Answer& a) {
                json j = {{"error", a.error}};
                if (a.error == ERROR_SUCCESS) {
                    j["bytes"] = BytesToHex(a.bytes);
                }
                return j;
            };
            drive["driveType"] = d.driveType;
            drive["geometry"] = answer(d.geometry);
            drive["layout"] = answer(d.layout);
            drive["storage"] = answer(d.storage);
            json links = json::array();
            for (const auto& [number, target] : d.links) {
                links.push_back({{"partition", number}, {"target", ToUtf8(target)}});
            }
            drive["links"] = std::move(links);
            json volumes = json::array();
            for (const auto& [number, v] : d.partitionVolumes) {
                json volume = {{"partition", number}, {"error", v.error}};
                if (v.error == ERROR_SUCCESS) {
                    volume["label"] = ToUtf8(v.label);
                    volume["fileSystem"] = ToUtf8(v.fileSystem);
                    volume["serial"] = v.serial;
                }
                volumes.push_back(std::move(volume));
            }
            drive["partitionVolumes"] = std::move(volumes);
            json sectors = json::array();
            for (const auto& [offset, bytes] : d.sectors) {
                sectors.push_back({{"offset", offset}, {"bytes", BytesToHex(bytes)}});
            }
            drive["sectors"] = std::move(sectors);
        }
        drives.push_back(std::move(drive));
    }
    json roots = json::array();
    for (const CapturedRoot& r : capture.roots) {
        json root = {{"letter", ToUtf8(std::u16string(1, r.letter))}};
        root["dosTarget"] = r.dosTarget ? json(ToUtf8(*r.dosTarget)) : json(nullptr);
        root["volume"] =
            r.volumeRead
                ? json{{"label", ToUtf8(r.label)}, {"fileSystem", ToUtf8(r.fileSystem)}, {"serial", r.serial}}
                : json(nullptr);
        roots.push_back(std::move(root));
    }
    const json document = {{"format", kFormatName},
                           {"formatVersion", kFormatVersion},
                           {"diskCount", capture.diskCount},
                           {"drives", std::move(drives)},
                           {"roots", std::move(roots)}};
    return document.dump(1, ' ', true) + "\n";
}

base::Result<> WriteNewFile(const std::string& path, const std::string& text) {
#ifdef _WIN32
    // CREATE_NEW fails on anything in the name's place, a link included.
    HANDLE file =
        ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return base::Fail(error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                              ? "it exists already; a capture never replaces a file"
                              : Cat({"it cannot be created (error ", std::to_string(error), ")"}));
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    const bool closed = ::CloseHandle(file) != 0;
    if (!ok || !closed) {
        ::DeleteFileA(path.c_str());
    }
#else
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return base::Fail(errno == EEXIST ? "it exists already; a capture never replaces a file"
                                          : posix::ErrnoText(errno));
    }
    const bool ok = posix::WriteAll(fd.Get(), text.data(), text.size()).Ok();
    const bool closed = fd.Close() == 0;
    if (!ok || !closed) {
        ::unlink(path.c_str());
    }
#endif
    if (!ok || !closed) {
        return base::Fail("it could not be written in full");
    }
    return {};
}

namespace {

// The list `name` of object (at `where`), called `what` when it is not one.
const json& List(const json& object, const char* name, const std::string& where, const std::string& what) {
    const json& list = Field(object, name, where);
    if (!list.is_array()) {
        Bad(what + " is not a list");
    }
    return list;
}

// Item k of a list of objects, called `at`.
const json& Item(const json& list, std::size_t k, const std::string& at) {
    if (!list[k].is_object()) {
        Bad(at + " is not an object");
    }
    return list[k];
}

// The label, file-system name and serial number of a volume that was read.
CapturedVolume VolumeFields(const json& volume, const std::string& at) {
    CapturedVolume read;
    read.label = Text(volume, "label", at);
    read.fileSystem = Text(volume, "fileSystem", at);
    read.serial = static_cast<DWORD>(Integer(volume, "serial", at, 0, UINT32_MAX));
    return read;
}

// The capture a parsed document holds.
Capture FromDocument(const json& document) {
    if (!document.is_object()) {
        Bad("not a capture: the document is not an object");
    }
    if (String(Field(document, "format", "document"), "\"format\"") != kFormatName) {
        Bad(Cat({"not a capture: the format is not \"", kFormatName, "\""}));
    }
    // Version 1 named its version "version"; from version 2 on, every drumlin document says
    // "formatVersion". Both hold the same fields.
    const bool first = !document.contains("formatVersion") && document.contains("version");
    const std::int64_t version =
        Integer(document, first ? "version" : "formatVersion", "document", INT64_MIN, INT64_MAX);
    if (version < kOldestFormatVersion || version > kFormatVersion || (version == 1) != first) {
        Bad(Cat({"capture version ", std::to_string(version),
                 " is not supported (this program reads versions ", std::to_string(kOldestFormatVersion),
                 " to ", std::to_string(kFormatVersion), ")"}));
    }
    Capture capture;
    capture.diskCount =
        static_cast<std::int32_t>(Integer(document, "diskCount", "document", 0, kMaxDiskCount));

    const json& drives = List(document, "drives", "document", "\"drives\"");
    std::int32_t previous = -1;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string where = Cat({"drives[", std::to_string(i), "]"});
        const json& d = Item(drives, i, where);
        CapturedDrive drive;
        drive.number = static_cast<std::int32_t>(Integer(d, "number", where, 0, capture.diskCount - 1));
        if (drive.number <= previous) {
            Bad(where + ": drive numbers must ascend, each once");
        }
        previous = drive.number;
        drive.path = String(Field(d, "path", where), where + ".path");
        drive.openError = static_cast<DWORD>(Integer(d, "openError", where, 0, UINT32_MAX));
        if (drive.openError != ERROR_SUCCESS) {
            drive.openProblem = String(Field(d, "openProblem", where), where + ".openProblem");
            capture.drives.push_back(std::move(drive));
            continue;
        }
        drive.driveType = static_cast<UINT>(Integer(d, "driveType", where, 0, 6));
        drive.geometry =
            ReadAnswer(d, "geometry", where, offsetof(DISK_GEOMETRY_EX, Data), kMaxSmallAnswerBytes);
        drive.layout = ReadAnswer(d, "layout", where, layout::kHeaderBytes, kMaxAnswerBytes);
        if (drive.layout.error == ERROR_SUCCESS) {
            const std::size_t entries =
                (drive.layout.bytes.size() - layout::kHeaderBytes) / layout::kEntryBytes;
            DWORD count = 0;
            std::memcpy(&count,
                        drive.layout.bytes.data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionCount),
                        sizeof count);
            if ((drive.layout.bytes.size() - layout::kHeaderBytes) % layout::kEntryBytes != 0 ||
                count != entries) {
                Bad(where + ".layout: its partition count (" + std::to_string(count) +
                    ") disagrees with its " + std::to_string(drive.layout.bytes.size()) + " bytes");
            }
        }
        drive.storage = ReadAnswer(d, "storage", where, offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType),
                                   kMaxSmallAnswerBytes);
        const json& links = List(d, "links", where, where + ".links");
        for (std::size_t k = 0; k < links.size(); ++k) {
            const std::string at = where + ".links[" + std::to_string(k) + "]";
            const json& link = Item(links, k, at);
            const auto number = static_cast<std::uint32_t>(Integer(link, "partition", at, 0, UINT32_MAX));
            if (!drive.links.emplace(number, Text(link, "target", at)).second) {
                Bad(at + ": partition " + std::to_string(number) + " is given twice");
            }
        }
        const json& volumes = List(d, "partitionVolumes", where, where + ".partitionVolumes");
        for (std::size_t k = 0; k < volumes.size(); ++k) {
            const std::string at = Cat({where, ".partitionVolumes[", std::to_string(k), "]"});
            const json& v = Item(volumes, k, at);
            const auto number = static_cast<std::uint32_t>(Integer(v, "partition", at, 1, UINT32_MAX));
            const auto error = static_cast<DWORD>(Integer(v, "error", at, 0, UINT32_MAX));
            CapturedVolume volume = error == ERROR_SUCCESS ? VolumeFields(v, at) : CapturedVolume{};
            volume.error = error;
            if (!drive.partitionVolumes.emplace(number, std::move(volume)).second) {
                Bad(at + ": partition " + std::to_string(number) + " is given twice");
            }
        }
        const json& sectors = Field(d, "sectors", where);
        if (!sectors.is_array() || sectors.size() > kMaxSectorPieces) {
            Bad(where + ".sectors is not a list of at most " + std::to_string(kMaxSectorPieces) + " pieces");
        }
        for (std::size_t k = 0; k < sectors.size(); ++k) {
            const std::string at = Cat({where, ".sectors[", std::to_string(k), "]"});
            const json& piece = Item(sectors, k, at);
            const std::int64_t offset = Integer(piece, "offset", at, 0, INT64_MAX);
            std::vector<std::uint8_t> bytes =
                Bytes(String(Field(piece, "bytes", at), at + ".bytes", 2 * kMaxSectorBytes + 2), at,
                      kMaxSectorBytes);
            // No byte of a drive lies at 2^63 or beyond: a piece must end before it.
            if (!CheckedAdd(offset, static_cast<std::int64_t>(bytes.size()))) {
                Bad(Cat({at, ": \"offset\" ", std::to_string(offset), " with ", std::to_string(bytes.size()),
                         " bytes ends past the largest offset a drive has (", std::to_string(INT64_MAX),
                         ")"}));
            }
            if (!drive.sectors.emplace(offset, std::move(bytes)).second) {
                Bad(at + ": offset " + std::to_string(offset) + " is given twice");
            }
        }
        capture.drives.push_back(std::move(drive));
    }

    const json& roots = List(document, "roots", "document", "\"roots\"");
    std::set<char16_t> letters;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string where = Cat({"roots[", std::to_string(i), "]"});
        const json& r = Item(roots, i, where);
        CapturedRoot root;
        const std::u16string letter = Text(r, "letter", where);
        if (letter.size() != 1 || letter[0] < u'A' || letter[0] > u'Z' || !letters.insert(letter[0]).second) {
            Bad(where + ": the letter must be one of A to Z, each once");
        }
        root.letter = letter[0];
        const json& target = Field(r, "dosTarget", where);
        if (!target.is_null()) {
            root.dosTarget = FromUtf8(String(target, where + ".dosTarget"));
        }
        const json& volume = Field(r, "volume", where);
        if (!volume.is_null()) {
            if (!volume.is_object()) {
                Bad(where + ".volume is not an object");
            }
            SetVolume(root, VolumeFields(volume, where + ".volume"));
        }
        capture.roots.push_back(std::move(root));
    }
    return capture;
}

} // namespace

namespace {

// A document as a capture, or what keeps it from being one.
base::Result<Capture> ReadDocument(const json& document) {
    try {
        return FromDocument(document);
    } catch (const Refusal& refused) {
        return base::Fail(refused.what);
    }
}

} // namespace

base::Result<Capture> FromJson(std::string_view text) {
    const base::Result<json> document = document::Parse(text, kCaptureLimits);
    if (!document) {
        return document.Reason();
    }
    return ReadDocument(*document);
}

base::Result<Capture> LoadCapture(const std::string& path) {
    const base::Result<json> document = document::Load(path, kCaptureLimits);
    if (!document) {
        return document.Reason();
    }
    return ReadDocument(*document);
}

} // namespace platform::capture
