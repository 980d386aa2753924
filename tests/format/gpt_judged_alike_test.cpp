// The crafted tables of crafted_gpt.h on a sparse 1 TB image of the reset tool's PC, with NTFS in
// partition 5, each run through drumlin-list, drumlin-check (the program, and its table step
// in-process where the inventory does not list the PC) and our diskpart on a copy: all three must
// judge each table alike. The lister warns with one line per problem exactly when the check refuses
// the table, and the check names exactly the problems the case names; diskpart writes a sound table
// and leaves it sound, mends a table whose only problems lie in one copy (saying what it mended) and
// leaves it sound, and refuses any other with the same lines, changing nothing. Sound means the one
// rule, read back by the lister, and sgdisk -v where sgdisk reads the shape (512-byte sectors,
// 128-byte entries, 16 KiB of them or more).
#include "app/DriveSectors.h"
#include "app/TableBackup.h"
#include "crafted_gpt.h"
#include "diskpart_images.h"
#include "platform/disk_api.h"
#include "platform/posix/PosixDisk.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using crafted::kMiB;
using platform::posix::UniqueFd;

constexpr std::uint64_t kTerabyte = 1000204886016;

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

class FileSectors : public crafted::Sectors {
  public:
    FileSectors(const std::string& path, std::uint32_t size)
        : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)), size_(size) {
        struct stat st {};
        fstat(fd_.Get(), &st);
        bytes_ = static_cast<std::uint64_t>(st.st_size);
    }
    std::uint32_t Size() const override { return size_; }
    std::uint64_t Count() const override { return bytes_ / size_; }
    std::vector<std::uint8_t> Get(std::uint64_t lba, std::uint64_t count) override {
        std::vector<std::uint8_t> out(count * size_, 0);
        EXPECT_GE(pread(fd_.Get(), out.data(), out.size(), static_cast<off_t>(lba * size_)), 0);
        return out;
    }
    void Put(std::uint64_t lba, const std::vector<std::uint8_t>& bytes) override {
        EXPECT_EQ(pwrite(fd_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(lba * size_)),
                  static_cast<ssize_t>(bytes.size()));
    }

  private:
    UniqueFd fd_;
    std::uint32_t size_;
    std::uint64_t bytes_ = 0;
};

// Splits "a; b; c" as the programs join the rule's lines (separator "; "), or the problems' names
// (separator ", ").
std::vector<std::string> Lines(const std::string& joined, const std::string& separator = "; ") {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (!joined.empty()) {
        const std::size_t end = joined.find(separator, at);
        lines.push_back(joined.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) {
            break;
        }
        at = end + separator.size();
    }
    return lines;
}

// What lies between `before` and the next `after` in text; nothing when before is not there.
std::optional<std::string> Between(const std::string& text, const std::string& before,
                                   const std::string& after) {
    const std::size_t from = text.find(before);
    if (from == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = from + before.size();
    const std::size_t end = text.find(after, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class GptJudgedAlike : public images::ImageTest {
  protected:
    static void SetUpTestSuite() {
        if (!images::LoopDevicesUsable()) {
            return;
        }
        base_ = ::testing::TempDir() + "gpt-judged-alike-" + std::to_string(getpid()) + ".img";
        unlink(base_.c_str());
        // The PC as Windows makes it, NTFS in partition 5; its table is written anew for each case.
        std::vector<images::Part> parts;
        const char* codes[] = {"2700", "ef00", "0c01", "0700", "2700"};
        const std::vector<crafted::Part> pc = crafted::PcParts();
        for (std::size_t i = 0; i < pc.size(); ++i) {
            parts.emplace_back(pc[i].startMiB, pc[i].sizeMiB, codes[i], i == 4 ? "ntfs" : "",
                               i == 4 ? "Recovery" : "");
        }
        images::MakeGpt(base_, kTerabyte, parts);
    }
    static void TearDownTestSuite() {
        if (!base_.empty()) {
            unlink(base_.c_str());
        }
    }

    void SetUp() override {
        ImageTest::SetUp();
        if (!images::LoopDevicesUsable()) {
            GTEST_SKIP() << "needs loop devices (root) for the NTFS volume";
        }
        for (const char* program : {"drumlin-list", "drumlin-check", "diskpart"}) {
            if (access(Program(program).c_str(), X_OK) != 0) {
                GTEST_SKIP() << program << " is not built";
            }
        }
        ASSERT_EQ(access(base_.c_str(), R_OK), 0) << "the PC image was not made";
        ASSERT_EQ(mkdir(Path("run").c_str(), 0700), 0);
    }

    // The base image with the case's table in place of its own.
    std::string Make(const crafted::Case& c, const std::string& name) {
        const std::string image = Path(name);
        EXPECT_EQ(images::Run("cp", {"--sparse=always", base_, image}).exitCode, 0);
        {
            FileSectors disk(image, c.shape.sectorSize);
            // The old table's sectors go: the first MiB and the free space behind partition 5.
            const std::vector<std::uint8_t> zeros(kMiB, 0);
            disk.Put(0, std::vector<std::uint8_t>(kMiB, 0));
            disk.Put((kTerabyte - kMiB) / c.shape.sectorSize, zeros);
            const std::vector<crafted::Part> parts = crafted::PcParts();
            for (const format::gpt::Piece& piece :
                 format::gpt::Build(crafted::TableOf(c.shape, parts, disk.Count()))) {
                disk.Put(piece.offset / c.shape.sectorSize, piece.bytes);
            }
            c.spoil(disk, parts);
        }
        return image;
    }

    struct Listed {
        int status = -1;
        std::vector<std::string> warnings; // the JSON's
        std::vector<std::string> stderrLines;
        std::uint64_t sectorSize = 0;
        std::string firstAttributes; // partition 1's, as the inventory lists it
    };
    Listed List(const std::string& image) {
        Listed listed;
        const diskpart::ProcessResult run =
            diskpart::RunProgram(Program("drumlin-list"), {"--json"}, {"DRUMLIN_DRIVES=" + image}, "");
        listed.status = run.exited ? run.exitCode : -1;
        const std::size_t json = run.output.find("{\n");
        EXPECT_NE(json, std::string::npos) << run.output;
        const nlohmann::json doc = nlohmann::json::parse(run.output.substr(json), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << run.output;
        if (!doc.is_discarded()) {
            const nlohmann::json& drive = doc["drives"].at(0);
            listed.warnings = drive["warnings"].get<std::vector<std::string>>();
            listed.sectorSize = drive["sectorSize"].get<std::uint64_t>();
            for (const nlohmann::json& row : drive["rows"]) {
                if (row["windows"].value("partitionNumber", 0) == 1) {
                    listed.firstAttributes = row["attributes"];
                }
            }
        }
        std::istringstream err(run.output.substr(0, json));
        const std::string prefix = "drumlin-list: drive 0 (" + image + "): ";
        for (std::string line; std::getline(err, line);) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            listed.stderrLines.push_back(line.substr(std::min(prefix.size(), line.size())));
        }
        return listed;
    }

    nlohmann::json Check(const std::string& image, int& status) {
        const diskpart::ProcessResult run =
            diskpart::RunProgram(Program("drumlin-check"), {"--json"}, {"DRUMLIN_DRIVES=" + image}, "");
        status = run.exited ? run.exitCode : -1;
        const std::size_t start = run.output.find('{');
        EXPECT_NE(start, std::string::npos) << run.output;
        return nlohmann::json::parse(run.output.substr(start == std::string::npos ? 0 : start), nullptr,
                                     false);
    }

    // The check's table step, as drumlin-check and the reset tool take it, on the image's disk 0:
    // whether it backs up, and the problems the one rule found when it does not.
    bool TableStep(const std::string& image, std::vector<format::gpt::Finding>& problems) {
        platform::posix::PosixDisk disk({image});
        platform::ScopedDiskApi use(disk);
        app::DriveSectors sectors(0);
        const app::TableBackupRead read = app::ReadTableForBackup(sectors);
        problems = read ? std::vector<format::gpt::Finding>{} : read.Reason().problems;
        return read.Ok();
    }

    diskpart::ProcessResult Diskpart(const std::string& image) {
        const std::string script = Path("attributes.txt");
        std::ofstream(script, std::ios::binary)
            << "sel disk 0\r\nsel part 1\r\ngpt attributes=0x8000000000000000\r\n"
               "exit\r\n";
        return diskpart::RunProgram(Program("diskpart"), {"/s", script},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image,
                                     "DRUMLIN_RUNDIR=" + Path("run")},
                                    "");
    }

    static std::string base_;
};

std::string GptJudgedAlike::base_;

TEST_F(GptJudgedAlike, TheListerTheCheckAndDiskpartJudgeEveryCraftedTableAlike) {
    int index = 0;
    for (const crafted::Case& c : crafted::Cases()) {
        SCOPED_TRACE(c.name);
        const std::string image = Make(c, "case" + std::to_string(index++) + ".img");
        const bool sound = c.problems.empty();
        // DRUMLIN_CRAFTED_IMAGES=DIR keeps a copy of each case's image there, to be looked at with
        // other tools (or other builds of ours).
        if (const char* keep = std::getenv("DRUMLIN_CRAFTED_IMAGES"); keep != nullptr && *keep != 0) {
            EXPECT_EQ(images::Run("cp", {"--sparse=always", image,
                                         std::string(keep) + "/case" + std::to_string(index - 1) + ".img"})
                          .exitCode,
                      0);
        }

        // The lister: one line per problem, on standard error and in the JSON alike, the status 0.
        const Listed listed = List(image);
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.warnings, listed.stderrLines);
        EXPECT_EQ(listed.warnings.size(), Lines(c.problems, ", ").size()) << c.problems;
        if (sound) {
            EXPECT_EQ(listed.sectorSize, c.shape.sectorSize);
        }

        // The check's table step refuses exactly then, naming the case's problems.
        std::vector<format::gpt::Finding> problems;
        const bool backsUp = TableStep(image, problems);
        EXPECT_EQ(backsUp, sound);
        EXPECT_EQ(format::gpt::ProblemNames(problems), c.problems);
        std::vector<std::string> described;
        for (const format::gpt::Finding& f : problems) {
            described.push_back(format::gpt::Describe(f));
        }
        EXPECT_EQ(described, listed.warnings);

        // drumlin-check: where the inventory lists the PC, its step "disk 0's table reads in full and
        // verifies" passes exactly for a sound table; a table refused is a decline.
        int status = -1;
        const nlohmann::json doc = Check(image, status);
        ASSERT_FALSE(doc.is_discarded());
        const nlohmann::json* tableStep = nullptr;
        for (const nlohmann::json& s : doc["checks"]) {
            if (s["id"] == "tableBacksUp") {
                tableStep = &s;
            }
        }
        if (tableStep != nullptr) {
            EXPECT_EQ((*tableStep)["passed"], sound) << doc.dump(2);
            EXPECT_EQ((*tableStep)["facts"].value("problems", ""), c.problems);
            EXPECT_EQ(doc["verdict"]["decision"], sound ? "reset" : "decline");
            EXPECT_EQ(status, sound ? 0 : 1);
        } else {
            // Windows lists no PC on this disk (four partitions, none, or no copy it reads): the
            // check declines at its first steps, and its table step is judged above.
            EXPECT_EQ(doc["verdict"]["decision"], "decline");
            const std::string reason = doc["verdict"]["reason"];
            EXPECT_TRUE(reason == "Disk 0 has less than 5 partition, need to modify." ||
                        reason == "Partition 5 is not hidden or size correct.")
                << reason;
        }

        // Our diskpart on a copy.
        const std::string copy = Path("copy.img");
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image, copy}).exitCode, 0);
        const diskpart::ProcessResult run = Diskpart(copy);
        const std::string joined = c.problems.empty() ? "" : [&] {
            std::string all;
            for (const std::string& line : listed.warnings) {
                all += (all.empty() ? "" : "; ") + line;
            }
            return all;
        }();
        switch (c.diskpart) {
        case crafted::Diskpart::kRefuses: {
            EXPECT_EQ(run.exitCode, 4) << run.output;
            const std::optional<std::string> said =
                Between(run.output, " is not sound: ", ". Nothing was changed.");
            ASSERT_TRUE(said) << run.output;
            EXPECT_EQ(Lines(*said), listed.warnings);
            EXPECT_EQ(images::FirstDifference(image, copy), std::nullopt)
                << "diskpart changed a refused table";
            break;
        }
        case crafted::Diskpart::kMendsFromPrimary:
        case crafted::Diskpart::kMendsFromBackup: {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            const std::optional<std::string> said = Between(run.output, " was not sound (", "): both copies");
            ASSERT_TRUE(said) << run.output;
            EXPECT_EQ(Lines(*said), listed.warnings);
            EXPECT_NE(run.output.find(c.diskpart == crafted::Diskpart::kMendsFromPrimary
                                          ? "written whole from the primary."
                                          : "written whole from the backup."),
                      std::string::npos)
                << run.output;
            break;
        }
        case crafted::Diskpart::kWrites:
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(run.output.find("not sound"), std::string::npos) << run.output;
            break;
        }
        EXPECT_EQ(joined.empty(), sound);
        if (c.diskpart != crafted::Diskpart::kRefuses) {
            // Never worse: sound by the rule, partition 1 with the attributes the script gave, and
            // sgdisk finds nothing wrong where it reads the shape.
            const Listed after = List(copy);
            EXPECT_TRUE(after.warnings.empty()) << after.warnings.front();
            EXPECT_EQ(after.firstAttributes, "0x8000000000000000");
            std::vector<format::gpt::Finding> left;
            EXPECT_TRUE(TableStep(copy, left)) << format::gpt::ProblemNames(left);
            if (c.shape.sectorSize == 512 && c.shape.entrySize == 128) {
                EXPECT_EQ(images::SgdiskInfo(copy, 1).attributes, "8000000000000000");
            }
            if (c.shape.sectorSize == 512 && c.shape.entrySize == 128 && c.shape.entryCount >= 128) {
                const std::string verified = images::Run("sgdisk", {"-v", copy}).output;
                EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
            }
        }
        unlink(copy.c_str());
        unlink(image.c_str());
    }
}

} // namespace
