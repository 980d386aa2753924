// Where Windows RE lives, read from the machine's ReAgent.xml, as drumlin-check reports it and as
// the reset tool writes it before diskpart: on partition 5 (its offset, disk 0 by its GUID or by
// number), elsewhere, or not known (the file missing or malformed), and never a change to the
// decision.
#include "app/DrumlinApp.h"
#include "app/WindowsRe.h"
#include "fake_diskpart.h"
#include "fixtures.h"
#include "ntfs_fixture.h"
#include "per/DriveManager.h"
#include "platform/fake/FakeDisk.h"
#include "platform/fake/FakeTool.h"
#include "platform/text.h"
#include "tools/check/Checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <sstream>

namespace {

using fake::MiB;
constexpr std::int64_t kPartition5 = 101389;
// Disk 0's GUID in the fake PC, as Windows writes it in ReAgent.xml.
constexpr GUID kDiskGuid = {0x3b2f5d7e, 0x1a4c, 0x4e8b, {0x9f, 0x6d, 0x2c, 0x7a, 0x8e, 0x1b, 0x0d, 0x45}};
constexpr char kDiskGuidText[] = "{3B2F5D7E-1A4C-4E8B-9F6D-2C7A8E1B0D45}";

fake::Drive Pc() {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(kPartition5), fixtures::NtfsVolume(MiB(500000), 20000, 0));
    d.diskId = kDiskGuid;
    return d;
}

std::string ReAgent(const std::string& location) {
    return "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<WindowsRE version=\"2.0\">\r\n  " +
           location + "\r\n  <InstallState state=\"1\"/>\r\n</WindowsRE>\r\n";
}

struct Case {
    const char* what;
    std::optional<std::string> file; // none: missing
    const char* location;
    const char* line; // the tool's line, up to its first varying part
};

std::vector<Case> Cases() {
    const std::string offset = std::to_string(MiB(kPartition5));
    return {
        {"on partition 5, disk 0 by its GUID",
         ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset + "\" guid=\"" +
                 kDiskGuidText + "\"/>"),
         "partition5",
         "Windows RE is on partition 5 (ReAgent.xml: \\Recovery\\WindowsRE at byte 106314072064 of disk 0)."},
        {"on partition 5, disk 0 by number",
         ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset +
                 "\" guid=\"{00000000-0000-0000-0000-000000000000}\"/>"),
         "partition5", "Windows RE is on partition 5 (ReAgent.xml:"},
        {"on partition 1",
         ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"1048576\" guid=\"" +
                 std::string(kDiskGuidText) + "\"/>"),
         "elsewhere",
         "Windows RE is not on partition 5: ReAgent.xml places it \\Recovery\\WindowsRE at byte 1048576 of "
         "disk 0, "
         "where partition 5 starts at byte 106314072064."},
        {"on another disk",
         ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset +
                 "\" guid=\"{11111111-2222-3333-4444-555555555555}\"/>"),
         "elsewhere",
         "Windows RE is not on partition 5: ReAgent.xml places it at byte 106314072064 of disk "
         "{11111111-2222-3333-4444-555555555555}, not disk 0 ({3B2F5D7E-1A4C-4E8B-9F6D-2C7A8E1B0D45})."},
        {"missing", std::nullopt, "unknown", "Where Windows RE lives is not known: ReAgent.xml is missing."},
        {"malformed", std::string("<WindowsRE><WinreLocation path='x'"), "unknown",
         "Where Windows RE lives is not known: ReAgent.xml is not read: a malformed tag"},
        {"not in place", ReAgent("<WinreLocation path=\"\" id=\"0\" offset=\"0\"/>"), "unknown",
         "Where Windows RE lives is not known: Windows RE is not in place (ReAgent.xml's WinreLocation has "
         "no path)."},
    };
}

// drumlin-check: a document field of its own and a line of the report; the decision stays "reset".
TEST(CheckWinre, TheCheckReportsWhereWindowsRELives) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        fake::FakeDisk machine;
        machine.drives[0] = Pc();
        checker::Machine m{"pc"};
        m.readReAgent = [&c]() -> base::Result<std::string> {
            if (!c.file) {
                return base::Fail("is missing");
            }
            return *c.file;
        };
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(checker::RunCheck({"--json"}, machine, m, out, err), 0) << err.str();
        const nlohmann::json doc = nlohmann::json::parse(out.str());
        EXPECT_EQ(doc["verdict"]["decision"], "reset");
        const nlohmann::json& winre = doc["windowsRe"];
        ASSERT_TRUE(winre.is_object()) << doc.dump(2);
        EXPECT_EQ(winre["location"], c.location);
        if (std::string(c.location) != "unknown") {
            EXPECT_EQ(winre["path"], "\\Recovery\\WindowsRE");
            EXPECT_TRUE(winre["offset"].is_number_unsigned());
        }
        std::ostringstream text;
        checker::RunCheck({}, machine, m, text, err);
        EXPECT_NE(text.str().find(c.line), std::string::npos) << text.str();
    }
    // No reader of the machine's files: not known.
    fake::FakeDisk machine;
    machine.drives[0] = Pc();
    std::ostringstream out;
    std::ostringstream err;
    checker::RunCheck({"--json"}, machine, checker::Machine{"pc"}, out, err);
    EXPECT_EQ(nlohmann::json::parse(out.str())["windowsRe"]["location"], "unknown");
}

// A PC the check declines before it reads partition 5's table (here one already reset: partition 5
// has 36560 MiB) still has disk 0's GUID as the inventory lists it: where Windows RE lives is known.
TEST(CheckWinre, ADeclinedPcStillSaysWhereWindowsRELives) {
    fake::FakeDisk machine;
    machine.drives[0] = fixtures::ResetPc(36560);
    machine.drives[0].diskId = kDiskGuid;
    checker::Machine m{"pc"};
    const std::string offset = std::to_string(MiB(kPartition5));
    for (const auto& [guid, location] : {std::pair<std::string, std::string>{kDiskGuidText, "partition5"},
                                         {"{11111111-2222-3333-4444-555555555555}", "elsewhere"}}) {
        SCOPED_TRACE(guid);
        m.readReAgent = [&]() -> base::Result<std::string> {
            return ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" + offset +
                           "\" guid=\"" + guid + "\"/>");
        };
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(checker::RunCheck({"--json"}, machine, m, out, err), 1) << err.str();
        const nlohmann::json doc = nlohmann::json::parse(out.str());
        EXPECT_EQ(doc["verdict"]["decision"], "decline");
        EXPECT_EQ(doc["windowsRe"]["location"], location) << doc["windowsRe"].dump();
    }
}

// An MBR disk is named by its signature (id): disk 0's as the inventory lists it, signed and in
// decimal; a GPT disk 0 has none, and a disk 0 whose identifier is not known is not guessed at.
TEST(CheckWinre, AnMbrDiskIsKnownByItsSignature) {
    const std::string file =
        ReAgent("<WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"4294954951\" offset=\"1048576\" "
                "guid=\"{00000000-0000-0000-0000-000000000000}\"/>");
    struct {
        const char16_t* disk0Id;
        app::WinreWhere where;
    } const cases[] = {
        {u"-12345", app::WinreWhere::kPartition5}, // 4294954951 is -12345 as a signed 32-bit signature
        {u"12345", app::WinreWhere::kElsewhere},   // another MBR disk
        {u"{3B2F5D7E-1A4C-4E8B-9F6D-2C7A8E1B0D45}", app::WinreWhere::kElsewhere}, // disk 0 is GPT
        {u"", app::WinreWhere::kUnknown},                                         // not known
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.disk0Id));
        const app::WinreFinding f = app::LocateWinre(file, app::DiskSnapshot{}, 1048576, c.disk0Id);
        EXPECT_EQ(f.where, c.where) << f.text;
    }
}

// The tool, answered Yes: one line before diskpart, through its own file calls, in the Windows
// directory; the run goes on whatever the line says.
TEST(CheckWinre, TheToolWritesWhereWindowsRELivesBeforeDiskpart) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        fake::FakeDisk machine;
        fake::FakeTool tool;
        platform::ScopedDiskApi useDisk(machine);
        platform::ScopedToolApi useTool(tool);
        machine.drives[0] = Pc();
        if (c.file) {
            tool.files[u"C:\\Windows\\System32\\Recovery\\ReAgent.xml"] = fake::File{*c.file};
        }
        tool.messageBoxAnswer = IDYES;
        tool.program = fixtures::FakeDiskpart{&machine};
        theApp.InitInstance();
        PER::DriveManager::Release();
        ASSERT_FALSE(tool.runs.empty()) << "diskpart did not run";
        std::vector<std::string> lines;
        for (const std::u16string& line : tool.debugLines) {
            lines.push_back(platform::ToUtf8(line));
        }
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(c.line, 0) == 0; });
        ASSERT_NE(found, lines.end()) << c.line << "\n" << testing::PrintToString(lines);
        const auto recorded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("Reset recorded in ", 0) == 0;
        });
        ASSERT_NE(recorded, lines.end());
        EXPECT_GT(found, recorded) << "after the record, just before diskpart";
    }
}

} // namespace
