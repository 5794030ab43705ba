#!/usr/bin/env python3
"""Writes the small committed seed corpora of the fuzz targets (fuzz/corpus/<target>/).
Run from anywhere: python3 fuzz/make_seeds.py [target ...]"""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def timer_format():
    def seed(name, places, wall, user, system, fmt):
        write("timer_format", name, struct.pack("<hqqq", places, wall, user, system) + fmt)

    seed("default", 6, 1512345678, 1200000000, 300000000,
         b" %ws wall, %us user + %ss system = %ts CPU (%p%)\n")
    seed("percent_na", 3, 999999, 500000, 0, b"%p%% %w")
    seed("places_clamped", 40, 123456789012, 5, 7, b"%t|%u|%s|%")
    seed("negative", -3, -5000000000, -1, -1, b"x%q%%%w")
    seed("embedded_nul", 2, 10**9, 10**9, 10**9, b"%w\x00%u")
    seed("wrapping_sum", 9, 2**62, 2**63 - 1, 2**63 - 1, b"%t %p")


def stack_listing():
    # mode, separator, grouping length, grouping bytes, count (2 bytes), region and module
    # descriptions, then the addresses.
    def seed(name, mode, sep, grouping, count, regions, addresses):
        data = bytes([mode, ord(sep), len(grouping)]) + bytes(grouping)
        data += struct.pack("<H", count) + bytes([len(regions)])
        for begin, end, base, path in regions:
            data += struct.pack("<QQQH", begin, end, base, len(path)) + path
        for a in addresses:
            data += struct.pack("<Q", a)
        write("stack_listing", name, data)

    exe = (0x400000, 0x500000, 0x400000, b"D:\\demo\\app.exe")
    dll = (0x7FF000000000, 0x7FF000100000, 0x7FF000000000, b"C:\\Windows\\System32\\kernel32.dll")
    seed("classic", 0, ",", [], 12, [exe, dll], [0x401234, 0x7FF000000010, 0x1A2B3C])
    seed("thousands", 1, ",", [3], 1200, [exe], [0x401234, 0])
    seed("indian", 1, ".", [3, 2], 1500, [exe, dll], [0x7FF000000010])
    seed("tiny_groups", 1, "'", [1, 0xFF, 2], 300, [], [0xFFFFFFFFFFFFFFFF])
    seed("no_grouping", 1, " ", [0, 3], 40, [(0x1000, 0x2000, 0, b"none")], [0x1800])
    seed("long_path", 1, ",", [2], 20, [(0x10, 0x20, 0x10, b"p" * 300)], [0x18])


def heap():
    # opcodes: 0/1 malloc(kind, size:3, fill), 2 memalign(kind, size:3, shift, [extra], fill),
    # 3/4 free(pick), 5 trim(pad:3), 6 platform script(byte)
    def malloc(kind, n, fill=0x5A):
        return bytes([0, kind]) + n.to_bytes(3, "little") + bytes([fill])

    def memalign(kind, n, shift, fill=0xA5):
        return bytes([2, kind]) + n.to_bytes(3, "little") + bytes([shift, fill])

    def free(pick):
        return bytes([3, pick])

    def trim(pad):
        return bytes([5]) + pad.to_bytes(3, "little")

    def script(b):
        return bytes([6, b])

    def size(kind, n):
        return bytes([kind]) + n.to_bytes(3, "little")

    # 7 allocation command(bits, object size, limit, preferred, add?, fill, pick: 0x80 = a block)
    def command(bits, obj, limit, preferred, pick, add=0):
        return (bytes([7, bits, obj, 2]) + size(1, limit)[0:4] + bytes([2]) + size(1, preferred) +
                bytes([add, 0x77, pick]))

    # 8 grow(pick, minimum, flag, maximum), 9 shrink(pick, minimum, flag, maximum, commit)
    def grow(pick, minimum, maximum):
        return bytes([8, pick]) + size(2, minimum) + bytes([0]) + size(2, maximum)

    def shrink(pick, minimum, maximum, commit):
        return bytes([9, pick]) + size(2, minimum) + bytes([0]) + size(2, maximum) + bytes([commit])

    # 10 bulk allocation(shape, count, fill, per-block choice[, n], element:2[, lengths])
    def nodes(count, element, per_block_choice=0):
        return bytes([10, 0, count, 0x3C, per_block_choice]) + element.to_bytes(2, "little")

    def arrays(lengths, element):
        return bytes([10, 1, len(lengths) - 1, 0x4B, 0]) + element.to_bytes(2, "little") + bytes(lengths)

    # 11 bulk release(first, how many, reversed), 12 mallopt(which, value choice)
    def release(first, n, reversed_=0):
        return bytes([11, first, n - 1, reversed_])

    def mallopt(which, v):
        return bytes([12, which, v])

    write("heap", "commands",
          malloc(1, 100) + malloc(1, 2000) + malloc(1, 100) + free(1) +
          command(0x02, 5, 1000, 1500, 0x80) + command(0x04 | 0x01, 7, 3000, 3000, 0x81) +
          command(0x08, 1, 40, 40, 0x80) + command(0x40, 1, 200, 100, 0x81) + command(0x01, 1, 300, 400, 0))
    # A block grown backwards into its freed predecessor, split and whole.
    write("heap", "backward",
          malloc(1, 1000) + malloc(1, 100) + malloc(1, 100) + free(0) +
          command(0x04, 1, 500, 500, 0x80) + malloc(1, 40) + malloc(1, 24) + malloc(1, 24) + free(2) +
          command(0x04, 1, 40, 64, 0x82))
    write("heap", "grow_shrink",
          malloc(1, 300) + malloc(1, 3000) + malloc(1, 40) + free(1) + grow(0, 1000, 2000) +
          shrink(0, 100, 100, 1) + grow(0, 5000, 4000) + shrink(1, 24, 24, 0) + trim(0))
    write("heap", "bulk",
          nodes(10, 40) + arrays([1, 5, 0, 200, 3], 24) + nodes(3, 3000, 1) + release(0, 5) +
          release(2, 4, 1) + nodes(4, 0) + free(0) + free(0))
    write("heap", "mallopt",
          mallopt(2, 1) + malloc(3, 300000) + mallopt(1, 0) + mallopt(1, 4) + malloc(2, 200000) +
          mallopt(0, 2) + free(0) + mallopt(3, 0) + free(0))
    write("heap", "small_churn", b"".join(malloc(0, n) for n in (0, 8, 24, 100, 200)) +
          free(1) + free(2) + malloc(0, 40) + free(0) + free(0))
    write("heap", "tree_sizes", b"".join(malloc(2, n) for n in (5000, 70000, 260000)) +
          free(1) + malloc(1, 3000) + trim(0) + free(0) + free(0))
    write("heap", "direct", malloc(3, 1500000) + malloc(3, 300000) + free(0) + trim(4096))
    write("heap", "aligned", memalign(0, 100, 6) + memalign(1, 2000, 12) + memalign(2, 5000, 0x84) +
          free(2) + memalign(0, 1, 19) + free(0))
    write("heap", "failing", script(2) + malloc(2, 200000) + malloc(0, 16) + script(0x81) +
          malloc(3, 1000000) + free(0) + trim(0) + free(0))


def resources():
    # kind (0 monotonic, 1 sized monotonic, 2 caller's buffer, 3 pool, 4 synchronized pool),
    # max_blocks_per_chunk:2, largest_required_pool_block:3, invert; then operations:
    # 0-2 allocate(kind, size:3, alignment, fill), 3/4 deallocate(pick), 5 release, 6/7 fail(n)
    def head(kind, blocks=0, largest=0, invert=0):
        return bytes([kind]) + blocks.to_bytes(2, "little") + largest.to_bytes(3, "little") + bytes([invert])

    def alloc(size_kind, n, align_shift, fill=0x3C):
        return bytes([0, size_kind]) + n.to_bytes(3, "little") + bytes([align_shift, fill])

    def dealloc(pick):
        return bytes([3, pick])

    release = bytes([5])

    def failing(n):
        return bytes([6, n])

    mixed = (alloc(1, 8, 3) + alloc(1, 100, 4) + alloc(3, 3000, 3) + alloc(5, 60000, 6) +
             dealloc(1) + alloc(0, 0, 0) + alloc(1, 24, 0x85) + failing(1) + alloc(3, 4000, 3) +
             alloc(6, 500000, 12) + dealloc(0) + alloc(7, 0, 3))
    write("resources", "monotonic", head(0) + mixed + release + mixed)
    write("resources", "monotonic_sized", head(1, 1000) + mixed)
    write("resources", "monotonic_buffer", head(2, 600) + mixed + release + alloc(1, 50, 2))
    write("resources", "pool_default", head(3) + mixed + release + mixed)
    write("resources", "pool_options", head(3, 4, 100) + mixed)
    write("resources", "pool_huge_largest", head(4, 40000, 0, 1) + mixed + release)


def dwarf_lines():
    def uleb(n):
        out = b""
        while True:
            byte = n & 0x7F
            n >>= 7
            out += bytes([byte | (0x80 if n else 0)])
            if not n:
                return out

    def unit(version, tables, code, dwarf64=False):
        size = 8 if dwarf64 else 4
        fields = bytes([1]) + (bytes([1]) if version >= 4 else b"") + bytes([1, 0xFB, 14, 13])
        fields += bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1]) + tables
        head = struct.pack("<H", version) + (bytes([8, 0]) if version >= 5 else b"")
        body = head + len(fields).to_bytes(size, "little") + fields + code
        length = len(body).to_bytes(size, "little")
        return (b"\xff\xff\xff\xff" + length if dwarf64 else length) + body

    # One sequence from 0x1000: rows by copy, special opcodes, const_add_pc, fixed_advance_pc.
    code = (bytes([0, 9, 2]) + struct.pack("<Q", 0x1000) + bytes([3]) + uleb(9) + bytes([1]) +
            bytes([0x4B, 2]) + uleb(8) + bytes([8, 9, 0x10, 0, 4, 2, 1, 2, 3, 0, 1, 1]))
    old_tables = b"inc\0\0a.c\0\0\0\0b.h\0\1\0\0\0"
    # Version 5: directories and files by inline strings, a directory index and an MD5 sum.
    new_tables = (bytes([1, 1, 0x08, 2]) + b"/comp\0inc\0" + bytes([3, 1, 0x08, 2, 0x0B, 5, 0x1E, 2]) +
                  b"a.c\0\0" + bytes(16) + b"b.h\0\1" + bytes(16))
    flags_and_pc = bytes([0]) + struct.pack("<Q", 0x1008)
    write("dwarf_lines", "version2", flags_and_pc + unit(2, old_tables, code))
    write("dwarf_lines", "version4", flags_and_pc + unit(4, old_tables, code))
    write("dwarf_lines", "version5", flags_and_pc + unit(5, new_tables, code))
    write("dwarf_lines", "version5_64bit", flags_and_pc + unit(5, new_tables, code, True))
    write("dwarf_lines", "no_comp_dir", bytes([1]) + struct.pack("<Q", 0x1010) + unit(3, old_tables, code))


def dwarf_functions():
    # Abbreviations: the unit, a namespace, a subprogram with low_pc/high_pc (data4), one with
    # ranges, a class with a sibling reference, a declaration (name by string, flag_present).
    abbrev = bytes([1, 0x11, 1, 0, 0, 2, 0x39, 1, 0, 0, 3, 0x2E, 0, 0x11, 0x01, 0x12, 0x06, 0, 0,
                    4, 0x2E, 0, 0x55, 0x17, 0, 0, 5, 0x02, 1, 0x01, 0x13, 0, 0,
                    7, 0x2E, 0, 0x03, 0x08, 0x3C, 0x19, 0, 0, 0])

    def unit(version, dies):
        if version >= 5:
            head = struct.pack("<HBBI", version, 1, 8, 0)
        else:
            head = struct.pack("<HIB", version, 0, 8)
        body = head + dies
        return struct.pack("<I", len(body)) + body, 4 + len(head)

    def dies(class_at):
        namespace = bytes([2, 3]) + struct.pack("<QI", 0x1000, 0x10) + bytes([0])
        klass = bytes([5]) + struct.pack("<I", class_at) + bytes([7]) + b"x\0" + bytes([0])
        return bytes([1]) + namespace + klass + bytes([4]) + struct.pack("<I", 0) + bytes([0])

    for version in (4, 5):
        # The class's sibling: the unit-relative offset of the DIE after its children.
        header = 11 if version < 5 else 12
        class_start = header + 1 + 15
        info, die = unit(version, dies(class_start + 9))
        write("dwarf_functions", "version%d" % version,
              bytes([version, 0]) + struct.pack("<HH", die, len(abbrev)) + abbrev + info)


def malloc_contract():
    # opcodes: 0 malloc(size), 1 calloc(size, size), 2 realloc(pick, size),
    # 3 reallocarray(pick, size, size), 4 free(pick), 5 posix_memalign(alignment, size),
    # 6 aligned_alloc(alignment, size), 7 memalign(alignment, size), 8 valloc(size), 9 pvalloc(size),
    # 10 malloc_usable_size(pick), 11 malloc_trim(size), 12 realloc(pick, 0); pick 0xFF is null.
    # A size is a base (index into size_bases) plus a signed byte shifted by 0, 4, 8, 12 or 16.
    bases = {0: 0, 16: 1, 128: 3, 4096: 7, 65536: 9, "large": 10, 262144: 11, "1M": 12, "2M": 13,
             "16M": 14, "2^48": 16, "2^62": 18, "PTRDIFF_MAX": 19, "SIZE_MAX/2+1": 20,
             "SIZE_MAX-4095": 23, "SIZE_MAX-127": 24, "SIZE_MAX": 28, 17: 29, 15: 30, 4097: 31}
    shifts = {0: 0, 4: 4, 8: 5, 12: 6, 16: 7}

    def size(base, delta=0, shift=0):
        return bytes([bases[base] | shifts[shift] << 5, delta & 0xFF])

    def power(e):
        return bytes([e])

    def plus_one(e):
        return bytes([0x40 | e])

    def minus_one(e):  # minus_one(0) is alignment 0
        return bytes([0x80 | e])

    def other(i):  # 0, 24, 40, 48, 96, 12288, 6000, SIZE_MAX, SIZE_MAX - 1, 2^63 + 1, ...
        return bytes([0xC0 | i])

    def op(code, *operands):
        return bytes([code]) + b"".join(operands)

    def pick(i):
        return bytes([i])

    null = pick(0xFF)
    write("malloc_contract", "posix_memalign_limits",
          op(5, power(12), size("SIZE_MAX-4095", 95)) +  # 4096, SIZE_MAX - 4000
          op(5, minus_one(0), size(128)) + op(5, other(1), size(128)) + op(5, power(2), size(16)) +
          op(5, power(3), size(16)) + op(5, power(63), size(16)) + op(5, power(12), size(4096)) +
          op(5, power(20), size(262144, -1)) + op(5, power(4), size("PTRDIFF_MAX", 1)) + op(4, pick(1)) +
          op(4, pick(0)) + op(4, pick(0)))
    write("malloc_contract", "aligned_near_size_max",
          op(6, power(12), size("SIZE_MAX-4095", 95)) + op(6, power(6), size("SIZE_MAX")) +
          op(6, other(1), size(16)) + op(6, minus_one(0), size(16)) + op(6, power(0), size(16)) +
          op(7, power(12), size("SIZE_MAX-4095", 95)) + op(7, other(7), size(16)) +
          op(7, other(9), size(16)) + op(7, minus_one(63), size(16)) + op(7, other(6), size(128, -28)) +
          op(7, minus_one(0), size(0)) + op(8, size("SIZE_MAX")) + op(8, size("SIZE_MAX-4095", 1)) +
          op(8, size("SIZE_MAX-127", -1)) + op(9, size("SIZE_MAX-4095")) + op(9, size("SIZE_MAX-4095", -1)) +
          op(9, size("SIZE_MAX")) + op(9, size(0)) + op(9, size(0, 1)) + op(9, size(4097)) +
          op(8, size(0)) + op(10, pick(2)) + op(11, size(0)) + op(4, pick(0)))
    write("malloc_contract", "large_realloc_grows",
          op(0, size(262144, 127, 12)) + op(2, pick(0), size("1M", 100, 8)) +
          op(2, pick(0), size("2M", 3)) + op(10, pick(0)) + op(2, pick(0), size("16M", 1)) +
          op(2, pick(0), size("SIZE_MAX/2+1")) + op(2, pick(0), size("large", 1)) +
          op(11, size(0)) + op(2, pick(0), size(4096)) + op(4, pick(0)))
    write("malloc_contract", "small_sizes",
          op(0, size(0)) + op(0, size(0, 1)) + op(0, size(15)) + op(0, size(16)) + op(0, size(17)) +
          op(2, pick(2), size(128, 1)) + op(2, pick(0), size(0, 3)) + op(2, pick(4), size(4097)) +
          op(2, null, size(0)) + op(2, pick(1), size("SIZE_MAX")) + op(2, pick(1), size("SIZE_MAX-127", -1)) +
          op(3, pick(0), size("SIZE_MAX/2+1"), size(0, 2)) + op(3, pick(0), size(16), size(17)) +
          op(3, pick(1), size(0), size(4096)) + op(3, null, size(0), size(0)) + op(12, pick(2)) +
          op(4, null) + op(10, null) + op(11, size("SIZE_MAX")) + op(4, pick(0)) + op(4, pick(0)))
    write("malloc_contract", "calloc_products",
          op(1, size("SIZE_MAX"), size(0, 2)) + op(1, size("2^62"), size(0, 4)) + op(1, size(0), size("SIZE_MAX")) +
          op(1, size(16), size(4097)) + op(1, size(262144), size(0, 1)) + op(1, size(0, 3), size("PTRDIFF_MAX")) +
          op(1, size(17), size(15)) + op(4, pick(0)) + op(1, size(17), size(15)) + op(11, size(4096)) +
          op(1, size(65536), size(0, 64)))
    # Freed large blocks are kept mapped for a while and handed out again: calloc must clear them.
    write("malloc_contract", "calloc_reuses_mapping",
          op(0, size(262144, 40, 12)) + op(0, size("1M")) + op(4, pick(0)) + op(4, pick(0)) +
          op(1, size(0, 1), size(262144, 40, 12)) + op(1, size(0, 1), size("1M", -40, 12)) +
          op(2, pick(0), size(0)) + op(2, pick(0), size("1M", 8, 12)) + op(11, size(0)))


targets = {"timer_format": timer_format, "stack_listing": stack_listing, "heap": heap,
           "resources": resources, "dwarf_lines": dwarf_lines, "dwarf_functions": dwarf_functions,
           "malloc_contract": malloc_contract}
for t in sys.argv[1:] or targets:
    targets[t]()
