// Where Windows RE lives, on the PC image with the Linux backend: ReAgent.xml under DRUMLIN_WINDIR
// (System32/Recovery, read by the trusted-directory rules) places it on partition 5, by its offset
// and disk 0's GUID as sgdisk gives it; the tool writes so in its log before diskpart, and
// drumlin-check reports it.
#include "reset_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace reset_images;
using images::kSector;

class WinreOnImages : public ResetSafetyOnImages {};

TEST_F(WinreOnImages, ReAgentXmlPlacesWindowsREOnPartition5) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const diskpart::ProcessResult printed = images::Run("sgdisk", {"-p", image_});
    const std::string label = "Disk identifier (GUID): ";
    const std::size_t at = printed.output.find(label);
    ASSERT_NE(at, std::string::npos) << printed.output;
    const std::string guid = printed.output.substr(at + label.size(), 36);
    const std::uint64_t offset = fifth_.first * kSector;
    for (const char* dir : {"windows/System32", "windows/System32/Recovery"}) {
        ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
    }
    std::ofstream(Path("windows/System32/Recovery/ReAgent.xml"), std::ios::binary)
        << "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<WindowsRE version=\"2.0\">\r\n"
        << "  <WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"" << offset << "\" guid=\"{"
        << guid << "}\"/>\r\n  <InstallState state=\"1\"/>\r\n</WindowsRE>\r\n";
    const std::string line = "Windows RE is on partition 5 (ReAgent.xml: \\Recovery\\WindowsRE at byte " +
                             std::to_string(offset) + " of disk 0).";

    const diskpart::ProcessResult check =
        diskpart::RunProgram(Program("drumlin-check"), {"--json"},
                             {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_,
                              "DRUMLIN_WINDIR=" + Path("windows")},
                             "");
    const nlohmann::json doc =
        nlohmann::json::parse(check.output.substr(check.output.find('{')), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << check.output;
    EXPECT_EQ(doc["windowsRe"]["location"], "partition5") << doc["windowsRe"].dump();

    const diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    const std::size_t said = run.output.find(line + "\n");
    EXPECT_NE(said, std::string::npos) << run.output;
    std::ifstream logFile(Path("windows/Logs/VkDrumlin.log"));
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    const std::size_t logged = log.find(line);
    ASSERT_NE(logged, std::string::npos) << log;
    // After the record, before diskpart ran: the lines up to diskpart are appended before it starts,
    // and the run's "after reset" comes after them.
    const std::size_t recorded = log.find("Reset recorded in ");
    const std::size_t after = log.find("after reset");
    ASSERT_NE(recorded, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(recorded, logged);
    EXPECT_LT(logged, after);
    // The reset went ahead: partition 6 is there.
    EXPECT_TRUE(images::SgdiskInfo(image_, 6).exists);
}

} // namespace
