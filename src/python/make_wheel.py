#!/usr/bin/env python3
"""Makes the Python package's wheel: the package's modules beside the C library it calls, with
the metadata a wheel carries, every member in a fixed order, time and mode, so that the same
inputs give the same bytes.

    make_wheel.py VERSION LIBRARY LICENSE OUT_DIR    prints the wheel's path

LIBRARY is libpalmconv.so.1 as released (stripped), LICENSE the license with the notices of the
runtime parts linked into it. The wheel's platform tags are those of the oldest manylinux that
gives the library all it needs (packaging/manylinux.py); a library that needs more is refused.
"""
import base64
import hashlib
import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
version, library, license_file, out_dir = (sys.argv[1], pathlib.Path(sys.argv[2]),
                                           pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4]))

# The platform the library is for, read from its ELF dynamic section and version needs as
# auditwheel reads them: the oldest manylinux whose systems give it all it needs.
sys.path.insert(0, str(HERE.parent.parent / "packaging"))
import manylinux  # noqa: E402

try:
    platforms = manylinux.platform_tag(library).split(".")
except manylinux.Refused as refusal:
    sys.exit(f"make_wheel.py: {library}: {refusal}")
tag = f"py3-none-{'.'.join(platforms)}"

dist_info = f"palmconv-{version}.dist-info"
metadata = f"""Metadata-Version: 2.1
Name: palmconv
Version: {version}
Summary: Converts Palm text document databases (.pdb e-books) into the converted database format
License: MIT
Requires-Python: >=3.8
Classifier: License :: OSI Approved :: MIT License
Classifier: Operating System :: POSIX :: Linux
Classifier: Programming Language :: Python :: 3
Classifier: Typing :: Typed

palmconv converts a Palm text document database (a .pdb file of type TEXt, creator REAd) into
the converted database format, byte for byte as the palmconv program does, through the
program's own C library, which the package carries: no compiler is needed to install it.

    import palmconv
    palmconv.convert_file("story.pdb")          # writes story.hdb beside it, returns its path
    palmconv.convert(open("story.pdb", "rb").read())   # bytes in, bytes out
"""
wheel = f"""Wheel-Version: 1.0
Generator: palmconv make_wheel.py
Root-Is-Purelib: false
""" + "".join(f"Tag: py3-none-{platform}\n" for platform in platforms)
members = [
    ("palmconv/__init__.py", (HERE / "palmconv/__init__.py").read_bytes(), 0o644),
    ("palmconv/libpalmconv.so.1", library.read_bytes(), 0o755),
    ("palmconv/py.typed", b"", 0o644),
    (f"{dist_info}/LICENSE", license_file.read_bytes(), 0o644),
    (f"{dist_info}/METADATA", metadata.encode(), 0o644),
    (f"{dist_info}/WHEEL", wheel.encode(), 0o644),
]
record = "".join(
    f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},"
    f"{len(data)}\n" for name, data, _ in members) + f"{dist_info}/RECORD,,\n"
members.append((f"{dist_info}/RECORD", record.encode(), 0o644))

out = out_dir / f"palmconv-{version}-{tag}.whl"
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    for name, data, mode in members:
        # A fixed time (zip's earliest), and the mode of a regular file.
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        archive.writestr(info, data, compresslevel=9)
print(out)
