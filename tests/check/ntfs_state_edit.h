// Byte edits that give a real NTFS volume (made by mkntfs) the state Windows leaves it in before
// chkdsk: its dirty flag set in $Volume's $VOLUME_INFORMATION, or a bad cluster listed in
// $BadClus's $Bad stream. Each place is computed from the volume's own boot sector and MFT records,
// as ntfs-3g's tools would find it, and both copies of $Volume's record ($MFT and $MFTMirr) are
// edited alike, so that ntfs-3g still opens the volume.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ntfs_edit {

struct Volume {
    std::uint64_t clusterBytes = 0;
    std::uint64_t recordBytes = 0;
    std::uint64_t mft = 0; // byte offsets in the image
    std::uint64_t mftMirr = 0;
};

inline std::uint64_t Le(const std::uint8_t* at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes; i-- > 0;) {
        v = v << 8 | at[i];
    }
    return v;
}

inline std::vector<std::uint8_t> ReadAt(int fd, std::uint64_t offset, std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    EXPECT_EQ(pread(fd, b.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
    return b;
}

inline void WriteAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& b) {
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(b.size()));
}

inline Volume Geometry(int fd, std::uint64_t volumeOffset) {
    const std::vector<std::uint8_t> boot = ReadAt(fd, volumeOffset, 512);
    Volume v;
    v.clusterBytes = Le(&boot[11], 2) * boot[13];
    const auto code = static_cast<std::int8_t>(boot[0x40]);
    v.recordBytes = code > 0 ? code * v.clusterBytes : 1ull << -code;
    v.mft = volumeOffset + Le(&boot[0x30], 8) * v.clusterBytes;
    v.mftMirr = volumeOffset + Le(&boot[0x38], 8) * v.clusterBytes;
    return v;
}

// The offset in record r of the first attribute of `type` (with `name` in UTF-16 when given); the
// record's update sequence is left as it is, so the attribute must lie before the first sector's
// check bytes (mkntfs' system records do).
inline std::size_t FindAttribute(const std::vector<std::uint8_t>& r, std::uint32_t type,
                                 const std::u16string& name = u"") {
    std::size_t at = Le(&r[0x14], 2);
    while (at + 8 <= r.size() && Le(&r[at], 4) != 0xFFFFFFFF) {
        const std::size_t length = Le(&r[at + 4], 4);
        const std::size_t nameLength = r[at + 9];
        const std::size_t nameAt = at + Le(&r[at + 10], 2);
        bool same = Le(&r[at], 4) == type && nameLength == name.size();
        for (std::size_t i = 0; same && i < name.size(); ++i) {
            same = Le(&r[nameAt + 2 * i], 2) == name[i];
        }
        if (same) {
            EXPECT_LT(at + length, 510u) << "the attribute reaches the record's check bytes";
            return at;
        }
        EXPECT_GT(length, 0u);
        if (length == 0) {
            break;
        }
        at += length;
    }
    ADD_FAILURE() << "no attribute of type " << type;
    return 0;
}

// Sets (or clears) the dirty flag (0x0001) of the volume at volumeOffset of image.
inline void SetDirty(const std::string& image, std::uint64_t volumeOffset, bool dirty = true) {
    const int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << image;
    const Volume v = Geometry(fd, volumeOffset);
    for (const std::uint64_t copy : {v.mft, v.mftMirr}) {
        const std::uint64_t record = copy + 3 * v.recordBytes;
        std::vector<std::uint8_t> r = ReadAt(fd, record, v.recordBytes);
        const std::size_t at = FindAttribute(r, 0x70);
        const std::size_t flags = at + Le(&r[at + 0x14], 2) + 10;
        r[flags] = static_cast<std::uint8_t>(dirty ? (r[flags] | 1) : (r[flags] & ~1));
        WriteAt(fd, record, r);
    }
    close(fd);
}

// Lists cluster lcn as bad: $Bad's runs become sparse to it, one cluster on the volume at lcn, and
// sparse to the end (the attribute grows by the bytes the runs need, what follows it moved up).
inline void ListBadCluster(const std::string& image, std::uint64_t volumeOffset, std::uint64_t lcn) {
    const int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << image;
    const Volume v = Geometry(fd, volumeOffset);
    const std::uint64_t record = v.mft + 8 * v.recordBytes;
    std::vector<std::uint8_t> r = ReadAt(fd, record, v.recordBytes);
    const std::size_t at = FindAttribute(r, 0x80, u"$Bad");
    const std::size_t length = Le(&r[at + 4], 4);
    const std::size_t pairs = Le(&r[at + 0x20], 2);
    const std::uint64_t clusters = Le(&r[at + 0x18], 8) + 1;
    ASSERT_GT(clusters, lcn + 1);
    // Each number in 4 bytes, with room for the sign bit.
    const auto number = [](std::vector<std::uint8_t>& out, std::uint64_t n) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
    };
    std::vector<std::uint8_t> runs;
    if (lcn > 0) {
        runs.push_back(0x04);
        number(runs, lcn);
    }
    runs.push_back(0x44);
    number(runs, 1);
    number(runs, lcn);
    runs.push_back(0x04);
    number(runs, clusters - lcn - 1);
    runs.push_back(0);
    const std::size_t newLength = (pairs + runs.size() + 7) / 8 * 8;
    const std::size_t grow = newLength > length ? newLength - length : 0;
    const std::size_t inUse = Le(&r[0x18], 4);
    ASSERT_LE(inUse + grow, 510u) << "the record's check bytes would move";
    std::memmove(&r[at + length + grow], &r[at + length], inUse - (at + length));
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(at + pairs),
              r.begin() + static_cast<std::ptrdiff_t>(at + newLength), 0);
    std::copy(runs.begin(), runs.end(), r.begin() + static_cast<std::ptrdiff_t>(at + pairs));
    for (int i = 0; i < 4; ++i) {
        r[at + 4 + i] = static_cast<std::uint8_t>(newLength >> (8 * i));
        r[0x18 + i] = static_cast<std::uint8_t>((inUse + grow) >> (8 * i));
    }
    WriteAt(fd, record, r);
    close(fd);
}

} // namespace ntfs_edit
