// The listing is collected once into a plain model, and the table and the JSON document are laid
// out from it alone: laid out after the machine it came from is gone, they read exactly as a run of
// the lister on that machine does, and the model says once what both show.
#include "tools/list/DriveNames.h"
#include "tools/list/JsonListing.h"
#include "tools/list/Lister.h"
#include "tools/list/Listing.h"
#include "tools/list/TextListing.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>

namespace {

// The worked GPT and MBR PCs, a drive that refuses to open, and a volume on Windows' partition.
void Machine(fake::FakeDisk& disk) {
    disk.drives[0] = fixtures::WorkedGptDrive();
    disk.drives[0].entries[4].attributes = 0x8000000000000001ull | (1ull << 48);
    disk.drives[2] = fixtures::WorkedMbrDrive();
    disk.drives[3].refuseOpen = true;
    disk.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
}

struct Written {
    int status = -1;
    std::string out;
    std::string err;
};

Written RunLister(const std::vector<std::string>& args) {
    fake::FakeDisk disk;
    Machine(disk);
    lister::PhysicalDriveNames names{disk};
    std::ostringstream out;
    std::ostringstream err;
    Written w;
    w.status = lister::RunLister(args, disk, names, out, err);
    w.out = out.str();
    w.err = err.str();
    return w;
}

TEST(Listing, TheTableAndTheDocumentAreLaidOutFromTheModelAlone) {
    lister::Listing listing;
    {
        auto disk = std::make_unique<fake::FakeDisk>();
        Machine(*disk);
        lister::PhysicalDriveNames names{*disk};
        listing = lister::CollectListing(*disk, names);
        EXPECT_TRUE(disk->openHandles.empty()) << "the inventory is released with the collection";
    } // the machine is gone: nothing below may reach it
    ASSERT_EQ(listing.drives.size(), 2u);
    ASSERT_EQ(listing.missing.size(), 1u);
    EXPECT_EQ(listing.missing[0].number, 3);
    EXPECT_EQ(listing.missing[0].reason, "access denied (listing drives needs administrator rights)");

    std::ostringstream table;
    lister::WriteTable(listing, table);
    EXPECT_EQ(table.str(), RunLister({}).out);
    std::ostringstream document;
    lister::WriteJson(listing, document);
    EXPECT_EQ(document.str(), RunLister({"--json"}).out);
}

// What both layouts show of a row is the model's: the document's fields are the model's, and the
// table's Type, Kind, Ltr and File system cells of each partition row are those same facts.
TEST(Listing, EveryFactIsTheModelsInBothLayouts) {
    fake::FakeDisk disk;
    Machine(disk);
    lister::PhysicalDriveNames names{disk};
    const lister::Listing listing = lister::CollectListing(disk, names);
    std::ostringstream text;
    lister::WriteTable(listing, text);
    std::ostringstream json;
    lister::WriteJson(listing, json);
    const nlohmann::json document = nlohmann::json::parse(json.str());
    ASSERT_EQ(document.at("drives").size(), listing.drives.size());
    for (std::size_t d = 0; d < listing.drives.size(); ++d) {
        const lister::ListedDrive& drive = listing.drives[d];
        const nlohmann::json& j = document.at("drives").at(d);
        EXPECT_EQ(j.at("identifier"), drive.identifier);
        EXPECT_EQ(j.at("sizeBytes"), drive.sizeBytes);
        EXPECT_EQ(j.at("warnings"), drive.warnings);
        EXPECT_NE(text.str().find("Disk " + std::to_string(drive.number) + ": " + drive.path + "\n  " +
                                  drive.styleName),
                  std::string::npos);
        ASSERT_EQ(j.at("rows").size(), drive.rows.size());
        for (std::size_t r = 0; r < drive.rows.size(); ++r) {
            const lister::ListedRow& row = drive.rows[r];
            const nlohmann::json& jr = j.at("rows").at(r);
            SCOPED_TRACE("drive " + std::to_string(drive.number) + ", row " + std::to_string(r));
            EXPECT_EQ(jr.at("rowType"), lister::RowTypeName(row.type));
            EXPECT_EQ(jr.value("partitionTypeName", ""), row.partitionTypeName);
            EXPECT_EQ(jr.at("windows").at("kind"), row.kindName);
            EXPECT_EQ(jr.at("windows").value("driveLetter", ""), row.letter);
            EXPECT_EQ(jr.value("fileSystem", ""), row.fileSystem);
            EXPECT_EQ(jr.value("attributeNames", std::vector<std::string>{}), row.attributeNames);
            if (row.type == lister::RowType::kPartition) {
                EXPECT_FALSE(row.partitionTypeName.empty());
                EXPECT_NE(text.str().find("  " + row.kindName + " "), std::string::npos);
                EXPECT_NE(text.str().find("  " + row.partitionTypeName), std::string::npos);
            }
        }
    }
    // The one GPT row with a file system and a letter shows both in the table.
    EXPECT_NE(text.str().find("  NTFS         Windows  C\n"), std::string::npos) << text.str();
}

} // namespace
