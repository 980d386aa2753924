// The undo journal and the drive lock, in the small: the journal file's reader against the rules of
// its commits, the writer saving only what matters, the roll back giving the old bytes back, the
// journals that must not be applied (another drive's, a truncated one, one that fails a checksum),
// the lock that keeps a second program off a drive and its hand-down, the journal layer's checks and
// what it does with each kind of write, and the tools dying with diskpart.
#include "diskpart_images.h"
#include "platform/gpt_bytes.h"
#include "platform/little_endian.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/DriveLock.h"
#include "platform/posix/journal/Journal.h"
#include "platform/posix/journal/JournalFormat.h"
#include "tools/diskpart/PartitionDevice.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using images::kMiB;
using platform::posix::UniqueFd;
namespace journal = platform::posix::journal;

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

void WriteAt(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// ---- the file's format, in memory ----

// A journal file built in memory from its pieces.
struct JournalBytes {
    std::vector<std::uint8_t> bytes;
    std::uint32_t headerBytes = 0;

    static JournalBytes Make(const journal::Header& header) {
        JournalBytes j;
        j.bytes = journal::EncodeHeader(header);
        j.headerBytes = static_cast<std::uint32_t>(j.bytes.size());
        j.bytes.resize(journal::RecordsStart(j.headerBytes), 0);
        return j;
    }
    void PutSlot(int place, const journal::Slot& slot) {
        const auto s = journal::EncodeSlot(slot);
        std::copy(s.begin(), s.end(), bytes.begin() + headerBytes + place * journal::kSlotBytes);
    }
    void Append(const std::vector<std::uint8_t>& record) {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    journal::ReadOutcome Read() const {
        return journal::ReadJournal(
            [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
                if (offset > bytes.size() || length > bytes.size() - offset) {
                    return false;
                }
                std::memcpy(buffer, bytes.data() + offset, length);
                return true;
            },
            bytes.size());
    }
};

journal::Header SampleHeader() {
    journal::Header h;
    h.identity.sizeBytes = 64 * kMiB;
    h.identity.sectorSize = 512;
    h.identity.style = journal::TableStyle::kGpt;
    for (int i = 0; i < 16; ++i) {
        h.identity.id[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    h.createdUnixTime = 1700000000;
    h.writerPid = 4242;
    h.drivePath = "/dev/sdx";
    h.command = "diskpart";
    h.checks = {{{0, 17408}, 0x12345678}, {{1 * kMiB, 512}, 0x9abcdef0}};
    return h;
}

// The old bytes of one record: a block of zeros, one of 0xFF, one of data, and a short last block.
std::vector<std::uint8_t> MixedOldBytes() {
    std::vector<std::uint8_t> old(3 * journal::kBlockBytes + 100, 0);
    std::fill(old.begin() + journal::kBlockBytes, old.begin() + 2 * journal::kBlockBytes, 0xFF);
    const std::vector<std::uint8_t> data = Pattern(journal::kBlockBytes + 100, 3);
    std::copy(data.begin(), data.end(), old.begin() + 2 * journal::kBlockBytes);
    return old;
}

TEST(JournalFormat, WhatIsWrittenReadsBack) {
    JournalBytes j = JournalBytes::Make(SampleHeader());
    const std::vector<std::uint8_t> old = MixedOldBytes();
    j.Append(journal::EncodeRecord(0, 8 * kMiB, old.data(), old.size()));
    j.PutSlot(1, {2, 1, journal::RunState::kRunning, 7, "SHRINK DESIRED=465920"});
    const journal::ReadOutcome read = j.Read();
    ASSERT_TRUE(read.contents) << read.problem;
    const journal::Contents& c = *read.contents;
    EXPECT_TRUE(c.header.identity == SampleHeader().identity);
    EXPECT_EQ(c.header.drivePath, "/dev/sdx");
    EXPECT_EQ(c.header.writerPid, 4242u);
    ASSERT_EQ(c.header.checks.size(), 2u);
    EXPECT_EQ(c.header.checks[1].range.offset, 1 * kMiB);
    EXPECT_EQ(c.header.checks[1].crc, 0x9abcdef0u);
    EXPECT_EQ(c.slot.line, 7u);
    EXPECT_EQ(c.slot.text, "SHRINK DESIRED=465920");
    EXPECT_TRUE(c.recordsProblem.empty()) << c.recordsProblem;
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].drive.offset, 8 * kMiB);
    EXPECT_EQ(c.records[0].drive.length, old.size());
    // Uniform blocks are kept as their value: only the data block and the short block are stored.
    EXPECT_LT(c.records[0].fileBytes, 2 * journal::kBlockBytes + 200);

    std::vector<std::uint8_t> restored(old.size(), 0x33);
    const std::uint8_t* record = j.bytes.data() + c.records[0].fileOffset;
    ASSERT_TRUE(journal::DecodeRecord(
        record, c.records[0].fileBytes, c.records[0], 0,
        [&](const journal::ByteRange& range, const std::uint8_t* data, std::uint8_t fill) {
            const std::size_t at = range.offset - 8 * kMiB;
            if (data != nullptr) {
                std::memcpy(restored.data() + at, data, range.length);
            } else {
                std::memset(restored.data() + at, fill, range.length);
            }
            return true;
        }));
    EXPECT_TRUE(restored == old);
}

// Version 2 names the areas the run could change; version 1, which has none, is still read and
// written when asked; a version this reader does not know, or an area it cannot place, is refused.
TEST(JournalFormat, TheAreasAndTheVersions) {
    journal::Header h = SampleHeader();
    h.areas = {{{0, 17408}, journal::AreaKind::kTable},
               {{1 * kMiB, 16 * kMiB}, journal::AreaKind::kPartition},
               {{64 * kMiB - 16896, 16896}, journal::AreaKind::kTable}};
    JournalBytes two = JournalBytes::Make(h);
    two.PutSlot(0, {1, 0, journal::RunState::kRunning, 0, ""});
    journal::ReadOutcome read = two.Read();
    ASSERT_TRUE(read.contents) << read.problem;
    EXPECT_EQ(read.contents->header.version, 2u);
    ASSERT_EQ(read.contents->header.areas.size(), 3u);
    EXPECT_EQ(read.contents->header.areas[1].range, (journal::ByteRange{1 * kMiB, 16 * kMiB}));
    EXPECT_EQ(read.contents->header.areas[1].kind, journal::AreaKind::kPartition);
    EXPECT_EQ(read.contents->header.areas[2].kind, journal::AreaKind::kTable);

    h.version = 1;
    JournalBytes one = JournalBytes::Make(h);
    one.PutSlot(0, {1, 0, journal::RunState::kRunning, 0, ""});
    read = one.Read();
    ASSERT_TRUE(read.contents) << read.problem;
    EXPECT_EQ(read.contents->header.version, 1u);
    EXPECT_TRUE(read.contents->header.areas.empty());
    EXPECT_EQ(read.contents->header.checks.size(), 2u);

    h.version = 3;
    EXPECT_TRUE(journal::EncodeHeader(h).empty());

    // Damaged areas, with the header's checksum made good again: refused with the reason.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        const char* problem;
    };
    const std::size_t firstArea = 96 + h.drivePath.size() + h.command.size() + 2 * 16;
    const Case cases[] = {
        {"a version from the future", 8, 3, "it is a journal of version 3, which this DiskPart cannot read"},
        {"an area of no known kind", firstArea + 16, 7, "an area of its header is of no known kind"},
        {"an area past the drive", firstArea + 8 * 3 + 8 + 4, 1,
         "an area of its header lies outside the drive"},
        {"more areas than the header holds", 88, 1000,
         "its header's texts, checks and areas do not fit in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = two;
        platform::le::Put32(&j.bytes[c.at], c.value);
        platform::le::Put32(&j.bytes[16], 0);
        std::vector<std::uint8_t> head(j.bytes.begin(), j.bytes.begin() + j.headerBytes);
        platform::le::Put32(&j.bytes[16], platform::gpt::Crc32(head.data(), head.size()));
        const journal::ReadOutcome damaged = j.Read();
        EXPECT_FALSE(damaged.contents);
        EXPECT_EQ(damaged.problem, c.problem);
    }
}

// The commits and the records: a journal holds at least every record but the newest that its
// latest valid commit counts, or it must not be applied.
TEST(JournalFormat, TheCommitsDecideWhatIsWhole) {
    const std::vector<std::uint8_t> old = Pattern(8192, 1);
    std::vector<std::vector<std::uint8_t>> records;
    for (std::uint64_t i = 0; i < 4; ++i) {
        records.push_back(journal::EncodeRecord(i, (i + 1) * kMiB, old.data(), old.size()));
    }
    struct Case {
        const char* what;
        int whole;       // records appended whole
        bool tornTail;   // half of the next record after them
        std::uint64_t a; // records counted by the commit in the first place (0: none written)
        std::uint64_t b; // ... in the second place
        bool badA;       // the first place's commit damaged
        bool ok;
        std::size_t applied;
    };
    const Case cases[] = {
        {"every record committed", 4, false, 3, 4, false, true, 4},
        {"the newest record torn before its commit counted it", 3, true, 3, 4, false, true, 3},
        {"the newest record whole, its commit torn", 4, false, 3, 4, true, true, 4},
        {"the newest record missing", 3, false, 3, 4, false, true, 3},
        {"two records missing: truncated", 2, false, 3, 4, false, false, 2},
        {"a commit that counts past the records", 1, false, 3, 0, false, false, 1},
        {"only the first commit", 0, false, 1, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = JournalBytes::Make(SampleHeader());
        if (c.a != 0) {
            j.PutSlot(0, {c.a == 1 ? 1u : 3u, c.a, journal::RunState::kRunning, 1, ""});
        }
        if (c.b != 0) {
            j.PutSlot(1, {4, c.b, journal::RunState::kRunning, 1, ""});
        }
        if (c.badA) {
            // The newer commit torn: the older one counts.
            j.PutSlot(1, {4, c.b, journal::RunState::kRunning, 1, ""});
            j.bytes[j.headerBytes + journal::kSlotBytes + 20] ^= 0x01;
        }
        for (int i = 0; i < c.whole; ++i) {
            j.Append(records[i]);
        }
        if (c.tornTail) {
            const auto& next = records[c.whole];
            j.bytes.insert(j.bytes.end(), next.begin(), next.begin() + next.size() / 2);
        }
        const journal::ReadOutcome read = j.Read();
        ASSERT_TRUE(read.contents) << read.problem;
        EXPECT_EQ(read.contents->recordsProblem.empty(), c.ok) << read.contents->recordsProblem;
        EXPECT_EQ(read.contents->records.size(), c.applied);
    }
}

TEST(JournalFormat, DamageIsFoundNeverApplied) {
    JournalBytes good = JournalBytes::Make(SampleHeader());
    const std::vector<std::uint8_t> old = Pattern(8192, 9);
    good.PutSlot(0, {1, 2, journal::RunState::kRunning, 1, ""});
    good.Append(journal::EncodeRecord(0, 1 * kMiB, old.data(), old.size()));
    good.Append(journal::EncodeRecord(1, 2 * kMiB, old.data(), old.size()));
    ASSERT_TRUE(good.Read().contents);
    ASSERT_TRUE(good.Read().contents->recordsProblem.empty());
    struct Case {
        const char* what;
        std::size_t at; // byte to flip (from the end when above the size)
        bool contents;  // the header still reads
    };
    const std::size_t firstRecord = journal::RecordsStart(good.headerBytes);
    const Case cases[] = {
        {"the magic", 0, false},
        {"the header's drive size", 24, false},
        {"the header's path", 90, false},
        {"both commits", 0, false},
        {"the first record's offset", firstRecord + 17, true},
        {"the first record's stored byte", firstRecord + 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalBytes j = good;
        if (std::string(c.what) == "both commits") {
            j.bytes[j.headerBytes + 40] ^= 0x80;
            j.bytes[j.headerBytes + journal::kSlotBytes + 8] ^= 0x80; // the empty place stays invalid
        } else {
            j.bytes[c.at] ^= 0x40;
        }
        const journal::ReadOutcome read = j.Read();
        ASSERT_EQ(read.contents.has_value(), c.contents) << read.problem;
        if (read.contents) {
            // The first record fails: the second cannot be reached, and two are counted.
            EXPECT_FALSE(read.contents->recordsProblem.empty());
        } else {
            EXPECT_FALSE(read.problem.empty());
        }
    }
    // Truncated anywhere before the commits' end: refused as such.
    for (std::size_t size : {std::size_t(10), std::size_t(good.headerBytes - 1), firstRecord - 1}) {
        JournalBytes j = good;
        j.bytes.resize(size);
        EXPECT_FALSE(j.Read().contents) << size;
    }
}

// The fuzz target's seeds are written by tests/fuzz/make_seeds.py from the format's description, in
// Python: what they hold must read the same here.
TEST(JournalFormat, JournalsWrittenFromTheDescriptionRead) {
    struct Case {
        const char* seed;
        bool contents;
        journal::TableStyle style;
        journal::RunState state;
        std::size_t records;
        bool whole;
        std::uint32_t line;
    };
    const Case cases[] = {
        {"gpt-stopped-in-the-shrink", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 2, true,
         7},
        {"gpt-completed", true, journal::TableStyle::kGpt, journal::RunState::kComplete, 3, true, 16},
        {"gpt-torn-last-record", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 1, true, 7},
        {"gpt-cut-short", false, journal::TableStyle::kGpt, journal::RunState::kRunning, 0, false, 0},
        {"mbr-one-record", true, journal::TableStyle::kMbr, journal::RunState::kRunning, 1, true, 3},
        {"gpt-v2-stopped-in-the-shrink", true, journal::TableStyle::kGpt, journal::RunState::kRunning, 2,
         true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        JournalBytes j;
        std::ifstream in(std::string(DRUMLIN_SOURCE_DIR) + "/tests/fuzz/corpus/journal/" + c.seed,
                         std::ios::binary);
        j.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(j.bytes.empty());
        const journal::ReadOutcome read = j.Read();
        ASSERT_EQ(read.contents.has_value(), c.contents) << read.problem;
        if (!read.contents) {
            continue;
        }
        EXPECT_EQ(read.contents->header.identity.style, c.style);
        EXPECT_EQ(read.contents->slot.state, c.state);
        EXPECT_EQ(read.contents->slot.line, c.line);
        EXPECT_EQ(read.contents->records.size(), c.records);
        EXPECT_EQ(read.contents->recordsProblem.empty(), c.whole) << read.contents->recordsProblem;
    }
}

// ---- the writer and the roll back, on a small image ----

// A 64 MiB GPT image: partition 1 from 1 MiB to 17 MiB, nothing from 17 to 33 MiB, partition 2
// from 33 MiB to 61 MiB.
class JournalOnImage : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        image_ = Path("disk.img");
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, 64 * kMiB, {{1, 16, "0700"}, {33, 28, "0700"}}));
        WriteAt(image_, 1 * kMiB, Pattern(2 * kMiB, 1));
        // Data in each unit of partition 2, for the tools' writes to overwrite.
        for (std::uint64_t mib = 33; mib < 61; mib += 2) {
            WriteAt(image_, mib * kMiB, Pattern(256 * 1024, static_cast<std::uint8_t>(mib)));
        }
        before_ = Path("before.img");
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, before_}).exitCode, 0);
        ASSERT_EQ(mkdir(Path("run").c_str(), 0700), 0);
    }

    std::string JournalPath() const { return Path("run/" + journal::JournalName(image_)); }

    std::unique_ptr<journal::Writer> Create() {
        std::string error;
        std::unique_ptr<journal::Writer> writer = journal::Writer::Create(Path("run"), image_, "test", error);
        EXPECT_TRUE(writer) << error;
        return writer;
    }

    // A run that protects and then changes: a table write, data in both partitions and in the gap.
    void InterruptedRun() {
        std::unique_ptr<journal::Writer> writer = Create();
        ASSERT_TRUE(writer);
        std::string error;
        ASSERT_TRUE(writer->ProtectTable(error)) << error;
        WriteAt(image_, 512, Pattern(1024, 5)); // the GPT header and the first entries
        ASSERT_TRUE(writer->Protect(2 * kMiB, 8192, error)) << error;
        WriteAt(image_, 2 * kMiB, Pattern(8192, 6));
        ASSERT_TRUE(writer->Protect(50 * kMiB, 3 * kMiB, error)) << error;
        WriteAt(image_, 50 * kMiB, Pattern(3 * kMiB, 7));
        ASSERT_TRUE(writer->Protect(20 * kMiB, 4096, error)) << error;
        WriteAt(image_, 20 * kMiB, Pattern(4096, 8));
        // The writer goes away without Complete, as with a killed run.
    }

    // Everything the table and the partitions held is as before InterruptedRun; the gap, which no
    // partition held, keeps what the run wrote there (nothing refers to it).
    void ExpectRolledBack() {
        for (const journal::ByteRange& held :
             {journal::ByteRange{0, 20 * kMiB}, journal::ByteRange{24 * kMiB, 40 * kMiB}}) {
            const std::optional<std::uint64_t> differs =
                images::FirstDifference(image_, before_, held.offset, held.length);
            EXPECT_FALSE(differs) << "differs at " << differs.value_or(0);
        }
        EXPECT_EQ(images::FirstDifference(image_, before_).value_or(0), 20 * kMiB);
    }

    std::string image_;
    std::string before_;
};

TEST_F(JournalOnImage, OnlyWhatThePartitionsAndTheTableHeldIsSaved) {
    std::unique_ptr<journal::Writer> writer = Create();
    ASSERT_TRUE(writer);
    EXPECT_TRUE(Exists(JournalPath()));
    std::string error;
    // Space no partition held: handled, nothing saved.
    std::optional<journal::ByteRange> handled = writer->Protect(20 * kMiB, 4096, error);
    ASSERT_TRUE(handled) << error;
    EXPECT_EQ(writer->Records(), 0u);
    EXPECT_EQ(handled->offset, 20 * kMiB);
    EXPECT_EQ(handled->length, journal::kUnitBytes);
    // Partition 2's unit: saved once.
    ASSERT_TRUE(writer->Protect(40 * kMiB + 4096, 100, error)) << error;
    EXPECT_EQ(writer->Records(), 1u);
    ASSERT_TRUE(writer->Protect(40 * kMiB, 4096, error)) << error;
    EXPECT_EQ(writer->Records(), 1u);
    // The unit from 32 to 36 MiB holds a gap and the start of partition 2: only the partition's part.
    handled = writer->Protect(32 * kMiB, 2 * kMiB, error);
    ASSERT_TRUE(handled) << error;
    EXPECT_EQ(writer->Records(), 2u);
    EXPECT_EQ(handled->offset, 32 * kMiB);
    // A range beyond the drive's end is nothing to save.
    handled = writer->Protect(64 * kMiB, 4096, error);
    ASSERT_TRUE(handled) << error;
    EXPECT_EQ(writer->Records(), 2u);
    // The saved bytes of a unit that is mostly zeros take little room.
    EXPECT_LT(writer->FileBytes(), 2 * kMiB);

    ASSERT_TRUE(writer->Complete(error)) << error;
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_TRUE(journal::RecoverDrive(image_, Path("run"), -1).empty());
}

TEST_F(JournalOnImage, ALeftJournalRollsTheDriveBack) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    ASSERT_TRUE(images::FirstDifference(image_, before_)) << "the run changed nothing";
    // A second run cannot start on the drive while the journal is there.
    std::string error;
    EXPECT_FALSE(journal::Writer::Create(Path("run"), image_, "test", error));
    EXPECT_NE(error.find("was not applied"), std::string::npos) << error;

    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run on " + image_), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("passes its checks"), std::string::npos) << lines[0];
    ExpectRolledBack();
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_NE(images::Run("sgdisk", {"-v", image_}).output.find("No problems found"), std::string::npos);
}

// On MBR the table is sector 0 and every extended boot record: the journal saves and checks them.
TEST_F(JournalOnImage, AnMbrTableAndItsExtendedBootRecordsRollBack) {
    const std::string mbr = Path("mbr.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeMbr(
        mbr, 100 * kMiB, {{1, 10, "7"}, {11, 60, "5"}, {12, 10, "7", "", "", 5}, {23, 10, "83", "", "", 6}}));
    const std::string mbrBefore = Path("mbr-before.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", mbr, mbrBefore}).exitCode, 0);
    std::string error;
    std::unique_ptr<journal::Writer> writer = journal::Writer::Create(Path("run"), mbr, "test", error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->ProtectTable(error)) << error;
    // sfdisk changes a primary's type (sector 0) and both logical partitions' (their records).
    const std::string ebrs = images::Run("sfdisk", {"--dump", mbr}).output;
    for (const char* n : {"1", "5", "6"}) {
        ASSERT_EQ(
            images::Run("sfdisk", {"--no-reread", "--no-tell-kernel", "--part-type", mbr, n, "c"}).exitCode,
            0);
    }
    ASSERT_NE(images::Run("sfdisk", {"--dump", mbr}).output, ebrs);
    writer.reset();

    const std::vector<std::string> lines = journal::RecoverDrive(mbr, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("passes its checks"), std::string::npos) << lines[0];
    EXPECT_FALSE(images::FirstDifference(mbr, mbrBefore));
    EXPECT_EQ(images::Run("sfdisk", {"--dump", mbr}).output, ebrs);
}

// A run that completed but was stopped before its journal's removal was durable: the journal says
// so, and the next start removes it and keeps the changes.
TEST_F(JournalOnImage, AJournalOfACompletedRunIsRemoved) {
    std::unique_ptr<journal::Writer> writer = Create();
    ASSERT_TRUE(writer);
    std::string error;
    ASSERT_TRUE(writer->Protect(2 * kMiB, 8192, error)) << error;
    WriteAt(image_, 2 * kMiB, Pattern(8192, 6));
    // A second name keeps the file when Complete removes the first.
    const std::string kept = Path("kept.journal");
    ASSERT_EQ(link(JournalPath().c_str(), kept.c_str()), 0);
    ASSERT_TRUE(writer->Complete(error)) << error;
    ASSERT_EQ(rename(kept.c_str(), JournalPath().c_str()), 0);
    const std::string changed = Path("changed.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, changed}).exitCode, 0);

    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("removed the journal of a completed run"), std::string::npos) << lines[0];
    EXPECT_FALSE(images::FirstDifference(image_, changed));
    EXPECT_FALSE(Exists(JournalPath()));
}

// Journals that must not be applied: refused with a line that says why, the drive untouched, the
// journal kept.
TEST_F(JournalOnImage, AJournalThatDoesNotFitIsRefused) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string original = Path("original.journal");
    ASSERT_EQ(images::Run("cp", {JournalPath(), original}).exitCode, 0);
    const std::string other = Path("other.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(other, 64 * kMiB, {{1, 16, "0700"}, {33, 28, "0700"}}));
    const std::uint64_t size = FileSize(original);

    struct Case {
        const char* what;
        std::string drive;                              // the drive whose journal it is made
        std::function<void(const std::string&)> damage; // done to the journal file
        const char* says;
    };
    const auto flip = [](std::uint64_t at) {
        return [at](const std::string& path) {
            const UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
            std::uint8_t byte = 0;
            ASSERT_EQ(pread(fd.Get(), &byte, 1, static_cast<off_t>(at)), 1);
            byte ^= 0x10;
            ASSERT_EQ(pwrite(fd.Get(), &byte, 1, static_cast<off_t>(at)), 1);
        };
    };
    const Case cases[] = {
        {"another drive's journal", other, [](const std::string&) {}, "it was written for another disk"},
        {"truncated to half", image_,
         [size](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), off_t(size / 2)), 0); },
         "it is truncated or a record fails its checksum"},
        {"a header that fails its checksum", image_, flip(100), "its header fails its checksum"},
        {"the first record fails its checksum", image_, flip(1024 + 2048), "a record fails its checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = Path("run/" + journal::JournalName(c.drive));
        ASSERT_EQ(images::Run("cp", {original, target}).exitCode, 0);
        c.damage(target);
        const std::string drive = Path("drive-before.img");
        unlink(drive.c_str());
        ASSERT_EQ(images::Run("cp", {"--sparse=always", c.drive, drive}).exitCode, 0);
        const std::uint64_t journalSize = FileSize(target);

        const std::vector<std::string> lines = journal::RecoverDrive(c.drive, Path("run"), -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("did not apply the journal"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("The disk was not touched; the journal is kept."), std::string::npos)
            << lines[0];
        EXPECT_FALSE(images::FirstDifference(c.drive, drive)) << "the drive was touched";
        EXPECT_EQ(FileSize(target), journalSize);
        unlink(target.c_str());
    }
    // The good one still applies.
    ASSERT_EQ(rename(original.c_str(), JournalPath().c_str()), 0);
    ASSERT_EQ(journal::RecoverDrive(image_, Path("run"), -1).size(), 1u);
    ExpectRolledBack();
}

// The journal file itself, as found at the name: only a regular file of one name, ours, mode 0600,
// read through the one descriptor opened, is ever played back. Anything else is refused, kept, and
// the drive not touched; a FIFO holds nothing up.
TEST_F(JournalOnImage, OnlyAJournalThatIsOursAsWrittenIsPlayedBack) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string original = Path("original.journal");
    ASSERT_EQ(rename(JournalPath().c_str(), original.c_str()), 0);
    const std::string changed = images::DataOf(image_);
    struct Case {
        const char* what;
        std::function<void(const std::string& at)> place;
        const char* says;
        bool needsRoot;
    };
    const auto copy = [&](mode_t mode) {
        return [&original, mode](const std::string& at) {
            ASSERT_EQ(images::Run("cp", {original, at}).exitCode, 0);
            ASSERT_EQ(chmod(at.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"a symbolic link to a good journal",
         [&](const std::string& at) { ASSERT_EQ(symlink(original.c_str(), at.c_str()), 0); },
         "it is a symbolic link", false},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
         "it is not a regular file", false},
        {"a second name of a good journal",
         [&](const std::string& at) { ASSERT_EQ(link(original.c_str(), at.c_str()), 0); }, "it has 2 names",
         false},
        {"readable by others", copy(0644), "its mode is 0644, not 0600", false},
        {"owner-only but not writable", copy(0400), "its mode is 0400, not 0600", false},
        {"another user's",
         [&](const std::string& at) {
             copy(0600)(at);
             ASSERT_EQ(chown(at.c_str(), 64123, 64123), 0);
         },
         "it belongs to another user (uid 64123)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        c.place(JournalPath());
        const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("did not apply the journal ") + JournalPath()), std::string::npos)
            << lines[0];
        EXPECT_NE(
            lines[0].find(std::string(": ") + c.says + ". The disk was not touched; the journal is kept."),
            std::string::npos)
            << lines[0];
        EXPECT_TRUE(images::DataOf(image_) == changed) << "the drive was touched";
        struct stat st {};
        EXPECT_EQ(lstat(JournalPath().c_str(), &st), 0) << "the journal is gone";
        unlink(JournalPath().c_str());
    }
    // The same bytes as a file of ours, mode 0600, roll back.
    copy(0600)(JournalPath());
    ASSERT_EQ(journal::RecoverDrive(image_, Path("run"), -1).size(), 1u);
    ExpectRolledBack();
}

// The journal's bytes with its header made anew by change (the records stay as they were).
std::vector<std::uint8_t> WithHeader(const std::vector<std::uint8_t>& file,
                                     const std::function<void(journal::Header&)>& change) {
    JournalBytes j;
    j.bytes = file;
    const journal::ReadOutcome read = j.Read();
    EXPECT_TRUE(read.contents) << read.problem;
    if (!read.contents) {
        return {};
    }
    journal::Header header = read.contents->header;
    change(header);
    std::vector<std::uint8_t> bytes = journal::EncodeHeader(header);
    EXPECT_FALSE(bytes.empty());
    const std::uint32_t oldHeader = read.contents->headerBytes;
    bytes.insert(bytes.end(), file.begin() + oldHeader, file.end());
    return bytes;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutJournal(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    unlink(path.c_str());
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Journals whose every checksum holds but that would write where the run could not have changed
// anything (outside the table's areas and the partitions it began with), or would not give back
// the table and volumes the header recorded: refused before a single byte is written back.
TEST_F(JournalOnImage, AJournalIsCheckedWholeBeforeAnythingGoesBack) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::vector<std::uint8_t> written = ReadBytes(JournalPath());
    const std::string changed = images::DataOf(image_);
    JournalBytes j;
    j.bytes = written;
    const journal::ReadOutcome read = j.Read();
    ASSERT_TRUE(read.contents) << read.problem;
    const journal::Header header = read.contents->header;
    EXPECT_EQ(header.version, journal::kJournalVersion);
    ASSERT_FALSE(header.areas.empty());

    // A journal of two commits and one record of the old bytes at driveOffset, under header.
    const auto oneRecord = [](journal::Header h, std::uint64_t driveOffset) {
        JournalBytes made = JournalBytes::Make(h);
        made.PutSlot(0, {1, 1, journal::RunState::kRunning, 1, "set id"});
        const std::vector<std::uint8_t> zeros(8192, 0);
        made.Append(journal::EncodeRecord(0, driveOffset, zeros.data(), zeros.size()));
        return made.bytes;
    };
    journal::Header version1 = header;
    version1.version = 1;
    journal::Header onlyFirst = header;
    std::erase_if(onlyFirst.areas, [](const journal::Area& a) { return a.range.offset >= 33 * kMiB; });
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string says;
    };
    // The refusal of a journal whose one record covers [from, to).
    const auto outside = [](std::uint64_t from, std::uint64_t to, bool named) {
        return "its saved range 0 (bytes " + std::to_string(from) + " to " + std::to_string(to) +
               " of the disk) lies outside the partition table and the partitions " +
               (named ? "its header names" : "of the table it restores");
    };
    const Case cases[] = {
        {"a record in the gap no partition held", oneRecord(header, 20 * kMiB),
         outside(20 * kMiB, 20 * kMiB + 8192, true)},
        {"a record in the gap, version 1", oneRecord(version1, 20 * kMiB),
         outside(20 * kMiB, 20 * kMiB + 8192, false)},
        {"a record in a partition the header does not name", oneRecord(onlyFirst, 40 * kMiB),
         outside(40 * kMiB, 40 * kMiB + 8192, true)},
        {"a record past the last partition", oneRecord(header, 62 * kMiB),
         outside(62 * kMiB, 62 * kMiB + 8192, true)},
        {"a check the roll back would not meet",
         WithHeader(written, [](journal::Header& h) { h.checks[0].crc ^= 1; }),
         "rolled back, the bytes at 0 would not be those of before the run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutJournal(JournalPath(), c.bytes);
        const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": " + c.says + ". The disk was not touched; the journal is kept."),
                  std::string::npos)
            << lines[0];
        EXPECT_TRUE(images::DataOf(image_) == changed) << "the drive was touched";
        EXPECT_TRUE(Exists(JournalPath()));
    }

    // The run's own journal, as a version 1 journal (one a diskpart before the areas left): its areas
    // are those of the table it restores, and it rolls back.
    PutJournal(JournalPath(), WithHeader(written, [](journal::Header& h) { h.version = 1; }));
    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run"), std::string::npos) << lines[0];
    ExpectRolledBack();
}

// A journal larger than a roll back reads is not read at all.
TEST_F(JournalOnImage, AJournalTooLargeToReadIsRefused) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string changed = images::DataOf(image_);
    ASSERT_EQ(truncate(JournalPath().c_str(), static_cast<off_t>(journal::kMostJournalBytes + 1)), 0);
    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": it holds 1,073,741,825 bytes, more than the 1,073,741,824 a roll back reads."),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(images::DataOf(image_) == changed);
}

// A run directory that fails the rules is not looked into: one line, the drive not touched.
TEST_F(JournalOnImage, ARunDirectoryOthersMayWriteIsNotLookedInto) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string changed = images::DataOf(image_);
    ASSERT_EQ(chmod(Path("run").c_str(), 0777), 0);
    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DiskPart did not look for a journal of " + image_ + " in the run directory " +
                            Path("run") + ": " + Path("run") +
                            " is writable by others. The disk was not touched.");
    EXPECT_TRUE(images::DataOf(image_) == changed);
    std::string error;
    EXPECT_FALSE(journal::Writer::Create(Path("run"), image_, "test", error));
    EXPECT_EQ(error, "The run directory " + Path("run") + " cannot be used for the journal: " + Path("run") +
                         " is writable by others.");
    // A run directory that is not there holds no journal: nothing to say.
    EXPECT_TRUE(journal::RecoverDrive(image_, Path("nowhere"), -1).empty());
}

// The journal's name says which drive it is for and cannot reach out of the run directory.
TEST(JournalName, IsTheDrivesPathEscaped) {
    EXPECT_EQ(journal::JournalName("/dev/sda"), "diskpart-dev-sda.journal");
    EXPECT_EQ(journal::JournalName("/srv/my disk-1.img"), "diskpart-srv-my\\x20disk\\x2d1.img.journal");
    // Only a leading dot is escaped, as systemd-escape does.
    EXPECT_EQ(journal::JournalName("/.hidden/x"), "diskpart-\\x2ehidden-x.journal");
    EXPECT_EQ(journal::JournalName("/tmp/../.x"), "diskpart-tmp-..-.x.journal");
    const std::string longName = journal::JournalName("/" + std::string(300, 'a'));
    EXPECT_LE(longName.size(), 255u);
    EXPECT_NE(longName, journal::JournalName("/" + std::string(301, 'a')));
    for (const std::string path : {"/dev/sda", "/a/b/c", "/x/\n/.."}) {
        EXPECT_EQ(journal::JournalName(path).find('/'), std::string::npos) << path;
    }
}

// ---- the drive lock ----

class DriveLock : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        image_ = Path("disk.img");
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, 64 * kMiB, {{1, 16, "0700"}, {33, 28, "0700"}}));
        before_ = images::DataOf(image_);
        script_ = Path("script.txt");
        std::ofstream(script_) << "sel disk 0\nsel part 2\ngpt attributes=0x8000000000000000\n";
    }

    diskpart::ProcessResult RunDiskpart(const std::string& held, std::vector<int> keep) {
        std::vector<std::string> env = {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + dir_};
        if (!held.empty()) {
            env.push_back(std::string(journal::kHeldDriveFdsVariable) + "=" + held);
        }
        diskpart::ChildLink link;
        link.keep = std::move(keep);
        return diskpart::RunProgram(Program("diskpart"), {"/s", script_}, env, "", std::move(link));
    }

    std::string image_;
    std::string before_;
    std::string script_;
};

TEST_F(DriveLock, ASecondProgramIsKeptOffAndAHandedDownLockWorks) {
    if (access(Program("diskpart").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "diskpart is not built";
    }
    UniqueFd locked(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(locked);
    ASSERT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);

    // Locked by us: diskpart refuses and changes nothing, and makes no journal.
    diskpart::ProcessResult run = RunDiskpart("", {});
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("is in use by another program, which holds its lock. Nothing was changed."),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before_);
    EXPECT_FALSE(Exists(Path(journal::JournalName(image_))));

    // A forged hand-down: a descriptor of the same image, but not the locked one.
    UniqueFd other(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    run = RunDiskpart(std::to_string(other.Get()), {other.Get()});
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before_);

    // Entries that are no descriptors of ours are passed over; the lock is still ours.
    run = RunDiskpart("x,-1,99999,", {});
    EXPECT_EQ(run.exitCode, 4) << run.output;

    // Handed down: the locked descriptor itself.
    run = RunDiskpart("7," + std::to_string(locked.Get()), {locked.Get()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(images::SgdiskInfo(image_, 2).attributes, "8000000000000000");
    // The lock is still held by us.
    UniqueFd probe(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(flock(probe.Get(), LOCK_EX | LOCK_NB), 0);
    locked.Reset();
    EXPECT_EQ(flock(probe.Get(), LOCK_EX | LOCK_NB), 0);
}

// A drive named by a symbolic link to a file (one planted where an image was expected) is never
// written, nor given a journal.
TEST_F(DriveLock, ADriveNamedByALinkToAFileIsNotChanged) {
    if (access(Program("diskpart").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "diskpart is not built";
    }
    const std::string link = Path("link.img");
    ASSERT_EQ(symlink(image_.c_str(), link.c_str()), 0);
    const diskpart::ProcessResult run = diskpart::RunProgram(
        Program("diskpart"), {"/s", script_}, {"DRUMLIN_DRIVES=" + link, "DRUMLIN_RUNDIR=" + dir_}, "");
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("is a symbolic link to a file; DiskPart opens files only by their own name."),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before_);
    EXPECT_FALSE(Exists(Path(journal::JournalName(link))));
}

TEST_F(DriveLock, ALockedDrivesJournalIsLeftToItsRun) {
    ASSERT_EQ(mkdir(Path("run").c_str(), 0700), 0);
    std::string error;
    std::unique_ptr<journal::Writer> writer = journal::Writer::Create(Path("run"), image_, "test", error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Protect(34 * kMiB, 4096, error)) << error;
    WriteAt(image_, 34 * kMiB, Pattern(4096, 1));
    writer.reset();
    const std::string changed = images::DataOf(image_);

    UniqueFd locked(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is locked by another program, whose run it belongs to"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(images::DataOf(image_) == changed);

    // The holder of the lock rolls it back itself.
    lines = journal::RecoverDrive(image_, Path("run"), locked.Get());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back"), std::string::npos) << lines[0];
    EXPECT_TRUE(images::DataOf(image_) != changed);
    EXPECT_EQ(images::RangeData(image_, 34 * kMiB, 4096), "");
}

TEST(HeldDriveFds, OnlyOpenDescriptorsAreTakenAndOurChildrenGetNone) {
    const UniqueFd fd(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    const std::string list = "abc,," + std::to_string(fd.Get()) + ",1000000000,-3,99999";
    const std::vector<int> held = journal::TakeHeldDriveFds(list.c_str());
    EXPECT_EQ(held, std::vector<int>{fd.Get()});
    EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(journal::TakeHeldDriveFds(nullptr).empty());
}

// ---- the journal layer and the tools ----

// diskpart copied with a journal layer beside it that it must refuse: none, a link, one that others
// may write, one that is not a library. A shrink of an NTFS volume then changes nothing.
TEST(JournalLayer, IsUsedOnlyWhenItIsSafe) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    char pattern[] = "/tmp/diskpart-layer.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string image = dir + "/disk.img";
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, 64 * kMiB, {{1, 60, "0700", "ntfs", "Vol"}}));
    const std::string before = images::DataOf(image);
    ASSERT_EQ(images::Run("cp", {Program("diskpart"), dir + "/diskpart"}).exitCode, 0);
    std::ofstream(dir + "/script.txt") << "sel disk 0\nsel part 1\nshrink desired=8\n";
    const std::string layer = dir + "/" + diskpart::kLayerFileName;
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    const Case cases[] = {
        {"no layer", [] {}},
        {"a symbolic link to the real one",
         [&] { ASSERT_EQ(symlink(Program(diskpart::kLayerFileName).c_str(), layer.c_str()), 0); }},
        {"writable by the group",
         [&] {
             ASSERT_EQ(images::Run("cp", {Program(diskpart::kLayerFileName), layer}).exitCode, 0);
             ASSERT_EQ(chmod(layer.c_str(), 0775), 0);
         }},
        {"not a library", [&] { std::ofstream(layer) << "#!/bin/sh\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(layer.c_str());
        c.place();
        const diskpart::ProcessResult run =
            diskpart::RunProgram(dir + "/diskpart", {"/s", dir + "/script.txt"},
                                 {"DRUMLIN_DRIVES=" + image, "DRUMLIN_RUNDIR=" + dir}, "");
        EXPECT_EQ(run.exitCode, 4) << run.output;
        EXPECT_NE(run.output.find("DiskPart's journal layer cannot be used: "), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Nothing was changed."), std::string::npos) << run.output;
        EXPECT_TRUE(images::DataOf(image) == before) << "the image changed";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A stand-in tool writes its partition in every way a tool could: what the layer lets through was
// journaled (the roll back gives every old byte back), and what cannot be journaled was refused.
TEST_F(JournalOnImage, TheLayerJournalsEveryWriteAndRefusesWhatItCannot) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    diskpart::Result<std::unique_ptr<diskpart::JournalLayer>> layer = diskpart::JournalLayer::Open();
    ASSERT_TRUE(layer) << layer.Message();
    std::unique_ptr<journal::Writer> writer = Create();
    ASSERT_TRUE(writer);
    const UniqueFd drive(open(image_.c_str(), O_RDWR | O_CLOEXEC));
    const diskpart::PartitionDevice device("/dev/loop-control", drive.Get(), 33 * kMiB, 28 * kMiB,
                                           writer.get(), layer->get());
    const diskpart::Result<diskpart::ProcessResult> ran =
        device.Run(Program("drumlin-test-layer-probe"), {diskpart::kDeviceArgument}, {}, "");
    ASSERT_TRUE(ran) << ran.Message();
    EXPECT_EQ(ran->exitCode, 0) << ran->output;
    for (const char* call : {"pwrite", "write", "writev", "pwritev", "pwritev2", "fallocate"}) {
        EXPECT_NE(ran->output.find(std::string(call) + " ok\n"), std::string::npos) << call << "\n"
                                                                                    << ran->output;
    }
    EXPECT_NE(ran->output.find("mmap refused 19\n"), std::string::npos) << ran->output;   // ENODEV
    EXPECT_NE(ran->output.find("fdopen refused 13\n"), std::string::npos) << ran->output; // EACCES
    EXPECT_TRUE(images::FirstDifference(image_, before_)) << "the tool wrote nothing";
    EXPECT_GE(writer->Records(), 6u);

    writer.reset();
    const std::vector<std::string> lines = journal::RecoverDrive(image_, Path("run"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back"), std::string::npos) << lines[0];
    const std::optional<std::uint64_t> differs = images::FirstDifference(image_, before_);
    EXPECT_FALSE(differs) << "a write escaped the journal at byte " << differs.value_or(0);
    EXPECT_TRUE(images::LoopsOf(image_).empty());
}

// A tool dies with the process that started it.
TEST(RunProgram, TheProgramDiesWithItsParent) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(ready[0]);
        close(ready[1]);
        diskpart::RunProgram("/usr/bin/sleep", {"60"}, {}, "");
        _exit(0);
    }
    close(ready[1]);
    close(ready[0]);
    // The sleeping child of the parent.
    pid_t child = -1;
    for (int tries = 0; tries < 200 && child < 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (DIR* proc = opendir("/proc")) {
            while (dirent* e = readdir(proc)) {
                std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
                std::string pid;
                std::string comm;
                std::string state;
                pid_t ppid = 0;
                if (stat >> pid >> comm >> state >> ppid && ppid == parent && comm == "(sleep)") {
                    child = static_cast<pid_t>(std::stol(pid));
                }
            }
            closedir(proc);
        }
    }
    ASSERT_GT(child, 0) << "the program did not start";
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    bool gone = false;
    for (int tries = 0; tries < 200 && !gone; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid;
        std::string comm;
        std::string state;
        gone = !(stat >> pid >> comm >> state) || state == "Z" || state == "X";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the program outlived its parent";
}

} // namespace
