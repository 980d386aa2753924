// The command line read as getopt_long reads it: each form of an option, operands among options,
// "--", and getopt's own words for each way an argument can be wrong.
#include "base/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum { kJson, kReplay, kHelp, kVersion };
const std::vector<base::cli::Option> kKnown = {
    {kJson, "json", 'J'},
    {kReplay, "replay", 'r', true},
    {kHelp, "help", 'h', false, true},
    {kVersion, "version", 'V', false, true},
};

// The options as "id=value" and the operands, in their order, or the failure's message.
std::string Read(const std::vector<std::string>& args) {
    const base::Result<base::cli::Parsed> parsed = base::cli::Parse(args, kKnown);
    if (!parsed) {
        return "error: " + parsed.Message();
    }
    std::string text;
    for (const auto& [id, value] : parsed->options) {
        text += std::to_string(id) + "=" + value + " ";
    }
    for (const std::string& operand : parsed->operands) {
        text += "[" + operand + "] ";
    }
    return text;
}

TEST(CommandLine, ReadsEveryFormGetoptReads) {
    struct Case {
        std::vector<std::string> args;
        std::string read;
    } const cases[] = {
        {{}, ""},
        {{"--json"}, "0= "},
        {{"-J"}, "0= "},
        {{"--replay", "a.json"}, "1=a.json "},
        {{"--replay=a.json"}, "1=a.json "},
        {{"--replay="}, "1= "},
        {{"-r", "a.json"}, "1=a.json "},
        {{"-ra.json"}, "1=a.json "},
        {{"-Jr", "a.json"}, "0= 1=a.json "},
        {{"x", "--json", "y"}, "0= [x] [y] "},
        {{"-"}, "[-] "},
        {{"--", "--json", "-h"}, "[--json] [-h] "},
        // Reading stops at --help and --version: what follows is not looked at.
        {{"--help", "--bogus"}, "2= "},
        {{"-hx"}, "2= "},
        {{"-Vh"}, "3= "},
        {{"--bogus", "--help"}, "error: unrecognized option '--bogus'"},
        {{"-x"}, "error: invalid option -- 'x'"},
        {{"-Jx"}, "error: invalid option -- 'x'"},
        {{"--replay"}, "error: option '--replay' requires an argument"},
        {{"-r"}, "error: option requires an argument -- 'r'"},
        {{"--json=yes"}, "error: option '--json' doesn't allow an argument"},
        {{"--jso"}, "error: unrecognized option '--jso'"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(Read(c.args), c.read) << shown;
    }
}

} // namespace
