// The undo journal and the drive lock, in the small: the writer saving only what matters, the roll
// back giving the old bytes back, the journals that must not be applied (another drive's, a
// truncated one, one that fails a checksum, one that changes between the roll back's two passes),
// the lock that keeps a second program off a drive and its hand-down, the journal layer's checks and
// what it does with each kind of write, and the tools dying with diskpart. The file's own format is
// tested in format_journal_test.cpp.
#include "diskpart_images.h"
#include "format/Crc32.h"
#include "format/JournalFormat.h"
#include "format/LittleEndian.h"
#include "journal_bytes.h"
#include "platform/posix/DriveLock.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/Journal.h"
#include "platform/posix/journal/RollBack.h"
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
using journal_bytes::JournalBytes;
using journal_bytes::Pattern;
using platform::posix::UniqueFd;
namespace journal = platform::posix::journal;
// The file's format, for the journals the tests make or damage by hand.
namespace file = format::journal;

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

// A step that must succeed, or the test stops with its reason.
#define ASSERT_OK(step)                                                                                      \
    do {                                                                                                     \
        const auto done = (step);                                                                            \
        ASSERT_TRUE(done) << done.Message();                                                                 \
    } while (false)

// The roll back's line, as a list of the lines it gives: none when there was no journal.
std::vector<std::string> Lines(const base::Result<std::string, journal::RollBackFailure>& rolledBack) {
    const std::string& line = rolledBack ? *rolledBack : rolledBack.Message();
    return line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
}

// The same, for the roll back of the drive in the run directory at runDir.
std::vector<std::string> RecoverLines(const std::string& drive, const std::string& runDir,
                                      int heldLockFd = -1, const journal::RollBackPauses& pauses = {}) {
    return Lines(journal::RecoverDrive(drive, runDir, heldLockFd, pauses));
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
        base::Result<std::unique_ptr<journal::Writer>> writer =
            journal::Writer::Create(Path("run"), image_, "test");
        EXPECT_TRUE(writer) << writer.Message();
        return writer ? std::move(*writer) : nullptr;
    }

    // A run that protects and then changes: a table write, data in both partitions and in the gap.
    void InterruptedRun() {
        std::unique_ptr<journal::Writer> writer = Create();
        ASSERT_TRUE(writer);
        ASSERT_OK(writer->ProtectTable());
        WriteAt(image_, 512, Pattern(1024, 5)); // the GPT header and the first entries
        ASSERT_OK(writer->Protect(2 * kMiB, 8192));
        WriteAt(image_, 2 * kMiB, Pattern(8192, 6));
        ASSERT_OK(writer->Protect(50 * kMiB, 3 * kMiB));
        WriteAt(image_, 50 * kMiB, Pattern(3 * kMiB, 7));
        ASSERT_OK(writer->Protect(20 * kMiB, 4096));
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
    // Space no partition held: handled, nothing saved.
    base::Result<journal::ByteRange> handled = writer->Protect(20 * kMiB, 4096);
    ASSERT_TRUE(handled) << handled.Message();
    EXPECT_EQ(writer->Records(), 0u);
    EXPECT_EQ(handled->offset, 20 * kMiB);
    EXPECT_EQ(handled->length, journal::kUnitBytes);
    // Partition 2's unit: saved once.
    ASSERT_OK(writer->Protect(40 * kMiB + 4096, 100));
    EXPECT_EQ(writer->Records(), 1u);
    ASSERT_OK(writer->Protect(40 * kMiB, 4096));
    EXPECT_EQ(writer->Records(), 1u);
    // The unit from 32 to 36 MiB holds a gap and the start of partition 2: only the partition's part.
    handled = writer->Protect(32 * kMiB, 2 * kMiB);
    ASSERT_TRUE(handled) << handled.Message();
    EXPECT_EQ(writer->Records(), 2u);
    EXPECT_EQ(handled->offset, 32 * kMiB);
    // A range beyond the drive's end is nothing to save.
    handled = writer->Protect(64 * kMiB, 4096);
    ASSERT_TRUE(handled) << handled.Message();
    EXPECT_EQ(writer->Records(), 2u);
    // The saved bytes of a unit that is mostly zeros take little room.
    EXPECT_LT(writer->FileBytes(), 2 * kMiB);

    ASSERT_OK(writer->Complete());
    EXPECT_FALSE(Exists(JournalPath()));
    EXPECT_TRUE(RecoverLines(image_, Path("run")).empty());
}

TEST_F(JournalOnImage, ALeftJournalRollsTheDriveBack) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    ASSERT_TRUE(images::FirstDifference(image_, before_)) << "the run changed nothing";
    // A second run cannot start on the drive while the journal is there.
    const auto second = journal::Writer::Create(Path("run"), image_, "test");
    ASSERT_FALSE(second);
    EXPECT_NE(second.Message().find("was not applied"), std::string::npos) << second.Message();

    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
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
    base::Result<std::unique_ptr<journal::Writer>> made = journal::Writer::Create(Path("run"), mbr, "test");
    ASSERT_TRUE(made) << made.Message();
    std::unique_ptr<journal::Writer> writer = std::move(*made);
    ASSERT_OK(writer->ProtectTable());
    // sfdisk changes a primary's type (sector 0) and both logical partitions' (their records).
    const std::string ebrs = images::Run("sfdisk", {"--dump", mbr}).output;
    for (const char* n : {"1", "5", "6"}) {
        ASSERT_EQ(
            images::Run("sfdisk", {"--no-reread", "--no-tell-kernel", "--part-type", mbr, n, "c"}).exitCode,
            0);
    }
    ASSERT_NE(images::Run("sfdisk", {"--dump", mbr}).output, ebrs);
    writer.reset();

    const std::vector<std::string> lines = RecoverLines(mbr, Path("run"));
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
    ASSERT_OK(writer->Protect(2 * kMiB, 8192));
    WriteAt(image_, 2 * kMiB, Pattern(8192, 6));
    // A second name keeps the file when Complete removes the first.
    const std::string kept = Path("kept.journal");
    ASSERT_EQ(link(JournalPath().c_str(), kept.c_str()), 0);
    ASSERT_OK(writer->Complete());
    ASSERT_EQ(rename(kept.c_str(), JournalPath().c_str()), 0);
    const std::string changed = Path("changed.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, changed}).exitCode, 0);

    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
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

        const std::vector<std::string> lines = RecoverLines(c.drive, Path("run"));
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
    ASSERT_EQ(RecoverLines(image_, Path("run")).size(), 1u);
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
        const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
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
    ASSERT_EQ(RecoverLines(image_, Path("run")).size(), 1u);
    ExpectRolledBack();
}

// The journal's bytes with its header made anew by change (the records stay as they were).
std::vector<std::uint8_t> WithHeader(const std::vector<std::uint8_t>& file,
                                     const std::function<void(file::Header&)>& change) {
    JournalBytes j;
    j.bytes = file;
    const auto read = j.Read();
    EXPECT_TRUE(read) << read.Message();
    if (!read) {
        return {};
    }
    file::Header header = read->header;
    change(header);
    std::vector<std::uint8_t> bytes = file::EncodeHeader(header);
    EXPECT_FALSE(bytes.empty());
    const std::uint32_t oldHeader = read->headerBytes;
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
    const auto read = j.Read();
    ASSERT_TRUE(read) << read.Message();
    const file::Header header = read->header;
    EXPECT_EQ(header.version, file::kJournalVersion);
    ASSERT_FALSE(header.areas.empty());

    // A journal of two commits and one record of the old bytes at driveOffset, under header.
    const auto oneRecord = [](file::Header h, std::uint64_t driveOffset) {
        JournalBytes made = JournalBytes::Make(h);
        made.PutSlot(0, {1, 1, file::RunState::kRunning, 1, "set id"});
        const std::vector<std::uint8_t> zeros(8192, 0);
        made.Append(file::EncodeRecord(0, driveOffset, zeros.data(), zeros.size()));
        return made.bytes;
    };
    file::Header version1 = header;
    version1.version = 1;
    file::Header onlyFirst = header;
    std::erase_if(onlyFirst.areas, [](const file::Area& a) { return a.range.offset >= 33 * kMiB; });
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
         WithHeader(written, [](file::Header& h) { h.checks[0].crc ^= 1; }),
         "rolled back, the bytes at 0 would not be those of before the run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutJournal(JournalPath(), c.bytes);
        const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": " + c.says + ". The disk was not touched; the journal is kept."),
                  std::string::npos)
            << lines[0];
        EXPECT_TRUE(images::DataOf(image_) == changed) << "the drive was touched";
        EXPECT_TRUE(Exists(JournalPath()));
    }

    // The run's own journal, as a version 1 journal (one a diskpart before the areas left): its areas
    // are those of the table it restores, and it rolls back.
    PutJournal(JournalPath(), WithHeader(written, [](file::Header& h) { h.version = 1; }));
    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run"), std::string::npos) << lines[0];
    ExpectRolledBack();
}

// A journal is read a record at a time, never whole: however large its file (here past the 1 GiB
// that a roll back once read into memory at most, and refused beyond), only its records count, and
// what follows the last of them (a record its run was killed writing, a file grown sparse) is none.
TEST_F(JournalOnImage, AJournalOfAnySizeIsReadByItsRecords) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    ASSERT_EQ(truncate(JournalPath().c_str(), static_cast<off_t>((1ull << 30) + 1)), 0);
    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run on " + image_), std::string::npos) << lines[0];
    ExpectRolledBack();
    EXPECT_FALSE(Exists(JournalPath()));
}

// What bounds a journal is what its header's areas make possible: a run saves each of their bytes
// at most once, so records that hold more than the areas (here one unit saved over and over, each
// record whole and inside a partition) are no run's, and are refused before anything goes back.
TEST_F(JournalOnImage, AJournalThatSavesMoreThanItsAreasHoldIsRefused) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string changed = images::DataOf(image_);
    JournalBytes written;
    written.bytes = ReadBytes(JournalPath());
    const auto read = written.Read();
    ASSERT_TRUE(read) << read.Message();
    JournalBytes again = JournalBytes::Make(read->header);
    constexpr std::uint64_t kCopies = 12; // 48 MiB of saved bytes, where the areas hold 44 MiB and a little
    again.PutSlot(0, {1, kCopies, file::RunState::kRunning, 1, ""});
    const std::vector<std::uint8_t> zeros(file::kUnitBytes, 0);
    for (std::uint64_t i = 0; i < kCopies; ++i) {
        again.Append(file::EncodeRecord(i, 40 * kMiB, zeros.data(), zeros.size()));
    }
    PutJournal(JournalPath(), again.bytes);
    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": its saved ranges hold 50,331,648 bytes, more than the 46,171,648 bytes of the "
                            "partition table and the partitions its header names. The disk was not touched; "
                            "the journal is kept."),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(images::DataOf(image_) == changed) << "the drive was touched";
    EXPECT_TRUE(Exists(JournalPath()));
}

// The roll back reads the journal twice: once to check all of it, once to write it back. Nobody but
// root and the journal's own user can write a journal that passed the checks, yet a record that has
// changed all the same when it is read the second time (here rewritten with a CRC that fits its new
// bytes, between the passes) is caught before its bytes go anywhere: the journal is kept, and the
// next start plays back the journal as its run wrote it.
TEST_F(JournalOnImage, ARecordChangedBetweenThePassesIsNotPlayedBack) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string changed = images::DataOf(image_);
    const std::vector<std::uint8_t> written = ReadBytes(JournalPath());
    JournalBytes j;
    j.bytes = written;
    const auto read = j.Read();
    ASSERT_TRUE(read) << read.Message();
    // The last record, the first that the replay writes back, holds stored bytes: one of them changes.
    const file::RecordPlace last = read->records.back();
    const std::uint64_t blocks = (last.drive.length + file::kBlockBytes - 1) / file::kBlockBytes;
    ASSERT_GT(format::le::Get32(&written[last.fileOffset + 32]), 0u) << "the record stores no bytes";
    const std::size_t firstStored =
        static_cast<std::size_t>(last.fileOffset + file::kRecordHeaderBytes + 2 * blocks);
    bool rewritten = false;
    journal::RollBackPauses pauses;
    pauses.betweenPasses = [&] {
        std::vector<std::uint8_t> record(written.begin() + static_cast<std::ptrdiff_t>(last.fileOffset),
                                         written.begin() +
                                             static_cast<std::ptrdiff_t>(last.fileOffset + last.fileBytes));
        record[firstStored - last.fileOffset] ^= 0xFF;
        format::le::Put32(&record[36], 0);
        format::le::Put32(&record[36], format::Crc32(record.data(), record.size()));
        const UniqueFd fd(open(JournalPath().c_str(), O_WRONLY | O_CLOEXEC));
        rewritten = fd && pwrite(fd.Get(), record.data(), record.size(),
                                 static_cast<off_t>(last.fileOffset)) == static_cast<ssize_t>(record.size());
    };
    std::vector<std::string> lines = RecoverLines(image_, Path("run"), -1, pauses);
    ASSERT_TRUE(rewritten) << "the pause between the passes never came";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DiskPart could not finish rolling back " + image_ + " (saved range " +
                            std::to_string(read->records.size() - 1) + " of the journal " + JournalPath() +
                            ", which changed since it was checked): the journal is kept, and the next start "
                            "tries again.");
    EXPECT_TRUE(images::DataOf(image_) == changed) << "the changed record was written back";
    ASSERT_TRUE(Exists(JournalPath()));

    PutJournal(JournalPath(), written);
    lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run"), std::string::npos) << lines[0];
    ExpectRolledBack();
}

// This process's peak resident memory since ResetPeakMemory, in bytes; nothing where the kernel
// keeps no such figure.
std::optional<std::uint64_t> PeakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return std::nullopt;
}
bool ResetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// A run that saved 100 MiB of old bytes rolls back in a few units' worth of memory: the journal is
// never read whole, a record at a time and no more, in either pass.
class JournalRollBack : public images::ImageTest {};

TEST_F(JournalRollBack, HoldsOneRecordInMemoryAtATime) {
    const std::string image = Path("big.img");
    const std::string run = Path("run");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, 112 * kMiB, {{1, 100, "0700"}}));
    constexpr std::uint64_t kSaved = 100 * kMiB;
    for (std::uint64_t mib = 1; mib < 101; mib += 4) {
        WriteAt(image, mib * kMiB, Pattern(4 * kMiB, static_cast<std::uint8_t>(mib)));
    }
    const std::string before = Path("before.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image, before}).exitCode, 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    {
        base::Result<std::unique_ptr<journal::Writer>> writer = journal::Writer::Create(run, image, "test");
        ASSERT_TRUE(writer) << writer.Message();
        ASSERT_OK((*writer)->ProtectTable());
        // The whole partition written over, as a format would.
        for (std::uint64_t mib = 1; mib < 101; mib += 4) {
            ASSERT_OK((*writer)->Protect(mib * kMiB, 4 * kMiB));
            WriteAt(image, mib * kMiB, Pattern(4 * kMiB, static_cast<std::uint8_t>(mib + 100)));
        }
    }
    ASSERT_GT(FileSize(run + "/" + journal::JournalName(image)), kSaved);

    if (!ResetPeakMemory() || !PeakMemory()) {
        GTEST_SKIP() << "the kernel keeps no peak memory to reset";
    }
    const std::uint64_t start = *PeakMemory();
    const std::vector<std::string> lines = RecoverLines(image, run);
    const std::uint64_t peak = *PeakMemory();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back the interrupted run"), std::string::npos) << lines[0];
    EXPECT_FALSE(images::FirstDifference(image, before));
    // Four units' worth, where the journal holds twenty-five.
    EXPECT_LT(peak - start, 4 * file::kUnitBytes) << "the roll back held " << (peak - start) << " bytes";
}

// A run directory that fails the rules is not looked into: one line, the drive not touched.
TEST_F(JournalOnImage, ARunDirectoryOthersMayWriteIsNotLookedInto) {
    ASSERT_NO_FATAL_FAILURE(InterruptedRun());
    const std::string changed = images::DataOf(image_);
    ASSERT_EQ(chmod(Path("run").c_str(), 0777), 0);
    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DiskPart did not look for a journal of " + image_ + " in the run directory " +
                            Path("run") + ": " + Path("run") +
                            " is writable by others. The disk was not touched.");
    EXPECT_TRUE(images::DataOf(image_) == changed);
    const auto refused = journal::Writer::Create(Path("run"), image_, "test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Message(), "The run directory " + Path("run") + " cannot be used for the journal: " +
                                     Path("run") + " is writable by others.");
    // A run directory that is not there holds no journal: nothing to say.
    EXPECT_TRUE(RecoverLines(image_, Path("nowhere")).empty());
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
            env.push_back(std::string(platform::posix::kHeldDriveFdsVariable) + "=" + held);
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
    base::Result<std::unique_ptr<journal::Writer>> made =
        journal::Writer::Create(Path("run"), image_, "test");
    ASSERT_TRUE(made) << made.Message();
    std::unique_ptr<journal::Writer> writer = std::move(*made);
    ASSERT_OK(writer->Protect(34 * kMiB, 4096));
    WriteAt(image_, 34 * kMiB, Pattern(4096, 1));
    writer.reset();
    const std::string changed = images::DataOf(image_);

    UniqueFd locked(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is locked by another program, whose run it belongs to"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(images::DataOf(image_) == changed);

    // The holder of the lock rolls it back itself.
    lines = RecoverLines(image_, Path("run"), locked.Get());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back"), std::string::npos) << lines[0];
    EXPECT_TRUE(images::DataOf(image_) != changed);
    EXPECT_EQ(images::RangeData(image_, 34 * kMiB, 4096), "");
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
    const std::vector<std::string> lines = RecoverLines(image_, Path("run"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rolled back"), std::string::npos) << lines[0];
    const std::optional<std::uint64_t> differs = images::FirstDifference(image_, before_);
    EXPECT_FALSE(differs) << "a write escaped the journal at byte " << differs.value_or(0);
    EXPECT_TRUE(images::LoopsLeftOf(image_).empty());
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
