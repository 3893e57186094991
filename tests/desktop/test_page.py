#!/usr/bin/env python3
"""The control page inside the real program (WebKitWebDriver under Xvfb): what it shows at
start, the command bridge, the locked-down web view, settings (Detect, Save, "Saved!") and the
daemon switch. Sign-in flows need the identity emulator and live in test_account.py."""
import json
import os
import re
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class ControlPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = h.Desk("page")
        try:
            cls.db = h.DbStandin(cls.desk)
            # A saved CLI path that is gone: the load sequence detects and saves the one it finds.
            cls.profile = h.Profile(cls.desk, cls.db.url, claude_path="/gone/claude")
            cls.driver = h.Driver(cls.desk, cls.profile.env(cls.desk))
            cls.driver.wait_loaded()
            cls.wait_saved_display_over()
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.desk.close()

    @classmethod
    def wait_saved_display_over(cls):
        h.wait_until("the working directory field to show its path again",
                     lambda: cls.driver.value("#workingDir") != "Saved!")

    def test_what_the_page_shows_at_start(self):
        d = self.driver
        self.assertEqual(d.js("return document.title"), "Farwick")
        self.assertEqual(d.js("return location.href"), "farwick://app/index.html")
        for element_id in ("statusDot", "statusText", "startBtn", "stopBtn", "authSection", "email", "password",
                           "authMsg", "userSection", "userEmail", "settingsSection", "claudePath", "workingDir",
                           "logContainer"):
            with self.subTest(element=element_id):
                self.assertTrue(d.js("return document.getElementById(arguments[0]) !== null", element_id))
        h.wait_until("the load sequence's status check",
                     lambda: d.js("return document.getElementById('statusDot').className") == "dot disconnected")
        checks = [
            # (what, script, expected)
            ("heading", "return document.querySelector('h1').textContent", "Farwick"),
            ("status text", "return document.getElementById('statusText').textContent", "Disconnected"),
            ("status dot", "return document.getElementById('statusDot').className", "dot disconnected"),
            ("Start enabled", "return document.getElementById('startBtn').disabled", False),
            ("Stop disabled", "return document.getElementById('stopBtn').disabled", True),
            ("sign-in form shown", "return getComputedStyle(document.getElementById('authSection')).display",
             "block"),
            ("signed-in panel hidden", "return getComputedStyle(document.getElementById('userSection')).display",
             "none"),
            ("email field", "const e = document.getElementById('email'); return [e.type, e.placeholder]",
             ["email", "Email"]),
            ("password field", "const e = document.getElementById('password'); return [e.type, e.placeholder]",
             ["password", "Password"]),
            ("claude path placeholder", "return document.getElementById('claudePath').placeholder",
             "/Users/you/.local/bin/claude"),
            ("working dir placeholder", "return document.getElementById('workingDir').placeholder",
             "/Users/you/projects"),
            ("auth message empty", "return document.getElementById('authMsg').textContent", ""),
            ("header buttons", "return [...document.querySelectorAll('.header button')].map(b => b.textContent)",
             ["Start", "Stop", "Quit"]),
            ("project form hidden once set up",
             "return getComputedStyle(document.getElementById('setupSection')).display", "none"),
            ("panel buttons", "return [...document.querySelectorAll('.top-row button')].map(b => b.textContent)",
             ["Check and save", "Cancel", "Done", "Sign In", "Register", "Sign Out", "Detect", "Save",
              "Connect a phone", "Firebase project", "Encryption"]),
            ("section titles", "return [...document.querySelectorAll('.section-title')].map(t => t.textContent)",
             ["Firebase project", "Connect a phone", "Account", "Account", "Settings", "Tool use", "Projects",
              "End-to-end encryption", "Log"]),
            ("labels", "return [...document.querySelectorAll('label')].map(l => l.textContent.trim())",
             ["Web API key", "Database URL", "Web app address", "Email", "Password", "Claude Code Path",
              "Working Directory", "Keep each conversation's context", "Skip: run without asking",
              "Ask: wait for Allow", "Accept edits at most", "Pairing code from a device that has the key"]),
        ]
        for what, script, expected in checks:
            with self.subTest(what=what):
                self.assertEqual(d.js(script), expected)

    def test_log_starts_with_ready_and_the_load_sequence(self):
        lines = self.driver.log_lines()
        self.assertEqual(lines[0], ("Ready.", "", False), "the first entry has no time")
        messages = [m for m, _, _ in lines]
        found = f"Claude found: {self.profile.claude}"
        self.assertIn(found, messages)
        self.assertIn(("Settings saved", "", True), lines)
        self.assertLess(messages.index(found), messages.index("Settings saved"))
        for message, kind, stamped in lines[1:]:
            self.assertTrue(stamped, f"{message!r} has a time")
        self.assertEqual(lines[messages.index(found)][1], "success")
        self.assertNotIn("Daemon already running (autostart)", messages, "not started with --autostart")

    def test_bridge_answers_and_rejections(self):
        cases = [
            # (command, args or None for "left out", expected outcome)
            ("get_status", None, ("ok", "disconnected")),
            ("get_status", {}, ("ok", "disconnected")),
            ("nope", {}, ("error", "command nope not found")),
            ("GET_STATUS", {}, ("error", "command GET_STATUS not found")),
            ("login", {}, ("error", "invalid args `email` for command `login`: command login missing required key email")),
            ("login", {"email": "a@example.com"},
             ("error", "invalid args `password` for command `login`: command login missing required key password")),
            ("save_config", {"workingDir": 5, "claudePath": ""},
             ("error", "invalid args `workingDir` for command `save_config`: expected a string, got number")),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.driver.invoke(cmd, args), expected)
        config = self.driver.invoke("get_config")
        self.assertEqual(config[0], "ok")
        self.assertEqual(config[1]["firebase_db_url"], self.db.url)

    def test_bridge_keeps_concurrent_calls_apart(self):
        outcomes = self.driver.js_async(
            "const done = arguments[arguments.length - 1];"
            "const calls = [];"
            "for (let i = 0; i < 20; i++) calls.push(i % 2 ? window.__FARWICK__.invoke('get_status')"
            "  : window.__FARWICK__.invoke('no_such_' + i).catch(e => 'rejected: ' + e));"
            "Promise.all(calls).then(done);")
        expected = ["disconnected" if i % 2 else f"rejected: command no_such_{i} not found" for i in range(20)]
        self.assertEqual(outcomes, expected)

    def test_web_view_stays_on_the_page(self):
        hits = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<title>elsewhere</title>")

            def log_message(self, *a):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/away"
            d = self.driver
            opened = d.js("return window.open(arguments[0]) === null", url)
            self.assertTrue(opened, "window.open gives no window")
            d.js("const a = document.createElement('a'); a.href = arguments[0]; a.id = 'awayLink';"
                 "a.textContent = 'away'; document.body.appendChild(a);", url)
            d.click("#awayLink")
            d.js("location.href = arguments[0]", url)
            # Each attempt is decided before anything is fetched; a marker set now must survive.
            d.js("window.__stillHere = true")
            d.js("document.getElementById('awayLink').remove()")
            h.wait_until("the page to settle", lambda: d.js("return document.readyState") == "complete")
            self.assertEqual(d.js("return location.href"), "farwick://app/index.html")
            self.assertTrue(d.js("return window.__stillHere === true"))
            self.assertEqual(hits, [], "nothing reached the outside server")
            self.assertEqual(len([w for w in self.desk.find_windows(name_re=r"elsewhere")]), 0)
        finally:
            server.shutdown()
            server.server_close()

    def test_window_geometry_and_title(self):
        window = h.program_window(self.desk)
        self.assertIsNotNone(window)
        info = self.desk.run(["xwininfo", "-id", hex(window)]).stdout
        self.assertIn('"Farwick"', info)
        self.assertRegex(info, r"Width: 576\b")
        self.assertRegex(info, r"Height: 480\b")
        self.assertRegex(info, r"Override Redirect State: no")
        props = self.desk.run(["xprop", "-id", hex(window)]).stdout
        self.assertRegex(props, r'WM_CLASS\(STRING\) = "farwick", "Farwick"')
        self.assertRegex(props, r'WM_WINDOW_ROLE\(STRING\) = "main"')
        self.assertNotRegex(props, r"_NET_WM_STATE_ABOVE")
        hints = re.search(r"WM_NORMAL_HINTS\(WM_SIZE_HINTS\):(.*?)(?:\n\S|\Z)", props, re.S).group(1)
        self.assertNotIn("program specified maximum size", hints, "the window can be resized and maximised")
        self.assertNotIn("user specified location", hints)
        self.assertNotIn("window gravity: Center", hints, "placed by the system, not centred")
        self.assertEqual(self.driver.js("return [window.innerWidth, window.innerHeight]"), [576, 480])

    # -- settings --

    def test_detect_fills_the_path_and_saves(self):
        d = self.driver
        self.wait_saved_display_over()
        d.type_into("#claudePath", "/somewhere/else")
        before = len(d.log_lines())
        d.click_button("Detect")
        h.wait_until("Detect's save", lambda: d.log_messages()[before:] == [
            f"Claude found: {self.profile.claude}", "Settings saved"])
        self.assertEqual(d.log_lines()[before][1], "success")
        self.assertEqual(d.value("#claudePath"), self.profile.claude)
        config = self.profile.read_config()
        self.assertEqual(config["claude_path"], self.profile.claude)
        self.assertEqual(config["working_dir"], self.profile.working_dir)
        self.wait_saved_display_over()
        self.assertEqual(d.value("#workingDir"), self.profile.working_dir)

    def test_save_shows_saved_then_the_path(self):
        d = self.driver
        self.wait_saved_display_over()
        target = os.path.join(self.profile.home, "work-a")
        d.type_into("#workingDir", target)
        before = len(d.log_lines())
        clicked = time.monotonic()
        d.click_button("Save")
        h.wait_until("Saved!", lambda: d.value("#workingDir") == "Saved!")
        self.assertIn("saved", d.js("return document.getElementById('workingDir').className"))
        green = d.js("return getComputedStyle(document.documentElement).getPropertyValue('--green').trim()")
        self.assertEqual(self.css_colour("#workingDir"), self.rgb(green))
        self.assertEqual(d.log_lines()[before:], [("Settings saved", "", True)])
        self.assertEqual(self.profile.read_config()["working_dir"], target)
        h.wait_until("the path to come back", lambda: d.value("#workingDir") == target)
        self.assertGreaterEqual(time.monotonic() - clicked, 3.0, "Saved! shows for three seconds")
        dim = d.js("return getComputedStyle(document.documentElement).getPropertyValue('--text-dim').trim()")
        self.assertEqual(self.css_colour("#workingDir"), self.rgb(dim))

    def test_save_or_detect_during_saved_sends_the_path(self):
        d = self.driver
        for button in ("Save", "Detect"):
            with self.subTest(pressed_during_saved=button):
                self.wait_saved_display_over()
                target = os.path.join(self.profile.home, "work-" + button.lower())
                d.type_into("#workingDir", target)
                d.click_button("Save")
                h.wait_until("Saved!", lambda: d.value("#workingDir") == "Saved!")
                count = d.log_messages().count("Settings saved")
                # Taken before the press: the page's three seconds start when the press lands.
                second = time.monotonic()
                # Checked and pressed in one go, so the display cannot end in between.
                pressed = d.js(
                    "const f = document.getElementById('workingDir');"
                    "if (f.value !== 'Saved!') return false;"
                    "[...document.querySelectorAll('button')].find(b => b.textContent === arguments[0]).click();"
                    "return true;", button)
                if not pressed:
                    self.skipTest("the machine stalled for three seconds; the case did not happen")
                h.wait_until("the second save", lambda: d.log_messages().count("Settings saved") == count + 1)
                self.assertEqual(self.profile.read_config()["working_dir"], target)
                h.wait_until("the path to come back", lambda: d.value("#workingDir") == target, deadline=60)
                if button == "Save":
                    self.assertGreaterEqual(time.monotonic() - second, 3.0, "a second Save restarts the display")

    def test_focusing_the_field_during_saved_edits_the_path(self):
        d = self.driver
        self.wait_saved_display_over()
        target = os.path.join(self.profile.home, "work-focus")
        d.type_into("#workingDir", target)
        d.click_button("Save")
        h.wait_until("Saved!", lambda: d.value("#workingDir") == "Saved!")
        d.js("document.getElementById('workingDir').focus()")
        self.assertEqual(d.value("#workingDir"), target)

    # -- daemon switch --

    def test_start_and_stop(self):
        d = self.driver
        before = len(d.log_lines())
        d.click_button("Start")
        h.wait_until("Daemon started", lambda: ("Daemon started", "success", True) in d.log_lines()[before:])
        self.assertEqual(self.buttons(), [True, False])
        self.assertEqual(d.invoke("get_status"), ("ok", "disconnected"), "switched on, but nobody signed in")
        d.click_button("Stop")
        h.wait_until("Daemon stopped", lambda: ("Daemon stopped", "", True) in d.log_lines()[before:])
        self.assertEqual(self.buttons(), [False, True])
        self.assertEqual(d.text("#statusText"), "Disconnected")
        self.assertEqual([m for m, _, _ in d.log_lines()[before:]], ["Daemon started", "Daemon stopped"])

    # -- helpers --

    def buttons(self):
        """[Start disabled, Stop disabled]"""
        return self.driver.js("return ['startBtn', 'stopBtn'].map(id => document.getElementById(id).disabled)")

    def css_colour(self, css):
        return self.driver.js("return getComputedStyle(document.querySelector(arguments[0])).color", css)

    @staticmethod
    def rgb(hex_colour):
        v = hex_colour.lstrip("#")
        if len(v) == 3:
            v = "".join(c * 2 for c in v)
        return "rgb({}, {}, {})".format(int(v[0:2], 16), int(v[2:4], 16), int(v[4:6], 16))


class DetectWithoutClaude(unittest.TestCase):
    """No CLI where detection looks: the error text itself is logged, and nothing is saved."""

    def test_detect_logs_the_error_text(self):
        if h.claude_found_elsewhere():
            self.skipTest("a claude CLI is installed in a system folder")
        desk = h.Desk("page-noclaude")
        try:
            db = h.DbStandin(desk)
            profile = h.Profile(desk, db.url, claude_path="/kept/as/is", with_claude=False)
            d = h.Driver(desk, profile.env(desk))
            message = "Claude Code not found. Please install it first."
            d.wait_for_log(message, "error")
            self.assertEqual(d.value("#claudePath"), "/kept/as/is", "the saved path is shown")
            before = len(d.log_lines())
            d.click_button("Detect")
            h.wait_until("the second error", lambda: d.log_lines()[before:] == [(message, "error", True)])
            self.assertNotIn("Settings saved", d.log_messages())
            self.assertEqual(profile.read_config()["claude_path"], "/kept/as/is")
            d.quit()
        finally:
            desk.close()


class Ending(unittest.TestCase):
    def test_quit_button_ends_the_program_with_status_0(self):
        desk = h.Desk("page-quit")
        self.addCleanup(desk.close)
        db = h.DbStandin(desk)
        profile = h.Profile(desk, db.url)
        # WebKitWebDriver starts the program; a wrapper in between reports how it ended.
        status_file = os.path.join(desk.dir, "exit-status")
        wrapper = os.path.join(desk.dir, "farwick-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{h.BINARY}" "$@"\necho $? > "{status_file}.part"\n'
                    f'mv "{status_file}.part" "{status_file}"\n')
        os.chmod(wrapper, 0o755)
        d = h.Driver(desk, profile.env(desk), binary=wrapper)
        d.wait_loaded()
        try:
            d.click_button("Quit")
        except h.WebDriverError:
            pass  # the program may end before the click is answered
        h.wait_until("the program to end", lambda: os.path.exists(status_file))
        with open(status_file) as f:
            self.assertEqual(f.read().strip(), "0")

    def test_without_a_display_it_runs_headless(self):
        desk = h.Desk("page-nodisplay")
        self.addCleanup(desk.close)
        db = h.DbStandin(desk)
        profile = h.Profile(desk, db.url)
        env = profile.env(desk)
        del env["DISPLAY"]
        program = desk.procs.start("farwick", [h.BINARY], env=env)
        h.wait_until("the headless fallback", lambda: "cannot open the display; running headless"
                     in desk.procs.log_of("farwick"))
        self.assertIsNone(program.poll())
        self.assertIsNone(h.program_window(desk))


if __name__ == "__main__":
    unittest.main(verbosity=2)
