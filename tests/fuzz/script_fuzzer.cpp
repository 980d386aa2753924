// diskpart's reading of a script, on whatever a user's script file holds: the input is the file.
// Every line must parse to a usable command, a syntax error or a bad parameter, never anything else;
// a refused line must say why; a usable one must hold only values that its command accepts; the
// letter case of the ASCII letters must not change what a line means. The whole script is then run
// on a machine without disks, where no command can reach a disk: the run must end in success (and
// say so), a bad parameter or a syntax error.
#include "FuzzInput.h"

#include "platform/partition_types.h"
#include "platform/text.h"
#include "tools/diskpart/Script.h"
#include "tools/diskpart/Session.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::string AsciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

void CheckLine(std::string_view line) {
    using diskpart::Verb;
    const diskpart::ParsedLine parsed = diskpart::ParseLine(line);
    FUZZ_REQUIRE(parsed.code == diskpart::kExitOk || parsed.code == diskpart::kExitSyntax ||
                 parsed.code == diskpart::kExitBadParameters);
    FUZZ_REQUIRE((parsed.code == diskpart::kExitOk) == parsed.message.empty());

    const diskpart::Command& c = parsed.command;
    if (parsed.code == diskpart::kExitOk) {
        if (c.verb == Verb::kSetId) {
            const platform::PartitionType* type =
                c.id.isGuid ? platform::FindGptType(c.id.guid) : platform::FindMbrType(c.id.byte);
            FUZZ_REQUIRE(type == nullptr || !type->diskpartRefusesAsNewId);
        }
        if (c.verb == Verb::kShrink) {
            // The amount in bytes fits 64 bits.
            FUZZ_REQUIRE(c.desiredMB > 0 && c.desiredMB <= (UINT64_MAX >> 20));
        }
        if (c.verb == Verb::kFormat) {
            FUZZ_REQUIRE(platform::FromUtf8(c.label).size() <= 32);
        }
        FUZZ_REQUIRE(c.verb == Verb::kSelectDisk || c.verb == Verb::kSelectPartition || !c.hasNumber);
    }

    const diskpart::ParsedLine upper = diskpart::ParseLine(AsciiUpper(line));
    FUZZ_REQUIRE(upper.code == parsed.code);
    const diskpart::Command& u = upper.command;
    FUZZ_REQUIRE(u.verb == c.verb && u.noerr == c.noerr && u.hasNumber == c.hasNumber &&
                 u.number == c.number);
    FUZZ_REQUIRE(u.id.isGuid == c.id.isGuid && platform::SameGuid(u.id.guid, c.id.guid) &&
                 u.id.byte == c.id.byte);
    FUZZ_REQUIRE(u.attributes == c.attributes && u.desiredMB == c.desiredMB && u.quick == c.quick);
    FUZZ_REQUIRE(platform::EqualsIgnoringAsciiCase(u.label, c.label));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::size_t lineEnds = 0;
    for (char ch : text) {
        lineEnds += ch == '\n' ? 1 : 0;
    }
    const std::vector<std::string_view> lines = diskpart::SplitLines(text);
    // One line per line feed, and one more for a last line without it.
    FUZZ_REQUIRE(lines.size() == lineEnds + (!text.empty() && text.back() != '\n' ? 1 : 0));
    const char* from = text.data();
    for (std::string_view line : lines) {
        FUZZ_REQUIRE(line.find('\n') == std::string_view::npos);
        FUZZ_REQUIRE(line.data() >= from && line.data() + line.size() <= text.data() + text.size());
        from = line.data() + line.size();
        CheckLine(line);
    }

    std::ostringstream out;
    std::ostringstream diag;
    diskpart::Session session(diskpart::Config{}, out, diag);
    const int code = session.RunScript(text);
    FUZZ_REQUIRE(code == diskpart::kExitOk || code == diskpart::kExitBadParameters ||
                 code == diskpart::kExitSyntax);
    const std::string output = out.str();
    const std::string_view leaving = "Leaving DiskPart...\n";
    const bool saidLeaving = output.size() >= leaving.size() &&
                             output.compare(output.size() - leaving.size(), leaving.size(), leaving) == 0;
    FUZZ_REQUIRE(saidLeaving == (code == diskpart::kExitOk));
    FUZZ_REQUIRE(diag.str().empty());
    FUZZ_REQUIRE(!session.SelectedDisk() && !session.SelectedPartition());
    return 0;
}
