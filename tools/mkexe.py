#!/usr/bin/env python3
"""Write SUMBREL.EXE from the DOS build's linked ELF file (platform/dos/dos.ld).

The .EXE is small model without relocations: a 32-byte MZ header, the code
segment (padded to a paragraph), then the data group's initialised part.
DOS adds the load segment to the header's CS and SS, so CS:IP is the entry
and SS (= DS, set by the start-up code) is the data group at the paragraph
after the code. .bss, the heap and the stack are memory the header asks
for, not bytes in the file.

Fails (exit 1) when the code or the data group passes 64 KB.

    mkexe.py ELF EXE [--sizes FILE]
"""
import argparse
import os
import struct
import sys

SEGMENT_LIMIT = 0x10000
# The stack's top stays below the end of the segment, so that no push wraps.
DGROUP_LIMIT = 0xFFF0
HEADER_PARAS = 2


def fail(msg):
    print("mkexe: " + msg, file=sys.stderr)
    sys.exit(1)


def read_elf(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        fail(path + ": not a 32-bit little-endian ELF file")
    (e_shoff,) = struct.unpack_from("<I", data, 0x20)
    e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize))
    names_off = sections[e_shstrndx][4]

    def cstr(off):
        return data[off:data.index(b"\0", off)].decode()

    by_name = {}
    for s in sections:
        by_name[cstr(names_off + s[0])] = s
    symbols = {}
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]][4]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, off)
            if st_name:
                symbols[cstr(strtab + st_name)] = st_value
    return data, by_name, symbols


def section_bytes(data, sections, name):
    s = sections.get(name)
    if s is None:
        return b""
    sh_type, offset, size = s[1], s[4], s[5]
    if sh_type == 8:  # SHT_NOBITS
        return b""
    return data[offset:offset + size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("exe")
    ap.add_argument("--sizes", help="write the code and data sizes to this file")
    args = ap.parse_args()

    data, sections, symbols = read_elf(args.elf)
    for name in ("_start", "__stack_top", "__dgroup_end", "__data_file_end"):
        if name not in symbols:
            fail(args.elf + ": symbol " + name + " missing")
    code = section_bytes(data, sections, ".text")
    init = section_bytes(data, sections, ".data")
    dgroup_end = symbols["__dgroup_end"]
    if len(code) > SEGMENT_LIMIT:
        fail("code is %d bytes, more than a 64 KB segment" % len(code))
    if dgroup_end > DGROUP_LIMIT:
        fail("data, heap and stack are %d bytes, more than a 64 KB segment" % dgroup_end)
    if len(init) != symbols["__data_file_end"]:
        fail(".data does not start the data group at offset 0")

    code_paras = (len(code) + 15) // 16
    image = code + b"\0" * (code_paras * 16 - len(code)) + init
    image_paras = (len(image) + 15) // 16
    dgroup_paras = (dgroup_end + 15) // 16
    # Memory beyond the file image: the rest of the data group.
    min_alloc = max(0, code_paras + dgroup_paras - image_paras)

    file_size = HEADER_PARAS * 16 + len(image)
    pages = (file_size + 511) // 512
    last_page = file_size % 512
    header = struct.pack(
        "<2sHHHHHHHHHHHHH",
        b"MZ",
        last_page,          # bytes in the last 512-byte page (0: a full page)
        pages,              # pages in the file, the header included
        0,                  # relocations
        HEADER_PARAS,       # header size in paragraphs
        min_alloc,          # paragraphs needed beyond the image
        0xFFFF,             # as many as there are: the door shrinks before EXEC
        code_paras,         # SS, relative to the load segment
        symbols["__stack_top"],  # SP
        0,                  # checksum (unused)
        symbols["_start"],  # IP
        0,                  # CS, relative to the load segment
        0x1C,               # the (empty) relocation table's offset
        0,                  # overlay number
    )
    header += b"\0" * (HEADER_PARAS * 16 - len(header))
    with open(args.exe, "wb") as f:
        f.write(header + image)

    bss = dgroup_end - len(init)
    sizes = ("%s: code %d bytes, data %d bytes (initialised %d, bss/heap/stack %d), "
             "file %d bytes\n" % (os.path.basename(args.exe), len(code), dgroup_end, len(init), bss, file_size))
    if args.sizes:
        with open(args.sizes, "w") as f:
            f.write(sizes)
    sys.stdout.write(sizes)


if __name__ == "__main__":
    main()
