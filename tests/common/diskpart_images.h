// Disk images for the tests of diskpart for Linux, made and checked with tools we did not write:
// sgdisk and sfdisk for the tables, mkntfs and mkfs.fat for the file systems, and sgdisk, sfdisk,
// blkid, losetup and ntfsresize to look at the result.
#pragma once

#include "platform/disk_facts.h"
#include "tools/diskpart/Process.h"
#include "tools/diskpart/Session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace images {

constexpr std::uint64_t kMiB = platform::kBytesPerMiB;
constexpr std::uint64_t kSector = 512;

// Runs a system tool (found in the sbin and bin folders) with a fixed environment.
diskpart::ProcessResult Run(const char* tool, const std::vector<std::string>& args,
                            const std::string& input = "", const std::vector<std::string>& extraEnv = {});

// What a diskpart script gave: the exit code, what diskpart said on standard output and on standard
// error.
struct ScriptRun {
    int code = -1;
    std::string out;
    std::string diag;
};

// A script carried out by diskpart's session in this process, not through the program.
ScriptRun RunSession(const std::string& script, diskpart::Config config);

// A folder of its own for one test, removed with everything in it afterwards.
class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

struct Part {
    Part(std::uint64_t startMiB, std::uint64_t sizeMiB, std::string code, std::string fs = "",
         std::string label = "", int entry = 0)
        : startMiB(startMiB), sizeMiB(sizeMiB), code(std::move(code)), fs(std::move(fs)),
          label(std::move(label)), entry(entry) {}
    std::uint64_t startMiB;
    std::uint64_t sizeMiB; // 0: up to the end of the disk
    std::string code;      // sgdisk's type code (2700, ef00, 0c01, 0700, ...) or MBR hex (7, c, 5)
    std::string fs;        // "", "ntfs" or "fat32"
    std::string label;
    int entry; // GPT entry or MBR slot (1-based); 0: the next one
};

// The PC the reset tool is made for (tests/images/pc-tables.sh's pc_table), on a disk of kTerabyte:
// recovery, EFI system (FAT32), reserved, Windows (NTFS), and a recovery partition with NTFS of more
// than 465,920 MiB in fifth place, to the end of the disk.
constexpr std::uint64_t kTerabyte = 1000204886016;
std::vector<Part> TerabytePc();

// A new sparse image of diskBytes with a GPT (sgdisk) holding parts. Fails the test on error.
void MakeGpt(const std::string& path, std::uint64_t diskBytes, const std::vector<Part>& parts);
// The same with an MBR (sfdisk); entries 5 and on are logical partitions in an extended one.
void MakeMbr(const std::string& path, std::uint64_t diskBytes, const std::vector<Part>& parts);

// sgdisk -i N.
struct GptEntry {
    bool exists = false;
    std::string type; // upper-case GUID
    std::string guid; // the partition's unique GUID
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t sectors = 0;
    std::string attributes; // 16 hexadecimal digits
    std::string name;
};
GptEntry SgdiskInfo(const std::string& image, int entry);

// sfdisk --part-type: the MBR type byte of Linux partition N, lower-case hex without 0x.
std::string MbrType(const std::string& image, int linuxNumber);

// blkid -p on a byte range: TYPE, LABEL, ... and their values.
std::map<std::string, std::string> BlkidRange(const std::string& image, std::uint64_t offset,
                                              std::uint64_t size);

// ntfsresize --info --force on a range of the image, through a loop device from losetup that is
// detached again. exitCode -1 when no loop device could be had.
struct NtfsCheck {
    int exitCode = -1;
    std::uint64_t volumeBytes = 0;
    std::string output;
};
NtfsCheck NtfsInfo(const std::string& image, std::uint64_t offset, std::uint64_t size);

// The data of a sparse file: every data extent's offset and bytes. Equal contents mean equal
// files, holes included, without reading the holes.
std::string DataOf(const std::string& path);

// The data extents of a sparse file within [offset, offset + size): where each starts and its bytes.
std::string RangeData(const std::string& path, std::uint64_t offset, std::uint64_t size);

// Where the contents of two files first differ within [offset, offset + size) (all of them when size
// is 0), holes read as zeros (the offset of the shorter one's end when their sizes differ); nothing
// when they are the same. Reads only what either file holds.
std::optional<std::uint64_t> FirstDifference(const std::string& a, const std::string& b,
                                             std::uint64_t offset = 0, std::uint64_t size = 0);

// The loop devices whose backing file is path.
std::vector<std::string> LoopsOf(const std::string& path);
// LoopsOf once the loop devices of a process that has just died have had the time to unbind
// themselves (the kernel clears an autoclear device after its last close, not at once): the
// roll back waits as long before it gives up.
std::vector<std::string> LoopsLeftOf(const std::string& path);

// Loop devices can be had here (root, /dev/loop-control).
bool LoopDevicesUsable();

// The little-endian 32-bit number at a byte offset of a file.
std::uint32_t ReadU32(const std::string& path, std::uint64_t offset);

} // namespace images
