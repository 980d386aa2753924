#include "tools/check/Detect.h"

#include "platform/text.h"

#include <nlohmann/json.hpp>

namespace checker {
namespace {

using Json = nlohmann::ordered_json;

// The line's texts, each within its own budget; with the fixed fields (some 200 bytes) they add up
// to less than kDetectMostBytes, so that no text can push another out.
constexpr std::size_t kMostHostname = 320;
constexpr std::size_t kMostCapture = 320;
constexpr std::size_t kMostStep = 96;
constexpr std::size_t kMostVersion = 64;
constexpr std::size_t kMostReason = 1024;

constexpr char kCutMark[] = "\xe2\x80\xa6"; // U+2026, escaped \u2026 in the line

std::string Dump(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace

std::string CutForJson(const std::string& text, std::size_t mostBytes) {
    if (Dump(text).size() <= mostBytes) {
        return text;
    }
    // Each byte takes at most 6 bytes escaped (\u00XX, or U+FFFD's \ufffd for a stray byte); a
    // character of 4 bytes takes 12 as its two surrogates. Cut to about what fits, then back off
    // byte by byte to a character's boundary that fits with the mark.
    std::size_t keep = std::min(text.size(), mostBytes);
    for (;;) {
        keep = platform::Utf8CutAt(text, keep);
        std::string cut = text.substr(0, keep) + kCutMark;
        if (keep == 0 || Dump(cut).size() <= mostBytes) {
            return cut;
        }
        const std::size_t over = Dump(cut).size() - mostBytes;
        keep -= std::min(keep, std::max<std::size_t>(1, over / 6));
    }
}

std::string DetectLine(const CheckDocument& doc, const std::string& toolVersion) {
    const DocumentCheck* decided = doc.DecidingCheck();
    const Json step = decided != nullptr ? Json(CutForJson(decided->id, kMostStep)) : Json(nullptr);
    Json line;
    line["format"] = kDetectFormat;
    line["formatVersion"] = kDetectFormatVersion;
    line["toolVersion"] = CutForJson(toolVersion, kMostVersion);
    line["hostname"] = CutForJson(doc.hostname, kMostHostname);
    line["capture"] = doc.capture ? Json(CutForJson(*doc.capture, kMostCapture)) : Json(nullptr);
    line["decision"] = doc.decision;
    line["step"] = step;
    line["reason"] = CutForJson(doc.reason, kMostReason);
    line["bytesFreed"] = doc.bytesFreed;
    line["exitStatus"] = DetectStatus(doc.decision);
    return Dump(line) + "\n";
}

int DetectStatus(const std::string& decision) {
    if (decision == "reset") {
        return kDetectWouldReset;
    }
    if (decision == "decline") {
        return kDetectWouldNotReset;
    }
    return kDetectError;
}

} // namespace checker
