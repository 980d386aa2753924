// The lister's work: the drives of the installed disk backend as the disk inventory lists them on
// Windows, every drive with its partition rows and unallocated gaps, and beside the inventory's view
// what the lister finds out itself: sizes and places in bytes, partition types by name, GPT names,
// GUIDs and attributes, the MBR active flag, the file system on every partition, the free space the
// table really leaves (FreeSpace) and what became of each gap row. As a table or as JSON.
#include "tools/list/Lister.h"

#include "per/DriveData.h"
#include "per/DriveManager.h"
#include "platform/disk_facts.h"
#include "platform/partition_types.h"
#include "platform/text.h"
#include "tools/list/DiskFacts.h"
#include "tools/list/FreeSpace.h"
#include "tools/list/RowPlaces.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lister {

namespace {

using Json = nlohmann::ordered_json;

// Version of the JSON document. 1 was the document without this field and without the lister's own
// fields; 2 added them; 3 added the true free space, what became of each gap row and the table's
// warnings: a gap row is the inventory's, not free space by itself.
constexpr int kFormatVersion = 3;

const char* const kUsage = "Usage: drumlin-list [--json] [--capture FILE | --replay FILE]\n"
                           "       drumlin-list --help | --version\n";

const char* const kHelp =
    "Lists every drive as the disk inventory sees it on Windows, with what the lister finds on the\n"
    "drive itself: number and path; partition style, size, logical sector size; the disk GUID (GPT)\n"
    "or disk signature (MBR); device type, bus and whether the medium is removable. Then one row per\n"
    "partition or unallocated gap, in the inventory's order:\n"
    "\n"
    "  ###          the row's position in the inventory's list (gap rows count)\n"
    "  Nr           the partition number Windows gives the partition (none for gaps)\n"
    "  Kind         the inventory's kind: Primary, Extended, Logical, Reserved, EfiSystem, Unused\n"
    "  Start, Size  where the row lies on the disk and how large it is (KiB, MiB, GiB, TiB of 1024)\n"
    "  Type         the partition type's name, or its GUID or MBR type byte when unknown;\n"
    "               (free space) for a gap that no partition covers, (gap over partitions) or\n"
    "               (gap partly over partitions) for one that partitions listed elsewhere cover\n"
    "               (the inventory compares each partition only with the one listed before it),\n"
    "               (logical partitions) for the stand-in of an extended partition whose logical\n"
    "               partitions the drive did not report\n"
    "  File system  the file system found on the partition, with or without a drive letter\n"
    "  Label        its volume label\n"
    "  Ltr          the drive letter Windows gives the partition\n"
    "\n"
    "Below the rows, the free space: the stretches in disk order where no partition of the table\n"
    "lies (on GPT inside the table's usable area), longer than the inventory's gap threshold: more\n"
    "than 2 MiB on GPT, across two cylinder boundaries or more on MBR. A partition that ends past the\n"
    "last usable sector or the disk's end, or overlaps another, is listed as it stands and reported\n"
    "on standard error, without changing the exit status; so is every other flaw of a GPT that\n"
    "drumlin-check refuses (a copy that fails its CRC, copies at odds, entry sizes UEFI does not\n"
    "allow, ...).\n"
    "\n"
    "  --json     one JSON document instead of the table, with every field of the inventory and of\n"
    "             the lister (sizes and places in bytes, GPT names, partition GUIDs, attributes)\n"
    "  --capture FILE  also write what the drives answered into FILE, a new file, to be replayed\n"
    "             anywhere (it holds partition tables, names and labels, no file contents), and list\n"
    "             the drives as the capture replays them\n"
    "  --replay FILE   list the drives of a capture instead of this machine's\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n";

const char* const kExitStatus =
    "\n"
    "Exit status: 0 when every named drive was listed, 1 when one could not be, 2 on bad usage.\n";

const char* StyleName(std::int32_t style) {
    switch (style) {
    case PARTITION_STYLE_MBR:
        return "MBR";
    case PARTITION_STYLE_GPT:
        return "GPT";
    case PARTITION_STYLE_RAW:
        return "RAW";
    default:
        return "unknown";
    }
}

const char* DeviceTypeName(std::int32_t type) {
    static const char* const names[] = {"unknown", "no root", "removable", "fixed disk",
                                        "remote",  "CD-ROM",  "RAM disk",  "fixed disk on USB"};
    return type >= 0 && type < 8 ? names[type] : "unknown";
}

// STORAGE_BUS_TYPE by value.
const char* BusName(std::int32_t bus) {
    static const char* const names[] = {"unknown",
                                        "SCSI",
                                        "ATAPI",
                                        "ATA",
                                        "1394",
                                        "SSA",
                                        "Fibre Channel",
                                        "USB",
                                        "RAID",
                                        "iSCSI",
                                        "SAS",
                                        "SATA",
                                        "SD",
                                        "MMC",
                                        "virtual",
                                        "file-backed virtual",
                                        "Storage Spaces",
                                        "NVMe",
                                        "SCM",
                                        "UFS",
                                        "NVMe over Fabrics"};
    return bus >= 0 && bus < static_cast<std::int32_t>(std::size(names)) ? names[bus] : "unknown";
}

// The row's letter alone: the volume lookup leaves ":\" behind it (or alone when there is none).
std::string Letter(const PartitionEntry& row) {
    if (!row.driveLetter.empty() && row.driveLetter[0] >= u'A' && row.driveLetter[0] <= u'Z') {
        return std::string(1, static_cast<char>(row.driveLetter[0]));
    }
    return {};
}

using platform::AppendHex;
using platform::GuidToText;

std::string Hex(std::uint64_t value, int digits) {
    std::string text = "0x";
    AppendHex(text, value, digits);
    return text;
}

// The disk GUID (GPT) or the disk signature in hex (MBR), from the inventory's disk identifier: the
// braced GUID text, or the signature as signed decimal.
std::string Identifier(std::int32_t style, const std::u16string& diskId) {
    const std::string text = platform::ToUtf8(diskId);
    if (style == PARTITION_STYLE_GPT) {
        const std::optional<GUID> guid = platform::GuidFromText(text);
        return guid ? GuidToText(*guid) : std::string();
    }
    if (style == PARTITION_STYLE_MBR && !text.empty()) {
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (end != nullptr && *end == 0) {
            return Hex(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 8);
        }
    }
    return {};
}

const GUID& GptType(const PARTITION_INFORMATION_EX& info) {
    return info.Gpt.PartitionType;
}

std::string TypeText(std::int32_t style, const PARTITION_INFORMATION_EX& info) {
    return style == PARTITION_STYLE_GPT ? GuidToText(GptType(info)) : Hex(info.Mbr.PartitionType, 2);
}

std::string TypeName(std::int32_t style, const PARTITION_INFORMATION_EX& info) {
    const platform::PartitionType* type = style == PARTITION_STYLE_GPT
                                              ? platform::FindGptType(GptType(info))
                                              : platform::FindMbrType(info.Mbr.PartitionType);
    return type != nullptr ? type->name : TypeText(style, info);
}

// Named GPT attribute bits: the three that UEFI defines for every partition, and Microsoft's four of basic
// data partitions, which Windows also sets on recovery partitions. Other bits go by number.
std::vector<std::string> AttributeNames(std::uint64_t attributes) {
    struct Named {
        std::uint64_t bit;
        const char* name;
    };
    static const Named named[] = {
        {platform::kGptAttributeRequired, "required"},
        {platform::kGptAttributeNoBlockIo, "no block I/O protocol"},
        {platform::kGptAttributeLegacyBoot, "legacy BIOS bootable"},
        {platform::kGptAttributeReadOnly, "read-only"},
        {platform::kGptAttributeShadowCopy, "shadow copy"},
        {platform::kGptAttributeHidden, "hidden"},
        {platform::kGptAttributeNoDriveLetter, "no drive letter"},
    };
    std::vector<std::string> names;
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t mask = 1ull << bit;
        if ((attributes & mask) == 0) {
            continue;
        }
        const auto known =
            std::find_if(std::begin(named), std::end(named), [&](const Named& n) { return n.bit == mask; });
        names.push_back(known != std::end(named) ? known->name : "bit " + std::to_string(bit));
    }
    return names;
}

// A byte count for the eye: in the largest unit of 1024 that keeps it at 1 or more, whole or with
// one decimal.
std::string HumanSize(std::int64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 0) {
        return "-" + HumanSize(bytes == INT64_MIN ? INT64_MAX : -bytes);
    }
    const auto value = static_cast<std::uint64_t>(bytes);
    std::size_t unit = 0;
    std::uint64_t scale = 1;
    // 1023.96 MiB would print as 1024.0 MiB: such a value is shown in the next unit.
    while (unit + 1 < std::size(units) &&
           static_cast<double>(value) / static_cast<double>(scale) >= 1023.95) {
        scale *= 1024;
        ++unit;
    }
    if (value % scale == 0) {
        return std::to_string(value / scale) + " " + units[unit];
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(value) / static_cast<double>(scale),
                  units[unit]);
    return text;
}

struct Row {
    const PartitionEntry* entry = nullptr;
    RowPlace place;
    VolumeFacts volume;                        // asked only for rows with a partition number
    GapStatus gapStatus = GapStatus::kUnknown; // gap rows only
};

struct Drive {
    std::int32_t number = 0;
    std::string path;
    PER::DriveData* data = nullptr;
    std::int32_t style = PARTITION_STYLE_RAW;
    DiskFacts facts;
    // From the drive itself whenever it answers, the inventory's size otherwise.
    std::int64_t sizeBytes = 0;
    std::vector<Row> rows;
    // Whether the table was read, so that the free space below is what it leaves.
    bool freeSpaceKnown = false;
    std::vector<FreeStretch> freeSpace;
    std::vector<std::string> warnings;
};

// Everything the lister shows of one drive, asked while the inventory holds its handles.
Drive Collect(platform::DiskApi& api, std::int32_t number, std::string path, PER::DriveData& data) {
    Drive drive;
    drive.number = number;
    drive.path = std::move(path);
    drive.data = &data;
    drive.style = data.GetStyle();
    drive.facts = ReadDiskFacts(api, number, drive.style);
    const std::int64_t listedSize = data.GetDiskSize();
    drive.sizeBytes = drive.facts.geometryRead ? drive.facts.sizeBytes : listedSize;

    std::vector<const PartitionEntry*> entries;
    for (std::int32_t i = 0; i < data.GetEntryCount(); ++i) {
        entries.push_back(data.GetEntry(static_cast<std::uint32_t>(i)));
    }
    // The inventory's own size decides its gap rows, so it places them too.
    const std::vector<RowPlace> places =
        PlaceRows(entries, drive.style, listedSize, drive.facts.cylinderBytes);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Row row;
        row.entry = entries[i];
        row.place = places[i];
        if (!row.place.gap && entries[i]->partitionNumber != 0) {
            row.volume = ReadVolumeFacts(api, number, entries[i]->partitionNumber);
        }
        drive.rows.push_back(std::move(row));
    }
    const TableView& table = drive.facts.table;
    const Occupancy occupancy = OccupancyOf(table);
    for (Row& row : drive.rows) {
        if (row.place.gap) {
            row.gapStatus = StatusOfGap(occupancy, row.place.start, row.place.length, row.place.placed);
        }
    }
    drive.freeSpaceKnown =
        table.read && (table.style == PARTITION_STYLE_GPT || table.style == PARTITION_STYLE_MBR);
    drive.freeSpace = FindFreeSpace(table, drive.sizeBytes, drive.facts.cylinderBytes);
    if (drive.style != PARTITION_STYLE_MBR) {
        // Every problem the one rule for a sound GPT finds, as drumlin-check refuses the table for.
        if (drive.facts.gptUnread) {
            drive.warnings.push_back("its GPT cannot be read: " + *drive.facts.gptUnread);
        }
        for (const format::gpt::Finding& problem : drive.facts.gptProblems) {
            drive.warnings.push_back(format::gpt::Describe(problem));
        }
    } else {
        drive.warnings = TableWarnings(table, drive.sizeBytes, drive.facts.bytesPerSector);
    }
    return drive;
}

bool IsPartition(const Row& row) {
    return !row.place.gap && !row.place.placeholder;
}

const char* RowType(const Row& row) {
    return row.place.gap ? "gap" : row.place.placeholder ? "placeholder" : "partition";
}

Json RowJson(const Drive& drive, const Row& r) {
    const PartitionEntry& row = *r.entry;
    const PARTITION_INFORMATION_EX& info = row.info;
    const bool gpt = drive.style == PARTITION_STYLE_GPT;
    const bool mbr = drive.style == PARTITION_STYLE_MBR;
    const bool partition = IsPartition(r);
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(32); // one allocation for the row's fields
    // The inventory's row, as it stands.
    j["index"] = row.index;
    j["partitionNumber"] = row.partitionNumber;
    j["sizeMB"] = row.sizeMB;
    j["kind"] = row.kind;
    j["kindName"] = PartitionKindName(row.kind);
    j["driveLetter"] = Letter(row);
    j["typeName"] = platform::ToUtf8(row.typeName);
    j["label"] = platform::ToUtf8(row.label);
    j["startingOffset"] = info.StartingOffset.QuadPart;
    j["partitionLength"] = info.PartitionLength.QuadPart;
    j["mbrType"] = mbr ? info.Mbr.PartitionType : 0;
    j["gptType"] = gpt ? GuidToText(GptType(info)) : std::string();
    // The lister's.
    j["rowType"] = RowType(r);
    j["start"] = r.place.start;
    j["length"] = r.place.length;
    j["partitionType"] = partition ? TypeText(drive.style, info) : std::string();
    j["partitionTypeName"] = partition ? TypeName(drive.style, info) : std::string();
    j["partitionGuid"] = partition && gpt ? GuidToText(info.Gpt.PartitionId) : std::string();
    std::u16string name;
    if (partition && gpt) {
        // WCHAR is UTF-16 on every platform (win_types.h checks it on Windows).
        const auto* text = reinterpret_cast<const char16_t*>(info.Gpt.Name);
        name.assign(text, platform::BoundedLength(text, std::size(info.Gpt.Name)));
    }
    j["partitionName"] = platform::ToUtf8(name);
    j["attributes"] = partition && gpt ? Hex(info.Gpt.Attributes, 16) : std::string();
    j["attributeNames"] = partition && gpt ? AttributeNames(info.Gpt.Attributes) : std::vector<std::string>();
    j["active"] = partition && mbr && info.Mbr.BootIndicator != 0;
    j["fileSystem"] = platform::ToUtf8(r.volume.fileSystem);
    j["volumeLabel"] = platform::ToUtf8(r.volume.label);
    j["gapStatus"] = r.place.gap ? GapStatusName(r.gapStatus) : "";
    return j;
}

// The drive's own fields; its rows are written one by one.
Json DriveJson(const Drive& drive) {
    PER::DriveData& data = *drive.data;
    const std::u16string diskId = data.GetDiskId();
    Json j;
    // The inventory's drive, as it stands.
    j["diskNumber"] = drive.number;
    j["path"] = drive.path;
    j["style"] = drive.style;
    j["deviceType"] = data.GetDeviceType();
    j["diskSize"] = data.GetDiskSize();
    j["diskId"] = platform::ToUtf8(diskId);
    // The lister's.
    j["styleName"] = StyleName(drive.style);
    j["sizeBytes"] = drive.sizeBytes;
    j["sectorSize"] = drive.facts.bytesPerSector;
    j["identifier"] = Identifier(drive.style, diskId);
    j["deviceTypeName"] = DeviceTypeName(DeviceTypeCode(drive.facts));
    j["bus"] = BusName(drive.facts.bus);
    j["removable"] = drive.facts.removable;
    j["freeSpaceKnown"] = drive.freeSpaceKnown;
    Json free = Json::array();
    for (const FreeStretch& f : drive.freeSpace) {
        free.push_back({{"start", f.start}, {"length", f.length}, {"insideExtended", f.insideExtended}});
    }
    j["freeSpace"] = std::move(free);
    j["warnings"] = drive.warnings;
    return j;
}

// `value` as the JSON library writes it with two spaces of indent, at `depth` levels of nesting.
// Texts hold no raw line feed (the library escapes it), so every line break is the layout's.
std::string Pretty(const Json& value, int depth) {
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        out.append(text, at, end + 1 - at);
        out += indent;
        at = end + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The document as the JSON library would write it whole, two spaces of indent, written a row at a
// time: a machine with thousands of partitions would otherwise hold a tree of hundreds of thousands
// of small objects, which costs several times what reading its tables does.
void WriteJson(const std::vector<Drive>& drives, std::ostream& out) {
    Json head;
    head["formatVersion"] = kFormatVersion;
    std::string text = Pretty(head, 0);
    text.erase(text.size() - 2); // "\n}"
    text += ",\n  \"drives\": [";
    for (std::size_t d = 0; d < drives.size(); ++d) {
        std::string drive = Pretty(DriveJson(drives[d]), 2);
        drive.erase(drive.size() - 6); // "\n    }"
        text += (d == 0 ? "\n    " : ",\n    ") + drive + ",\n      \"rows\": [";
        for (std::size_t r = 0; r < drives[d].rows.size(); ++r) {
            text += r == 0 ? "\n        " : ",\n        ";
            text += Pretty(RowJson(drives[d], drives[d].rows[r]), 4);
            if (text.size() >= 64 * 1024) {
                out << text;
                text.clear();
            }
        }
        text += drives[d].rows.empty() ? "]\n    }" : "\n      ]\n    }";
    }
    text += drives.empty() ? "]\n}\n" : "\n  ]\n}\n";
    out << text;
}

// Display width of UTF-8 text: one column per code point.
std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends text padded with spaces to width columns, on the left when right-aligned.
void AppendPadded(std::string& out, const std::string& text, std::size_t width, bool right) {
    const std::size_t used = Width(text);
    const std::size_t fill = width > used ? width - used : 0;
    if (right) {
        out.append(fill, ' ');
    }
    out += text;
    if (!right) {
        out.append(fill, ' ');
    }
}

using platform::Printable;

// The Type cell of a gap row: free space only where no partition covers it.
const char* GapText(GapStatus status) {
    switch (status) {
    case GapStatus::kFree:
        return "(free space)";
    case GapStatus::kPartlyOccupied:
        return "(gap partly over partitions)";
    case GapStatus::kOccupied:
        return "(gap over partitions)";
    case GapStatus::kUnknown:
        break;
    }
    return "(gap, not checked)";
}

// The free space below the rows, in disk order, with the threshold it passed.
void PrintFreeSpace(const Drive& drive, std::ostream& out) {
    if (drive.style != PARTITION_STYLE_GPT && drive.style != PARTITION_STYLE_MBR) {
        return;
    }
    const char* rule =
        drive.style == PARTITION_STYLE_GPT ? "more than 2 MiB" : "across two cylinder boundaries or more";
    out << "  Free space where no partition lies (" << rule << "):";
    if (!drive.freeSpaceKnown) {
        out << " not known, the drive's layout could not be read\n\n";
        return;
    }
    if (drive.freeSpace.empty()) {
        out << " none\n\n";
        return;
    }
    out << "\n";
    std::vector<std::array<std::string, 3>> cells = {{"Start", "Size", ""}};
    for (const FreeStretch& f : drive.freeSpace) {
        cells.push_back({HumanSize(f.start), HumanSize(f.length),
                         f.insideExtended ? "inside an extended partition" : ""});
    }
    std::size_t w[2] = {};
    for (const auto& c : cells) {
        w[0] = std::max(w[0], Width(c[0]));
        w[1] = std::max(w[1], Width(c[1]));
    }
    std::string text;
    for (const auto& c : cells) {
        text += "  ";
        AppendPadded(text, c[0], w[0] + 2, true);
        text += "  ";
        AppendPadded(text, c[1], w[1], true);
        if (!c[2].empty()) {
            text += "  " + c[2];
        }
        text += '\n';
    }
    out << text << "\n";
}

void PrintTable(const Drive& drive, std::ostream& out) {
    PER::DriveData& data = *drive.data;
    const DiskFacts& facts = drive.facts;
    out << "Disk " << drive.number << ": " << Printable(drive.path) << "\n";
    out << "  " << StyleName(drive.style) << ", " << HumanSize(drive.sizeBytes) << " (" << drive.sizeBytes
        << " bytes)";
    if (facts.bytesPerSector != 0) {
        out << ", " << facts.bytesPerSector << "-byte sectors";
    }
    out << "\n";
    const std::string id = Identifier(drive.style, data.GetDiskId());
    if (drive.style == PARTITION_STYLE_GPT) {
        out << "  Disk GUID " << (id.empty() ? "(none)" : id) << "\n";
    } else if (drive.style == PARTITION_STYLE_MBR) {
        out << "  Disk signature " << (id.empty() ? "(none)" : id) << "\n";
    } else {
        out << "  No partition table\n";
    }
    out << "  " << DeviceTypeName(DeviceTypeCode(facts)) << ", bus " << BusName(facts.bus) << ", "
        << (facts.removable ? "removable" : "not removable") << "\n\n";
    if (drive.rows.empty()) {
        out << "  No rows.\n\n";
        return;
    }
    constexpr std::size_t kColumns = 9;
    using Cells = std::array<std::string, kColumns>;
    // Right-aligned: position and number, start and size.
    constexpr bool right[kColumns] = {true, true, false, true, true, false, false, false, false};
    std::vector<Cells> cells = {
        {"###", "Nr", "Kind", "Start", "Size", "Type", "File system", "Label", "Ltr"}};
    for (const Row& r : drive.rows) {
        const PartitionEntry& row = *r.entry;
        std::string type = r.place.gap           ? GapText(r.gapStatus)
                           : r.place.placeholder ? "(logical partitions)"
                                                 : TypeName(drive.style, row.info);
        cells.push_back({std::to_string(row.index),
                         row.partitionNumber ? std::to_string(row.partitionNumber) : "",
                         PartitionKindName(row.kind), r.place.placed ? HumanSize(r.place.start) : "?",
                         r.place.placed ? HumanSize(r.place.length) : "?", type,
                         Printable(r.volume.fileSystem), Printable(r.volume.label), Letter(row)});
    }
    std::size_t w[kColumns] = {};
    for (const Cells& c : cells) {
        for (std::size_t k = 0; k < kColumns; ++k) {
            w[k] = std::max(w[k], Width(c[k]));
        }
    }
    std::string text;
    auto line = [&](const Cells& c) {
        for (std::size_t k = 0; k < kColumns; ++k) {
            text += "  ";
            AppendPadded(text, c[k], w[k], right[k]);
        }
        text.erase(text.find_last_not_of(' ') + 1);
        text += '\n';
    };
    line(cells[0]);
    Cells rule;
    for (std::size_t k = 0; k < kColumns; ++k) {
        rule[k] = std::string(w[k], '-');
    }
    line(rule);
    for (std::size_t i = 1; i < cells.size(); ++i) {
        line(cells[i]);
    }
    out << text << "\n";
    PrintFreeSpace(drive, out);
}

} // namespace

int RunLister(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
              std::ostream& out, std::ostream& err) {
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            out << kUsage << "\n" << kHelp << names.Help() << kExitStatus;
            return 0;
        } else if (arg == "--version") {
            out << "drumlin-list " << DRUMLIN_VERSION << "\n";
            return 0;
        } else {
            err << "drumlin-list: unknown argument '" << arg << "'\n" << kUsage;
            return 2;
        }
    }

    platform::ScopedDiskApi use(disk);
    // The inventory keeps the ntdll module it looked up; it belongs to this run's backend.
    PER::DriveManager* manager = PER::DriveManager::Instance();

    std::vector<Drive> drives;
    std::vector<bool> listed(static_cast<std::size_t>(std::max(names.DiskCount(), 0)), false);
    for (std::uint32_t position = 0; position < manager->GetDeviceCount(); ++position) {
        const PER::DriveDevice* device = manager->GetDevice(position);
        PER::DriveData* data = manager->GetDriveData(position);
        if (data == nullptr) {
            continue;
        }
        const std::int32_t number = device->DiskNumber();
        if (static_cast<std::size_t>(number) < listed.size()) {
            listed[static_cast<std::size_t>(number)] = true;
        }
        drives.push_back(Collect(disk, number, names.PathOf(number), *data));
    }

    // What the tables hold that Windows lists as it stands: a word to the user, the status unchanged.
    for (const Drive& drive : drives) {
        for (const std::string& warning : drive.warnings) {
            err << "drumlin-list: drive " << drive.number << " (" << Printable(drive.path) << "): " << warning
                << "\n";
        }
    }

    // Every named drive that is missing from the list gets a reason.
    int status = 0;
    for (std::int32_t n = 0; n < names.DiskCount(); ++n) {
        const std::string path = names.PathOf(n);
        if (path.empty() || listed[static_cast<std::size_t>(n)]) {
            continue;
        }
        std::string reason = "only drives 0 to 31 are listed";
        if (n < platform::kPhysicalDriveCount) {
            const std::optional<std::string> failure = names.OpenFailure(n);
            if (!failure) {
                continue; // no such drive
            }
            reason = *failure;
        }
        if (reason.empty()) {
            reason = "it cannot be read as a disk";
        }
        err << "drumlin-list: drive " << n << " (" << Printable(path) << "): " << reason << "\n";
        status = 1;
    }

    if (json) {
        WriteJson(drives, out);
    } else if (drives.empty()) {
        out << "No drives.\n";
    } else {
        for (const Drive& drive : drives) {
            PrintTable(drive, out);
        }
    }
    PER::DriveManager::Release();
    out.flush();
    if (!out) {
        err << "drumlin-list: cannot write the listing: " << std::strerror(errno) << "\n";
        return 1;
    }
    return status;
}

} // namespace lister
