// drumlin-check --summary: what many drumlin-check documents (one per PC, as a deployment system
// collects them) say together, over a fleet's worth of them: each document is read, counted and
// let go, so that the memory a summary takes does not grow with the number of PCs.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace checker {

// The summary's own document: {"format": "drumlin-check-summary", "formatVersion": 1, ...}.
inline constexpr char kSummaryFormat[] = "drumlin-check-summary";
inline constexpr int kSummaryFormatVersion = 1;

enum class SummaryForm { kText, kCsv, kJson };

// Reads each file that the operands name (tools/check/FleetFiles.h: files, folders, "-" for names on
// in, NUL-separated with nulls) as a drumlin-check document. A file that is not one (not a regular
// file, which is refused before it is read; unreadable, larger, deeper or holding more values than
// any such document, not JSON or followed by more than white space, another format or version, a
// field missing or of the wrong type) is named on err with why, and skipped; so is a name that is not
// read (a symbolic link in a folder, a folder that cannot be read).
// kText: how many PCs would be reset and the bytes they would free (in bytes and in binary units),
// how many decline, by the step that decided them (most first) with the reason most of them gave,
// how many gave an error, how many files were skipped. kCsv: a header and one line per PC, written as
// each is read (file, machine, decision, step, reason, bytes freed), each text escaped as
// platform::CsvField escapes it. kJson: the same counts as the text, as one document.
// Texts from the documents reach out and err escaped as platform::Printable escapes them (kJson:
// as JSON escapes them). Returns 0 when every file was read, 1 when some were skipped, 2 when none
// was or the output cannot be written.
int Summarize(const std::vector<std::string>& operands, bool nulls, SummaryForm form, std::istream& in,
              std::ostream& out, std::ostream& err);

// bytes in binary units for people: "910 GiB", "7.8 PiB", "512 bytes"; whole numbers from 10 up,
// one decimal below, rounded to the nearest.
std::string HumanBytes(std::uint64_t bytes);

} // namespace checker
