// drumlin-list --json end to end, in-process, on whatever a disk image holds: the input is the image
// (GPT checksums recomputed, see ImageFile.h), listed as disk 0. Whatever the tables and file
// systems say, the listing must be one JSON document (valid UTF-8 throughout: the parser rejects
// anything else), the exit status must agree with what it lists, and every row's index must equal
// its position. Every field the lister adds is there with its type, the image's size is listed, and
// every gap row lies on a stretch of the size the inventory measured.
#include "FuzzInput.h"
#include "ImageFile.h"

#include "platform/posix/PosixDisk.h"
#include "tools/list/Lister.h"
#include "tools/list/PosixDriveNames.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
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
    FUZZ_REQUIRE(document.is_object() && document.value("formatVersion", 0) == 2);
    FUZZ_REQUIRE(document.contains("drives") && document["drives"].is_array());
    const nlohmann::json& drives = document["drives"];
    // One image named: either it is listed and the run succeeds, or it is not and a reason is given.
    FUZZ_REQUIRE(drives.size() <= 1);
    FUZZ_REQUIRE((status == 0) == (drives.size() == 1));
    FUZZ_REQUIRE(status == 0 ? err.str().empty() : (status == 1 && !err.str().empty()));
    for (const nlohmann::json& drive : drives) {
        FUZZ_REQUIRE(drive.is_object());
        FUZZ_REQUIRE(drive.value("diskNumber", -1) == 0);
        FUZZ_REQUIRE(drive.value("path", std::string()) == image);
        FUZZ_REQUIRE(drive.contains("rows") && drive["rows"].is_array());
        // The lister's own size is the image's, raw or not.
        FUZZ_REQUIRE(drive.value("sizeBytes", std::int64_t{-1}) == static_cast<std::int64_t>(size));
        const nlohmann::json& rows = drive["rows"];
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const nlohmann::json& row = rows[i];
            FUZZ_REQUIRE(row.is_object() && row.contains("index") && row["index"].is_number_integer());
            FUZZ_REQUIRE(row["index"].get<std::int64_t>() == static_cast<std::int64_t>(i));
            for (const char* text : {"kindName", "driveLetter", "typeName", "label", "gptType", "rowType",
                                     "partitionType", "partitionTypeName", "partitionGuid", "partitionName",
                                     "attributes", "fileSystem", "volumeLabel"}) {
                FUZZ_REQUIRE(row.contains(text) && row[text].is_string());
            }
            FUZZ_REQUIRE(row.contains("attributeNames") && row["attributeNames"].is_array());
            FUZZ_REQUIRE(row.contains("active") && row["active"].is_boolean());
            FUZZ_REQUIRE(row.contains("start") && row["start"].is_number_integer());
            FUZZ_REQUIRE(row.contains("length") && row["length"].is_number_integer());
            // Every gap row is placed on a stretch of exactly the size the inventory gave it.
            const std::string type = row["rowType"].get<std::string>();
            FUZZ_REQUIRE(type == "partition" || type == "gap" || type == "placeholder");
            if (type == "gap") {
                FUZZ_REQUIRE(row["length"].get<std::int64_t>() / 1048576 ==
                             row["sizeMB"].get<std::int64_t>());
            }
        }
    }
    return 0;
}
