#include "tools/list/JsonListing.h"

#include <nlohmann/json.hpp>

#include <string>

namespace lister {

namespace {

using Json = nlohmann::ordered_json;

Json RowJson(const ListedRow& row) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(32); // one allocation for the row's fields
    // The inventory's row, as it stands.
    j["index"] = row.index;
    j["partitionNumber"] = row.partitionNumber;
    j["sizeMB"] = row.sizeMB;
    j["kind"] = row.kind;
    j["kindName"] = row.kindName;
    j["driveLetter"] = row.letter;
    j["typeName"] = row.typeName;
    j["label"] = row.label;
    j["startingOffset"] = row.startingOffset;
    j["partitionLength"] = row.partitionLength;
    j["mbrType"] = row.mbrType;
    j["gptType"] = row.gptType;
    // The lister's.
    j["rowType"] = RowTypeName(row.type);
    j["start"] = row.start;
    j["length"] = row.length;
    j["partitionType"] = row.partitionType;
    j["partitionTypeName"] = row.partitionTypeName;
    j["partitionGuid"] = row.partitionGuid;
    j["partitionName"] = row.partitionName;
    j["attributes"] = row.attributes;
    j["attributeNames"] = row.attributeNames;
    j["active"] = row.active;
    j["fileSystem"] = row.fileSystem;
    j["volumeLabel"] = row.volumeLabel;
    j["gapStatus"] = row.type == RowType::kGap ? GapStatusName(row.gapStatus) : "";
    return j;
}

// The drive's own fields; its rows are written one by one.
Json DriveJson(const ListedDrive& drive) {
    Json j;
    // The inventory's drive, as it stands.
    j["diskNumber"] = drive.number;
    j["path"] = drive.path;
    j["style"] = drive.style;
    j["deviceType"] = drive.deviceType;
    j["diskSize"] = drive.diskSize;
    j["diskId"] = drive.diskId;
    // The lister's.
    j["styleName"] = drive.styleName;
    j["sizeBytes"] = drive.sizeBytes;
    j["sectorSize"] = drive.sectorSize;
    j["identifier"] = drive.identifier;
    j["deviceTypeName"] = drive.deviceTypeName;
    j["bus"] = drive.bus;
    j["removable"] = drive.removable;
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

} // namespace

// Written a row at a time: a machine with thousands of partitions would otherwise hold a tree of
// hundreds of thousands of small objects, which costs several times what reading its tables does.
void WriteJson(const Listing& listing, std::ostream& out) {
    const std::vector<ListedDrive>& drives = listing.drives;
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
            text += Pretty(RowJson(drives[d].rows[r]), 4);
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
