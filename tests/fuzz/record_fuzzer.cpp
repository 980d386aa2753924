// Fuzz target for the reader of the reset's record (app/ResetRecord), on any file the Windows
// directory could hold at its name: it is refused with a reason and nothing filled, or read into a
// record within the format's bounds that the writer writes back byte for byte, and that no single
// flipped bit leaves readable.
#include "FuzzInput.h"

#include "app/ResetRecord.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    app::ResetRecord record;
    record.backupName = u"untouched";
    const app::RecordProblem problem = app::DecodeResetRecord(data, size, record);
    if (problem != app::RecordProblem::kNone) {
        FUZZ_REQUIRE(record.backupName == u"untouched");
        FUZZ_REQUIRE(!app::DescribeRecordProblem(problem).empty());
        return 0;
    }
    FUZZ_REQUIRE(size <= app::kRecordMostBytes);
    FUZZ_REQUIRE(record.offset > 0 && record.length > 0);
    FUZZ_REQUIRE(record.offset + record.length > record.offset); // no overflow, whatever the file says
    FUZZ_REQUIRE(!record.backupName.empty() && record.backupName.size() <= app::kRecordMostNameUnits);
    for (char16_t c : record.backupName) {
        FUZZ_REQUIRE(c >= 0x20 && c <= 0x7E && c != u'\\' && c != u'/' && c != u':');
    }
    const std::vector<std::uint8_t> again = app::EncodeResetRecord(record);
    FUZZ_REQUIRE(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    // The checksum catches every single flipped bit.
    std::vector<std::uint8_t> flipped(data, data + size);
    for (std::size_t bit = 0; bit < 8 * size; ++bit) {
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        app::ResetRecord other;
        FUZZ_REQUIRE(app::DecodeResetRecord(flipped.data(), flipped.size(), other) !=
                     app::RecordProblem::kNone);
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    return 0;
}
