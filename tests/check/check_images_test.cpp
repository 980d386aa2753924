// drumlin-check on sparse images of the PC the reset tool is made for, against what our diskpart then
// does and what the tool decides: the layout it predicts is the one diskpart makes on a copy of the
// image (sgdisk -i), with and without free space after partition 5; a volume too full for the
// shrink is declined by both, the tool before its question; data that lies beyond the new end but
// fits is named as data the shrink must move.
#include "app/DiskpartScript.h"
#include "reset_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace reset_images;
using images::kMiB;
using images::kSector;

class CheckOnImages : public ResetSafetyOnImages {
  protected:
    nlohmann::json Check(const std::string& image, int& status) {
        const diskpart::ProcessResult run =
            diskpart::RunProgram(Program("drumlin-check"), {"--json"},
                                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image}, "");
        status = run.exited ? run.exitCode : -1;
        const std::size_t start = run.output.find('{');
        EXPECT_NE(start, std::string::npos) << run.output;
        return nlohmann::json::parse(run.output.substr(start == std::string::npos ? 0 : start), nullptr,
                                     false);
    }

    // The reset script run by our diskpart on image, as the tool would have it run.
    diskpart::ProcessResult Diskpart(const std::string& image) {
        const std::string script = Path("VkScript.txt");
        std::ofstream(script, std::ios::binary) << app::kResetScript;
        return diskpart::RunProgram(Program("diskpart"), {"/s", script},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image,
                                     "DRUMLIN_RUNDIR=" + Path("run")},
                                    "");
    }

    const nlohmann::json* Step(const nlohmann::json& doc, const std::string& name) {
        for (const nlohmann::json& check : doc["checks"]) {
            if (check["name"] == name) {
                return &check;
            }
        }
        ADD_FAILURE() << "no step " << name;
        return nullptr;
    }
};

TEST_F(CheckOnImages, ThePredictedLayoutIsWhatDiskpartMakes) {
    for (const std::uint64_t fifthMiB : {std::uint64_t(0), std::uint64_t(850000)}) {
        SCOPED_TRACE(fifthMiB ? "free space after partition 5" : "partition 5 to the end of the disk");
        unlink(image_.c_str());
        entries_.clear();
        data_.clear();
        ASSERT_NO_FATAL_FAILURE(MakePc("ntfs", fifthMiB));
        int status = -1;
        const nlohmann::json doc = Check(image_, status);
        ASSERT_FALSE(doc.is_discarded());
        EXPECT_EQ(status, 0) << doc.dump(2);
        EXPECT_EQ(doc["verdict"]["decision"], "reset");
        const nlohmann::json& layout = doc["predictedLayout"];
        ASSERT_TRUE(layout.is_object()) << doc.dump(2);
        // A fresh mkntfs volume keeps metadata in its middle: the shrink must move it, and can.
        const nlohmann::json* room = Step(doc, "its data fits what it keeps after the shrink");
        ASSERT_NE(room, nullptr);
        EXPECT_EQ((*room)["facts"]["dataToMove"], true);

        const std::string copy = Path("after.img");
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, copy}).exitCode, 0);
        const diskpart::ProcessResult run = Diskpart(copy);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const images::GptEntry fifth = images::SgdiskInfo(copy, 5);
        const images::GptEntry sixth = images::SgdiskInfo(copy, 6);
        EXPECT_EQ(layout["partition5"]["number"], 5);
        EXPECT_EQ(layout["partition5"]["start"], fifth.first * kSector);
        EXPECT_EQ(layout["partition5"]["length"], fifth.sectors * kSector);
        ASSERT_TRUE(sixth.exists);
        EXPECT_EQ(layout["newPartition"]["number"], 6);
        EXPECT_EQ(layout["newPartition"]["start"], sixth.first * kSector);
        EXPECT_EQ(layout["newPartition"]["length"], sixth.sectors * kSector);
        EXPECT_EQ(layout["newPartition"]["type"], "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
        EXPECT_EQ(sixth.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        const auto volume = images::BlkidRange(copy, sixth.first * kSector, sixth.sectors * kSector);
        EXPECT_EQ(volume.count("TYPE") ? volume.at("TYPE") : "", "ntfs");
        EXPECT_EQ(volume.count("LABEL") ? volume.at("LABEL") : "", layout["newPartition"]["label"]);
        EXPECT_EQ(doc["bytesFreed"], (fifth_.sectors - fifth.sectors) * kSector);
        unlink(copy.c_str());
    }
}

// Partition 5's volume holds more than it keeps after the shrink: the tool declines before its
// question with the figures, and drumlin-check says the same; the image is untouched.
TEST_F(CheckOnImages, AVolumeTooFullForTheShrinkIsDeclinedBeforeTheQuestion) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const diskpart::ProcessResult attach =
        images::Run("losetup", {"-f", "--show", "--offset", std::to_string(fifth_.first * kSector),
                                "--sizelimit", std::to_string(fifth_.sectors * kSector), image_});
    ASSERT_EQ(attach.exitCode, 0) << attach.output;
    const std::string loop = attach.output.substr(0, attach.output.find('\n'));
    // A file of 400 GiB (partition 5 keeps some 380 GiB) that holds its clusters without data written: ntfscp
    // makes it, ntfsfallocate gives it the clusters.
    std::ofstream(Path("empty")).close();
    images::Run("ntfscp", {loop, Path("empty"), "filler"});
    const diskpart::ProcessResult filled = images::Run("ntfsfallocate", {"-l", "400G", loop, "/filler"});
    images::Run("losetup", {"-d", loop});
    ASSERT_EQ(filled.exitCode, 0) << filled.output;
    const std::string before = images::DataOf(image_);

    int status = -1;
    const nlohmann::json doc = Check(image_, status);
    EXPECT_EQ(status, 1) << doc.dump(2);
    EXPECT_EQ(doc["verdict"]["decision"], "decline");
    EXPECT_FALSE(doc["verdict"]["wouldAsk"].get<bool>());
    const std::string reason = doc["verdict"]["reason"];
    EXPECT_EQ(reason.rfind("Not changed: partition 5 holds ", 0), 0u) << reason;
    EXPECT_NE(reason.find(" MiB of data, more than the "), std::string::npos) << reason;
    EXPECT_NE(reason.find(" MiB it keeps after giving 465920 MiB."), std::string::npos) << reason;
    const nlohmann::json* room = Step(doc, "its data fits what it keeps after the shrink");
    ASSERT_NE(room, nullptr);
    EXPECT_FALSE((*room)["passed"].get<bool>());
    EXPECT_GE((*room)["facts"]["bytesInUse"].get<std::uint64_t>(), 400ull << 30);

    const diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find(reason + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("try show"), std::string::npos) << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before);
    EXPECT_TRUE(Backups().empty());
}

} // namespace
