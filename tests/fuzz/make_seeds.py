#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers:
  corpus/layout  the layout fuzzer's input format (layout_fuzzer.cpp): the worked examples of the
                 GPT and MBR lists, and the PC the reset tool is for;
  corpus/image   tiny disk images (128 or 256 KiB) made with sfdisk and mkfs.fat: the same examples
                 shrunk to sectors, and an image without a table;
  corpus/list    the same images, and the GPT one with a label that holds an escape sequence,
                 quotes and bytes that are not UTF-8, for the lister's texts.
  corpus/script  diskpart scripts: the reset tool's script (app/DiskpartScript.h) byte for byte, and
                 each line of the parser's test cases (tests/diskpart_parse_test.cpp) as a script
                 of its own.
  corpus/journal undo journals of diskpart (platform/posix/journal/JournalFormat.h), written here from
                 the format's description: a run stopped in the shrink (stored, zero and 0xFF
                 blocks, a short last block), a completed one, one with a torn last record, an MBR
                 drive's, and one cut short.
Run it again after a change to a format: python3 tests/fuzz/make_seeds.py"""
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
    "no-table": (64, None, []),
}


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


def main():
    folder = os.path.join(HERE, "corpus", "layout")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    images = {}
    for name, (kib, table, filesystems) in IMAGES.items():
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, name)
            make_image(path, kib, table, filesystems)
            with open(path, "rb") as f:
                images[name] = f.read()
    write_folder("image", images)
    # The FAT label in the boot sector and in the root folder, 11 bytes each.
    label = images["gpt-worked-example"].replace(b"WINDOWS    ", b'\xc3\xa9t\xe9\x1b[2J\xff"\\')
    write_folder("list", {**images, "gpt-label-not-utf8": label})
    write_folder("script", script_seeds())
    write_folder("journal", journal_seeds())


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
    with open(os.path.join(root, "tests", "diskpart_parse_test.cpp")) as f:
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


def journal_header(style, disk_id, size, path, command, checks):
    used = 88 + len(path) + len(command) + 16 * len(checks)
    header_bytes = (used + 511) // 512 * 512
    h = bytearray(header_bytes)
    struct.pack_into("<8sIIIIQII16sQqIIII", h, 0, b"DRJOURNL", 1, header_bytes, 0, 0, size, 512, style,
                     disk_id, 4 * MIB, 1700000000, 4242, len(path), len(command), len(checks))
    at = 88
    h[at:at + len(path)] = path
    at += len(path)
    h[at:at + len(command)] = command
    at += len(command)
    for offset, length, crc in checks:
        struct.pack_into("<QII", h, at, offset, length, crc)
        at += 16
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
    mbr = journal_header(1, struct.pack("<I", 0x12345678) + bytes(12), 100 * MIB, b"/dev/sdb", b"diskpart",
                         [(0, 512, 0xdeadbeef)])
    seeds["mbr-one-record"] = mbr + journal_slot(1, 1, 1, 3, b"set id=07") + bytes(512) + \
        journal_record(0, 0, data[:512])
    return seeds


def write_folder(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
