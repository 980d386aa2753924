/*
 * Runs the reset tool's decision without carrying it out, and writes the result as a report, a
 * JSON document or one detection line. RunCheck reads the arguments and either answers help,
 * version and summary requests at once or picks the drives, live or replayed, and passes them to
 * Check. Check puts the drive API in use, lets Decide fill one Checked, and releases the drive
 * manager before anything is written. From then on the Checked is the only source: Document turns
 * it into the CheckDocument behind both JSON forms, while Report prints from it directly.
 */
#include "tools/check/Checker.h"

#include "app/DriveSectors.h"
#include "app/ResetCheck.h"
#include "app/WindowsRe.h"
#include "base/CommandLine.h"
#include "per/DriveManager.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/disk_facts.h"
#include "platform/format_guid.h"
#include "platform/partition_types.h"
#include "platform/text.h"
#include "tools/check/CheckDocument.h"
#include "tools/check/Detect.h"
#include "tools/check/Prediction.h"
#include "tools/check/Summary.h"
#include "tools/list/CaptureOptions.h"
#include "tools/list/DriveNames.h"

#include <optional>
#include <sstream>

#ifndef DRUMLIN_VERSION
// Used when the build defines no version; the text then appears in the --version line and is
// handed to DetectLine.
#define DRUMLIN_VERSION "unknown"
#endif

namespace checker {
namespace {

const char kProgram[] = "drumlin-check";

// Nothing ties this text to the code: a changed option in kOptions, or a changed status in
// ExitStatus or DetectStatus, has to be changed here as well.
const char kUsage[] =
    "\n"
    "Usage:\n"
    " drumlin-check [options]\n"
    " drumlin-check --summary [--csv|--json] [-0] <file|folder|->...\n"
    "\n"
    "Tells what the reset tool VkDrumlin would do on this machine's drives: every check it makes on\n"
    "the first listed drive, with the facts it looked at, its verdict, and the disk as diskpart would\n"
    "leave it after a Yes. It changes nothing, asks nothing and runs nothing.\n"
    "\n"
    "Options:\n"
    " -J, --json            one JSON document (format \"drumlin-check\", formatVersion 2) instead of\n"
    "                       the report\n"
    "     --detect          one line of compact JSON (at most 2,048 characters) for a deployment\n"
    "                       system's detection rule, exit status 1 where the tool would act\n"
    "     --replay <file>   the drives of a capture (drumlin-list --capture) instead of this machine's\n"
    "     --summary <file>...  what many such documents (one per PC, formatVersion 1 or 2) say\n"
    "                       together: how many PCs would be reset, how many decline and why, the\n"
    "                       space that would be freed; files that are not such documents are named on\n"
    "                       standard error and skipped\n"
    "     --csv             with --summary: one line per PC, for a spreadsheet\n"
    "\n"
    " -h, --help            display this help\n"
    " -V, --version         display version\n"
    "\n"
    "Exit status: 0 the tool would ask and go ahead, 1 it would decline, 2 an error (no drive is\n"
    "listed, bad usage, a capture that cannot be read). --detect: 1 the tool would act, 0 it would\n"
    "not, 2 an error. --summary: 0 every file was read, 1 some were skipped, 2 bad usage or no file\n"
    "was read.\n"
    "\n"
    "For more details see drumlin-check(1).\n";

// kError here means that the decision got no drive. Usage errors and unreadable captures end in
// RunCheck before an Outcome exists.
enum class Outcome { kReset, kDecline, kError };

// Shared by the reason, the report's verdict and standard error, so that all three say the same.
constexpr char kNoDrive[] = "No physical drive is listed, nothing to check.";

// What the decision found, and what the check says of it.
struct Checked {
    app::ResetDecision decision; // its drive and row pointers are gone with the drive manager
    std::optional<DocumentDisk> disk;
    std::vector<std::u16string> lines; // the debug lines the tool would write
    // Set only with kReset, and even then only when PredictLayout succeeded; readers must test it
    // rather than infer it from the outcome.
    std::optional<Prediction> prediction;
    Outcome outcome = Outcome::kError;
    std::string reason;
    // When no drive is listed: each named drive that was not, "drive N (path): why".
    std::vector<std::string> unlisted;
    std::uint64_t bytesRead = 0;
    std::optional<app::WinreFinding> winre; // once partition 5 was found
};

// Why each drive with a path was not listed, as the lister says it.
std::vector<std::string> UnlistedDrives(lister::DriveNames& names) {
    std::vector<std::string> lines;
    for (std::int32_t n = 0; n < names.DiskCount(); ++n) {
        const std::string path = names.PathOf(n);
        // Drive numbers may have gaps: a number without a path is passed over and the numbers
        // after it are still looked at.
        if (path.empty()) {
            continue;
        }
        // No answer from WhyNotListed means there is nothing to explain, so the drive gets no
        // line.
        if (const std::optional<std::string> why = lister::WhyNotListed(names, n)) {
            lines.push_back("drive " + std::to_string(n) + " (" + platform::Printable(path) +
                            "): " + platform::Printable(*why));
        }
    }
    return lines;
}

constexpr char kCaptureHoldsNoFiles[] = "the drives are replayed from a capture, which holds no files";

// Must run while the drive API is in use and before the drive manager is released, because it
// reads through the decision's drive and entry pointers. What the output needs from them is copied
// into the result. names may be null, and then a missing drive is reported without the reasons for
// each drive; replayed only settles whether ReAgent.xml may be read.
Checked Decide(lister::DriveNames* names, const Machine& machine, bool replayed) {
    Checked r;
    app::DecisionHooks hooks;
    // The hook holds a reference to the local r, so it is good only during this call.
    hooks.line = [&r](const std::u16string& line) { r.lines.push_back(line); };
    hooks.guidText = [](const GUID& guid) {
        const std::u16string braced = platform::GuidToBracedText(guid);
        // The braced form is 38 characters: one brace, 32 hex digits with 4 hyphens, one brace.
        // Starting at 1 and taking 36 drops just the braces.
        return braced.substr(1, 36);
    };
    // Whether the drives are a capture's or this machine's, the report is about their machine.
    hooks.actsOnThisMachine = false;
    // The counter is shared, not part of one decision: it is cleared right before DecideReset and
    // read right after, so that neither earlier reads nor the Windows RE lookup below are counted.
    app::DriveSectors::ResetBytesRead();
    app::DecideReset(hooks, r.decision);
    r.bytesRead = app::DriveSectors::BytesRead();
    const app::ResetDecision& d = r.decision;
    // The decision may end without an entry, or with one for another partition. In both cases
    // winre stays empty and the report and the document leave Windows RE out.
    if (d.entry != nullptr && d.entry->partitionNumber == 5) {
        // Three sources, in order: a replay gives a fixed failure, a machine with a reader is
        // asked, and one without a reader gives another failure. A failure does not end the
        // lookup; it is passed on to LocateWinre, so that the finding can tell why the place is
        // not known.
        const base::Result<std::string> file =
            replayed
                ? base::Result<std::string>(base::Fail(std::string("is not read: ") + kCaptureHoldsNoFiles))
            : machine.readReAgent ? machine.readReAgent()
                                  : base::Result<std::string>(base::Fail("is not read here"));
        r.winre = app::LocateWinre(file, d.snapshot,
                                   static_cast<std::uint64_t>(d.entry->info.StartingOffset.QuadPart),
                                   d.drive != nullptr ? d.drive->GetDiskId() : std::u16string());
    }
    // Copied by value, since the drive goes away with the manager. From here on, a set disk also
    // stands for "a drive was listed".
    if (d.drive != nullptr) {
        r.disk = DocumentDisk{d.drive->DiskNumber(), StyleName(d.drive->GetStyle()), d.drive->GetDiskSize(),
                              d.drive->GetEntryCount()};
    }
    // The order of these tests matters: without a drive the other fields say nothing useful, and
    // notRun counts only once the decision is ready. A decision that is ready but has a notRun
    // text is a decline, since diskpart would not be run.
    if (!r.disk) {
        r.outcome = Outcome::kError;
        r.reason = kNoDrive;
        if (names != nullptr) {
            r.unlisted = UnlistedDrives(*names);
        }
        // Each line is taken as a copy, so that r.unlisted keeps its small "drive" for the report
        // and standard error. Every line begins with "drive ", so there is a first character to
        // replace. With "drive 0 (p): busy" the reason becomes "No physical drive is listed,
        // nothing to check. Drive 0 (p): busy."
        for (std::string sentence : r.unlisted) {
            sentence[0] = 'D'; // "drive 0 (...): ..." begins a sentence of the reason
            r.reason += " " + sentence + ".";
        }
    } else if (!d.ready) {
        r.outcome = Outcome::kDecline;
        r.reason = platform::ToUtf8(d.declined);
    } else if (!d.notRun.empty()) {
        r.outcome = Outcome::kDecline;
        r.reason = "The tool would ask, then not run diskpart: " + platform::ToUtf8(d.notRun);
    } else {
        // Reached only with a drive, a ready decision and no notRun text. The prediction below
        // reads d.entry without testing it, so a ready decision must come with an entry.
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

// These words go into the document's decision field, and DetectStatus works from them rather than
// from the Outcome. kError leaves the switch so that every path returns a text.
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

// The status for the report and for --json. It is also stored in the document's exitStatus, where
// it stays as it is even when --detect makes the process return another one.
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

// A type that is not in the table gives an empty text, not a failure.
std::string TypeName(const GUID& type) {
    const platform::PartitionType* known = platform::FindGptType(type);
    return known ? known->name : "";
}

// Filled by position, so it depends on the member order number, start, length. Start and length
// have the same type in the document, so swapping them would still compile.
DocumentPartition Partition(const PredictedPartition& p) {
    return {p.number, p.start, p.length};
}

// Works from the Checked alone and touches no drive, so it can run after the manager is released.
// An empty capture name means live drives and leaves the capture field unset.
CheckDocument Document(const Checked& r, const Machine& machine, const std::string& capture) {
    CheckDocument doc;
    doc.hostname = machine.hostname;
    if (!capture.empty()) {
        doc.capture = capture;
    }
    doc.disk = r.disk;
    // The steps keep their order, because DecidingCheck takes the first one that did not pass as
    // the one that decided.
    for (const app::CheckStep& step : r.decision.steps) {
        doc.checks.push_back({step.id, step.name, step.passed, step.facts});
    }
    doc.decision = DecisionName(r.outcome);
    // Not the same as decision being "reset": when the tool would ask but then not run diskpart,
    // this is true beside "decline" and exit status 1.
    doc.wouldAsk = r.decision.ready;
    doc.reason = r.reason;
    doc.exitStatus = ExitStatus(r.outcome);
    for (const std::u16string& line : r.lines) {
        doc.toolLines.push_back(platform::ToUtf8(line));
    }
    // Without a prediction the partitions stay unset and bytesFreed stays 0, so a "reset" document
    // with 0 bytes freed is possible and means that the layout could not be predicted.
    if (r.prediction) {
        doc.partition5 = Partition(r.prediction->recovery);
        doc.newPartition = Partition(r.prediction->created);
        doc.bytesFreed = r.prediction->freedBytes;
        for (const FreeExtent& e : r.prediction->freeExtents) {
            doc.freeExtents.push_back({0, e.start, e.length});
        }
        if (r.prediction->otherChoice) {
            doc.otherChoice =
                DocumentPartition{0, r.prediction->otherChoice->start, r.prediction->otherChoice->length};
        }
    }
    doc.bytesRead = r.bytesRead;
    if (r.winre) {
        const app::WinreFinding& w = *r.winre;
        DocumentWinre winre;
        winre.location = w.where == app::WinreWhere::kPartition5  ? "partition5"
                         : w.where == app::WinreWhere::kElsewhere ? "elsewhere"
                                                                  : "unknown";
        winre.text = w.text;
        // The text is written in any case; path, disk id and offset only when a location was
        // found, and the GUID only when that location has one.
        if (w.location) {
            winre.path = w.location->path;
            winre.diskId = w.location->id;
            winre.offset = w.location->offset;
            if (w.location->guid) {
                winre.diskGuid = platform::GuidToText(platform::WindowsGuid(*w.location->guid));
            }
        }
        doc.windowsRe = winre;
    }
    return doc;
}

// Whole MiB, rounded down: 1,572,864 bytes (1.5 MiB) print as "1 MiB", and less than one MiB
// prints as "0 MiB".
std::string Mib(std::uint64_t bytes) {
    return std::to_string(bytes / platform::kBytesPerMiB) + " MiB";
}

// Prints straight from the Checked, not through a CheckDocument, so a new fact meant for both
// people and programs has to be added here and in Document. A capture's name takes precedence over
// the host name in the heading.
void Report(const Checked& r, const Machine& machine, const std::string& capture, std::ostream& out) {
    out << "What VkDrumlin would do on "
        << (capture.empty() ? (machine.hostname.empty() ? std::string("this machine")
                                                        : platform::Printable(machine.hostname))
                            : "the drives of the capture " + platform::Printable(capture))
        << ":\n\n";
    for (const app::CheckStep& step : r.decision.steps) {
        out << (step.passed ? "  pass  " : "  FAIL  ") << step.name;
        // The first fact follows a colon and the later ones a comma, as in "  pass  name: A 1, B
        // 2"; a step without facts ends after its name. An empty text is shown as two quotes,
        // since otherwise the fact's name would seem to lack its value.
        for (std::size_t i = 0; i < step.facts.size(); ++i) {
            const app::Fact& fact = step.facts[i];
            const std::string text = fact.Text();
            const bool emptyText = fact.type == app::FactType::kText && text.empty();
            out << (i == 0 ? ": " : ", ") << fact.Name() << " "
                << (emptyText ? std::string("\"\"") : platform::Printable(text));
        }
        out << "\n";
    }
    for (const std::string& line : r.unlisted) {
        out << "        " << line << "\n";
    }
    // On an error only the short sentence is printed: r.reason also holds the unlisted drives,
    // which were just listed line by line above.
    out << "\nVerdict: "
        << (r.outcome == Outcome::kReset     ? "would reset"
            : r.outcome == Outcome::kDecline ? "would decline"
                                             : "cannot tell")
        << ". " << platform::Printable(r.outcome == Outcome::kError ? std::string(kNoDrive) : r.reason)
        << "\n";
    if (r.prediction) {
        const Prediction& p = *r.prediction;
        out << "\nAfter a Yes, as diskpart would leave disk 0:\n"
            << "  partition " << p.recovery.number << "  at " << p.recovery.start << " bytes, "
            << Mib(p.recovery.length) << " (" << Mib(p.freedBytes) << " smaller), recovery\n"
            << "  partition " << p.created.number << "  at " << p.created.start << " bytes, "
            << Mib(p.created.length) << ", " << TypeName(platform::kBasicDataGuid)
            << ", NTFS, label \"Data\"\n"
            << "  freed        " << p.freedBytes << " bytes\n"
            << "  free extents diskpart could take, in disk order:";
        for (std::size_t i = 0; i < p.freeExtents.size(); ++i) {
            out << (i == 0 ? " " : "; ") << "at " << p.freeExtents[i].start << " bytes, "
                << Mib(p.freeExtents[i].length);
        }
        out << "\n";
        if (p.otherChoice) {
            out << "  uncertain: diskpart's page for create partition primary says \"the largest disk extent "
                   "that is large enough\", its other commands' pages \"the first disk extent that is large "
                   "enough\", which is the one at "
                << p.otherChoice->start << " bytes (" << Mib(p.otherChoice->length) << ")\n";
        }
    }
    if (r.winre) {
        out << "\n" << platform::Printable(platform::ToUtf8(app::WinreLine(*r.winre))) << "\n";
    }
    out << "\nRead from the drive beyond the inventory's queries: " << r.bytesRead << " bytes.\n";
}

// How a check is written: the report, the document, or the detection line.
enum class Form { kReport, kJson, kDetect };

// Makes the decision, writes it in one form and returns the exit status. The name in capture
// doubles as the switch for a replay: when it is empty, the drives count as this machine's.
int Check(platform::DiskApi& disk, lister::DriveNames* names, const Machine& machine,
          const std::string& capture, Form form, std::ostream& out, std::ostream& err) {
    Checked r;
    {
        // The block limits how long disk is the API in use. The manager is released inside it,
        // while the API it got its drives through is still in place.
        platform::ScopedDiskApi use(disk);
        r = Decide(names, machine, !capture.empty());
        PER::DriveManager::Release();
        // Both point at objects the manager owned, so they are cleared before the Checked is used
        // for output. The steps and texts of the decision remain valid.
        r.decision.drive = nullptr;
        r.decision.entry = nullptr;
    }
    int status = ExitStatus(r.outcome);
    if (form == Form::kDetect) {
        const CheckDocument doc = Document(r, machine, capture);
        out << DetectLine(doc, DRUMLIN_VERSION);
        // Detection turns the meaning round: would reset is 0 in ExitStatus but 1 here, and would
        // decline is 1 there but 0 here.
        status = DetectStatus(doc.decision);
    } else if (form == Form::kJson) {
        out << WriteDocument(Document(r, machine, capture));
    } else {
        Report(r, machine, capture, out);
    }
    // Goes to standard error in every form, so that standard output holds nothing but the document
    // or the line a program will parse.
    if (r.outcome == Outcome::kError) {
        for (const std::string& line : r.unlisted) {
            err << kProgram << ": " << line << "\n";
        }
        err << kProgram << ": " << kNoDrive << "\n";
    }
    // A full disk or a closed pipe may show only when the buffer is written out, so the stream is
    // flushed before it is tested. A failure replaces the status, because a caller must not take a
    // lost document for a verdict.
    out.flush();
    if (!out) {
        err << kProgram << ": the output cannot be written\n";
        return kError;
    }
    return status;
}

// What a run does, read from its arguments; the failure's message is the usage error.
enum class Action { kCheck, kSummary, kHelp, kVersion };
struct Options {
    Action action = Action::kCheck;
    bool json = false;
    bool csv = false;
    bool detect = false;
    bool nulls = false; // names on standard input end with NUL, not a line feed
    std::optional<std::string> replay;
    std::vector<std::string> files; // --summary's
};

enum OptionId { kJsonId, kCsvId, kSummaryId, kReplayId, kDetectId, kNullId, kHelpId, kVersionId };

// A 0 in the third place means the option has no short letter. Only --replay takes a value, which
// ReadOptions finds beside its id.
const std::vector<base::cli::Option> kOptions = {
    {kJsonId, "json", 'J'},
    {kCsvId, "csv", 0},
    {kSummaryId, "summary", 0},
    {kReplayId, "replay", 0, true},
    {kDetectId, "detect", 0},
    {kNullId, "null", '0'},
    {kHelpId, "help", 'h', false, true},
    {kVersionId, "version", 'V', false, true},
};

// Collects the options first and judges their combinations after the loop, so their order on the
// command line does not matter there. Help and version return as soon as they are met: "--csv
// --help" shows the help although --csv alone is an error.
base::Result<Options> ReadOptions(const std::vector<std::string>& args) {
    const base::Result<base::cli::Parsed> parsed = base::cli::Parse(args, kOptions);
    if (!parsed) {
        return base::Fail(parsed.Message());
    }
    Options options;
    bool summary = false;
    for (const auto& [id, value] : parsed->options) {
        switch (id) {
        case kHelpId:
            options.action = Action::kHelp;
            return options;
        case kVersionId:
            options.action = Action::kVersion;
            return options;
        case kJsonId:
            options.json = true;
            break;
        case kCsvId:
            options.csv = true;
            break;
        case kSummaryId:
            summary = true;
            break;
        case kDetectId:
            options.detect = true;
            break;
        case kNullId:
            options.nulls = true;
            break;
        // Only kReplayId is left for this branch. A new option needs its own case above, or its
        // value would be taken for a capture's name.
        default:
            // The other flags may be repeated without effect, but a second capture would silently
            // replace the first.
            if (options.replay) {
                return base::Fail("option '--replay' is given twice");
            }
            if (value.empty()) {
                return base::Fail("option '--replay' requires a file name");
            }
            options.replay = value;
        }
    }
    if (summary) {
        // With both --replay and --detect given, the message names --replay.
        if (options.replay || options.detect) {
            return base::Fail(options.replay ? "options '--summary' and '--replay' do not go together"
                                             : "options '--summary' and '--detect' do not go together");
        }
        if (options.json && options.csv) {
            return base::Fail("options '--json' and '--csv' do not go together");
        }
        if (parsed->operands.empty()) {
            return base::Fail("option '--summary' requires document files or folders");
        }
        options.files = parsed->operands;
        options.action = Action::kSummary;
    } else if (options.csv) {
        return base::Fail("option '--csv' goes with '--summary'");
    } else if (options.nulls) {
        return base::Fail("option '--null' goes with '--summary'");
    } else if (options.detect && options.json) {
        return base::Fail("options '--detect' and '--json' do not go together");
    } else if (!parsed->operands.empty()) {
        return base::Fail("unexpected argument '" + parsed->operands.front() + "'");
    }
    return options;
}

// The file's name without its folders, as both systems' separators allow.
std::string BaseName(const std::string& path) {
    // Takes whichever separator comes last: "caps\2/pc.json" gives "pc.json", and a path without
    // one is returned whole.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ReadOptions refuses --detect together with --json, so the order of the tests decides nothing.
Form FormOf(const Options& options) {
    return options.detect ? Form::kDetect : options.json ? Form::kJson : Form::kReport;
}

} // namespace

// For callers without a standard input: an empty stream takes its place, so a summary that reads
// from it meets the end at once.
int RunCheck(const std::vector<std::string>& args, platform::DiskApi& disk, const Machine& machine,
             std::ostream& out, std::ostream& err) {
    std::istringstream nothing;
    return RunCheck(args, disk, machine, nothing, out, err);
}

int RunCheck(const std::vector<std::string>& args, platform::DiskApi& disk, const Machine& machine,
             std::istream& in, std::ostream& out, std::ostream& err) {
    const base::Result<Options> options = ReadOptions(args);
    if (!options) {
        err << kProgram << ": " << platform::Printable(options.Message()) << "\n"
            << base::cli::TryHelp(kProgram);
        return base::cli::kUsageError;
    }
    switch (options->action) {
    case Action::kHelp:
        out << kUsage;
        return 0;
    case Action::kVersion:
        out << base::cli::VersionLine(kProgram, DRUMLIN_VERSION);
        return 0;
    // A summary reads documents only; neither disk nor machine is used.
    case Action::kSummary:
        return Summarize(options->files, options->nulls,
                         options->json  ? SummaryForm::kJson
                         : options->csv ? SummaryForm::kCsv
                                        : SummaryForm::kText,
                         in, out, err);
    case Action::kCheck:
        break;
    }
    if (options->replay) {
        const base::Result<platform::capture::Capture> capture =
            platform::capture::LoadCapture(*options->replay);
        if (!capture) {
            err << kProgram << ": " << platform::Printable(*options->replay) << ": "
                << platform::Printable(capture.Message()) << "\n";
            // A capture that cannot be loaded ends here with the error status, before any output:
            // with --json or --detect, standard output stays empty.
            return kError;
        }
        // The replayed disk and its names are locals that stay alive until Check has returned. A
        // default Machine goes with them, so that this PC's host name and ReAgent.xml do not get
        // into a report about the captured one.
        platform::capture::ReplayDisk replayed(*capture);
        lister::ReplayDriveNames names(replayed);
        return Check(replayed, &names, Machine{}, BaseName(*options->replay), FormOf(*options), out, err);
    }
    // The empty name tells Check, Document and Report that these are live drives.
    return Check(disk, machine.names, machine, "", FormOf(*options), out, err);
}

} // namespace checker
