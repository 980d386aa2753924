// drumlin-list --json end to end, in-process, on whatever a disk image holds: the input is the image
// (GPT checksums recomputed, see ImageFile.h), listed as disk 0. Whatever the tables and file
// systems say, the listing must be one JSON document (valid UTF-8 throughout: the parser rejects
// anything else), the exit status must agree with what it lists, and every row's index must equal
// its position.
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
    FUZZ_REQUIRE(document.is_object() && document.contains("drives") && document["drives"].is_array());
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
        const nlohmann::json& rows = drive["rows"];
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const nlohmann::json& row = rows[i];
            FUZZ_REQUIRE(row.is_object() && row.contains("index") && row["index"].is_number_integer());
            FUZZ_REQUIRE(row["index"].get<std::int64_t>() == static_cast<std::int64_t>(i));
            for (const char* text : {"kindName", "driveLetter", "typeName", "label", "gptType"}) {
                FUZZ_REQUIRE(row.contains(text) && row[text].is_string());
            }
        }
    }
    return 0;
}
