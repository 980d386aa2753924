#include "tools/check/Summary.h"

#include "tools/check/Checker.h"

#include "app/ResetCheck.h"
#include "base/Result.h"
#include "platform/disk_facts.h"
#include "platform/document/JsonDocument.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace checker {
namespace {

// A document is a few kilobytes (3.2 KB for a PC that would be reset), nested 4 levels deep with
// some hundred values: a file far beyond that is no such document, and is refused before it costs
// more than a few times the limit to read.
constexpr platform::document::Limits kDocumentLimits{"drumlin-check document", 1024 * 1024, 32, 100000};
// What the reset frees on a PC it acts on: the shrink, always the same.
constexpr std::uint64_t kResetFrees = platform::MiB(app::kShrinkMB);

struct Pc {
    std::string file;
    std::string machine;
    std::string decision; // "reset", "decline" or "error"
    std::string reason;
    std::uint64_t bytesFreed = 0;
    std::string step;     // the id of the step that decided a decline or an error ("" for a reset)
    std::string stepName; // and its name
};

// The document file as a PC's verdict; why not, when it is no drumlin-check document.
base::Result<Pc> Read(const std::string& file) {
    using Json = nlohmann::json;
    const base::Result<Json> read = platform::document::Load(file, kDocumentLimits);
    if (!read) {
        return read.Reason();
    }
    const Json& doc = *read;
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kFormat) {
        return base::Fail("not a drumlin-check document");
    }
    if (!doc.contains("formatVersion") || !doc["formatVersion"].is_number_integer() ||
        doc["formatVersion"] != kFormatVersion) {
        return base::Fail("a drumlin-check document of another version");
    }
    const auto textAt = [](const Json& object, const char* key) -> const Json* {
        return object.is_object() && object.contains(key) && object[key].is_string() ? &object[key] : nullptr;
    };
    const Json* machine = doc.contains("machine") ? textAt(doc["machine"], "hostname") : nullptr;
    const Json* decision = doc.contains("verdict") ? textAt(doc["verdict"], "decision") : nullptr;
    const Json* reason = doc.contains("verdict") ? textAt(doc["verdict"], "reason") : nullptr;
    if (machine == nullptr || decision == nullptr || reason == nullptr) {
        return base::Fail("no machine.hostname, verdict.decision or verdict.reason text");
    }
    Pc pc{file, machine->get<std::string>(), decision->get<std::string>(), reason->get<std::string>(), 0, "",
          ""};
    if (pc.decision != "reset" && pc.decision != "decline" && pc.decision != "error") {
        return base::Fail("a verdict that is none of reset, decline and error");
    }
    if (!doc.contains("bytesFreed") || !doc["bytesFreed"].is_number_unsigned() ||
        doc["bytesFreed"].get<std::uint64_t>() != (pc.decision == "reset" ? kResetFrees : 0)) {
        return base::Fail("no bytesFreed count, or one other than the reset frees (465920 MiB, or nothing)");
    }
    pc.bytesFreed = doc["bytesFreed"].get<std::uint64_t>();
    // The step that decided: the first that did not pass.
    if (!doc.contains("checks") || !doc["checks"].is_array()) {
        return base::Fail("no checks");
    }
    for (const Json& check : doc["checks"]) {
        const Json* id = textAt(check, "id");
        const Json* name = textAt(check, "name");
        if (id == nullptr || name == nullptr || !check.contains("passed") || !check["passed"].is_boolean()) {
            return base::Fail("a check without an id, a name or whether it passed");
        }
        if (!check["passed"].get<bool>() && pc.step.empty()) {
            pc.step = id->get<std::string>();
            pc.stepName = name->get<std::string>();
        }
    }
    if ((pc.decision == "reset") != pc.step.empty()) {
        return base::Fail(pc.step.empty() ? "a verdict that is no reset with every check passed"
                                          : "a reset with a check that did not pass");
    }
    return pc;
}

// Declines by the step that decided them (their reasons carry each PC's own figures), with the
// reason most of them gave.
struct Group {
    std::string name;
    std::size_t count = 0;
    std::map<std::string, std::size_t> reasons;
};

void PrintSummary(const std::vector<Pc>& pcs, std::size_t skipped, std::ostream& out) {
    std::size_t reset = 0;
    std::size_t errors = 0;
    std::uint64_t freed = 0;
    std::map<std::string, Group> declines;
    for (const Pc& pc : pcs) {
        if (pc.decision == "reset") {
            ++reset;
            freed += pc.bytesFreed; // each is the shrink: no count of PCs comes near wrapping
        } else if (pc.decision == "decline") {
            Group& g = declines[pc.step];
            g.name = pc.stepName;
            ++g.count;
            ++g.reasons[pc.reason];
        } else {
            ++errors;
        }
    }
    std::vector<const Group*> groups;
    std::size_t declined = 0;
    for (const auto& [step, group] : declines) {
        groups.push_back(&group);
        declined += group.count;
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group* a, const Group* b) { return a->count > b->count; });
    out << "PCs: " << pcs.size() << " (" << skipped << " file" << (skipped == 1 ? "" : "s") << " skipped)\n"
        << "Would reset: " << reset << ", freeing " << freed << " bytes in all\n"
        << "Would decline: " << declined << "\n";
    for (const Group* g : groups) {
        const auto common =
            std::max_element(g->reasons.begin(), g->reasons.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        out << "  " << g->count << "  " << platform::Printable(g->name) << ": not so; for instance, "
            << platform::Printable(common->first) << "\n";
    }
    out << "Could not tell: " << errors << "\n";
}

} // namespace

int Summarize(const std::vector<std::string>& files, bool csv, std::ostream& out, std::ostream& err) {
    std::vector<Pc> pcs;
    std::size_t skipped = 0;
    for (const std::string& file : files) {
        const base::Result<Pc> pc = Read(file);
        if (!pc) {
            err << "drumlin-check: " << platform::Printable(file) << ": " << platform::Printable(pc.Message())
                << ", skipped\n";
            ++skipped;
            continue;
        }
        pcs.push_back(*pc);
    }

    if (csv) {
        out << "file,machine,decision,step,reason,bytesFreed\r\n";
        for (const Pc& pc : pcs) {
            // The texts come from the PCs themselves: each is escaped, and kept from being a formula.
            out << platform::CsvField(pc.file) << ',' << platform::CsvField(pc.machine) << ',' << pc.decision
                << ',' << platform::CsvField(pc.step) << ',' << platform::CsvField(pc.reason) << ','
                << pc.bytesFreed << "\r\n";
        }
    } else {
        PrintSummary(pcs, skipped, out);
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
