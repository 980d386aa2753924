// The work of drumlin-check, callable in-process: what the reset tool would do on this machine's
// drives (or a capture's), as a report for people or one JSON document for fleets, and the summary
// of many such documents. It changes nothing, asks nothing and runs nothing.
#pragma once

#include "platform/disk_api.h"
#include "tools/check/CheckDocument.h"
#include "tools/list/DriveNames.h"

#include "base/Result.h"

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace checker {

// Exit statuses, in the manner of grep: the tool would act, it would not, or the question could not
// be answered.
inline constexpr int kWouldReset = 0;
inline constexpr int kWouldDecline = 1;
inline constexpr int kError = 2;

struct Machine {
    std::string hostname; // the machine's name as its system gives it; "" when unknown
    // How the machine names its drives, to say why none is listed when none is; none: not said.
    lister::DriveNames* names = nullptr;
    // The bytes of the machine's ReAgent.xml (where Windows RE lives), or why they cannot be read;
    // none: not known here.
    std::function<base::Result<std::string>()> readReAgent = nullptr;
};

// Runs drumlin-check with the arguments args (without the program name) on the drives `disk`
// answers for (installed for the run), or on a capture (--replay FILE). The report or document goes
// to out, reasons for errors and usage to err; --summary's "-" reads names from in. Returns
// kWouldReset, kWouldDecline or kError (--detect and --summary: their own statuses).
int RunCheck(const std::vector<std::string>& args, platform::DiskApi& disk, const Machine& machine,
             std::istream& in, std::ostream& out, std::ostream& err);
// The same with nothing on standard input.
int RunCheck(const std::vector<std::string>& args, platform::DiskApi& disk, const Machine& machine,
             std::ostream& out, std::ostream& err);

} // namespace checker
