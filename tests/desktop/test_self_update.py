#!/usr/bin/env python3
"""The tray program left in the tray updates itself: started and never shown, it asks a release
host on loopback for the manifest within seconds and installs the signed release once; when the
window is opened afterwards, its page shows "Update available: vX" without a second download.

A copy of the programs is run from a folder of the test's own, since the update replaces them."""
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RELEASE_SERVER = os.path.join(h.SOURCE_DIR, "tests", "updates", "release_server.py")
NEW_TRAY = b"#!/bin/sh\nexit 43\n"
NEW_LAUNCHER = b"#!/bin/sh\nexit 42\n"


def tar_gz(files):
    """A gzip-compressed tar holding `files` ({name: bytes}) as executables at its top level."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class MinisignKey:
    """A key pair made by Debian's minisign tool (no password), and signatures made with it."""

    def __init__(self, folder):
        self.folder = folder
        subprocess.run(["minisign", "-G", "-W", "-p", self.path("key.pub"), "-s", self.path("key.sec")],
                       check=True, capture_output=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def pubkey_base64(self):
        with open(self.path("key.pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, data):
        with open(self.path("signed"), "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", self.path("key.sec"), "-m", self.path("signed"),
                        "-x", self.path("signed.minisig"), "-t", "release"], check=True, capture_output=True)
        with open(self.path("signed.minisig"), "rb") as f:
            return base64.b64encode(f.read()).decode()


class ReleaseHost:
    """tests/updates/release_server.py over a folder, with the paths it was asked for."""

    def __init__(self, desk):
        self.root = os.path.join(desk.dir, "releases")
        os.makedirs(self.root)
        state = os.path.join(desk.dir, "release-host")
        os.makedirs(state)
        self.port_file, self.log = os.path.join(state, "port"), os.path.join(state, "requests")
        desk.procs.start("release-host", [sys.executable, RELEASE_SERVER, self.root, self.port_file, self.log])
        self.port = h.wait_until("the release host", self._port)

    def _port(self):
        try:
            with open(self.port_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def put(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def requests_for(self, path):
        try:
            with open(self.log) as f:
                return sum(1 for line in f if line.split("\t")[0] == path)
        except FileNotFoundError:
            return 0


class TraySelfUpdate(unittest.TestCase):
    def setUp(self):
        self.desk = h.Desk("self-update")
        self.addCleanup(self.desk.close)
        self.desk.start_tray()
        self.db = h.DbStandin(self.desk)
        self.host = ReleaseHost(self.desk)
        key = MinisignKey(self.desk.dir)
        package = tar_gz({"farwick-tray": NEW_TRAY, "farwick": NEW_LAUNCHER})
        self.host.put("farwick-0.2.0.tar.gz", package)
        entry = {"url": self.host.url("/farwick-0.2.0.tar.gz"), "signature": key.sign(package)}
        manifest = {"version": "0.2.0", "platforms": {"linux-x86_64-tar": entry, "linux-aarch64-tar": entry}}
        self.host.put("latest.json", json.dumps(manifest).encode())

        # The launcher hands over to the tray program beside it: both are copied.
        self.bin = os.path.join(self.desk.dir, "bin")
        os.makedirs(self.bin)
        for name in ("farwick", "farwick-tray"):
            shutil.copy2(os.path.join(os.path.dirname(h.BINARY), name), os.path.join(self.bin, name))
        self.profile = h.Profile(self.desk, self.db.url)
        self.inspector = f"127.0.0.1:{h.free_port()}"
        self.env = self.profile.env(self.desk, FARWICK_UPDATE_ENDPOINT=self.host.url("/latest.json"),
                                    FARWICK_UPDATE_PUBKEY=key.pubkey_base64(),
                                    WEBKIT_INSPECTOR_SERVER=self.inspector)

    def installed(self, name):
        with open(os.path.join(self.bin, name), "rb") as f:
            return f.read()

    def test_checks_and_installs_while_hidden_and_the_page_shows_the_same_answer(self):
        started = time.monotonic()
        # --automation only lets a WebDriver session attach later; nothing is shown until then.
        program = self.desk.procs.start("farwick", [os.path.join(self.bin, "farwick"), "--automation"], env=self.env)
        h.wait_until("the manifest asked for", lambda: self.host.requests_for("/latest.json") == 1, deadline=10)
        self.assertLess(time.monotonic() - started, 10, "no update check within 10 s of start")

        h.wait_until("the release installed",
                     lambda: "[updater] Update installed, restart to apply" in self.desk.procs.log_of("farwick"))
        self.assertEqual(self.installed("farwick-tray"), NEW_TRAY)
        self.assertEqual(self.installed("farwick"), NEW_LAUNCHER)
        self.assertIsNone(program.poll(), "the running program goes on")
        self.assertFalse(h.window_shown(self.desk), "the check needed no window")

        # The window opens when a WebDriver session attaches; its page checks again.
        d = h.Driver(self.desk, self.desk.env(), target=self.inspector)
        self.addCleanup(d.quit)
        d.wait_loaded()
        h.wait_until("the window shown", lambda: h.window_shown(self.desk))
        d.wait_for_log("Update available: v0.2.0", "success")
        self.assertEqual(self.host.requests_for("/farwick-0.2.0.tar.gz"), 1, "the package was downloaded again")
        self.assertEqual(self.host.requests_for("/latest.json"), 2)
        log = self.desk.procs.log_of("farwick")
        self.assertEqual(log.count("[updater] Update installed, restart to apply"), 1, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
