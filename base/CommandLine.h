// The command line of our programs, read as util-linux's programs read theirs with getopt_long: long
// options (`--json`, `--replay FILE`, `--replay=FILE`), short ones (`-h`, `-hV`, `-rFILE`), operands
// anywhere among them, `--` ending the options. The messages of a bad option are getopt's own, so
// that a user meets the words every util-linux program uses; the program puts its name in front and
// "Try 'PROGRAM --help' for more information." after them, and exits 2.
#pragma once

#include "base/Result.h"

#include <string>
#include <utility>
#include <vector>

namespace base::cli {

// Exit status of a command line that cannot be read.
inline constexpr int kUsageError = 2;

struct Option {
    int id;
    const char* longName; // without "--"; nullptr when the option has only a short form
    char shortName;       // 0 when it has only a long form
    bool takesArgument = false;
    // Reading stops at this option (--help, --version): whatever follows it is not looked at, as
    // getopt's caller exits on it before reading on.
    bool ends = false;
};

struct Parsed {
    std::vector<std::pair<int, std::string>> options; // id and argument, in their order
    std::vector<std::string> operands;                // the other arguments, in their order
    bool Has(int id) const {
        for (const auto& o : options) {
            if (o.first == id) {
                return true;
            }
        }
        return false;
    }
};

// The arguments (without the program's name) read against `known`; the first that cannot be read
// fails the whole, with getopt's message for it ("unrecognized option '--bogus'").
inline Result<Parsed> Parse(const std::vector<std::string>& args, const std::vector<Option>& known) {
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   args.end());
            break;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const std::size_t equals = a.find('=');
            const std::string name =
                a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const Option* found = nullptr;
            for (const Option& o : known) {
                if (o.longName != nullptr && name == o.longName) {
                    found = &o;
                }
            }
            if (found == nullptr) {
                return Fail("unrecognized option '" + a + "'");
            }
            std::string value;
            if (equals != std::string::npos) {
                if (!found->takesArgument) {
                    return Fail("option '--" + name + "' doesn't allow an argument");
                }
                value = a.substr(equals + 1);
            } else if (found->takesArgument) {
                if (i + 1 == args.size()) {
                    return Fail("option '" + a + "' requires an argument");
                }
                value = args[++i];
            }
            parsed.options.emplace_back(found->id, std::move(value));
            if (found->ends) {
                return parsed;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            for (std::size_t c = 1; c < a.size(); ++c) {
                const Option* found = nullptr;
                for (const Option& o : known) {
                    if (o.shortName != 0 && o.shortName == a[c]) {
                        found = &o;
                    }
                }
                if (found == nullptr) {
                    return Fail(std::string("invalid option -- '") + a[c] + "'");
                }
                std::string value;
                if (found->takesArgument) {
                    if (c + 1 < a.size()) {
                        value = a.substr(c + 1);
                    } else if (i + 1 < args.size()) {
                        value = args[++i];
                    } else {
                        return Fail(std::string("option requires an argument -- '") + a[c] + "'");
                    }
                    c = a.size();
                }
                parsed.options.emplace_back(found->id, std::move(value));
                if (found->ends) {
                    return parsed;
                }
            }
            continue;
        }
        parsed.operands.push_back(a); // "-" alone included
    }
    return parsed;
}

// The line that follows every usage error.
inline std::string TryHelp(const std::string& program) {
    return "Try '" + program + " --help' for more information.\n";
}

// What -V and --version print, in util-linux's form ("lsblk from util-linux 2.38.1").
inline std::string VersionLine(const std::string& program, const std::string& version) {
    return program + " from drumlin " + version + "\n";
}

} // namespace base::cli
