#include "tools/check/Summary.h"

#include "tools/check/Checker.h"

#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace checker {
namespace {

// A document's report is a few kilobytes; a file far larger is no such document.
constexpr std::streamsize kMostDocumentBytes = 16 << 20;

struct Pc {
    std::string file;
    std::string machine;
    std::string decision; // "reset", "decline" or "error"
    std::string reason;
    std::uint64_t bytesFreed = 0;
};

// The document in text as a PC's verdict; why not, when it is no drumlin-check document.
std::optional<Pc> Read(const std::string& file, const std::string& text, std::string& why) {
    using Json = nlohmann::json;
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kFormat) {
        why = "not a drumlin-check document";
        return std::nullopt;
    }
    if (!doc.contains("formatVersion") || !doc["formatVersion"].is_number_integer() ||
        doc["formatVersion"] != kFormatVersion) {
        why = "a drumlin-check document of another version";
        return std::nullopt;
    }
    const auto text_at = [&](const Json& object, const char* key) -> const Json* {
        return object.is_object() && object.contains(key) && object[key].is_string() ? &object[key] : nullptr;
    };
    const Json* machine = doc.contains("machine") ? text_at(doc["machine"], "hostname") : nullptr;
    const Json* decision = doc.contains("verdict") ? text_at(doc["verdict"], "decision") : nullptr;
    const Json* reason = doc.contains("verdict") ? text_at(doc["verdict"], "reason") : nullptr;
    if (machine == nullptr || decision == nullptr || reason == nullptr) {
        why = "no machine.hostname, verdict.decision or verdict.reason text";
        return std::nullopt;
    }
    Pc pc{file, machine->get<std::string>(), decision->get<std::string>(), reason->get<std::string>(), 0};
    if (pc.decision != "reset" && pc.decision != "decline" && pc.decision != "error") {
        why = "a verdict that is none of reset, decline and error";
        return std::nullopt;
    }
    if (!doc.contains("bytesFreed") || !doc["bytesFreed"].is_number_unsigned() ||
        (pc.decision != "reset" && doc["bytesFreed"] != 0)) {
        why = "no bytesFreed count, or one beside a verdict that frees nothing";
        return std::nullopt;
    }
    pc.bytesFreed = doc["bytesFreed"].get<std::uint64_t>();
    return pc;
}

std::string Csv(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (char c : field) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

} // namespace

int Summarize(const std::vector<std::string>& files, bool csv, std::ostream& out, std::ostream& err) {
    std::vector<Pc> pcs;
    std::size_t skipped = 0;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string why;
        std::optional<Pc> pc;
        if (!in) {
            why = "cannot be read";
        } else {
            std::string text(static_cast<std::size_t>(kMostDocumentBytes) + 1, '\0');
            in.read(text.data(), kMostDocumentBytes + 1);
            text.resize(static_cast<std::size_t>(in.gcount()));
            if (in.bad()) {
                why = "cannot be read";
            } else if (text.size() > static_cast<std::size_t>(kMostDocumentBytes)) {
                why = "too large for a drumlin-check document";
            } else {
                pc = Read(file, text, why);
            }
        }
        if (!pc) {
            err << "drumlin-check: " << platform::Printable(file) << ": " << why << ", skipped\n";
            ++skipped;
            continue;
        }
        pcs.push_back(*pc);
    }

    if (csv) {
        out << "file,machine,decision,reason,bytesFreed\r\n";
        for (const Pc& pc : pcs) {
            out << Csv(pc.file) << ',' << Csv(pc.machine) << ',' << pc.decision << ',' << Csv(pc.reason)
                << ',' << pc.bytesFreed << "\r\n";
        }
    } else {
        std::size_t reset = 0;
        std::size_t errors = 0;
        std::uint64_t freed = 0;
        std::map<std::string, std::size_t> declines;
        for (const Pc& pc : pcs) {
            if (pc.decision == "reset") {
                ++reset;
                freed += pc.bytesFreed;
            } else if (pc.decision == "decline") {
                ++declines[pc.reason];
            } else {
                ++errors;
            }
        }
        std::vector<std::pair<std::string, std::size_t>> reasons(declines.begin(), declines.end());
        std::stable_sort(reasons.begin(), reasons.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::size_t declined = 0;
        for (const auto& r : reasons) {
            declined += r.second;
        }
        out << "PCs: " << pcs.size() << " (" << skipped << " file" << (skipped == 1 ? "" : "s")
            << " skipped)\n"
            << "Would reset: " << reset << ", freeing " << freed << " bytes in all\n"
            << "Would decline: " << declined << "\n";
        for (const auto& [reason, count] : reasons) {
            out << "  " << count << "  " << platform::Printable(reason) << "\n";
        }
        out << "Could not tell: " << errors << "\n";
    }
    out.flush();
    if (!out) {
        err << "drumlin-check: the summary cannot be written\n";
        return kError;
    }
    if (pcs.empty()) {
        return kError;
    }
    return skipped == 0 ? 0 : 1;
}

} // namespace checker
