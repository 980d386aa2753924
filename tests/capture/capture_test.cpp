#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "tools/list/CaptureOptions.h"
#include "tools/list/DriveNames.h"
#include "tools/list/Lister.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using platform::capture::Capture;
using platform::capture::FromJson;
using platform::capture::ToJson;

// A PC with the worked GPT disk (letter C on partition 4), a refusing drive 1, the worked MBR disk
// as drive 2 with two letters, and a root whose DOS device cannot be read.
class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        disk.drives[0] = fixtures::WorkedGptDrive();
        disk.drives[1].refuseOpen = true;
        disk.drives[2] = fixtures::WorkedMbrDrive();
        disk.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
        disk.Mount(2, 1, u'D', {u"", u"FAT32"});
        disk.Mount(2, 5, u'E', {u"Daten \u00e4\u00f6", u"NTFS"});
        disk.roots.push_back({u'F', u"", true});
    }

    std::string List(platform::DiskApi& api, lister::DriveNames& names, std::vector<std::string> args) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = lister::RunLister(args, api, names, out, err);
        return std::to_string(status) + "\n" + out.str() + err.str();
    }

    Capture Take() {
        return platform::capture::TakeCapture(
            disk, 32, [&](std::int32_t n) { return names.PathOf(n); },
            [&](std::int32_t n) { return lister::OpenFailureForCapture(names, n); });
    }

    fake::FakeDisk disk;
    lister::PhysicalDriveNames names{disk};
};

// What lists on the machine lists the same from its capture, table and JSON, through the JSON
// document; and a capture of the replay is the capture again.
TEST_F(CaptureTest, ReplayListsExactlyAsTheMachineDid) {
    const std::string document = ToJson(Take());
    EXPECT_TRUE(disk.openHandles.empty()) << "the capture closes what it opens";
    for (const fake::OpenRecord& open : disk.opens) {
        EXPECT_EQ(open.access, GENERIC_READ) << open.path;
    }
    const Capture read = *FromJson(document);
    EXPECT_EQ(ToJson(read), document);
    ASSERT_EQ(read.drives.size(), 3u);
    EXPECT_EQ(read.drives[1].openProblem, "access denied (listing drives needs administrator rights)");
    EXPECT_EQ(read.drives[2].links.at(5), u"\\Device\\HarddiskVolume3");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        fake::FakeDisk live; // a fresh copy: the machine as captured
        live.drives = disk.drives;
        live.links = disk.links;
        live.roots = disk.roots;
        live.volumes = disk.volumes;
        lister::PhysicalDriveNames liveNames{live};
        const std::string expected = List(live, liveNames, args);

        // --replay of the document, over a machine whose own drives it must not look at.
        fake::FakeDisk elsewhere;
        lister::PhysicalDriveNames elsewhereNames{elsewhere};
        const std::string path = ::testing::TempDir() + "capture-roundtrip.json";
        std::remove(path.c_str());
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(document.data(), 1, document.size(), f);
            std::fclose(f);
        }
        std::vector<std::string> replayArgs = args;
        replayArgs.insert(replayArgs.begin(), {"--replay", path});
        std::ostringstream rout;
        std::ostringstream rerr;
        const int rstatus = lister::RunLister(replayArgs, elsewhere, elsewhereNames, rout, rerr);
        EXPECT_EQ(std::to_string(rstatus) + "\n" + rout.str() + rerr.str(), expected);
        std::remove(path.c_str());
    }
    EXPECT_NE(document.find("\"format\": \"drumlin-capture\""), std::string::npos);
    // Written as ASCII, whatever a label holds: text outside it is escaped as JSON escapes it.
    EXPECT_NE(document.find("Daten \\u00e4\\u00f6"), std::string::npos) << document;
}

// A drive that never has a layout buffer large enough is asked up to the inventory's bound and no
// further, and its replay lists as the drive did.
TEST_F(CaptureTest, ALayoutNeverSatisfiedIsAskedUpToTheInventorysBound) {
    disk.drives[0].extraInsufficient = INT_MAX;
    const std::string live = List(disk, names, {"--json"});
    disk.layoutBufferSizes.clear();
    const Capture capture = Take();
    ASSERT_FALSE(disk.layoutBufferSizes.empty());
    const DWORD largest = *std::max_element(disk.layoutBufferSizes.begin(), disk.layoutBufferSizes.end());
    EXPECT_LE(largest, 1024u * 1024u);
    EXPECT_GT(largest + 4 * 144, 1024u * 1024u);
    EXPECT_EQ(capture.drives[0].layout.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    platform::capture::ReplayDisk replay(*FromJson(ToJson(capture)));
    lister::PhysicalDriveNames replayNames{replay};
    EXPECT_EQ(List(replay, replayNames, {"--json"}), live);
}

TEST_F(CaptureTest, ACaptureNeverReplacesAFile) {
    const std::string path = ::testing::TempDir() + "capture-exists.json";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(lister::RunLister({"--capture", path}, disk, names, out, err), 1);
    EXPECT_NE(err.str().find("exists already"), std::string::npos) << err.str();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char text[8] = {};
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 4u);
    std::fclose(f);
    std::remove(path.c_str());

    // Nor writes through a link in the file's place (where links can be made).
    const std::string target = ::testing::TempDir() + "capture-link-target";
    const std::string link = ::testing::TempDir() + "capture-link.json";
    std::remove(target.c_str());
    std::remove(link.c_str());
    std::error_code made;
    std::filesystem::create_symlink(target, link, made);
    if (!made) {
        std::ostringstream o;
        std::ostringstream e;
        EXPECT_EQ(lister::RunLister({"--capture", link}, disk, names, o, e), 1);
        EXPECT_FALSE(std::filesystem::exists(target)) << "written through the link";
        std::remove(link.c_str());
    }

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--capture"},
                                                {"--replay"},
                                                {"--replay", "a", "--replay", "b"},
                                                {"--capture", "a", "--replay", "b"}}) {
        std::ostringstream o;
        std::ostringstream e;
        EXPECT_EQ(lister::RunLister(bad, disk, names, o, e), 2) << bad.size();
    }
}

// A capture of version 1, which named its version "version", holds what version 2 holds: it is read
// as it was written and writes itself anew as version 2.
TEST_F(CaptureTest, AVersionOneCaptureIsReadAsItWasWritten) {
    const std::string current = ToJson(Take());
    ASSERT_NE(current.find("\"formatVersion\": 2"), std::string::npos) << current.substr(0, 200);
    std::string first = current;
    const std::string name = "\"formatVersion\": 2";
    first.replace(first.find(name), name.size(), "\"version\": 1");
    const base::Result<Capture> read = FromJson(first);
    ASSERT_TRUE(read) << read.Message();
    EXPECT_EQ(ToJson(*read), current);
}

// A capture document with one thing wrong: each is refused with a message that says what.
TEST_F(CaptureTest, BadCapturesAreRefusedWithTheirReason) {
    const std::string good = ToJson(Take());
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string layoutStart = "\"layout\": {\n    \"bytes\": \"";
    struct Case {
        std::string text;
        const char* message;
    } const cases[] = {
        {"", "not JSON"},
        {"{\"format\": ", "not JSON"},
        {"[1, 2]", "not a capture"},
        {with("drumlin-capture", "something-else"), "not a capture: the format"},
        {with("\"formatVersion\": 2", "\"formatVersion\": 3"), "capture version 3 is not supported"},
        {with("\"formatVersion\": 2", "\"formatVersion\": 1"), "capture version 1 is not supported"},
        // Version 1's own name for its version holds version 1 alone.
        {with("\"formatVersion\": 2", "\"version\": 2"), "capture version 2 is not supported"},
        {with("\"formatVersion\": 2", "\"formatVersion\": \"2\""), "\"formatVersion\" is not a whole number"},
        {with("\"diskCount\": 32", "\"diskCount\": 2"), "\"number\" is out of range"},
        {with("\"number\": 2", "\"number\": 0"), "drive numbers must ascend"},
        {with(layoutStart, layoutStart + "0"), "odd number of hexadecimal digits"},
        {with(layoutStart, layoutStart + "zz"), "not hexadecimal"},
        {with("\"letter\": \"C\"", "\"letter\": \"CD\""), "the letter must be one of A to Z"},
        {with("\"letter\": \"D\"", "\"letter\": \"C\""), "each once"},
        {with("\"path\": \"\\\\\\\\.\\\\PhysicalDrive0\"", "\"path\": 7"), "drives[0].path is not a text"},
        {with("\"links\": [", "\"links\": {"), "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto read = FromJson(c.text);
        ASSERT_FALSE(read) << "accepted";
        EXPECT_NE(read.Message().find(c.message), std::string::npos) << read.Message();
    }

    // A layout whose count claims one entry more than its bytes hold, and one cut short of its
    // header: each is refused, and so is a geometry answer shorter than its fixed part.
    const Capture capture = Take();
    for (int variant = 0; variant < 3; ++variant) {
        Capture bad = capture;
        std::vector<std::uint8_t>& layoutBytes = bad.drives[0].layout.bytes;
        if (variant == 0) {
            layoutBytes[offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionCount)] += 1;
        } else if (variant == 1) {
            layoutBytes.resize(40);
        } else {
            bad.drives[0].geometry.bytes.resize(31);
        }
        EXPECT_FALSE(FromJson(ToJson(bad))) << variant;
    }
}

// A number past what its field holds is refused with the field's name, never cut to fit: JSON's
// whole numbers go to 2^64 - 1 and beyond, a drive's offsets to 2^63 - 1. No byte of a drive lies
// at 2^63: a piece of sectors must end before it.
TEST_F(CaptureTest, NumbersPastTheirFieldAreRefusedByName) {
    const Capture capture = Take();
    const std::string good = ToJson(capture);
    const auto& [firstOffset, firstBytes] = *capture.drives[0].sectors.begin();
    ASSERT_EQ(firstOffset, 0);
    const std::int64_t pieceBytes = static_cast<std::int64_t>(firstBytes.size());
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string offsetRange =
        "drives[0].sectors[0]: \"offset\" is out of range (0 to 9223372036854775807)";
    const struct {
        std::string value;
        std::string refusal; // empty: read
    } offsets[] = {
        {std::to_string(INT64_MAX - pieceBytes), ""}, // its last byte at 2^63 - 2
        {std::to_string(INT64_MAX - pieceBytes + 1),
         "drives[0].sectors[0]: \"offset\" " + std::to_string(INT64_MAX - pieceBytes + 1) + " with " +
             std::to_string(pieceBytes) + " bytes ends past the largest offset"},
        {"9223372036854775807", "\"offset\" 9223372036854775807 with " + std::to_string(pieceBytes) +
                                    " bytes ends past the largest offset"},
        {"9223372036854775808", offsetRange},  // 2^63
        {"18446744073709551615", offsetRange}, // 2^64 - 1, once read as 2^63 - 1
        {"18446744073709551616", offsetRange}, // 2^64, which JSON readers give as a double
        {"1e30", offsetRange},
        {"-1", offsetRange},
        {"1.5", "drives[0].sectors[0]: \"offset\" is not a whole number"},
    };
    for (const auto& o : offsets) {
        SCOPED_TRACE(o.value);
        const std::string text = with("\"offset\": 0\n", "\"offset\": " + o.value + "\n");
        if (o.refusal.empty()) {
            const auto parsed = FromJson(text);
            ASSERT_TRUE(parsed) << parsed.Message();
            const Capture& read = *parsed;
            const auto& sectors = read.drives[0].sectors;
            EXPECT_EQ(sectors.count(INT64_MAX - pieceBytes), 1u);
            // The piece lies far past the drive: the drives list as they did, the refusing one
            // included, but for what the lister's own reading of drive 0's table now finds there:
            // sectors the capture no longer holds.
            platform::capture::ReplayDisk replay(read);
            lister::PhysicalDriveNames replayNames{replay};
            platform::capture::ReplayDisk original(capture);
            lister::PhysicalDriveNames originalNames{original};
            std::string listed;
            bool warned = false;
            std::istringstream lines(List(replay, replayNames, {}));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("drumlin-list: drive 0 (", 0) == 0) {
                    warned = true;
                } else {
                    listed += line + "\n";
                }
            }
            EXPECT_TRUE(warned) << listed;
            EXPECT_EQ(listed, List(original, originalNames, {}));
            continue;
        }
        const auto refused = FromJson(text);
        ASSERT_FALSE(refused) << "accepted";
        EXPECT_NE(refused.Message().find(o.refusal), std::string::npos) << refused.Message();
    }
    // Every other field as well: its range, and not a value wrapped or clamped into it.
    const struct {
        std::string from;
        std::string to;
        std::string refusal;
    } fields[] = {
        {"\"formatVersion\": 2", "\"formatVersion\": 18446744073709551615",
         "document: \"formatVersion\" is out of range (-9223372036854775808 to 9223372036854775807)"},
        {"\"diskCount\": 32", "\"diskCount\": 4294967328",
         "document: \"diskCount\" is out of range (0 to 1024)"},
        {"\"diskCount\": 32", "\"diskCount\": 18446744073709551616",
         "\"diskCount\" is out of range (0 to 1024)"},
        {"\"number\": 2", "\"number\": 4294967298", "drives[2]: \"number\" is out of range (0 to 31)"},
        {"\"openError\": 0", "\"openError\": 4294967296", "\"openError\" is out of range (0 to 4294967295)"},
        {"\"partition\": 1", "\"partition\": 4294967297", "\"partition\" is out of range"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.to);
        const auto refused = FromJson(with(f.from, f.to));
        ASSERT_FALSE(refused) << "accepted";
        EXPECT_NE(refused.Message().find(f.refusal), std::string::npos) << refused.Message();
    }
}

// A model whose pieces of sectors end past the largest offset (a capture refuses such pieces, a
// machine model built otherwise may hold one) is read without a sum that overflows: the sanitizer
// build stops at one.
TEST_F(CaptureTest, APieceEndingPastTheLargestOffsetIsReadWithoutOverflow) {
    Capture capture = Take();
    const std::vector<std::uint8_t> ones(4096, 0x11);
    capture.drives[0].sectors[INT64_MAX - 100] = ones;
    capture.drives[0].sectors[INT64_MAX] = ones;
    platform::capture::ReplayDisk replay(capture);
    HANDLE drive = replay.CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> sector(512, 0xEE);
    DWORD got = 0;
    LARGE_INTEGER at{};
    at.QuadPart = 1024 * 1024;
    ASSERT_TRUE(replay.SetFilePointerEx(drive, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(replay.ReadFile(drive, sector.data(), 512, &got));
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(sector, std::vector<std::uint8_t>(capture.drives[0].sectors.at(1024 * 1024).begin(),
                                                capture.drives[0].sectors.at(1024 * 1024).begin() + 512));
    replay.CloseHandle(drive);
}

} // namespace
