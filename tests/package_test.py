#!/usr/bin/env python3
"""Checks the release files that scripts/package wrote into dist/, and the install rules.

Runs the Windows program of the archive under wine (WINEPREFIX as set by
tests/windows/wine-env.sh); installs and removes the Debian package only when run as root.
"""
import hashlib
import html
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

TOP = pathlib.Path(__file__).resolve().parent.parent
GOLDEN = TOP / "tests/golden/decode/edge_lengths"
VERSION = re.search(r"project\(palmconv VERSION ([0-9.]+)",
                    (TOP / "CMakeLists.txt").read_text()).group(1)
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip()
DIST = TOP / "dist"
DEB = DIST / f"palmconv_{VERSION}_{ARCH}.deb"
LIB_DEB = DIST / f"libpalmconv1_{VERSION}_{ARCH}.deb"
DEV_DEB = DIST / f"libpalmconv-dev_{VERSION}_{ARCH}.deb"
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True).stdout.strip()
LIB_MAN_PAGE = TOP / "build/package/palmconv.3"
ZIP = DIST / f"palmconv-{VERSION}-win32.zip"
WEB_ZIP = DIST / f"palmconv-{VERSION}-web.zip"
LIB_ZIP = DIST / f"palmconv-{VERSION}-win-lib.zip"
NPM_TGZ = DIST / f"palmconv-{VERSION}.tgz"
TARBALL_NAME = f"palmconv-{VERSION}-linux-{os.uname().machine}"
TARBALL = DIST / f"{TARBALL_NAME}.tar.gz"
NPM_PACKAGE = TOP / "build/web/npm/package"
MAN_PAGE = TOP / "build/package/palmconv.1"
PAGE = TOP / "build/web/site/index.html"
WEB_TRACE = TOP / "build/web/palmconv_web.trace"
LICENSE = (TOP / "LICENSE").read_text()
sys.path.insert(0, str(TOP / "packaging"))
import notices  # noqa: E402

# Each release file's notices: where they are, what they must name (the parts linked in and
# their licenses), and the line ends of the system they are for.
NOTICES = [
    (DEB, "usr/share/doc/palmconv/copyright",
     ["libstdc++.a", "libgcc_eh.a", "GCC RUNTIME LIBRARY EXCEPTION",
      "/usr/share/common-licenses/GPL-3"], "\n"),
    # The library unwinds with the system's shared libgcc_s, not a libgcc_eh.a of its own.
    (LIB_DEB, "usr/share/doc/libpalmconv1/copyright",
     ["libstdc++.a", "crtbeginS.o", "GCC RUNTIME LIBRARY EXCEPTION",
      "/usr/share/common-licenses/GPL-3"], "\n"),
    (ZIP, "THIRD-PARTY-NOTICES.txt",
     ["the mingw-w64 runtime", "crt2.o", "libmingw32.a", "libmingwex.a", "libmsvcrt.a",
      "libstdc++.a", "libgcc.a", "ZPL-2.1", "GCC RUNTIME LIBRARY EXCEPTION",
      "GNU GENERAL PUBLIC LICENSE"], "\r\n"),
    # Both DLLs: the runtimes of each width, from their own packages.
    (LIB_ZIP, "THIRD-PARTY-NOTICES.txt",
     ["x86\\palmconv.dll", "x64\\palmconv.dll", "the mingw-w64 runtime", "dllcrt2.o",
      "libmingwex.a", "libstdc++.a", "libgcc.a", "GCC RUNTIME LIBRARY EXCEPTION",
      "GNU GENERAL PUBLIC LICENSE"], "\r\n"),
    (WEB_ZIP, "THIRD-PARTY-NOTICES.txt",
     ["system/lib/libc/musl/*", "libc.a", "libc++.a", "libc++abi.a", "libcompiler_rt.a",
      "libdlmalloc.a", "emscripten's JavaScript runtime", "The Emscripten Authors",
      "Apache License"], "\r\n"),
    # glibc too, linked into the program for any Linux, with how to relink it.
    (TARBALL, f"{TARBALL_NAME}/THIRD-PARTY-NOTICES.txt",
     ["glibc, the GNU C library: libc.a", "libstdc++.a", "libgcc_eh.a",
      "GNU Lesser General Public", "GCC RUNTIME LIBRARY EXCEPTION",
      "Relinking palmconv with another glibc", "apt-get source glibc="], "\n"),
    (NPM_TGZ, "package/THIRD-PARTY-NOTICES.txt",
     ["system/lib/libc/musl/*", "libc.a", "libc++.a", "libc++abi.a", "libcompiler_rt.a",
      "libdlmalloc.a", "emscripten's JavaScript runtime", "The Emscripten Authors",
      "Apache License"], "\n"),
]

# The library's functions, each with a manual page of its name.
FUNCTIONS = [f"palmconv_{name}" for name in ("version", "message", "convert_file", "output_path",
                                             "reason", "convert_memory", "free", "convert_stream")]
# What an install puts under its prefix.
LIBRARY = [f"lib/{MULTIARCH}/libpalmconv.so.1", f"lib/{MULTIARCH}/libpalmconv.so.{VERSION}"]
DEVELOPMENT = ["include/palmconv.h", f"lib/{MULTIARCH}/cmake/palmconv/palmconv-config-version.cmake",
               f"lib/{MULTIARCH}/cmake/palmconv/palmconv-config.cmake",
               f"lib/{MULTIARCH}/cmake/palmconv/palmconv-targets-release.cmake",
               f"lib/{MULTIARCH}/cmake/palmconv/palmconv-targets.cmake",
               f"lib/{MULTIARCH}/libpalmconv.a", f"lib/{MULTIARCH}/libpalmconv.so",
               f"lib/{MULTIARCH}/pkgconfig/palmconv.pc"]
INSTALLED = sorted(["bin/palmconv", "share/applications/palmconv.desktop",
                    "share/doc/palmconv/CHANGELOG.md", "share/doc/palmconv/LICENSE",
                    "share/doc/palmconv/README.md",
                    "share/doc/palmconv/converted_database_format.md",
                    "share/man/man1/palmconv.1", "share/man/man3/palmconv.3"]
                   + LIBRARY + DEVELOPMENT + [f"share/man/man3/{name}.3" for name in FUNCTIONS])
# The same in the package, named as Debian's policy asks.
PACKAGED = ["usr/bin/palmconv", "usr/share/applications/palmconv.desktop",
            "usr/share/doc/palmconv/README.md", "usr/share/doc/palmconv/changelog.gz",
            "usr/share/doc/palmconv/converted_database_format.md",
            "usr/share/doc/palmconv/copyright", "usr/share/man/man1/palmconv.1.gz"]
LIB_PACKAGED = sorted(["usr/" + name for name in LIBRARY]
                      + ["usr/share/doc/libpalmconv1/changelog.gz",
                         "usr/share/doc/libpalmconv1/copyright"])
DEV_PACKAGED = sorted(["usr/" + name for name in DEVELOPMENT]
                      + ["usr/share/doc/libpalmconv-dev/changelog.gz",
                         "usr/share/doc/libpalmconv-dev/copyright",
                         "usr/share/man/man3/palmconv.3.gz"]
                      + [f"usr/share/man/man3/{name}.3.gz" for name in FUNCTIONS])
# A program on the installed library.
LIBRARY_PROGRAM = """#include <palmconv.h>
#include <stdio.h>
int main(int argc, char **argv) {
    palmconv_status s = palmconv_convert_file(argv[1], NULL);
    printf("%s %s", palmconv_version(), palmconv_message(s));
    return argc == 2 && s == PALMCONV_OK ? 0 : 1;
}
"""


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def release_member(release, name):
    """The bytes of a file inside a release file (a zip archive, an npm package or a Debian
    package)."""
    if release.suffix == ".zip":
        with zipfile.ZipFile(release) as archive:
            return archive.read(name)
    if release.suffix in (".tgz", ".gz"):
        with tarfile.open(release) as tar:
            return tar.extractfile(name).read()
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(release)], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as tar:
        return tar.extractfile("./" + name).read()


class PackageTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.scratch = pathlib.Path(tmp.name)

    def convert_golden(self, command, folder):
        shutil.copy(GOLDEN.with_suffix(".pdb"), folder / "story.pdb")
        done = subprocess.run(command + ["story.pdb"], cwd=folder, capture_output=True,
                              env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual((folder / "story.hdb").read_bytes(), GOLDEN.with_suffix(".hdb").read_bytes())

    def test_install_rules_put_exactly_the_expected_files_under_the_prefix(self):
        prefix = self.scratch / "prefix"
        done = run("cmake", "--install", str(TOP / "build/package"), "--prefix", str(prefix))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(files_under(prefix), INSTALLED)

    def test_debian_package_holds_the_files_converts_and_passes_lintian(self):
        unpacked = self.scratch / "unpacked"
        self.assertEqual(run("dpkg-deb", "-x", str(DEB), str(unpacked)).returncode, 0)
        self.assertEqual(files_under(unpacked), PACKAGED)
        self.convert_golden([str(unpacked / "usr/bin/palmconv")], self.scratch)

        fields = run("dpkg-deb", "-f", str(DEB)).stdout
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertRegex(fields, r"Depends: .*libc6 \(>= [0-9.]+\)")
        self.assertIn("Recommends: zenity | kdialog, xdg-utils\n", fields)

        lintian = run("lintian", "--fail-on", "error", str(DEB))
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
        self.assertNotRegex(lintian.stdout, r"(?m)^E: ")

    @unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
    def test_debian_package_installs_and_removes_cleanly(self):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = run("apt-get", "install", "-y", "-q", "--no-install-recommends", str(DEB),
                      env=env)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        try:
            self.assertEqual(shutil.which("palmconv"), "/usr/bin/palmconv")
            self.convert_golden(["palmconv"], self.scratch)
            self.assertEqual(run("man", "-w", "palmconv").stdout.strip(),
                             "/usr/share/man/man1/palmconv.1.gz")
        finally:
            remove = run("apt-get", "purge", "-y", "-q", "palmconv", env=env)
        self.assertEqual(remove.returncode, 0, remove.stdout + remove.stderr)
        for path in PACKAGED:
            self.assertFalse(pathlib.Path("/" + path).exists(), path)
        self.assertFalse(pathlib.Path("/usr/share/doc/palmconv").exists())

    def test_library_packages_hold_their_files_and_pass_lintian(self):
        for deb, packaged in ((LIB_DEB, LIB_PACKAGED), (DEV_DEB, DEV_PACKAGED)):
            with self.subTest(deb=deb.name):
                unpacked = self.scratch / deb.name
                self.assertEqual(run("dpkg-deb", "-x", str(deb), str(unpacked)).returncode, 0)
                self.assertEqual(files_under(unpacked), packaged)
                lintian = run("lintian", "--fail-on", "error,warning", str(deb))
                self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
                self.assertNotRegex(lintian.stdout, r"(?m)^[EW]: ")
        fields = run("dpkg-deb", "-f", str(LIB_DEB)).stdout
        self.assertRegex(fields, r"Depends: .*libc6 \(>= [0-9.]+\)")
        self.assertNotIn("libstdc++", fields)
        self.assertIn("Multi-Arch: same\n", fields)
        # A static link also needs the C++ library the archive was built with.
        self.assertRegex(run("dpkg-deb", "-f", str(DEV_DEB)).stdout,
                         rf"Depends: libpalmconv1 \(= {re.escape(VERSION)}\), libstdc\+\+-\d+-dev\n")
        # What a program built on the library depends on, and which functions it has.
        control = self.scratch / "control"
        self.assertEqual(run("dpkg-deb", "-e", str(LIB_DEB), str(control)).returncode, 0)
        self.assertRegex((control / "shlibs").read_text(),
                         r"^libpalmconv 1 libpalmconv1 \(>= [0-9.]+\)\n$")
        symbols = (control / "symbols").read_text()
        self.assertTrue(symbols.startswith("libpalmconv.so.1 libpalmconv1 #MINVER#\n"))
        so = self.scratch / LIB_DEB.name / f"usr/lib/{MULTIARCH}/libpalmconv.so.{VERSION}"
        exported = sorted(
            name if "@" in name else f"{name}@{name}" for name in
            (line.split()[-1].replace("@@", "@") for line in
             run("nm", "-D", "--defined-only", str(so)).stdout.splitlines()))
        self.assertEqual(sorted(line.split()[0] for line in symbols.splitlines()[1:]), exported)
        self.assertIn("activate-noawait ldconfig", (control / "triggers").read_text())

    @unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
    def test_library_packages_install_build_a_program_and_remove_cleanly(self):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = run("apt-get", "install", "-y", "-q", "--no-install-recommends", str(DEB),
                      str(LIB_DEB), str(DEV_DEB), env=env)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        try:
            source = self.scratch / "convert.c"
            source.write_text(LIBRARY_PROGRAM)
            flags = run("pkg-config", "--cflags", "--libs", "palmconv").stdout.split()
            done = run("cc", "-std=c89", "-Wall", str(source), "-o", str(self.scratch / "convert"),
                       *flags)
            self.assertEqual(done.returncode, 0, done.stderr)
            shutil.copy(GOLDEN.with_suffix(".pdb"), self.scratch / "story.pdb")
            done = run(str(self.scratch / "convert"), str(self.scratch / "story.pdb"))
            self.assertEqual((done.returncode, done.stdout), (0, f"{VERSION} "))
            self.assertEqual((self.scratch / "story.hdb").read_bytes(),
                             GOLDEN.with_suffix(".hdb").read_bytes())
            needed = run("readelf", "-d", str(self.scratch / "convert")).stdout
            self.assertIn("[libpalmconv.so.1]", needed)
            self.assertEqual(run("man", "-w", "3", "palmconv").stdout.strip(),
                             "/usr/share/man/man3/palmconv.3.gz")
            for name in FUNCTIONS:
                page = run("man", "-P", "cat", "3", name)
                self.assertEqual(page.returncode, 0, name + page.stderr)
                self.assertIn(name, page.stdout)
            # Linked whole, from what pkg-config --static says alone.
            flags = run("pkg-config", "--static", "--cflags", "--libs", "palmconv").stdout.split()
            flags[flags.index("-lpalmconv")] = f"/usr/lib/{MULTIARCH}/libpalmconv.a"
            done = run("cc", "-std=c89", "-Wall", str(source), "-o",
                       str(self.scratch / "convert_static"), *flags)
            self.assertEqual(done.returncode, 0, done.stderr)
            done = run(str(self.scratch / "convert_static"), str(self.scratch / "story.pdb"))
            self.assertEqual((done.returncode, done.stdout), (0, f"{VERSION} "))
            self.assertNotIn("libpalmconv",
                             run("readelf", "-d", str(self.scratch / "convert_static")).stdout)
            # The program is the same conversion.
            shutil.copy(GOLDEN.with_suffix(".pdb"), self.scratch / "again.pdb")
            self.assertEqual(run("palmconv", str(self.scratch / "again.pdb")).returncode, 0)
            self.assertEqual((self.scratch / "again.hdb").read_bytes(),
                             GOLDEN.with_suffix(".hdb").read_bytes())
        finally:
            remove = run("apt-get", "purge", "-y", "-q", "libpalmconv-dev", "libpalmconv1",
                         "palmconv", env=env)
        self.assertEqual(remove.returncode, 0, remove.stdout + remove.stderr)
        for path in LIB_PACKAGED + DEV_PACKAGED:
            self.assertFalse(pathlib.Path("/" + path).exists(), path)

    def test_linux_tarball_holds_a_program_that_needs_no_shared_library(self):
        with tarfile.open(TARBALL) as tar:
            members = tar.getmembers()
            # The safe filter, where this Python has it.
            options = {"filter": "tar"} if hasattr(tarfile, "data_filter") else {}
            tar.extractall(self.scratch, **options)
        files = ["LICENSE", "README.md", "THIRD-PARTY-NOTICES.txt",
                 "converted_database_format.md", "palmconv", "palmconv.1", "palmconv.desktop"]
        self.assertEqual([m.name for m in members],
                         [TARBALL_NAME] + [f"{TARBALL_NAME}/{name}" for name in files])
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or
                    run("git", "log", "-1", "--format=%ct", cwd=TOP).stdout)
        for member in members:
            with self.subTest(member=member.name):
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "", ""))
                self.assertEqual(member.mtime, epoch)
                executable = member.isdir() or member.name.endswith("/palmconv")
                self.assertEqual(member.mode, 0o755 if executable else 0o644)
        folder = self.scratch / TARBALL_NAME
        program = folder / "palmconv"
        # Linked statically, the C library too, and still placed anywhere in memory, with its
        # relocations read-only once made, as Debian's hardening has the packaged program.
        dynamic = run("readelf", "-d", "-h", "-l", "-W", str(program)).stdout
        self.assertNotIn("(NEEDED)", dynamic)
        self.assertRegex(dynamic, r"Type:\s+DYN ")
        self.assertIn("GNU_RELRO", dynamic)
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        self.assertIn("static-pie linked", run("file", str(program)).stdout)
        self.assertEqual((folder / "palmconv.1").read_bytes(), MAN_PAGE.read_bytes())
        self.assertEqual((folder / "README.md").read_bytes(), (TOP / "README.md").read_bytes())
        self.assertEqual((folder / "palmconv.desktop").read_bytes(),
                         (TOP / "packaging/palmconv.desktop").read_bytes())
        self.convert_golden([str(program)], self.scratch)

    def test_windows_archive_holds_its_files_and_its_program_converts(self):
        with zipfile.ZipFile(ZIP) as archive:
            self.assertEqual(sorted(archive.namelist()), [
                "LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt",
                "converted_database_format.txt", "palmconv.exe"])
            for name in ("LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt",
                         "converted_database_format.txt"):
                text = archive.read(name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name)
            # Written for someone who just unzipped the program, not for its developers.
            readme = archive.read("README.txt").decode()
            self.assertIn("palmconv.exe", readme)
            self.assertIn(f"version {VERSION}", readme)
            for developer_word in ("apt-get", "cmake", "@VERSION@"):
                self.assertNotIn(developer_word, readme)
            archive.extractall(self.scratch / "unzipped")
        if os.environ.get("WINE_BITS") == "64":
            self.skipTest("this machine cannot run 32-bit code; the 64-bit build of the same "
                          "sources passes the Windows tests")
        # Natively, or under the emulator where the kernel runs no 32-bit code.
        wine = os.environ.get("WINE_PROGRAM", "wine").split()
        self.convert_golden(wine + [str(self.scratch / "unzipped/palmconv.exe")], self.scratch)

    def test_windows_library_archive_holds_the_header_and_both_tested_dlls(self):
        widths = {"x86": TOP / "build/windows", "x64": TOP / "build/windows64"}
        with zipfile.ZipFile(LIB_ZIP) as archive:
            self.assertEqual(sorted(archive.namelist()), sorted(
                ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "include/palmconv.h"]
                + [f"{width}/{name}" for width in widths for name in (
                    "libpalmconv.dll.a", "palmconv.def", "palmconv.dll", "palmconv.lib")]))
            self.assertEqual(archive.read("include/palmconv.h"),
                             (TOP / "include/palmconv.h").read_bytes())
            for width, build in widths.items():
                # The DLLs, import libraries and functions the Windows tests used.
                for name in ("palmconv.dll", "palmconv.lib", "libpalmconv.dll.a"):
                    self.assertEqual(archive.read(f"{width}/{name}"),
                                     (build / name).read_bytes(), (width, name))
                definition = archive.read(f"{width}/palmconv.def").decode()
                self.assertEqual(definition.splitlines()[:2], ["LIBRARY palmconv.dll", "EXPORTS"])
                self.assertEqual(sorted(line.split()[0] for line in definition.splitlines()[2:]),
                                 sorted(FUNCTIONS))
            for name in ("LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt"):
                text = archive.read(name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name)
            readme = archive.read("README.txt").decode()
            self.assertIn(f"palmconv {VERSION}", readme)
            self.assertNotIn("@VERSION@", readme)

    def test_web_archive_holds_the_site_that_was_tested(self):
        site = ["icon-192.png", "icon-512.png", "icon-maskable-512.png", "index.html",
                "manifest.webmanifest", "service-worker.js"]
        with zipfile.ZipFile(WEB_ZIP) as archive:
            self.assertEqual(sorted(archive.namelist()), sorted(
                site + ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt"]))
            for name in site:
                self.assertEqual(archive.read(name), (PAGE.parent / name).read_bytes(), name)
            worker = archive.read("service-worker.js").decode()
            self.assertIn(f'"version": "{VERSION}"', worker)
            # The worker keeps the files as they are in the archive.
            for name in site:
                if name != "service-worker.js":
                    digest = hashlib.sha256(archive.read(name)).hexdigest()
                    self.assertIn(f'"{name}": "{digest}"', worker)
            readme = archive.read("README.txt").decode()
            self.assertIn(f"palmconv {VERSION}", readme)
            self.assertEqual(readme.count("\n"), readme.count("\r\n"))

    def test_npm_package_holds_the_package_that_was_tested(self):
        with tarfile.open(NPM_TGZ) as tar:
            members = tar.getmembers()
            self.assertEqual(sorted(m.name for m in members), sorted(
                f"package/{p.name}" for p in NPM_PACKAGE.iterdir()))
            for member in members:
                self.assertEqual(member.mode & 0o777, 0o644, member.name)
                self.assertEqual(tar.extractfile(member).read(),
                                 (NPM_PACKAGE / member.name[len("package/"):]).read_bytes(),
                                 member.name)
            manifest = tar.extractfile("package/package.json").read().decode()
        self.assertIn(f'"version": "{VERSION}"', manifest)
        self.assertNotIn("dependencies", manifest)

    def test_checksums_list_every_release_file_by_its_bare_name(self):
        lines = (DIST / "SHA256SUMS").read_text().splitlines()
        for line in lines:
            self.assertRegex(line, r"^[0-9a-f]{64}  [^/\s][^/]*$")
        shipped = sorted(p.name for p in DIST.iterdir() if not p.name.startswith("SHA256SUMS"))
        self.assertEqual(sorted(line[66:] for line in lines), shipped)
        self.assertEqual(len(shipped), 10)
        done = run("sha256sum", "--check", "--strict", "SHA256SUMS", cwd=DIST)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_each_release_file_carries_the_notices_of_the_parts_linked_in(self):
        for release, name, named, line_end in NOTICES:
            with self.subTest(release=release.name):
                text = release_member(release, name).decode()
                self.assertEqual(text.count("\n"), text.count(line_end), "line ends")
                text = text.replace("\r\n", "\n")
                self.assertGreater(len(text), 4000)
                for words in named:
                    self.assertIn(words, text)
        # The Debian package's notices follow palmconv's own license, and refer to the GPL's
        # text on the system rather than copy it.
        copyright_file = release_member(DEB, "usr/share/doc/palmconv/copyright").decode()
        self.assertTrue(copyright_file.startswith(LICENSE + "\n"))
        self.assertNotIn("TERMS AND CONDITIONS", copyright_file)
        # They are there because the C++ runtime is linked in, not loaded.
        with tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(run("dpkg-deb", "-x", str(DEB), tmp).returncode, 0)
            needed = run("readelf", "-d", f"{tmp}/usr/bin/palmconv").stdout
        self.assertIn("libc.so.6", needed)
        self.assertNotIn("libstdc++", needed)
        self.assertNotIn("libgcc_s", needed)
        # Every archive the page's link took members from is named.
        web = release_member(WEB_ZIP, "THIRD-PARTY-NOTICES.txt").decode()
        archives = set(re.findall(r"^/\S*/([^/(\s]+\.a)\(", WEB_TRACE.read_text(), re.M))
        self.assertGreaterEqual(len(archives), 5)
        for archive in archives:
            self.assertIn(archive, web)

    def test_page_shows_the_licenses_in_place(self):
        page = PAGE.read_text()
        found = re.search(r'<details id="licenses">\s*<summary>Licenses</summary>\s*'
                          r'<pre[^>]*>(.*?)</pre>\s*</details>', page, re.S)
        self.assertIsNotNone(found, "no Licenses section")
        with zipfile.ZipFile(WEB_ZIP) as archive:
            shipped = archive.read("THIRD-PARTY-NOTICES.txt").decode().replace("\r\n", "\n")
        self.assertEqual(html.unescape(found.group(1)), LICENSE + "\n\n" + shipped)

    def test_notices_stop_at_a_part_no_rule_knows(self):
        cases = [
            # A library from the system no rule knows, in wasm-ld's trace and in a GNU ld map.
            ("/usr/lib/x86_64-linux-gnu/libz.a(inflate.o)\n", "no rule"),
            ("Archive member included to satisfy reference by file (symbol)\n\n"
             "/usr/lib/x86_64-linux-gnu/libz.a(inflate.o)\n                              main.o (inflate)\n"
             "\nMemory Configuration\n", "no rule"),
            # Nothing from a toolchain: a link record this is not.
            ("CMakeFiles/palmconv.dir/src/cli/main.cpp.o\nlibpalmconv_core.a(messages.cpp.o)\n",
             "names no part"),
        ]
        for record, message in cases:
            with self.subTest(record=record), self.assertRaisesRegex(notices.NoticeError, message):
                notices.gather(record, "palmconv")

    def test_manual_page_and_desktop_entry_are_clean(self):
        page = MAN_PAGE.read_text()
        self.assertIn(f'"palmconv {VERSION}"', page.splitlines()[0])
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
                        "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"):
            self.assertIn(f".SH {section}\n", page)
        for message in ("error: file not found", "error: invalid pdb file",
                        "error: output file not found", "error: output file not written"):
            self.assertIn(message, page)
            self.assertIn(message, (TOP / "README.md").read_text())
        for command in (["mandoc", "-T", "lint", str(MAN_PAGE)],
                        ["groff", "-man", "-ww", "-z", str(MAN_PAGE)],
                        ["desktop-file-validate", str(TOP / "packaging/palmconv.desktop")]):
            done = run(*command)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), command)

    def test_library_manual_page_documents_every_function_and_is_clean(self):
        page = LIB_MAN_PAGE.read_text()
        self.assertIn(f'"palmconv {VERSION}"', page.splitlines()[0])
        header = (TOP / "include/palmconv.h").read_text()
        functions = sorted(set(re.findall(r"\b(palmconv_[a-z_]+)\(", header)))
        self.assertEqual(len(functions), 8)
        for name in functions + ["PALMCONV_OK", "PALMCONV_FILE_NOT_FOUND", "PALMCONV_INVALID_PDB",
                                 "PALMCONV_OUTPUT_NOT_FOUND", "PALMCONV_OUTPUT_NOT_WRITTEN"]:
            self.assertIn(name, page)
        for command in (["mandoc", "-T", "lint", str(LIB_MAN_PAGE)],
                        ["groff", "-man", "-ww", "-z", str(LIB_MAN_PAGE)]):
            done = run(*command)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), command)


if __name__ == "__main__":
    unittest.main()
