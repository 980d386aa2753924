// An NTFS volume as the fake machine holds it: only the bytes that tell its use, as NTFS lays them
// out (the boot sector, $Bitmap's MFT record and the bitmap), so that a check on the fake machine
// finds as much or as little room for a shrink as a test asks for.
#pragma once

#include "fixtures.h"

#include <cstdint>
#include <map>
#include <string>

namespace fixtures {

namespace ntfs_detail {

inline void Put(std::string& s, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

} // namespace ntfs_detail

// The pieces, by byte offset from the volume's start, of an NTFS volume of volumeBytes with 4 KiB
// clusters whose bitmap marks clusters 0 to used - 1 in use and, when highest is past them, cluster
// highest too. Its $MFT is at cluster 0x40000 (1 GiB in), the bitmap at cluster 0x20000.
inline std::map<std::int64_t, std::string> NtfsVolume(std::int64_t volumeBytes, std::uint64_t used,
                                                      std::uint64_t highest = 0) {
    using ntfs_detail::Put;
    std::map<std::int64_t, std::string> pieces;
    std::string boot = NtfsBootSector(volumeBytes);
    boot[0x40] = static_cast<char>(0xF6); // MFT records of 2^10 bytes
    boot[0x44] = 1;                       // index records of one cluster
    pieces[0] = boot;

    const std::uint64_t clusters = (static_cast<std::uint64_t>(volumeBytes) / 512 - 1) / 8;
    const std::uint64_t bitmapBytes = (clusters + 7) / 8;
    const std::uint64_t bitmapClusters = (bitmapBytes + 4095) / 4096;
    constexpr std::uint64_t kBitmapCluster = 0x20000;

    // Record 6, $Bitmap: in use, its name, and its data in one run.
    std::string r(1024, '\0');
    r.replace(0, 4, "FILE");
    Put(r, 0x04, 0x30, 2); // update sequence array at 0x30, of 1 + 2 words
    Put(r, 0x06, 3, 2);
    Put(r, 0x10, 6, 2);    // sequence number
    Put(r, 0x12, 1, 2);    // one name
    Put(r, 0x14, 0x38, 2); // first attribute
    Put(r, 0x16, 1, 2);    // in use
    Put(r, 0x1C, 1024, 4);
    Put(r, 0x2C, 6, 4); // record number
    std::size_t at = 0x38;
    // $FILE_NAME, resident: in the root folder, "$Bitmap".
    const std::u16string name = u"$Bitmap";
    const std::size_t nameValue = 0x42 + 2 * name.size();
    const std::size_t nameLength = (0x18 + nameValue + 7) / 8 * 8;
    Put(r, at, 0x30, 4);
    Put(r, at + 4, nameLength, 4);
    Put(r, at + 0x10, nameValue, 4);
    Put(r, at + 0x14, 0x18, 2);
    Put(r, at + 0x18, 5 | (std::uint64_t{5} << 48), 8); // the root folder, record 5
    Put(r, at + 0x18 + 0x40, name.size(), 1);
    Put(r, at + 0x18 + 0x41, 3, 1); // Win32 and DOS name
    for (std::size_t i = 0; i < name.size(); ++i) {
        Put(r, at + 0x18 + 0x42 + 2 * i, name[i], 2);
    }
    at += nameLength;
    // $DATA, not resident: one run of bitmapClusters at kBitmapCluster.
    Put(r, at, 0x80, 4);
    Put(r, at + 4, 0x50, 4);
    Put(r, at + 8, 1, 1);                        // not resident
    Put(r, at + 0x0A, 0x40, 2);                  // name offset (no name)
    Put(r, at + 0x18, bitmapClusters - 1, 8);    // last VCN
    Put(r, at + 0x20, 0x40, 2);                  // runs
    Put(r, at + 0x28, bitmapClusters * 4096, 8); // allocated
    Put(r, at + 0x30, bitmapBytes, 8);           // data size
    Put(r, at + 0x38, bitmapBytes, 8);           // initialised
    r[at + 0x40] = 0x44;                         // 4-byte length, 4-byte offset
    Put(r, at + 0x41, bitmapClusters, 4);
    Put(r, at + 0x45, kBitmapCluster, 4);
    at += 0x50;
    Put(r, at, 0xFFFFFFFF, 4);
    Put(r, 0x18, at + 8, 4); // bytes in use
    // The update sequence: each sector's last two bytes go to the array, the number takes their place.
    Put(r, 0x30, 0x0001, 2);
    for (std::size_t sector = 0; sector < 2; ++sector) {
        const std::size_t end = 512 * sector + 510;
        r[0x32 + 2 * sector] = r[end];
        r[0x33 + 2 * sector] = r[end + 1];
        Put(r, end, 0x0001, 2);
    }
    pieces[0x40000LL * 4096 + 6 * 1024] = r;

    std::string bitmap(bitmapBytes, '\0');
    for (std::uint64_t c = 0; c < used && c < clusters; ++c) {
        bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
    }
    if (highest >= used && highest < clusters) {
        bitmap[highest / 8] = static_cast<char>(bitmap[highest / 8] | (1 << (highest % 8)));
    }
    pieces[static_cast<std::int64_t>(kBitmapCluster * 4096)] = bitmap;
    return pieces;
}

// Places a volume's pieces at the start of partition 5 of the reset PC (or any partition).
inline void PlaceVolume(fake::Drive& drive, std::int64_t partitionStart,
                        const std::map<std::int64_t, std::string>& pieces) {
    for (const auto& [offset, bytes] : pieces) {
        drive.bytes[partitionStart + offset] = bytes;
    }
}

} // namespace fixtures
