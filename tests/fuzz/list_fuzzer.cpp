// drumlin-list --json end to end, in-process, on whatever a disk image holds: the input is the image
// (GPT checksums recomputed, see ImageFile.h), listed as disk 0. Whatever the tables and file
// systems say, the listing must be one JSON document (valid UTF-8 throughout: the parser rejects
// anything else), the exit status must agree with what it lists, standard error must hold only the
// drive's warnings, and every row's index must equal its position. Every field the lister adds is
// there with its type, the image's size is listed, and every gap row lies on a stretch of the size
// the inventory measured. The free space never touches a partition the inventory lists: its
// stretches lie on the disk in order, apart, each longer than 2 MiB on GPT; a gap row said to be
// free lies over no listed partition.
#include "FuzzInput.h"
#include "ImageFile.h"

#include "platform/posix/PosixDisk.h"
#include "tools/list/Lister.h"
#include "tools/list/PosixDriveNames.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& image = fuzz::WriteImage(data, size);
    platform::posix::PosixDisk disk(std::vector<std::string>{image});
    std::ostringstream out;
    std::ostringstream err;
    lister::PosixDriveNames names(disk);
    const int status = lister::RunLister({"--json"}, disk, names, out, err);

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(out.str());
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "the listing is not JSON: %s\n", e.what());
        FUZZ_REQUIRE(false);
    }
    FUZZ_REQUIRE(document.is_object() && document.value("format", "") == "drumlin-list" &&
                 document.value("formatVersion", 0) == 4);
    FUZZ_REQUIRE(document.contains("drives") && document["drives"].is_array());
    const nlohmann::json& drives = document["drives"];
    // One image named: either it is listed and the run succeeds, or it is not and a reason is given.
    FUZZ_REQUIRE(drives.size() <= 1);
    FUZZ_REQUIRE((status == 0) == (drives.size() == 1));
    FUZZ_REQUIRE(status == 0 || (status == 1 && !err.str().empty()));
    for (const nlohmann::json& drive : drives) {
        FUZZ_REQUIRE(drive.is_object());
        FUZZ_REQUIRE(drive.value("diskNumber", -1) == 0);
        FUZZ_REQUIRE(drive.value("path", std::string()) == image);
        FUZZ_REQUIRE(drive.contains("rows") && drive["rows"].is_array());
        // The lister's own size is the image's, raw or not.
        FUZZ_REQUIRE(drive.value("sizeBytes", std::int64_t{-1}) == static_cast<std::int64_t>(size));
        // Standard error holds the drive's warnings, one line each, and nothing else.
        FUZZ_REQUIRE(drive.contains("warnings") && drive["warnings"].is_array());
        std::string warnings;
        for (const nlohmann::json& w : drive["warnings"]) {
            FUZZ_REQUIRE(w.is_string());
            warnings += "drumlin-list: drive 0 (" + image + "): " + w.get<std::string>() + "\n";
        }
        FUZZ_REQUIRE(err.str() == warnings);
        const nlohmann::json& rows = drive["rows"];
        // What the inventory lists as partitions holding data: not an extended container's row.
        std::vector<std::pair<std::int64_t, std::int64_t>> partitions;
        for (const nlohmann::json& row : rows) {
            if (row.is_object() && row.value("rowType", "") != "gap" && row.contains("windows") &&
                row["windows"].is_object() && row["windows"].value("kind", "") != "Extended" &&
                row.contains("start") && row["start"].is_number_integer() && row.contains("length") &&
                row["length"].is_number_integer() && row["length"].get<std::int64_t>() > 0) {
                const std::int64_t start = row["start"].get<std::int64_t>();
                const std::int64_t length = row["length"].get<std::int64_t>();
                partitions.emplace_back(start, start > INT64_MAX - length ? INT64_MAX : start + length);
            }
        }
        auto overPartitions = [&](std::int64_t start, std::int64_t end) {
            for (const auto& [from, to] : partitions) {
                if (from < end && start < to) {
                    return true;
                }
            }
            return false;
        };
        // The free space is there exactly when the table was read (never for a raw drive).
        const std::string style = drive.value("style", "");
        FUZZ_REQUIRE(style == "GPT" || style == "MBR" || style == "RAW");
        FUZZ_REQUIRE(!drive.contains("freeSpace") || (drive["freeSpace"].is_array() && style != "RAW"));
        std::int64_t previousEnd = 0;
        for (const nlohmann::json& f : drive.value("freeSpace", nlohmann::json::array())) {
            FUZZ_REQUIRE(f.is_object() && f.contains("start") && f["start"].is_number_integer() &&
                         f.contains("length") && f["length"].is_number_integer() &&
                         f.contains("insideExtended") && f["insideExtended"].is_boolean());
            const std::int64_t start = f["start"].get<std::int64_t>();
            const std::int64_t length = f["length"].get<std::int64_t>();
            FUZZ_REQUIRE(start >= previousEnd && length > 0 &&
                         length <= static_cast<std::int64_t>(size) - start);
            FUZZ_REQUIRE(style != "GPT" || length > 2 * 1048576);
            FUZZ_REQUIRE(!overPartitions(start, start + length));
            previousEnd = start + length;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const nlohmann::json& row = rows[i];
            FUZZ_REQUIRE(row.is_object() && row.contains("windows") && row["windows"].is_object());
            const nlohmann::json& windows = row["windows"];
            FUZZ_REQUIRE(windows.contains("index") && windows["index"].is_number_integer());
            FUZZ_REQUIRE(windows["index"].get<std::int64_t>() == static_cast<std::int64_t>(i));
            FUZZ_REQUIRE(windows.contains("kind") && windows["kind"].is_string());
            FUZZ_REQUIRE(row.contains("rowType") && row["rowType"].is_string());
            const std::string type = row["rowType"].get<std::string>();
            FUZZ_REQUIRE(type == "partition" || type == "gap" || type == "placeholder");
            // The facts of a partition are on partitions alone, GPT's on GPT drives, MBR's on MBR.
            const bool partition = type == "partition";
            for (const char* text : {"partitionType", "partitionTypeName"}) {
                FUZZ_REQUIRE(row.contains(text) == partition && (!partition || row[text].is_string()));
            }
            for (const char* text : {"partitionGuid", "partitionName", "attributes"}) {
                FUZZ_REQUIRE(row.contains(text) == (partition && style == "GPT"));
            }
            FUZZ_REQUIRE(row.contains("active") == (partition && style == "MBR"));
            FUZZ_REQUIRE(row.contains("fileSystem") == row.contains("volumeLabel"));
            FUZZ_REQUIRE(row.contains("start") == row.contains("length"));
            FUZZ_REQUIRE(row.contains("gapStatus") == (type == "gap"));
            if (type == "gap") {
                // Every gap row is placed on a stretch of exactly the size the inventory gave it.
                FUZZ_REQUIRE(row.contains("start") && row["start"].is_number_integer() &&
                             row["length"].is_number_integer());
                FUZZ_REQUIRE(row["gapStatus"].is_string());
                const std::string status = row["gapStatus"].get<std::string>();
                FUZZ_REQUIRE(row["length"].get<std::int64_t>() / 1048576 ==
                             windows.value("sizeMiB", std::int64_t{-1}));
                FUZZ_REQUIRE(status == "free" || status == "partly occupied" || status == "occupied" ||
                             status == "unknown");
                // Free only where the inventory lists no partition either.
                const std::int64_t start = row["start"].get<std::int64_t>();
                const std::int64_t length = row["length"].get<std::int64_t>();
                FUZZ_REQUIRE(status != "free" || length <= 0 ||
                             !overPartitions(start, start > INT64_MAX - length ? INT64_MAX : start + length));
            }
        }
    }
    return 0;
}
