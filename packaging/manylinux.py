#!/usr/bin/env python3
"""Reads what a Linux shared library needs of the system it loads on, from its ELF dynamic
section and version needs, and names the manylinux platform tag that promises it, as auditwheel
judges a wheel: every library it needs among those every manylinux system has, and no symbol
version newer than the tag's glibc.

usage: manylinux.py LIBRARY    prints the tag set (manylinux_2_17_x86_64.manylinux2014_x86_64)

It refuses (exit status 1, with the reasons) a library that needs another library, the C++
library's own symbols (ours is linked in), or a glibc newer than NEWEST_GLIBC.
"""
import pathlib
import struct
import sys

# The oldest glibc a tag is made for, and the newest the library may ever need.
OLDEST_GLIBC = (2, 17)
NEWEST_GLIBC = (2, 31)
# The legacy names of the perennial tags (PEP 513, 571, 599), which older pips know alone.
LEGACY = {(2, 5): "manylinux1", (2, 12): "manylinux2010", (2, 17): "manylinux2014"}
# The libraries every manylinux system has, and the newest version of the GCC runtime's symbols
# that manylinux2014 allows.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
                    "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
NEWEST_GCC = (4, 8, 0)
MACHINES = {62: "x86_64", 183: "aarch64"}

SHT_DYNAMIC = 6
SHT_GNU_VERNEED = 0x6FFFFFFE
DT_NULL, DT_NEEDED = 0, 1


class Refused(Exception):
    """The library needs what no manylinux tag up to NEWEST_GLIBC promises."""


def _string(data, offset):
    return data[offset:data.index(b"\0", offset)].decode()


def needs(data):
    """The machine, the libraries named NEEDED, and the (library, version name) pairs of the
    version needs of a 64-bit little-endian ELF shared object."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise Refused("not a 64-bit little-endian ELF file")
    machine, = struct.unpack_from("<H", data, 18)
    shoff, = struct.unpack_from("<Q", data, 40)
    shentsize, shnum = struct.unpack_from("<HH", data, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]

    def strings_of(section):
        return sections[section[6]][4]  # the offset of the string table it links to

    needed, versions = [], []
    for section in sections:
        kind, offset, size = section[1], section[4], section[5]
        if kind == SHT_DYNAMIC:
            for at in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == DT_NULL:
                    break
                if tag == DT_NEEDED:
                    needed.append(_string(data, strings_of(section) + value))
        elif kind == SHT_GNU_VERNEED:
            at = offset
            while True:
                _, count, file, aux, following = struct.unpack_from("<HHIII", data, at)
                library = _string(data, strings_of(section) + file)
                entry = at + aux
                for _ in range(count):
                    _, _, _, name, next_aux = struct.unpack_from("<IHHII", data, entry)
                    versions.append((library, _string(data, strings_of(section) + name)))
                    entry += next_aux
                if following == 0:
                    break
                at += following
    return MACHINES.get(machine), needed, versions


def _number(text):
    return tuple(int(part) for part in text.split("."))


def platform_tag(path):
    """The compressed tag set a wheel holding the library at `path` carries."""
    machine, needed, versions = needs(pathlib.Path(path).read_bytes())
    problems = []
    if machine is None:
        problems.append("a machine manylinux has no tag for")
    problems += [f"needs {name}, not among the system libraries it may use" for name in needed
                 if name not in SYSTEM_LIBRARIES]
    glibc, too_new = OLDEST_GLIBC, set()
    for library, version in versions:
        family, _, number = version.partition("_")
        numbered = number.replace(".", "").isdigit()
        if family == "GLIBC" and numbered:
            glibc = max(glibc, _number(number)[:2])
            if _number(number)[:2] > NEWEST_GLIBC:
                too_new.add(version)
        elif not (family == "GCC" and numbered and _number(number) <= NEWEST_GCC):
            problems.append(f"needs {version} of {library}")
    if too_new:
        problems.append(f"needs glibc {'.'.join(map(str, glibc))}, newer than "
                        f"{'.'.join(map(str, NEWEST_GLIBC))}: {', '.join(sorted(too_new))}")
    if problems:
        raise Refused("; ".join(problems))
    tags = [f"manylinux_{glibc[0]}_{glibc[1]}_{machine}"]
    if glibc in LEGACY:
        tags.append(f"{LEGACY[glibc]}_{machine}")
    return ".".join(tags)


def main():
    try:
        print(platform_tag(sys.argv[1]))
    except (Refused, OSError) as refusal:
        print(f"{sys.argv[1]}: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
