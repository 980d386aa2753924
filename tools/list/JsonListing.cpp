#include "tools/list/JsonListing.h"

#include <nlohmann/json.hpp>

#include <string>

namespace lister {

namespace {

using Json = nlohmann::ordered_json;

// The inventory's own record of the row, as Windows' view of it; texts it left empty are left out.
Json WindowsJson(const ListedRow& row) {
    Json j = Json::object();
    j["index"] = row.index;
    if (row.partitionNumber != 0) {
        j["partitionNumber"] = row.partitionNumber;
    }
    j["sizeMiB"] = row.sizeMB;
    j["kind"] = row.kindName;
    for (const auto& [key, text] : {std::pair<const char*, const std::string*>{"driveLetter", &row.letter},
                                    {"typeName", &row.typeName},
                                    {"label", &row.label}}) {
        if (!text->empty()) {
            j[key] = *text;
        }
    }
    return j;
}

// One name per fact, and only the facts that apply to the row: a gap has no partition fields, an
// MBR partition no GPT ones, a row the lister could not place no start or length.
Json RowJson(const ListedRow& row, bool gpt) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(16); // one allocation for the row's fields
    j["rowType"] = RowTypeName(row.type);
    if (row.placed) {
        j["start"] = row.start;
        j["length"] = row.length;
    }
    if (row.type == RowType::kPartition) {
        j["partitionType"] = row.partitionType;
        j["partitionTypeName"] = row.partitionTypeName;
        if (gpt) {
            j["partitionGuid"] = row.partitionGuid;
            j["partitionName"] = row.partitionName;
            j["attributes"] = row.attributes;
            j["attributeNames"] = row.attributeNames;
        } else {
            j["active"] = row.active;
        }
    }
    if (!row.fileSystem.empty()) {
        j["fileSystem"] = row.fileSystem;
        j["volumeLabel"] = row.volumeLabel;
    }
    if (row.type == RowType::kGap) {
        j["gapStatus"] = GapStatusName(row.gapStatus);
    }
    j["windows"] = WindowsJson(row);
    return j;
}

// The drive's own fields; its rows are written one by one.
Json DriveJson(const ListedDrive& drive) {
    Json j;
    j["diskNumber"] = drive.number;
    j["path"] = drive.path;
    j["style"] = drive.styleName;
    j["sizeBytes"] = drive.sizeBytes;
    if (drive.sectorSize != 0) {
        j["sectorSize"] = drive.sectorSize;
    }
    if (!drive.identifier.empty()) {
        j["identifier"] = drive.identifier;
    }
    j["deviceType"] = drive.deviceTypeName;
    j["bus"] = drive.bus;
    j["removable"] = drive.removable;
    if (drive.freeSpaceKnown) {
        Json free = Json::array();
        for (const FreeStretch& f : drive.freeSpace) {
            free.push_back({{"start", f.start}, {"length", f.length}, {"insideExtended", f.insideExtended}});
        }
        j["freeSpace"] = std::move(free);
    }
    j["warnings"] = drive.warnings;
    // The inventory's own record of the drive: its device type code (for a raw drive, disk 0's, as
    // the reset tool's first line shows it) and its disk identifier text, which a raw drive has not.
    Json windows = {{"deviceType", drive.deviceType}};
    if (!drive.diskId.empty()) {
        windows["diskId"] = drive.diskId;
    }
    j["windows"] = std::move(windows);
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

} // namespace

// Written a row at a time: a machine with thousands of partitions would otherwise hold a tree of
// hundreds of thousands of small objects, which costs several times what reading its tables does.
void WriteJson(const Listing& listing, std::ostream& out) {
    const std::vector<ListedDrive>& drives = listing.drives;
    Json head;
    head["format"] = kFormat;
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
            text += Pretty(RowJson(drives[d].rows[r], drives[d].style == PARTITION_STYLE_GPT), 4);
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

} // namespace lister
