#include "tools/list/DriveNames.h"
#include "tools/list/Lister.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

namespace {

// Windows' names over a machine with drives 0 and 2; 1 and 3 to 31 do not exist.
class PhysicalNamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        disk.drives[0] = fixtures::WorkedGptDrive();
        disk.drives[2] = fixtures::WorkedMbrDrive();
    }
    int Run(std::vector<std::string> args) { return lister::RunLister(args, disk, names, out, err); }
    fake::FakeDisk disk;
    lister::PhysicalDriveNames names{disk};
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(PhysicalNamesTest, NumbersAndPaths) {
    EXPECT_EQ(names.DiskCount(), 32);
    EXPECT_EQ(names.PathOf(0), "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(names.PathOf(31), "\\\\.\\PhysicalDrive31");
    EXPECT_EQ(names.PathOf(32), "");
    EXPECT_EQ(names.PathOf(-1), "");
}

// A drive that does not exist is nothing to report; one that exists but refuses is; one that opens
// has no open failure. Every probe closes what it opened.
TEST_F(PhysicalNamesTest, ProbeTellsAbsentFromRefused) {
    disk.drives[3].refuseOpen = true;
    for (const std::int32_t absent : {1, 31, 32}) {
        const base::Result<lister::DrivePresence> probe = names.Probe(absent);
        ASSERT_TRUE(probe.Ok()) << absent << ": " << probe.Message();
        EXPECT_EQ(*probe, lister::DrivePresence::kAbsent) << absent;
    }
    const base::Result<lister::DrivePresence> opens = names.Probe(0);
    ASSERT_TRUE(opens.Ok()) << opens.Message();
    EXPECT_EQ(*opens, lister::DrivePresence::kOpens);
    const base::Result<lister::DrivePresence> refused = names.Probe(3);
    ASSERT_FALSE(refused.Ok());
    EXPECT_EQ(refused.Message(), "access denied (listing drives needs administrator rights)");
    EXPECT_TRUE(disk.openHandles.empty());
    for (const fake::OpenRecord& open : disk.opens) {
        EXPECT_EQ(open.access, GENERIC_READ) << open.path; // read-only, never for writing
    }
}

// The missing numbers leave the exit status at 0 and print nothing; the listed drives carry their
// numbers and Windows paths.
TEST_F(PhysicalNamesTest, AbsentDrivesAreNotReported) {
    EXPECT_EQ(Run({"--json"}), 0);
    EXPECT_EQ(err.str(), "");
    const nlohmann::json document = nlohmann::json::parse(out.str());
    const nlohmann::json& drives = document.at("drives");
    ASSERT_EQ(drives.size(), 2u) << out.str();
    EXPECT_EQ(drives[0].at("diskNumber"), 0);
    EXPECT_EQ(drives[0].at("path"), "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(drives[1].at("diskNumber"), 2);
    EXPECT_EQ(drives[1].at("path"), "\\\\.\\PhysicalDrive2");
}

// A drive that refuses to open, or opens but cannot be read as a disk, fails the run with a reason.
TEST_F(PhysicalNamesTest, DrivesThatExistButAreNotListedAreReported) {
    struct Case {
        const char* what;
        void (*spoil)(fake::Drive&);
        const char* message;
    };
    const Case cases[] = {
        {"refused", [](fake::Drive& d) { d.refuseOpen = true; },
         "drumlin-list: drive 2 (\\\\.\\PhysicalDrive2): access denied (listing drives needs administrator "
         "rights)\n"},
        {"no geometry", [](fake::Drive& d) { d.failGeometry = true; },
         "drumlin-list: drive 2 (\\\\.\\PhysicalDrive2): it cannot be read as a disk\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.spoil(disk.drives[2]);
        out.str("");
        err.str("");
        EXPECT_EQ(Run({}), 1);
        EXPECT_EQ(err.str(), c.message);
        EXPECT_NE(out.str().find("Disk 0: \\\\.\\PhysicalDrive0\n"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("Disk 2:"), std::string::npos) << out.str();
    }
}

TEST_F(PhysicalNamesTest, HelpNamesWindowsDrives) {
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out.str().find("Drives: \\\\.\\PhysicalDrive0 to 31"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("DRUMLIN_DRIVES"), std::string::npos) << out.str();
}

} // namespace

namespace {

using nlohmann::json;

// The lister over a fake machine of real PCs' drives: the inventory's rows and, beside them, what the
// lister asks the drives itself.
class ListerTest : public ::testing::Test {
  protected:
    json RunJson() {
        out.str("");
        err.str("");
        EXPECT_EQ(lister::RunLister({"--json"}, disk, names, out, err), 0) << err.str();
        return json::parse(out.str());
    }
    std::string RunTable() {
        out.str("");
        err.str("");
        EXPECT_EQ(lister::RunLister({}, disk, names, out, err), 0) << err.str();
        return out.str();
    }
    // The worked GPT PC with what Windows' own tools leave on it: named partitions, the recovery
    // partitions required and letterless, WinRE's NTFS and the EFI FAT32 without letters, Windows on C,
    // NTFS's signature in the reserved partition.
    void WorkedGptPc() {
        fake::Drive d = fixtures::WorkedGptDrive();
        d.entries[0].name = u"Basic data partition";
        d.entries[0].attributes = 0x8000000000000001ull;
        d.entries[1].name = u"EFI system partition";
        d.entries[2].name = u"Microsoft reserved partition";
        d.entries[3].name = u"Basic data partition";
        d.entries[4].attributes = 0x8000000000000001ull | (1ull << 48);
        d.busType = BusTypeUsb;
        d.removable = true;
        disk.drives[0] = d;
        disk.partitionVolumes[{0, 1}] = {u"WinRE", u"NTFS"};
        disk.partitionVolumes[{0, 2}] = {u"SYSTEM", u"FAT32"};
        // The reserved partition's sectors happen to hold an NTFS boot sector: Windows never mounts a
        // reserved partition, so it has no volume all the same.
        disk.partitionVolumes[{0, 3}] = {u"Stray", u"NTFS"};
        disk.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
    }

    fake::FakeDisk disk;
    lister::PhysicalDriveNames names{disk};
    std::ostringstream out;
    std::ostringstream err;
};

const json& Rows(const json& document, std::size_t drive) {
    return document.at("drives").at(drive).at("rows");
}

TEST_F(ListerTest, GptDriveAndPartitionFactsBesideTheInventorysRow) {
    WorkedGptPc();
    const json document = RunJson();
    EXPECT_EQ(document.at("format"), "drumlin-list");
    EXPECT_EQ(document.at("formatVersion"), 4);
    const json& drive = document.at("drives").at(0);
    // The inventory's view, under its own key.
    EXPECT_EQ(drive.at("windows"),
              json::parse(R"({"deviceType": 7, "diskId": "{01234567-89AB-CDEF-0123-456789ABCDEF}"})"));
    // The lister's: one name per fact.
    EXPECT_EQ(drive.at("style"), "GPT");
    EXPECT_EQ(drive.at("sizeBytes"), fake::MiB(476940));
    EXPECT_EQ(drive.at("sectorSize"), 512);
    EXPECT_EQ(drive.at("identifier"), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(drive.at("deviceType"), "fixed disk on USB");
    for (const char* gone : {"styleName", "diskSize", "diskId", "deviceTypeName", "freeSpaceKnown"}) {
        EXPECT_FALSE(drive.contains(gone)) << gone;
    }
    EXPECT_EQ(drive.at("bus"), "USB");
    EXPECT_EQ(drive.at("removable"), true);

    const json& rows = Rows(document, 0);
    ASSERT_EQ(rows.size(), 7u);
    struct Expect {
        const char* rowType;
        std::int64_t startMiB;
        std::int64_t lengthMiB;
        const char* typeName;
        const char* name;
        const char* attributes;
        std::vector<std::string> attributeNames;
        const char* fileSystem;
        const char* label;
        const char* letter;
    } const expected[] = {
        {"partition",
         1,
         1000,
         "Windows recovery environment",
         "Basic data partition",
         "0x8000000000000001",
         {"required", "no drive letter"},
         "NTFS",
         "WinRE",
         ""},
        {"partition",
         1001,
         260,
         "EFI System",
         "EFI system partition",
         "0x0000000000000000",
         {},
         "FAT32",
         "SYSTEM",
         ""},
        {"partition",
         1261,
         128,
         "Microsoft reserved",
         "Microsoft reserved partition",
         "0x0000000000000000",
         {},
         "",
         "",
         ""},
        {"partition",
         1389,
         400000,
         "Microsoft basic data",
         "Basic data partition",
         "0x0000000000000000",
         {},
         "NTFS",
         "Windows",
         "C"},
        {"gap", 401389, 10, "", "", "", {}, "", "", ""},
        {"partition",
         401399,
         60000,
         "Windows recovery environment",
         "",
         "0x8001000000000001",
         {"required", "bit 48", "no drive letter"},
         "",
         "",
         ""},
        {"gap", 461399, 15541, "", "", "", {}, "", "", ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const json& row = rows[i];
        const Expect& e = expected[i];
        EXPECT_EQ(row.at("rowType"), e.rowType);
        EXPECT_EQ(row.at("start"), fake::MiB(e.startMiB));
        EXPECT_EQ(row.at("length"), fake::MiB(e.lengthMiB));
        EXPECT_EQ(row.at("windows").at("index"), i);
        EXPECT_EQ(row.at("windows").at("sizeMiB"), e.lengthMiB);
        EXPECT_EQ(row.value("fileSystem", ""), e.fileSystem);
        EXPECT_EQ(row.contains("volumeLabel"), row.contains("fileSystem"));
        EXPECT_EQ(row.value("volumeLabel", ""), e.label);
        EXPECT_EQ(row.at("windows").value("driveLetter", ""), e.letter);
        // An MBR flag has no place on a GPT drive, nor do the inventory's copies of the entry.
        for (const char* gone : {"active", "gptType", "mbrType", "startingOffset", "partitionLength",
                                 "kindName", "sizeMB", "driveLetter", "index"}) {
            EXPECT_FALSE(row.contains(gone)) << gone;
        }
        if (std::string(e.rowType) == "partition") {
            EXPECT_EQ(row.at("partitionTypeName"), e.typeName);
            EXPECT_EQ(row.at("partitionName"), e.name);
            EXPECT_EQ(row.at("attributes"), e.attributes);
            EXPECT_EQ(row.at("attributeNames"), json(e.attributeNames));
            EXPECT_TRUE(row.at("attributeNames").is_array());
            EXPECT_FALSE(row.contains("gapStatus"));
        } else {
            // A gap has no partition fields at all.
            for (const char* gone : {"partitionType", "partitionTypeName", "partitionGuid", "partitionName",
                                     "attributes", "attributeNames", "fileSystem"}) {
                EXPECT_FALSE(row.contains(gone)) << gone;
            }
            EXPECT_FALSE(row.at("windows").contains("partitionNumber"));
            EXPECT_EQ(row.at("gapStatus"), "free");
        }
    }
    // The partition GUID of each entry, as the fake's layout gives it (Data1 = 0x11111111 * number).
    EXPECT_EQ(rows[3].at("partitionGuid"), "44444444-2222-3333-4455-66778899aabb");
    // The inventory's own view of a letterless volume stays empty.
    EXPECT_FALSE(rows[0].at("windows").contains("label"));
    EXPECT_EQ(rows[3].at("windows").at("label"), "Windows");
    EXPECT_EQ(rows[3].at("windows").at("partitionNumber"), 4);
    EXPECT_EQ(rows[3].at("windows").at("kind"), "Primary");
}

// The worked MBR drive: gap rows get the places the list tested, the container's placeholder stands
// where the container does, types go by name or by their byte, the active flag and the signature
// in hex.
TEST_F(ListerTest, MbrGapsPlaceholdersTypesAndTheActiveFlag) {
    fake::Drive d = fixtures::WorkedMbrDrive();
    d.entries[0].active = true;
    d.entries[2].mbrType = 0x2A; // a byte neither util-linux nor the table names
    d.mbrSignature = 0x8f8378c0;
    disk.drives[0] = d;
    fake::Drive few = fixtures::WorkedMbrDrive();
    few.reportedCount = 4; // no extended boot records: a placeholder for the logical partitions
    disk.drives[1] = few;
    const json document = RunJson();
    EXPECT_EQ(document.at("drives").at(0).at("identifier"), "0x8f8378c0");
    EXPECT_EQ(document.at("drives").at(0).at("windows").at("diskId"), "-1887209280");

    struct Expect {
        const char* rowType;
        std::int64_t startMiB;
        std::int64_t lengthMiB;
        const char* type;
        const char* typeName;
        bool active;
    };
    const Expect full[] = {
        {"partition", 1, 99, "0x07", "HPFS/NTFS/exFAT", true},
        {"partition", 101, 149, "0x2a", "0x2a", false},
        {"partition", 300, 600, "0x0f", "W95 Ext'd (LBA)", false},
        {"gap", 250, 50, "", "", false},
        {"partition", 301, 199, "0x07", "HPFS/NTFS/exFAT", false},
        {"gap", 500, 151, "", "", false},
        {"partition", 651, 149, "0x07", "HPFS/NTFS/exFAT", false},
        {"gap", 800, 100, "", "", false},
        {"gap", 900, 100, "", "", false},
    };
    const Expect placeheld[] = {
        {"partition", 1, 99, "0x07", "HPFS/NTFS/exFAT", false},
        {"partition", 101, 149, "0x0b", "W95 FAT32", false},
        {"partition", 300, 600, "0x0f", "W95 Ext'd (LBA)", false},
        {"gap", 250, 50, "", "", false},
        {"placeholder", 300, 600, "", "", false},
        {"gap", 900, 100, "", "", false},
    };
    const std::pair<std::size_t, std::vector<Expect>> drives[] = {
        {0, {std::begin(full), std::end(full)}}, {1, {std::begin(placeheld), std::end(placeheld)}}};
    for (const auto& [number, expected] : drives) {
        const json& rows = Rows(document, number);
        ASSERT_EQ(rows.size(), expected.size()) << number;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("drive " + std::to_string(number) + " row " + std::to_string(i));
            const json& row = rows[i];
            EXPECT_EQ(row.at("rowType"), expected[i].rowType);
            EXPECT_EQ(row.at("start"), fake::MiB(expected[i].startMiB));
            EXPECT_EQ(row.at("length"), fake::MiB(expected[i].lengthMiB));
            EXPECT_EQ(row.value("partitionType", ""), expected[i].type);
            EXPECT_EQ(row.value("partitionTypeName", ""), expected[i].typeName);
            // The active flag is an MBR partition's alone; GPT fields never appear on MBR.
            EXPECT_EQ(row.contains("active"), std::string(expected[i].rowType) == "partition");
            EXPECT_EQ(row.value("active", false), expected[i].active);
            for (const char* gone : {"partitionGuid", "partitionName", "attributes", "attributeNames"}) {
                EXPECT_FALSE(row.contains(gone)) << gone;
            }
        }
    }
}

// A raw drive: the inventory's list has no handle and so no size, the lister asks the drive itself.
// Its rows are an empty list, never null.
TEST_F(ListerTest, RawDrivesHaveTheirSizeAndAnEmptyRowList) {
    fake::Drive raw;
    raw.style = PARTITION_STYLE_RAW;
    raw.diskSize = fake::MiB(64);
    raw.bytesPerSector = 4096;
    disk.drives[3] = raw;
    const json document = RunJson();
    const json& drive = document.at("drives").at(0);
    EXPECT_EQ(drive.at("diskNumber"), 3);
    EXPECT_EQ(drive.at("sizeBytes"), fake::MiB(64));
    EXPECT_EQ(drive.at("sectorSize"), 4096);
    EXPECT_EQ(drive.at("style"), "RAW");
    EXPECT_FALSE(drive.contains("identifier")); // a raw drive has none
    EXPECT_EQ(drive.at("deviceType"), "fixed disk");
    EXPECT_TRUE(drive.at("rows").is_array());
    EXPECT_TRUE(drive.at("rows").empty());
    EXPECT_NE(out.str().find("\"rows\": []"), std::string::npos) << out.str();
    // No table, so no free space is measured against one.
    EXPECT_FALSE(drive.contains("freeSpace"));
    EXPECT_EQ(drive.at("warnings"), json::array());
    disk.drives.clear();
    EXPECT_EQ(RunJson(), json::parse(R"({"format": "drumlin-list", "formatVersion": 4, "drives": []})"));
}

// The table a user reads: every column, the disk's lines above it.
TEST_F(ListerTest, TheTable) {
    WorkedGptPc();
    disk.drives[1].style = PARTITION_STYLE_RAW;
    disk.drives[1].diskSize = fake::MiB(64);
    EXPECT_EQ(
        RunTable(),
        "Disk 0: \\\\.\\PhysicalDrive0\n"
        "  GPT, 465.8 GiB (500107837440 bytes), 512-byte sectors\n"
        "  Disk GUID 01234567-89ab-cdef-0123-456789abcdef\n"
        "  fixed disk on USB, bus USB, removable\n"
        "\n"
        "  ###  Nr  Kind           Start       Size  Type                          File system  Label    "
        "Ltr\n"
        "  ---  --  ---------  ---------  ---------  ----------------------------  -----------  -------  "
        "---\n"
        "    0   1  Primary        1 MiB   1000 MiB  Windows recovery environment  NTFS         WinRE\n"
        "    1   2  EfiSystem   1001 MiB    260 MiB  EFI System                    FAT32        SYSTEM\n"
        "    2   3  Reserved     1.2 GiB    128 MiB  Microsoft reserved\n"
        "    3   4  Primary      1.4 GiB  390.6 GiB  Microsoft basic data          NTFS         Windows  C\n"
        "    4      Unused     392.0 GiB     10 MiB  (free space)\n"
        "    5   5  Primary    392.0 GiB   58.6 GiB  Windows recovery environment\n"
        "    6      Unused     450.6 GiB   15.2 GiB  (free space)\n"
        "\n"
        "  Free space where no partition lies (more than 2 MiB):\n"
        "        Start      Size\n"
        "    392.0 GiB    10 MiB\n"
        "    450.6 GiB  15.2 GiB\n"
        "\n"
        "Disk 1: \\\\.\\PhysicalDrive1\n"
        "  RAW, 64 MiB (67108864 bytes), 512-byte sectors\n"
        "  No partition table\n"
        "  fixed disk, bus SATA, not removable\n"
        "\n"
        "  No rows.\n"
        "\n");
}

// Tables out of disk order: the inventory's rows stay as they are, each gap row says what became of
// it, the free space is measured in disk order, and what Windows lists as it stands is reported on
// standard error without changing the exit status.
TEST_F(ListerTest, TablesOutOfOrderFreeSpaceAndWarnings) {
    // GPT, 200 MiB: a later slot earlier on the disk, a recovery partition to the disk's very end,
    // past the last usable sector 409566.
    fake::Drive gpt;
    gpt.diskSize = fake::MiB(200);
    gpt.entries = {
        fake::GptPart(100, 50, 1, PER::kBasicDataGuid), fake::GptPart(30, 30, 2, PER::kMsftReservedGuid),
        fake::GptPart(1, 20, 3, PER::kEfiSystemGuid), fake::GptPart(160, 40, 4, PER::kMsftRecoveryGuid)};
    disk.drives[0] = gpt;
    // MBR, 1000 MiB: the second primary lies inside the first, so the inventory measures its gap from
    // the second's end.
    fake::Drive mbr;
    mbr.style = PARTITION_STYLE_MBR;
    mbr.diskSize = fake::MiB(1000);
    mbr.entries = {fake::MbrPart(1, 499, 1, 0x07), fake::MbrPart(100, 100, 2, 0x07),
                   fake::MbrPart(600, 100, 3, 0x07), fake::Partition{}};
    disk.drives[1] = mbr;

    const json document = RunJson();
    EXPECT_EQ(err.str(),
              "drumlin-list: drive 0 (\\\\.\\PhysicalDrive0): partition 4 ends past the last usable "
              "sector 409566\n"
              "drumlin-list: drive 1 (\\\\.\\PhysicalDrive1): partition 2 overlaps partition 1\n");
    const json& gptDrive = document.at("drives").at(0);
    EXPECT_EQ(gptDrive.at("warnings"), json({"partition 4 ends past the last usable sector 409566"}));
    auto stretch = [](std::int64_t startMiB, std::int64_t lengthMiB, bool inside = false) {
        return json{
            {"start", fake::MiB(startMiB)}, {"length", fake::MiB(lengthMiB)}, {"insideExtended", inside}};
    };
    EXPECT_EQ(gptDrive.at("freeSpace"), json::array({stretch(21, 9), stretch(60, 40), stretch(150, 10)}));
    // The inventory's rows as they always were: one gap row from 21 to 160 MiB, over partitions 1 and 2.
    const json& gptRows = gptDrive.at("rows");
    ASSERT_EQ(gptRows.size(), 5u);
    EXPECT_EQ(gptRows[3].at("rowType"), "gap");
    EXPECT_EQ(gptRows[3].at("windows").at("sizeMiB"), 139);
    EXPECT_EQ(gptRows[3].at("gapStatus"), "partly occupied");
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_FALSE(gptRows[i].contains("gapStatus")) << i; // partitions have no gap status
    }
    const json& mbrDrive = document.at("drives").at(1);
    EXPECT_EQ(mbrDrive.at("freeSpace"), json::array({stretch(500, 100), stretch(700, 300)}));
    std::vector<std::string> statuses;
    for (const json& row : mbrDrive.at("rows")) {
        if (row.at("rowType") == "gap") {
            statuses.push_back(row.at("gapStatus"));
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"partly occupied", "free"}));

    const std::string table = RunTable();
    EXPECT_NE(table.find("    3      Unused      21 MiB  139 MiB  (gap partly over partitions)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("  Free space where no partition lies (more than 2 MiB):\n"
                         "      Start    Size\n"
                         "     21 MiB   9 MiB\n"
                         "     60 MiB  40 MiB\n"
                         "    150 MiB  10 MiB\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("  Free space where no partition lies (across two cylinder boundaries or more):\n"),
              std::string::npos)
        << table;
    EXPECT_NE(err.str().find("partition 2 overlaps partition 1"), std::string::npos);
}

TEST_F(ListerTest, HelpExplainsEveryColumn) {
    EXPECT_EQ(lister::RunLister({"--help"}, disk, names, out, err), 0);
    for (const char* column : {"###", "Nr", "Kind", "Start, Size", "Type", "File system", "Label", "Ltr"}) {
        EXPECT_NE(out.str().find("\n  " + std::string(column) + " "), std::string::npos) << column;
    }
}

} // namespace

namespace {

// Lists whose gap rows come from every branch of the list builders: each gap row is placed on a
// stretch of exactly its size in MiB that lies between rows (or the disk's ends), never over a
// partition it is not inside of, and in the order of the rows.
TEST(RowPlaces, EveryGapRowLiesOnTheStretchItMeasures) {
    using fake::MbrPart;
    using fake::MiB;
    struct Case {
        const char* what;
        fake::Drive drive;
        std::size_t gaps; // gap rows the list has
        // Partitions in offset order and inside their containers: no gap crosses one. (A list out of
        // order may report a gap over a partition listed later, as the lists' rules say.)
        bool ordered = true;
    };
    auto mbr = [](std::vector<fake::Partition> entries, std::int64_t sizeMiB, DWORD tracks = 64) {
        fake::Drive d;
        d.style = PARTITION_STYLE_MBR;
        d.diskSize = MiB(sizeMiB);
        d.tracksPerCylinder = tracks;
        d.sectorsPerTrack = 32;
        d.entries = std::move(entries);
        while (d.entries.size() % 4 != 0) {
            d.entries.emplace_back();
        }
        return d;
    };
    auto gpt = [](std::vector<fake::Partition> entries, std::int64_t sizeMiB) {
        fake::Drive d;
        d.diskSize = MiB(sizeMiB);
        d.entries = std::move(entries);
        return d;
    };
    const fake::Partition none;
    std::vector<Case> cases = {
        {"worked MBR", fixtures::WorkedMbrDrive(), 4},
        {"no cylinders: no gaps", mbr({MbrPart(10, 10, 1, 7)}, 100, 0), 0},
        {"empty container, free space inside and around",
         mbr({MbrPart(10, 10, 1, 7), MbrPart(30, 40, 0, 5), none, none, none, none, none, none}, 100), 4},
        {"two containers list the same logical twice",
         mbr({MbrPart(10, 30, 0, 5), MbrPart(50, 30, 0, 15), none, none, MbrPart(15, 5, 2, 7), none, none,
              none},
             100),
         6, false},
        {"a logical partition before its container is raised to its start",
         mbr({MbrPart(20, 60, 0, 5), none, none, none, MbrPart(5, 10, 1, 7), none, none, none,
              MbrPart(50, 10, 2, 7)},
             100),
         4, false},
        {"primaries out of slot order, gap in front of the first",
         mbr({MbrPart(60, 10, 1, 7), MbrPart(5, 10, 2, 0x83), MbrPart(30, 10, 3, 0xA5)}, 100), 4},
        {"GPT without partitions", gpt({}, 64), 1},
        {"GPT listed out of offset order",
         gpt({fake::GptPart(50, 10, 1, PER::kBasicDataGuid), fake::GptPart(10, 10, 2, PER::kBasicDataGuid),
              fake::GptPart(30, 5, 3, PER::kBasicDataGuid)},
             100),
         2, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeDisk disk;
        disk.drives[0] = c.drive;
        lister::PhysicalDriveNames names(disk);
        std::ostringstream out, err;
        ASSERT_EQ(lister::RunLister({"--json"}, disk, names, out, err), 0);
        const nlohmann::json rows = nlohmann::json::parse(out.str()).at("drives").at(0).at("rows");
        std::size_t gaps = 0;
        std::vector<std::pair<std::int64_t, std::int64_t>> partitions;
        for (const nlohmann::json& row : rows) {
            if (row.at("rowType") == "partition") {
                partitions.emplace_back(row.at("start"), row.at("start").get<std::int64_t>() +
                                                             row.at("length").get<std::int64_t>());
            }
        }
        for (const nlohmann::json& row : rows) {
            if (row.at("rowType") != "gap") {
                continue;
            }
            ++gaps;
            const std::int64_t start = row.at("start");
            const std::int64_t length = row.at("length");
            SCOPED_TRACE("gap at " + std::to_string(start));
            EXPECT_GT(length, 0);
            EXPECT_EQ(length / MiB(1), row.at("windows").at("sizeMiB").get<std::int64_t>());
            EXPECT_GE(start, 0);
            EXPECT_LE(start + length, c.drive.diskSize);
            // A gap may lie inside a container (its free space), never across a partition's edge.
            for (const auto& [from, to] : c.ordered ? partitions : decltype(partitions){}) {
                const bool inside = start >= from && start + length <= to;
                const bool apart = start + length <= from || start >= to;
                EXPECT_TRUE(inside || apart) << "partition " << from << " to " << to;
            }
        }
        EXPECT_EQ(gaps, c.gaps);
    }
}

} // namespace
