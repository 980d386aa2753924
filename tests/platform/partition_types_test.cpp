#include "platform/partition_types.h"

#include "per/GptTypes.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>

#ifndef _WIN32
#include "tools/diskpart/Process.h"
#endif

namespace {

using platform::FindGptType;
using platform::FindMbrType;
using platform::PartitionType;
using platform::PartitionTypes;
using platform::TypeKind;

TEST(PartitionTypes, EveryEntryHasOneKeyAndAName) {
    std::set<std::string> gpt;
    std::set<int> mbr;
    for (const PartitionType& t : PartitionTypes()) {
        EXPECT_NE(std::string(t.name), "");
        if (t.gpt) {
            const std::string key = platform::ToUtf8(platform::GuidToBracedText(t.guid));
            EXPECT_TRUE(gpt.insert(key).second) << key << " twice";
            EXPECT_EQ(t.mbr, 0) << t.name;
            EXPECT_EQ(FindGptType(t.guid), &t) << t.name;
        } else {
            EXPECT_NE(t.mbr, 0) << t.name << ": 0 is an empty slot, not a type";
            EXPECT_TRUE(mbr.insert(t.mbr).second) << int(t.mbr) << " twice";
            EXPECT_EQ(FindMbrType(t.mbr), &t) << t.name;
        }
        // Only types Windows mounts get letters, and those are never refused a shrink.
        if (t.windowsLetter) {
            EXPECT_EQ(t.kind, TypeKind::Data) << t.name;
            EXPECT_FALSE(t.diskpartRefusesShrink) << t.name;
        }
    }
}

TEST(PartitionTypes, WindowsFactsThatTheToolsRelyOn) {
    // The types the inventory classifies are the ones the table knows by the same GUIDs.
    EXPECT_EQ(FindGptType(PER::kBasicDataGuid)->kind, TypeKind::Data);
    EXPECT_TRUE(FindGptType(PER::kBasicDataGuid)->windowsLetter);
    EXPECT_EQ(FindGptType(PER::kEfiSystemGuid)->kind, TypeKind::EfiSystem);
    EXPECT_EQ(FindGptType(PER::kMsftReservedGuid)->kind, TypeKind::MsftReserved);
    EXPECT_EQ(FindGptType(PER::kMsftRecoveryGuid)->kind, TypeKind::Recovery);
    EXPECT_TRUE(FindGptType(PER::kMsftRecoveryGuid)->diskpartRefusesShrink);
    EXPECT_TRUE(FindGptType(PER::kEfiSystemGuid)->diskpartRefusesShrink);
    EXPECT_TRUE(FindGptType(PER::kMsftReservedGuid)->diskpartRefusesAsNewId);
    EXPECT_TRUE(FindGptType(PER::kMsftReservedGuid)->diskpartRefusesRetype);
    EXPECT_FALSE(FindGptType(PER::kBasicDataGuid)->diskpartRefusesAsNewId);

    // The named types have the values Windows documents; the inventory's names are the same ones.
    const struct {
        const GUID& guid;
        const GUID& inventory;
        const char* text;
        const char* name;
    } named[] = {
        {platform::kBasicDataGuid, PER::kBasicDataGuid, "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}",
         "Microsoft basic data"},
        {platform::kEfiSystemGuid, PER::kEfiSystemGuid, "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
         "EFI System"},
        {platform::kMsftReservedGuid, PER::kMsftReservedGuid, "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}",
         "Microsoft reserved"},
        {platform::kMsftRecoveryGuid, PER::kMsftRecoveryGuid, "{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}",
         "Windows recovery environment"},
    };
    for (const auto& n : named) {
        EXPECT_EQ(platform::ToUtf8(platform::GuidToBracedText(n.guid)), n.text);
        EXPECT_TRUE(platform::SameGuid(n.guid, n.inventory)) << n.text;
        ASSERT_NE(FindGptType(n.guid), nullptr) << n.text;
        EXPECT_STREQ(FindGptType(n.guid)->name, n.name);
    }
    EXPECT_EQ(platform::kMbrFat16, 0x06);
    EXPECT_STREQ(FindMbrType(platform::kMbrFat16)->name, "FAT16");
    EXPECT_EQ(platform::kMbrNtfs, 0x07);
    EXPECT_STREQ(FindMbrType(platform::kMbrNtfs)->name, "HPFS/NTFS/exFAT");

    // MBR: the mounted types, the two containers Windows follows (not Linux's 0x85), the LDM byte.
    for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<std::uint8_t>(byte);
        const bool mounted =
            b == 0x01 || b == 0x04 || b == 0x06 || b == 0x07 || b == 0x0B || b == 0x0C || b == 0x0E;
        const PartitionType* t = FindMbrType(b);
        EXPECT_EQ(t != nullptr && t->windowsLetter, mounted) << byte;
        EXPECT_EQ(platform::IsMbrContainer(b), b == 0x05 || b == 0x0F) << byte;
    }
    EXPECT_EQ(FindMbrType(0), nullptr);
    EXPECT_TRUE(FindMbrType(0x42)->diskpartRefusesAsNewId);
    EXPECT_STREQ(FindMbrType(0x83)->name, "Linux");
    EXPECT_STREQ(FindMbrType(0xA5)->name, "FreeBSD");
    for (std::uint8_t b : {0xEF, 0x27, 0x12, 0x84, 0xDE, 0xFE, 0xA0}) {
        EXPECT_TRUE(FindMbrType(b)->diskpartRefusesShrink) << int(b);
    }
}

#ifndef _WIN32
// What `sfdisk --label LABEL --list-types` prints: one type per line, its GUID (in upper case) or
// hexadecimal byte, then its name.
std::map<std::string, std::string> SfdiskTypes(const char* label) {
    const std::string program = diskpart::FindSystemTool("sfdisk", {"/usr/sbin", "/sbin"});
    if (program.empty()) {
        return {};
    }
    // Type names untranslated, whatever the language of the machine.
    const std::string text =
        diskpart::RunProgram(program, {"--label", label, "--list-types"}, {"LC_ALL=C.UTF-8"}, "").output;
    std::map<std::string, std::string> types;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line.erase(0, line.find_first_not_of(' '));
        const std::size_t gap = line.find("  ");
        if (gap != std::string::npos && line.rfind("Id  ", 0) != 0) {
            std::string key = line.substr(0, gap);
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            types[key] = line.substr(line.find_first_not_of(' ', gap));
        }
    }
    return types;
}

// Every type util-linux names is named, by the name sfdisk gives it, so that a listing reads like
// sfdisk's and no type that util-linux knows is shown as a bare GUID or byte. (MBR byte 0 is an
// empty slot, not a type.)
TEST(PartitionTypes, EveryTypeSfdiskNamesHasItsName) {
    const std::map<std::string, std::string> gpt = SfdiskTypes("gpt");
    const std::map<std::string, std::string> dos = SfdiskTypes("dos");
    if (gpt.empty() || dos.empty()) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    // sfdisk's lists as Debian's util-linux 2.38 has them hold some 200 GPT and 100 MBR types; a
    // parse that found far fewer would make this test pass on nothing.
    EXPECT_GT(gpt.size(), 150u);
    EXPECT_GT(dos.size(), 90u);
    for (const auto& [key, name] : gpt) {
        const std::optional<GUID> guid = platform::GuidFromText(key);
        ASSERT_TRUE(guid.has_value()) << key;
        const PartitionType* t = FindGptType(*guid);
        EXPECT_TRUE(t != nullptr && t->name == name)
            << key << " " << name << ": " << (t ? t->name : "missing");
    }
    for (const auto& [key, name] : dos) {
        const unsigned long byte = std::stoul(key, nullptr, 16);
        ASSERT_LT(byte, 256u) << key;
        if (byte == 0) {
            continue;
        }
        const PartitionType* t = FindMbrType(static_cast<std::uint8_t>(byte));
        EXPECT_TRUE(t != nullptr && t->name == name)
            << key << " " << name << ": " << (t ? t->name : "missing");
    }
}
#endif

} // namespace
