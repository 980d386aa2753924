// drumlin-check --summary: what many drumlin-check documents (one per PC, as a deployment system
// collects them) say together.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace checker {

// Reads each file as a drumlin-check document. A file that is not one (not a regular file, which is
// refused before it is read; unreadable, larger, deeper or holding more values than any such
// document, not JSON or followed by more than white space, another format or version, a field
// missing or of the wrong type) is named on err with why, and skipped. Without csv: how many PCs
// would be reset and the bytes they would free, how many decline for each reason (most first), how
// many gave an error, how many files were skipped. With csv: a header and one line per PC read
// (file, machine, decision, reason, bytes freed), each text escaped as platform::CsvField escapes it.
// Texts from the documents reach out and err escaped as platform::Printable escapes them.
// Returns 0 when every file was read, 1 when some were skipped, 2 when none was.
int Summarize(const std::vector<std::string>& files, bool csv, std::ostream& out, std::ostream& err);

} // namespace checker
