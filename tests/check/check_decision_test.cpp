// drumlin-check and the reset tool make one decision: on the fake machine, every reason the tool
// declines and a PC it acts on, each run through the tool (answered Yes) and through drumlin-check
// --json. Both must write the same lines up to the question, ask or not alike, and the check's
// verdict must be what the tool then did.
#include "app/DrumlinApp.h"
#include "fake_pc.h"
#include "fixtures.h"
#include "format/Gpt.h"
#include "ntfs_fixture.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeTool.h"
#include "platform/format_guid.h"
#include "platform/text.h"
#include "tools/check/Checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fake::MiB;

constexpr std::int64_t kPartition5 = 101389;

// The PC the tool is made for, with a volume on partition 5 whose bitmap holds `used` clusters.
fake::Drive Pc(std::uint64_t used = 20000, std::uint64_t highest = 0) {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(kPartition5), fixtures::NtfsVolume(MiB(500000), used, highest));
    return d;
}

struct Case {
    const char* what;
    std::function<void(fake::FakeDisk&)> machine;
    const char* decision; // what drumlin-check says
    const char* last;     // the tool's last line before the question, or its declining line
};

struct ToolRun {
    std::vector<std::string> lines; // up to the question, or all when it was not asked
    bool asked = false;
    bool ranDiskpart = false;
};

ToolRun RunTool(const std::function<void(fake::FakeDisk&)>& set) {
    fixtures::FakePc pc(fixtures::kNoDrives);
    set(pc.machine);
    pc.Answer(IDYES);
    pc.DiskpartDoes();
    pc.Run();
    const fake::FakeTool& tool = pc.tool;
    ToolRun run;
    run.asked = !tool.messageBoxes.empty();
    run.ranDiskpart = !tool.runs.empty();
    for (const std::u16string& line : tool.debugLines) {
        if (line == u"try show") {
            break;
        }
        run.lines.push_back(platform::ToUtf8(line));
    }
    return run;
}

nlohmann::json RunCheck(const std::function<void(fake::FakeDisk&)>& set, int& status, std::string& err) {
    fake::FakeDisk machine;
    set(machine);
    std::ostringstream out;
    std::ostringstream errors;
    status = checker::RunCheck({"--json"}, machine, checker::Machine{"pc"}, out, errors);
    err = errors.str();
    return nlohmann::json::parse(out.str());
}

TEST(CheckDecision, TheToolAndDrumlinCheckDecideAlike) {
    const std::int64_t backupHeader = Pc().diskSize - 512;
    const Case cases[] = {
        {"the PC the tool is made for", [](fake::FakeDisk& m) { m.drives[0] = Pc(); }, "reset",
         "Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB."},
        {"no drive", [](fake::FakeDisk&) {}, "error", "No physical drive is listed, nothing to check."},
        {"four rows",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries.resize(4);
             m.drives[0].diskSize = MiB(kPartition5);
         },
         "decline", "Disk 0 has less than 5 partition, need to modify."},
        {"a gap in fifth place", [](fake::FakeDisk& m) { m.drives[0] = fixtures::WorkedGptDrive(); },
         "decline", "Partition 5 is not hidden or size correct."},
        {"a recovery partition under 50 GB",
         [](fake::FakeDisk& m) { m.drives[0] = fixtures::ResetPc(51199); }, "decline",
         "Partition 5 is not hidden or size correct."},
        {"partition 5 of another type",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries[4].gptType = PER::kBasicDataGuid;
         },
         "decline", "Partition 5 is not hidden or size correct."},
        {"the fifth row is partition 4",
         [](fake::FakeDisk& m) {
             fake::Drive d = Pc();
             d.entries.erase(d.entries.begin());
             for (std::size_t i = 0; i < d.entries.size(); ++i) {
                 d.entries[i].number = static_cast<std::uint32_t>(i + 1);
             }
             d.entries[3].start += MiB(10); // a gap row in front of it
             d.entries[3].length -= MiB(10);
             d.bytes.clear();
             d.bytes[d.entries[3].start] = fixtures::NtfsBootSector(d.entries[3].length);
             m.drives[0] = d;
         },
         "decline",
         "Not changed: the examined row is partition 4 of disk 0, the script would change partition 5 of "
         "disk 0."},
        {"the first drive is disk 1", [](fake::FakeDisk& m) { m.drives[1] = Pc(); }, "decline",
         "Not changed: the examined row is partition 5 of disk 1, the script would change partition 5 of "
         "disk 0."},
        {"no larger than the shrink", [](fake::FakeDisk& m) { m.drives[0] = fixtures::ResetPc(465920); },
         "decline", "Not changed: partition 5 has 465920 MB, it cannot give 465920 MB."},
        {"BitLocker",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].bytes[MiB(kPartition5)].replace(3, 8, "-FVE-FS-");
         },
         "decline", "Not changed: partition 5 holds a BitLocker volume, the reset needs an NTFS volume."},
        {"no file system",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].bytes[MiB(kPartition5)] = std::string(512, '\0');
         },
         "decline", "Not changed: partition 5 holds no file system, the reset needs an NTFS volume."},
        {"a volume too full for the shrink", [](fake::FakeDisk& m) { m.drives[0] = Pc(9000000); }, "decline",
         "Not changed: partition 5 holds 35156 MiB of data, more than the 34079 MiB it keeps after giving "
         "465920 MiB."},
        {"the drive's own table disagrees with the system's list",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             // The drive's sectors hold partition 5 without its "required" attribute; the list the
             // system answers with still has it.
             fake::Drive drive = m.drives[0];
             drive.entries[4].attributes = 0x8000000000000000ull;
             format::gpt::Table table;
             table.sectorSize = 512;
             table.diskSectors = static_cast<std::uint64_t>(drive.diskSize) / 512;
             table.diskId = platform::FormatGuid(drive.diskId);
             for (const fake::Partition& p : drive.entries) {
                 format::gpt::Entry e;
                 e.type = platform::FormatGuid(p.gptType);
                 e.id = platform::FormatGuid(p.gptId);
                 e.firstLba = static_cast<std::uint64_t>(p.start) / 512;
                 e.lastLba = static_cast<std::uint64_t>(p.start + p.length) / 512 - 1;
                 e.attributes = p.attributes;
                 table.entries.push_back(e);
             }
             m.drives[0].tableBytes = false;
             for (const format::gpt::Piece& piece : format::gpt::Build(table)) {
                 m.drives[0].bytes[static_cast<std::int64_t>(piece.offset)] =
                     std::string(piece.bytes.begin(), piece.bytes.end());
             }
         },
         "decline",
         "Not changed: disk 0's table on the drive does not hold partition 5 as the system lists it."},
        {"a table whose backup does not verify",
         [=](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].bytes[backupHeader + 40] = "\x23";
         },
         "decline", "Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun tool = RunTool(c.machine);
        int status = -1;
        std::string err;
        const nlohmann::json doc = RunCheck(c.machine, status, err);
        ASSERT_FALSE(tool.lines.empty());
        EXPECT_EQ(tool.lines.back(), c.last);
        EXPECT_EQ(doc["toolLines"].get<std::vector<std::string>>(), tool.lines);
        EXPECT_EQ(doc["verdict"]["decision"], c.decision);
        EXPECT_EQ(doc["verdict"]["wouldAsk"].get<bool>(), tool.asked);
        EXPECT_EQ(std::string(c.decision) == "reset", tool.ranDiskpart);
        EXPECT_EQ(status, std::string(c.decision) == "reset"     ? checker::kWouldReset
                          : std::string(c.decision) == "decline" ? checker::kWouldDecline
                                                                 : checker::kError);
        if (std::string(c.decision) == "decline" && !tool.asked) {
            EXPECT_EQ(doc["verdict"]["reason"], c.last);
        }
        EXPECT_EQ(!err.empty(), status == checker::kError) << err;
        // Every step passed for a PC the tool acts on; otherwise one that says why did not.
        bool failed = false;
        for (const nlohmann::json& check : doc["checks"]) {
            failed = failed || !check["passed"].get<bool>();
        }
        EXPECT_EQ(failed, std::string(c.decision) != "reset") << doc["checks"].dump();
    }
}

// A machine name that is not UTF-8 (as a host name or a capture's name may be) still gives one JSON
// document, its bytes replaced, never an ended program.
TEST(CheckDecision, TextThatIsNotUtf8StillMakesADocument) {
    fake::FakeDisk machine;
    machine.drives[0] = Pc();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(checker::RunCheck({"--json"}, machine, checker::Machine{"M\xfcller-PC"}, out, err),
              checker::kWouldReset);
    const nlohmann::json doc = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out.str();
    EXPECT_EQ(doc["machine"]["hostname"], "M\xEF\xBF\xBDller-PC");
}

// On the PC it acts on, the check reports the room for the shrink, and data beyond the new end
// that would still fit is named as data the shrink must move.
TEST(CheckDecision, RoomForTheShrinkIsReported) {
    struct Room {
        const char* what;
        std::uint64_t used;
        std::uint64_t highest;
        bool move;
    };
    const Room rooms[] = {
        {"everything near the start", 20000, 0, false},
        {"a cluster near the end", 20000, 100000000, true},
    };
    for (const Room& r : rooms) {
        SCOPED_TRACE(r.what);
        int status = -1;
        std::string err;
        const nlohmann::json doc =
            RunCheck([&](fake::FakeDisk& m) { m.drives[0] = Pc(r.used, r.highest); }, status, err);
        EXPECT_EQ(status, checker::kWouldReset) << err;
        const nlohmann::json* room = nullptr;
        for (const nlohmann::json& check : doc["checks"]) {
            if (check["name"] == "its data fits what it keeps after the shrink") {
                room = &check;
            }
        }
        ASSERT_NE(room, nullptr);
        EXPECT_TRUE((*room)["passed"].get<bool>());
        const nlohmann::json& facts = (*room)["facts"];
        EXPECT_EQ(facts["clusterBytes"], 4096);
        EXPECT_EQ(facts["clustersInUse"], r.highest ? r.used + 1 : r.used);
        EXPECT_EQ(facts["highestClusterInUse"], r.highest ? r.highest : r.used - 1);
        EXPECT_EQ(facts["dataToMove"], r.move);
        EXPECT_EQ(doc["bytesFreed"], std::uint64_t(465920) * 1048576);
        EXPECT_GT(doc["bytesRead"].get<std::uint64_t>(), 0u);
    }
}

} // namespace
