#include "tools/check/Checker.h"

#include "app/DriveSectors.h"
#include "app/ResetCheck.h"
#include "per/DriveManager.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/disk_facts.h"
#include "platform/partition_types.h"
#include "platform/text.h"
#include "tools/check/Prediction.h"
#include "tools/check/Summary.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>

#ifndef DRUMLIN_VERSION
#define DRUMLIN_VERSION "unknown"
#endif

namespace checker {
namespace {

using Json = nlohmann::ordered_json;

const char kUsage[] =
    "Usage: drumlin-check [--json] [--replay FILE]\n"
    "       drumlin-check --summary [--csv] FILE...\n"
    "\n"
    "Tells what the reset tool VkDrumlin would do on this machine's drives: every check it makes on\n"
    "the first listed drive, with the facts it looked at, its verdict, and the disk as diskpart would\n"
    "leave it after a Yes. It changes nothing, asks nothing and runs nothing.\n"
    "\n"
    "  --json          one JSON document (format \"drumlin-check\", formatVersion 1) instead of the report\n"
    "  --replay FILE   the drives of a capture (drumlin-list --capture) instead of this machine's\n"
    "  --summary FILE...  what many such documents (one per PC) say together: how many PCs would be\n"
    "                  reset, how many decline and why, the space that would be freed; files that are\n"
    "                  not such documents are named on standard error and skipped\n"
    "  --csv           with --summary: one line per PC, for a spreadsheet\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 the tool would ask and go ahead, 1 it would decline, 2 an error (no drive is\n"
    "listed, bad arguments, a capture that does not load). --summary: 0 every file was read, 1 some\n"
    "were skipped, 2 bad arguments or no file was read.\n";

enum class Outcome { kReset, kDecline, kError };

// The first listed drive, as the decision found it.
struct DiskSeen {
    std::int32_t number = 0;
    std::int32_t style = 0;
    std::int64_t sizeBytes = 0;
    std::int32_t rows = 0;
};

// What the decision found, and what the check says of it.
struct Checked {
    app::ResetDecision decision; // its drive and row pointers are gone with the drive manager
    std::optional<DiskSeen> disk;
    std::vector<std::u16string> lines; // the debug lines the tool would write
    std::optional<Prediction> prediction;
    Outcome outcome = Outcome::kError;
    std::string reason;
    std::uint64_t bytesRead = 0;
};

Checked Decide() {
    Checked r;
    app::DecisionHooks hooks;
    hooks.line = [&r](const std::u16string& line) { r.lines.push_back(line); };
    hooks.guidText = [](const GUID& guid) {
        const std::u16string braced = platform::GuidToBracedText(guid);
        return braced.substr(1, 36);
    };
    // Whether the drives are a capture's or this machine's, the report is about their machine.
    hooks.actsOnThisMachine = false;
    app::DriveSectors::ResetBytesRead();
    app::DecideReset(hooks, r.decision);
    r.bytesRead = app::DriveSectors::BytesRead();
    const app::ResetDecision& d = r.decision;
    if (d.drive != nullptr) {
        r.disk = DiskSeen{d.drive->DiskNumber(), d.drive->GetStyle(), d.drive->GetDiskSize(),
                          d.drive->GetEntryCount()};
    }
    if (!r.disk) {
        r.outcome = Outcome::kError;
        r.reason = "No physical drive is listed, nothing to check.";
    } else if (!d.ready) {
        r.outcome = Outcome::kDecline;
        r.reason = platform::ToUtf8(d.declined);
    } else if (!d.notRun.empty()) {
        r.outcome = Outcome::kDecline;
        r.reason = "The tool would ask, then not run diskpart: " + platform::ToUtf8(d.notRun);
    } else {
        r.outcome = Outcome::kReset;
        r.reason = "The tool would ask, and on Yes run diskpart on partition 5 of disk 0.";
        // A layout that cannot be predicted is left out of the report; the decision stands.
        base::Result<Prediction> predicted =
            PredictLayout(d.snapshot, static_cast<std::uint64_t>(d.entry->info.StartingOffset.QuadPart),
                          static_cast<std::uint64_t>(platform::MiB(app::kShrinkMB)));
        if (predicted) {
            r.prediction = std::move(*predicted);
        }
    }
    return r;
}

const char* DecisionName(Outcome outcome) {
    switch (outcome) {
    case Outcome::kReset:
        return "reset";
    case Outcome::kDecline:
        return "decline";
    case Outcome::kError:
        break;
    }
    return "error";
}

int ExitStatus(Outcome outcome) {
    switch (outcome) {
    case Outcome::kReset:
        return kWouldReset;
    case Outcome::kDecline:
        return kWouldDecline;
    case Outcome::kError:
        break;
    }
    return kError;
}

std::string TypeName(const GUID& type) {
    const platform::PartitionType* known = platform::FindGptType(type);
    return known ? known->name : "";
}

// A fact's name as a JSON key: "bytes in use" becomes "bytesInUse".
std::string Key(const std::string& name) {
    std::string key;
    bool upper = false;
    for (char c : name) {
        if (c == ' ') {
            upper = true;
        } else {
            key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return key;
}

Json PartitionJson(const PredictedPartition& p) {
    Json j;
    j["number"] = p.number;
    j["start"] = p.start;
    j["length"] = p.length;
    j["lengthMiB"] = p.length / platform::kBytesPerMiB;
    return j;
}

Json Document(const Checked& r, const Machine& machine, const std::string& capture) {
    Json doc;
    doc["format"] = kFormat;
    doc["formatVersion"] = kFormatVersion;
    Json m;
    m["hostname"] = machine.hostname;
    m["capture"] = capture.empty() ? Json(nullptr) : Json(capture);
    doc["machine"] = m;
    const app::ResetDecision& d = r.decision;
    Json disk = nullptr;
    if (r.disk) {
        disk = Json::object();
        disk["diskNumber"] = r.disk->number;
        disk["style"] = r.disk->style;
        disk["sizeBytes"] = r.disk->sizeBytes;
        disk["rows"] = r.disk->rows;
    }
    doc["disk"] = disk;
    Json checks = Json::array();
    for (const app::CheckStep& step : d.steps) {
        Json c;
        c["id"] = step.id;
        c["name"] = step.name;
        c["passed"] = step.passed;
        Json facts = Json::object();
        for (const app::Fact& f : step.facts) {
            facts[Key(f.name)] = f.isNumber ? Json(std::stoll(f.text)) : Json(f.text);
        }
        c["facts"] = facts;
        checks.push_back(c);
    }
    doc["checks"] = checks;
    Json verdict;
    verdict["decision"] = DecisionName(r.outcome);
    verdict["wouldAsk"] = d.ready;
    verdict["reason"] = r.reason;
    verdict["exitStatus"] = ExitStatus(r.outcome);
    doc["verdict"] = verdict;
    Json lines = Json::array();
    for (const std::u16string& line : r.lines) {
        lines.push_back(platform::ToUtf8(line));
    }
    doc["toolLines"] = lines;
    if (r.prediction) {
        Json layout;
        layout["partition5"] = PartitionJson(r.prediction->recovery);
        Json created = PartitionJson(r.prediction->created);
        created["type"] = platform::GuidToText(platform::kBasicDataGuid);
        created["typeName"] = TypeName(platform::kBasicDataGuid);
        created["fileSystem"] = "NTFS";
        created["label"] = "Data";
        layout["newPartition"] = created;
        doc["predictedLayout"] = layout;
        doc["bytesFreed"] = r.prediction->freedBytes;
    } else {
        doc["predictedLayout"] = nullptr;
        doc["bytesFreed"] = 0;
    }
    doc["bytesRead"] = r.bytesRead;
    return doc;
}

std::string Mib(std::uint64_t bytes) {
    return std::to_string(bytes / platform::kBytesPerMiB) + " MiB";
}

void Report(const Checked& r, const Machine& machine, const std::string& capture, std::ostream& out) {
    out << "What VkDrumlin would do on "
        << (capture.empty() ? (machine.hostname.empty() ? std::string("this machine")
                                                        : platform::Printable(machine.hostname))
                            : "the drives of the capture " + platform::Printable(capture))
        << ":\n\n";
    for (const app::CheckStep& step : r.decision.steps) {
        out << (step.passed ? "  pass  " : "  FAIL  ") << step.name;
        for (std::size_t i = 0; i < step.facts.size(); ++i) {
            const app::Fact& fact = step.facts[i];
            out << (i == 0 ? ": " : ", ") << fact.name << " "
                << (fact.text.empty() && !fact.isNumber ? std::string("\"\"")
                                                        : platform::Printable(fact.text));
        }
        out << "\n";
    }
    out << "\nVerdict: "
        << (r.outcome == Outcome::kReset     ? "would reset"
            : r.outcome == Outcome::kDecline ? "would decline"
                                             : "cannot tell")
        << ". " << platform::Printable(r.reason) << "\n";
    if (r.prediction) {
        const Prediction& p = *r.prediction;
        out << "\nAfter a Yes, as diskpart would leave disk 0:\n"
            << "  partition " << p.recovery.number << "  at " << p.recovery.start << " bytes, "
            << Mib(p.recovery.length) << " (" << Mib(p.freedBytes) << " smaller), recovery\n"
            << "  partition " << p.created.number << "  at " << p.created.start << " bytes, "
            << Mib(p.created.length) << ", " << TypeName(platform::kBasicDataGuid)
            << ", NTFS, label \"Data\"\n"
            << "  freed        " << p.freedBytes << " bytes\n";
    }
    out << "\nRead from the drive beyond the inventory's queries: " << r.bytesRead << " bytes.\n";
}

int Check(platform::DiskApi& disk, const Machine& machine, const std::string& capture, bool json,
          std::ostream& out, std::ostream& err) {
    Checked r;
    {
        platform::ScopedDiskApi use(disk);
        r = Decide();
        PER::DriveManager::Release();
        r.decision.drive = nullptr;
        r.decision.entry = nullptr;
    }
    if (json) {
        // A name read from elsewhere (a host name, a capture's file name) may not be UTF-8: its bytes
        // become U+FFFD rather than end the document.
        out << Document(r, machine, capture).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
        Report(r, machine, capture, out);
    }
    if (r.outcome == Outcome::kError) {
        err << "drumlin-check: " << r.reason << "\n";
    }
    out.flush();
    if (!out) {
        err << "drumlin-check: the output cannot be written\n";
        return kError;
    }
    return ExitStatus(r.outcome);
}

// What a run does, read from its arguments; the failure's message is the usage error.
enum class Action { kCheck, kSummary, kHelp, kVersion };
struct Options {
    Action action = Action::kCheck;
    bool json = false;
    bool csv = false;
    std::optional<std::string> replay;
    std::vector<std::string> files; // --summary's
};

base::Result<Options> ReadOptions(const std::vector<std::string>& args) {
    Options options;
    bool summary = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "--version") {
            options.action = a == "--help" ? Action::kHelp : Action::kVersion;
            return options;
        }
        if (a == "--json") {
            options.json = true;
        } else if (a == "--csv") {
            options.csv = true;
        } else if (a == "--summary") {
            summary = true;
        } else if (a == "--replay") {
            if (options.replay || i + 1 == args.size() || args[i + 1].empty()) {
                return base::Fail("--replay takes one file name, once");
            }
            options.replay = args[++i];
        } else if (summary && !a.empty() && a[0] != '-') {
            options.files.push_back(a);
        } else {
            return base::Fail("unknown argument: " + platform::Printable(a));
        }
    }
    if (summary) {
        if (options.json || options.replay || options.files.empty()) {
            return base::Fail("--summary takes document files, with --csv at most");
        }
        options.action = Action::kSummary;
    } else if (options.csv) {
        return base::Fail("--csv goes with --summary");
    }
    return options;
}

// The file's name without its folders, as both systems' separators allow.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int RunCheck(const std::vector<std::string>& args, platform::DiskApi& disk, const Machine& machine,
             std::ostream& out, std::ostream& err) {
    const base::Result<Options> options = ReadOptions(args);
    if (!options) {
        err << "drumlin-check: " << options.Message() << "\n" << kUsage;
        return kError;
    }
    switch (options->action) {
    case Action::kHelp:
        out << kUsage;
        return 0;
    case Action::kVersion:
        out << "drumlin-check " << DRUMLIN_VERSION << "\n";
        return 0;
    case Action::kSummary:
        return Summarize(options->files, options->csv, out, err);
    case Action::kCheck:
        break;
    }
    if (options->replay) {
        const base::Result<platform::capture::Capture> capture =
            platform::capture::LoadCapture(*options->replay);
        if (!capture) {
            err << "drumlin-check: " << platform::Printable(*options->replay) << ": "
                << platform::Printable(capture.Message()) << "\n";
            return kError;
        }
        platform::capture::ReplayDisk replayed(*capture);
        return Check(replayed, Machine{}, BaseName(*options->replay), options->json, out, err);
    }
    return Check(disk, machine, "", options->json, out, err);
}

} // namespace checker
