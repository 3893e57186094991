#!/usr/bin/env python3
"""Signing in, registering and signing out through the control page of the real program, against
the Authentication emulator; the status badge and the tray's status entry following get_status;
and the load sequence of a program started with --autostart and a saved session."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PASSWORD = "correct-horse-42"


class Account(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = h.Desk("account")
        try:
            cls.auth = h.AuthEmulator(cls.desk)
            cls.db = h.DbStandin(cls.desk)
            # A StatusNotifierItem watcher on the bus: the program exports its tray menu there,
            # which is where the status entry can be read.
            cls.watcher = h.SniWatcher(cls.desk)
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def start_program(self, name, args=()):
        profile = h.Profile(self.desk, self.db.url, name=name)
        before = len(self.watcher.registered())
        driver = h.Driver(self.desk, profile.env(self.desk, auth=self.auth, FARWICK_HEARTBEAT_INTERVAL_MS="500"),
                          args=args)
        self.addCleanup(driver.quit)
        h.wait_until("the program's tray item", lambda: len(self.watcher.registered()) > before)
        item = self.watcher.registered()[-1][0]
        return profile, driver, item

    # -- helpers --

    def tray_status(self, item):
        return [label for _, label, _ in h.menu_layout(self.desk, item)][0]

    def wait_status(self, d, item, word):
        """The badge and the tray entry both come to show `word`."""
        capital = word.capitalize()
        h.wait_until(f"the badge to say {capital}", lambda: d.text("#statusText") == capital)
        self.assertEqual(d.js("return document.getElementById('statusDot').className"), "dot " + word)
        h.wait_until(f"the tray to say Status: {capital}", lambda: self.tray_status(item) == "Status: " + capital)

    def sign_in_form(self, d, email, password):
        d.type_into("#email", email)
        d.type_into("#password", password)

    def auth_msg(self, d):
        return d.js("const m = document.getElementById('authMsg'); return [m.textContent, m.className];")

    def shown(self, d, element_id):
        return d.js("return getComputedStyle(document.getElementById(arguments[0])).display !== 'none'", element_id)

    def service_error(self, path, email, password):
        """What the identity service itself answers, to compare the page's message with."""
        status, body = h.http("POST", f"{self.auth.url}/identitytoolkit.googleapis.com/v1/{path}?key={h.API_KEY}",
                              {"email": email, "password": password, "returnSecureToken": True})
        self.assertNotEqual(status, 200, f"{path} was expected to be refused")
        return json.loads(body)["error"]["message"]

    # -- cases --

    def test_register_start_sign_out_refusals_and_sign_in(self):
        profile, d, item = self.start_program("home-flow")
        d.wait_loaded()
        self.wait_status(d, item, "disconnected")
        email = "rita@example.com"

        with self.subTest("register"):
            self.sign_in_form(d, email, PASSWORD)
            before = len(d.log_lines())
            d.click_button("Register")
            h.wait_until("Registered!", lambda: self.auth_msg(d) == ["Registered!", "success"])
            self.assertEqual(d.log_lines()[before:], [(f"Registered as {email}", "success", True)])
            self.assertFalse(self.shown(d, "authSection"))
            self.assertTrue(self.shown(d, "userSection"))
            self.assertEqual(d.text("#userEmail"), email)
            self.assertIn("Signed in as", d.js("return document.getElementById('userSection').textContent"))
            self.wait_status(d, item, "authenticated")

        with self.subTest("start switches the relay on"):
            h.http("DELETE", self.db.url + "/_standin/requests")
            d.click_button("Start")
            d.wait_for_log("Daemon started", "success")
            self.wait_status(d, item, "connected")

        with self.subTest("the shell runs the relay and the heartbeat"):
            def seen(method, path_re, body_re=""):
                log = json.loads(h.http("GET", self.db.url + "/_standin/requests")[1])
                return any(r["method"] == method and re.match(path_re, r["path"]) and re.search(body_re, r["body"])
                           for r in log)
            h.wait_until("the relay's poll", lambda: seen("GET", r"^/sessions/[^/]+\.json$"))
            h.wait_until("a heartbeat saying idle",
                         lambda: seen("PATCH", r"^/sessions/[^/]+\.json$", r'"_heartbeat":\{[^{}]*(\{[^{}]*\}[^{}]*)*"status":"idle"'))

        with self.subTest("sign out"):
            before = len(d.log_lines())
            d.click_button("Sign Out")
            h.wait_until("Daemon stopped", lambda: "Daemon stopped" in d.log_messages()[before:])
            self.assertEqual(d.log_lines()[before:], [("Signed out", "", True), ("Daemon stopped", "", True)])
            self.assertTrue(self.shown(d, "authSection"))
            self.assertFalse(self.shown(d, "userSection"))
            # The form kept what it held while hidden.
            self.assertEqual([d.value("#email"), d.value("#password")], [email, PASSWORD])
            self.assertEqual(self.auth_msg(d), ["Registered!", "success"])
            self.assertEqual(d.js("return ['startBtn', 'stopBtn'].map(i => document.getElementById(i).disabled)"),
                             [False, True])
            self.wait_status(d, item, "disconnected")

        refusals = [
            # (case, email, password)
            ("wrong password", email, "not-the-password"),
            ("unknown account", "nobody@example.com", PASSWORD),
            ("no e-mail address", "", PASSWORD),
        ]
        for case, bad_email, bad_password in refusals:
            with self.subTest("refused sign-in", case=case):
                expected = self.service_error("accounts:signInWithPassword", bad_email, bad_password)
                self.sign_in_form(d, bad_email, bad_password)
                d.js("document.getElementById('authMsg').textContent = ''")
                before = len(d.log_lines())
                d.click_button("Sign In")
                h.wait_until("the refusal", lambda: self.auth_msg(d)[0] != "")
                self.assertEqual(self.auth_msg(d), [expected, "error"])
                self.assertEqual(d.log_lines()[before:], [(f"Auth error: {expected}", "error", True)])
                red = d.js("return getComputedStyle(document.documentElement).getPropertyValue('--red').trim()")
                self.assertEqual(d.js("return getComputedStyle(document.getElementById('authMsg')).color"),
                                 self.rgb(red))
                self.assertTrue(self.shown(d, "authSection"))

        with self.subTest("refused registration logs nothing"):
            expected = self.service_error("accounts:signUp", email, PASSWORD)
            self.sign_in_form(d, email, PASSWORD)
            d.js("document.getElementById('authMsg').textContent = ''")
            before = len(d.log_lines())
            d.click_button("Register")
            h.wait_until("the refusal", lambda: self.auth_msg(d)[0] != "")
            self.assertEqual(self.auth_msg(d), [expected, "error"])
            self.assertEqual(d.log_lines()[before:], [])

        with self.subTest("sign in"):
            self.sign_in_form(d, email, PASSWORD)
            before = len(d.log_lines())
            d.click_button("Sign In")
            h.wait_until("Signed in!", lambda: self.auth_msg(d) == ["Signed in!", "success"])
            self.assertEqual(d.log_lines()[before:], [(f"Authenticated as {email}", "success", True)])
            self.assertEqual(d.text("#userEmail"), email)
            self.wait_status(d, item, "authenticated")

        with self.subTest("the badge follows get_status, the buttons do not"):
            self.assertEqual(d.invoke("start_daemon"), ("ok", None))
            self.wait_status(d, item, "connected")
            self.assertEqual(d.js("return ['startBtn', 'stopBtn'].map(i => document.getElementById(i).disabled)"),
                             [False, True])
            self.assertEqual(d.invoke("stop_daemon"), ("ok", None))
            self.wait_status(d, item, "authenticated")

    def test_load_sequence_after_an_autostart_restore(self):
        email = "auto@example.com"
        account = self.auth.sign_up(email, PASSWORD)
        profile = h.Profile(self.desk, self.db.url, name="home-autostart")
        profile.write_session(email, account["localId"], account["refreshToken"])
        before = len(self.watcher.registered())
        d = h.Driver(self.desk, profile.env(self.desk, auth=self.auth), args=["--autostart"])
        self.addCleanup(d.quit)
        d.wait_for_log("Daemon already running (autostart)", "success")
        lines = d.log_lines()
        messages = [m for m, _, _ in lines]
        restored = f"Session restored: {email}"
        self.assertIn((restored, "success", True), lines)
        self.assertLess(messages.index(restored), messages.index("Daemon already running (autostart)"))
        self.assertEqual(d.js("return ['startBtn', 'stopBtn'].map(i => document.getElementById(i).disabled)"),
                         [True, False])
        self.assertFalse(self.shown(d, "authSection"))
        self.assertEqual(d.text("#userEmail"), email)
        h.wait_until("the program's tray item", lambda: len(self.watcher.registered()) > before)
        self.wait_status(d, self.watcher.registered()[-1][0], "connected")

    @staticmethod
    def rgb(hex_colour):
        v = hex_colour.lstrip("#")
        return "rgb({}, {}, {})".format(int(v[0:2], 16), int(v[2:4], 16), int(v[4:6], 16))


if __name__ == "__main__":
    unittest.main(verbosity=2)
