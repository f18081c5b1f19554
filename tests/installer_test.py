#!/usr/bin/env python3
"""Checks the Windows installer that scripts/package wrote into dist/, and installs it under wine.

The tables are read with msiinfo. Under wine each case takes a fresh copy of the prefix that
tests/windows/wine-env.sh made (WINEPREFIX, WINE_BITS, WINE_NATIVE_BITS as it sets them) and
installs silently, as an administrator would. The program runs from test installers built from
the same source with the shipped 32-bit program (natively or under qemu-i386-static, as
wine-env.sh arranges); only where wine can run no 32-bit code at all, with its 64-bit build
(build/windows64), the shipped installer being still installed, checked and removed, since
installing runs no code of the package. The helper programs are of the width wine runs without
an emulator. DISPLAY, when set, is a virtual display on which the
Start-menu shortcut's file-open dialog is opened and closed.
"""
import os
import pathlib
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

TOP = pathlib.Path(__file__).resolve().parent.parent
VERSION = re.search(r"project\(palmconv VERSION ([0-9.]+)",
                    (TOP / "CMakeLists.txt").read_text()).group(1)
MSI = TOP / "dist" / f"palmconv-{VERSION}-win32.msi"
ZIP = TOP / "dist" / f"palmconv-{VERSION}-win32.zip"
WXS = TOP / "packaging/palmconv.wxs"
MAKE_MSI = TOP / "packaging/make_msi.py"
UPGRADE_CODE = re.search(r'UpgradeCode="([^"]+)"', WXS.read_text()).group(1).upper()
GOLDEN = TOP / "tests/golden/decode/edge_lengths"
FILES = ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "converted_database_format.txt",
         "palmconv.exe"]
VERB_KEY = r"Software\Classes\SystemFileAssociations\.pdb\shell\palmconv"
DOWNGRADE_MESSAGE = "A newer version of palmconv is already installed."
# msiexec ends with 1603 (a fatal error) when a launch condition refuses the install; a Unix
# exit status keeps its low byte.
INSTALL_REFUSED = 1603 & 0xFF
OLDER_VERSION = "0.0.1"

WINE_BITS = os.environ.get("WINE_BITS")
TEMPLATE_PREFIX = os.environ.get("WINEPREFIX")
# Programs of the width that this machine's wine runs.
TEST_ARCH = "x64" if WINE_BITS == "64" else "x86"
TEST_EXE = TOP / ("build/windows64" if WINE_BITS == "64" else "build/windows") / "palmconv.exe"
MINGW_GCC = ("i686" if os.environ.get("WINE_NATIVE_BITS") == "32" else "x86_64") + \
    "-w64-mingw32-gcc"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def msi_table(msi, table):
    """Rows of an installer's table, each a list of its columns."""
    done = run("msiinfo", "export", str(msi), table)
    assert done.returncode == 0, done.stderr
    return [line.split("\t") for line in done.stdout.splitlines()[3:]]


def msi_properties(msi):
    return dict(msi_table(msi, "Property"))


def build_test_installer(version, folder, output):
    done = run("python3", str(MAKE_MSI), "--version", version, "--arch", TEST_ARCH,
               "--files", str(folder), "--output", str(output))
    assert done.returncode == 0, done.stderr


def parse_shortcut(data):
    """The target, working folder and arguments of a shell link (.lnk) file."""
    flags, = struct.unpack_from("<I", data, 0x14)
    at = 0x4C
    if flags & 0x1:  # an item ID list
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:  # link info: the local path, in the system's code page
        size, _, _, _, base, _, suffix = struct.unpack_from("<7I", data, at)

        def text(offset):
            return data[at + offset:data.index(b"\0", at + offset)].decode("latin-1")
        target = text(base) + text(suffix)
        at += size
    strings = {}
    unicode = bool(flags & 0x80)
    for bit, name in ((0x4, "description"), (0x8, "relative_path"), (0x10, "working_dir"),
                      (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count, = struct.unpack_from("<H", data, at)
            width = 2 if unicode else 1
            raw = data[at + 2:at + 2 + count * width]
            # wine counts the terminating NUL too.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + count * width
    return {"target": target, **strings}


class Prefix:
    """A fresh copy of the test wine prefix, with its own wine server."""

    def __init__(self, root):
        self.path = root / "prefix"
        subprocess.run(["cp", "-a", TEMPLATE_PREFIX, str(self.path)], check=True)
        # Names the folder of the template's own server.
        (self.path / "wineserver").unlink(missing_ok=True)
        # wine's desktop belongs to the session: it is started on the display, if any.
        self.env = dict(os.environ, WINEPREFIX=str(self.path))
        self.start()

    def start(self):
        # One server and one set of wine's services for all the commands of a case; they
        # outlive the command that starts them, and must not hold on to its pipes.
        quiet = {"env": self.env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)

    def wine(self, *args):
        return run("wine", *args, env=self.env, timeout=120)

    def close(self):
        run("wineserver", "-k", env=self.env)
        run("wineserver", "-w", env=self.env)

    def flush(self):
        """Has wine write its registry to the prefix's files."""
        self.close()
        self.start()

    def windows_variable(self, name):
        return self.wine("cmd", "/c", "echo", f"%{name}%").stdout.strip()

    def unix_path(self, windows_path):
        return pathlib.Path(self.wine("winepath", "-u", windows_path).stdout.strip())

    def reg_values(self, key):
        """A registry key's values by name ("" for the default), or None if there is no key."""
        done = self.wine("reg", "query", key)
        if done.returncode != 0:
            return None
        values = {}
        header = key.split("\\", 1)[-1].lower()
        in_key = False
        for line in done.stdout.splitlines():
            line = line.rstrip("\r")
            if line.startswith("HKEY_"):
                in_key = line.lower().endswith(header)
            elif in_key and line.startswith("    "):
                name, _, data = (line.strip().split("    ", 2) + ["", ""])[:3]
                values["" if name == "(Default)" else name] = data
        return values

    def msiexec(self, *args):
        """Runs msiexec with a verbose log; returns its exit status and the log."""
        log = self.path.parent / "msiexec.log"
        log.unlink(missing_ok=True)
        done = self.wine("msiexec", *args, "/l*v", "Z:" + str(log).replace("/", "\\"))
        text = log.read_bytes().decode("utf-16" if log.read_bytes()[:2] == b"\xff\xfe" else
                                       "latin-1") if log.exists() else ""
        return done.returncode, text

    def installed_products(self):
        """The entries of "Programs and Features" that are palmconv's: (code, name) pairs."""
        done = self.wine("uninstaller", "--list")
        entries = [line.rstrip("\r").split("|||") for line in done.stdout.splitlines()]
        return [tuple(entry) for entry in entries if len(entry) == 2 and "palmconv" in entry[1]]

    def uninstall_entry(self, product_code):
        for view in ("", "Wow6432Node\\"):
            values = self.reg_values(
                rf"HKLM\Software\{view}Microsoft\Windows\CurrentVersion\Uninstall\{product_code}")
            if values is not None:
                return values
        return None

    def snapshot(self):
        """What an install could leave behind: files outside the system folder, the registry's
        key names, and how often the registry names palmconv."""
        self.flush()
        files = set()
        for folder, subfolders, names in os.walk(self.path / "drive_c"):
            relative = pathlib.Path(folder).relative_to(self.path)
            if relative == pathlib.Path("drive_c"):
                subfolders.remove("windows")
            files |= {str(relative / name) for name in subfolders + names}
        # The installer service's cache of installed packages.
        files |= {str(p.relative_to(self.path))
                  for p in (self.path / "drive_c/windows/Installer").glob("*")}
        keys, mentions = set(), 0
        for hive in ("system.reg", "user.reg"):
            text = (self.path / hive).read_text(errors="replace")
            keys |= {line.split("]")[0] for line in text.splitlines() if line.startswith("[")}
            mentions += text.lower().count("palmconv")
        return files, keys, mentions


@unittest.skipUnless(shutil.which("msiinfo"), "msiinfo (msitools) is not installed")
class InstallerTablesTest(unittest.TestCase):
    """The shipped installer as a file: what it installs and how."""

    def test_installer_holds_the_archives_program_and_text_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = run("msiextract", "-C", tmp, str(MSI))
            self.assertEqual(done.returncode, 0, done.stderr)
            folder = pathlib.Path(tmp) / "Programs/palmconv"
            self.assertEqual(sorted(p.name for p in pathlib.Path(tmp).rglob("*") if p.is_file()),
                             FILES)
            with zipfile.ZipFile(ZIP) as archive:
                for name in FILES:
                    self.assertEqual((folder / name).read_bytes(), archive.read(name), name)

    def test_tables_describe_a_per_user_install(self):
        tables = set(run("msiinfo", "tables", str(MSI)).stdout.split())
        self.assertLessEqual({"File", "Component", "Directory", "Registry", "Shortcut", "Upgrade",
                              "Property", "LaunchCondition", "RemoveFile", "Feature"}, tables)
        summary = run("msiinfo", "suminfo", str(MSI)).stdout
        # A 32-bit package whose source flags ask for no elevation (bit 8).
        self.assertIn("Template: Intel;1033\n", summary)
        source = int(re.search(r"Source: (\d+)", summary).group(1))
        self.assertTrue(source & 8, summary)
        properties = msi_properties(MSI)
        for name, value in (("ProductName", "palmconv"), ("ProductVersion", VERSION),
                            ("Manufacturer", "palmconv developers"), ("ARPNOMODIFY", "1")):
            self.assertEqual(properties.get(name), value, name)
        self.assertEqual(properties["UpgradeCode"].upper(), "{%s}" % UPGRADE_CODE)
        # ALLUSERS left unset is a per-user install; no dual-purpose switch either.
        self.assertNotIn("ALLUSERS", properties)
        self.assertNotIn("MSIINSTALLPERUSER", properties)

        directories = {row[0]: row[1:] for row in msi_table(MSI, "Directory")}
        self.assertEqual(directories["INSTALLDIR"][:2], ["UserProgramsFolder", "palmconv"])
        self.assertEqual(directories["UserProgramsFolder"][:2], ["LocalAppDataFolder", "Programs"])
        files = {row[2]: row[1] for row in msi_table(MSI, "File")}
        self.assertEqual(sorted(files), FILES)
        components = {row[0]: row for row in msi_table(MSI, "Component")}
        self.assertEqual({components[c][2] for c in files.values()}, {"INSTALLDIR"})

        shortcut, = msi_table(MSI, "Shortcut")
        self.assertEqual(shortcut[1:3], ["ProgramMenuFolder", "palmconv"])
        self.assertEqual(shortcut[4], "[#palmconv.exe]")
        self.assertEqual(shortcut[5], "")  # no arguments: the program asks for the file

    def test_registry_rows_add_a_verb_and_leave_pdb_alone(self):
        rows = {(row[2], row[3]): row for row in msi_table(MSI, "Registry")}
        self.assertEqual({row[1] for row in rows.values()}, {"1"})  # all under HKCU
        self.assertEqual(rows[(VERB_KEY, "")][4], "Convert with palmconv")
        self.assertEqual(rows[(VERB_KEY, "MultiSelectModel")][4], "Document")
        self.assertEqual(rows[(VERB_KEY + r"\command", "")][4], '"[INSTALLDIR]palmconv.exe" "%1"')
        self.assertEqual(len(rows), 3)
        for key, _ in rows:
            self.assertTrue(key.startswith(VERB_KEY), key)

    def test_upgrades_replace_older_versions_and_refuse_newer(self):
        upgrades = {row[6]: row for row in msi_table(MSI, "Upgrade")}
        self.assertEqual({row[0].upper() for row in upgrades.values()}, {"{%s}" % UPGRADE_CODE})
        # Any older version is found and removed; a newer one is only detected ...
        self.assertEqual(upgrades["WIX_UPGRADE_DETECTED"][1:3], ["", VERSION])
        self.assertEqual(upgrades["WIX_DOWNGRADE_DETECTED"][1:3], [VERSION, ""])
        self.assertEqual(int(upgrades["WIX_DOWNGRADE_DETECTED"][4]) & 2, 2)  # detect only
        # ... and stops the install with a message.
        self.assertIn(["NOT WIX_DOWNGRADE_DETECTED", DOWNGRADE_MESSAGE],
                      msi_table(MSI, "LaunchCondition"))
        sequence = {row[0]: int(row[2]) for row in msi_table(MSI, "InstallExecuteSequence")}
        self.assertLess(sequence["FindRelatedProducts"], sequence["LaunchConditions"])
        self.assertLess(sequence["InstallValidate"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallInitialize"])

    def test_same_inputs_give_the_same_installer_and_versions_differ(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            with zipfile.ZipFile(ZIP) as archive:
                archive.extractall(tmp / "files")
            env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
            outputs = [tmp / "a.msi", tmp / "b.msi", tmp / "older.msi"]
            for output, version in zip(outputs, [VERSION, VERSION, OLDER_VERSION]):
                done = run("python3", str(MAKE_MSI), "--version", version, "--arch", "x86",
                           "--files", str(tmp / "files"), "--output", str(output), env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                time.sleep(1.1)  # what the build's clock gives must not matter
            self.assertEqual(outputs[0].read_bytes(), outputs[1].read_bytes())
            summary = run("msiinfo", "suminfo", str(outputs[0])).stdout
            self.assertIn("Created: Tue Nov 14 22:13:20 2023", summary)
            codes = [(msi_properties(o)["ProductCode"],
                      re.search(r"UUID\): (\S+)", run("msiinfo", "suminfo", str(o)).stdout)[1])
                     for o in outputs[1:]]
            self.assertNotEqual(codes[0][0], codes[1][0])  # product codes
            self.assertNotEqual(codes[0][1], codes[1][1])  # package codes


@unittest.skipUnless(TEMPLATE_PREFIX and shutil.which("wine"), "needs tests/windows/wine-env.sh")
class InstallerUnderWineTest(unittest.TestCase):
    """Silent install, the shortcut, the verb, upgrades and removal, as on a user's machine."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(dir=TOP / "build")
        cls.root = pathlib.Path(cls._tmp.name)
        # Test installers: the same source and text files, the program of the width wine runs.
        files = cls.root / "files"
        with zipfile.ZipFile(ZIP) as archive:
            archive.extractall(files)
        shutil.copy(TEST_EXE, files / "palmconv.exe")
        cls.test_msi = cls.root / f"palmconv-{VERSION}-test.msi"
        cls.older_msi = cls.root / f"palmconv-{OLDER_VERSION}-test.msi"
        build_test_installer(VERSION, files, cls.test_msi)
        build_test_installer(OLDER_VERSION, files, cls.older_msi)
        cls.shell_verb = cls.root / "shell_verb.exe"
        done = run(MINGW_GCC, "-O2", "-municode", "-o", str(cls.shell_verb),
                   str(TOP / "tests/windows/shell_verb.c"), "-lole32", "-lshell32", "-ladvapi32")
        assert done.returncode == 0, done.stderr

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(dir=self.root)
        self.addCleanup(tmp.cleanup)
        self.work = pathlib.Path(tmp.name)
        self.prefix = Prefix(self.work)
        self.addCleanup(self.prefix.close)
        self.install_dir = self.prefix.windows_variable("LOCALAPPDATA") + r"\Programs\palmconv"
        self.start_menu = self.prefix.windows_variable("APPDATA") + \
            r"\Microsoft\Windows\Start Menu\Programs"

    def win(self, path):
        return "Z:" + str(path).replace("/", "\\")

    def seed_debugger_association(self):
        """Makes .pdb open as a debugger's program database does on a developer's machine,
        with a recorder of what it is handed in place of the debugger."""
        self.opened = self.work / "opened.log"
        recorder = self.work / "debugger.sh"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        recorder.chmod(0o755)
        for root in ("HKLM", "HKCU"):
            for key, value in ((r"Software\Classes\.pdb", "palmconvtest.programdatabase"),
                               (r"Software\Classes\palmconvtest.programdatabase\shell\open\command",
                                f'"{self.win(recorder)}" "%1"')):
                done = self.prefix.wine("reg", "add", rf"{root}\{key}", "/ve", "/d", value, "/f")
                self.assertEqual(done.returncode, 0, done.stdout)

    def assert_pdb_default_untouched(self):
        for root in ("HKLM", "HKCU"):
            self.assertEqual(self.prefix.reg_values(rf"{root}\Software\Classes\.pdb"),
                             {"": "palmconvtest.programdatabase"}, root)
            self.assertIsNone(self.prefix.reg_values(
                rf"{root}\Software\Classes\.pdb\shell\palmconv"), root)

    def install(self, msi):
        code, log = self.prefix.msiexec("/i", self.win(msi), "/qn")
        self.assertEqual(code, 0, log[-3000:])

    def test_shipped_installer_installs_and_uninstalls_cleanly(self):
        self.seed_debugger_association()
        before = self.prefix.snapshot()
        self.install(MSI)

        # The files, as in the archive.
        folder = self.prefix.unix_path(self.install_dir)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), FILES)
        with zipfile.ZipFile(ZIP) as archive:
            for name in FILES:
                self.assertEqual((folder / name).read_bytes(), archive.read(name), name)

        # The shortcut starts the program, with no file, in its folder.
        link = self.prefix.unix_path(self.start_menu + r"\palmconv.lnk")
        shortcut = parse_shortcut(link.read_bytes())
        self.assertEqual(shortcut["target"].lower(), (self.install_dir + r"\palmconv.exe").lower())
        self.assertEqual(shortcut["working_dir"].rstrip("\\").lower(), self.install_dir.lower())
        self.assertNotIn("arguments", shortcut)

        # The verb, and .pdb's own default left as it was.
        exe = self.install_dir + r"\palmconv.exe"
        self.assertEqual(self.prefix.reg_values(rf"HKCU\{VERB_KEY}"),
                         {"": "Convert with palmconv", "MultiSelectModel": "Document"})
        command = self.prefix.reg_values(rf"HKCU\{VERB_KEY}\command")[""]
        self.assertEqual(command.lower(), f'"{exe}" "%1"'.lower())
        self.assert_pdb_default_untouched()

        # One entry in "Programs and Features", whose uninstall command works.
        code = msi_properties(MSI)["ProductCode"]
        self.assertEqual(self.prefix.installed_products(), [(code, "palmconv")])
        entry = self.prefix.uninstall_entry(code)
        for name, value in (("DisplayName", "palmconv"), ("DisplayVersion", VERSION),
                            ("Publisher", "palmconv developers"), ("NoModify", "0x1")):
            self.assertEqual(entry.get(name), value, name)
        self.assertEqual(entry["InstallLocation"].rstrip("\\").lower(), self.install_dir.lower())
        uninstall = entry["UninstallString"].split()
        self.assertEqual([word.lower() for word in uninstall], ["msiexec.exe", f"/x{code}".lower()])

        status, log = self.prefix.msiexec(*uninstall[1:], "/qn")
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertFalse(folder.exists())
        self.assertFalse(link.exists())
        self.assert_pdb_default_untouched()
        after = self.prefix.snapshot()
        self.assertEqual(after[0] - before[0], set(), "files left behind")
        self.assertEqual(after[2], before[2], "registry still names palmconv")
        # Only the installer service's own empty containers may be new.
        for key in after[1] - before[1]:
            last = key.rsplit("\\\\", 1)[-1]
            self.assertNotRegex(last, r"(?i)[0-9a-f]{32}|\{[0-9a-f-]{36}\}|palmconv|pdb", key)

    def test_verb_converts_through_the_shell_and_open_stays_the_debuggers(self):
        self.seed_debugger_association()
        self.install(self.test_msi)
        books = self.work / "my books"
        books.mkdir()
        story = books / "Tom's story (1).pdb"
        story.write_bytes(GOLDEN.with_suffix(".pdb").read_bytes())

        # .pdb's "open" still goes to the debugger.
        self.prefix.wine(str(self.shell_verb), "-", self.win(story))
        for _ in range(100):
            if self.opened.exists():
                break
            time.sleep(0.1)
        self.assertEqual(self.opened.read_text().strip(), self.win(story))
        self.assertFalse(story.with_suffix(".hdb").exists())

        # wine's shell looks verbs up only under the file type's class in HKEY_CLASSES_ROOT,
        # which in wine holds the machine's classes alone: it reads neither the user's classes
        # nor SystemFileAssociations. The verb is run as Explorer runs it, through the shell
        # with the key where Explorer finds it given as the class.
        done = self.prefix.wine(str(self.shell_verb), "palmconv", self.win(story),
                                r"Software\Classes\SystemFileAssociations\.pdb")
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "exit code 0"), done.stdout)
        self.assertEqual(story.with_name("Tom's story (1).hdb").read_bytes(),
                         GOLDEN.with_suffix(".hdb").read_bytes())

    def dialogs(self):
        """The visible file-open dialogs of palmconv.exe."""
        found = run("xdotool", "search", "--onlyvisible", "--name", "^Open$")
        return [w for w in found.stdout.split()
                if "palmconv.exe" in self.window_program(w).lower()]

    def open_from_start_menu(self):
        """Opens the Start-menu shortcut, and returns once palmconv's dialog shows."""
        link = self.start_menu + r"\palmconv.lnk"
        opened = subprocess.Popen(["wine", str(self.shell_verb), "-", link],
                                  env=self.prefix.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(opened.wait, 60)
        deadline = time.monotonic() + 60
        while not self.dialogs() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(self.dialogs(), "no file-open dialog of palmconv.exe")

    def close_dialog(self):
        # The console window that wine opens for palmconv can show after the dialog on a loaded
        # machine; it then covers the dialog and stays wine's active window, which takes every
        # key, whichever window X gives the focus. A click on the dialog's caption raises and
        # activates it first.
        time.sleep(0.3)
        for _ in range(5):
            windows = self.dialogs()
            if not windows:
                break
            window = windows[0]
            run("xdotool", "windowraise", window)
            geometry = run("xdotool", "getwindowgeometry", window).stdout
            width = int(re.search(r"Geometry: (\d+)x", geometry).group(1))
            run("xdotool", "mousemove", "--window", window, str(width // 2), "8", "click", "1")
            run("xdotool", "windowfocus", "--sync", window)
            run("xdotool", "key", "Escape")
            deadline = time.monotonic() + 10
            while self.dialogs() and time.monotonic() < deadline:
                time.sleep(0.2)
        self.assertEqual(self.dialogs(), [])

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a virtual display")
    def test_start_menu_shortcut_opens_the_file_dialog(self):
        self.install(self.test_msi)
        self.open_from_start_menu()
        self.close_dialog()

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a virtual display")
    def test_removal_while_palmconv_runs_leaves_only_its_program(self):
        """As doc/windows.md says: the installer cannot close a running palmconv, whose program
        file and folder stay; the shortcut, the verb and the "Apps" entry go."""
        self.install(self.test_msi)
        self.open_from_start_menu()
        status, log = self.prefix.msiexec("/x", msi_properties(self.test_msi)["ProductCode"],
                                          "/qn")
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertIsNone(self.prefix.reg_values(rf"HKCU\{VERB_KEY}"))
        self.assertFalse(self.prefix.unix_path(self.start_menu + r"\palmconv.lnk").exists())
        folder = self.prefix.unix_path(self.install_dir)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["palmconv.exe"])
        # Once closed, the program file can be deleted by hand.
        self.close_dialog()
        self.prefix.wine("cmd", "/c", "rmdir", "/s", "/q", self.install_dir)
        self.assertFalse(folder.exists())

    def refused_with_a_window(self, msi):
        """Installs msi with the installer's own windows; returns its exit status once the
        "Install Failed" box it shows is closed."""
        process = subprocess.Popen(["wine", "msiexec", "/i", self.win(msi)],
                                   env=self.prefix.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            boxes = []
            while not boxes and time.monotonic() < deadline and process.poll() is None:
                boxes = run("xdotool", "search", "--onlyvisible", "--name",
                            "^Install Failed$").stdout.split()
                time.sleep(0.2)
            self.assertTrue(boxes, "no message box")
            if os.environ.get("SCREENSHOT"):
                time.sleep(1)
                subprocess.run("xwd -root -silent | convert xwd:- png:" + shlex.quote(os.environ["SCREENSHOT"]),
                               shell=True, check=True)
            time.sleep(0.3)
            run("xdotool", "windowfocus", "--sync", boxes[0])
            run("xdotool", "key", "Return")
            return process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()

    def window_program(self, window):
        pid = run("xdotool", "getwindowpid", window).stdout.strip()
        try:
            return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except (OSError, ValueError):
            return ""

    def test_newer_version_replaces_older_and_older_is_refused(self):
        older_code = msi_properties(self.older_msi)["ProductCode"]
        code = msi_properties(self.test_msi)["ProductCode"]
        self.install(self.older_msi)
        self.assertEqual(self.prefix.installed_products(), [(older_code, "palmconv")])

        self.install(self.test_msi)
        self.assertEqual(self.prefix.installed_products(), [(code, "palmconv")])
        self.assertEqual(self.prefix.uninstall_entry(code)["DisplayVersion"], VERSION)
        self.assertIsNone(self.prefix.uninstall_entry(older_code))
        # The same version again is a repair of the installed one.
        self.install(self.test_msi)
        self.assertEqual(self.prefix.installed_products(), [(code, "palmconv")])

        # Silently, the refusal is only the exit status (the message is in the launch
        # condition, checked with the tables); with the installer's own window, it is shown.
        refused, log = self.prefix.msiexec("/i", self.win(self.older_msi), "/qn")
        self.assertEqual(refused, INSTALL_REFUSED, log[-3000:])
        if os.environ.get("DISPLAY"):
            self.assertEqual(self.refused_with_a_window(self.older_msi), INSTALL_REFUSED)
        self.assertEqual(self.prefix.installed_products(), [(code, "palmconv")])
        folder = self.prefix.unix_path(self.install_dir)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), FILES)

        done, log = self.prefix.msiexec("/x", code, "/qn")
        self.assertEqual(done, 0, log[-3000:])
        self.assertEqual(self.prefix.installed_products(), [])
        self.assertFalse(folder.exists())


if __name__ == "__main__":
    unittest.main()
