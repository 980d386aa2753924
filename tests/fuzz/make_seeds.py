#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers:
  corpus/layout  the layout fuzzer's input format (layout_fuzzer.cpp): the worked examples of the
                 GPT and MBR lists, and the PC the reset tool is for;
  corpus/image   tiny disk images (64 to 256 KiB) made with sfdisk and mkfs.fat: the same examples
                 shrunk to sectors, a GPT out of disk order with an entry past the last usable
                 sector, one with 256-byte entries, and an image without a table;
  corpus/list    the same images, and the GPT one with a label that holds an escape sequence,
                 quotes and bytes that are not UTF-8, for the lister's texts.
  corpus/script  diskpart scripts: the reset tool's script (app/DiskpartScript.h) byte for byte, and
                 each line of the parser's test cases (tests/diskpart/diskpart_parse_test.cpp) as a script
                 of its own.
  corpus/ntfs    partitions holding volumes made by mkntfs (cluster sizes from 512 bytes to 256 KiB,
                 512- and 4096-byte sectors, one filled by ntfs-3g's tools), in the fuzzer's format
                 (ntfs_fuzzer.cpp): only the bytes the reader reads, the boot sector, $Bitmap's MFT
                 record and the bitmap's non-zero stretches; and two made from them by hand, a
                 bitmap in three runs (one going backwards) and a bitmap inside its record.
  corpus/journal undo journals of diskpart (format/JournalFormat.h), written here from
                 the format's description: a run stopped in the shrink (stored, zero and 0xFF
                 blocks, a short last block), a completed one, one with a torn last record, an MBR
                 drive's, and one cut short.
  corpus/capture beside the captures of the end-to-end images (tests/e2e/capture-replay.sh), hostile
                 documents made from the PC's: nesting a few KiB deep, a NUL and a second document
                 after it, text that is no UTF-8, many values, sector offsets and layout entries at
                 and past 2^63, and whole numbers past 2^64.
  corpus/image   also GPTs whose entries and usable area lie near 2^63 and 2^64 bytes.
  corpus/record  records of the reset tool (app/ResetRecord.h), written here from the format's
                 description: the PC's partition 5, one with the longest name, one with a name of one
                 character, one of disk 1, and one each with a wrong checksum, a later version and
                 a name length that is not the file's.
  corpus/gpt     small disk images for the one rule for a sound GPT (gpt_fuzzer.cpp), after its
                 settings byte: the worked GPT example as sfdisk writes it, and tables written here
                 from UEFI's description, both copies, in the shapes it allows (entries of 256 and
                 512 bytes, 4, 56 and 256 of them, a header of 200 bytes, 4096-byte sectors) and
                 damaged as disks are (a copy failing its CRC, copies at odds, an overlap, entries
                 of 136 bytes, none at all).
  corpus/mbr     the MBR images, after the fuzzer's sector-size byte: the worked example, a chain of
                 extended boot records out of disk order and one that links back to itself.
  corpus/boot    first sectors of partitions after the partition's size: NTFS boot sectors of the
                 ntfs seeds, the worked example's FAT, BitLocker's and exFAT's signatures, zeros.
  corpus/backup  files written by sgdisk --backup of the GPT images.
Run it again after a change to a format: python3 tests/fuzz/make_seeds.py [TARGET ...] (all of them
when none is named)."""
import json
import os
import re
import struct
import subprocess
import tempfile
import uuid
import zlib

MIB = 1048576
HERE = os.path.dirname(os.path.abspath(__file__))

RESERVED, EFI, BASIC, RECOVERY, RAW_TYPE = 0, 1, 2, 3, 4
DRIVE_FIXED = 3


def letter(c):
    """The letter byte that the fuzzer turns into drive letter c."""
    return ord(c) - ord("A") if c != "A" else 26


def layout_input(style, disk_mib, geometry, entries, signature=0, disk_id=None, flags=0,
                 reported=0, extra_insufficient=0):
    tracks, sectors, sector_bytes = geometry
    disk_guid = uuid.UUID(disk_id).bytes_le if disk_id else bytes(16)
    data = struct.pack("<iqIIII16sBIIBHBI", style, disk_mib * MIB, tracks, sectors, sector_bytes,
                       signature, disk_guid, flags, reported, 0, extra_insufficient, 0, 0,
                       DRIVE_FIXED)
    for start, length, number, mbr_type, gpt_type, drive_letter, label in entries:
        data += struct.pack("<qqIBB16sBB", start * MIB, length * MIB, number, mbr_type, gpt_type,
                            bytes(16), letter(drive_letter) if drive_letter else 0, len(label))
    return data


def gpt(start, length, number, kind, drive_letter=None, label=""):
    return (start, length, number, 0, kind, drive_letter, label)


def mbr(start, length, number, kind):
    return (start, length, number, kind, RAW_TYPE, None, "")


EMPTY = (0, 0, 0, 0, RAW_TYPE, None, "")

WORKED_GPT = [
    gpt(1, 1000, 1, RECOVERY),
    gpt(1001, 260, 2, EFI),
    gpt(1261, 128, 3, RESERVED),
    gpt(1389, 400000, 4, BASIC, "C", "Windows"),
    gpt(401399, 60000, 5, RECOVERY),
]
RESET_PC = [
    gpt(1, 1000, 1, RECOVERY),
    gpt(1001, 260, 2, EFI),
    gpt(1261, 128, 3, RESERVED),
    gpt(1389, 100000, 4, BASIC, "C", "Windows"),
    gpt(101389, 500000, 5, RECOVERY),
]
WORKED_MBR = [
    mbr(1, 99, 1, 0x07), mbr(300, 600, 0, 0x0F), mbr(101, 149, 2, 0x0B), EMPTY,
    mbr(301, 199, 5, 0x07), mbr(650, 150, 0, 0x05), EMPTY, EMPTY,
    mbr(651, 149, 6, 0x07), EMPTY, EMPTY, EMPTY,
]
PC_GEOMETRY = (255, 63, 512)
MIB_CYLINDERS = (64, 32, 512)

SEEDS = {
    "gpt-worked-example": layout_input(1, 476940, PC_GEOMETRY, WORKED_GPT,
                                       disk_id="01234567-89ab-cdef-0123-456789abcdef"),
    "gpt-reset-pc": layout_input(1, 1 + 1000 + 260 + 128 + 100000 + 500000 + 4, PC_GEOMETRY, RESET_PC),
    "gpt-two-insufficient-answers": layout_input(1, 476940, PC_GEOMETRY, WORKED_GPT, extra_insufficient=2),
    "mbr-worked-example": layout_input(0, 1000, MIB_CYLINDERS, WORKED_MBR, signature=0x12345678),
    "mbr-worked-example-count-4": layout_input(0, 1000, MIB_CYLINDERS, WORKED_MBR, signature=0x12345678,
                                               flags=4, reported=4),
    "raw": layout_input(2, 1000, PC_GEOMETRY, []),
}


RECOVERY_TYPE = "de94bba4-06d1-4d40-a16a-bfd50179d6ac"

# Image size in KiB; an sfdisk script in 512-byte sectors, with fixed identifiers so that the seeds
# do not change from run to run; then the partitions to format as FAT12: (start sector, sectors,
# label).
IMAGES = {
    # The worked GPT example: recovery, EFI, reserved, basic data (FAT, labelled), a hole of ten
    # sectors, the large recovery partition, free space at the end.
    "gpt-worked-example": (128, """label: gpt
label-id: 01234567-89AB-CDEF-0123-456789ABCDEF
first-lba: 34
start=34, size=20, type=%(rec)s, uuid=11111111-2222-3333-4455-66778899AABB
start=54, size=10, type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b, uuid=22222222-2222-3333-4455-66778899AABB
start=64, size=6, type=e3c9e316-0b5c-4db8-817d-f92df00215ae, uuid=33333333-2222-3333-4455-66778899AABB
start=70, size=100, type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7, uuid=44444444-2222-3333-4455-66778899AABB
start=180, size=40, type=%(rec)s, uuid=55555555-2222-3333-4455-66778899AABB
""" % {"rec": RECOVERY_TYPE}, [(70, 100, "WINDOWS")]),
    # The worked MBR example: two primaries out of table order, an extended container with two
    # logical partitions (the first FAT, labelled), free space inside and behind it.
    "mbr-worked-example": (256, """label: dos
label-id: 0x12345678
start=1, size=49, type=7
start=150, size=300, type=f
start=51, size=74, type=b
start=151, size=100, type=7
start=326, size=74, type=7
""", [(151, 100, "LOGICAL")]),
    # A table out of disk order, as upgrades leave them: slot 1 behind slot 6, slot 4 in front of
    # both, slot 3 empty, and slot 5 rewritten afterwards (see PATCHES) to end 3 sectors past the last
    # usable sector 222.
    "gpt-out-of-order": (128, """label: gpt
label-id: 89ABCDEF-0123-4567-89AB-CDEF01234567
first-lba: 34
x1 : start=162, size=28, type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7, uuid=11111111-AAAA-4BBB-8CCC-000000000001
x2 : start=40, size=20, type=e3c9e316-0b5c-4db8-817d-f92df00215ae, uuid=11111111-AAAA-4BBB-8CCC-000000000002
x4 : start=34, size=6, type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b, uuid=11111111-AAAA-4BBB-8CCC-000000000004
x5 : start=190, size=30, type=%(rec)s, uuid=11111111-AAAA-4BBB-8CCC-000000000005
x6 : start=60, size=100, type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7, uuid=11111111-AAAA-4BBB-8CCC-000000000006
""" % {"rec": RECOVERY_TYPE}, [(60, 100, "DATA")]),
    "no-table": (64, None, []),
}

# Entries rewritten after sfdisk, which refuses them: image, slot (0-based), last sector. Only the
# primary array is changed; the fuzzers recompute its checksums (ImageFile.h).
PATCHES = {
    "gpt-out-of-order": [(4, 225)],
}


def gpt_with_entry_size(kib, entry_size, count, entries):
    """A GPT whose entries are entry_size bytes long, count of them: primary copy only, with its
    checksums (libblkid and sfdisk refuse such tables, so they are written here)."""
    sectors = kib * 2
    image = bytearray(sectors * 512)
    image[446 + 4] = 0xEE
    image[446 + 8:446 + 16] = struct.pack("<II", 1, sectors - 1)
    image[510:512] = b"\x55\xaa"
    array = bytearray(entry_size * count)
    for slot, (type_guid, first, last) in entries.items():
        array[slot * entry_size:slot * entry_size + 48] = (uuid.UUID(type_guid).bytes_le +
                                                          uuid.UUID(int=slot + 1).bytes_le +
                                                          struct.pack("<QQ", first, last))
    array_sectors = (len(array) + 511) // 512
    image[1024:1024 + len(array)] = array
    header = bytearray(92)
    header[0:8] = b"EFI PART"
    struct.pack_into("<IIIIQQQQ16sQIII", header, 8, 0x10000, 92, 0, 0, 1, sectors - 1, 2 + array_sectors,
                     sectors - 2 - array_sectors, uuid.UUID("fedcba98-7654-3210-fedc-ba9876543210").bytes_le, 2,
                     count, entry_size, zlib.crc32(array))
    struct.pack_into("<I", header, 16, zlib.crc32(header))
    image[512:512 + 92] = header
    return bytes(image)


def make_image(path, kib, table, filesystems):
    with open(path, "xb") as f:
        f.truncate(kib * 1024)
    if table is not None:
        subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", path], input=table.encode(),
                       check=True, stdout=subprocess.DEVNULL)
    for start, sectors, label in filesystems:
        subprocess.run(["mkfs.fat", "-F", "12", "--offset", str(start), "-h", str(start), "-i", "1234ABCD",
                        "-n", label, path, str(sectors // 2)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main(targets):
    wanted = lambda target: not targets or target in targets
    if wanted("layout"):
        write_folder("layout", SEEDS)

    images = {}
    for name, (kib, table, filesystems) in IMAGES.items():
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, name)
            make_image(path, kib, table, filesystems)
            with open(path, "rb") as f:
                images[name] = f.read()
    for name, patches in PATCHES.items():
        image = bytearray(images[name])
        for slot, last in patches:
            struct.pack_into("<Q", image, 1024 + 128 * slot + 40, last)
        images[name] = bytes(image)
    # 256-byte entries, 32 of them, out of disk order.
    images["gpt-256-byte-entries"] = gpt_with_entry_size(64, 256, 32, {
        0: ("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 60, 99),
        2: ("c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 40, 49),
    })
    hostile = hostile_images(images["gpt-worked-example"])
    if wanted("image"):
        write_folder("image", {**images, **hostile})
    # The FAT label in the boot sector and in the root folder, 11 bytes each.
    label = images["gpt-worked-example"].replace(b"WINDOWS    ", b'\xc3\xa9t\xe9\x1b[2J\xff"\\')
    if wanted("list"):
        write_folder("list", {**images, **hostile, "gpt-label-not-utf8": label})
    if wanted("script"):
        write_folder("script", script_seeds())
    if wanted("ntfs"):
        write_folder("ntfs", ntfs_seeds())
    if wanted("journal"):
        write_folder("journal", journal_seeds())
    if wanted("gpt"):
        write_folder("gpt", gpt_seeds(images))
    if wanted("mbr"):
        write_folder("mbr", mbr_seeds(images))
    if wanted("boot"):
        write_folder("boot", boot_seeds(images))
    if wanted("backup"):
        write_folder("backup", backup_seeds(images))
    if wanted("capture"):
        write_folder("capture", hostile_captures())
    if wanted("record"):
        write_folder("record", record_seeds())


BASIC_TYPE = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"


def gpt_copies(sector, sectors, count=128, size=128, header=92, parts=None):
    """A GPT with both copies, written from UEFI's description: the protective MBR, the primary
    header in sector 1 and its array from sector 2, the backup array behind the usable area and the
    backup header in the last sector. parts: (type, first, last) per slot from 0; None: three
    partitions filling the usable area in thirds, the first and last of the recovery type."""
    image = bytearray(sectors * sector)
    image[446 + 4] = 0xEE
    image[446 + 8:446 + 16] = struct.pack("<II", 1, min(sectors - 1, 0xFFFFFFFF))
    image[510:512] = b"\x55\xaa"
    array = bytearray(count * size)
    array_sectors = (len(array) + sector - 1) // sector
    if parts is None:
        first_usable, last_usable = 2 + array_sectors, sectors - array_sectors - 2
        third = (last_usable - first_usable + 1) // 3
        parts = [(RECOVERY_TYPE, first_usable, first_usable + third - 1),
                 (BASIC_TYPE, first_usable + third, first_usable + 2 * third - 1),
                 (RECOVERY_TYPE, first_usable + 2 * third, last_usable)]
    for slot, (type_guid, first, last) in enumerate(parts):
        array[slot * size:slot * size + 48] = (uuid.UUID(type_guid).bytes_le + uuid.UUID(int=slot + 1).bytes_le +
                                               struct.pack("<QQ", first, last))
    last_lba = sectors - 1
    first_usable, last_usable = 2 + array_sectors, last_lba - array_sectors - 1
    disk = uuid.UUID("fedcba98-7654-3210-fedc-ba9876543210").bytes_le

    def put_header(lba, other, entries_at):
        h = bytearray(sector)
        h[0:8] = b"EFI PART"
        struct.pack_into("<IIIIQQQQ16sQIII", h, 8, 0x10000, header, 0, 0, lba, other, first_usable, last_usable,
                         disk, entries_at, count, size, zlib.crc32(array))
        struct.pack_into("<I", h, 16, zlib.crc32(h[:header]))
        image[lba * sector:(lba + 1) * sector] = h

    image[2 * sector:2 * sector + len(array)] = array
    backup_at = last_lba - array_sectors
    image[backup_at * sector:backup_at * sector + len(array)] = array
    put_header(1, last_lba, 2)
    put_header(last_lba, 1, backup_at)
    return image


def gpt_seeds(images):
    """The settings byte (sector size 512 << (value & 3); 4: CRCs written anew), then the image."""
    def seed(image, sector=512, fix=False):
        return bytes([(sector // 512).bit_length() - 1 | (4 if fix else 0)]) + bytes(image)

    seeds = {
        "sfdisk-worked-example": seed(images["gpt-worked-example"]),
        "standard": seed(gpt_copies(512, 256)),
        "entries-256-bytes": seed(gpt_copies(512, 256, count=64, size=256)),
        "entries-512-bytes": seed(gpt_copies(512, 512, count=64, size=512)),
        "four-entries": seed(gpt_copies(512, 128, count=4)),
        "56-entries": seed(gpt_copies(512, 256, count=56)),
        "256-entries": seed(gpt_copies(512, 512, count=256)),
        "header-200-bytes": seed(gpt_copies(512, 256, header=200)),
        "sectors-4096": seed(gpt_copies(4096, 64), 4096),
        "entries-136-bytes": seed(gpt_copies(512, 256, size=136)),
        "no-entries": seed(gpt_copies(512, 64, count=0, parts=[])),
        "overlap": seed(gpt_copies(512, 256, parts=[(BASIC_TYPE, 40, 100), (RECOVERY_TYPE, 90, 200)])),
    }
    damaged = bytearray(gpt_copies(512, 256))
    damaged[255 * 512 + 20] ^= 0x5A
    seeds["backup-header-crc"] = seed(damaged)
    at_odds = bytearray(gpt_copies(512, 256))
    at_odds[(255 - 32) * 512 + 2 * 128] ^= 1  # partition 3's type in the backup's array
    seeds["copies-at-odds"] = seed(at_odds, fix=True)
    return seeds


def mbr_seeds(images):
    """The sector-size byte (512 << (value % 4)), then the image."""
    def record(slots, signature=True):
        r = bytearray(512)
        for i, (kind, first, count) in enumerate(slots):
            r[446 + 16 * i + 4] = kind
            r[446 + 16 * i + 8:446 + 16 * i + 16] = struct.pack("<II", first, count)
        if signature:
            r[510:512] = b"\x55\xaa"
        return r

    def chain(links):
        """An extended partition at sector 100 with records at the given sectors (relative to it),
        in chain order, each holding a logical partition of 10 sectors and a link to the next."""
        image = bytearray(256 * 1024)
        image[0:512] = record([(0x07, 1, 49), (0x0F, 100, 400)])
        for i, at in enumerate(links):
            nxt = links[i + 1] if i + 1 < len(links) else None
            slots = [(0x07, 1, 10)] + ([(0x05, nxt, 20)] if nxt is not None else [])
            image[(100 + at) * 512:(101 + at) * 512] = record(slots)
        return image

    return {
        "worked-example": bytes([0]) + images["mbr-worked-example"],
        "chain-out-of-order": bytes([0]) + bytes(chain([0, 200, 50, 300])),
        "chain-links-back": bytes([0]) + bytes(chain([0, 50, 0])),
    }


def boot_seeds(images):
    """The partition's size (u64), then its first sector."""
    def seed(partition, sector):
        return struct.pack("<Q", partition) + bytes(sector)

    seeds = {}
    for name, sector in (("clusters-4k", 512), ("sectors-4096", 4096)):
        # The ntfs seed's pieces (ntfs_input) placed in the volume's first sector.
        with open(os.path.join(HERE, "corpus", "ntfs", name), "rb") as f:
            data = f.read()
        partition, at, first = struct.unpack_from("<Q", data, 0)[0], 18, bytearray(sector)
        while at + 12 <= len(data):
            offset, length = struct.unpack_from("<QI", data, at)
            piece = data[at + 12:at + 12 + length]
            if offset < sector:
                first[offset:min(sector, offset + len(piece))] = piece[:sector - offset]
            at += 12 + length
        assert first[3:11] == b"NTFS    ", name
        seeds["ntfs-" + name] = seed(partition, first)
    fat = images["gpt-worked-example"][70 * 512:71 * 512]
    seeds["fat"] = seed(100 * 512, fat)
    seeds["bitlocker"] = seed(MIB, b"\xeb\x58\x90-FVE-FS-" + bytes(501))
    seeds["exfat"] = seed(MIB, b"\xeb\x76\x90EXFAT   " + bytes(501))
    seeds["empty"] = seed(MIB, bytes(512))
    return seeds


def backup_seeds(images):
    """Files sgdisk --backup writes of the GPT images."""
    seeds = {}
    with tempfile.TemporaryDirectory() as scratch:
        for name in ("gpt-worked-example", "gpt-out-of-order"):
            image = os.path.join(scratch, name)
            with open(image, "wb") as f:
                f.write(images[name])
            backup = os.path.join(scratch, name + ".gpt")
            subprocess.run(["sgdisk", "--backup=" + backup, image], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(backup, "rb") as f:
                seeds["sgdisk-" + name] = f.read()
    return seeds


# A C++ string literal's text, for the escapes that the sources use.
ESCAPES = {"r": "\r", "n": "\n", "t": "\t", '"': '"', "\\": "\\", "0": "\0"}
LITERAL = r'"((?:[^"\\]|\\.)*)"'


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES[m.group(1)], text)


def script_seeds():
    """The reset tool's script and the parser's test lines, read from their sources."""
    root = os.path.dirname(os.path.dirname(HERE))
    with open(os.path.join(root, "app", "DiskpartScript.h")) as f:
        header = f.read()
    block = re.search(r"kResetScript =(.*?);", header, re.S).group(1)
    seeds = {"reset-script": "".join(unescape(m) for m in re.findall(LITERAL, block)).encode()}
    with open(os.path.join(root, "tests", "diskpart", "diskpart_parse_test.cpp")) as f:
        test = f.read()
    # Table rows ({"line", ...}) and the lines handed to ParseLine or SplitLines.
    lines = re.findall(r"^\s*\{" + LITERAL + r",", test, re.M)
    lines += re.findall(r"(?:ParseLine|SplitLines)\(" + LITERAL, test)
    lines += re.findall(r"for \(const char\* line : \{" + LITERAL + ", " + LITERAL, test)
    texts = []
    for line in lines:
        for text in line if isinstance(line, tuple) else (line,):
            texts.append(unescape(text))
    # Literals with a length of their own, such as one that holds a zero byte.
    for text, length in re.findall(r"std::string_view\(" + LITERAL + r", (\d+)\)", test):
        texts.append(unescape(text)[:int(length)])
    unique = []
    for text in texts:
        if text not in unique:
            unique.append(text)
    for number, text in enumerate(unique, 1):
        seeds["test-line-%02d" % number] = text.encode()
    return seeds


# The volumes: name, partition MiB, mkntfs options, read unit, whether ntfs-3g's tools fill it.
NTFS_VOLUMES = [
    ("clusters-4k", 64, [], 512, False),
    ("clusters-512", 16, ["-c", "512"], 512, False),
    ("clusters-64k", 256, ["-c", "65536"], 512, False),
    ("clusters-128k", 256, ["-c", "131072"], 512, False),
    ("clusters-256k", 256, ["-c", "262144"], 512, False),
    ("sectors-4096", 64, ["-s", "4096"], 4096, False),
    ("filled", 64, [], 512, True),
]


def le(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def unfix(record):
    """The record with its update sequence undone: the check bytes of each 512 replaced."""
    r = bytearray(record)
    array, count = le(r, 4, 2), le(r, 6, 2)
    for i in range(1, count):
        r[i * 512 - 2:i * 512] = r[array + 2 * i:array + 2 * i + 2]
    return r


def refix(record):
    r = bytearray(record)
    array, count = le(r, 4, 2), le(r, 6, 2)
    for i in range(1, count):
        r[array + 2 * i:array + 2 * i + 2] = r[i * 512 - 2:i * 512]
        r[i * 512 - 2:i * 512] = r[array:array + 2]
    return bytes(r)


def attribute(record, wanted):
    at = le(record, 0x14, 2)
    while le(record, at, 4) != 0xFFFFFFFF:
        if le(record, at, 4) == wanted and record[at + 9] == 0:
            return at
        at += le(record, at + 4, 4)
    raise ValueError("no attribute 0x%x" % wanted)


def runs_of(record, at):
    """The runs of a non-resident attribute: (first cluster, clusters)."""
    pos, lcn, runs = at + le(record, at + 0x20, 2), 0, []
    while record[pos] != 0:
        lengths, offsets = record[pos] & 15, record[pos] >> 4
        length = le(record, pos + 1, lengths)
        delta = int.from_bytes(record[pos + 1 + lengths:pos + 1 + lengths + offsets], "little", signed=True)
        lcn += delta
        runs.append((lcn, length))
        pos += 1 + lengths + offsets
    return runs


def nonzero_stretches(offset, data, gap=32):
    """The stretches of data that hold a non-zero byte, as (offset, bytes); zeros longer than gap
    split them."""
    stretches, start, last = [], None, None
    for i, b in enumerate(data):
        if b:
            if start is None:
                start = i
            elif i - last > gap:
                stretches.append((offset + start, data[start:last + 1]))
                start = i
            last = i
    if start is not None:
        stretches.append((offset + start, data[start:last + 1]))
    return stretches


def ntfs_input(partition, unit, pieces):
    data = struct.pack("<QBBQ", partition, unit.bit_length() - 1, 0, partition // 2)
    for offset, piece in pieces:
        data += struct.pack("<QI", offset, len(piece)) + bytes(piece)
    return data


def ntfs_volume(scratch, name, mib, options, fill):
    path = os.path.join(scratch, name)
    with open(path, "xb") as f:
        f.truncate(mib * MIB)
    subprocess.run(["mkntfs", "-F", "-Q", "-q", "-T"] + options + [path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if fill:
        host = os.path.join(scratch, "host")
        for file, size in (("one", MIB), ("two", 3 * MIB), ("three", 2 * MIB)):
            with open(host, "wb") as f:
                f.write(b"d" * size)
            subprocess.run(["ntfscp", path, host, file], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run(["ntfsfallocate", "-l", str(16 * MIB), path, "/three"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, "rb") as f:
        image = f.read()
    # mkntfs picks a serial number at random; a fixed one keeps the seeds the same from run to run.
    boot = bytearray(image[:512])
    boot[0x48:0x50] = bytes(range(1, 9))
    sector, code = le(boot, 11, 2), boot[13]
    cluster = sector * (code if code <= 0x80 else 1 << (256 - code))
    record_code = int.from_bytes(boot[0x40:0x41], "little", signed=True)
    record_size = record_code * cluster if record_code > 0 else 1 << -record_code
    record_at = le(boot, 0x30, 8) * cluster + 6 * record_size
    record = unfix(image[record_at:record_at + record_size])
    needed = (le(boot, 0x28, 8) // (cluster // sector) + 7) // 8
    return image, bytes(boot), cluster, record_at, record, needed


def ntfs_seeds():
    seeds = {}
    with tempfile.TemporaryDirectory() as scratch:
        for name, mib, options, unit, fill in NTFS_VOLUMES:
            image, boot, cluster, record_at, record, needed = ntfs_volume(scratch, name, mib, options, fill)
            pieces = [(0, boot), (record_at, refix(record))]
            vcn = 0
            for lcn, length in runs_of(record, attribute(record, 0x80)):
                take = min(length * cluster, needed - vcn * cluster)
                if take > 0:
                    pieces += nonzero_stretches(lcn * cluster, image[lcn * cluster:lcn * cluster + take])
                vcn += length
            seeds[name] = ntfs_input(mib * MIB, unit, pieces)

        # The bitmap of 512-byte clusters (eight clusters) in three runs: three clusters where
        # mkntfs put them, three 1,000 clusters before, two 2,000 clusters after, as in a volume
        # that was extended.
        image, boot, cluster, record_at, record, needed = ntfs_volume(scratch, "runs", 16, ["-c", "512"], False)
        at = attribute(record, 0x80)
        (lcn, length), = runs_of(record, at)
        bitmap = image[lcn * cluster:(lcn + length) * cluster]
        places = [(lcn, 3), (lcn - 1000, 3), (lcn + 2000, 2)]
        pairs, previous, pieces, vcn = b"", 0, [(0, boot)], 0
        for first, count in places:
            pairs += bytes([0x21, count]) + (first - previous).to_bytes(2, "little", signed=True)
            pieces += nonzero_stretches(first * cluster, bitmap[vcn * cluster:(vcn + count) * cluster])
            previous, vcn = first, vcn + count
        record = bytearray(record)
        grow = 8
        end = at + le(record, at + 4, 4)
        record[end:end] = bytes(grow)
        del record[-grow:]
        record[at + 4:at + 8] = (le(record, at + 4, 4) + grow).to_bytes(4, "little")
        record[0x18:0x1C] = (le(record, 0x18, 4) + grow).to_bytes(4, "little")
        mapping = at + le(record, at + 0x20, 2)
        record[mapping:end + grow] = (pairs + b"\0" * (end + grow - mapping))[:end + grow - mapping]
        pieces.insert(1, (record_at, refix(record)))
        seeds["three-runs"] = ntfs_input(16 * MIB, 512, pieces)

        # A 2 MiB volume's bitmap (512 bytes) inside its record, as a resident $DATA.
        image, boot, cluster, record_at, record, needed = ntfs_volume(scratch, "resident", 2, ["-c", "512"], False)
        at = attribute(record, 0x80)
        (lcn, length), = runs_of(record, at)
        size = le(record, at + 0x30, 8)
        value = image[lcn * cluster:lcn * cluster + size]
        resident = bytearray(record[at:at + 0x10])
        resident[4:8] = ((0x18 + size + 7) // 8 * 8).to_bytes(4, "little")
        resident[8] = 0
        resident[10:12] = (0x18).to_bytes(2, "little")
        resident += size.to_bytes(4, "little") + (0x18).to_bytes(2, "little") + bytes(2) + value
        resident += bytes(le(resident, 4, 4) - len(resident))
        old = le(record, at + 4, 4)
        record = bytearray(record[:at]) + resident + record[at + old:]
        record = record[:len(record) - (len(resident) - old)]
        record[0x18:0x1C] = (le(record, 0x18, 4) + len(resident) - old).to_bytes(4, "little")
        seeds["resident"] = ntfs_input(2 * MIB, 512, [(0, boot), (record_at, refix(record))])
    return seeds
def journal_header(style, disk_id, size, path, command, checks, areas=None):
    # Version 1 without areas; version 2 (the count of its areas at 88) with them.
    fixed = 88 if areas is None else 96
    used = fixed + len(path) + len(command) + 16 * len(checks) + 24 * len(areas or [])
    header_bytes = (used + 511) // 512 * 512
    h = bytearray(header_bytes)
    struct.pack_into("<8sIIIIQII16sQqIIII", h, 0, b"DRJOURNL", 1 if areas is None else 2, header_bytes, 0, 0,
                     size, 512, style, disk_id, 4 * MIB, 1700000000, 4242, len(path), len(command), len(checks))
    if areas is not None:
        struct.pack_into("<I", h, 88, len(areas))
    at = fixed
    h[at:at + len(path)] = path
    at += len(path)
    h[at:at + len(command)] = command
    at += len(command)
    for offset, length, crc in checks:
        struct.pack_into("<QII", h, at, offset, length, crc)
        at += 16
    for offset, length, kind in areas or []:
        struct.pack_into("<QQII", h, at, offset, length, kind, 0)
        at += 24
    struct.pack_into("<I", h, 16, zlib.crc32(bytes(h)))
    return bytes(h)


def journal_slot(sequence, records, state, line, text):
    s = bytearray(512)
    struct.pack_into("<8sQQIII", s, 0, b"DRJSLOT1", sequence, records, state, line, len(text))
    s[40:40 + len(text)] = text
    struct.pack_into("<I", s, 36, zlib.crc32(bytes(s)))
    return bytes(s)


def journal_record(index, offset, old):
    blocks = (len(old) + 4095) // 4096
    kinds = bytearray()
    stored = b""
    for b in range(blocks):
        block = old[b * 4096:(b + 1) * 4096]
        if block.count(block[0]) == len(block):
            kinds += bytes([0, block[0]])
        else:
            kinds += bytes([1, 0])
            stored += block
    head = struct.pack("<IIQQQII", 0x4345524A, 4096, index, offset, len(old), len(stored) // 4096 +
                       (1 if len(stored) % 4096 else 0), 0)
    record = bytearray(head + kinds + stored)
    struct.pack_into("<I", record, 36, zlib.crc32(bytes(record)))
    return bytes(record)


def journal_seeds():
    gpt_id = uuid.UUID("c6ca0d4e-f0ee-824c-840e-fc97fc2b123d").bytes_le
    checks = [(0, 17408, 0x1234abcd), (1 * MIB, 512, 0x0badf00d), (1001 * MIB, 512, 0x55aa55aa)]
    header = journal_header(2, gpt_id, 2 * 1024 * MIB, b"/srv/images/disk0.img", b"diskpart", checks)
    data = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(3 * 4096 + 100))
    mixed = bytes(4096) + b"\xff" * 4096 + data[:4096 + 100]
    records = [journal_record(0, 0, bytes(512) * 34), journal_record(1, 8 * MIB, mixed),
               journal_record(2, 2 * 1024 * MIB - 17408, data[:17408 - 4096] + bytes(4096))]
    running = header + journal_slot(3, 2, 1, 7, b"SHRINK DESIRED=465920") + journal_slot(2, 1, 1, 3, b"set id")
    seeds = {
        "gpt-stopped-in-the-shrink": running + b"".join(records[:2]),
        "gpt-completed": header + journal_slot(5, 3, 2, 16, b"exit") + journal_slot(4, 3, 1, 14, b"format") +
        b"".join(records),
        "gpt-torn-last-record": running + records[0] + records[1][:200],
        "gpt-cut-short": running[:len(header) + 300],
    }
    # Version 2: the table's areas (1) and the partitions (2) the run could change.
    areas = [(0, 17408, 1), (1 * MIB, 1000 * MIB, 2), (1001 * MIB, 1000 * MIB, 2), (2 * 1024 * MIB - 16896, 16896, 1)]
    named = journal_header(2, gpt_id, 2 * 1024 * MIB, b"/srv/images/disk0.img", b"diskpart", checks, areas)
    seeds["gpt-v2-stopped-in-the-shrink"] = named + journal_slot(3, 2, 1, 7, b"SHRINK DESIRED=465920") + \
        journal_slot(2, 1, 1, 3, b"set id") + b"".join(records[:2])
    mbr = journal_header(1, struct.pack("<I", 0x12345678) + bytes(12), 100 * MIB, b"/dev/sdb", b"diskpart",
                         [(0, 512, 0xdeadbeef)])
    seeds["mbr-one-record"] = mbr + journal_slot(1, 1, 1, 3, b"set id=07") + bytes(512) + \
        journal_record(0, 0, data[:512])
    return seeds


def hostile_images(gpt):
    """The worked GPT with numbers a table may hold but no disk has: entries whose sectors lie near
    2^64, one whose byte offset is 2^63, a usable area that ends at 2^64 - 1."""
    def patched(changes):
        image = bytearray(gpt)
        for at, value in changes:
            struct.pack_into("<Q", image, at, value)
        return bytes(image)
    entry = lambda slot, field: 1024 + 128 * slot + field  # first LBA at 32, last at 40
    return {
        "gpt-entry-sectors-near-2^64": patched([(entry(4, 32), 2**64 - 256), (entry(4, 40), 2**64 - 1)]),
        "gpt-entry-at-byte-2^63": patched([(entry(4, 32), 2**54), (entry(4, 40), 2**54 + 39)]),
        "gpt-last-usable-2^64": patched([(512 + 48, 34), (512 + 40, 2**64 - 1), (512 + 56, 2**64 - 1)]),
    }


def hostile_captures():
    """Documents no capture is, made from the PC's capture (corpus/capture/pc.json): each must be
    refused with its reason, or read and listed without a sum that overflows."""
    with open(os.path.join(HERE, "corpus", "capture", "pc.json"), "rb") as f:
        pc = f.read()
    first_offset = b'"offset": 0\n'
    assert first_offset in pc
    def offset(value):
        return pc.replace(first_offset, b'"offset": ' + value + b"\n", 1)
    doc = json.loads(pc)
    layout = bytearray.fromhex(doc["drives"][0]["layout"]["bytes"])
    # Every entry of the layout at the edge: starting near 2^63, as long as a LONGLONG goes.
    for k in range(struct.unpack_from("<I", layout, 4)[0]):
        struct.pack_into("<qq", layout, 48 + 144 * k + 8, 2**63 - 1 - 4096 * k, 2**63 - 1)
    doc["drives"][0]["layout"]["bytes"] = layout.hex()
    edges = json.dumps(doc, indent=1).encode()
    return {
        "deep-nesting": b"[" * 4096,
        "deep-inside-a-capture": b'{"format": "drumlin-capture", "version": 1, "diskCount": 1, "drives": ' +
                                 b"[" * 3000,
        "nul-then-a-document": pc + b'\0{"format": "drumlin-capture"}',
        "a-second-document": pc + b" {}",
        "not-utf8-in-a-label": pc.replace(b'"label": "', b'"label": "\xff\xc3', 1),
        "many-values": b'{"format": "drumlin-capture", "x": [' + b"0," * 2000 + b"0]}",
        "brackets-in-strings": b'{"format": "drumlin-capture", "x": ["\\"[[[[{{{{,,,,", "\\\\"]}',
        "offset-ends-at-2^63-1": offset(str(2**63 - 1 - 17408).encode()),
        "offset-ends-at-2^63": offset(str(2**63 - 17408).encode()),
        "offset-2^63-1": offset(str(2**63 - 1).encode()),
        "offset-2^63": offset(str(2**63).encode()),
        "offset-2^64-1": offset(str(2**64 - 1).encode()),
        "offset-2^64": offset(str(2**64).encode()),
        "layout-entries-near-2^63": edges,
    }


def reset_record(disk, offset, length, unique, kind, attributes, name):
    body = b"VkDrPend" + struct.pack("<HHIqq", 1, len(name), disk, offset, length)
    body += uuid.UUID(unique).bytes_le + uuid.UUID(kind).bytes_le + struct.pack("<Q", attributes)
    body += name.encode("utf-16-le")
    return body + struct.pack("<I", zlib.crc32(body))


def record_seeds():
    recovery = "de94bba4-06d1-4d40-a16a-bfd50179d6ac"
    unique = "c6ca0d4e-f0ee-824c-840e-fc97fc2b123d"
    pc = reset_record(0, 101389 * MIB, 500000 * MIB, unique, recovery, 0x8000000000000001,
                      "VkDrumlin-disk0-20261216T063005Z.gpt")
    later = bytearray(pc)
    later[8] = 2
    seeds = {
        "pc-partition-5": pc,
        "longest-name": reset_record(0, MIB, 2 * MIB, unique, recovery, 0, "x" * 255),
        "one-character-name": reset_record(0, 4096, 512, unique, recovery, 1 << 63, "b"),
        "disk-1": reset_record(1, 101389 * MIB, 500000 * MIB, unique, recovery, 0x8000000000000001,
                               "VkDrumlin-disk1-20261216T063005Z.gpt"),
        "wrong-checksum": pc[:-1] + bytes([pc[-1] ^ 1]),
        "later-version": bytes(later),
        "name-length-not-the-files": pc[:10] + struct.pack("<H", 35) + pc[12:],
    }
    return seeds


def write_folder(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    import sys
    main(set(sys.argv[1:]))
