// The NTFS allocation-bitmap reader on volumes made by mkntfs and filled by ntfs-3g's tools, its
// figures checked against tools we did not write: ntfsinfo (cluster size, clusters, the runs of
// $Bitmap, a file's runs), ntfscluster (free clusters, who owns a cluster), ntfscat (the bitmap's
// bytes) and ntfsresize (the smallest size, and whether a shrink must move data or cannot be made).
// Damaged volumes are made from real ones by patching their bytes.
#include "app/DriveSectors.h"
#include "app/NtfsUsage.h"
#include "app/ResetCheck.h"
#include "diskpart_images.h"
#include "fixtures.h"
#include "format/NtfsUsage.h"
#include "platform/disk_api.h"
#include "platform/posix/UniqueFd.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace format::ntfs {
// Test failures name the refusal.
void PrintTo(Refusal refusal, std::ostream* out) {
    *out << Describe(refusal);
}
} // namespace format::ntfs

namespace {

namespace ntfs = format::ntfs;
using app::NtfsRefusal;
using Bytes = std::vector<std::uint8_t>;

// What a read found, laid flat for the assertions: the figures (as far as reading got, when it was
// refused) and the refusal, kNone for a volume read in full.
struct NtfsUsage : ntfs::Usage {
    NtfsRefusal refusal = NtfsRefusal::kUnreadable;
};

NtfsUsage Flat(const ntfs::UsageRead& read) {
    NtfsUsage flat;
    static_cast<ntfs::Usage&>(flat) = read ? *read : read.Reason().sofar;
    flat.refusal = ntfs::RefusalOf(read);
    return flat;
}

// The shrink rule on what a read found.
ntfs::ShrinkRoom Room(const NtfsUsage& u, std::uint64_t partitionBytes, std::uint64_t giveBytes) {
    const ntfs::UsageRead read = u.refusal == NtfsRefusal::kNone
                                     ? ntfs::UsageRead(static_cast<const ntfs::Usage&>(u))
                                     : ntfs::UsageRead(ntfs::Refused{u.refusal, "", u});
    return ntfs::RoomAfterShrink(read, partitionBytes, giveBytes);
}
using images::kMiB;
using platform::posix::UniqueFd;

std::uint64_t Le(const Bytes& b, std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        v = v << 8 | b.at(at + i);
    }
    return v;
}
void PutLe(Bytes& b, std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        b.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Bytes ReadAt(const std::string& path, std::uint64_t offset, std::size_t bytes) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Bytes out(bytes);
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    EXPECT_EQ(pread(fd.Get(), out.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
    return out;
}
void WriteAt(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

// The number after marker in a tool's output ("Cluster Size: 4096").
std::optional<std::uint64_t> NumberAfter(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t i = at + marker.size();
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits) {
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return digits == 0 ? std::nullopt : std::optional<std::uint64_t>(v);
}

std::string Tool(const char* tool, const std::vector<std::string>& args) {
    const diskpart::ProcessResult result = images::Run(tool, args);
    EXPECT_EQ(result.exitCode, 0) << tool << ": " << result.output;
    return result.output;
}

std::uint64_t Figure(const std::string& output, const std::string& marker) {
    const std::optional<std::uint64_t> v = NumberAfter(output, marker);
    EXPECT_TRUE(v) << "no \"" << marker << "\" in:\n" << output;
    return v.value_or(0);
}

// What ntfs-3g's tools say of a volume.
struct ToolFigures {
    std::uint64_t clusterBytes = 0;
    std::uint64_t clusters = 0;
    std::uint64_t usedClusters = 0;
    std::uint64_t bitmapRuns = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t recordBytes = 0;
};

ToolFigures AskTools(const std::string& image) {
    ToolFigures f;
    const std::string info = Tool("ntfsinfo", {"-m", image});
    f.clusterBytes = Figure(info, "Cluster Size:");
    f.clusters = Figure(info, "Volume Size in Clusters:");
    f.mftCluster = Figure(info, "LCN of Data Attribute for FILE_MFT:");
    f.recordBytes = Figure(info, "MFT Record Size:");
    // ntfscluster's "clusters per volume" divides once too often; its free clusters are right.
    f.usedClusters = f.clusters - Figure(Tool("ntfscluster", {"--info", image}), "clusters of free space  :");
    f.bitmapRuns = Figure(Tool("ntfsinfo", {"-v", "-i", "6", image}), "Total runs:");
    return f;
}

// Whether ntfscluster finds a file (system files included) on any cluster of first..last.
bool ClustersOwned(const std::string& image, std::uint64_t first, std::uint64_t last) {
    const std::string out =
        Tool("ntfscluster", {"-c", std::to_string(first) + "-" + std::to_string(last), image});
    const bool none = out.find("no inode found") != std::string::npos;
    EXPECT_TRUE(none || out.find("Inode ") != std::string::npos) << out;
    return !none;
}

// The bitmap's bytes as ntfscat reads them through $Bitmap's own runs; small volumes only (the
// output is kept up to 64 KiB).
Bytes BitmapByNtfscat(const std::string& image) {
    const std::string out = Tool("ntfscat", {"-i", "6", image});
    return Bytes(out.begin(), out.end());
}

// ntfsresize's smallest size for the volume ("You might resize at N bytes").
std::uint64_t SmallestSize(const std::string& image) {
    return Figure(Tool("ntfsresize", {"--info", "--force", "--no-progress-bar", image}),
                  "You might resize at");
}

// What ntfsresize would do to shrink the volume to bytes, without writing anything.
enum class DryRun { kTooSmall, kNoMove, kMoves, kOther };
DryRun ShrinkDryRun(const std::string& image, std::uint64_t bytes) {
    const diskpart::ProcessResult r =
        images::Run("ntfsresize",
                    {"--no-action", "--force", "--no-progress-bar", "--size", std::to_string(bytes), image});
    if (r.output.find("can't be less than the space already occupied") != std::string::npos) {
        return DryRun::kTooSmall;
    }
    const std::optional<std::uint64_t> moves = NumberAfter(r.output, "Needed relocations :");
    if (r.exitCode != 0 || !moves) {
        ADD_FAILURE() << "ntfsresize --size " << bytes << ":\n" << r.output;
        return DryRun::kOther;
    }
    return *moves == 0 ? DryRun::kNoMove : DryRun::kMoves;
}

// The last cluster of a file's data, from its runs as ntfsinfo prints them ("0x0  0x2200  0x200").
std::uint64_t LastClusterOf(const std::string& image, const std::string& file) {
    const std::string out = Tool("ntfsinfo", {"-v", "-F", file, image});
    std::uint64_t last = 0;
    std::size_t at = out.find("Runlist:");
    EXPECT_NE(at, std::string::npos) << out;
    for (std::size_t line = out.find('\n', at); line != std::string::npos && at != std::string::npos;
         line = out.find('\n', line + 1)) {
        unsigned long long vcn = 0, lcn = 0, length = 0;
        if (std::sscanf(out.c_str() + line + 1, " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) != 3) {
            continue;
        }
        last = std::max<std::uint64_t>(last, lcn + length - 1);
    }
    EXPECT_NE(last, 0u) << out;
    return last;
}

// A partition read from an image, holding the reader to its promises: whole units at unit
// boundaries, at most kMostPerRead at a time, never past the partition.
struct ImageReader {
    ImageReader(std::string image, std::uint64_t partitionBytes, std::uint32_t readUnit, int failing = 0)
        : path(std::move(image)), bytes(partitionBytes), unit(readUnit), failAt(failing) {}

    std::string path;
    std::uint64_t bytes;
    std::uint32_t unit;
    int failAt; // the read with this 1-based number fails
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;

    NtfsUsage Read() {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << path;
        reads.clear();
        const ntfs::PartitionRead read = [&](std::uint64_t at, std::uint32_t n, Bytes& out) {
            reads.emplace_back(at, n);
            EXPECT_EQ(at % unit, 0u);
            EXPECT_EQ(n % unit, 0u);
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, ntfs::kMostPerRead);
            EXPECT_LE(at + n, bytes);
            if (static_cast<int>(reads.size()) == failAt) {
                return false;
            }
            out.resize(n);
            return pread(fd.Get(), out.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        };
        const NtfsUsage usage = Flat(ntfs::ReadUsage(read, bytes, unit));
        std::uint64_t asked = 0;
        for (const auto& r : reads) {
            asked += r.second;
        }
        EXPECT_EQ(usage.bytesRead, asked);
        return usage;
    }
};

std::uint64_t RoundUp(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

class NtfsUsageImages : public images::ImageTest {
  protected:
    // A sparse file of fileBytes formatted by mkntfs with args (quick), over its first volumeSectors
    // 512-byte sectors (all of them when 0).
    std::string MakeVolume(const std::string& name, std::uint64_t fileBytes, std::vector<std::string> args,
                           std::uint64_t volumeSectors = 0) {
        const std::string path = Path(name);
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd) << path;
        EXPECT_EQ(ftruncate(fd.Get(), static_cast<off_t>(fileBytes)), 0);
        args.insert(args.begin(), {"-F", "-Q", "-q"});
        args.push_back(path);
        if (volumeSectors != 0) {
            args.push_back(std::to_string(volumeSectors));
        }
        Tool("mkntfs", args);
        return path;
    }

    // A host file of bytes, copied into the volume as name.
    void CopyIn(const std::string& image, const std::string& name, std::uint64_t bytes) {
        const std::string host = Path("host-" + name);
        {
            UniqueFd fd(open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            std::string data(static_cast<std::size_t>(bytes), 'd');
            ASSERT_EQ(write(fd.Get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
        Tool("ntfscp", {image, host, name});
        unlink(host.c_str());
    }

    // A file of bytes that has clusters but no data written: ntfsfallocate marks them in use.
    void Allocate(const std::string& image, const std::string& name, std::uint64_t bytes) {
        CopyIn(image, name, 0);
        Tool("ntfsfallocate", {"-l", std::to_string(bytes), image, "/" + name});
    }

    // Frees a file's clusters: its data is cut to nothing.
    void Empty(const std::string& image, const std::string& name) {
        const std::string info = Tool("ntfsinfo", {"-F", "/" + name, image});
        Tool("ntfstruncate", {image, std::to_string(Figure(info, "Dumping Inode")), "0x80", "0"});
    }
};

// Our figures equal the tools'; the highest cluster in use is owned by a file and none after it is;
// ntfsresize's smallest size is the smallest our rule lets the clusters in use fit in.
void ExpectToolFigures(const std::string& image, const NtfsUsage& usage, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(usage.refusal, NtfsRefusal::kNone) << platform::ToUtf8(app::Describe(usage.refusal));
    const ToolFigures tools = AskTools(image);
    EXPECT_EQ(usage.clusterBytes, tools.clusterBytes);
    EXPECT_EQ(usage.totalClusters, tools.clusters);
    EXPECT_EQ(usage.usedClusters, tools.usedClusters);
    EXPECT_EQ(usage.mftRecordBytes, tools.recordBytes);
    EXPECT_EQ(usage.bitmapRuns, tools.bitmapRuns);
    ASSERT_TRUE(usage.highestUsed);
    EXPECT_TRUE(ClustersOwned(image, *usage.highestUsed, *usage.highestUsed));
    if (*usage.highestUsed + 1 < usage.totalClusters) {
        EXPECT_FALSE(ClustersOwned(image, *usage.highestUsed + 1, usage.totalClusters - 1));
    }
    const std::uint64_t smallest = SmallestSize(image);
    EXPECT_TRUE(Room(usage, smallest, 0).fits) << smallest;
    EXPECT_FALSE(Room(usage, smallest - usage.clusterBytes, 0).fits) << smallest;
}

struct Shape {
    const char* id; // the test's name
    const char* name;
    std::uint64_t fileBytes;
    std::vector<std::string> mkntfs;
    std::uint32_t unit; // the sector size the volume is read in
    std::uint64_t volumeSectors;
};

// A failing case names its shape, not the bytes of its pointers.
void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.name;
}

class NtfsShapes : public NtfsUsageImages, public ::testing::WithParamInterface<Shape> {};

// Cluster sizes from 512 bytes to 2 MiB (the >64 KiB ones in their negative-exponent code), MFT
// records smaller and larger than a cluster (the positive code at 512-byte clusters), 4096-byte
// sectors, a volume that ends in a partial bitmap byte and inside a cluster, and reads in units larger
// than its sectors, whose record and boot sector lie inside a unit.
INSTANTIATE_TEST_SUITE_P(
    Mkntfs, NtfsShapes,
    ::testing::Values(
        Shape{"Clusters4K", "4K clusters, 64 MiB", 64 * kMiB, {}, 512, 0},
        Shape{"Clusters512", "512-byte clusters, 16 MiB", 16 * kMiB, {"-c", "512"}, 512, 0},
        Shape{"Clusters64K", "64K clusters, 256 MiB", 256 * kMiB, {"-c", "65536"}, 512, 0},
        Shape{"Clusters128K", "128K clusters, 256 MiB", 256 * kMiB, {"-c", "131072"}, 512, 0},
        Shape{"Clusters256K", "256K clusters, 512 MiB", 512 * kMiB, {"-c", "262144"}, 512, 0},
        Shape{"Clusters2M", "2M clusters, 1 GiB", 1024 * kMiB, {"-c", "2097152"}, 512, 0},
        Shape{"Sectors4K", "4096-byte sectors, 4K clusters, 128 MiB", 128 * kMiB, {"-s", "4096"}, 4096, 0},
        Shape{"Sectors4KClusters64K",
              "4096-byte sectors, 64K clusters, 256 MiB",
              256 * kMiB,
              {"-s", "4096", "-c", "65536"},
              4096,
              0},
        Shape{"PartialCluster",
              "4K clusters, 100,005 sectors in a 64 MiB partition",
              64 * kMiB,
              {},
              512,
              100005},
        Shape{"WideUnits", "512-byte sectors read in 4096-byte units", 64 * kMiB, {}, 4096, 0}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.id); });

TEST_P(NtfsShapes, FiguresEqualNtfsToolsFreshAndFilled) {
    const Shape& shape = GetParam();
    const std::string image = MakeVolume("v.img", shape.fileBytes, shape.mkntfs, shape.volumeSectors);
    ImageReader reader{image, shape.fileBytes, shape.unit};
    const NtfsUsage fresh = reader.Read();
    ExpectToolFigures(image, fresh, "fresh");
    // The bitmap's own bytes, as ntfscat reads them: its bits past the volume's last cluster
    // (mkntfs sets them) are not clusters in use.
    const Bytes bitmap = BitmapByNtfscat(image);
    ASSERT_GE(bitmap.size() * 8, fresh.totalClusters);
    std::uint64_t beyond = 0;
    for (std::uint64_t c = fresh.totalClusters; c < bitmap.size() * 8; ++c) {
        beyond += (bitmap[c / 8] >> (c % 8)) & 1;
    }
    EXPECT_GT(beyond, 0u) << "mkntfs no longer marks the clusters past the end; the mask goes untested";
    std::uint64_t used = 0;
    std::optional<std::uint64_t> highest;
    for (std::uint64_t c = 0; c < fresh.totalClusters; ++c) {
        if ((bitmap[c / 8] >> (c % 8)) & 1) {
            ++used;
            highest = c;
        }
    }
    EXPECT_EQ(fresh.usedClusters, used);
    EXPECT_EQ(fresh.highestUsed, highest);
    // The reads: the boot sector, record 6, the bitmap's bytes for the clusters, in units.
    ASSERT_EQ(reader.reads.size(), 3u);
    EXPECT_EQ(fresh.bytesRead, RoundUp(512, shape.unit) + RoundUp(fresh.mftRecordBytes, shape.unit) +
                                   RoundUp((fresh.totalClusters + 7) / 8, shape.unit));

    // Files with data, a file with clusters and no data, a small one that stays in its record, and
    // a hole where a file was emptied.
    const std::uint64_t room = fresh.totalClusters * fresh.clusterBytes;
    CopyIn(image, "one", 1 * kMiB);
    CopyIn(image, "two", 3 * kMiB + 5);
    CopyIn(image, "small", 300);
    Allocate(image, "reserved", room / 4);
    CopyIn(image, "last", 2 * kMiB);
    Empty(image, "two");
    const NtfsUsage filled = reader.Read();
    ExpectToolFigures(image, filled, "filled");
    EXPECT_GT(filled.usedClusters, fresh.usedClusters + room / 4 / fresh.clusterBytes);
    EXPECT_GE(*filled.highestUsed, LastClusterOf(image, "/last"));
    EXPECT_GE(*filled.highestUsed, LastClusterOf(image, "/reserved"));
}

// Partition 5 of the PC the reset is for: 500,000 MiB, shrunk by the reset's 465,920 MiB.
TEST_F(NtfsUsageImages, ResetPartitionFitsUntilTooFull) {
    const std::uint64_t partition = 500000 * kMiB;
    const std::uint64_t give = platform::MiB(app::kShrinkMB);
    const std::string image = MakeVolume("p5.img", partition, {});
    ImageReader reader{image, partition, 512};
    const NtfsUsage fresh = reader.Read();
    ExpectToolFigures(image, fresh, "fresh");
    // The whole bitmap, 16 MB in reads of at most 1 MiB, and nothing else but two small reads.
    EXPECT_EQ(fresh.bytesRead, 512 + 1024 + RoundUp((fresh.totalClusters + 7) / 8, 512));
    const std::uint64_t bitmapBytes = (fresh.totalClusters + 7) / 8;
    EXPECT_EQ(reader.reads.size(), 2 + (bitmapBytes + ntfs::kMostPerRead - 1) / ntfs::kMostPerRead);

    // mkntfs puts $MFTMirr, $LogFile and $Bitmap in the middle of the volume, far past 34,080 MiB:
    // they fit, but must move, and ntfsresize says the same of that size.
    const ntfs::ShrinkRoom room = Room(fresh, partition, give);
    EXPECT_EQ(room.keptClusters, (partition - give) / 4096 - 1);
    EXPECT_TRUE(room.fits);
    EXPECT_TRUE(room.mustMove);
    EXPECT_EQ(ShrinkDryRun(image, partition - give), DryRun::kMoves);

    // 40 GiB in use do not fit in 34,080 MiB.
    Allocate(image, "full", 40ull << 30);
    const NtfsUsage full = reader.Read();
    ExpectToolFigures(image, full, "full");
    EXPECT_FALSE(Room(full, partition, give).fits);
    EXPECT_TRUE(Room(full, partition, give).mustMove);
    EXPECT_EQ(ShrinkDryRun(image, partition - give), DryRun::kTooSmall);
}

// Around the clusters in use and the highest one, our rule and ntfsresize's dry run agree on every
// size: too full, must move, or nothing to move.
TEST_F(NtfsUsageImages, ShrinkRuleAgreesWithNtfsresize) {
    const std::uint64_t bytes = 64 * kMiB;
    const std::string image = MakeVolume("v.img", bytes, {});
    CopyIn(image, "first", 4 * kMiB);
    Allocate(image, "reserved", 24 * kMiB);
    CopyIn(image, "last", 1 * kMiB);
    ImageReader reader{image, bytes, 512};
    const NtfsUsage usage = reader.Read();
    ExpectToolFigures(image, usage, "three files");
    // The data furthest in is a file's (ntfs-3g puts the large one near the end), not metadata.
    std::uint64_t end = 0;
    for (const char* file : {"/first", "/reserved", "/last"}) {
        end = std::max(end, LastClusterOf(image, file));
    }
    EXPECT_EQ(*usage.highestUsed, end);
    EXPECT_GT(end, usage.totalClusters * 3 / 4);
    const std::uint64_t cluster = usage.clusterBytes;
    // New sizes (the partition's, whole clusters) that keep `kept` clusters: one more for the
    // backup boot sector.
    for (std::uint64_t kept : {usage.usedClusters - 1, usage.usedClusters, usage.usedClusters + 1, end - 1,
                               end, end + 1, end + 2}) {
        SCOPED_TRACE("keeping " + std::to_string(kept) + " clusters");
        const std::uint64_t newBytes = (kept + 1) * cluster;
        // Given from the end of the partition, as the reset gives.
        const ntfs::ShrinkRoom room = Room(usage, bytes, bytes - newBytes);
        EXPECT_EQ(room.keptClusters, kept);
        const DryRun expected = !room.fits      ? DryRun::kTooSmall
                                : room.mustMove ? DryRun::kMoves
                                                : DryRun::kNoMove;
        EXPECT_EQ(ShrinkDryRun(image, newBytes), expected);
        // A partition a few sectors longer keeps no more: a partial cluster is no cluster.
        EXPECT_EQ(Room(usage, bytes, bytes - newBytes - 7 * 512).keptClusters, kept);
    }
}

// A volume whose bytes the tests patch, and put back after each case.
struct PatchedVolume {
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t recordAt = 0; // record 6
    std::uint64_t recordBytes = 0;
    Bytes boot;
    Bytes record; // as on disk

    PatchedVolume(const std::string& image, std::uint64_t partitionBytes)
        : path(image), bytes(partitionBytes) {
        const ToolFigures f = AskTools(image);
        recordBytes = f.recordBytes;
        recordAt = f.mftCluster * f.clusterBytes + 6 * recordBytes;
        boot = ReadAt(path, 0, 512);
        record = ReadAt(path, recordAt, recordBytes);
    }
    void PutBack() const {
        WriteAt(path, 0, boot);
        WriteAt(path, recordAt, record);
    }

    // The record as NTFS means it, its update sequence undone, and written back with it redone.
    Bytes Record() const {
        Bytes r = ReadAt(path, recordAt, recordBytes);
        const std::size_t array = Le(r, 4, 2);
        for (std::size_t i = 1; i < Le(r, 6, 2); ++i) {
            r[i * 512 - 2] = r[array + 2 * i];
            r[i * 512 - 1] = r[array + 2 * i + 1];
        }
        return r;
    }
    void PutRecord(Bytes r) const {
        const std::size_t array = Le(r, 4, 2);
        for (std::size_t i = 1; i < Le(r, 6, 2); ++i) {
            r[array + 2 * i] = r[i * 512 - 2];
            r[array + 2 * i + 1] = r[i * 512 - 1];
            r[i * 512 - 2] = r[array];
            r[i * 512 - 1] = r[array + 1];
        }
        WriteAt(path, recordAt, r);
    }
};

// The offset of the first attribute of type in a record (its update sequence undone).
std::size_t Attribute(const Bytes& r, std::uint32_t type) {
    for (std::size_t at = Le(r, 0x14, 2); at + 8 <= r.size() && Le(r, at, 4) != 0xFFFFFFFF;
         at += Le(r, at + 4, 4)) {
        if (Le(r, at, 4) == type) {
            return at;
        }
        if (Le(r, at + 4, 4) == 0) {
            break;
        }
    }
    ADD_FAILURE() << "no attribute 0x" << std::hex << type;
    return 0;
}

// Makes the attribute at `at` `more` bytes longer, moving the attributes after it.
void Lengthen(Bytes& r, std::size_t at, std::size_t more) {
    const std::size_t end = at + Le(r, at + 4, 4);
    const std::size_t inUse = Le(r, 0x18, 4);
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(end), more, 0);
    r.resize(r.size() - more);
    PutLe(r, at + 4, Le(r, at + 4, 4) + more, 4);
    PutLe(r, 0x18, inUse + more, 4);
}

// Replaces the runs of the non-resident attribute at `at`, lengthening it when they need it.
void SetRuns(Bytes& r, std::size_t at, const Bytes& runs) {
    const std::size_t pairs = Le(r, at + 0x20, 2);
    const std::size_t room = Le(r, at + 4, 4) - pairs;
    if (runs.size() > room) {
        Lengthen(r, at, (runs.size() - room + 7) / 8 * 8);
    }
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(at + pairs),
              r.begin() + static_cast<std::ptrdiff_t>(at + Le(r, at + 4, 4)), 0);
    std::copy(runs.begin(), runs.end(), r.begin() + static_cast<std::ptrdiff_t>(at + pairs));
}

struct Damage {
    const char* name;
    std::function<void(PatchedVolume&)> patch;
    NtfsRefusal expected;
    int failAt = 0;
    std::uint32_t unit = 512;
};

// Record 6 of a 64 MiB mkntfs volume in a 128 MiB partition: $STANDARD_INFORMATION, $FILE_NAME
// "$Bitmap", $DATA with one run of one cluster (16,383 clusters need 2,048 bytes).
TEST_F(NtfsUsageImages, DamagedVolumesAreRefusedWithTheirReason) {
    const std::uint64_t partition = 128 * kMiB;
    const std::string image = MakeVolume("v.img", partition, {}, 131072);
    PatchedVolume v(image, partition);
    ImageReader reader{image, partition, 512};
    const NtfsUsage whole = reader.Read();
    ExpectToolFigures(image, whole, "unpatched");
    ASSERT_EQ(whole.totalClusters, 16383u);
    const std::uint64_t clusters = whole.totalClusters;

    const auto boot = [](std::function<void(Bytes&)> edit) {
        return [edit](PatchedVolume& v) {
            Bytes b = v.boot;
            edit(b);
            WriteAt(v.path, 0, b);
        };
    };
    const auto raw = [](std::function<void(Bytes&)> edit) {
        return [edit](PatchedVolume& v) {
            Bytes r = v.record;
            edit(r);
            WriteAt(v.path, v.recordAt, r);
        };
    };
    const auto record = [](std::function<void(Bytes&)> edit) {
        return [edit](PatchedVolume& v) {
            Bytes r = v.Record();
            edit(r);
            v.PutRecord(r);
        };
    };
    const auto data = [record](std::function<void(Bytes&, std::size_t)> edit) {
        return record([edit](Bytes& r) { edit(r, Attribute(r, 0x80)); });
    };
    const auto asList = [](Bytes& r) { PutLe(r, Attribute(r, 0x10), 0x20, 4); }; // an attribute list
    // The one run as mkntfs wrote it: header, length, first cluster.
    const Bytes firstRun = [&] {
        Bytes r = v.Record();
        const std::size_t at = Attribute(r, 0x80);
        const std::size_t pairs = at + Le(r, at + 0x20, 2);
        return Bytes(r.begin() + static_cast<std::ptrdiff_t>(pairs),
                     r.begin() + static_cast<std::ptrdiff_t>(pairs + 1 + (r[pairs] & 15) + (r[pairs] >> 4)));
    }();
    const std::uint64_t bitmapLcn = Le(firstRun, 1 + (firstRun[0] & 15), firstRun[0] >> 4);
    ASSERT_EQ(firstRun[1], 1) << "one cluster";

    const std::vector<Damage> cases = {
        // The boot sector.
        {"not NTFS", boot([](Bytes& b) { b[7] = 'X'; }), NtfsRefusal::kNotNtfs},
        {"volume larger than the partition", boot([](Bytes& b) { PutLe(b, 0x28, 262145, 8); }),
         NtfsRefusal::kOutsidePartition},
        {"more clusters than the bitmap has bits", boot([](Bytes& b) { PutLe(b, 0x28, 262143, 8); }),
         NtfsRefusal::kBitmapTooShort},
        {"MFT record size code 0", boot([](Bytes& b) { b[0x40] = 0; }), NtfsRefusal::kBadGeometry},
        {"MFT record of 2^32 bytes", boot([](Bytes& b) { b[0x40] = 0xE0; }), NtfsRefusal::kBadGeometry},
        {"MFT record of 127 clusters", boot([](Bytes& b) { b[0x40] = 0x7F; }), NtfsRefusal::kBadGeometry},
        {"MFT in the last cluster", boot([&](Bytes& b) { PutLe(b, 0x30, clusters - 1, 8); }),
         NtfsRefusal::kBadGeometry},
        {"MFT where there is none", boot([](Bytes& b) { PutLe(b, 0x30, 1, 8); }),
         NtfsRefusal::kNotFileRecord},
        // Record 6 and its update sequence.
        {"BAAD record", raw([](Bytes& r) { std::memcpy(r.data(), "BAAD", 4); }), NtfsRefusal::kNotFileRecord},
        {"check bytes of the second sector differ", raw([](Bytes& r) { r[1022] ^= 1; }),
         NtfsRefusal::kBadFixup},
        {"update sequence one entry short", raw([](Bytes& r) { PutLe(r, 6, 2, 2); }), NtfsRefusal::kBadFixup},
        {"update sequence at an odd offset", raw([](Bytes& r) { PutLe(r, 4, 0x31, 2); }),
         NtfsRefusal::kBadFixup},
        {"update sequence past the first sector", raw([](Bytes& r) { PutLe(r, 4, 0x1FC, 2); }),
         NtfsRefusal::kBadFixup},
        {"bytes in use past the record", record([](Bytes& r) { PutLe(r, 0x18, 0x408, 4); }),
         NtfsRefusal::kBadRecord},
        {"allocated bytes unlike the record size", record([](Bytes& r) { PutLe(r, 0x1C, 2048, 4); }),
         NtfsRefusal::kBadRecord},
        {"first attribute past the bytes in use", record([](Bytes& r) { PutLe(r, 0x14, Le(r, 0x18, 4), 2); }),
         NtfsRefusal::kBadRecord},
        {"first attribute over the update sequence", record([](Bytes& r) { PutLe(r, 0x14, 0x30, 2); }),
         NtfsRefusal::kBadRecord},
        {"record not in use", record([](Bytes& r) { r[0x16] = 0; }), NtfsRefusal::kNotBitmapRecord},
        {"record number 7", record([](Bytes& r) { PutLe(r, 0x2C, 7, 4); }), NtfsRefusal::kNotBitmapRecord},
        {"an extension record", record([](Bytes& r) { PutLe(r, 0x20, 1, 8); }),
         NtfsRefusal::kNotBitmapRecord},
        {"named $BitmaP", record([](Bytes& r) { r[Attribute(r, 0x30) + 0x18 + 0x42 + 12] = 'P'; }),
         NtfsRefusal::kNotBitmapRecord},
        // Attributes.
        {"no end marker",
         record([](Bytes& r) { PutLe(r, 0x18, Attribute(r, 0x80) + Le(r, Attribute(r, 0x80) + 4, 4), 4); }),
         NtfsRefusal::kBadAttribute},
        {"$DATA longer than the record", data([](Bytes& r, std::size_t at) { PutLe(r, at + 4, 0x1000, 4); }),
         NtfsRefusal::kBadAttribute},
        {"$DATA length not a multiple of 8",
         data([](Bytes& r, std::size_t at) { PutLe(r, at + 4, 0x49, 4); }), NtfsRefusal::kBadAttribute},
        {"$FILE_NAME shorter than a header",
         record([](Bytes& r) { PutLe(r, Attribute(r, 0x30) + 4, 0x10, 4); }), NtfsRefusal::kBadAttribute},
        {"$FILE_NAME's value past its end",
         record([](Bytes& r) { PutLe(r, Attribute(r, 0x30) + 0x10, 0x1000, 4); }),
         NtfsRefusal::kBadAttribute},
        {"$DATA's name past its end", data([](Bytes& r, std::size_t at) { r[at + 9] = 0x40; }),
         NtfsRefusal::kBadAttribute},
        {"$DATA's runs past its end", data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x20, 0x48, 2); }),
         NtfsRefusal::kBadAttribute},
        {"$DATA neither resident nor not", data([](Bytes& r, std::size_t at) { r[at + 8] = 2; }),
         NtfsRefusal::kBadAttribute},
        {"two unnamed $DATA", record([](Bytes& r) { PutLe(r, Attribute(r, 0x10), 0x80, 4); }),
         NtfsRefusal::kBadAttribute},
        {"allocation not whole clusters",
         data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x28, 4097, 8); }), NtfsRefusal::kBadAttribute},
        {"allocation larger than the volume",
         data([&](Bytes& r, std::size_t at) { PutLe(r, at + 0x28, (clusters + 1) * 4096, 8); }),
         NtfsRefusal::kBadAttribute},
        {"initialised past the size", data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x30, 1024, 8); }),
         NtfsRefusal::kBadAttribute},
        {"initialised part too short", data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x38, 2047, 8); }),
         NtfsRefusal::kBitmapTooShort},
        {"no $DATA", data([](Bytes& r, std::size_t at) { PutLe(r, at, 0x81, 4); }),
         NtfsRefusal::kNoBitmapData},
        {"only a named $DATA", data([](Bytes& r, std::size_t at) { r[at + 9] = 1; }),
         NtfsRefusal::kNoBitmapData},
        {"compressed", data([](Bytes& r, std::size_t at) { r[at + 12] = 1; }), NtfsRefusal::kUnsupportedData},
        {"encrypted", data([](Bytes& r, std::size_t at) { r[at + 13] = 0x40; }),
         NtfsRefusal::kUnsupportedData},
        {"sparse", data([](Bytes& r, std::size_t at) { r[at + 13] = 0x80; }), NtfsRefusal::kSparseBitmap},
        // An attribute list: followed nowhere, needed only where $DATA is not whole here.
        {"attribute list, $DATA whole here", record(asList), NtfsRefusal::kNone},
        {"attribute list, no $DATA here", record([&](Bytes& r) {
             asList(r);
             PutLe(r, Attribute(r, 0x80), 0x81, 4);
         }),
         NtfsRefusal::kDataElsewhere},
        {"attribute list, $DATA's first piece elsewhere", record([&](Bytes& r) {
             asList(r);
             PutLe(r, Attribute(r, 0x80) + 0x10, 1, 8);
         }),
         NtfsRefusal::kDataElsewhere},
        {"attribute list, $DATA's runs stop short", record([&](Bytes& r) {
             asList(r);
             PutLe(r, Attribute(r, 0x80) + 0x28, 8192, 8);
         }),
         NtfsRefusal::kDataElsewhere},
        {"no list, $DATA's first piece elsewhere",
         data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x10, 1, 8); }), NtfsRefusal::kBadRuns},
        {"no list, $DATA's runs stop short",
         data([](Bytes& r, std::size_t at) { PutLe(r, at + 0x28, 8192, 8); }), NtfsRefusal::kBadRuns},
        // Runs.
        {"a run past the volume", data([&](Bytes& r, std::size_t at) {
             SetRuns(r, at,
                     {0x31, 0x01, static_cast<std::uint8_t>(clusters),
                      static_cast<std::uint8_t>(clusters >> 8), static_cast<std::uint8_t>(clusters >> 16)});
         }),
         NtfsRefusal::kRunOutsideVolume},
        {"a run over the volume's end", data([&](Bytes& r, std::size_t at) {
             PutLe(r, at + 0x18, 1, 8);
             PutLe(r, at + 0x28, 8192, 8);
             SetRuns(r, at,
                     {0x21, 0x02, static_cast<std::uint8_t>(clusters - 1),
                      static_cast<std::uint8_t>((clusters - 1) >> 8)});
         }),
         NtfsRefusal::kRunOutsideVolume},
        {"a run before cluster 0", data([&](Bytes& r, std::size_t at) {
             PutLe(r, at + 0x18, 1, 8);
             PutLe(r, at + 0x28, 8192, 8);
             Bytes runs = firstRun;
             const std::uint64_t back = 0 - (bitmapLcn + 1); // one cluster before cluster 0
             runs.insert(runs.end(), {0x21, 0x01, static_cast<std::uint8_t>(back),
                                      static_cast<std::uint8_t>(back >> 8), 0x00});
             SetRuns(r, at, runs);
         }),
         NtfsRefusal::kRunOutsideVolume},
        {"a length of nine bytes", data([&](Bytes& r, std::size_t at) {
             SetRuns(r, at, {0x29, 1});
         }),
         NtfsRefusal::kBadRuns},
        {"a run of no clusters", data([&](Bytes& r, std::size_t at) {
             Bytes runs = firstRun;
             runs[1] = 0;
             SetRuns(r, at, runs);
         }),
         NtfsRefusal::kBadRuns},
        {"runs longer than the last VCN", data([&](Bytes& r, std::size_t at) {
             Bytes runs = firstRun;
             runs[1] = 2;
             SetRuns(r, at, runs);
         }),
         NtfsRefusal::kBadRuns},
        {"no zero after the runs", data([&](Bytes& r, std::size_t at) {
             // A second run of one cluster after the first, its offset's last byte in the
             // attribute's last byte.
             Bytes runs = firstRun;
             runs.insert(runs.end(), {0x21, 0x01, 0x01, 0x00});
             ASSERT_EQ(runs.size(), Le(r, at + 4, 4) - Le(r, at + 0x20, 2));
             SetRuns(r, at, runs);
         }),
         NtfsRefusal::kBadRuns},
        {"a sparse run", data([](Bytes& r, std::size_t at) {
             SetRuns(r, at, {0x01, 0x01});
         }),
         NtfsRefusal::kSparseBitmap},
        // Reads.
        {"the boot sector unreadable", [](PatchedVolume&) {}, NtfsRefusal::kUnreadable, 1},
        {"record 6 unreadable", [](PatchedVolume&) {}, NtfsRefusal::kUnreadable, 2},
        {"the bitmap unreadable", [](PatchedVolume&) {}, NtfsRefusal::kUnreadable, 3},
        {"a read unit that is no sector size", [](PatchedVolume&) {}, NtfsRefusal::kUnreadable, 0, 768},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        c.patch(v);
        ImageReader damaged{image, partition, c.unit, c.failAt};
        const NtfsUsage usage = damaged.Read();
        EXPECT_EQ(usage.refusal, c.expected) << platform::ToUtf8(app::Describe(usage.refusal));
        if (c.expected == NtfsRefusal::kNone) {
            EXPECT_EQ(usage.usedClusters, whole.usedClusters);
            EXPECT_EQ(usage.highestUsed, whole.highestUsed);
        } else {
            EXPECT_EQ(usage.usedClusters, 0u);
            EXPECT_FALSE(usage.highestUsed);
            EXPECT_FALSE(Room(usage, partition, 0).fits);
        }
        EXPECT_LE(usage.bytesRead, whole.bytesRead);
        v.PutBack();
    }
    EXPECT_EQ(reader.Read().usedClusters, whole.usedClusters) << "the volume was put back";
}

// A $Bitmap in three runs, the second before the first (a negative offset), as a volume that was
// extended gets: the bitmap's clusters moved by hand and marked in it, the volume consistent
// enough for ntfsinfo, ntfscluster and ntfsresize to agree with us.
TEST_F(NtfsUsageImages, FragmentedBitmapIsReadRunByRun) {
    const std::uint64_t bytes = 16 * kMiB;
    const std::string image = MakeVolume("v.img", bytes, {"-c", "512"});
    PatchedVolume v(image, bytes);
    ImageReader reader{image, bytes, 512};
    const NtfsUsage before = reader.Read();
    ASSERT_EQ(before.refusal, NtfsRefusal::kNone);
    Bytes r = v.Record();
    const std::size_t at = Attribute(r, 0x80);
    const std::size_t pairs = at + Le(r, at + 0x20, 2);
    ASSERT_EQ(r[pairs], 0x21) << "one run, a one-byte length and a two-byte cluster";
    const std::uint64_t length = r[pairs + 1];
    const std::uint64_t lcn = Le(r, pairs + 2, 2);
    ASSERT_EQ(length, 8u); // 32,767 clusters: 4,096 bytes, eight clusters of 512
    Bytes bitmap = ReadAt(image, lcn * 512, length * 512);

    // Clusters 0-2 stay; 3-5 go to free clusters below, 6-7 to free clusters above.
    const auto freeRun = [&](std::uint64_t from, std::uint64_t to, std::uint64_t n) {
        for (std::uint64_t c = from; c + n <= to; ++c) {
            bool free = true;
            for (std::uint64_t i = 0; i < n; ++i) {
                free = free && ((bitmap[(c + i) / 8] >> ((c + i) % 8)) & 1) == 0;
            }
            if (free) {
                return c;
            }
        }
        ADD_FAILURE() << "no free clusters";
        return from;
    };
    const std::uint64_t low = freeRun(lcn / 2, lcn, 3);
    const std::uint64_t high = freeRun(lcn + length + 100, before.totalClusters, 2);
    const auto mark = [&](std::uint64_t c, bool used) {
        bitmap[c / 8] =
            static_cast<std::uint8_t>(used ? bitmap[c / 8] | 1 << (c % 8) : bitmap[c / 8] & ~(1 << (c % 8)));
    };
    for (std::uint64_t i = 3; i < 8; ++i) {
        mark(lcn + i, false);
    }
    for (std::uint64_t i = 0; i < 3; ++i) {
        mark(low + i, true);
    }
    for (std::uint64_t i = 0; i < 2; ++i) {
        mark(high + i, true);
    }
    WriteAt(image, lcn * 512, Bytes(bitmap.begin(), bitmap.begin() + 3 * 512));
    WriteAt(image, low * 512, Bytes(bitmap.begin() + 3 * 512, bitmap.begin() + 6 * 512));
    WriteAt(image, high * 512, Bytes(bitmap.begin() + 6 * 512, bitmap.end()));
    const std::uint64_t down = 0 - (lcn - low); // as two's complement in two bytes
    const std::uint64_t up = high - low;
    SetRuns(r, at,
            {0x21, 0x03, static_cast<std::uint8_t>(lcn), static_cast<std::uint8_t>(lcn >> 8), 0x21, 0x03,
             static_cast<std::uint8_t>(down), static_cast<std::uint8_t>(down >> 8), 0x21, 0x02,
             static_cast<std::uint8_t>(up), static_cast<std::uint8_t>(up >> 8), 0x00});
    v.PutRecord(r);

    const NtfsUsage after = reader.Read();
    ExpectToolFigures(image, after, "three runs");
    EXPECT_EQ(after.bitmapRuns, 3u);
    EXPECT_EQ(after.usedClusters, before.usedClusters);
    EXPECT_EQ(reader.reads.size(), 2u + 3u); // a read per run
    // ntfsresize's consistency check compares the bitmap with every file's runs, $Bitmap's included.
    const diskpart::ProcessResult check = images::Run("ntfsresize", {"--check", "--force", image});
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

// A volume small enough for its bitmap to live in record 6 itself (2 MiB, 512-byte clusters, 512
// bytes of bitmap): the $DATA made resident by hand, its cluster freed.
TEST_F(NtfsUsageImages, ResidentBitmapIsReadFromItsRecord) {
    const std::uint64_t bytes = 2 * kMiB;
    const std::string image = MakeVolume("v.img", bytes, {"-c", "512"});
    PatchedVolume v(image, bytes);
    ImageReader reader{image, bytes, 512};
    const NtfsUsage before = reader.Read();
    ASSERT_EQ(before.refusal, NtfsRefusal::kNone);
    Bytes r = v.Record();
    const std::size_t at = Attribute(r, 0x80);
    const std::size_t pairs = at + Le(r, at + 0x20, 2);
    ASSERT_EQ(r[pairs + 1], 1) << "one cluster";
    const std::uint64_t lcn = Le(r, pairs + 2, r[pairs] >> 4);
    const std::uint64_t size = Le(r, at + 0x30, 8);
    Bytes bitmap = ReadAt(image, lcn * 512, size);
    bitmap[lcn / 8] = static_cast<std::uint8_t>(bitmap[lcn / 8] & ~(1 << (lcn % 8)));
    // A resident $DATA: header of 0x18, the value after it, in place of the old attribute.
    const std::size_t length = (0x18 + size + 7) / 8 * 8;
    Lengthen(r, at, length - Le(r, at + 4, 4));
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(at + 0x10),
              r.begin() + static_cast<std::ptrdiff_t>(at + length), 0);
    r[at + 8] = 0;              // resident
    PutLe(r, at + 10, 0x18, 2); // where a name would be
    PutLe(r, at + 0x10, size, 4);
    PutLe(r, at + 0x14, 0x18, 2);
    std::copy(bitmap.begin(), bitmap.end(), r.begin() + static_cast<std::ptrdiff_t>(at + 0x18));
    v.PutRecord(r);

    const NtfsUsage after = reader.Read();
    ASSERT_EQ(after.refusal, NtfsRefusal::kNone) << platform::ToUtf8(app::Describe(after.refusal));
    EXPECT_TRUE(after.bitmapResident);
    EXPECT_EQ(after.bitmapRuns, 0u);
    EXPECT_EQ(after.usedClusters, before.usedClusters - 1);
    EXPECT_EQ(reader.reads.size(), 2u);
    // ntfs-3g reads a resident $Bitmap too.
    EXPECT_EQ(after.usedClusters, after.totalClusters - Figure(Tool("ntfscluster", {"--info", image}),
                                                               "clusters of free space  :"));
}

// Over the disk seam, on the fake machine: partition 5 of the PC holds the bytes the reader needs
// of a real volume; every read is whole sectors of the drive, 512 or 4096 bytes.
TEST_F(NtfsUsageImages, ReadsPartitionFiveThroughDriveSectors) {
    for (std::uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(std::to_string(sector) + "-byte sectors");
        const std::uint64_t bytes = 64 * kMiB;
        const std::string image =
            MakeVolume(std::to_string(sector) + ".img", bytes, {"-s", std::to_string(sector)});
        ImageReader reader{image, bytes, sector};
        const NtfsUsage expected = reader.Read();
        ASSERT_EQ(expected.refusal, NtfsRefusal::kNone);

        fake::FakeDisk machine;
        platform::ScopedDiskApi useDisk{machine};
        fake::Drive drive = fixtures::ResetPc(500000);
        drive.bytesPerSector = sector;
        const std::int64_t start = fake::MiB(101389);
        for (const auto& [at, n] : reader.reads) {
            const Bytes piece = ReadAt(image, at, n);
            drive.bytes[start + static_cast<std::int64_t>(at)] = std::string(piece.begin(), piece.end());
        }
        machine.drives[0] = drive;
        app::DriveSectors disk(0);
        ASSERT_TRUE(disk.IsOpen());
        const NtfsUsage usage = Flat(app::ReadNtfsUsageAt(disk, start, fake::MiB(500000)));
        ASSERT_EQ(usage.refusal, NtfsRefusal::kNone) << platform::ToUtf8(app::Describe(usage.refusal));
        EXPECT_EQ(usage.usedClusters, expected.usedClusters);
        EXPECT_EQ(usage.highestUsed, expected.highestUsed);
        EXPECT_EQ(usage.bytesRead, expected.bytesRead);
        std::uint64_t read = 0;
        for (const auto& [at, n] : machine.reads) {
            EXPECT_EQ(at % sector, 0);
            EXPECT_EQ(n % sector, 0u);
            read += n;
        }
        EXPECT_EQ(read, usage.bytesRead);
        if (sector == 4096) {
            // A partition that does not start on a sector boundary is not read at all.
            EXPECT_EQ(ntfs::RefusalOf(app::ReadNtfsUsageAt(disk, start + 512, fake::MiB(500000))),
                      NtfsRefusal::kUnreadable);
        }
    }
}

} // namespace
