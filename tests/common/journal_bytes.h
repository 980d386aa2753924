// A journal file made in memory from its pieces (format/JournalFormat.h), for the tests of the
// file's reader and of the roll back that plays such files back.
#pragma once

#include "format/JournalFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace journal_bytes {

namespace journal = format::journal;

// Bytes that differ from block to block and within one, from seed.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

// A journal file built in memory from its pieces.
struct JournalBytes {
    std::vector<std::uint8_t> bytes;
    std::uint32_t headerBytes = 0;

    static JournalBytes Make(const journal::Header& header) {
        JournalBytes j;
        j.bytes = journal::EncodeHeader(header);
        j.headerBytes = static_cast<std::uint32_t>(j.bytes.size());
        j.bytes.resize(journal::RecordsStart(j.headerBytes), 0);
        return j;
    }
    void PutSlot(int place, const journal::Slot& slot) {
        const auto s = journal::EncodeSlot(slot);
        std::copy(s.begin(), s.end(), bytes.begin() + headerBytes + place * journal::kSlotBytes);
    }
    void Append(const std::vector<std::uint8_t>& record) {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    base::Result<journal::Contents> Read() const {
        return journal::ReadJournal(
            [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
                if (offset > bytes.size() || length > bytes.size() - offset) {
                    return false;
                }
                std::memcpy(buffer, bytes.data() + offset, length);
                return true;
            },
            bytes.size());
    }
};

} // namespace journal_bytes
