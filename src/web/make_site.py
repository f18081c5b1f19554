#!/usr/bin/env python3
"""Makes the folder that make_page.py wrote the page in a site to serve as it is: beside the page,
its web app manifest, its icons (drawn from one source, site/icon.svg) and its service worker, which
holds the version and the SHA-256 of every file it keeps for offline use.

    make_site.py SITE_FOLDER VERSION
    make_site.py --files        (prints the site's files, one a line)
"""
import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys

SOURCES = pathlib.Path(__file__).resolve().parent / "site"

# The icons: file, size, and whether it is the maskable one, whose corners the system shapes.
ICONS = [("icon-192.png", 192, False), ("icon-512.png", 512, False),
         ("icon-maskable-512.png", 512, True)]

# What the service worker keeps: everything the page needs, the page first.
KEPT = ["index.html", "manifest.webmanifest"] + [name for name, _, _ in ICONS]

# The site's files: what the worker keeps, and the worker.
SITE = KEPT + ["service-worker.js"]


def draw(svg, size, output):
    """Draws the SVG text `svg` as a square PNG of `size` pixels at `output`."""
    subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png",
                    "--output", str(output)], input=svg.encode(), check=True)


def main():
    if sys.argv[1:] == ["--files"]:
        print("\n".join(SITE))
        return
    site, version = pathlib.Path(sys.argv[1]), sys.argv[2]
    assert (site / "index.html").is_file(), "no page in " + str(site)
    svg = (SOURCES / "icon.svg").read_text()
    # The maskable icon is the same drawing filling its square: the background's corners unrounded.
    background = re.compile(r'(<rect id="background"[^>]*?) rx="[^"]*"')
    assert background.search(svg), "the icon has no rounded background"
    for name, size, maskable in ICONS:
        draw(background.sub(r"\1", svg) if maskable else svg, size, site / name)
    manifest = json.loads((SOURCES / "manifest.webmanifest").read_text())
    assert sorted(icon["src"] for icon in manifest["icons"]) == sorted(n for n, _, _ in ICONS)
    shutil.copyfile(SOURCES / "manifest.webmanifest", site / "manifest.webmanifest")

    files = {name: hashlib.sha256((site / name).read_bytes()).hexdigest() for name in KEPT}
    digest = hashlib.sha256("".join(f"{n} {d}\n" for n, d in files.items()).encode()).hexdigest()
    release = json.dumps({"version": version, "digest": digest[:16], "files": files}, indent=2)
    worker = (SOURCES / "service_worker.js").read_text()
    assert worker.count("/*@RELEASE@*/") == 1
    (site / "service-worker.js").write_text(worker.replace("/*@RELEASE@*/", release))


if __name__ == "__main__":
    main()
