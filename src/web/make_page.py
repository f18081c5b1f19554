#!/usr/bin/env python3
"""Writes the page: its markup with its style and script put inside it, and the worker, followed
by the converter's glue code, and its WebAssembly handed to the glue as bytes, so that the page is
one file that needs nothing else and fetches nothing; its Licenses section holds palmconv's
license and the notices of the toolchain's parts the link put in, which are also written beside
the page.

    make_page.py GLUE OUTPUT MARKUP STYLE WORKER SCRIPT...
        (the WebAssembly and the linker's trace lie beside GLUE, as .wasm and .trace; the page's
         script is its SCRIPT files one after another, in the order given, as one classic script)
"""
import base64
import html
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "packaging"))
import notices  # noqa: E402

# How each kind of the page's source files opens its first line, which says what the file is for:
# that line and the blank one after it are the source's, not the page's.
COMMENTS = {".html": ("<!--", "-->"), ".css": ("/*", "*/"), ".js": ("//", "")}


def source(path):
    """The text of one of the page's source files, without its opening comment."""
    first, blank, rest = path.read_text().split("\n", 2)
    opens, closes = COMMENTS[path.suffix]
    assert first.startswith(opens) and first.endswith(closes) and blank == "", path
    return rest


def inline(code):
    """JavaScript made safe to stand inside a script element."""
    # Inside a script element only these could end it early; in JavaScript, where they can only
    # stand in strings, regular expressions or comments, the escaped forms mean the same.
    return re.sub("</(script)", r"<\\/\1", code, flags=re.I).replace("<!--", "<\\!--")


glue, output, markup, style, worker = (pathlib.Path(a) for a in sys.argv[1:6])
scripts = [pathlib.Path(a) for a in sys.argv[6:]]
assert scripts, "no script given"
wasm = base64.b64encode(glue.with_suffix(".wasm").read_bytes()).decode()
binary = 'Module.wasmBinary = Uint8Array.from(atob("%s"), (c) => c.charCodeAt(0));\n' % wasm

third_party = notices.gather_for_build(glue.with_suffix(".trace"), "the page", "make_page.py")
licenses = (TOP / "LICENSE").read_text() + "\n\n" + third_party

css = source(style)
assert "</style" not in css.lower(), style
# The style stands indented inside its element; the script's files are parted by a blank line.
parts = {
    "/*@STYLE@*/\n": re.sub(r"^(?=.)", "  ", css, flags=re.M),
    "/*@SCRIPT@*/\n": inline("\n".join(source(s) for s in scripts)),
    "/*@WORKER@*/": inline(worker.read_text() + binary + glue.read_text()),
    "<!--@LICENSES@-->": html.escape(licenses, quote=False),
}
page = source(markup)
assert all(page.count(mark) == 1 for mark in parts), markup
# In one pass, so that nothing put in is taken for a place to put something.
page = re.sub("|".join(map(re.escape, parts)), lambda m: parts[m.group()], page)
output.parent.mkdir(parents=True, exist_ok=True)
output.write_text(page)
(output.parent / "THIRD-PARTY-NOTICES.txt").write_text(third_party)
