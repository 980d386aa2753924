#include "tools/list/DriveNames.h"
#include "tools/list/Lister.h"

#include "fixtures.h"

#include <gtest/gtest.h>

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
TEST_F(PhysicalNamesTest, OpenFailureTellsAbsentFromRefused) {
    disk.drives[3].refuseOpen = true;
    EXPECT_EQ(names.OpenFailure(1), std::nullopt);
    EXPECT_EQ(names.OpenFailure(31), std::nullopt);
    EXPECT_EQ(names.OpenFailure(32), std::nullopt);
    EXPECT_EQ(names.OpenFailure(0), std::optional<std::string>(""));
    EXPECT_EQ(names.OpenFailure(3),
              std::optional<std::string>("access denied (listing drives needs administrator rights)"));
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
    const std::string json = out.str();
    EXPECT_NE(json.find("\"diskNumber\": 0, \"path\": \"\\\\\\\\.\\\\PhysicalDrive0\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"diskNumber\": 2, \"path\": \"\\\\\\\\.\\\\PhysicalDrive2\""), std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"diskNumber\": 1,"), std::string::npos) << json;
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
