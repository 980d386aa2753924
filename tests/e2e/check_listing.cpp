// drumlin-check-listing LIST_JSON N=SFDISK_JSON|N=raw|N=absent|N:L=LABEL|N@SGDISK_PRINT ...
//
// Compares what `drumlin-list --json` printed for drive N with what tools we did not write report for
// the same image or device: `sfdisk --json` for the table (style, disk identifier, sector size, and
// every partition's start, size, Windows partition number, kind, type, partition GUID, name,
// attributes and boot flag) and `blkid -p` on each partition's byte range for its file system and
// label. "raw": a drive without a partition table; "absent": not listed; N:L=LABEL: a row with drive
// letter L and that volume label. The drive's size is the file's or device's own. GPT gap rows are
// checked too, place and size: one for every stretch of more than 2 MiB between two listed
// partitions and behind the last, as the inventory measures them; and what became of every gap row
// and the free space, from sfdisk's partitions in disk order: inside sfdisk's first and last usable
// sector on GPT, over the whole disk with the cylinder test of an image's geometry on MBR images.
//
// N@SGDISK_PRINT compares drive N with what `sgdisk -p` printed for the same GPT: every partition's
// first and last sector in table order, the warnings for those past the last usable sector it names,
// and the free space within the usable area it names. Prints every mismatch; exit status 0 when
// there is none.
#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Process.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;

int failures = 0;

const char* const kReservedType = "e3c9e316-0b5c-4db8-817d-f92df00215ae";

bool IsContainerType(int type) {
    return type == 0x05 || type == 0x0F;
}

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
    std::string type;       // the lister's: GUID or 0xNN
    std::string guid;       // GPT partition GUID
    std::string name;       // GPT partition name
    std::string attributes; // GPT attributes, 0x and 16 digits
    bool active = false;
    std::string fileSystem;
    std::string label;
};

// The pieces of text between the separators (an empty text has none).
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

// sfdisk's attribute text ("RequiredPartition LegacyBIOSBootable GUID:60,63") as the 64-bit field.
std::string AttributeBits(const std::string& text) {
    std::uint64_t bits = 0;
    for (const std::string& word : Split(text, ' ')) {
        if (word == "RequiredPartition") {
            bits |= 1ull << 0;
        } else if (word == "NoBlockIOProtocol") {
            bits |= 1ull << 1;
        } else if (word == "LegacyBIOSBootable") {
            bits |= 1ull << 2;
        } else if (word.rfind("GUID:", 0) == 0) {
            for (const std::string& bit : Split(word.substr(5), ',')) {
                bits |= 1ull << std::stoi(bit);
            }
        } else if (!word.empty()) {
            throw std::runtime_error("unknown sfdisk attribute " + word);
        }
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(bits));
    return hex;
}

std::string ByteText(int type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", type);
    return hex;
}

// What `blkid -p` finds on bytes [start, start + length) of path: the file system by the name a
// Windows volume reports for the ones Windows mounts, and the label, its \xNN escapes undone.
std::pair<std::string, std::string> Blkid(const std::string& path, std::int64_t start, std::int64_t length) {
    const std::string program = diskpart::FindSystemTool("blkid", {"/usr/sbin", "/sbin"});
    const diskpart::ProcessResult run = diskpart::RunProgram(
        program, {"-p", "-o", "udev", "-O", std::to_string(start), "-S", std::to_string(length), path},
        {"LC_ALL=C.UTF-8"}, "");
    if (program.empty() || !run.started) {
        throw std::runtime_error("cannot run blkid");
    }
    std::map<std::string, std::string> values;
    for (const std::string& line : Split(run.output, '\n')) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    std::string label;
    const std::string& encoded = values["ID_FS_LABEL_ENC"];
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
            label += static_cast<char>(std::stoi(encoded.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            label += encoded[i];
        }
    }
    const std::string type = values["ID_FS_TYPE"];
    std::string fileSystem = type;
    if (type == "ntfs") {
        fileSystem = "NTFS";
    } else if (type == "exfat") {
        fileSystem = "exFAT";
    } else if (type == "vfat") {
        fileSystem = values["ID_FS_VERSION"] == "FAT32" ? "FAT32" : "FAT";
    }
    return {fileSystem, label};
}

struct Span {
    std::int64_t start;
    std::int64_t end;
};

// Where nothing of `occupied` lies inside [low, high), cut at `edges`, each stretch kept when
// `passes` says so: the free space as the lister should find it, computed here from another tool's
// partitions.
json FreeStretches(std::vector<Span> occupied, std::int64_t low, std::int64_t high,
                   const std::vector<Span>& containers,
                   const std::function<bool(std::int64_t, std::int64_t)>& passes) {
    std::sort(occupied.begin(), occupied.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> free;
    std::int64_t at = low;
    for (const Span& o : occupied) {
        if (o.start > at && at < high) {
            free.push_back({at, std::min(o.start, high)});
        }
        at = std::max(at, o.end);
    }
    if (at < high) {
        free.push_back({at, high});
    }
    json stretches = json::array();
    for (Span f : free) {
        std::vector<std::int64_t> cuts;
        for (const Span& c : containers) {
            for (const std::int64_t edge : {c.start, c.end}) {
                if (edge > f.start && edge < f.end) {
                    cuts.push_back(edge);
                }
            }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(f.end);
        for (const std::int64_t cut : cuts) {
            const Span piece{f.start, cut};
            f.start = cut;
            if (!passes(piece.start, piece.end)) {
                continue;
            }
            const bool inside = std::any_of(containers.begin(), containers.end(), [&](const Span& c) {
                return piece.start >= c.start && piece.end <= c.end;
            });
            stretches.push_back(
                {{"start", piece.start}, {"length", piece.end - piece.start}, {"insideExtended", inside}});
        }
    }
    return stretches;
}

// What a gap row on [start, start + length) is, against the partitions that occupy the disk.
std::string GapStatus(const std::vector<Span>& occupied, std::int64_t start, std::int64_t length) {
    std::int64_t covered = 0;
    std::vector<Span> sorted = occupied;
    std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::int64_t at = start;
    for (const Span& o : sorted) {
        const std::int64_t from = std::max(o.start, at);
        const std::int64_t to = std::min(o.end, start + length);
        if (from < to) {
            covered += to - from;
            at = to;
        }
    }
    return covered == 0 ? "free" : covered >= length ? "occupied" : "partly occupied";
}

// The partitions as Windows lists them, from sfdisk's report: GPT in table order, numbered 1, 2, 3,
// ...; MBR slots 1 to 4, then the logical partitions in chain order, numbered in that order
// without containers. File systems and labels from blkid on the image.
std::vector<Part> Expected(const json& table, std::int64_t sector, const std::string& path) {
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
            part.type = part.gptType;
            part.number = ++number;
            part.kind = -1; // decided by the type; not checked here
            part.guid = Lower(p.value("uuid", ""));
            part.name = p.value("name", "");
            part.attributes = AttributeBits(p.value("attrs", ""));
        } else {
            part.mbrType = std::stoi(p.at("type").get<std::string>(), nullptr, 16);
            part.type = ByteText(part.mbrType);
            part.active = p.value("bootable", false);
            if (IsContainerType(part.mbrType)) {
                part.kind = 1;
            } else {
                part.number = ++number;
                part.kind = slot > 4 ? 2 : 0;
            }
        }
        // Windows never mounts a reserved partition, whatever blkid finds on it.
        if (part.kind != 1 && part.gptType != kReservedType) {
            std::tie(part.fileSystem, part.label) = Blkid(path, part.start, part.length);
        }
        parts.push_back(part);
    }
    return parts;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The size of a file or block device, as reading it to its end finds it.
std::int64_t SizeOf(const std::string& path) {
    const platform::posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    return lseek(fd.Get(), 0, SEEK_END);
}

std::string SignedDecimal(const std::string& hex) {
    const auto value = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    return std::to_string(static_cast<std::int32_t>(value));
}

// The inventory's kind by its name, as format version 4 writes it: its code in the inventory.
int KindCode(const std::string& name) {
    const char* const names[] = {"Primary", "Extended", "Logical", "Reserved", "EfiSystem", "Unused"};
    for (int i = 0; i < 6; ++i) {
        if (name == names[i]) {
            return i;
        }
    }
    return -2;
}

void Check(const json& drive, const std::string& sfdiskFile) {
    const std::string where = "drive " + std::to_string(drive.at("diskNumber").get<int>());
    const json& rows = drive.at("rows");
    const std::string path = drive.at("path");
    // The lister asks the drive for its size, raw or not.
    Expect(where + " sizeBytes", drive.at("sizeBytes").get<std::int64_t>(), SizeOf(path));
    if (sfdiskFile == "raw") {
        // The inventory's raw list holds no drive handle, so it knows no size.
        Expect(where + " style", drive.at("style"), "RAW");
        Expect(where + " rows", rows.size(), 0u);
        Expect(where + " rows is a list", rows.is_array(), true);
        // No identifier, no table, so no free space measured against one: those fields are left out.
        Expect(where + " identifier given", drive.contains("identifier"), false);
        Expect(where + " freeSpace given", drive.contains("freeSpace"), false);
        Expect(where + " diskId given", drive.at("windows").contains("diskId"), false);
        return;
    }
    const json table = Load(sfdiskFile).at("partitiontable");
    const bool gpt = table.at("label") == "gpt";
    const std::int64_t sector = table.value("sectorsize", 512);
    Expect(where + " style", drive.at("style"), gpt ? "GPT" : "MBR");
    Expect(where + " sectorSize", drive.at("sectorSize").get<std::int64_t>(), sector);
    const std::string id = table.at("id");
    Expect(where + " diskId", drive.at("windows").at("diskId").get<std::string>(),
           gpt ? "{" + Upper(id) + "}" : SignedDecimal(id.substr(2)));
    Expect(where + " identifier", drive.at("identifier"), Lower(id));

    std::vector<Part> expected = Expected(table, sector, path);
    std::vector<Part> listed;
    for (const json& row : rows) {
        if (row.at("rowType") != "partition") {
            continue; // gap rows and the MBR container placeholder
        }
        Part part;
        const json& windows = row.at("windows");
        part.start = row.at("start");
        part.length = row.at("length");
        part.number = windows.value("partitionNumber", 0u); // an extended container has none
        part.kind = gpt ? -1 : KindCode(windows.at("kind"));
        part.type = row.at("partitionType");
        // One name per fact: the type is partitionType, in the table's own form.
        if (gpt) {
            part.gptType = part.type;
        } else {
            part.mbrType = std::stoi(part.type.substr(2), nullptr, 16);
        }
        // GPT fields on GPT drives only, the boot flag on MBR only.
        Expect(where + " GPT fields on " + (gpt ? "GPT" : "MBR"), row.contains("partitionGuid"), gpt);
        Expect(where + " the active flag on " + (gpt ? "GPT" : "MBR"), row.contains("active"), !gpt);
        part.guid = row.value("partitionGuid", "");
        part.name = row.value("partitionName", "");
        part.attributes = row.value("attributes", "");
        part.active = row.value("active", false);
        part.fileSystem = row.value("fileSystem", "");
        part.label = row.value("volumeLabel", "");
        const std::string at = where + " row " + std::to_string(windows.at("index").get<int>());
        Expect(at + " sizeMiB", windows.at("sizeMiB").get<std::int64_t>(), part.length / 1048576);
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
        Expect(at + " partitionType", listed[i].type, expected[i].type);
        Expect(at + " partitionGuid", listed[i].guid, expected[i].guid);
        Expect(at + " partitionName", listed[i].name, expected[i].name);
        Expect(at + " attributes", listed[i].attributes, expected[i].attributes);
        Expect(at + " active", listed[i].active, expected[i].active);
        Expect(at + " fileSystem", listed[i].fileSystem, expected[i].fileSystem);
        Expect(at + " volumeLabel", listed[i].label, expected[i].label);
    }

    if (gpt) {
        // Gap rows: wherever more than 2 MiB lie between a listed partition's end and the next start.
        std::vector<std::array<std::int64_t, 3>> gaps; // start, length, size in MiB
        const std::int64_t diskSize = drive.at("sizeBytes");
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::int64_t end = expected[i].start + expected[i].length;
            const std::int64_t next = i + 1 < expected.size() ? expected[i + 1].start : diskSize;
            if (next > end + 2 * 1048576) {
                gaps.push_back({end, next - end, (next - end) / 1048576});
            }
        }
        if (expected.empty() && diskSize > 2 * 1048576) {
            gaps.push_back({0, diskSize, diskSize / 1048576});
        }
        std::vector<std::array<std::int64_t, 3>> listedGaps;
        for (const json& row : rows) {
            if (row.at("rowType") == "gap") {
                listedGaps.push_back({row.at("start"), row.at("length"), row.at("windows").at("sizeMiB")});
                Expect(where + " gap row kind", row.at("windows").at("kind"), "Unused");
                Expect(where + " gap row partition fields", row.contains("partitionType"), false);
            }
        }
        Expect(where + " gap rows (start, length, MiB)", listedGaps, gaps);
    }

    // The free space and what became of each gap row, in disk order from sfdisk's partitions.
    std::vector<Span> occupied;
    std::vector<Span> containers;
    for (const Part& p : expected) {
        if (p.kind == 1) {
            containers.push_back({p.start, p.start + p.length});
        } else if (p.length > 0) {
            occupied.push_back({p.start, p.start + p.length});
        }
    }
    for (const json& row : rows) {
        if (row.at("rowType") == "gap") {
            Expect(where + " gap row at " + std::to_string(row.at("start").get<std::int64_t>()) + " status",
                   row.at("gapStatus").get<std::string>(),
                   GapStatus(occupied, row.at("start").get<std::int64_t>(),
                             row.at("length").get<std::int64_t>()));
        } else {
            Expect(where + " gapStatus of a row that is no gap", row.contains("gapStatus"), false);
        }
    }
    const std::int64_t size = drive.at("sizeBytes");
    if (gpt) {
        const std::int64_t first = table.at("firstlba").get<std::int64_t>() * sector;
        const std::int64_t last = (table.at("lastlba").get<std::int64_t>() + 1) * sector;
        Expect(where + " freeSpace", drive.at("freeSpace"),
               FreeStretches(occupied, first, last, {},
                             [](std::int64_t from, std::int64_t to) { return to - from > 2 * 1048576; }));
    } else if (sector == 512 && IsRegularFile(path)) {
        // An image's cylinders: 255 heads of 63 sectors; a stretch must span two of their boundaries.
        constexpr std::int64_t cylinder = 255 * 63 * 512;
        Expect(where + " freeSpace", drive.at("freeSpace"),
               FreeStretches(occupied, 0, size, containers, [](std::int64_t from, std::int64_t to) {
                   return to / cylinder - from / cylinder - 1 > 0;
               }));
    }
}

// What `sgdisk -p` printed: the usable area and each partition's first and last sector, in table
// order.
struct SgdiskPrint {
    std::int64_t firstUsable = -1;
    std::int64_t lastUsable = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> partitions;
};

SgdiskPrint ReadSgdiskPrint(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    SgdiskPrint print;
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        long long first = 0;
        long long last = 0;
        if (std::sscanf(line.c_str(), "First usable sector is %lld, last usable sector is %lld", &first,
                        &last) == 2) {
            print.firstUsable = first;
            print.lastUsable = last;
        } else if (line.rfind("Number  Start", 0) == 0) {
            table = true;
        } else if (table) {
            int number = 0;
            if (std::sscanf(line.c_str(), "%d %lld %lld", &number, &first, &last) == 3) {
                print.partitions.emplace_back(first, last);
            }
        }
    }
    if (print.firstUsable < 0 || print.partitions.empty()) {
        throw std::runtime_error(path + " is not what sgdisk -p prints for a table with partitions");
    }
    return print;
}

void CheckAgainstSgdisk(const json& drive, const std::string& printFile) {
    const std::string where =
        "drive " + std::to_string(drive.at("diskNumber").get<int>()) + " against sgdisk -p";
    const SgdiskPrint print = ReadSgdiskPrint(printFile);
    const std::int64_t sector = drive.at("sectorSize");
    const std::int64_t size = drive.at("sizeBytes");
    std::vector<const json*> partitions;
    for (const json& row : drive.at("rows")) {
        if (row.at("rowType") == "partition") {
            partitions.push_back(&row);
        }
    }
    // Table order is the order of Windows' numbers.
    std::sort(partitions.begin(), partitions.end(), [](const json* a, const json* b) {
        return a->at("windows").at("partitionNumber").get<int>() <
               b->at("windows").at("partitionNumber").get<int>();
    });
    Expect(where + " partition count", partitions.size(), print.partitions.size());
    std::vector<std::string> warnings;
    std::vector<Span> occupied;
    for (std::size_t i = 0; i < std::min(partitions.size(), print.partitions.size()); ++i) {
        const auto [first, last] = print.partitions[i];
        const json& row = *partitions[i];
        const std::string at = where + " partition " + std::to_string(i + 1);
        Expect(at + " first sector", row.at("start").get<std::int64_t>() / sector, first);
        Expect(at + " last sector",
               (row.at("start").get<std::int64_t>() + row.at("length").get<std::int64_t>()) / sector - 1,
               last);
        occupied.push_back({first * sector, (last + 1) * sector});
        // Past the disk's end is past the last usable sector too: both are said.
        if (last > print.lastUsable) {
            warnings.push_back("partition " + std::to_string(i + 1) + " ends past the last usable sector " +
                               std::to_string(print.lastUsable));
        }
        if ((last + 1) * sector > size) {
            warnings.push_back("partition " + std::to_string(i + 1) + " ends past the disk's last sector " +
                               std::to_string(size / sector - 1));
        }
    }
    std::vector<std::string> listedWarnings;
    for (const json& w : drive.at("warnings")) {
        if (w.get<std::string>().find(" ends past ") != std::string::npos) {
            listedWarnings.push_back(w);
        }
    }
    Expect(where + " warnings", listedWarnings, warnings);
    Expect(where + " freeSpace", drive.at("freeSpace"),
           FreeStretches(occupied, print.firstUsable * sector, (print.lastUsable + 1) * sector, {},
                         [](std::int64_t from, std::int64_t to) { return to - from > 2 * 1048576; }));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: drumlin-check-listing LIST_JSON "
                             "N=SFDISK_JSON|N=raw|N=absent|N:L=LABEL|N@SGDISK_PRINT ...\n");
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
                        found = found || (d.at("diskNumber") == number &&
                                          row.at("windows").value("driveLetter", "") == letter &&
                                          row.at("windows").value("label", "") == label);
                    }
                }
                Expect("drive " + std::to_string(number) + " has " + letter + ": labelled " + label, found,
                       true);
                continue;
            }
            const std::size_t atSign = arg.find('@');
            if (eq == std::string::npos && atSign != std::string::npos) {
                // N@SGDISK_PRINT: drive N against what sgdisk -p printed for it.
                const int number = std::stoi(arg.substr(0, atSign));
                bool found = false;
                for (const json& d : listing.at("drives")) {
                    if (d.at("diskNumber") == number) {
                        CheckAgainstSgdisk(d, arg.substr(atSign + 1));
                        found = true;
                    }
                }
                Expect("drive " + std::to_string(number) + " listed", found, true);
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
