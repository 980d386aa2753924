// The Linux disk backend on real disk images, made by each test in its own temporary folder with
// sfdisk, mkfs.fat and mkntfs (tests/images/make-image.sh), and read both through the raw disk
// queries and through the inventory classes, whose own lookups must run unchanged on top of it.
#include "platform/posix/DrivePaths.h"
#include "platform/posix/PosixDisk.h"

#include "format/Gpt.h"
#include "per/DriveManager.h"
#include "per/GPTData.h"
#include "per/GptTypes.h"
#include "per/MBRData.h"
#include "platform/format_guid.h"
#include "platform/posix/UniqueFd.h"
#include "platform/text.h"
#include "platform/volume_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program. RunProgram reads it to hand the test's
// own environment on to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::posix::PosixDisk;

// The result is 64 bits wide because disk sizes here pass 4 GiB: MiB(476940) is 500,107,837,440.
constexpr std::int64_t MiB(std::int64_t n) {
    return n * 1048576;
}

// Once the escapes are resolved this is \\.\PhysicalDrive0. The number is a position in the path
// list given to PosixDisk, so it means the first path.
const char* const kDrive0 = "\\\\.\\PhysicalDrive0";

// Runs a program without a shell, standard input from inputFile when given; returns its exit code.
int RunProgram(const std::vector<std::string>& args, const std::string& inputFile = {}) {
    // The pointers refer to the strings in args, which outlive the spawn. The const_cast is needed
    // because posix_spawnp takes char* const[], although it does not write to the strings.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The list carries no length: the spawn call finds its end by this null pointer. The
    // environment list below needs the same.
    argv.push_back(nullptr);
    // The strings are all in env before the second loop takes pointers to them. Taking pointers
    // while env still grows would leave them dangling, since a growing vector moves its strings.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    // Added to the child's copy and not with setenv, so the environment of the test process itself
    // stays as it was.
    env.push_back(std::string("DRUMLIN_BIN=") + DRUMLIN_BIN_DIR);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened as descriptor 0 in the child, before the program starts. Without an input
    // file the action list stays empty and the child inherits the test's standard input.
    if (!inputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    }
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up in PATH when it has no slash, and returns an error number
    // instead of setting errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    // waitpid also reaps the child, so no zombie is left. A child ended by a signal has no exit
    // code and gives -1, as does one that could not be started, so callers that compare with 0
    // notice both.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies up to the first null character, so that EXPECT_EQ compares contents and not addresses.
// The buffer must hold a terminator; what lies behind it is ignored.
std::u16string Text(const char16_t* buffer) {
    return buffer;
}

// Gives the braced form in upper case, as in "{01234567-89AB-CDEF-0123-456789ABCDEF}", so that a
// failed comparison prints readable text.
std::string GuidText(const GUID& guid) {
    return platform::ToUtf8(platform::GuidToBracedText(guid));
}

// The reply to a layout query, taken apart by QueryLayout: the fixed header, and the entries
// behind it in the order the reply has them.
struct Layout {
    DRIVE_LAYOUT_INFORMATION_EX header{};
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// Gives each test a folder of its own for its images and removes it afterwards, so tests share no
// files. LettersTest builds on it and must call this SetUp before it makes images.
class PosixDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real folder name only after the call. A fatal failure here
        // makes GoogleTest skip the test body.
        std::string pattern = (fs::temp_directory_path() / "drumlin-disk-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT has ended the test early, so a manager which that test
        // left behind is dropped here and does not reach the next test.
        PER::DriveManager::Release();
        fs::remove_all(dir);
    }

    // A sparse image of `size` with the sfdisk script `table`, formatted as `formats` says
    // ("N:fs:label" each).
    std::string MakeImage(const std::string& name, const std::string& size, const std::string& table,
                          const std::vector<std::string>& formats = {}) {
        // The script is kept beside the image under the image's own name, so several images in one
        // test do not overwrite each other's scripts.
        const std::string image = (dir / name).string();
        const std::string script = (dir / (name + ".sfdisk")).string();
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the script before the program below reads it.
        std::ofstream(script) << table;
        std::vector<std::string> args = {
            "bash", std::string(DRUMLIN_SOURCE_DIR) + "/tests/images/make-image.sh", image, size};
        // The formats follow as separate arguments, and the table itself goes in through standard
        // input. The N in "N:fs:label" is the partition's number: "4:ntfs:Windows" formats the
        // fourth partition of the worked GPT.
        args.insert(args.end(), formats.begin(), formats.end());
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        // The path is returned even after a failure, so the test goes on and fails further down as
        // well.
        EXPECT_EQ(RunProgram(args, script), 0) << name;
        return image;
    }

    // Overwrites bytes of a file in place, as damage would.
    static void Scribble(const std::string& path, std::int64_t offset, std::size_t count,
                         char byte = '\x5A') {
        // Opened without O_CREAT and O_TRUNC: a wrong path fails instead of making a new file, and
        // the bytes around the range and the size of the file are kept. An ASSERT that fails here
        // leaves this helper, not the test that called it.
        const platform::posix::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::vector<char> junk(count, byte);
        ASSERT_EQ(pwrite(fd.Get(), junk.data(), count, offset), static_cast<ssize_t>(count));
    }

    // Asks for the layout once, with room for 256 entries, and copies the reply into typed
    // structures. The largest table in these tests has 25 entries, so the query is expected to
    // succeed at the first try.
    static Layout QueryLayout(platform::DiskApi& api, HANDLE h) {
        Layout result;
        std::vector<std::uint8_t> buffer(layout::kHeaderBytes + 256 * layout::kEntryBytes);
        DWORD returned = 0;
        EXPECT_TRUE(api.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &returned));
        // The reply is a plain byte buffer, so header and entries are copied out instead of being
        // read through cast pointers, which could break alignment and aliasing rules.
        std::memcpy(&result.header, buffer.data(), layout::kHeaderBytes);
        // The byte count must match the entry count exactly. With Windows' 48-byte header and
        // 144-byte entries, five partitions make 48 + 5 * 144 = 768 bytes.
        EXPECT_EQ(returned, layout::kHeaderBytes + result.header.PartitionCount * layout::kEntryBytes);
        // The limit of 256 keeps the copy inside the buffer even if the reported count is wrong.
        for (DWORD i = 0; i < result.header.PartitionCount && i < 256; ++i) {
            PARTITION_INFORMATION_EX e;
            std::memcpy(&e, buffer.data() + layout::kHeaderBytes + i * layout::kEntryBytes, sizeof e);
            result.entries.push_back(e);
        }
        return result;
    }

    fs::path dir;
};

// The worked GPT example of a real PC: recovery, EFI (FAT32), reserved, Windows (NTFS), and a 60,000
// MiB recovery partition behind a 10 MiB hole, on a 476,940 MiB disk.
const char* const kWorkedGpt = "label: gpt\n"
                               "label-id: 01234567-89AB-CDEF-0123-456789ABCDEF\n"
                               "start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n"
                               "start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                               "start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
                               "start=1389MiB, size=400000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                               "start=401399MiB, size=60000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n";

// The worked MBR example: NTFS-type and FAT32-type primaries in slots 0 and 2, the extended container
// in slot 1 with two logical partitions, slot 3 empty, on a 1,000 MiB disk.
const char* const kWorkedMbr = "label: dos\n"
                               "label-id: 0x12345678\n"
                               "x1 : start=1MiB, size=99MiB, type=7\n"
                               "x2 : start=300MiB, size=600MiB, type=f\n"
                               "x3 : start=101MiB, size=149MiB, type=b\n"
                               "x5 : start=301MiB, size=199MiB, type=7\n"
                               "x6 : start=651MiB, size=149MiB, type=7\n";

// One expected row of the inventory list, sizes in MiB. Rows for free space and for the extended
// container have number 0. A letter of ":\\" is a partition without a drive letter, while free
// space and reserved partitions have an empty string there.
struct RowExpect {
    std::int32_t kind;
    std::uint32_t number;
    std::int64_t sizeMB;
    const char16_t* letter;
    const char16_t* typeName;
    const char16_t* label;
};

// Compares the list row by row, so the order of the rows is checked too. The count is asserted
// first, because the loop takes row pointers by index and must not ask for a row that is not
// there.
void ExpectRows(const PER::DriveData& list, const std::vector<RowExpect>& expected) {
    ASSERT_EQ(list.GetEntryCount(), static_cast<std::int32_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const PartitionEntry* row = list.GetEntry(static_cast<std::uint32_t>(i));
        EXPECT_EQ(row->kind, expected[i].kind);
        EXPECT_EQ(row->partitionNumber, expected[i].number);
        EXPECT_EQ(row->sizeMB, expected[i].sizeMB);
        EXPECT_EQ(row->driveLetter, expected[i].letter);
        EXPECT_EQ(row->typeName, expected[i].typeName);
        EXPECT_EQ(row->label, expected[i].label);
    }
}

// Checks the same image twice: the raw geometry and layout replies first, then the rows the
// inventory makes of them. A failure in the first part points to the backend, one in the second
// alone to how the inventory and its lookups work on it.
TEST_F(PosixDiskTest, WorkedGptExampleAsARealImage) {
    const std::string image =
        MakeImage("gpt.img", "476940M", kWorkedGpt, {"2:fat32:SYSTEM", "4:ntfs:Windows"});
    PosixDisk disk({image});
    // GPTData takes no disk argument, so it reaches this disk through the scope. Declared after
    // disk, the scope ends before the disk is destroyed.
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // The buffer is larger than the fixed geometry fields need, to leave room for the partition
    // information that the reply carries behind them.
    std::uint8_t geometry[layout::kGeometryWithStyleBytes] = {};
    DWORD returned = 0;
    ASSERT_TRUE(disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry,
                                     sizeof geometry, &returned));
    EXPECT_EQ(returned, sizeof geometry);
    DISK_GEOMETRY_EX g;
    // 40 is sizeof(DISK_GEOMETRY_EX), with the padding after its one-byte Data array. The rest of
    // the reply does not fit into the structure.
    std::memcpy(&g, geometry, 40);
    EXPECT_EQ(g.DiskSize.QuadPart, MiB(476940));
    EXPECT_EQ(g.Geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(g.Geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(g.Geometry.BytesPerSector, 512u);
    // The style lies in the variable part that DISK_GEOMETRY_EX declares only as a byte array, so
    // it is read from the raw reply by its offset.
    EXPECT_EQ(geometry[layout::kGeometryStyleOffset], PARTITION_STYLE_GPT);

    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
    EXPECT_EQ(GuidText(layout.header.Gpt.DiskId), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    ASSERT_EQ(layout.entries.size(), 5u);
    // Starts and lengths are in MiB and share their index with types, in the order of the script.
    // No slot is left empty, so entry i carries number i + 1.
    const std::int64_t starts[] = {1, 1001, 1261, 1389, 401399};
    const std::int64_t lengths[] = {1000, 260, 128, 400000, 60000};
    const GUID types[] = {PER::kMsftRecoveryGuid, PER::kEfiSystemGuid, PER::kMsftReservedGuid,
                          PER::kBasicDataGuid, PER::kMsftRecoveryGuid};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(layout.entries[i].StartingOffset.QuadPart, MiB(starts[i]));
        EXPECT_EQ(layout.entries[i].PartitionLength.QuadPart, MiB(lengths[i]));
        EXPECT_EQ(layout.entries[i].PartitionNumber, i + 1);
        EXPECT_TRUE(platform::SameGuid(layout.entries[i].Gpt.PartitionType, types[i]));
    }

    // The first argument is the drive number and has to belong to the drive that h was opened on;
    // LettersTest passes 2 for PhysicalDrive2.
    PER::GPTData list(0, h);
    // The free rows follow from the script: partition 4 ends at 1389 + 400000 = 401389 and the
    // next starts at 401399, which leaves 10; partition 5 ends at 461399, which leaves 476940 -
    // 461399 = 15541. The 1 MiB in front of the first partition gets no row. The EFI partition has
    // a FAT32 label but no letter, and its row shows no label.
    ExpectRows(list, {
                         {Primary, 1, 1000, u":\\", u"", u""},
                         {EfiSystem, 2, 260, u":\\", u"EFI system partition", u""},
                         {Reserved, 3, 128, u"", u"Microsoft reserved partition", u""},
                         {Primary, 4, 400000, u"C:\\", u"NTFS", u"Windows"},
                         {Unused, 0, 10, u"", u"Entry Unused", u""},
                         {Primary, 5, 60000, u":\\", u"", u""},
                         {Unused, 0, 15541, u"", u"Entry Unused", u""},
                     });
    EXPECT_EQ(list.GetDiskId(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(list.GetDeviceType(), 3); // an image is a fixed disk, not on USB
    EXPECT_EQ(list.GetDiskSize(), MiB(476940));
    EXPECT_TRUE(disk.CloseHandle(h));
}

// A table of a shape libblkid refuses (256-byte entries) with an entry that ends 30 sectors past the
// last usable sector: every entry reaches the layout as it stands, and the layout header reports the
// header's own usable area and slot count.
TEST_F(PosixDiskTest, GptEntriesAreReadAsWindowsReadsThem) {
    // The table is built byte by byte through format::gpt::Build and not by sfdisk, to get an
    // entry size and an end sector of the test's own choosing.
    format::gpt::Table table;
    table.diskSectors = 131072; // 64 MiB
    table.diskId =
        platform::FormatGuid({0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}});
    table.entryCount = 32;
    table.entrySize = 256;
    const std::uint64_t arraySectors = format::gpt::EntryArraySectors(32, 512, 256); // 16
    // The last sector, 131071, holds the backup header and the 16 before it, 131055 to 131070, the
    // backup entries. The last usable sector is therefore 131054.
    const std::uint64_t lastUsable = 131072 - 1 - arraySectors - 1;
    auto entry = [](std::uint64_t first, std::uint64_t last, const GUID& type) {
        format::gpt::Entry e;
        e.type = platform::FormatGuid(type);
        e.firstLba = first;
        e.lastLba = last;
        return e;
    };
    // The second slot stays empty, so four slots give three layout entries numbered 1 to 3. The
    // used slots are deliberately out of disk order. The last one ends at sector 131084, which is
    // past the usable area and also past the last sector of the disk, 131071.
    table.entries = {entry(65536, 98303, PER::kBasicDataGuid),
                     {},
                     entry(2048, 34815, PER::kEfiSystemGuid),
                     entry(98304, lastUsable + 30, PER::kMsftRecoveryGuid)};
    const std::string image = (dir / "shaped.img").string();
    {
        // The pieces lie at their own offsets, and seeking past the end leaves a hole that reads
        // as zeros. The block closes the stream, so its buffered bytes are in the file before the
        // size is set below.
        std::ofstream out(image, std::ios::binary);
        for (const format::gpt::Piece& piece : format::gpt::Build(table)) {
            out.seekp(static_cast<std::streamoff>(piece.offset));
            out.write(reinterpret_cast<const char*>(piece.bytes.data()),
                      static_cast<std::streamsize>(piece.bytes.size()));
        }
    }
    // Sets the size to exactly the 131072 sectors that the table was built for.
    fs::resize_file(image, 131072 * 512);
    // No ScopedDiskApi here: this test calls the disk directly and uses no inventory class.
    PosixDisk disk({image});
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
    EXPECT_EQ(GuidText(layout.header.Gpt.DiskId), "{11112222-3333-4444-5555-666677778888}");
    // Sector 0 holds the protective MBR, sector 1 the header, and 2 to 17 the entries, so the
    // first usable sector is 18 and the offset 18 * 512 = 9216.
    EXPECT_EQ(layout.header.Gpt.StartingUsableOffset.QuadPart,
              static_cast<std::int64_t>((2 + arraySectors) * 512));
    // Both ends count: 131054 - 18 + 1 = 131037 sectors, or 67,090,944 bytes. The entry that
    // reaches further does not stretch the area.
    EXPECT_EQ(layout.header.Gpt.UsableLength.QuadPart,
              static_cast<std::int64_t>((lastUsable - (2 + arraySectors) + 1) * 512));
    EXPECT_EQ(layout.header.Gpt.MaxPartitionCount, 32u);
    ASSERT_EQ(layout.entries.size(), 3u);
    // First and last sectors in slot order. The last sector belongs to the partition, hence the +
    // 1 in the length: 65536 to 98303 is 32768 sectors, or 16 MiB.
    const std::int64_t starts[] = {65536, 2048, 98304};
    const std::int64_t ends[] = {98303, 34815, static_cast<std::int64_t>(lastUsable + 30)};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout.entries[i].PartitionNumber, i + 1);
        EXPECT_EQ(layout.entries[i].StartingOffset.QuadPart, starts[i] * 512);
        EXPECT_EQ(layout.entries[i].PartitionLength.QuadPart, (ends[i] - starts[i] + 1) * 512);
    }
    EXPECT_TRUE(disk.CloseHandle(h));
}

// An image copied sector for sector from a drive with 4096-byte sectors: its GPT tells the sector size
// that the file does not.
TEST_F(PosixDiskTest, AnImageOfADriveWith4096ByteSectors) {
    format::gpt::Table table;
    table.sectorSize = 4096;
    table.diskSectors = 16384; // 64 MiB
    format::gpt::Entry entry;
    entry.type = platform::FormatGuid(PER::kBasicDataGuid);
    // In 4096-byte sectors: 256 * 4096 is 1 MiB, and 2815 - 256 + 1 = 2560 sectors are 10 MiB.
    // Read with 512-byte sectors the numbers would give 128 KiB and 1.25 MiB, so the offsets
    // checked below also show which sector size was used.
    entry.firstLba = 256;
    entry.lastLba = 2815;
    table.entries = {entry};
    const std::string image = (dir / "big-sectors.img").string();
    {
        std::ofstream out(image, std::ios::binary);
        for (const format::gpt::Piece& piece : format::gpt::Build(table)) {
            out.seekp(static_cast<std::streamoff>(piece.offset));
            out.write(reinterpret_cast<const char*>(piece.bytes.data()),
                      static_cast<std::streamsize>(piece.bytes.size()));
        }
    }
    fs::resize_file(image, MiB(64));
    PosixDisk disk({image});
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY_EX g{};
    DWORD returned = 0;
    ASSERT_TRUE(
        disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &returned));
    EXPECT_EQ(g.Geometry.BytesPerSector, 4096u);
    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
    ASSERT_EQ(layout.entries.size(), 1u);
    EXPECT_EQ(layout.entries[0].StartingOffset.QuadPart, MiB(1));
    EXPECT_EQ(layout.entries[0].PartitionLength.QuadPart, MiB(10));
    // Six sectors in front of the usable area: the protective MBR, the header, and four for the
    // entry array. With 512-byte sectors the offset would come out eight times smaller.
    EXPECT_EQ(layout.header.Gpt.StartingUsableOffset.QuadPart, 6 * 4096);
    EXPECT_TRUE(disk.CloseHandle(h));
}

// Windows never mounts a reserved partition: one whose sectors hold NTFS gets no letter and its own
// volume root answers as a partition without a file system, while the NTFS behind it is C.
TEST_F(PosixDiskTest, AReservedPartitionHoldingNtfsHasNoVolume) {
    // Both partitions get a real NTFS file system, so the only thing that can set the first one
    // apart is its type.
    const std::string image =
        MakeImage("msr.img", "64M",
                  "label: gpt\n"
                  "start=1MiB, size=16MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
                  "start=17MiB, size=20MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                  {"1:ntfs:Stray", "2:ntfs:Data"});
    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);
    char16_t label[64] = {};
    char16_t fileSystem[64] = {};
    EXPECT_FALSE(disk.GetVolumeInformationW(platform::PartitionVolumeRoot(0, 1).c_str(), label, 64, nullptr,
                                            nullptr, nullptr, fileSystem, 64));
    EXPECT_EQ(disk.GetLastError(), 1005u); // ERROR_UNRECOGNIZED_VOLUME
    // The buffers are shared with the refused call above; the label checked next must come from
    // this second call.
    ASSERT_TRUE(disk.GetVolumeInformationW(platform::PartitionVolumeRoot(0, 2).c_str(), label, 64, nullptr,
                                           nullptr, nullptr, fileSystem, 64));
    EXPECT_EQ(Text(label), u"Data");
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PER::GPTData list(0, h);
    // The partitions end at 17 + 20 = 37 MiB, which leaves 27 of 64. C goes to partition 2: the
    // reserved partition uses up no letter.
    ExpectRows(list, {
                         {Reserved, 1, 16, u"", u"Microsoft reserved partition", u""},
                         {Primary, 2, 20, u"C:\\", u"NTFS", u"Data"},
                         {Unused, 0, 27, u"", u"Entry Unused", u""},
                     });
    EXPECT_TRUE(disk.CloseHandle(h));
}

// The image is not formatted, so no partition gets a letter and the rows show neither a file
// system nor a label. Only the table is under test.
TEST_F(PosixDiskTest, WorkedMbrExampleAsARealImage) {
    const std::string image = MakeImage("mbr.img", "1000M", kWorkedMbr);
    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
    EXPECT_EQ(layout.header.Mbr.Signature, 0x12345678u);
    // Four primary slots, then one group of four per extended boot record.
    ASSERT_EQ(layout.entries.size(), 12u);
    // Entry 5 is missing from this table because its start is chosen by sfdisk; it is checked by
    // range further down. The container and the empty slots carry number 0, so the logical
    // partitions go on with 3 and 4 after the two primaries.
    struct {
        std::size_t at;
        BYTE type;
        std::int64_t startMiB;
        std::int64_t lengthMiB;
        DWORD number;
    } const expected[] = {
        {0, 0x07, 1, 99, 1},    {1, 0x0F, 300, 600, 0}, {2, 0x0B, 101, 149, 2}, {3, 0, 0, 0, 0},
        {4, 0x07, 301, 199, 3}, {6, 0, 0, 0, 0},        {7, 0, 0, 0, 0},        {8, 0x07, 651, 149, 4},
        {9, 0, 0, 0, 0},        {10, 0, 0, 0, 0},       {11, 0, 0, 0, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE("entry " + std::to_string(e.at));
        const PARTITION_INFORMATION_EX& p = layout.entries[e.at];
        EXPECT_EQ(p.Mbr.PartitionType, e.type);
        EXPECT_EQ(p.StartingOffset.QuadPart, MiB(e.startMiB));
        EXPECT_EQ(p.PartitionLength.QuadPart, MiB(e.lengthMiB));
        EXPECT_EQ(p.PartitionNumber, e.number);
    }
    // The link to the second record: lies behind the first logical partition, carries no number.
    const PARTITION_INFORMATION_EX& link = layout.entries[5];
    EXPECT_EQ(link.Mbr.PartitionType, 0x05);
    EXPECT_EQ(link.PartitionNumber, 0u);
    // The first logical partition ends at 301 + 199 = 500 MiB and the second starts at 651, so the
    // record that describes the second must lie between these.
    EXPECT_GE(link.StartingOffset.QuadPart, MiB(500));
    EXPECT_LE(link.StartingOffset.QuadPart, MiB(651));

    PER::MBRData list(0, h);
    // 255 x 63 x 512-byte cylinders of an image file decide the same gap rows as the example's.
    ExpectRows(list, {
                         {Primary, 1, 99, u":\\", u"", u""},
                         {Primary, 2, 149, u":\\", u"", u""},
                         {Extended, 0, 600, u":\\", u"", u""},
                         {Unused, 0, 50, u"", u"Entry Unused", u""},
                         {Logical, 3, 199, u":\\", u"", u""},
                         {Unused, 0, 151, u"", u"Entry Unused", u""},
                         {Logical, 4, 149, u":\\", u"", u""},
                         {Unused, 0, 100, u"", u"Entry Unused", u""},
                         {Unused, 0, 100, u"", u"Entry Unused", u""},
                     });
    // The MBR signature is shown in decimal: 0x12345678 is 305419896.
    EXPECT_EQ(list.GetDiskId(), u"305419896");
    EXPECT_TRUE(disk.CloseHandle(h));
}

TEST_F(PosixDiskTest, WindowsNumbersSkipUnusedSlotsAndContainers) {
    // The two styles treat an empty slot differently. A GPT layout leaves it out, so slots 1 and 3
    // give two entries with the numbers 1 and 2. An MBR layout keeps it as an entry with number 0,
    // in groups of four: the primary slots, then one group for each extended boot record.
    struct Case {
        const char* name;
        const char* table;
        std::vector<DWORD> numbers; // per layout entry
    } const cases[] = {
        {"gpt-hole", "label: gpt\nx1 : start=1MiB, size=10MiB\nx3 : start=20MiB, size=10MiB\n", {1, 2}},
        {"mbr-empty-first-slot",
         "label: dos\nx2 : start=1MiB, size=10MiB, type=7\nx3 : start=20MiB, size=40MiB, type=5\n"
         "x5 : start=21MiB, size=10MiB, type=7\n",
         {0, 1, 0, 0, 2, 0, 0, 0}},
        {"mbr-three-primaries-then-logical",
         "label: dos\nstart=1MiB, size=5MiB, type=7\nstart=6MiB, size=5MiB, type=7\nstart=11MiB, size=5MiB, "
         "type=7\n"
         "start=16MiB, size=40MiB, type=f\nstart=17MiB, size=5MiB, type=7\nstart=24MiB, size=5MiB, type=7\n",
         {1, 2, 3, 0, 4, 0, 0, 0, 5, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakeImage(c.name, "64M", c.table);
        PosixDisk disk({image});
        // Share mode 3 is FILE_SHARE_READ | FILE_SHARE_WRITE, here and in the tests below.
        HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const Layout layout = QueryLayout(disk, h);
        std::vector<DWORD> numbers;
        for (const PARTITION_INFORMATION_EX& e : layout.entries) {
            numbers.push_back(e.PartitionNumber);
        }
        EXPECT_EQ(numbers, c.numbers);
        disk.CloseHandle(h);
    }
}

TEST_F(PosixDiskTest, ShortLayoutBufferGetsInsufficientBufferAndTheGrowingReadSucceeds) {
    std::string table = "label: gpt\n";
    for (int i = 0; i < 9; ++i) {
        table += "size=2MiB\n";
    }
    const std::string image = MakeImage("nine.img", "64M", table);
    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With 48-byte headers and 144-byte entries this is 48 + 9 * 144 = 1344 bytes.
    const DWORD needed = layout::kHeaderBytes + 9 * layout::kEntryBytes;
    // The sizes stand for no buffer at all, one byte less than the header, the header alone, the
    // header with four entries (48 + 4 * 144 = 624), one byte too few, an exact fit, and room to
    // spare. A partly filled reply is never accepted as success.
    struct {
        DWORD size;
        BOOL ok;
    } const cases[] = {{0, FALSE},          {47, FALSE},    {48, FALSE},         {624, FALSE},
                       {needed - 1, FALSE}, {needed, TRUE}, {needed + 700, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // One byte more than the call is told about: it must still be 0xEE afterwards. It also
        // gives the buffer a real address when the size is 0.
        std::vector<std::uint8_t> buffer(c.size + 1, 0xEE);
        // Starts with a value that is no valid answer, so the check for 0 after a failure proves
        // that the call has set it.
        DWORD returned = 12345;
        const BOOL ok = disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                             c.size, &returned);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(returned, needed);
        } else {
            EXPECT_EQ(disk.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(returned, 0u);
        }
        EXPECT_EQ(buffer[c.size], 0xEE) << "written past the buffer";
    }
    // The inventory's growing buffer reaches all nine partitions (624 and 1,200 bytes are too short).
    PER::GPTData list(0, h);
    EXPECT_EQ(list.GetEntryCount(), 10); // nine partitions and the free space behind them
    disk.CloseHandle(h);
}

// Drive 0: MBR with an NTFS-type partition holding NTFS, a hidden NTFS type, and a FAT32 one. Drive 1:
// absent. Drive 2: GPT with basic data partitions, plain, "no drive letter", "hidden", without a file
// system, an EFI system partition, and a last plain one.
class LettersTest : public PosixDiskTest {
  protected:
    // The base class has to run first, because MakeImage writes into the folder it creates.
    void SetUp() override {
        PosixDiskTest::SetUp();
        // The three file systems differ in kind and label, so a letter given to the wrong
        // partition shows. The second, of the hidden type, holds a sound NTFS volume: if it gets
        // no letter, the type is the reason.
        mbr = MakeImage("mbr.img", "256M",
                        "label: dos\nstart=1MiB, size=40MiB, type=7\nstart=41MiB, size=40MiB, type=17\n"
                        "start=81MiB, size=64MiB, type=c\n",
                        {"1:ntfs:Zero", "2:ntfs:Hidden", "3:fat32:BOOT"});
        // Partition 4 is missing from the formats and stays without a file system. Partition 6 is
        // NTFS with an empty label. The partitions end at 181 MiB, so 75 MiB of free space add a
        // seventh row to the inventory.
        gpt = MakeImage(
            "gpt.img", "256M",
            "label: gpt\n"
            "start=1MiB, size=40MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
            "start=41MiB, size=20MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs=\"GUID:63\"\n"
            "start=61MiB, size=20MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs=\"GUID:62\"\n"
            "start=81MiB, size=20MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
            "start=101MiB, size=40MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
            "start=141MiB, size=40MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
            {"1:fat16:Plain", "2:fat16:NoLetter", "3:fat16:Hidden", "5:fat32:EFI", "6:ntfs:"});
    }
    // Paths of the two images, set by SetUp. Most tests pass them as drives 0 and 2 with an empty
    // path between them, which makes drive 1 absent while the second image keeps its number.
    std::string mbr;
    std::string gpt;
};

TEST_F(LettersTest, LettersGoInDriveAndLayoutOrderToMountableVisibleFileSystems) {
    PosixDisk disk({mbr, "", gpt});
    platform::ScopedDiskApi use(disk);

    // Room for 26 roots of four characters, such as "C:\" with its terminator, and one more
    // terminator that ends the list.
    char16_t roots[105] = {};
    const DWORD n = disk.GetLogicalDriveStringsW(105, roots);
    // Compared with an explicit length, because the list contains null characters and a plain
    // string would end at the first. Four roots of four characters make 16; the final terminator
    // is not counted.
    EXPECT_EQ(std::u16string(roots, n), std::u16string(u"C:\\\0D:\\\0E:\\\0F:\\\0", 16));

    struct Volume {
        const char16_t* root;
        const char16_t* label;
        const char16_t* fileSystem;
    } const volumes[] = {{u"C:\\", u"Zero", u"NTFS"},
                         {u"D:\\", u"BOOT", u"FAT32"},
                         {u"E:\\", u"Plain", u"FAT"},
                         {u"F:\\", u"", u"NTFS"}};
    for (const Volume& v : volumes) {
        SCOPED_TRACE(platform::ToUtf8(v.root));
        char16_t label[261] = {};
        char16_t fileSystem[261] = {};
        ASSERT_TRUE(
            disk.GetVolumeInformationW(v.root, label, 261, nullptr, nullptr, nullptr, fileSystem, 261));
        EXPECT_EQ(Text(label), v.label);
        EXPECT_EQ(Text(fileSystem), v.fileSystem);
        // An image counts as a fixed drive under its letters too.
        EXPECT_EQ(disk.GetDriveTypeW(v.root), DRIVE_FIXED);
    }
    EXPECT_FALSE(disk.GetVolumeInformationW(u"G:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));

    // The inventory's own lookup (NT link, drive roots, DOS devices) finds the same letters.
    HANDLE h0 = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    // The absent drive in the middle does not move the second image up: it is opened as number 2,
    // and number 1 fails.
    HANDLE h2 = disk.CreateFileA("\\\\.\\PhysicalDrive2", GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h0, INVALID_HANDLE_VALUE);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk.CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, 3, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    {
        PER::MBRData list(0, h0);
        // The hidden partition is listed with its number and size, but without a letter its file
        // system and label stay blank although it holds NTFS. The partitions end at 145 MiB, which
        // leaves 111 of 256.
        ExpectRows(list, {
                             {Primary, 1, 40, u"C:\\", u"NTFS", u"Zero"},
                             {Primary, 2, 40, u":\\", u"", u""},
                             {Primary, 3, 64, u"D:\\", u"FAT32", u"BOOT"},
                             {Unused, 0, 111, u"", u"Entry Unused", u""},
                         });
    }
    {
        PER::GPTData list(2, h2);
        ASSERT_EQ(list.GetEntryCount(), 7);
        // Only the first and the last partition get letters. The four between them are left out
        // for different reasons: the attribute against letters, the hidden attribute, no file
        // system, and the EFI type.
        const char16_t* letters[] = {u"E:\\", u":\\", u":\\", u":\\", u":\\", u"F:\\"};
        for (std::uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(list.GetEntry(i)->driveLetter, letters[i]) << "row " << i;
        }
        EXPECT_EQ(list.GetEntry(5)->label, u"NONAME"); // an NTFS volume without a name
        EXPECT_EQ(list.GetEntry(4)->typeName, u"EFI system partition");
    }
    disk.CloseHandle(h0);
    disk.CloseHandle(h2);
}

// A partition's own volume root answers whatever its type and letter: hidden types, the "hidden" and
// "no drive letter" attributes, the EFI system partition. A partition without a file system, and
// one that does not exist, do not answer.
TEST_F(LettersTest, EveryPartitionsOwnVolumeRootAnswersWithOrWithoutALetter) {
    PosixDisk disk({mbr, "", gpt});
    platform::ScopedDiskApi use(disk);
    // Drive 1 is the empty path, and partition 7 of drive 2 and partition 4 of drive 0 come
    // directly after the last real one, so both kinds of absence are covered.
    struct Case {
        std::int32_t disk;
        std::uint32_t partition;
        const char16_t* fileSystem; // null: no answer
        const char16_t* label;
    } const cases[] = {
        {0, 1, u"NTFS", u"Zero"}, {0, 2, u"NTFS", u"Hidden"},  {0, 3, u"FAT32", u"BOOT"},
        {2, 1, u"FAT", u"Plain"}, {2, 2, u"FAT", u"NoLetter"}, {2, 3, u"FAT", u"Hidden"},
        {2, 4, nullptr, nullptr}, {2, 5, u"FAT32", u"EFI"},    {2, 6, u"NTFS", u""},
        {2, 7, nullptr, nullptr}, {1, 1, nullptr, nullptr},    {0, 4, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::u16string root = platform::PartitionVolumeRoot(c.disk, c.partition);
        SCOPED_TRACE(platform::ToUtf8(root));
        // Starts as "x" and not as an empty string. Otherwise a call that never wrote the label
        // would pass for the volume whose label is empty.
        char16_t label[261] = {u'x'};
        char16_t fileSystem[261] = {u'x'};
        DWORD serial = 0;
        const BOOL ok =
            disk.GetVolumeInformationW(root.c_str(), label, 261, &serial, nullptr, nullptr, fileSystem, 261);
        if (c.fileSystem == nullptr) {
            EXPECT_FALSE(ok);
            // The reason for the refusal differs between the cases, so the test only asks that
            // some error is set.
            EXPECT_NE(disk.GetLastError(), ERROR_SUCCESS);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(Text(fileSystem), c.fileSystem);
        EXPECT_EQ(Text(label), c.label);
        EXPECT_NE(serial, 0u);
    }
    // NT object names are case-insensitive; a root without its closing backslash names no volume.
    char16_t fileSystem[261] = {};
    EXPECT_TRUE(disk.GetVolumeInformationW(u"\\\\?\\globalroot\\device\\harddisk2\\partition2\\", nullptr, 0,
                                           nullptr, nullptr, nullptr, fileSystem, 261));
    EXPECT_EQ(Text(fileSystem), u"FAT");
    // Same partition as in the call above, which succeeded, so only the missing backslash can be
    // the cause.
    EXPECT_FALSE(disk.GetVolumeInformationW(u"\\\\?\\GLOBALROOT\\Device\\Harddisk2\\Partition2", nullptr, 0,
                                            nullptr, nullptr, nullptr, fileSystem, 261));
}

// fdisk makes a chain of extended boot records out of disk order when logical partitions are created
// out of order; Windows follows it to its end (libblkid stops where a link points backwards). The
// layout holds every record in chain order, numbered in that order; the inventory lists the logical
// partitions by offset.
TEST_F(PosixDiskTest, ALogicalChainOutOfDiskOrderIsReadWhole) {
    // x5 to x8 is the order of the chain, not of the disk: the logical partitions start at 150,
    // 30, 180 and 60 MiB. The second and the fourth link therefore have to be followed whether
    // they lead forwards or backwards.
    const std::string image = MakeImage("chain.img", "256M",
                                        "label: dos\nlabel-id: 0x8f8378c0\n"
                                        "x1 : start=1MiB, size=20MiB, type=c\n"
                                        "x2 : start=21MiB, size=200MiB, type=5\n"
                                        "x5 : start=150MiB, size=20MiB, type=7\n"
                                        "x6 : start=30MiB, size=20MiB, type=83\n"
                                        "x7 : start=180MiB, size=20MiB, type=a5\n"
                                        "x8 : start=60MiB, size=20MiB, type=7\n");
    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.Mbr.Signature, 0x8f8378c0u);
    // Four primary slots and four records of four: 4 + 4 * 4 = 20.
    ASSERT_EQ(layout.entries.size(), 20u);
    const std::int64_t logicalStarts[] = {150, 30, 180, 60};
    const BYTE logicalTypes[] = {0x07, 0x83, 0xA5, 0x07};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        // Each record puts its partition in its first slot and the link in its second, so record k
        // has them at 4 + 4 * k and 5 + 4 * k. Record 2 has its partition at index 12.
        const PARTITION_INFORMATION_EX& logical = layout.entries[4 + 4 * k];
        EXPECT_EQ(logical.StartingOffset.QuadPart, MiB(logicalStarts[k]));
        EXPECT_EQ(logical.PartitionLength.QuadPart, MiB(20));
        EXPECT_EQ(logical.Mbr.PartitionType, logicalTypes[k]);
        // The primary is number 1 and the container has none, so the chain starts at 2.
        EXPECT_EQ(logical.PartitionNumber, k + 2);
        // The link to the next record lies in front of the next logical partition.
        const PARTITION_INFORMATION_EX& link = layout.entries[5 + 4 * k];
        // The link's exact place is up to sfdisk, so it is held between the start of the container
        // at 21 MiB and the next logical partition. The first link shows the backward step: its
        // partition starts at 150, the link lies below 30. The last record has an empty slot
        // there, which ends the chain.
        if (k < 3) {
            EXPECT_EQ(link.Mbr.PartitionType, 0x05);
            EXPECT_LT(link.StartingOffset.QuadPart, MiB(logicalStarts[k + 1]));
            EXPECT_GE(link.StartingOffset.QuadPart, MiB(21));
        } else {
            EXPECT_EQ(link.Mbr.PartitionType, 0);
        }
    }

    PER::MBRData list(0, h);
    // The rows are sorted by offset while the numbers keep the order of the chain, which gives 3,
    // 5, 2, 4. Free space is listed from 80 to 150, 200 to 221 and 221 to 256 MiB. The smaller
    // gaps, 9 MiB at the start of the container and 10 MiB at 50 and at 170, get no row.
    ExpectRows(list, {
                         {Primary, 1, 20, u":\\", u"", u""},
                         {Extended, 0, 200, u":\\", u"", u""},
                         {Logical, 3, 20, u":\\", u"", u""},
                         {Logical, 5, 20, u":\\", u"", u""},
                         {Unused, 0, 70, u"", u"Entry Unused", u""},
                         {Logical, 2, 20, u":\\", u"", u""},
                         {Logical, 4, 20, u":\\", u"", u""},
                         {Unused, 0, 21, u"", u"Entry Unused", u""},
                         {Unused, 0, 35, u"", u"Entry Unused", u""},
                     });
    EXPECT_TRUE(disk.CloseHandle(h));
}

TEST_F(PosixDiskTest, LettersEndAtZ) {
    std::string table = "label: gpt\n";
    std::vector<std::string> formats;
    // C to Z is 24 letters, so 25 volumes are one more than can be served. The labels V1 to V25
    // tell which volume a letter went to.
    for (int i = 1; i <= 25; ++i) {
        table += "size=2MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
        formats.push_back(std::to_string(i) + ":fat12:V" + std::to_string(i));
    }
    const std::string image = MakeImage("many.img", "64M", table, formats);
    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);

    char16_t roots[105] = {};
    // 24 roots of four characters make 96, and the last root starts at 23 * 4 = 92.
    ASSERT_EQ(disk.GetLogicalDriveStringsW(105, roots), 96u); // C to Z
    EXPECT_EQ(roots[0], u'C');
    EXPECT_EQ(roots[92], u'Z');
    char16_t label[261] = {};
    // The file system name is not wanted here: a null buffer of size 0 is accepted and the label
    // is still returned.
    ASSERT_TRUE(disk.GetVolumeInformationW(u"Z:\\", label, 261, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(Text(label), u"V24");

    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PER::GPTData list(0, h);
    ASSERT_GE(list.GetEntryCount(), 25);
    EXPECT_EQ(list.GetEntry(23)->driveLetter, u"Z:\\");
    EXPECT_EQ(list.GetEntry(24)->driveLetter, u":\\"); // the 25th volume is left without a letter
    EXPECT_EQ(list.GetEntry(24)->typeName, u"");
    disk.CloseHandle(h);
}

// A partition whose first sector is empty is passed over without asking libblkid, and that must
// never cost a letter: empty in a hole of the sparse image (alone, or several in one hole), empty
// as written zeros, empty for the last bytes of the image, or holding junk that libblkid rejects.
TEST_F(PosixDiskTest, OnlyPartitionsWithAFileSystemGetLettersWhereverTheirBootSectorsLie) {
    // Seven partitions of 2 MiB starting at 1 MiB, so partition n starts at 1 + (n - 1) * 2 MiB;
    // partition 3 lies at 5 and partition 6 at 11.
    std::string table = "label: gpt\n";
    for (int i = 1; i <= 7; ++i) {
        table += "size=2MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
    }
    table += "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"; // to the end of the usable space
    const std::string image = MakeImage("boot.img", "20M", table, {"3:fat12:THREE", "6:fat12:SIX"});
    // Partitions 1 and 2 share the hole in front of partition 3; 4 holds written zeros, 5 junk, 7
    // and 8 lie in the hole that runs to the backup table.
    const std::int64_t sizes = MiB(2);
    // Partition 4 starts at 1 + 3 * 2 = 7 MiB. Writing zeros gives the file real data there, so
    // the sector is empty by its contents and not because it lies in a hole.
    Scribble(image, MiB(1) + 3 * sizes, 4096, '\0');
    // Partition 5 starts at 9 MiB. Its first sector is filled with 0x5A, so it is not empty, yet
    // it holds no file system.
    Scribble(image, MiB(1) + 4 * sizes, 512);

    PosixDisk disk({image});
    platform::ScopedDiskApi use(disk);
    char16_t roots[105] = {};
    ASSERT_EQ(disk.GetLogicalDriveStringsW(105, roots), 8u);
    EXPECT_EQ(std::u16string(roots, 8), std::u16string(u"C:\\\0D:\\\0", 8));
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PER::GPTData list(0, h);
    ASSERT_GE(list.GetEntryCount(), 8);
    // C and D go to partitions 3 and 6, so the ones passed over use up no letters.
    const char16_t* letters[] = {u":\\", u":\\", u"C:\\", u":\\", u":\\", u"D:\\", u":\\", u":\\"};
    const char16_t* labels[] = {u"", u"", u"THREE", u"", u"", u"SIX", u"", u""};
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(list.GetEntry(i)->driveLetter, letters[i]) << "row " << i;
        EXPECT_EQ(list.GetEntry(i)->label, labels[i]) << "row " << i;
    }
    disk.CloseHandle(h);

    // Layout order is not disk order: slot 1 lies in the hole that runs to the end of the image, and
    // the FAT volume of slot 2 lies in front of it. Partitions are numbered 1, 2, 3 in slot order.
    const std::string mbr =
        MakeImage("boot-mbr.img", "48M",
                  "label: dos\nx1 : start=40MiB, size=8MiB, type=7\n"
                  "x2 : start=1MiB, size=20MiB, type=6\nx4 : start=30MiB, size=8MiB, type=7\n",
                  {"2:fat16:SLOT2"});
    PosixDisk mbrDisk({mbr});
    platform::ScopedDiskApi useMbr(mbrDisk);
    ASSERT_EQ(mbrDisk.GetLogicalDriveStringsW(105, roots), 4u);
    char16_t target[64] = {};
    ASSERT_GT(mbrDisk.QueryDosDeviceW(u"C:", target, 64), 0u);
    // Volume numbers count partitions in slot order, with or without a file system: slot 1 is
    // volume 1 although it gets no letter, and the FAT volume in slot 2 is volume 2.
    EXPECT_EQ(Text(target), u"\\Device\\HarddiskVolume2");
    char16_t label[261] = {};
    ASSERT_TRUE(mbrDisk.GetVolumeInformationW(u"C:\\", label, 261, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(Text(label), u"SLOT2");
}

TEST_F(LettersTest, NtLinksAndDosDevicesAgree) {
    PosixDisk disk({mbr, "", gpt});
    platform::ScopedDiskApi use(disk);
    // Library names are matched without regard to case. Of the two names tried here only ntdll is
    // provided; kernel32 gives null.
    HMODULE ntdll = disk.LoadLibraryW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(disk.LoadLibraryW(u"kernel32.dll"), nullptr);
    auto open = reinterpret_cast<platform::NtOpenSymbolicLinkObjectFn>(
        disk.GetProcAddress(ntdll, "NtOpenSymbolicLinkObject"));
    auto query = reinterpret_cast<platform::NtQuerySymbolicLinkObjectFn>(
        disk.GetProcAddress(ntdll, "NtQuerySymbolicLinkObject"));
    auto close = reinterpret_cast<platform::NtCloseFn>(disk.GetProcAddress(ntdll, "NtClose"));
    // An unknown function name gives a null pointer, so the three are checked before the helper
    // below calls them.
    ASSERT_TRUE(open && query && close);
    EXPECT_EQ(disk.GetProcAddress(ntdll, "NtCreateFile"), nullptr);

    // Resolves a link name; empty when it cannot be opened.
    auto resolve = [&](std::u16string name, ULONG attributes, USHORT capacity = 512) -> std::u16string {
        UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                            reinterpret_cast<PWSTR>(name.data())};
        OBJECT_ATTRIBUTES object{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, attributes, nullptr, nullptr};
        HANDLE link = nullptr;
        if (open(&link, SYMBOLIC_LINK_QUERY, &object) != 0) {
            return {};
        }
        // The buffer has one character more than the capacity announced in bytes, so it is never
        // empty.
        std::vector<char16_t> buffer(capacity / 2 + 1, 0);
        UNICODE_STRING answer{0, capacity, reinterpret_cast<PWSTR>(buffer.data())};
        ULONG needed = 0;
        const NTSTATUS status = query(link, &answer, &needed);
        // The first close must succeed and the second on the same handle must fail.
        EXPECT_EQ(close(link), 0);
        EXPECT_NE(close(link), 0) << "a link closes once";
        if (status != 0) {
            // A failed query is returned as the needed size in brackets, so a test can tell it
            // from a link that could not be opened, which gives an empty string.
            return platform::FormatBounded(16, u"(%u)", {needed});
        }
        // The length is in bytes and decides where the text ends; no terminator is relied on.
        return std::u16string(buffer.data(), answer.Length / 2);
    };

    const std::u16string c = resolve(u"\\Device\\Harddisk0\\Partition1", OBJ_CASE_INSENSITIVE);
    const std::u16string e = resolve(u"\\device\\harddisk2\\partition1", OBJ_CASE_INSENSITIVE);
    EXPECT_EQ(c, u"\\Device\\HarddiskVolume1");
    // Volume numbers run on across the drives: drive 0 has volumes 1 to 3, the absent drive 1 adds
    // none, and the first partition of drive 2 is volume 4.
    EXPECT_EQ(e, u"\\Device\\HarddiskVolume4");
    EXPECT_EQ(resolve(u"\\Device\\Harddisk0\\Partition2", OBJ_CASE_INSENSITIVE),
              u"\\Device\\HarddiskVolume2");
    // Partition 0 stands for the whole disk and leads to a device name of its own instead of a
    // volume.
    EXPECT_EQ(resolve(u"\\Device\\Harddisk2\\Partition0", OBJ_CASE_INSENSITIVE), u"\\Device\\Harddisk2\\DR2");
    // The same name as the one opened above, but without the flag that ignores case, so the
    // lower-case spelling finds nothing. A number with a leading zero is likewise no other way to
    // write partition 1.
    EXPECT_EQ(resolve(u"\\device\\harddisk2\\partition1", 0), u"");
    EXPECT_EQ(resolve(u"\\Device\\Harddisk0\\Partition4", OBJ_CASE_INSENSITIVE), u"");
    EXPECT_EQ(resolve(u"\\Device\\Harddisk1\\Partition1", OBJ_CASE_INSENSITIVE), u"");
    EXPECT_EQ(resolve(u"\\Device\\Harddisk0\\Partition01", OBJ_CASE_INSENSITIVE), u"");
    // 8 bytes are too few: the target \Device\HarddiskVolume1 has 23 characters, which is 46
    // bytes.
    EXPECT_EQ(resolve(u"\\Device\\Harddisk0\\Partition1", OBJ_CASE_INSENSITIVE, 8), u"(46)");

    char16_t target[1024] = {};
    ASSERT_GT(disk.QueryDosDeviceW(u"C:", target, 1024), 0u);
    EXPECT_EQ(Text(target), c);
    ASSERT_GT(disk.QueryDosDeviceW(u"e:", target, 1024), 0u);
    EXPECT_EQ(Text(target), e);
    // Counted in characters here, not bytes: 10 cannot hold the 23 of the target.
    EXPECT_EQ(disk.QueryDosDeviceW(u"C:", target, 10), 0u);
    EXPECT_EQ(disk.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(disk.QueryDosDeviceW(u"G:", target, 1024), 0u);
    // Only a letter with a colon names a drive. A missing colon, an added backslash, an empty name
    // and a colon alone are reported as not found.
    for (const char16_t* notADrive : {u"C", u"C:\\", u"", u":"}) {
        EXPECT_EQ(disk.QueryDosDeviceW(notADrive, target, 1024), 0u) << platform::ToUtf8(notADrive);
        EXPECT_EQ(disk.GetLastError(), ERROR_FILE_NOT_FOUND);
    }

    char16_t small[8] = {};
    // Four roots of four characters and the final terminator make 17. On success the same call
    // leaves that terminator out and returns 16. The short buffer is left as an empty list.
    EXPECT_EQ(disk.GetLogicalDriveStringsW(8, small), 17u); // the size it needs, terminator included
    EXPECT_EQ(small[0], 0);
}

TEST_F(PosixDiskTest, DamagedTruncatedAndForeignInputsNeverCrashAndAreReadAsWindowsWould) {
    const std::string intact =
        MakeImage("intact.img", "64M", "label: gpt\nstart=1MiB, size=10MiB\nstart=20MiB, size=10MiB\n");
    const std::string damaged =
        MakeImage("damaged.img", "64M", "label: gpt\nstart=1MiB, size=10MiB\nstart=20MiB, size=10MiB\n");
    // The primary header is in sector 1, so with 512-byte sectors this overwrites exactly that
    // sector and leaves the entries behind it alone.
    Scribble(damaged, 512, 512); // the primary header; libblkid falls back to the backup
    const std::string truncated = MakeImage("truncated.img", "64M", "label: gpt\nstart=1MiB, size=10MiB\n");
    fs::resize_file(truncated, MiB(16));
    const std::string pastEnd =
        MakeImage("past-end.img", "64M", "label: dos\nstart=1MiB, size=10MiB, type=7\n");
    fs::resize_file(pastEnd, MiB(8)); // the partition now runs past the end of the disk
    const std::string overlapping =
        MakeImage("overlap.img", "64M", "label: dos\nx1 : start=1MiB, size=20MiB, type=7\n");
    {
        // Slot 2: type 0x07 from sector 4096 for 40960 sectors, overlapping slot 1.
        const platform::posix::UniqueFd fd(open(overlapping.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Numbers are little-endian: 00 10 00 00 is sector 0x1000 = 4096, which is 2 MiB, and 00
        // A0 00 00 is 0xA000 = 40960 sectors, or 20 MiB. The table starts at 0x1BE and a slot has
        // 16 bytes, so the second slot is at 0x1CE. The cylinder fields stay zero.
        const std::uint8_t slot[16] = {0, 0, 0, 0, 0x07, 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0xA0, 0, 0};
        ASSERT_EQ(pwrite(fd.Get(), slot, sizeof slot, 0x1CE), 16);
    }
    const std::string emptyGpt = MakeImage("empty-gpt.img", "64M", "label: gpt\n");
    const std::string emptyMbr = MakeImage("empty-mbr.img", "64M", "label: dos\n");
    const std::string blank = (dir / "blank.img").string();
    // An empty file that is then extended consists of one hole, so the whole image reads as zeros.
    std::ofstream(blank).close();
    fs::resize_file(blank, MiB(64));
    const std::string junk = (dir / "junk.img").string();
    {
        std::ofstream out(junk, std::ios::binary);
        // The bytes come from a formula, so the junk is the same in each run. 5000 is not a
        // multiple of 512, so the file also ends in the middle of a sector.
        for (int i = 0; i < 5000; ++i) {
            out.put(static_cast<char>(i * 7919 % 251));
        }
    }
    const std::string zero = (dir / "zero.img").string();
    // A file without a single byte must still open as a drive and read as one without a partition
    // table.
    std::ofstream(zero).close();

    struct Case {
        std::string path;
        PARTITION_STYLE style;
        std::vector<std::int64_t> startsMiB; // of the used entries
    } const cases[] = {
        {intact, PARTITION_STYLE_GPT, {1, 20}}, {damaged, PARTITION_STYLE_GPT, {1, 20}},
        {truncated, PARTITION_STYLE_RAW, {}}, // neither header is usable any more
        {pastEnd, PARTITION_STYLE_MBR, {1}},    {overlapping, PARTITION_STYLE_MBR, {1, 2}},
        {emptyGpt, PARTITION_STYLE_GPT, {}},    {emptyMbr, PARTITION_STYLE_MBR, {}},
        {blank, PARTITION_STYLE_RAW, {}},       {junk, PARTITION_STYLE_RAW, {}},
        {zero, PARTITION_STYLE_RAW, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PosixDisk disk({c.path});
        platform::ScopedDiskApi use(disk);
        HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const Layout layout = QueryLayout(disk, h);
        EXPECT_EQ(layout.header.PartitionStyle, static_cast<DWORD>(c.style));
        std::vector<std::int64_t> starts;
        for (const PARTITION_INFORMATION_EX& e : layout.entries) {
            // Unnumbered entries are empty MBR slots here, because none of these tables has a
            // container.
            if (e.PartitionNumber != 0) {
                starts.push_back(e.StartingOffset.QuadPart / MiB(1));
            }
        }
        EXPECT_EQ(starts, c.startsMiB);
        disk.CloseHandle(h);
        // The whole inventory on top of it.
        PER::DriveManager::Release();
        PER::DriveManager* manager = PER::DriveManager::Instance();
        ASSERT_EQ(manager->GetDeviceCount(), 1u);
        EXPECT_EQ(manager->GetDriveData(0)->GetStyle(), c.style);
        // Has to happen inside the loop body: disk and the scope over it end with each round, and
        // the manager must not outlive them.
        PER::DriveManager::Release();
    }
}

// Finds the open descriptor of path in this process and gives its open flags.
int OpenFlagsOf(const std::string& path) {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The links under /proc show resolved paths, so path is made canonical before the
        // comparison. The error code keeps a descriptor that cannot be read, for example one
        // already closed, from throwing.
        if (fs::read_symlink(fd.path(), error) == fs::canonical(path)) {
            std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
            std::string key;
            while (info >> key) {
                if (key == "flags:") {
                    std::string octal;
                    info >> octal;
                    // The kernel prints the flags in octal, hence base 8.
                    return static_cast<int>(std::stol(octal, nullptr, 8));
                }
            }
        }
    }
    // Reached when no open descriptor leads to the file, so the caller must ask while its handle
    // is still open.
    return -1;
}

// What a write would change: the times and size of the file, and the bytes of the partition table
// and of the file systems' boot sectors (the first 2 MiB) and of the backup table (the last MiB).
std::string Fingerprint(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The access time is left out, because merely reading the image may change it. The change time
    // is in, since a program cannot simply set it back as it can the modification time.
    std::string print = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                        std::to_string(st.st_size) + " ";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(MiB(2));
    in.read(bytes.data(), MiB(2));
    print.append(bytes.data(), bytes.size());
    in.seekg(-MiB(1), std::ios::end);
    in.read(bytes.data(), MiB(1));
    // The second read fills only the first half of the buffer, and the other half still holds
    // bytes of the first read, so just 1 MiB is appended.
    print.append(bytes.data(), MiB(1));
    return print;
}

TEST_F(LettersTest, DrivesAreOpenedReadOnlyWhateverIsAskedAndNothingIsWritten) {
    // Taken before the disk exists, so that opening and probing the image fall between the two
    // fingerprints.
    const std::string before = Fingerprint(gpt);
    PosixDisk disk({gpt});
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ | GENERIC_WRITE, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const int flags = OpenFlagsOf(gpt);
    ASSERT_NE(flags, -1);
    // The mask drops flags such as O_CLOEXEC and leaves the access mode. Write access was asked
    // for and the open succeeded, but the descriptor can only read.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    {
        PER::GPTData list(0, h);
        EXPECT_EQ(list.GetEntryCount(), 7);
    }
    disk.CloseHandle(h);
    // A request to create or truncate is refused outright, unlike the request for write access
    // above.
    EXPECT_EQ(disk.CreateFileA(kDrive0, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk.GetLastError(), ERROR_ACCESS_DENIED);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both fingerprints, some 3 MiB of
    // binary data each, when they differ.
    EXPECT_TRUE(Fingerprint(gpt) == before);
}

TEST_F(PosixDiskTest, PathsThatAreNoDriveAreRefusedWithAReason) {
    const std::string image = MakeImage("ok.img", "16M", "label: gpt\n");
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string fifo = (dir / "fifo").string();
    // Opening a FIFO for reading normally waits until someone opens it for writing. It is in the
    // list to show that the disk does not get stuck on such a path.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing.img").string();
    PosixDisk disk({image, "", missing, folder, fifo, "/dev/null"});

    // The first two paths spell drive 0 in different case. The next five are the remaining entries
    // of the list in order: a hole, a missing file, a folder, the FIFO and a character device.
    // After that come a number past the list, a number with a leading zero, a negative one, and a
    // drive letter, none of which names a drive.
    struct Case {
        const char* path;
        DWORD error; // 0: opens
        const char* reason;
    } const cases[] = {
        {"\\\\.\\PhysicalDrive0", 0, ""},
        {"\\\\.\\physicaldrive0", 0, ""},
        {"\\\\.\\PhysicalDrive1", ERROR_FILE_NOT_FOUND, ""},
        {"\\\\.\\PhysicalDrive2", ERROR_FILE_NOT_FOUND, "No such file or directory"},
        {"\\\\.\\PhysicalDrive3", ERROR_ACCESS_DENIED, "not a disk image file or block device"},
        {"\\\\.\\PhysicalDrive4", ERROR_ACCESS_DENIED, "not a disk image file or block device"},
        {"\\\\.\\PhysicalDrive5", ERROR_ACCESS_DENIED, "not a disk image file or block device"},
        {"\\\\.\\PhysicalDrive6", ERROR_FILE_NOT_FOUND, ""},
        {"\\\\.\\PhysicalDrive00", ERROR_FILE_NOT_FOUND, ""},
        {"\\\\.\\PhysicalDrive-1", ERROR_FILE_NOT_FOUND, ""},
        {"\\\\.\\C:", ERROR_FILE_NOT_FOUND, ""},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HANDLE h = disk.CreateFileA(c.path, GENERIC_READ, 3, OPEN_EXISTING, 0);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(disk.CloseHandle(h));
            // A handle closes once; the second attempt must be reported as an invalid handle.
            EXPECT_FALSE(disk.CloseHandle(h));
            EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_HANDLE);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(disk.GetLastError(), c.error);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "an open blocked";
    for (std::int32_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        // Drive 0 has two cases, so every later drive sits one place further on: drive 2 is
        // cases[3]. Drive 1, the hole, gives no reason, because an empty path is no failure to
        // explain.
        EXPECT_EQ(disk.OpenFailure(n), cases[n == 0 ? 0 : n + 1].reason);
    }
    EXPECT_EQ(disk.PathOf(2), missing);
    // The hole and the paths that cannot be opened count as well, so the numbers of the drives
    // behind them stay valid.
    EXPECT_EQ(disk.DiskCount(), 6);
    EXPECT_EQ(disk.GetDriveTypeW(u"\\\\.\\PHYSICALDRIVE0\\"), DRIVE_FIXED);
    EXPECT_EQ(disk.GetDriveTypeW(u"\\\\.\\PHYSICALDRIVE2\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(PosixDiskTest, ATableIsReadOncePerWalkOverTheDrives) {
    const std::string image = MakeImage("grow.img", "64M", "label: gpt\nstart=1MiB, size=10MiB\n");
    PosixDisk disk({image});
    HANDLE first = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QueryLayout(disk, first).entries.size(), 1u);

    const std::string more = (dir / "more.sfdisk").string();
    // Closed at the end of the statement, so the added line is in the file before sfdisk reads it.
    std::ofstream(more) << "start=20MiB, size=10MiB\n";
    // --append adds a partition to the existing table. The other options keep sfdisk from testing
    // whether the disk is in use and from telling the kernel, neither of which applies to an image
    // file.
    ASSERT_EQ(RunProgram({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", "--append", image}, more),
              0);

    // Every answer of this walk comes from the table as it was read.
    EXPECT_EQ(QueryLayout(disk, first).entries.size(), 1u);
    // Opened while the first handle is still open, so it belongs to the same walk and gets the old
    // table although the image now holds two partitions.
    HANDLE second = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    EXPECT_EQ(QueryLayout(disk, second).entries.size(), 1u);
    disk.CloseHandle(first);
    disk.CloseHandle(second);
    // The next walk sees the disk as it is now.
    HANDLE third = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    EXPECT_EQ(QueryLayout(disk, third).entries.size(), 2u);
    disk.CloseHandle(third);
}

TEST_F(PosixDiskTest, StorageQueryAndDriveTypeOfAnImage) {
    const std::string image = MakeImage("bus.img", "16M", "label: gpt\n");
    PosixDisk disk({image});
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    DWORD returned = 0;
    ASSERT_TRUE(disk.DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &descriptor,
                                     sizeof descriptor, &returned));
    EXPECT_EQ(returned, sizeof descriptor);
    EXPECT_NE(descriptor.BusType, BusTypeUsb);
    EXPECT_FALSE(descriptor.RemovableMedia);
    // Without the query structure the call cannot know which property is wanted, so it is a wrong
    // parameter. A control code that is not known, as below, is a wrong function instead.
    EXPECT_FALSE(disk.DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, nullptr, 0, &descriptor,
                                      sizeof descriptor, &returned));
    EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(disk.DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_FUNCTION);
    disk.CloseHandle(h);
    // The handle is checked even for a control code that is valid: after the close the error is
    // about the handle.
    EXPECT_FALSE(disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &descriptor,
                                      sizeof descriptor, &returned));
    EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_HANDLE);
}

// A read-only loop device over an image, detached again when the test ends.
class LoopDevice {
  public:
    // Asks the control device for a free number and ties the image to that device. Failures leave
    // path empty instead of ending the test, so that the caller can skip when rights are missing.
    explicit LoopDevice(const std::string& image) {
        const platform::posix::UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        const platform::posix::UniqueFd file(open(image.c_str(), O_RDONLY | O_CLOEXEC));
        const int number = control ? ioctl(control.Get(), LOOP_CTL_GET_FREE) : -1;
        if (number >= 0 && file) {
            path = "/dev/loop" + std::to_string(number);
            fd_.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // Another process may have taken the number in the meantime; attaching then fails and
            // path is cleared. Once attached, the kernel keeps its own reference to the image, so
            // file may close at the end of the constructor.
            if (!fd_ || ioctl(fd_.Get(), LOOP_SET_FD, file.Get()) != 0) {
                path.clear();
            }
        }
    }
    ~LoopDevice() {
        // An empty path means that nothing was attached, so a device belonging to someone else is
        // not detached. The descriptor is still open here, since members are destroyed after this
        // body.
        if (!path.empty()) {
            ioctl(fd_.Get(), LOOP_CLR_FD, 0);
        }
    }
    // A copy would detach the same device a second time, when its number may already serve another
    // image.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    std::string path; // empty when no loop device could be set up

  private:
    // Stays open for the life of the object, because detaching needs a descriptor of the device.
    platform::posix::UniqueFd fd_;
};

TEST_F(PosixDiskTest, ABlockDeviceAnswersLikeItsImage) {
    const std::string image = MakeImage("block.img", "1000M", kWorkedMbr);
    // Declared before the disk, so the disk is gone before the device is detached.
    LoopDevice loop(image);
    if (loop.path.empty()) {
        GTEST_SKIP() << "no loop device here (needs root)";
    }
    PosixDisk disk({loop.path});
    platform::ScopedDiskApi use(disk);
    HANDLE h = disk.CreateFileA(kDrive0, GENERIC_READ, 3, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << disk.OpenFailure(0);
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    ASSERT_TRUE(disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                                     sizeof geometry, &returned));
    EXPECT_EQ(geometry.DiskSize.QuadPart, MiB(1000));
    EXPECT_EQ(geometry.Geometry.BytesPerSector, 512u);
    const Layout layout = QueryLayout(disk, h);
    EXPECT_EQ(layout.header.PartitionCount, 12u);
    // Entry 8 is the first slot of the second extended boot record and holds the second logical
    // partition, as in the image test.
    EXPECT_EQ(layout.entries[8].StartingOffset.QuadPart, MiB(651));
    EXPECT_EQ(disk.GetDriveTypeW(u"\\\\.\\PHYSICALDRIVE0\\"), DRIVE_FIXED);
    {
        PER::MBRData list(0, h);
        // The same nine rows as WorkedMbrExampleAsARealImage expects from the image file.
        EXPECT_EQ(list.GetEntryCount(), 9);
        EXPECT_EQ(list.GetDeviceType(), 3); // a loop device is neither removable nor on USB
    }
    disk.CloseHandle(h);
}

TEST(DrivePaths, TheListNamesDrivesByPositionAndEmptyEntriesLeaveHoles) {
    // An empty list gives no drives at all, whereas an empty piece before, between or after colons
    // gives an empty path. "a.img:" therefore has two entries. The folder passed as second
    // argument does not exist, which shows that a given list is enough on its own.
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    } const cases[] = {
        {"", {}},
        {"a.img", {"a.img"}},
        {"a.img::/dev/sdb", {"a.img", "", "/dev/sdb"}},
        {":b.img", {"", "b.img"}},
        {"a.img:", {"a.img", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::posix::DrivePaths(c.list, "/nonexistent"), c.paths) << c.list;
    }
}

TEST(DrivePaths, WithoutAListTheWholeDisksAreTakenInNaturalOrder) {
    std::string pattern = (fs::temp_directory_path() / "drumlin-sys-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path sys = pattern;
    for (const char* name : {"sdb", "sda", "sda1", "sda10", "nvme10n1", "nvme2n1", "nvme2n1p1", "loop0",
                             "ram0", "zram0", "dm-0", "md127", "sr0", "vda", "sdc"}) {
        fs::create_directories(sys / name);
    }
    // The file named partition marks a partition. The name alone would not do: nvme2n1 ends in a
    // digit and is a whole disk.
    for (const char* partition : {"sda1", "sda10", "nvme2n1p1"}) {
        std::ofstream(sys / partition / "partition") << "1\n";
    }
    fs::create_directories(sys / "sdc" / "device");
    std::ofstream(sys / "sdc" / "device" / "type") << "5\n"; // an optical drive behind a disk name
    EXPECT_EQ(
        platform::posix::DrivePaths(nullptr, sys.string()),
        (std::vector<std::string>{"/dev/nvme2n1", "/dev/nvme10n1", "/dev/sda", "/dev/sdb", "/dev/vda"}));
    // These are plain tests without the fixture, so the folder is removed by hand.
    fs::remove_all(sys);
}

TEST(DrivePaths, NaturalOrderComparesDigitRunsByValue) {
    using platform::posix::NaturalLess;
    // A comparison by characters would put sda10 first, because "1" sorts before "2".
    EXPECT_TRUE(NaturalLess("sda2", "sda10"));
    EXPECT_FALSE(NaturalLess("sda10", "sda2"));
    EXPECT_TRUE(NaturalLess("nvme2n1", "nvme10n1"));
    EXPECT_TRUE(NaturalLess("sda", "sdb"));
    EXPECT_TRUE(NaturalLess("sd", "sda"));
    // Equal names must not be less than each other, which std::sort requires of its comparison.
    EXPECT_FALSE(NaturalLess("sda", "sda"));
    // Exactly one of the two directions must hold. If neither did, x01 and x1 would count as the
    // same name and their order would be left open.
    EXPECT_TRUE(NaturalLess("x01", "x1") != NaturalLess("x1", "x01")); // a strict order even for equal values
}

} // namespace
