#include "tools/check/Summary.h"

#include "tools/check/CheckDocument.h"
#include "tools/check/Checker.h"

#include "app/ResetCheck.h"
#include "base/Result.h"
#include "platform/disk_facts.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace checker {
namespace {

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
    base::Result<CheckDocument> doc = LoadDocument(file);
    if (!doc) {
        return doc.Reason();
    }
    Pc pc{file, doc->hostname, doc->decision, doc->reason, doc->bytesFreed, "", ""};
    if (pc.decision != "reset" && pc.decision != "decline" && pc.decision != "error") {
        return base::Fail("a verdict that is none of reset, decline and error");
    }
    if (pc.bytesFreed != (pc.decision == "reset" ? kResetFrees : 0)) {
        return base::Fail("no bytesFreed count, or one other than the reset frees (465920 MiB, or nothing)");
    }
    // The step that decided: the first that did not pass.
    for (const DocumentCheck& check : doc->checks) {
        if (!check.passed && pc.step.empty()) {
            pc.step = check.id;
            pc.stepName = check.name;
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
