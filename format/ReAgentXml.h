// Where Windows records its recovery environment: <Windows>\System32\Recovery\ReAgent.xml, which
// REAgentC keeps, its WinreLocation element naming the folder of winre.wim (path), the disk (id:
// its number, or its MBR signature; guid: a GPT disk's GUID) and the partition's first byte
// (offset). Read here as bytes, without a general XML parser: the subset such a file is written in
// (a declaration, comments, elements with quoted attributes, the five named entities and character
// references), within bounds; anything else (a DOCTYPE, CDATA, processing instructions, text
// between elements, another encoding) is refused with a reason rather than guessed at.
#pragma once

#include "base/Result.h"
#include "format/Guid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace format::reagent {

// What a ReAgent.xml holds at most; a larger or deeper one is no such file.
inline constexpr std::size_t kMostBytes = 64 * 1024;
inline constexpr std::size_t kMostDepth = 8;
inline constexpr std::size_t kMostElements = 1024;
inline constexpr std::size_t kMostNameChars = 64;

// Where Windows keeps the file below its Windows directory, a folder at a time.
inline constexpr std::string_view kPlace[] = {"System32", "Recovery", "ReAgent.xml"};
// windows, then kPlace, joined by separator ('/' on Linux, '\\' on Windows).
inline std::string PathBelow(std::string windows, char separator) {
    for (const std::string_view part : kPlace) {
        windows += separator;
        windows += part;
    }
    return windows;
}

struct WinreLocation {
    std::string path;         // "\Recovery\WindowsRE"; empty when Windows RE is not in place
    std::uint64_t id = 0;     // the disk: its number, or its MBR disk signature
    std::uint64_t offset = 0; // the partition's first byte on that disk
    std::optional<Guid> guid; // the GPT disk's GUID, when the attribute is there
};

struct ReAgent {
    std::optional<WinreLocation> location;     // the root's WinreLocation child; none when it has none
    std::optional<std::uint64_t> installState; // InstallState's state, when there
};

// text as a ReAgent.xml, or why it is not one this reader understands (for a user to read).
base::Result<ReAgent> Parse(std::string_view text);

} // namespace format::reagent
