#include "tools/check/Summary.h"

#include "tools/check/CheckDocument.h"
#include "tools/check/Checker.h"
#include "tools/check/FleetFiles.h"

#include "app/ResetCheck.h"
#include "base/Result.h"
#include "platform/disk_facts.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

namespace checker {
namespace {

// What the reset frees on a PC it acts on: the shrink, always the same.
constexpr std::uint64_t kResetFrees = platform::MiB(app::kShrinkMB);

// What the summary keeps of the documents, whatever they hold: the steps that decided declines,
// the first few reasons of each, each text cut. Documents come from PCs that no one vouches for; a
// fleet of them naming a new step or reason each must not make the summary grow with the fleet.
constexpr std::size_t kMostSteps = 64;
constexpr std::size_t kMostReasons = 16;
constexpr std::size_t kMostIdBytes = 128;
constexpr std::size_t kMostNameBytes = 256;
constexpr std::size_t kMostReasonBytes = 512;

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
    Pc pc{
        file, std::move(doc->hostname), std::move(doc->decision), std::move(doc->reason), doc->bytesFreed, "",
        ""};
    if (pc.decision != "reset" && pc.decision != "decline" && pc.decision != "error") {
        return base::Fail("a verdict that is none of reset, decline and error");
    }
    if (pc.bytesFreed != (pc.decision == "reset" ? kResetFrees : 0)) {
        return base::Fail("no bytesFreed count, or one other than the reset frees (465920 MiB, or nothing)");
    }
    if (const DocumentCheck* decided = doc->DecidingCheck()) {
        pc.step = decided->id;
        pc.stepName = decided->name;
    }
    if ((pc.decision == "reset") != pc.step.empty()) {
        return base::Fail(pc.step.empty() ? "a verdict that is no reset with every check passed"
                                          : "a reset with a check that did not pass");
    }
    return pc;
}

// text within mostBytes of UTF-8, cut at a character's boundary with U+2026 where it was cut.
std::string Cut(const std::string& text, std::size_t mostBytes) {
    if (text.size() <= mostBytes) {
        return text;
    }
    return text.substr(0, platform::Utf8CutAt(text, mostBytes - 3)) + "\xe2\x80\xa6";
}

// Declines by the step that decided them (their reasons carry each PC's own figures), with the
// reason most of them gave among the first kMostReasons kinds.
struct Group {
    std::string name;
    std::size_t count = 0;
    std::map<std::string, std::size_t> reasons;
};

class Tally {
  public:
    // Counts pc; false when the bytes freed no longer fit a count.
    bool Add(const Pc& pc) {
        ++pcs_;
        if (pc.decision == "reset") {
            ++reset_;
            if (freed_ > std::numeric_limits<std::uint64_t>::max() - pc.bytesFreed) {
                return false;
            }
            freed_ += pc.bytesFreed;
        } else if (pc.decision == "decline") {
            ++declined_;
            const std::string id = Cut(pc.step, kMostIdBytes);
            auto it = steps_.find(id);
            if (it == steps_.end()) {
                if (steps_.size() == kMostSteps) {
                    ++otherSteps_;
                    return true;
                }
                it = steps_.emplace(id, Group{Cut(pc.stepName, kMostNameBytes), 0, {}}).first;
            }
            Group& g = it->second;
            ++g.count;
            const std::string reason = Cut(pc.reason, kMostReasonBytes);
            const auto known = g.reasons.find(reason);
            if (known != g.reasons.end()) {
                ++known->second;
            } else if (g.reasons.size() < kMostReasons) {
                g.reasons.emplace(reason, 1);
            }
        } else {
            ++errors_;
        }
        return true;
    }
    void Skipped() { ++skipped_; }
    std::size_t Pcs() const { return pcs_; }
    std::size_t SkippedCount() const { return skipped_; }

    void WriteText(std::ostream& out) const {
        out << "PCs: " << pcs_ << " (" << skipped_ << " file" << (skipped_ == 1 ? "" : "s") << " skipped)\n"
            << "Would reset: " << reset_ << ", freeing " << freed_ << " bytes"
            << (freed_ >= 1024 ? " (" + HumanBytes(freed_) + ")" : std::string()) << " in all\n"
            << "Would decline: " << declined_ << "\n";
        for (const auto& [id, g] : Ordered()) {
            out << "  " << g->count << "  " << platform::Printable(g->name) << ": not so; for instance, "
                << platform::Printable(Example(*g)) << "\n";
        }
        if (otherSteps_ != 0) {
            out << "  " << otherSteps_ << "  steps beyond the first " << kMostSteps
                << " kinds, not told apart\n";
        }
        out << "Could not tell: " << errors_ << "\n";
    }

    void WriteJson(std::ostream& out) const {
        using Json = nlohmann::ordered_json;
        Json doc;
        doc["format"] = kSummaryFormat;
        doc["formatVersion"] = kSummaryFormatVersion;
        doc["pcs"] = pcs_;
        doc["filesSkipped"] = skipped_;
        doc["wouldReset"] = {{"count", reset_}, {"bytesFreed", freed_}};
        Json steps = Json::array();
        for (const auto& [id, g] : Ordered()) {
            steps.push_back({{"id", *id}, {"name", g->name}, {"count", g->count}, {"example", Example(*g)}});
        }
        doc["wouldDecline"] = {{"count", declined_}, {"steps", steps}, {"otherSteps", otherSteps_}};
        doc["couldNotTell"] = {{"count", errors_}};
        out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    }

  private:
    // The steps, most PCs first, then by id.
    std::vector<std::pair<const std::string*, const Group*>> Ordered() const {
        std::vector<std::pair<const std::string*, const Group*>> groups;
        for (const auto& [id, group] : steps_) {
            groups.emplace_back(&id, &group);
        }
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
        return groups;
    }
    static const std::string& Example(const Group& g) {
        return std::max_element(g.reasons.begin(), g.reasons.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    }

    std::size_t pcs_ = 0;
    std::size_t skipped_ = 0;
    std::size_t reset_ = 0;
    std::size_t declined_ = 0;
    std::size_t errors_ = 0;
    std::size_t otherSteps_ = 0;
    std::uint64_t freed_ = 0;
    std::map<std::string, Group> steps_;
};

} // namespace

std::string HumanBytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    std::size_t unit = 0;
    double value = static_cast<double>(bytes) / 1024;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    // A figure that rounds to 1024 of a unit is 1 of the next: never "1024 KiB".
    if (std::round(value) >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    const double tenths = std::round(value * 10) / 10;
    if (value >= 10 || tenths == std::floor(tenths)) {
        std::snprintf(text, sizeof text, "%.0f %s", std::round(value), kUnits[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", tenths, kUnits[unit]);
    }
    return text;
}

int Summarize(const std::vector<std::string>& operands, bool nulls, SummaryForm form, std::istream& in,
              std::ostream& out, std::ostream& err) {
    Tally tally;
    bool overflow = false;
    if (form == SummaryForm::kCsv) {
        out << "file,machine,decision,step,reason,bytesFreed\r\n";
    }
    const auto skip = [&](const std::string& name, const std::string& why) {
        err << "drumlin-check: " << platform::Printable(name) << ": " << platform::Printable(why)
            << ", skipped\n";
        tally.Skipped();
    };
    FleetVisitor visit;
    visit.skip = skip;
    visit.file = [&](const std::string& file) {
        const base::Result<Pc> pc = Read(file);
        if (!pc) {
            skip(file, pc.Message());
            return;
        }
        overflow = overflow || !tally.Add(*pc);
        if (form == SummaryForm::kCsv) {
            // The texts come from the PCs themselves: each is escaped, and kept from being a formula.
            out << platform::CsvField(pc->file) << ',' << platform::CsvField(pc->machine) << ','
                << pc->decision << ',' << platform::CsvField(pc->step) << ','
                << platform::CsvField(pc->reason) << ',' << pc->bytesFreed << "\r\n";
        }
    };
    VisitFleet(operands, nulls, in, visit);
    if (overflow) {
        err << "drumlin-check: the bytes freed add up to more than a 64-bit count holds\n";
        return kError;
    }
    if (form == SummaryForm::kText) {
        tally.WriteText(out);
    } else if (form == SummaryForm::kJson) {
        tally.WriteJson(out);
    }
    out.flush();
    if (!out) {
        err << "drumlin-check: the summary cannot be written\n";
        return kError;
    }
    if (tally.Pcs() == 0) {
        return kError;
    }
    return tally.SkippedCount() == 0 ? 0 : 1;
}

} // namespace checker
