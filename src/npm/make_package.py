#!/usr/bin/env python3
"""Assembles the npm package's folder: the glue code (its WebAssembly inside), the entries for
Node and browsers, their types, package.json with the project's version, the readme, the license,
and the notices of the toolchain's parts the link put in (from the linker's trace beside GLUE).

    make_package.py VERSION GLUE NODE_GLUE FOLDER

GLUE is the ES module for browsers, NODE_GLUE the CommonJS one for Node. The calls shared by both
(api.js) are written as an ES module; their CommonJS copy (api.cjs) is made from it here, as are
the CommonJS copies of the types.
"""
import pathlib
import re
import shutil
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "packaging"))
import notices  # noqa: E402

version, glue, node_glue, folder = (sys.argv[1], pathlib.Path(sys.argv[2]),
                                    pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4]))
if folder.exists():
    shutil.rmtree(folder)
folder.mkdir(parents=True)

shutil.copyfile(glue, folder / "palmconv_npm.js")
shutil.copyfile(node_glue, folder / "palmconv_node.cjs")
for name in ("node.js", "node.cjs", "promises.js", "promises.cjs", "convert_worker.cjs",
             "browser.js", "api.js", "index.d.ts", "promises.d.ts"):
    shutil.copyfile(TOP / "src/npm" / name, folder / name)

# api.cjs: the same text, its four exports made CommonJS ones.
api = (TOP / "src/npm/api.js").read_text()
exported = re.findall(r"^export (?:class|function) (\w+)", api, re.M)
assert exported == ["PalmconvError", "Refusal", "becauseOf", "makeApi"], exported
assert api.count("export ") == len(exported) and "import " not in api
api = re.sub(r"^export (class|function) ", r"\1 ", api, flags=re.M)
(folder / "api.cjs").write_text("'use strict';\n\n" + api
                                + "\nmodule.exports = { PalmconvError, Refusal, becauseOf, makeApi };\n")
# The types for require(): the same declarations, pointing at one another as CommonJS.
for name in ("index", "promises"):
    types = (TOP / f"src/npm/{name}.d.ts").read_text().replace("'./index.js'", "'./index.cjs'")
    (folder / f"{name}.d.cts").write_text(types)
shutil.copyfile(TOP / "packaging/npm/README.md", folder / "README.md")
shutil.copyfile(TOP / "LICENSE", folder / "LICENSE")
template = (TOP / "packaging/npm/package.json.in").read_text()
assert template.count("@VERSION@") == 1
(folder / "package.json").write_text(template.replace("@VERSION@", version))

third_party = notices.gather_for_build(glue.with_suffix(".trace"), "the package", "make_package.py")
(folder / "THIRD-PARTY-NOTICES.txt").write_text(third_party)
