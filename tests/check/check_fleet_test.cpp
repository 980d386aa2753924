// drumlin-check --summary at a fleet's scale: folders of results as a deployment system collects
// them (nested by site, both document versions, malformed files among them, other files beside
// them), and names on standard input, one a line or NUL-separated. The counts must be exact, in the
// text and in the summary's own JSON document.
#include "fixtures.h"
#include "ntfs_fixture.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeDisk.h"
#include "temp_folder.h"
#include "tools/check/Checker.h"
#include "tools/check/Summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fake::MiB;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kFreed = std::uint64_t{465920} * 1048576;

fake::Drive Pc(std::uint64_t used = 20000) {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(101389), fixtures::NtfsVolume(MiB(500000), used, 0));
    return d;
}

// Real documents, as drumlin-check writes them on machines of each kind.
struct Kind {
    const char* step; // the deciding step's id; "" for a reset
    const char* decision;
    std::function<void(fake::FakeDisk&)> machine;
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"", "reset", [](fake::FakeDisk& m) { m.drives[0] = Pc(); }},
        {"recoveryType", "decline",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries[4].gptType = PER::kBasicDataGuid;
         }},
        {"roomForShrink", "decline", [](fake::FakeDisk& m) { m.drives[0] = Pc(9000000); }},
        {"largerThanShrink", "decline", [](fake::FakeDisk& m) { m.drives[0] = fixtures::ResetPc(465920); }},
        {"fiveRows", "decline",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries.resize(4);
             m.drives[0].diskSize = MiB(101389);
         }},
        {"driveListed", "error", [](fake::FakeDisk&) {}},
    };
    return kinds;
}

Json Document(const Kind& kind, const std::string& host) {
    fake::FakeDisk machine;
    kind.machine(machine);
    std::ostringstream out;
    std::ostringstream err;
    checker::RunCheck({"--json"}, machine, checker::Machine{host}, out, err);
    return Json::parse(out.str());
}

// The same document as version 1 wrote it: the style's code, "rows", facts under display words.
Json AsVersion1(Json doc) {
    doc["formatVersion"] = 1;
    if (doc["disk"].is_object()) {
        doc["disk"]["style"] = doc["disk"]["style"] == "GPT" ? 1 : 0;
        doc["disk"]["rows"] = doc["disk"]["rowCount"];
        doc["disk"].erase("rowCount");
    }
    for (Json& check : doc["checks"]) {
        check["facts"] = Json::object({{"display words", "1"}});
    }
    return doc;
}

class CheckFleetTest : public ::testing::Test {
  protected:
    int Summarize(const std::vector<std::string>& args, const std::string& input, std::string& out,
                  std::string& err) {
        std::istringstream in(input);
        std::ostringstream o;
        std::ostringstream e;
        std::vector<std::string> all = {"--summary"};
        all.insert(all.end(), args.begin(), args.end());
        const int status = checker::RunCheck(all, disk_, checker::Machine{}, in, o, e);
        out = o.str();
        err = e.str();
        return status;
    }
    std::string Write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        return dir_.Write(name, text);
    }

    testing_support::TempFolder dir_{"drumlin-fleet"};
    fake::FakeDisk disk_; // touched by no summary
};

// A fleet's folder: sites in nested folders, each kind of PC in both versions, malformed results,
// and files that are no results beside them. Every document is counted once, by its kind.
TEST_F(CheckFleetTest, AFolderIsReadThroughItsSubfoldersAndCountedExactly) {
    std::vector<Json> templates;
    for (const Kind& kind : Kinds()) {
        templates.push_back(Document(kind, "template"));
    }
    std::map<std::string, std::size_t> byStep; // declines
    std::size_t reset = 0;
    std::size_t errors = 0;
    std::size_t written = 0;
    const char* const sites[] = {"north", "north/day-1", "north/day-1/late", "south", "south/x/y/z"};
    for (std::size_t i = 0; i < 420; ++i) {
        const std::size_t k = (i * 7 + i / 5) % Kinds().size();
        Json doc = templates[k];
        doc["machine"]["hostname"] = "PC-" + std::to_string(i);
        if (i % 3 == 0) {
            doc = AsVersion1(doc);
        }
        const std::string site = sites[i % std::size(sites)];
        // Names as systems give them: in any case, with spaces.
        const std::string name = site + "/PC " + std::to_string(i) + (i % 11 == 0 ? ".JSON" : ".json");
        Write(name, doc.dump(i % 2 == 0 ? 2 : -1));
        ++written;
        const Kind& kind = Kinds()[k];
        if (std::string(kind.decision) == "reset") {
            ++reset;
        } else if (std::string(kind.decision) == "error") {
            ++errors;
        } else {
            ++byStep[kind.step];
        }
    }
    // Results a copy cut short, or that are something else; and files that are no results at all,
    // which a folder of results holds too (logs, notes): those are not read.
    const std::string cut = templates[0].dump(2).substr(0, 700);
    Write("north/cut.json", cut);
    Write("south/x/list.json", R"({"format": "drumlin-list", "formatVersion": 4, "drives": []})");
    Write("south/x/y/two.json", templates[0].dump() + templates[1].dump());
    Write("south/empty.json", "");
    Write("north/day-1/notes.txt", "not a document");
    Write("north/VkDrumlin.log", "{");
    Write("south/json", "{");
    fs::create_directories(dir_ / "empty" / "folder");

    std::string out;
    std::string err;
    EXPECT_EQ(Summarize({dir_.Path().string()}, "", out, err), 1);
    const std::size_t declined = written - reset - errors;
    std::ostringstream expected;
    expected << "PCs: " << written << " (4 files skipped)\n"
             << "Would reset: " << reset << ", freeing " << reset * kFreed << " bytes ("
             << checker::HumanBytes(reset * kFreed) << ") in all\n"
             << "Would decline: " << declined << "\n";
    EXPECT_EQ(out.rfind(expected.str(), 0), 0u) << out;
    for (const auto& [step, count] : byStep) {
        SCOPED_TRACE(step);
        const std::string& name = step;
        bool found = false;
        for (const Json& t : templates) {
            for (const Json& check : t["checks"]) {
                if (check["id"] == name && !check["passed"].get<bool>()) {
                    const std::string line = "  " + std::to_string(count) + "  " +
                                             check["name"].get<std::string>() + ": not so; for instance, " +
                                             t["verdict"]["reason"].get<std::string>() + "\n";
                    EXPECT_NE(out.find(line), std::string::npos) << line << out;
                    found = true;
                }
            }
        }
        EXPECT_TRUE(found);
    }
    EXPECT_NE(out.find("Could not tell: " + std::to_string(errors) + "\n"), std::string::npos) << out;
    for (const char* skipped : {"cut.json: not JSON", "list.json: not a drumlin-check document",
                                "two.json: goes on past the end", "empty.json: not JSON"}) {
        EXPECT_NE(err.find(skipped), std::string::npos) << skipped << "\n" << err;
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;

    // The same fleet as the summary's own document: the same counts, in bytes.
    EXPECT_EQ(Summarize({"--json", dir_.Path().string()}, "", out, err), 1);
    const Json summary = Json::parse(out);
    EXPECT_EQ(summary["format"], "drumlin-check-summary");
    EXPECT_EQ(summary["formatVersion"], 1);
    EXPECT_EQ(summary["pcs"], written);
    EXPECT_EQ(summary["filesSkipped"], 4);
    EXPECT_EQ(summary["wouldReset"]["count"], reset);
    EXPECT_EQ(summary["wouldReset"]["bytesFreed"], reset * kFreed);
    EXPECT_EQ(summary["wouldDecline"]["count"], declined);
    EXPECT_EQ(summary["couldNotTell"]["count"], errors);
    std::map<std::string, std::size_t> steps;
    for (const Json& step : summary["wouldDecline"]["steps"]) {
        steps[step["id"]] = step["count"];
    }
    EXPECT_EQ(steps, byStep);

    // And as CSV: a line per PC read, written as each is read.
    EXPECT_EQ(Summarize({"--csv", dir_.Path().string()}, "", out, err), 1);
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), written + 1);
}

// Names on standard input, as find or a deployment system's file list gives them: one a line (a
// Windows list's CR LF too, empty lines passed over) or NUL-separated with -0; a name may be a
// folder; a name too long for any system is refused, and reading goes on.
TEST_F(CheckFleetTest, NamesOnStandardInput) {
    const Json reset = Document(Kinds()[0], "PC-1");
    const Json decline = Document(Kinds()[1], "PC-2");
    const std::string a = Write("a.json", reset.dump());
    const std::string b = Write("b, with spaces.json", decline.dump());
    const std::string c = Write("site/c.json", AsVersion1(decline).dump());
    const std::string site = (dir_ / "site").string();
    std::string out;
    std::string err;

    EXPECT_EQ(Summarize({"-"}, a + "\r\n\n" + site + "\n", out, err), 0) << err;
    EXPECT_EQ(out.substr(0, out.find("Would decline")),
              "PCs: 2 (0 files skipped)\nWould reset: 1, freeing 488552529920 bytes (455 GiB) in all\n");
    EXPECT_EQ(err, "");

    // NUL-separated with -0 (names with line feeds: check_fleet_posix_test.cpp); the names and an
    // operand after "-" are all read.
    const std::string names = a + std::string(1, '\0') + b + std::string(1, '\0');
    EXPECT_EQ(Summarize({"-0", "-", c}, names, out, err), 0) << err;
    EXPECT_EQ(out.rfind("PCs: 3 (0 files skipped)\n", 0), 0u) << out;

    // Without -0, a NUL in a line is named as such; a name past 4096 bytes is refused unread.
    const std::string odd = a + std::string(1, '\0') + "x\n" + std::string(5000, 'n') + "\n" + c + "\n";
    EXPECT_EQ(Summarize({"-"}, odd, out, err), 1);
    EXPECT_EQ(out.rfind("PCs: 1 (2 files skipped)\n", 0), 0u) << out;
    EXPECT_NE(err.find("standard input, line 1: a name with a NUL byte in it"), std::string::npos) << err;
    EXPECT_NE(err.find("standard input, line 2: a name longer than 4096 bytes"), std::string::npos) << err;
    EXPECT_LT(err.size(), 1000u) << "the long name itself is not repeated";

    // Nothing on standard input: nothing read.
    EXPECT_EQ(Summarize({"-"}, "", out, err), 2);
    EXPECT_EQ(out.rfind("PCs: 0 (0 files skipped)\n", 0), 0u) << out;
}

// Sizes for people: binary units, whole from 10 up, one decimal below.
TEST(CheckFleetUnits, HumanBytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1 MiB"}, // 1023.999 KiB rounds up into the next unit
        {(std::uint64_t{1} << 30) - 1, "1 GiB"},
        {977105059840, "910 GiB"},
        {488552529920, "455 GiB"},
        {8796388301209600, "7.8 PiB"},
        {std::uint64_t{10} << 40, "10 TiB"},
        {18446744073709551615ull, "16 EiB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(checker::HumanBytes(bytes), text) << bytes;
    }
}

} // namespace
