// Fuzz target for the capture reader (drumlin-list --replay, drumlin-check --replay, vkdrumlin's
// DRUMLIN_REPLAY): any text is either refused with its reason or read into a capture that writes
// back to a document that reads to the same capture, and whose drives list as JSON that parses, with
// an exit status that agrees with what was listed and warnings on standard error that agree with the
// listing's; drumlin-check decides on the drives and says so in a document whose exit status is its
// own. The text is read from a file too, through the bounded reader the programs use: it must be
// refused or read exactly as the text is.
#include "FuzzInput.h"
#include "ImageFile.h"

#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "tools/check/Checker.h"
#include "tools/list/CaptureOptions.h"
#include "tools/list/Lister.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static fuzz::TempFile file("drumlin-fuzz-capture");
    const base::Result<platform::capture::Capture> loaded =
        platform::capture::LoadCapture(file.Write(data, size));
    const base::Result<platform::capture::Capture> read = platform::capture::FromJson(text);
    if (!read) {
        FUZZ_REQUIRE(!loaded && loaded.Message() == read.Message());
        return 0;
    }
    FUZZ_REQUIRE(loaded);
    const platform::capture::Capture& capture = *read;
    const std::string written = platform::capture::ToJson(capture);
    FUZZ_REQUIRE(platform::capture::ToJson(*loaded) == written);
    const base::Result<platform::capture::Capture> again = platform::capture::FromJson(written);
    if (!again || platform::capture::ToJson(*again) != written) {
        std::abort(); // a capture must survive its own document
    }
    platform::capture::ReplayDisk replay(capture);
    lister::ReplayDriveNames names(replay);
    std::ostringstream out;
    std::ostringstream err;
    const int status = lister::RunLister({"--json"}, replay, names, out, err);
    if (status != 0 && status != 1) {
        std::abort();
    }
    const nlohmann::json document = nlohmann::json::parse(out.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("drives") ||
        !document["drives"].is_array()) {
        std::abort();
    }
    // Standard error opens with each listed drive's warnings, one line each, which leave the status
    // alone; what follows names the drives not listed, and only then is the status 1.
    const std::string said = err.str();
    std::size_t at = 0;
    for (const nlohmann::json& drive : document["drives"]) {
        if (!drive.is_object() || !drive.contains("warnings") || !drive["warnings"].is_array()) {
            std::abort();
        }
        for (const nlohmann::json& warning : drive["warnings"]) {
            if (!warning.is_string()) {
                std::abort();
            }
            const std::size_t end = said.find('\n', at);
            const std::string tail = "): " + warning.get<std::string>();
            if (end == std::string::npos || end - at < tail.size() ||
                said.compare(end - tail.size(), tail.size(), tail) != 0) {
                std::abort();
            }
            at = end + 1;
        }
    }
    if ((status == 0) != (at == said.size())) {
        std::abort();
    }

    // What the reset would do on the captured drives, as drumlin-check --replay --json tells it.
    std::ostringstream checkOut;
    std::ostringstream checkErr;
    const int decided = checker::RunCheck({"--json"}, replay, checker::Machine{}, checkOut, checkErr);
    FUZZ_REQUIRE(decided == checker::kWouldReset || decided == checker::kWouldDecline ||
                 decided == checker::kError);
    const nlohmann::json verdict = nlohmann::json::parse(checkOut.str(), nullptr, false);
    FUZZ_REQUIRE(!verdict.is_discarded() && verdict.is_object() && verdict.contains("verdict"));
    FUZZ_REQUIRE(verdict["verdict"]["exitStatus"] == decided);
    return 0;
}
