// Fuzz target for the ReAgent.xml reader (format::reagent::Parse), on any file the Windows
// directory could hold at its name: it is refused with a reason, or read into figures that hold
// together, and the same bytes always read alike. A document read whole still reads whole with
// white space or a comment after it, and is refused cut short at its last '>'.
#include "FuzzInput.h"

#include "format/ReAgentXml.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reagent = format::reagent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const base::Result<reagent::ReAgent> read = reagent::Parse(text);
    const base::Result<reagent::ReAgent> again = reagent::Parse(text);
    FUZZ_REQUIRE(read.Ok() == again.Ok());
    if (!read) {
        FUZZ_REQUIRE(!read.Message().empty());
        FUZZ_REQUIRE(read.Message() == again.Message());
        return 0;
    }
    FUZZ_REQUIRE(size <= reagent::kMostBytes);
    FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
    if (read->location) {
        FUZZ_REQUIRE(again->location && again->location->path == read->location->path &&
                     again->location->offset == read->location->offset &&
                     again->location->id == read->location->id);
        FUZZ_REQUIRE(read->location->path.find('\0') == std::string::npos);
    }
    if (size + 16 <= reagent::kMostBytes) {
        const std::string more = std::string(text) + "\n<!-- x -->\r\n";
        FUZZ_REQUIRE(reagent::Parse(more).Ok());
        const std::size_t last = text.rfind('>');
        FUZZ_REQUIRE(last != std::string_view::npos);
        FUZZ_REQUIRE(!reagent::Parse(text.substr(0, last)).Ok());
    }
    return 0;
}
