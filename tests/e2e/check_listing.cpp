// drumlin-check-listing LIST_JSON N=SFDISK_JSON|N=raw|N=absent|N:L=LABEL ...
//
// Compares what `drumlin-list --json` printed for drive N with what `sfdisk --json` reports for the
// same image (or, for "raw", with a drive that has no partition table; "absent": not listed; N:L=LABEL:
// a row with drive letter L and that volume label): style, disk
// identifier, disk size, and every partition row's offset, length, Windows partition number, kind and type.
// GPT gap rows are checked too: one for every stretch of more than 2 MiB between two listed
// partitions and behind the last. Prints every mismatch; exit status 0 when there is none.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

int failures = 0;

template <typename A, typename B> void Expect(const std::string& what, const A& actual, const B& expected) {
    if (!(actual == expected)) {
        std::cout << "MISMATCH " << what << ": listed " << json(actual).dump() << ", expected "
                  << json(expected).dump() << "\n";
        ++failures;
    }
}

json Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return json::parse(in);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct Part {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::uint32_t number = 0; // as Windows numbers it
    int kind = 0;
    int mbrType = 0;
    std::string gptType;
};

bool IsContainerType(int type) {
    return type == 0x05 || type == 0x0F;
}

// The partitions as Windows lists them, from sfdisk's report: GPT in table order, numbered 1, 2, 3,
// ...; MBR slots 1 to 4, then the logical partitions, numbered in that order without containers.
std::vector<Part> Expected(const json& table, std::int64_t sector) {
    std::vector<Part> parts;
    const bool gpt = table.at("label") == "gpt";
    std::uint32_t number = 0;
    for (const json& p : table.value("partitions", json::array())) {
        Part part;
        part.start = p.at("start").get<std::int64_t>() * sector;
        part.length = p.at("size").get<std::int64_t>() * sector;
        const std::string node = p.at("node");
        const std::size_t digits = node.find_last_not_of("0123456789") + 1;
        const int slot = std::stoi(node.substr(digits));
        if (gpt) {
            part.gptType = Lower(p.at("type"));
            part.number = ++number;
            part.kind = -1; // decided by the type; not checked here
        } else {
            part.mbrType = std::stoi(p.at("type").get<std::string>(), nullptr, 16);
            if (IsContainerType(part.mbrType)) {
                part.kind = 1;
            } else {
                part.number = ++number;
                part.kind = slot > 4 ? 2 : 0;
            }
        }
        parts.push_back(part);
    }
    return parts;
}

std::string SignedDecimal(const std::string& hex) {
    const auto value = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    return std::to_string(static_cast<std::int32_t>(value));
}

void Check(const json& drive, const std::string& sfdiskFile) {
    const std::string where = "drive " + std::to_string(drive.at("diskNumber").get<int>());
    const json& rows = drive.at("rows");
    if (sfdiskFile == "raw") {
        // The inventory's raw list holds no drive handle, so it knows no size.
        Expect(where + " style", drive.at("style").get<int>(), 2);
        Expect(where + " rows", rows.size(), 0u);
        Expect(where + " diskSize", drive.at("diskSize").get<std::int64_t>(), 0);
        return;
    }
    struct stat st {};
    if (stat(drive.at("path").get<std::string>().c_str(), &st) == 0) {
        Expect(where + " diskSize", drive.at("diskSize").get<std::int64_t>(),
               static_cast<std::int64_t>(st.st_size));
    } else {
        Expect(where + " path exists", false, true);
    }
    const json table = Load(sfdiskFile).at("partitiontable");
    const bool gpt = table.at("label") == "gpt";
    Expect(where + " style", drive.at("style").get<int>(), gpt ? 1 : 0);
    const std::string id = table.at("id");
    Expect(where + " diskId", drive.at("diskId").get<std::string>(),
           gpt ? "{" + Upper(id) + "}" : SignedDecimal(id.substr(2)));

    std::vector<Part> expected = Expected(table, table.value("sectorsize", 512));
    std::vector<Part> listed;
    for (const json& row : rows) {
        if (row.at("partitionLength").get<std::int64_t>() == 0) {
            continue; // gap rows and the MBR container placeholder
        }
        Part part;
        part.start = row.at("startingOffset");
        part.length = row.at("partitionLength");
        part.number = row.at("partitionNumber");
        part.kind = gpt ? -1 : row.at("kind").get<int>();
        part.mbrType = row.at("mbrType");
        part.gptType = row.at("gptType");
        Expect(where + " row " + std::to_string(row.at("index").get<int>()) + " sizeMB",
               row.at("sizeMB").get<std::int64_t>(), part.length / 1048576);
        listed.push_back(part);
    }
    // MBR rows come in offset order with the container before its logical partitions: compare by place.
    if (!gpt) {
        auto byStart = [](const Part& a, const Part& b) {
            return a.start != b.start ? a.start < b.start : a.length > b.length;
        };
        std::sort(expected.begin(), expected.end(), byStart);
        std::sort(listed.begin(), listed.end(), byStart);
    }
    Expect(where + " partition count", listed.size(), expected.size());
    for (std::size_t i = 0; i < std::min(listed.size(), expected.size()); ++i) {
        const std::string at = where + " partition " + std::to_string(i);
        Expect(at + " startingOffset", listed[i].start, expected[i].start);
        Expect(at + " partitionLength", listed[i].length, expected[i].length);
        Expect(at + " partitionNumber", listed[i].number, expected[i].number);
        Expect(at + " kind", listed[i].kind, expected[i].kind);
        Expect(at + " mbrType", listed[i].mbrType, expected[i].mbrType);
        Expect(at + " gptType", listed[i].gptType, expected[i].gptType);
    }

    if (gpt) {
        // Gap rows: wherever more than 2 MiB lie between a listed partition's end and the next start.
        std::vector<std::int64_t> gaps;
        const std::int64_t diskSize = drive.at("diskSize");
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::int64_t end = expected[i].start + expected[i].length;
            const std::int64_t next = i + 1 < expected.size() ? expected[i + 1].start : diskSize;
            if (next > end + 2 * 1048576) {
                gaps.push_back((next - end) / 1048576);
            }
        }
        if (expected.empty() && diskSize > 2 * 1048576) {
            gaps.push_back(diskSize / 1048576);
        }
        std::vector<std::int64_t> listedGaps;
        for (const json& row : rows) {
            if (row.at("partitionLength").get<std::int64_t>() == 0) {
                listedGaps.push_back(row.at("sizeMB"));
                Expect(where + " gap row kind", row.at("kind").get<int>(), 5);
            }
        }
        Expect(where + " gap rows (MiB)", listedGaps, gaps);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: drumlin-check-listing LIST_JSON N=SFDISK_JSON|N=raw|N=absent|N:L=LABEL ...\n");
        return 2;
    }
    try {
        const json listing = Load(argv[1]);
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const std::size_t eq = arg.find('=');
            const std::size_t colon = arg.find(':');
            if (colon != std::string::npos && eq != std::string::npos && colon < eq) {
                // N:L=LABEL: drive N has a row with drive letter L and that label.
                const int number = std::stoi(arg.substr(0, colon));
                const std::string letter = arg.substr(colon + 1, eq - colon - 1);
                const std::string label = arg.substr(eq + 1);
                bool found = false;
                for (const json& d : listing.at("drives")) {
                    for (const json& row : d.at("rows")) {
                        found = found || (d.at("diskNumber") == number && row.at("driveLetter") == letter &&
                                          row.at("label") == label);
                    }
                }
                Expect("drive " + std::to_string(number) + " has " + letter + ": labelled " + label, found,
                       true);
                continue;
            }
            if (eq == std::string::npos) {
                std::fprintf(stderr, "drumlin-check-listing: bad argument %s\n", argv[i]);
                return 2;
            }
            const int number = std::stoi(arg.substr(0, eq));
            const json* drive = nullptr;
            for (const json& d : listing.at("drives")) {
                if (d.at("diskNumber") == number) {
                    drive = &d;
                }
            }
            const std::string expected = arg.substr(eq + 1);
            if (expected == "absent") {
                Expect("drive " + std::to_string(number) + " listed", drive != nullptr, false);
                continue;
            }
            if (drive == nullptr) {
                std::cout << "MISMATCH drive " << number << " is not listed\n";
                ++failures;
                continue;
            }
            Check(*drive, expected);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drumlin-check-listing: %s\n", e.what());
        return 2;
    }
    std::cout << (failures == 0 ? "listing matches\n" : "listing differs\n");
    return failures == 0 ? 0 : 1;
}
