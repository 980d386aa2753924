// The one rule for a sound GPT (format/GptCheck.h) on tables made in memory: every crafted table
// (crafted_gpt.h) judged as the rule says, in every shape UEFI allows; the lines the lister gives for
// entries Windows lists as they stand; every problem named; the reader never asking outside the
// disk; and sgdisk's backup written and read back.
#include "crafted_gpt.h"

#include "format/GptCheck.h"
#include "format/SgdiskBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace gpt = format::gpt;
using crafted::kMiB;

class MemorySectors : public crafted::Sectors {
  public:
    MemorySectors(std::uint32_t size, std::uint64_t bytes) : size_(size), bytes_(bytes, 0) {}
    std::uint32_t Size() const override { return size_; }
    std::uint64_t Count() const override { return bytes_.size() / size_; }
    std::vector<std::uint8_t> Get(std::uint64_t lba, std::uint64_t count) override {
        std::vector<std::uint8_t> out(count * size_, 0);
        const std::uint64_t at = lba * size_;
        if (at < bytes_.size()) {
            std::memcpy(out.data(), bytes_.data() + at,
                        std::min<std::uint64_t>(out.size(), bytes_.size() - at));
        }
        return out;
    }
    void Put(std::uint64_t lba, const std::vector<std::uint8_t>& bytes) override {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(lba * size_));
    }
    void Place(const gpt::Table& table) {
        for (const gpt::Piece& piece : gpt::Build(table)) {
            Put(piece.offset / size_, piece.bytes);
        }
    }
    // A reader that fails the test on any byte outside the disk or off a sector boundary.
    format::ReadAt Reader() {
        return [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            EXPECT_EQ(offset % size_, 0u);
            EXPECT_EQ(length % size_, 0u);
            EXPECT_LE(offset, bytes_.size());
            EXPECT_LE(length, bytes_.size() - offset);
            if (offset > bytes_.size() || length > bytes_.size() - offset) {
                return false;
            }
            std::memcpy(buffer, bytes_.data() + offset, length);
            return true;
        };
    }
    std::uint64_t Bytes() const { return bytes_.size(); }

  private:
    std::uint32_t size_;
    std::vector<std::uint8_t> bytes_;
};

gpt::Verdict Judge(MemorySectors& disk) {
    const base::Result<gpt::Copies> copies = gpt::ReadCopies(disk.Reader(), disk.Size(), disk.Bytes());
    EXPECT_TRUE(copies.Ok());
    return copies ? gpt::Check(*copies) : gpt::Verdict{};
}

// Every crafted table, judged in memory on a disk of 64 MiB: the problems named, sound exactly when
// none, and mendable by a write of both copies exactly when diskpart is to mend it.
TEST(GptRule, CraftedTablesAreJudgedAsTheRuleSays) {
    for (const crafted::Case& c : crafted::Cases()) {
        SCOPED_TRACE(c.name);
        MemorySectors disk(c.shape.sectorSize, 64 * kMiB);
        const std::vector<crafted::Part> parts = crafted::SmallParts();
        disk.Place(crafted::TableOf(c.shape, parts, disk.Count()));
        c.spoil(disk, parts);
        const gpt::Verdict verdict = Judge(disk);
        EXPECT_EQ(gpt::ProblemNames(verdict.problems), c.problems);
        EXPECT_EQ(verdict.Sound(), c.problems.empty());
        const std::optional<gpt::Copy> mend = verdict.MendableFrom();
        switch (c.diskpart) {
        case crafted::Diskpart::kMendsFromPrimary:
            EXPECT_EQ(mend, gpt::Copy::kPrimary);
            break;
        case crafted::Diskpart::kMendsFromBackup:
            EXPECT_EQ(mend, gpt::Copy::kBackup);
            break;
        default:
            EXPECT_FALSE(mend.has_value());
        }
        // Sound tables are read whole, in the shape they were made.
        if (verdict.Sound()) {
            ASSERT_EQ(verdict.from, gpt::Copy::kPrimary);
            EXPECT_EQ(verdict.header.entryCount, c.shape.entryCount);
            EXPECT_EQ(verdict.header.entrySize, c.shape.entrySize);
            EXPECT_EQ(verdict.used.size(), c.shape.parts);
        }
    }
}

// A mended table is sound: both copies written whole from the one read, as libfdisk writes them,
// leave no problem behind.
TEST(GptRule, AMendedTableIsSound) {
    for (const crafted::Case& c : crafted::Cases()) {
        if (c.diskpart != crafted::Diskpart::kMendsFromPrimary &&
            c.diskpart != crafted::Diskpart::kMendsFromBackup) {
            continue;
        }
        SCOPED_TRACE(c.name);
        MemorySectors disk(c.shape.sectorSize, 64 * kMiB);
        const std::vector<crafted::Part> parts = crafted::SmallParts();
        disk.Place(crafted::TableOf(c.shape, parts, disk.Count()));
        c.spoil(disk, parts);
        const base::Result<gpt::Copies> copies = gpt::ReadCopies(disk.Reader(), disk.Size(), disk.Bytes());
        ASSERT_TRUE(copies.Ok());
        const gpt::Verdict verdict = gpt::Check(*copies);
        ASSERT_TRUE(verdict.MendableFrom().has_value());
        // Both copies again from the table as read: its entries in their slots, its shape.
        gpt::Table again = crafted::TableOf(c.shape, {}, disk.Count());
        again.diskId = verdict.header.diskId;
        again.entries.assign(verdict.header.entryCount, gpt::Entry{});
        for (const gpt::Slot& s : verdict.used) {
            again.entries[s.index] = s.entry;
        }
        MemorySectors rewritten(c.shape.sectorSize, 64 * kMiB);
        rewritten.Place(again);
        EXPECT_TRUE(Judge(rewritten).Sound()) << gpt::ProblemNames(Judge(rewritten).problems);
    }
}

gpt::Entry At(std::uint64_t startMiB, std::uint64_t lengthMiB, std::uint32_t id,
              std::uint32_t sectorSize = 512) {
    gpt::Entry e;
    e.type = platform::FormatGuid(platform::kBasicDataGuid);
    e.id = platform::FormatGuid({id, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}});
    e.firstLba = startMiB * kMiB / sectorSize;
    e.lastLba = (startMiB + lengthMiB) * kMiB / sectorSize - 1;
    return e;
}

// The lines for entries that Windows lists as they stand, in slot order and the overlaps after
// them, numbered as Windows numbers partitions; sectors count in the disk's own sectors.
TEST(GptRule, EntriesWindowsListsAsTheyStandAreNamedInTheListersWords) {
    // 64 MiB disk: sectors 0 to 131071, usable 34 to 131038.
    gpt::Table table;
    table.diskSectors = 131072;
    table.entries = {At(1, 20, 1), At(40, 30, 2), At(0, 1, 3), At(10, 5, 4), At(30, 0, 5)};
    table.entries[1].lastLba = 131038 + 30; // 30 sectors past the usable area
    auto lines = [](MemorySectors& disk) {
        std::vector<std::string> out;
        for (const gpt::Finding& f : Judge(disk).problems) {
            out.push_back(gpt::Describe(f));
        }
        return out;
    };
    MemorySectors disk(512, 64 * kMiB);
    disk.Place(table);
    EXPECT_EQ(lines(disk), (std::vector<std::string>{"partition 2 ends past the last usable sector 131038",
                                                     "partition 3 starts before the first usable sector 34",
                                                     "partition 5 has a length of 0 bytes",
                                                     "partition 4 overlaps partition 1"}));
    // Past the disk's end is past the usable area too.
    table.entries[1].lastLba = 100 * kMiB / 512;
    MemorySectors pastEnd(512, 64 * kMiB);
    pastEnd.Place(table);
    const std::vector<std::string> past = lines(pastEnd);
    ASSERT_GE(past.size(), 2u);
    EXPECT_EQ(past[0], "partition 2 ends past the last usable sector 131038");
    EXPECT_EQ(past[1], "partition 2 ends past the disk's last sector 131071");
    // 4096-byte sectors count in their own sectors.
    gpt::Table big;
    big.sectorSize = 4096;
    big.diskSectors = 16384;
    big.entries = {At(1, 70, 1, 4096)};
    MemorySectors large(4096, 64 * kMiB);
    large.Place(big);
    EXPECT_EQ(lines(large), (std::vector<std::string>{"partition 1 ends past the last usable sector 16378",
                                                      "partition 1 ends past the disk's last sector 16383"}));
}

// The lines of the copies' own problems name the copy and what it says.
TEST(GptRule, ACopysProblemsAreNamedWithTheCopy) {
    struct Case {
        const char* name;
        void (*spoil)(crafted::Sectors&);
        std::string line;
    };
    const Case cases[] = {
        {"backup CRC", [](crafted::Sectors& d) { crafted::SpoilHeaderCrc(d, crafted::Which::kBackup); },
         "the backup GPT header fails its CRC"},
        {"primary array CRC",
         [](crafted::Sectors& d) { crafted::SpoilArrayCrc(d, crafted::Which::kPrimary); },
         "the primary partition entries fail their CRC"},
        {"backup gone", [](crafted::Sectors& d) { d.Put(d.Last(), std::vector<std::uint8_t>(d.Size(), 0)); },
         "the backup GPT header in sector 131071 has no signature"},
        {"own place", [](crafted::Sectors& d) { crafted::SetHeader(d, crafted::Which::kPrimary, 24, 7); },
         "the primary GPT header in sector 1 names sector 7 as its own"},
        {"other place", [](crafted::Sectors& d) { crafted::SetHeader(d, crafted::Which::kBackup, 32, 2); },
         "the backup GPT header names sector 2 as the primary header's, not sector 1"},
        {"header size",
         [](crafted::Sectors& d) { crafted::SetHeader(d, crafted::Which::kPrimary, 12, 91, 4); },
         "the primary GPT header gives a header size of 91 bytes, not 92 to 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySectors disk(512, 64 * kMiB);
        disk.Place(crafted::TableOf({}, crafted::SmallParts(), disk.Count()));
        c.spoil(disk);
        const gpt::Verdict verdict = Judge(disk);
        ASSERT_EQ(verdict.problems.size(), 1u);
        EXPECT_EQ(gpt::Describe(verdict.problems[0]), c.line);
    }
    MemorySectors odd(512, 64 * kMiB);
    odd.Place(crafted::TableOf({512, 128, 136}, crafted::SmallParts(), odd.Count()));
    EXPECT_EQ(
        gpt::Describe(Judge(odd).problems.at(0)),
        "the primary GPT header gives partition entries of 136 bytes, not 128 bytes times a power of two");
}

// Each problem has an identifier and a sentence of its own.
TEST(GptRule, EveryProblemIsNamed) {
    std::set<std::string> identifiers;
    std::set<std::string> sentences;
    const int last = static_cast<int>(gpt::Problem::kEntriesOverlap);
    for (int p = 0; p <= last; ++p) {
        const auto problem = static_cast<gpt::Problem>(p);
        EXPECT_STRNE(gpt::Identifier(problem), "unknown") << p;
        identifiers.insert(gpt::Identifier(problem));
        sentences.insert(gpt::Sentence(problem));
    }
    EXPECT_EQ(identifiers.size(), static_cast<std::size_t>(last + 1));
    EXPECT_EQ(sentences.size(), static_cast<std::size_t>(last + 1));
}

// The reader asks only for whole sectors inside the disk (Reader fails the test otherwise), whatever
// the headers claim, and refuses sector sizes and disks it cannot read a table from.
TEST(GptRule, TheReaderStaysInsideTheDisk) {
    MemorySectors disk(512, 64 * kMiB);
    disk.Place(crafted::TableOf({}, crafted::SmallParts(), disk.Count()));
    crafted::SetHeader(disk, crafted::Which::kBoth, 72, ~std::uint64_t{0} / 512); // entries far away
    crafted::SetHeader(disk, crafted::Which::kPrimary, 32, ~std::uint64_t{0});    // backup far away
    crafted::SetHeader(disk, crafted::Which::kBoth, 80, 0xFFFFFFFF, 4);           // 4 G entries
    EXPECT_FALSE(Judge(disk).Sound());
    EXPECT_FALSE(gpt::ReadCopies(disk.Reader(), 256, disk.Bytes()).Ok());
    EXPECT_FALSE(gpt::ReadCopies(disk.Reader(), 131072, disk.Bytes()).Ok());
    EXPECT_FALSE(gpt::ReadCopies(disk.Reader(), 512, 1024).Ok());
}

#ifdef DRUMLIN_SOURCE_DIR
// The gpt fuzzer's seeds are tables written by tests/fuzz/make_seeds.py from UEFI's description, in
// Python: a second writer, whose tables the rule must judge as that description says.
TEST(GptRule, TablesWrittenFromUefisDescriptionAreJudgedAlike) {
    const std::pair<const char*, const char*> seeds[] = {
        {"sfdisk-worked-example", ""},
        {"standard", ""},
        {"entries-256-bytes", ""},
        {"entries-512-bytes", ""},
        {"four-entries", ""},
        {"56-entries", ""},
        {"256-entries", ""},
        {"header-200-bytes", ""},
        {"sectors-4096", ""},
        {"entries-136-bytes", "entrySize in the primary, entrySize in the backup"},
        {"no-entries", "noEntries in the primary, noEntries in the backup"},
        {"overlap", "entriesOverlap"},
        {"backup-header-crc", "headerCrc in the backup"},
        {"copies-at-odds", "entriesDisagree"},
    };
    for (const auto& [name, problems] : seeds) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(DRUMLIN_SOURCE_DIR) + "/tests/fuzz/corpus/gpt/" + name,
                         std::ios::binary);
        const std::vector<std::uint8_t> seed{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
        ASSERT_GT(seed.size(), 1u);
        // The gpt fuzzer's settings byte: the sector size, and whether the CRCs are written anew.
        const std::uint32_t sectorSize = 512u << (seed[0] & 3);
        MemorySectors disk(sectorSize, seed.size() - 1);
        disk.Put(0, std::vector<std::uint8_t>(seed.begin() + 1, seed.end()));
        if ((seed[0] & 4) != 0) {
            crafted::Rehash(disk, 1);
            crafted::Rehash(disk, disk.Last());
        }
        EXPECT_EQ(gpt::ProblemNames(Judge(disk).problems), problems);
    }
}
#endif

// sgdisk's backup: three 512-byte records and the entry array, read back to the same entries.
TEST(SgdiskBackup, WritesAndReadsTheTable) {
    for (const std::uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        MemorySectors disk(sectorSize, 64 * kMiB);
        const gpt::Table table = crafted::TableOf({sectorSize}, crafted::SmallParts(), disk.Count());
        disk.Place(table);
        const base::Result<gpt::Copies> copies = gpt::ReadCopies(disk.Reader(), disk.Size(), disk.Bytes());
        ASSERT_TRUE(copies.Ok());
        const std::vector<std::uint8_t> file = format::sgdisk::WriteBackup(
            copies->mbr, copies->primary.sector, copies->backup.sector, copies->primary.array);
        ASSERT_EQ(file.size(), 3 * 512u + 128 * 128);
        const base::Result<format::sgdisk::Backup> backup = format::sgdisk::ReadBackup(file);
        ASSERT_TRUE(backup.Ok()) << backup.Message();
        EXPECT_EQ(backup->primary.myLba, 1u);
        EXPECT_EQ(backup->primary.alternateLba, disk.Last());
        ASSERT_EQ(backup->used.size(), table.entries.size());
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            EXPECT_EQ(backup->used[i].index, i);
            EXPECT_EQ(backup->used[i].number, i + 1);
            EXPECT_EQ(backup->used[i].entry.firstLba, table.entries[i].firstLba);
            EXPECT_EQ(backup->used[i].entry.name, table.entries[i].name);
        }
        EXPECT_FALSE(
            format::sgdisk::ReadBackup(std::vector<std::uint8_t>(file.begin(), file.begin() + 1535)).Ok());
        std::vector<std::uint8_t> unsigned_ = file;
        unsigned_[512] = 'X';
        EXPECT_FALSE(format::sgdisk::ReadBackup(unsigned_).Ok());
        // Entries the file does not hold whole are not read.
        const std::vector<std::uint8_t> cut(file.begin(), file.begin() + 1536 + 2 * 128 + 64);
        ASSERT_TRUE(format::sgdisk::ReadBackup(cut).Ok());
        EXPECT_EQ(format::sgdisk::ReadBackup(cut)->used.size(), 2u);
    }
}

} // namespace
