#!/usr/bin/env python3
"""Assembles the npm package's folder: the glue code (its WebAssembly inside), the entries for
Node and browsers, their types, package.json with the project's version, the readme, the license,
and the notices of the toolchain's parts the link put in (from the linker's trace beside GLUE).

    make_package.py VERSION GLUE FOLDER
"""
import pathlib
import shutil
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "packaging"))
import notices  # noqa: E402

version, glue, folder = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
if folder.exists():
    shutil.rmtree(folder)
folder.mkdir(parents=True)

shutil.copyfile(glue, folder / "palmconv_npm.js")
for name in ("node.js", "browser.js", "api.js", "index.d.ts"):
    shutil.copyfile(TOP / "src/npm" / name, folder / name)
shutil.copyfile(TOP / "packaging/npm/README.md", folder / "README.md")
shutil.copyfile(TOP / "LICENSE", folder / "LICENSE")
template = (TOP / "packaging/npm/package.json.in").read_text()
assert template.count("@VERSION@") == 1
(folder / "package.json").write_text(template.replace("@VERSION@", version))

third_party = notices.gather_for_build(glue.with_suffix(".trace"), "the package", "make_package.py")
(folder / "THIRD-PARTY-NOTICES.txt").write_text(third_party)
