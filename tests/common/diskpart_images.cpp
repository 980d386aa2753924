/*
 * Builds sparse disk images with partition tables and file systems by driving external tools, and
 * reads such images back so tests can compare them. MakeGpt and MakeMbr create an empty file, have
 * a tool write the table, ask a tool where the partitions really landed, and pass those sector
 * numbers to Format. External programs go through Run, whose fixed locale keeps their text
 * parseable by the query functions. The content readers walk files extent by extent with SEEK_DATA
 * and SEEK_HOLE, so a terabyte image costs no more than the data it holds. Table positions are in
 * 512-byte sectors, while the probing and reading functions take byte offsets.
 */
#include "diskpart_images.h"

#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace images {
namespace {

using platform::posix::UniqueFd;

const std::vector<std::string> kToolDirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

// Strips newlines, carriage returns and spaces from the end but just spaces from the front; text
// made of nothing else becomes empty. Tool output ends in a newline that would spoil comparisons.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// O_EXCL makes this fail if the path already exists, so an image never starts with old contents.
// ftruncate sets the length without writing, which leaves the whole file a hole that reads as
// zeros. The ASSERT macros return from the function they stand in, which is why the helpers using
// them return void.
void CreateSparse(const std::string& path, std::uint64_t bytes) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd.Get(), static_cast<off_t>(bytes)), 0) << path;
}

// Copies the data extents of source into target at offset, leaving holes as holes.
void PlaceData(const std::string& source, const std::string& target, std::uint64_t offset) {
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(in);
    ASSERT_TRUE(out);
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        // Fails once no data follows at, which is the normal way out of the loop.
        off_t data = lseek(in.Get(), at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        // The end of a file counts as a hole, so the last extent gets an end too.
        off_t hole = lseek(in.Get(), data, SEEK_HOLE);
        // Copies in pieces of at most 1 MiB: an extent of 2.5 MiB takes three rounds when the
        // reads come back full. Stepping by the count actually read keeps source and target
        // positions in line.
        for (off_t pos = data; pos < hole;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
            const auto got =
                platform::posix::PreadAll(in.Get(), buffer.data(), want, static_cast<std::uint64_t>(pos));
            ASSERT_TRUE(got && *got > 0) << source;
            ASSERT_TRUE(platform::posix::PwriteAll(out.Get(), buffer.data(), *got,
                                                   offset + static_cast<std::uint64_t>(pos)))
                << target;
            pos += static_cast<off_t>(*got);
        }
        at = hole;
    }
}

void Format(const std::string& image, std::uint64_t start, std::uint64_t sectors, const Part& part,
            int number) {
    if (part.fs == "ntfs") {
        // Made in a sparse file of the partition's size and placed, so no loop device is needed.
        std::string volume = image + ".part" + std::to_string(number);
        CreateSparse(volume, sectors * kSector);
        // mkntfs works on a plain file here and cannot ask a device for its geometry, so the
        // sector size, start sector, heads and sectors per track are given. -F accepts a target
        // that is not a block device, and -Q skips zeroing the volume, which keeps the file
        // sparse.
        std::vector<std::string> args = {"-F", "-Q",  "-q", "-s", "512", "-p", std::to_string(start),
                                         "-H", "255", "-S", "63"};
        if (!part.label.empty()) {
            args.insert(args.end(), {"-L", part.label});
        }
        args.push_back(volume);
        diskpart::ProcessResult made = Run("mkntfs", args);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // PlaceData writes nothing where the volume has holes, so the target range must still read
        // as zeros, as it does in a newly made image.
        PlaceData(volume, image, start * kSector);
        unlink(volume.c_str());
    } else if (part.fs == "fat32") {
        // FAT is written straight into the image: --offset counts sectors, and -h records the same
        // number as the hidden sectors before the volume.
        std::vector<std::string> args = {
            "-F", "32", "--offset", std::to_string(start), "-h", std::to_string(start)};
        if (!part.label.empty()) {
            args.insert(args.end(), {"-n", part.label});
        }
        // mkfs.fat takes the size in blocks of 1024 bytes, two sectors each: 260 MiB is 532480
        // sectors, so 266240 is passed. Without it the volume would be sized from the whole image.
        args.insert(args.end(), {image, std::to_string(sectors / 2)});
        diskpart::ProcessResult made = Run("mkfs.fat", args);
        ASSERT_EQ(made.exitCode, 0) << made.output;
    } else {
        // No file system name means the partition stays unformatted; an unknown name fails the
        // test.
        ASSERT_TRUE(part.fs.empty()) << part.fs;
    }
}

} // namespace

diskpart::ProcessResult Run(const char* tool, const std::vector<std::string>& args, const std::string& input,
                            const std::vector<std::string>& extraEnv) {
    std::string program = diskpart::FindSystemTool(tool, kToolDirs);
    if (program.empty()) {
        // ASSERT cannot be used in a function that returns a value, so a missing tool is recorded
        // as a failure and the caller gets a default result.
        ADD_FAILURE() << tool << " is not installed";
        return {};
    }
    // The parsers below look for English phrases such as "First sector: ", so the locale must not
    // follow the user's settings.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return diskpart::RunProgram(program, args, env, input);
}

ScriptRun RunSession(const std::string& script, diskpart::Config config) {
    // Both streams are declared before the session and so outlive it. Their text is copied once
    // RunScript returns, before the session is destroyed.
    std::ostringstream out;
    std::ostringstream diag;
    diskpart::Session session(std::move(config), out, diag);
    ScriptRun r;
    r.code = session.RunScript(script);
    r.out = out.str();
    r.diag = diag.str();
    return r;
}

void ImageTest::SetUp() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/diskpart-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
    dir_ = buffer.data();
}

void ImageTest::TearDown() {
    // dir_ is still empty when SetUp could not make the folder, and then there is nothing to
    // remove. The error_code overload keeps a failed removal from throwing.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Starts and sizes are in MiB and leave no gaps: 1 + 1000 = 1001, + 260 = 1261, + 128 = 1389, +
// 400000 = 401389. Changing a size means moving the starts after it. On a disk of kTerabyte the
// last partition gets about 552,480 MiB.
std::vector<Part> TerabytePc() {
    return {
        {1, 1000, "2700"},
        {1001, 260, "ef00", "fat32", "SYSTEM"},
        {1261, 128, "0c01"},
        {1389, 400000, "0700", "ntfs", "Windows"},
        {401389, 0, "2700", "ntfs", "Recovery"},
    };
}

void MakeGpt(const std::string& path, std::uint64_t diskBytes, const std::vector<Part>& parts) {
    CreateSparse(path, diskBytes);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        // Without an explicit entry, a part takes its place in the list, not the next free number;
        // mixing both styles needs care to avoid using a number twice.
        int entry = p.entry != 0 ? p.entry : static_cast<int>(i + 1);
        std::uint64_t first = p.startMiB * (kMiB / kSector);
        // sgdisk wants an inclusive last sector, hence the - 1: start 1 and size 1000 give
        // "1:2048:2050047" for entry 1. A last sector of 0 lets sgdisk pick the end of the free
        // space.
        std::string last = p.sizeMiB == 0 ? "0" : std::to_string(first + p.sizeMiB * (kMiB / kSector) - 1);
        args.insert(args.end(), {"-n", std::to_string(entry) + ":" + std::to_string(first) + ":" + last, "-t",
                                 std::to_string(entry) + ":" + p.code});
    }
    args.push_back(path);
    diskpart::ProcessResult made = Run("sgdisk", args);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        int entry = parts[i].entry != 0 ? parts[i].entry : static_cast<int>(i + 1);
        // The extents are read back from the table rather than computed, since a part of size 0
        // has no known length until sgdisk has chosen its end.
        GptEntry e = SgdiskInfo(path, entry);
        ASSERT_TRUE(e.exists);
        Format(path, e.first, e.sectors, parts[i], entry);
    }
}

void MakeMbr(const std::string& path, std::uint64_t diskBytes, const std::vector<Part>& parts) {
    CreateSparse(path, diskBytes);
    // The script goes to sfdisk on standard input. With sectors as the unit, a start of 1 MiB is
    // written as 2048.
    std::string script = "label: dos\nunit: sectors\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        int entry = p.entry != 0 ? p.entry : static_cast<int>(i + 1);
        script += "p";
        script += std::to_string(entry);
        script += " : start=";
        script += std::to_string(p.startMiB * (kMiB / kSector));
        // Leaving size out makes sfdisk use the space that remains.
        if (p.sizeMiB != 0) {
            script += ", size=";
            script += std::to_string(p.sizeMiB * (kMiB / kSector));
        }
        script += ", type=";
        script += p.code;
        script += "\n";
    }
    // The image is a plain file, so sfdisk is told to skip the in-use check and not to notify the
    // kernel of new partitions.
    diskpart::ProcessResult made =
        Run("sfdisk", {"--no-reread", "--no-tell-kernel", "--quiet", path}, script);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts without a file system, such as an extended partition, need no lookup or
        // formatting.
        if (parts[i].fs.empty()) {
            continue;
        }
        int entry = parts[i].entry != 0 ? parts[i].entry : static_cast<int>(i + 1);
        // -g drops the heading, so the output is just the two numbers read below.
        diskpart::ProcessResult where =
            Run("partx", {"-g", "-o", "START,SECTORS", "-n", std::to_string(entry), path});
        std::istringstream fields(where.output);
        std::uint64_t start = 0;
        std::uint64_t sectors = 0;
        ASSERT_TRUE(fields >> start >> sectors) << where.output;
        Format(path, start, sectors, parts[i], entry);
    }
}

GptEntry SgdiskInfo(const std::string& image, int entry) {
    GptEntry e;
    diskpart::ProcessResult info = Run("sgdisk", {"-i", std::to_string(entry), image});
    // Either a failing exit code or the message counts as a missing entry, which is returned with
    // exists false and zero sectors.
    if (info.exitCode != 0 || info.output.find("does not exist") != std::string::npos) {
        return e;
    }
    std::istringstream lines(info.output);
    std::string line;
    // Captures line by reference, so it tests whichever line the loop has just read. The key must
    // stand at the start of the line; the result is the text after it.
    auto after = [&line](const char* key) -> std::optional<std::string> {
        if (line.rfind(key, 0) != 0) {
            return std::nullopt;
        }
        return line.substr(std::strlen(key));
    };
    while (std::getline(lines, line)) {
        if (auto v = after("Partition GUID code: ")) {
            e.exists = true;
            // A GUID in text form is 36 characters long; the cut drops the type's description that
            // sgdisk prints behind it.
            e.type = v->substr(0, 36);
        } else if (auto guid = after("Partition unique GUID: ")) {
            e.guid = Trim(*guid);
        } else if (auto first = after("First sector: ")) {
            // strtoull stops at the first character that is not a digit, so a remark such as "(at
            // 1024.0 KiB)" behind the number does no harm. The same holds for the last sector and
            // the size.
            e.first = std::strtoull(first->c_str(), nullptr, 10);
        } else if (auto last = after("Last sector: ")) {
            e.last = std::strtoull(last->c_str(), nullptr, 10);
        } else if (auto size = after("Partition size: ")) {
            e.sectors = std::strtoull(size->c_str(), nullptr, 10);
        } else if (auto flags = after("Attribute flags: ")) {
            e.attributes = Trim(*flags);
        } else if (auto name = after("Partition name: ")) {
            e.name = Trim(*name);
        }
    }
    return e;
}

std::string MbrType(const std::string& image, int linuxNumber) {
    return Trim(Run("sfdisk", {"--part-type", image, std::to_string(linuxNumber)}).output);
}

std::map<std::string, std::string> BlkidRange(const std::string& image, std::uint64_t offset,
                                              std::uint64_t size) {
    std::map<std::string, std::string> values;
    // -p probes the image directly instead of using blkid's cache, and -O and -S limit it to the
    // range, in bytes. If no line has the form NAME=value, the map is empty.
    diskpart::ProcessResult probe =
        Run("blkid", {"-p", "-o", "export", "-O", std::to_string(offset), "-S", std::to_string(size), image});
    std::istringstream lines(probe.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign, so a value may contain others.
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

NtfsCheck NtfsInfo(const std::string& image, std::uint64_t offset, std::uint64_t size) {
    NtfsCheck check;
    // --show prints the name of the device that -f found. The offset and size limit make the
    // partition look like a whole volume that starts at byte 0.
    diskpart::ProcessResult attached = Run("losetup", {"-f", "--show", "-o", std::to_string(offset),
                                                       "--sizelimit", std::to_string(size), image});
    std::string device = Trim(attached.output);
    // The name is checked as well as the exit code, because it is handed to further tools. On
    // failure exitCode stays -1 and output holds what losetup said.
    if (attached.exitCode != 0 || device.rfind("/dev/loop", 0) != 0) {
        check.output = attached.output;
        return check;
    }
    diskpart::ProcessResult info = Run("ntfsresize", {"--info", "--force", "--no-progress-bar", device});
    // Detached before the result is examined, so the device is released even if ntfsresize failed.
    Run("losetup", {"-d", device});
    check.exitCode = info.exitCode;
    check.output = info.output;
    const char* marker = "Current volume size: ";
    std::size_t at = info.output.find(marker);
    if (at != std::string::npos) {
        check.volumeBytes = std::strtoull(info.output.c_str() + at + std::strlen(marker), nullptr, 10);
    }
    return check;
}

// Each extent is written as @offset:bytes, so 4096 bytes of data at 1 MiB give "@1048576:" and
// then those bytes. Whole extents are held in memory, which suits sparse images with little data.
std::string DataOf(const std::string& path) {
    std::string data;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return data;
    }
    off_t at = 0;
    for (;;) {
        off_t start = lseek(fd.Get(), at, SEEK_DATA);
        if (start < 0) {
            break;
        }
        off_t end = lseek(fd.Get(), start, SEEK_HOLE);
        data += '@';
        data += std::to_string(start);
        data += ':';
        std::size_t before = data.size();
        data.resize(before + static_cast<std::size_t>(end - start));
        if (pread(fd.Get(), data.data() + before, static_cast<std::size_t>(end - start), start) !=
            end - start) {
            // The marker makes a failed read show up in a comparison instead of passing as zeros.
            data += "<short read>";
        }
        at = end;
    }
    return data;
}

std::string RangeData(const std::string& path, std::uint64_t offset, std::uint64_t size) {
    std::string result;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return "unreadable";
    }
    off_t at = static_cast<off_t>(offset);
    const off_t end = static_cast<off_t>(offset + size);
    std::vector<char> buffer(1 << 20);
    while (at < end) {
        off_t data = lseek(fd.Get(), at, SEEK_DATA);
        if (data < 0 || data >= end) {
            break;
        }
        // Cut at the end of the range. With data in bytes 0 to 8191, offset 4096 and size 2048,
        // the result is "@4096:" and 2048 bytes; the offsets count from the start of the file, not
        // of the range.
        off_t hole = std::min(lseek(fd.Get(), data, SEEK_HOLE), end);
        result += "@" + std::to_string(data) + ":";
        for (off_t pos = data; pos < hole;) {
            ssize_t got = pread(fd.Get(), buffer.data(),
                                std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())), pos);
            if (got <= 0) {
                break;
            }
            result.append(buffer.data(), static_cast<std::size_t>(got));
            pos += got;
        }
        at = hole;
    }
    return result;
}

std::optional<std::uint64_t> FirstDifference(const std::string& a, const std::string& b, std::uint64_t offset,
                                             std::uint64_t size) {
    const UniqueFd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sa {};
    struct stat sb {};
    if (!fa || !fb || fstat(fa.Get(), &sa) != 0 || fstat(fb.Get(), &sb) != 0) {
        // A file that cannot be opened or examined counts as differing at offset 0, never as
        // equal.
        return 0;
    }
    // Lengths are compared before the range is considered, so files of different sizes differ even
    // if the range asked for is the same in both.
    if (sa.st_size != sb.st_size) {
        return static_cast<std::uint64_t>(std::min(sa.st_size, sb.st_size));
    }
    const off_t end = size == 0 ? sa.st_size : std::min<off_t>(sa.st_size, static_cast<off_t>(offset + size));
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    // Every byte that either file holds is compared; what both leave as holes is zero in both.
    for (int walked : {fa.Get(), fb.Get()}) {
        off_t at = static_cast<off_t>(offset);
        while (at < end) {
            const off_t data = lseek(walked, at, SEEK_DATA);
            if (data < 0 || data >= end) {
                break;
            }
            const off_t hole = std::min(lseek(walked, data, SEEK_HOLE), end);
            for (off_t pos = data; pos < hole;) {
                const std::size_t n = static_cast<std::size_t>(std::min<off_t>(hole - pos, off_t(x.size())));
                // Both files have the same size and n stays within it, so a short read means
                // trouble and is reported as a difference at the start of this block.
                if (pread(fa.Get(), x.data(), n, pos) != static_cast<ssize_t>(n) ||
                    pread(fb.Get(), y.data(), n, pos) != static_cast<ssize_t>(n)) {
                    return static_cast<std::uint64_t>(pos);
                }
                if (std::memcmp(x.data(), y.data(), n) != 0) {
                    std::size_t i = 0;
                    // Needs no bound, because memcmp has just shown that some byte differs. A
                    // mismatch at index 10 of a block read at 1048576 is reported as 1048586.
                    while (x[i] == y[i]) {
                        ++i;
                    }
                    return static_cast<std::uint64_t>(pos) + i;
                }
                pos += static_cast<off_t>(n);
            }
            at = hole;
        }
    }
    return std::nullopt;
}

std::vector<std::string> LoopsOf(const std::string& path) {
    std::vector<std::string> loops;
    // The kernel reports the backing file by its absolute path, so links and relative parts are
    // resolved first. If that fails, for example because the file is gone, the path is used as
    // given.
    char* resolved = realpath(path.c_str(), nullptr);
    std::string target = resolved != nullptr ? resolved : path;
    std::free(resolved);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) {
            continue;
        }
        // A loop device with no file bound has no backing_file entry, so failing to open it just
        // means moving on.
        std::FILE* f = std::fopen((entry.path() / "loop" / "backing_file").c_str(), "re");
        if (f == nullptr) {
            continue;
        }
        // Room for the longest path plus its newline, which Trim removes before the comparison.
        char line[PATH_MAX + 32] = {};
        bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (read && Trim(line) == target) {
            loops.push_back(name);
        }
    }
    return loops;
}

std::vector<std::string> LoopsLeftOf(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> loops = LoopsOf(path);
    // Looks again every 50 ms for up to about 10 seconds and stops as soon as no device is left.
    // What is returned after the deadline are the devices still bound.
    while (!loops.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loops = LoopsOf(path);
    }
    return loops;
}

bool LoopDevicesUsable() {
    // Opening the control device for writing is the whole test; no loop device is made, and the
    // descriptor closes at the end of the statement.
    return static_cast<bool>(UniqueFd(open("/dev/loop-control", O_RDWR | O_CLOEXEC)));
}

std::uint32_t ReadU32(const std::string& path, std::uint64_t offset) {
    unsigned char bytes[4] = {};
    if (UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        if (pread(fd.Get(), bytes, 4, static_cast<off_t>(offset)) != 4) {
            // A short read gives 0xFFFFFFFF, overwriting any bytes that did arrive, while a file
            // that cannot be opened gives 0.
            bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
        }
    }
    // Bytes 78 56 34 12 give 0x12345678. The casts come before the shifts because a plain byte
    // would be promoted to signed int, where a high byte shifted by 24 does not fit.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace images
