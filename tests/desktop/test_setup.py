#!/usr/bin/env python3
"""The Firebase project from the control page of the real program: with empty service settings the
set-up form comes first (instead of sign-in), a pasted web configuration fills it, a refusal says
why and saves nothing, a good set is saved owner-only and sign-in follows; then "Connect a phone"
shows the web app's link and its QR code."""
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


def shown(d, css):
    return d.js("const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;", css)


class Setup(h.DeskCase):
    desk_name = "setup"

    def test_empty_settings_show_the_setup_form_first(self):
        profile = h.Profile(self.desk, self.db.url, name="home-setup")
        empty = {"working_dir": profile.working_dir, "claude_path": "", "firebase_api_key": "", "firebase_db_url": ""}
        profile.write_config(empty)
        d = h.Driver(self.desk, profile.env(self.desk, auth=self.auth))
        self.addCleanup(self.desk.procs.stop, d.proc)
        self.addCleanup(d.quit)
        d.wait_loaded()
        before = profile.read_config()  # with the CLI path that start-up found

        self.assertTrue(shown(d, "#setupSection"))
        self.assertFalse(shown(d, "#authSection"), "sign-in is not offered before the project is set up")
        self.assertFalse(shown(d, "#setupCancel"))
        self.assertIn("The Web API key is missing", d.text("#setupMsg"))
        self.assertNotIn("Session restored", " ".join(d.log_messages()))

        # Pasted as the console shows it: the fields fill in, the web app's address from the project.
        snippet = ("// Your web app's Firebase configuration\nconst firebaseConfig = {\n"
                   f'  apiKey: "{h.API_KEY}",\n  authDomain: "{h.PROJECT}.firebaseapp.com",\n'
                   f'  databaseURL: "{self.db.url}",\n  projectId: "{h.PROJECT}",\n  appId: "1:2:web:3"\n}};\n')
        d.js("const t = document.querySelector('#setupSnippet'); t.value = arguments[0];"
             " t.dispatchEvent(new Event('input'));", snippet)
        h.wait_until("the fields filled from the snippet", lambda: d.value("#setupDbUrl") == self.db.url)
        d.screenshot(os.path.join(h.ARTIFACTS, "setup-form.png"))
        self.assertEqual(d.value("#setupApiKey"), h.API_KEY)
        self.assertEqual(d.value("#setupWebappUrl"), f"https://{h.PROJECT}.web.app/")

        with self.subTest("a database address where nothing answers: said, nothing saved"):
            nowhere = f"http://127.0.0.1:{h.free_port()}"
            d.type_into("#setupDbUrl", nowhere)
            d.click_button("Check and save")
            h.wait_until("the refusal", lambda: "The database cannot be reached" in d.text("#setupMsg"))
            self.assertEqual(d.js("return document.querySelector('#setupMsg').className"), "error")
            self.assertTrue(shown(d, "#setupSection"))
            self.assertEqual(profile.read_config(), before)

        with self.subTest("a good set: saved owner-only, then sign-in"):
            d.type_into("#setupDbUrl", self.db.url)
            d.click_button("Check and save")
            d.wait_for_log("Firebase project saved", "success")
            h.wait_until("the sign-in form", lambda: shown(d, "#authSection"))
            self.assertFalse(shown(d, "#setupSection"))
            config = profile.read_config()
            self.assertEqual((config["firebase_api_key"], config["firebase_db_url"], config["webapp_url"]),
                             (h.API_KEY, self.db.url, f"https://{h.PROJECT}.web.app/"))
            self.assertEqual(config["working_dir"], profile.working_dir)
            mode = os.stat(os.path.join(profile.config_dir, "config.json")).st_mode
            self.assertEqual(stat.S_IMODE(mode), 0o600)
            # The settings are in force at once: an account is made with them.
            d.type_into("#email", "setup-page@example.com")
            d.type_into("#password", "setup-pw")
            d.click_button("Register")
            h.wait_until("the account", lambda: d.text("#authMsg") == "Registered!")

        with self.subTest("Connect a phone: the link with the project's settings, and its QR code"):
            d.click_button("Connect a phone")
            h.wait_until("the phone's panel", lambda: shown(d, "#phoneSection"))
            link = d.text("#phoneLink")
            self.assertTrue(link.startswith(f"https://{h.PROJECT}.web.app/#/connect?apiKey={h.API_KEY}&databaseURL="),
                            link)
            h.wait_until("the QR code drawn", lambda: d.js("return document.querySelector('#phoneQr').naturalWidth") > 0)
            d.screenshot(os.path.join(h.ARTIFACTS, "connect-a-phone.png"))
            d.click_button("Done")
            self.assertFalse(shown(d, "#phoneSection"))
            self.assertTrue(shown(d, "#userSection"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
