#!/usr/bin/env python3
"""The settings files seen from the control page of the real program: a CLI path the user chose
survives restarts of the tray program, and a save or sign-out that cannot reach its file says so in
red instead of claiming success."""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class Settings(h.DeskCase):
    desk_name = "settings"
    services = ("db",)

    def start(self, profile):
        d = h.Driver(self.desk, profile.env(self.desk))
        self.addCleanup(self.desk.procs.stop, d.proc)
        self.addCleanup(d.quit)
        d.wait_loaded()
        return d

    def quit_program(self, d):
        """The Quit button, then the driver's end: the program's next start is a real restart."""
        try:
            d.click_button("Quit")
        except h.WebDriverError:
            pass  # the program may end before the click is answered
        d.quit()
        self.desk.procs.stop(d.proc)

    def red(self, d):
        v = d.js("return getComputedStyle(document.documentElement).getPropertyValue('--red').trim()").lstrip("#")
        return "rgb({}, {}, {})".format(int(v[0:2], 16), int(v[2:4], 16), int(v[4:6], 16))

    def new_lines_after(self, d, before, what, last):
        """Waits until the log holds `last` after entry `before`; returns the entries since then."""
        h.wait_until(what, lambda: last in d.log_messages()[before:])
        return d.log_lines()[before:]

    def test_chosen_cli_path_survives_restarts_until_it_is_gone(self):
        # Detection would find ~/.local/bin/claude; the user chose another one.
        profile = h.Profile(self.desk, self.db.url, name="home-restart")
        custom = os.path.join(profile.home, "tools", "claude-nightly")
        os.makedirs(os.path.dirname(custom))
        shutil.copy(profile.claude, custom)
        d = self.start(profile)
        d.type_into("#claudePath", custom)
        d.click_button("Save")
        d.wait_for_log("Settings saved")
        self.assertEqual(profile.read_config()["claude_path"], custom)
        self.quit_program(d)

        for start in ("first restart", "second restart"):
            with self.subTest(start):
                d = self.start(profile)
                self.assertEqual(d.value("#claudePath"), custom)
                self.assertFalse([m for m in d.log_messages() if m.startswith("Claude found")],
                                 "no detection at load")
                self.assertNotIn("Settings saved", d.log_messages())
                self.assertEqual(profile.read_config()["claude_path"], custom)
                self.quit_program(d)

        with self.subTest("the chosen CLI is gone: detection at load fills the path in"):
            os.remove(custom)
            d = self.start(profile)
            self.assertEqual(d.value("#claudePath"), profile.claude)
            self.assertIn((f"Claude found: {profile.claude}", "success", True), d.log_lines())
            self.assertEqual(profile.read_config()["claude_path"], profile.claude)
            self.quit_program(d)

    def test_context_checkbox_reads_and_writes_relay_json(self):
        profile = h.Profile(self.desk, self.db.url, name="home-context")
        relay_file = os.path.join(profile.config_dir, "relay.json")
        with open(relay_file, "w") as f:
            json.dump({"context": False, "forcePolling": True}, f)
        d = self.start(profile)
        self.assertFalse(d.js("return document.getElementById('keepContext').checked"))

        before = len(d.log_lines())
        d.click("#keepContext")
        self.new_lines_after(d, before, "the setting saved", "Follow-ups keep their conversation's context")
        with open(relay_file) as f:
            self.assertEqual(json.load(f), {"context": True, "forcePolling": True}, "the other switch is kept")
        self.assertEqual(os.stat(relay_file).st_mode & 0o777, 0o600)

        with self.subTest("a setting that cannot be saved says so and the box goes back"):
            os.remove(relay_file)
            os.makedirs(os.path.join(relay_file, "inside"))  # a folder where the file goes
            before = len(d.log_lines())
            d.click("#keepContext")
            lines = self.new_lines_after(d, before, "the save error", f"Save error: Could not save {relay_file}: Is a directory")
            self.assertEqual(lines[-1][1], "error")
            self.assertTrue(d.js("return document.getElementById('keepContext').checked"))

    def test_unwritable_settings_folder_shows_errors_in_red(self):
        profile = h.Profile(self.desk, self.db.url, name="home-unwritable")
        d = self.start(profile)
        h.wait_until("the working directory path", lambda: d.value("#workingDir") == profile.working_dir)
        # A file where the settings folder was: nothing can be written or removed inside it.
        os.rename(profile.config_dir, profile.config_dir + ".moved")
        with open(profile.config_dir, "w") as f:
            f.write("not a folder")
        config_file = os.path.join(profile.config_dir, "config.json")

        with self.subTest("Save"):
            target = os.path.join(profile.home, "elsewhere")
            d.type_into("#workingDir", target)
            before = len(d.log_lines())
            d.click_button("Save")
            message = f"Save error: Could not save {config_file}: Not a directory"
            lines = self.new_lines_after(d, before, "the save error", message)
            self.assertEqual(lines, [(message, "error", True)])
            colour = d.js("return getComputedStyle([...document.querySelectorAll('#logContainer > div')].pop()).color")
            self.assertEqual(colour, self.red(d))
            self.assertEqual(d.value("#workingDir"), target, "no Saved! in the field")
            self.assertNotIn("saved", d.js("return document.getElementById('workingDir').className"))

        # Sign-out runs from the signed-in panel; its handler is called directly, no account needed.
        with self.subTest("Sign out"):
            os.remove(profile.config_dir)
            os.rename(profile.config_dir + ".moved", profile.config_dir)
            session = os.path.join(profile.config_dir, "session.json")
            os.makedirs(os.path.join(session, "inside"))  # cannot be removed as a file
            before = len(d.log_lines())
            d.js("doLogout()")
            lines = self.new_lines_after(d, before, "the sign-out", "Daemon stopped")
            self.assertEqual(lines, [("Signed out", "", True),
                                     (f"Sign-out error: Could not remove {session}: Is a directory", "error", True),
                                     ("Daemon stopped", "", True)])
            self.assertTrue(d.js("return getComputedStyle(document.getElementById('authSection')).display"
                                 " !== 'none'"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
