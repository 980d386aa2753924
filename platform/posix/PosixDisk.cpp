#include "platform/posix/PosixDisk.h"

#include "platform/nt_entry_points.h"
#include "platform/posix/DrivePaths.h"
#include "platform/posix/MbrChain.h"
#include "platform/posix/VolumeProbe.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform::posix {

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorUnrecognizedVolume = 1005;
// Windows reports drives backed by a file (VHDs) on this bus.
constexpr auto kBusTypeFileBackedVirtual = static_cast<STORAGE_BUS_TYPE>(15);
constexpr DWORD kFileCaseSensitiveSearch = 0x1;
constexpr DWORD kFileCasePreservedNames = 0x2;
constexpr DWORD kFileUnicodeOnDisk = 0x4;
constexpr DWORD kFilePersistentAcls = 0x8;

HMODULE const kNtdll = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7D11));

// libblkid counts partition starts and sizes in 512-byte units, whatever the device's sectors.
constexpr std::int64_t kBlkidUnit = 512;
constexpr std::uint64_t kGptNoDriveLetter = 1ull << 63;
constexpr std::uint64_t kGptHidden = 1ull << 62;
const GUID kBasicDataGuid = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool StartsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           platform::EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// A decimal number without sign or leading zeros, as Windows spells device numbers.
std::optional<std::int32_t> ParseNumber(std::u16string_view digits) {
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == u'0')) {
        return std::nullopt;
    }
    std::int32_t n = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        n = n * 10 + (c - u'0');
    }
    return n;
}

std::int64_t BlkidBytes(blkid_loff_t units) {
    std::int64_t bytes = 0;
    if (units < 0 || __builtin_mul_overflow(static_cast<std::int64_t>(units), kBlkidUnit, &bytes)) {
        return units < 0 ? 0 : INT64_MAX; // not a real partition; listed, never used to read
    }
    return bytes;
}

bool IsContainer(std::uint8_t type) {
    return type == 0x05 || type == 0x0F;
}

// MBR types whose partitions Windows mounts: FAT12, FAT16, FAT16B, NTFS/exFAT, FAT32, FAT32 LBA,
// FAT16 LBA. Hidden variants (0x1x) and everything else get no letter.
bool IsMountableMbrType(std::uint8_t type) {
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return true;
    default:
        return false;
    }
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

DWORD WindowsError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_NOT_READY;
    }
}

void CopyOut(const std::u16string& text, char16_t* buffer) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
}

// Reads a small sysfs attribute; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char text[64] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The device of volume K, as a drive letter's DOS device and a partition's NT link name it.
constexpr std::u16string_view kVolumeTarget = u"\\Device\\HarddiskVolume%u";

std::u16string VolumeTarget(std::uint32_t volume) {
    return platform::FormatBounded(64, kVolumeTarget, {volume});
}

} // namespace

// One entry of a drive's layout, and what Windows would make of it. A machine may have thousands
// of entries, so what only a lettered volume has lives in its Volume.
struct PosixDisk::Entry {
    PARTITION_INFORMATION_EX info{};
    // K of the partition's \Device\HarddiskVolumeK; 0 for empty slots, containers and links.
    std::uint32_t volume = 0;
    // Whether Windows would mount it: the type allows a letter; the file system decides.
    bool letterPossible = false;
};

// A partition that got a drive letter, and its file system.
struct PosixDisk::Volume {
    const Disk* disk = nullptr;
    std::u16string target; // \Device\HarddiskVolumeK
    std::u16string fileSystem;
    std::u16string label;
    DWORD serial = 0;
};

using Entry = PosixDisk::Entry;

struct PosixDisk::Disk {
    std::string path;
    bool read = false;
    bool opened = false;
    DWORD openError = ERROR_FILE_NOT_FOUND;
    std::string openProblem;
    int fd = -1;
    bool isFile = false;
    // The last hole of an image file found while looking for boot sectors: [holeStart, holeEnd).
    std::int64_t holeStart = 0;
    std::int64_t holeEnd = 0;

    bool removable = false;
    STORAGE_BUS_TYPE bus = BusTypeUnknown;
    std::int64_t size = 0;
    DWORD bytesPerSector = 512;
    DWORD tracksPerCylinder = 255;
    DWORD sectorsPerTrack = 63;

    PARTITION_STYLE style = PARTITION_STYLE_RAW;
    DWORD signature = 0;
    GUID diskId{};
    std::vector<Entry> entries;
    // Entry index of partition number k at k - 1: Windows numbers partitions 1, 2, 3, ... in entry
    // order, and the link of every partition row is looked up by its number.
    std::vector<std::uint32_t> numbered;

    Disk() = default;
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    ~Disk() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct PosixDisk::View {
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<Disk>> disks;
    bool volumesAssigned = false;
    // The volume behind each letter A to Z (disk null: no such letter), and the roots as
    // GetLogicalDriveStringsW gives them: asked for once per partition row, so they are looked up,
    // not searched.
    std::array<Volume, 26> letters{};
    std::u16string roots;
};

namespace {

// Opens a drive path for reading. Only regular files and block devices are drives: anything else
// (a directory, a FIFO that would block, a character device whose open has side effects) is
// refused before it is opened.
bool OpenDrive(PosixDisk::Disk& d) {
    struct stat before {};
    if (stat(d.path.c_str(), &before) != 0) {
        d.openError = WindowsError(errno);
        d.openProblem = ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode)) {
        d.openError = ERROR_ACCESS_DENIED;
        d.openProblem = "not a disk image file or block device";
        return false;
    }
    int fd = open(d.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        d.openError = WindowsError(errno);
        d.openProblem = ErrnoText(errno);
        return false;
    }
    struct stat st {};
    // The path may have been swapped between the two looks; trust only what was opened.
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
        close(fd);
        d.openError = ERROR_ACCESS_DENIED;
        d.openProblem = "not a disk image file or block device";
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    if (S_ISREG(st.st_mode)) {
        d.size = st.st_size;
        d.isFile = true;
        d.bus = kBusTypeFileBackedVirtual; // an image is a fixed disk, as a mounted VHD is
    } else {
        std::uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            d.openError = WindowsError(errno);
            d.openProblem = ErrnoText(errno);
            close(fd);
            return false;
        }
        d.size = bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
        int sectorBytes = 0;
        if (ioctl(fd, BLKSSZGET, &sectorBytes) == 0 && sectorBytes > 0) {
            d.bytesPerSector = static_cast<DWORD>(sectorBytes);
        }
        hd_geometry geometry{};
        if (ioctl(fd, HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 && geometry.sectors != 0) {
            d.tracksPerCylinder = geometry.heads;
            d.sectorsPerTrack = geometry.sectors;
        }
        const std::string sys =
            "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        d.removable = ReadAttribute(sys + "/removable").rfind('1', 0) == 0;
        char resolved[PATH_MAX] = {};
        const std::string device = realpath(sys.c_str(), resolved) ? resolved : "";
        if (device.find("/usb") != std::string::npos) {
            d.bus = BusTypeUsb;
        } else if (device.find("/nvme") != std::string::npos) {
            d.bus = BusTypeNvme;
        } else if (device.find("/ata") != std::string::npos) {
            d.bus = BusTypeSata;
        } else if (device.find("/host") != std::string::npos) {
            d.bus = BusTypeScsi;
        }
    }
    d.fd = fd;
    d.opened = true;
    return true;
}

PARTITION_INFORMATION_EX BaseEntry(PARTITION_STYLE style, blkid_partition p) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = style;
    e.StartingOffset.QuadPart = BlkidBytes(blkid_partition_get_start(p));
    e.PartitionLength.QuadPart = BlkidBytes(blkid_partition_get_size(p));
    return e;
}

void BuildGpt(PosixDisk::Disk& d, blkid_partlist list, blkid_parttable table) {
    d.style = PARTITION_STYLE_GPT;
    const char* id = blkid_parttable_get_id(table);
    if (id != nullptr) {
        d.diskId = platform::GuidFromText(id).value_or(GUID{});
    }
    const int count = blkid_partlist_numof_partitions(list);
    d.entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        blkid_partition p = blkid_partlist_get_partition(list, i);
        if (p == nullptr || blkid_partition_get_table(p) != table) {
            continue;
        }
        Entry entry;
        PARTITION_INFORMATION_EX& e = entry.info;
        e = BaseEntry(PARTITION_STYLE_GPT, p);
        // Windows numbers the used entries 1, 2, 3, ... in table order, skipping unused slots.
        e.PartitionNumber = static_cast<DWORD>(d.entries.size() + 1);
        const char* type = blkid_partition_get_type_string(p);
        const char* uuid = blkid_partition_get_uuid(p);
        e.Gpt.PartitionType = type ? platform::GuidFromText(type).value_or(GUID{}) : GUID{};
        e.Gpt.PartitionId = uuid ? platform::GuidFromText(uuid).value_or(GUID{}) : GUID{};
        e.Gpt.Attributes = blkid_partition_get_flags(p);
        if (const char* name = blkid_partition_get_name(p)) {
            const std::u16string wide = platform::FromUtf8(name);
            std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), std::size(e.Gpt.Name)), e.Gpt.Name);
        }
        entry.letterPossible = platform::SameGuid(e.Gpt.PartitionType, kBasicDataGuid) &&
                               (e.Gpt.Attributes & (kGptNoDriveLetter | kGptHidden)) == 0;
        d.entries.push_back(std::move(entry));
    }
}

// Windows' MBR layout: entries 0 to 3 the primary slots, then the four slots of each extended boot
// record in chain order, read whole as Windows reads it (libblkid's list stops at a link that points
// backwards, so it only tells that the table is MBR).
void BuildMbr(PosixDisk::Disk& d) {
    const ReadBytes read = [&d](std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
        return pread(d.fd, buffer, length, offset) == static_cast<ssize_t>(length);
    };
    std::optional<MbrLayout> table = ReadMbrLayout(read, d.bytesPerSector);
    if (!table) {
        return;
    }
    d.style = PARTITION_STYLE_MBR;
    d.signature = table->signature;
    d.entries.resize(table->entries.size());
    for (std::size_t i = 0; i < table->entries.size(); ++i) {
        d.entries[i].info = table->entries[i];
    }
    // Windows numbers the partitions 1, 2, 3, ... in entry order, skipping empty slots, containers
    // and links, so the first logical after three primaries is 4.
    DWORD number = 0;
    for (Entry& entry : d.entries) {
        const BYTE type = entry.info.Mbr.PartitionType;
        if (type != 0 && !IsContainer(type)) {
            entry.info.PartitionNumber = ++number;
            entry.info.Mbr.RecognizedPartition = IsMountableMbrType(type);
            entry.letterPossible = IsMountableMbrType(type);
        }
    }
}

void ReadTable(PosixDisk::Disk& d) {
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        return;
    }
    if (blkid_probe_set_device(probe, d.fd, 0, d.size) == 0) {
        blkid_probe_enable_superblocks(probe, 0);
        blkid_probe_enable_partitions(probe, 1);
        // Windows knows these two; any other table leaves the disk raw, as on Windows.
        char gpt[] = "gpt";
        char dos[] = "dos";
        char* known[] = {gpt, dos, nullptr};
        blkid_probe_filter_partitions_type(probe, BLKID_FLTR_ONLYIN, known);
        blkid_partlist list = blkid_probe_get_partitions(probe);
        // A protective MBR in front of an unreadable GPT gives a list without a table.
        blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
        const char* type = table ? blkid_parttable_get_type(table) : nullptr;
        if (type != nullptr && std::strcmp(type, "gpt") == 0) {
            BuildGpt(d, list, table);
        } else if (type != nullptr && std::strcmp(type, "dos") == 0) {
            BuildMbr(d);
        }
    }
    blkid_free_probe(probe);
}

// Whether a partition's first sector holds nothing: it is all zeros, or cannot be read. NTFS, FAT
// and exFAT each mark their boot sector, within its first 512 bytes, with a jump, a name or the
// 55 AA signature, so such a partition holds none of them. libblkid's probe takes four system calls
// and its own setup; this takes one read, and in a sparse image file usually none: a boot sector in
// a hole reads as zeros, and one SEEK_DATA answers for every partition that starts in the same hole.
bool BootSectorEmpty(PosixDisk::Disk& d, std::int64_t start, std::int64_t length) {
    constexpr std::int64_t kSector = 512;
    const std::int64_t end = start + std::min(length, kSector);
    if (d.isFile && !(start >= d.holeStart && end <= d.holeEnd)) {
        const off_t data = lseek(d.fd, start, SEEK_DATA);
        if (data >= 0 && data > start) {
            d.holeStart = start;
            d.holeEnd = data;
        } else if (data < 0 && errno == ENXIO) {
            d.holeStart = start; // no data from here to the end of the file
            d.holeEnd = INT64_MAX;
        }
    }
    if (start >= d.holeStart && end <= d.holeEnd) {
        return true;
    }
    std::array<unsigned char, kSector> sector{};
    const ssize_t got = pread(d.fd, sector.data(), static_cast<std::size_t>(end - start), start);
    if (got <= 0) {
        return true;
    }
    return std::all_of(sector.begin(), sector.begin() + got, [](unsigned char b) { return b == 0; });
}

// Probes one partition for the file systems Windows mounts and fills in its name and label.
void ProbeFileSystem(blkid_probe probe, PosixDisk::Disk& d, const Entry& entry, PosixDisk::Volume& volume) {
    const std::int64_t start = entry.info.StartingOffset.QuadPart;
    if (start < 0 || start >= d.size) {
        return;
    }
    const std::int64_t length = std::min<std::int64_t>(entry.info.PartitionLength.QuadPart, d.size - start);
    if (length <= 0 || BootSectorEmpty(d, start, length) ||
        blkid_probe_set_device(probe, d.fd, start, length) != 0) {
        return;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION |
                                                 BLKID_SUBLKS_UUID);
    char ntfs[] = "ntfs";
    char vfat[] = "vfat";
    char exfat[] = "exfat";
    char* mountable[] = {ntfs, vfat, exfat, nullptr};
    blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, mountable);
    if (blkid_do_safeprobe(probe) != 0) {
        return;
    }
    const char* type = nullptr;
    if (blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) != 0 || type == nullptr) {
        return;
    }
    if (std::strcmp(type, "ntfs") == 0) {
        volume.fileSystem = u"NTFS";
    } else if (std::strcmp(type, "exfat") == 0) {
        volume.fileSystem = u"exFAT";
    } else if (std::strcmp(type, "vfat") == 0) {
        const char* version = nullptr;
        blkid_probe_lookup_value(probe, "VERSION", &version, nullptr);
        volume.fileSystem = (version != nullptr && std::strcmp(version, "FAT32") == 0) ? u"FAT32" : u"FAT";
    } else {
        return;
    }
    const char* label = nullptr;
    if (blkid_probe_lookup_value(probe, "LABEL", &label, nullptr) == 0 && label != nullptr) {
        volume.label = platform::FromUtf8(label);
    }
    // The serial number is the low 32 bits of the volume id ("1234-ABCD" or 16 hex digits).
    const char* uuid = nullptr;
    if (blkid_probe_lookup_value(probe, "UUID", &uuid, nullptr) == 0 && uuid != nullptr) {
        std::string digits;
        for (const char* c = uuid; *c; ++c) {
            if (std::isxdigit(static_cast<unsigned char>(*c))) {
                digits.push_back(*c);
            }
        }
        if (digits.size() > 8) {
            digits = digits.substr(digits.size() - 8);
        }
        volume.serial = digits.empty() ? 0 : static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 16));
    }
}

// Bytes of the drive-layout answer for a disk: the header and every entry.
DWORD LayoutBytes(const PosixDisk::Disk& d) {
    return static_cast<DWORD>(layout::kHeaderBytes + d.entries.size() * layout::kEntryBytes);
}

} // namespace

PosixDisk::PosixDisk() = default;

PosixDisk::PosixDisk(std::vector<std::string> drivePaths)
    : fixedList_(true), fixedPaths_(std::move(drivePaths)) {}

PosixDisk::~PosixDisk() = default;

BOOL PosixDisk::Fail(DWORD error) {
    lastError_ = error;
    return FALSE;
}

HANDLE PosixDisk::NewHandle() {
    nextHandle_ += 4;
    return reinterpret_cast<HANDLE>(nextHandle_);
}

PosixDisk::View& PosixDisk::NewView() {
    view_ = std::make_unique<View>();
    view_->paths = fixedList_ ? fixedPaths_ : DrivePaths();
    view_->disks.resize(view_->paths.size());
    return *view_;
}

PosixDisk::Disk* PosixDisk::DiskAt(std::int32_t number) {
    View& view = CurrentView();
    if (number < 0 || static_cast<std::size_t>(number) >= view.disks.size()) {
        return nullptr;
    }
    std::unique_ptr<Disk>& slot = view.disks[static_cast<std::size_t>(number)];
    if (!slot) {
        slot = std::make_unique<Disk>();
        slot->path = view.paths[static_cast<std::size_t>(number)];
        if (!slot->path.empty() && OpenDrive(*slot)) {
            ReadTable(*slot);
        }
        slot->read = true;
    }
    return slot.get();
}

void PosixDisk::AssignVolumes() {
    View& view = CurrentView();
    if (view.volumesAssigned) {
        return;
    }
    view.volumesAssigned = true;
    std::uint32_t volume = 0;
    char16_t nextLetter = u'C';
    blkid_probe probe = blkid_new_probe();
    for (std::size_t n = 0; n < view.disks.size(); ++n) {
        Disk* d = DiskAt(static_cast<std::int32_t>(n));
        if (d == nullptr || !d->opened) {
            continue;
        }
        d->numbered.clear();
        for (std::size_t i = 0; i < d->entries.size(); ++i) {
            Entry& entry = d->entries[i];
            if (entry.info.PartitionNumber == 0) {
                continue;
            }
            d->numbered.push_back(static_cast<std::uint32_t>(i));
            entry.volume = ++volume;
            // A file system is read only where it decides a letter: the partition may get one and
            // letters are left. A volume without a letter is never asked for.
            if (entry.letterPossible && nextLetter <= u'Z' && probe != nullptr) {
                Volume& lettered = view.letters[static_cast<std::size_t>(nextLetter - u'A')];
                ProbeFileSystem(probe, *d, entry, lettered);
                if (!lettered.fileSystem.empty()) {
                    lettered.disk = d;
                    lettered.target = VolumeTarget(volume);
                    view.roots += nextLetter;
                    view.roots += u":\\";
                    view.roots += u'\0';
                    ++nextLetter;
                } else {
                    lettered = Volume{};
                }
            }
        }
    }
    if (probe != nullptr) {
        blkid_free_probe(probe);
    }
}

DWORD PosixDisk::ProbePartition(const platform::PartitionRef& partition, Volume& volume) {
    AssignVolumes(); // numbers the partitions of every disk
    Disk* d = DiskAt(partition.disk);
    if (d == nullptr || !d->opened || partition.partition > d->numbered.size()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const Entry& entry = d->entries[d->numbered[partition.partition - 1]];
    const std::int64_t start = entry.info.StartingOffset.QuadPart;
    const std::int64_t length =
        start < d->size ? std::min<std::int64_t>(entry.info.PartitionLength.QuadPart, d->size - start) : 0;
    FoundVolume found;
    if (entry.info.PartitionNumber != partition.partition ||
        !ProbeVolume(d->fd, d->isFile, start, length, found)) {
        return kErrorUnrecognizedVolume;
    }
    volume.disk = d;
    volume.fileSystem = std::move(found.fileSystem);
    volume.label = std::move(found.label);
    volume.serial = found.serial;
    return ERROR_SUCCESS;
}

const PosixDisk::Volume* PosixDisk::VolumeOfLetter(char16_t letter) {
    AssignVolumes();
    const char16_t upper = Upper(letter);
    if (upper < u'A' || upper > u'Z') {
        return nullptr;
    }
    const Volume& volume = CurrentView().letters[static_cast<std::size_t>(upper - u'A')];
    return volume.disk != nullptr ? &volume : nullptr;
}

std::string PosixDisk::PathOf(std::int32_t disk) {
    View& view = CurrentView();
    return disk >= 0 && static_cast<std::size_t>(disk) < view.paths.size()
               ? view.paths[static_cast<std::size_t>(disk)]
               : std::string();
}

std::string PosixDisk::OpenFailure(std::int32_t disk) {
    const Disk* d = DiskAt(disk);
    return d != nullptr && !d->path.empty() && !d->opened ? d->openProblem : std::string();
}

std::int32_t PosixDisk::DiskCount() {
    return static_cast<std::int32_t>(CurrentView().paths.size());
}

HANDLE PosixDisk::CreateFileA(const char* path, DWORD, DWORD, DWORD creationDisposition, DWORD) {
    // Never create or truncate anything; the handle reads whatever access was asked for.
    if (creationDisposition != OPEN_EXISTING) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string name = platform::FromUtf8(path ? path : "");
    constexpr std::u16string_view prefix = u"\\\\.\\PhysicalDrive";
    if (!StartsWithIgnoringAsciiCase(name, prefix)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::optional<std::int32_t> number = ParseNumber(std::u16string_view(name).substr(prefix.size()));
    if (!number) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (driveHandles_.empty()) {
        view_.reset(); // a new walk over the drives sees them as they are now
    }
    const Disk* d = DiskAt(*number);
    if (d == nullptr || d->path.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!d->opened) {
        Fail(d->openError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = NewHandle();
    driveHandles_[h] = *number;
    return h;
}

BOOL PosixDisk::CloseHandle(HANDLE handle) {
    if (driveHandles_.erase(handle) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

BOOL PosixDisk::DeviceIoControl(HANDLE device, DWORD code, const void* inBuffer, DWORD inBufferSize,
                                void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned) {
    if (bytesReturned) {
        *bytesReturned = 0;
    }
    auto h = driveHandles_.find(device);
    if (h == driveHandles_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const Disk& d = *DiskAt(h->second);
    if (outBuffer == nullptr && outBufferSize != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto* out = static_cast<std::uint8_t*>(outBuffer);

    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) {
        if (outBufferSize < sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::uint8_t answer[layout::kGeometryWithStyleBytes] = {};
        DISK_GEOMETRY g{};
        const std::int64_t cylinder =
            static_cast<std::int64_t>(d.tracksPerCylinder) * d.sectorsPerTrack * d.bytesPerSector;
        g.Cylinders.QuadPart = cylinder ? d.size / cylinder : 0;
        g.MediaType = d.removable ? RemovableMedia : FixedMedia;
        g.TracksPerCylinder = d.tracksPerCylinder;
        g.SectorsPerTrack = d.sectorsPerTrack;
        g.BytesPerSector = d.bytesPerSector;
        std::memcpy(answer, &g, sizeof g);
        std::memcpy(answer + sizeof g, &d.size, sizeof d.size);
        DISK_PARTITION_INFO info{};
        info.SizeOfPartitionInfo = sizeof info;
        info.PartitionStyle = d.style;
        if (d.style == PARTITION_STYLE_MBR) {
            info.Mbr.Signature = d.signature;
        } else if (d.style == PARTITION_STYLE_GPT) {
            info.Gpt.DiskId = d.diskId;
        }
        std::memcpy(answer + offsetof(DISK_GEOMETRY_EX, Data), &info, sizeof info);
        const DWORD n = std::min<DWORD>(outBufferSize, sizeof answer);
        std::memcpy(out, answer, n);
        if (bytesReturned) {
            *bytesReturned = n;
        }
        return TRUE;
    }

    if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        const DWORD needed = LayoutBytes(d);
        if (outBufferSize < needed) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        DRIVE_LAYOUT_INFORMATION_EX header{};
        header.PartitionStyle = static_cast<DWORD>(d.style);
        header.PartitionCount = static_cast<DWORD>(d.entries.size());
        if (d.style == PARTITION_STYLE_MBR) {
            header.Mbr.Signature = d.signature;
        } else if (d.style == PARTITION_STYLE_GPT) {
            // libblkid does not report the usable area; these are the values of the standard table
            // of 128 entries of 128 bytes, with the backup at the end of the disk.
            const std::int64_t sector = d.bytesPerSector;
            const std::int64_t tableSectors = (128 * 128 + sector - 1) / sector;
            const std::int64_t firstUsable = (2 + tableSectors) * sector;
            const std::int64_t lastUsableEnd = d.size - (1 + tableSectors) * sector;
            header.Gpt.DiskId = d.diskId;
            header.Gpt.StartingUsableOffset.QuadPart = firstUsable;
            header.Gpt.UsableLength.QuadPart = std::max<std::int64_t>(0, lastUsableEnd - firstUsable);
            header.Gpt.MaxPartitionCount = 128;
        }
        std::memcpy(out, &header, layout::kHeaderBytes);
        for (std::size_t i = 0; i < d.entries.size(); ++i) {
            std::memcpy(out + layout::kHeaderBytes + i * layout::kEntryBytes, &d.entries[i].info,
                        layout::kEntryBytes);
        }
        if (bytesReturned) {
            *bytesReturned = needed;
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
        if (outBufferSize < 2 * sizeof(DWORD)) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        STORAGE_DEVICE_DESCRIPTOR descriptor{};
        descriptor.Version = sizeof descriptor;
        descriptor.Size = sizeof descriptor;
        descriptor.RemovableMedia = d.removable;
        descriptor.BusType = d.bus;
        const DWORD n = std::min<DWORD>(outBufferSize, sizeof descriptor);
        std::memcpy(out, &descriptor, n);
        if (bytesReturned) {
            *bytesReturned = n;
        }
        return TRUE;
    }
    return Fail(ERROR_INVALID_FUNCTION);
}

UINT PosixDisk::GetDriveTypeW(const char16_t* rootPath) {
    if (rootPath == nullptr) {
        return DRIVE_NO_ROOT_DIR;
    }
    std::u16string_view root(rootPath, platform::BoundedLength(rootPath, 64));
    constexpr std::u16string_view prefix = u"\\\\.\\PHYSICALDRIVE";
    if (StartsWithIgnoringAsciiCase(root, prefix)) {
        std::u16string_view digits = root.substr(prefix.size());
        if (!digits.empty() && digits.back() == u'\\') {
            digits.remove_suffix(1);
        }
        const std::optional<std::int32_t> number = ParseNumber(digits);
        const Disk* d = number ? DiskAt(*number) : nullptr;
        if (d == nullptr || !d->opened) {
            return DRIVE_NO_ROOT_DIR;
        }
        return d->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    if ((root.size() == 2 || (root.size() == 3 && root[2] == u'\\')) && root[1] == u':') {
        const Volume* volume = VolumeOfLetter(root[0]);
        if (volume == nullptr) {
            return DRIVE_NO_ROOT_DIR;
        }
        return volume->disk->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    return DRIVE_NO_ROOT_DIR;
}

DWORD PosixDisk::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    AssignVolumes();
    const std::u16string& roots = CurrentView().roots; // letters are handed out in order
    // Too small a buffer: the answer is the size it needs, terminator included, and nothing is written.
    if (buffer == nullptr || roots.size() + 1 > bufferLength) {
        return static_cast<DWORD>(roots.size() + 1);
    }
    CopyOut(roots, buffer);
    return static_cast<DWORD>(roots.size());
}

DWORD PosixDisk::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD maxChars) {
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
    if (deviceName == nullptr) {
        std::u16string names;
        for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
            if (VolumeOfLetter(letter) != nullptr) {
                names += letter;
                names += u':';
                names += u'\0';
            }
        }
        return answer(names, names.size() + 1);
    }
    // "X:" and nothing else names a drive; the third character is read only after the second.
    // Asked for every root of every partition row: no copy on the way.
    const bool letterName = deviceName[0] != 0 && deviceName[1] == u':' && deviceName[2] == 0;
    const Volume* volume = letterName ? VolumeOfLetter(deviceName[0]) : nullptr;
    if (volume == nullptr) {
        Fail(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return answer(volume->target, volume->target.size() + 2);
}

BOOL PosixDisk::GetVolumeInformationW(const char16_t* rootPath, char16_t* volumeName, DWORD volumeNameSize,
                                      DWORD* serialNumber, DWORD* maxComponentLength, DWORD* fileSystemFlags,
                                      char16_t* fileSystemName, DWORD fileSystemNameSize) {
    if (rootPath == nullptr) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    // A drive root ("C:\\") or a partition's own volume root, which answers with or without a letter.
    const std::u16string_view root(rootPath, platform::BoundedLength(rootPath, 80));
    Volume probed;
    const Volume* volume = nullptr;
    if (const std::optional<platform::PartitionRef> partition = platform::ParsePartitionVolumeRoot(root)) {
        const DWORD error = ProbePartition(*partition, probed);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        volume = &probed;
    } else if (root.size() == 3 && root[1] == u':' && root[2] == u'\\') {
        volume = VolumeOfLetter(root[0]);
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

HMODULE PosixDisk::LoadLibraryW(const char16_t* fileName) {
    if (fileName == nullptr ||
        !platform::EqualsIgnoringAsciiCase(std::u16string_view(fileName, BoundedLength(fileName, 16)),
                                           u"ntdll.dll")) {
        Fail(kErrorModNotFound);
        return nullptr;
    }
    return kNtdll;
}

FARPROC PosixDisk::GetProcAddress(HMODULE module, const char* procName) {
    if (module != kNtdll || procName == nullptr) {
        return nullptr;
    }
    return platform::NtEntryPoints<PosixDisk>::Find(procName);
}

NTSTATUS PosixDisk::OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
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
    auto matches = [&](std::u16string_view text, std::u16string_view expected) {
        return ignoreCase ? StartsWithIgnoringAsciiCase(text, expected)
                          : text.substr(0, expected.size()) == expected;
    };
    // \Device\Harddisk<disk>\Partition<number>
    constexpr std::u16string_view device = u"\\Device\\Harddisk";
    constexpr std::u16string_view partition = u"\\Partition";
    if (!matches(name, device)) {
        return kStatusObjectNameNotFound;
    }
    const std::u16string_view rest = name.substr(device.size());
    const std::size_t slash = rest.find(u'\\');
    if (slash == std::u16string_view::npos || !matches(rest.substr(slash), partition)) {
        return kStatusObjectNameNotFound;
    }
    const std::optional<std::int32_t> diskNumber = ParseNumber(rest.substr(0, slash));
    const std::optional<std::int32_t> partNumber = ParseNumber(rest.substr(slash + partition.size()));
    if (!diskNumber || !partNumber) {
        return kStatusObjectNameNotFound;
    }
    AssignVolumes();
    const Disk* d = DiskAt(*diskNumber);
    if (d == nullptr || !d->opened) {
        return kStatusObjectNameNotFound;
    }
    LinkTarget target{*diskNumber, 0};
    if (*partNumber != 0) {
        const auto k = static_cast<std::size_t>(*partNumber);
        if (k > d->numbered.size()) {
            return kStatusObjectNameNotFound;
        }
        const Entry& entry = d->entries[d->numbered[k - 1]];
        if (entry.info.PartitionNumber != k) {
            return kStatusObjectNameNotFound; // the numbering and its index disagree: no such link
        }
        target.volume = entry.volume;
    }
    HANDLE h = NewHandle();
    linkHandles_.emplace_back(h, target);
    *link = h;
    return kStatusSuccess;
}

NTSTATUS PosixDisk::QueryLink(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
    auto it = std::find_if(linkHandles_.begin(), linkHandles_.end(),
                           [&](const auto& open) { return open.first == link; });
    if (it == linkHandles_.end()) {
        return kStatusInvalidHandle;
    }
    if (target == nullptr) {
        return kStatusInvalidParameter;
    }
    const LinkTarget& to = it->second;
    char16_t text[64];
    const std::size_t length =
        to.volume != 0 ? platform::FormatInto(text, 64, kVolumeTarget, {to.volume})
                       : platform::FormatInto(text, 64, u"\\Device\\Harddisk%d\\DR%d", {to.disk, to.disk});
    const std::size_t bytes = length * 2;
    if (returnedLength) {
        *returnedLength = static_cast<ULONG>(bytes);
    }
    if (bytes > target->MaximumLength || target->Buffer == nullptr) {
        return kStatusBufferTooSmall;
    }
    std::memcpy(target->Buffer, text, bytes);
    target->Length = static_cast<USHORT>(bytes);
    return kStatusSuccess;
}

NTSTATUS PosixDisk::CloseLink(HANDLE link) {
    auto it = std::find_if(linkHandles_.begin(), linkHandles_.end(),
                           [&](const auto& open) { return open.first == link; });
    if (it == linkHandles_.end()) {
        return kStatusInvalidHandle;
    }
    linkHandles_.erase(it);
    return kStatusSuccess;
}

} // namespace platform::posix
