#include "tools/diskpart/Script.h"

#include "platform/partition_types.h"
#include "platform/text.h"

#include <optional>

namespace diskpart {
namespace {

using platform::AsciiLower;
using platform::EqualsIgnoringAsciiCase;

// Command and object words may be shortened, as diskpart scripts do ("sel", "part", "cre par pri"):
// any leading part of the keyword of at least three letters (or the whole keyword) matches.
bool MatchesKeyword(std::string_view word, std::string_view keyword) {
    std::size_t least = keyword.size() < 3 ? keyword.size() : 3;
    return word.size() >= least && word.size() <= keyword.size() &&
           EqualsIgnoringAsciiCase(word, keyword.substr(0, word.size()));
}

struct Token {
    std::string text;    // quotes removed
    bool quoted = false; // some part of it was in double quotes
};

// Splits at spaces and tabs; a double-quoted stretch may hold spaces and loses its quotes.
// Returns nothing when a quote is left open.
std::optional<std::vector<Token>> Tokenize(std::string_view line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        Token token;
        bool inQuotes = false;
        while (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '"') {
                inQuotes = !inQuotes;
                token.quoted = true;
            } else {
                token.text.push_back(line[i]);
            }
            ++i;
        }
        if (inQuotes) {
            return std::nullopt;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Splits "key=value"; a word without '=' is all key.
struct KeyValue {
    std::string_view key;
    std::string_view value;
    bool hasValue = false;
};

KeyValue SplitKeyValue(std::string_view word) {
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        return {word, {}, false};
    }
    return {word.substr(0, eq), word.substr(eq + 1), true};
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> ParseHex(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        char l = AsciiLower(c);
        unsigned digit;
        if (l >= '0' && l <= '9') {
            digit = static_cast<unsigned>(l - '0');
        } else if (l >= 'a' && l <= 'f') {
            digit = static_cast<unsigned>(l - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::string_view WithoutHexPrefix(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && AsciiLower(text[1]) == 'x') {
        return text.substr(2);
    }
    return text;
}

// GPT attributes: 0x followed by up to 16 hexadecimal digits, or a decimal number.
std::optional<std::uint64_t> ParseAttributes(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && AsciiLower(text[1]) == 'x') {
        return ParseHex(text.substr(2), 16);
    }
    return ParseDecimal(text, UINT64_MAX);
}

constexpr std::size_t kMaxLabelUnits = 32;

const char* const kArgumentsNotValid = "The arguments specified for this command are not valid.";

ParsedLine Syntax(std::string message) {
    ParsedLine parsed;
    parsed.code = kExitSyntax;
    parsed.message = std::move(message);
    return parsed;
}

ParsedLine BadParameter(std::string message) {
    ParsedLine parsed;
    parsed.code = kExitBadParameters;
    parsed.message = std::move(message);
    return parsed;
}

// "disk 3", "disk=3" or "disk" alone, starting at tokens[1].
ParsedLine ParseSelect(const std::vector<Token>& tokens) {
    if (tokens.size() < 2) {
        return Syntax(kArgumentsNotValid);
    }
    KeyValue object = SplitKeyValue(tokens[1].text);
    ParsedLine parsed;
    if (MatchesKeyword(object.key, "disk")) {
        parsed.command.verb = Verb::kSelectDisk;
    } else if (MatchesKeyword(object.key, "partition")) {
        parsed.command.verb = Verb::kSelectPartition;
    } else {
        return Syntax(kArgumentsNotValid);
    }
    std::size_t next = 2;
    std::optional<std::string_view> numberText;
    if (object.hasValue) {
        numberText = object.value;
    } else if (next < tokens.size() && !EqualsIgnoringAsciiCase(tokens[next].text, "noerr")) {
        numberText = tokens[next].text;
        ++next;
    }
    for (; next < tokens.size(); ++next) {
        if (!EqualsIgnoringAsciiCase(tokens[next].text, "noerr") || parsed.command.noerr) {
            return Syntax(kArgumentsNotValid);
        }
        parsed.command.noerr = true;
    }
    if (numberText) {
        std::optional<std::uint64_t> number = ParseDecimal(*numberText, UINT32_MAX);
        if (!number) {
            ParsedLine bad = BadParameter(parsed.command.verb == Verb::kSelectDisk
                                              ? "The disk you specified is not valid."
                                              : "The partition you specified is not valid.");
            // The verb stays known: a selection that fails drops its focus, however it fails.
            bad.command.verb = parsed.command.verb;
            bad.command.noerr = parsed.command.noerr;
            return bad;
        }
        parsed.command.hasNumber = true;
        parsed.command.number = static_cast<std::uint32_t>(*number);
    }
    return parsed;
}

// The parameters after the command words: "noerr" everywhere, and per command the named ones.
// Each may appear once; the value checks happen after the whole line is known to be well formed.
struct Params {
    std::optional<std::string> id, attributes, desired, fs, label;
    bool quick = false;
    bool noerr = false;
};

bool ReadParams(const std::vector<Token>& tokens, std::size_t first, Verb verb, Params& params) {
    for (std::size_t i = first; i < tokens.size(); ++i) {
        KeyValue kv = SplitKeyValue(tokens[i].text);
        std::optional<std::string>* slot = nullptr;
        if (!kv.hasValue) {
            bool* flag = nullptr;
            if (EqualsIgnoringAsciiCase(kv.key, "noerr")) {
                flag = &params.noerr;
            } else if (verb == Verb::kFormat && EqualsIgnoringAsciiCase(kv.key, "quick")) {
                flag = &params.quick;
            }
            if (flag == nullptr || *flag || tokens[i].quoted) {
                return false;
            }
            *flag = true;
            continue;
        }
        if (verb == Verb::kSetId && EqualsIgnoringAsciiCase(kv.key, "id")) {
            slot = &params.id;
        } else if (verb == Verb::kGptAttributes && EqualsIgnoringAsciiCase(kv.key, "attributes")) {
            slot = &params.attributes;
        } else if (verb == Verb::kShrink && EqualsIgnoringAsciiCase(kv.key, "desired")) {
            slot = &params.desired;
        } else if (verb == Verb::kFormat && EqualsIgnoringAsciiCase(kv.key, "fs")) {
            slot = &params.fs;
        } else if (verb == Verb::kFormat && EqualsIgnoringAsciiCase(kv.key, "label")) {
            slot = &params.label;
        }
        if (slot == nullptr || slot->has_value()) {
            return false;
        }
        *slot = std::string(kv.value);
    }
    return true;
}

} // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start && text[stop - 1] == '\r') {
            --stop;
        }
        lines.push_back(text.substr(start, stop - start));
        start = next;
    }
    return lines;
}

ParsedLine ParseLine(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) {
        return Syntax("The command contains a zero byte.");
    }
    std::optional<std::vector<Token>> maybeTokens = Tokenize(line);
    if (!maybeTokens) {
        return Syntax(kArgumentsNotValid);
    }
    const std::vector<Token>& tokens = *maybeTokens;
    if (tokens.empty() || EqualsIgnoringAsciiCase(tokens[0].text, "rem")) {
        return {};
    }
    const std::string& word = tokens[0].text;
    if (tokens[0].quoted) {
        return Syntax("The command is not recognized: " + word);
    }
    if (MatchesKeyword(word, "select")) {
        return ParseSelect(tokens);
    }

    ParsedLine parsed;
    Command& command = parsed.command;
    std::size_t first = 1;
    if (MatchesKeyword(word, "set")) {
        command.verb = Verb::kSetId;
    } else if (EqualsIgnoringAsciiCase(word, "gpt")) {
        command.verb = Verb::kGptAttributes;
    } else if (MatchesKeyword(word, "shrink")) {
        command.verb = Verb::kShrink;
    } else if (MatchesKeyword(word, "create")) {
        if (tokens.size() < 3 || !MatchesKeyword(tokens[1].text, "partition") ||
            !MatchesKeyword(tokens[2].text, "primary")) {
            return Syntax(kArgumentsNotValid);
        }
        command.verb = Verb::kCreatePrimary;
        first = 3;
    } else if (MatchesKeyword(word, "format")) {
        command.verb = Verb::kFormat;
    } else if (MatchesKeyword(word, "assign")) {
        command.verb = Verb::kAssign;
    } else if (MatchesKeyword(word, "exit")) {
        command.verb = Verb::kExit;
    } else {
        return Syntax("The command is not recognized: " + word);
    }

    if (command.verb == Verb::kExit) {
        if (tokens.size() != 1) {
            return Syntax(kArgumentsNotValid);
        }
        return parsed;
    }
    Params params;
    if (!ReadParams(tokens, first, command.verb, params)) {
        return Syntax(kArgumentsNotValid);
    }
    command.noerr = params.noerr;
    // A malformed value fails the command like any other failure, so noerr covers it.
    auto bad = [&params](std::string message) {
        ParsedLine failed = BadParameter(std::move(message));
        failed.command.noerr = params.noerr;
        return failed;
    };

    switch (command.verb) {
    case Verb::kSetId: {
        if (!params.id) {
            return Syntax(kArgumentsNotValid);
        }
        // Types that diskpart's "set id" refuses: the Microsoft reserved partition, the LDM metadata
        // and data partitions of dynamic disks, the cluster metadata partition; on MBR the LDM byte.
        if (std::optional<GUID> guid = platform::GuidFromText(*params.id)) {
            if (const platform::PartitionType* type = platform::FindGptType(*guid);
                type && type->diskpartRefusesAsNewId) {
                return bad("The specified type is not valid for this command.");
            }
            command.id.isGuid = true;
            command.id.guid = *guid;
        } else if (std::optional<std::uint64_t> byte = ParseHex(WithoutHexPrefix(*params.id), 2)) {
            if (const platform::PartitionType* type = platform::FindMbrType(static_cast<std::uint8_t>(*byte));
                type && type->diskpartRefusesAsNewId) {
                return bad("The specified type is not valid for this command.");
            }
            command.id.byte = static_cast<std::uint8_t>(*byte);
        } else {
            return bad("The specified type is not in the correct format.");
        }
        break;
    }
    case Verb::kGptAttributes: {
        if (!params.attributes) {
            return Syntax(kArgumentsNotValid);
        }
        std::optional<std::uint64_t> attributes = ParseAttributes(*params.attributes);
        if (!attributes) {
            return bad("The specified attributes are not in the correct format.");
        }
        command.attributes = *attributes;
        break;
    }
    case Verb::kShrink: {
        // Without desired= diskpart shrinks by the most it can; this diskpart needs the amount.
        if (!params.desired) {
            return Syntax(kArgumentsNotValid);
        }
        // The amount in bytes must fit 64 bits.
        std::optional<std::uint64_t> desired = ParseDecimal(*params.desired, UINT64_MAX >> 20);
        if (!desired || *desired == 0) {
            return bad("The specified shrink size is not valid.");
        }
        command.desiredMB = *desired;
        break;
    }
    case Verb::kFormat:
        if (params.fs && !EqualsIgnoringAsciiCase(*params.fs, "ntfs")) {
            return bad("The specified file system is not supported: " + *params.fs);
        }
        // NTFS keeps at most 32 UTF-16 units of label.
        if (params.label && platform::FromUtf8(*params.label).size() > kMaxLabelUnits) {
            return bad("The specified label is not valid.");
        }
        command.quick = params.quick;
        command.label = params.label.value_or("");
        break;
    default:
        break;
    }
    return parsed;
}

} // namespace diskpart
