#!/usr/bin/env python3
"""The control page's end-to-end encryption panel in the real program, against the Authentication
emulator and the database stand-in: turning encryption on, pairing farwick-remote from the shown
code (QR code, code, countdown), cancelling an offer, and joining with a code `farwick pair` shows
on another computer."""
import json
import os
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PASSWORD = "panel-horse-42"
WEBAPP = "https://farwick-test.web.app/"
CODE_RE = re.compile(r"^(?:[0-9A-Z]{4}-){6}[0-9A-Z]{2}$")
REMOTE = os.path.join(os.path.dirname(h.BINARY), "farwick-remote")


class EncryptionPanel(h.DeskCase):
    desk_name = "encryption"

    def profile(self, name, email, account):
        p = h.Profile(self.desk, self.db.url, name=name)
        config = p.read_config()
        config["webapp_url"] = WEBAPP
        p.write_config(config)
        p.write_session(email, account["localId"], account["refreshToken"])
        return p

    def offers(self, uid):
        tree = json.loads(h.http("GET", self.db.url + "/_standin/data")[1]) or {}
        return ((tree.get("sessions") or {}).get(uid) or {}).get("_pairing") or {}

    def shown(self, d, element_id):
        return d.js("const e = document.getElementById(arguments[0]); return !e.hidden && e.offsetParent !== null;",
                    element_id)

    def test_turn_on_pair_cancel_and_join(self):
        email = "panel@example.com"
        account = self.auth.sign_up(email, PASSWORD)
        uid = account["localId"]
        here = self.profile("home", email, account)
        d = h.Driver(self.desk, here.env(self.desk, auth=self.auth, FARWICK_PAIRING_POLL_MS="200"))
        self.addCleanup(d.quit)
        d.wait_loaded()

        with self.subTest("opened from Encryption, in place of the account and settings"):
            self.assertFalse(self.shown(d, "encryptionSection"))
            d.click_button("Encryption")
            self.assertTrue(self.shown(d, "encryptionSection"))
            self.assertFalse(self.shown(d, "settingsSection"))

        with self.subTest("off, with Turn on"):
            h.wait_until("the panel's state", lambda: d.text("#e2eState") == "Off on this computer")
            self.assertFalse(self.shown(d, "e2eAccount"))
            self.assertTrue(self.shown(d, "e2eTurnOn"))
            self.assertFalse(self.shown(d, "e2ePair"))

        with self.subTest("Turn on"):
            d.click_button("Turn on")
            h.wait_until("the key's fingerprint", lambda: d.text("#e2eState").startswith("On — key "))
            fingerprint = d.text("#e2eState")[len("On — key "):]
            self.assertRegex(fingerprint, r"^[0-9A-Z]{4}-[0-9A-Z]{4}$")
            key_file = os.path.join(here.config_dir, "e2e-key.json")
            self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
            self.assertFalse(self.shown(d, "e2eTurnOn"))
            self.assertTrue(self.shown(d, "e2ePair"))

        phone_home = os.path.join(self.desk.dir, "phone")
        remote_env = {**self.desk.env(), "HOME": phone_home, "FARWICK_REMOTE_ENV": "",
                      "XDG_CONFIG_HOME": os.path.join(phone_home, ".config"),
                      "FIREBASE_AUTH_EMULATOR_HOST": self.auth.host, "FARWICK_REMOTE_API_KEY": h.API_KEY,
                      "FARWICK_REMOTE_DB_URL": self.db.url, "FARWICK_REMOTE_EMAIL": email,
                      "FARWICK_REMOTE_PASSWORD": PASSWORD}

        with self.subTest("Pair a device: QR code, code and countdown; farwick-remote pairs"):
            d.click_button("Pair a device")
            h.wait_until("the pairing code", lambda: CODE_RE.match(d.text("#e2eCode")))
            code = d.text("#e2eCode")
            self.assertTrue(d.js("return document.getElementById('e2eQr').src").startswith("data:image/svg+xml"))
            self.assertTrue(d.text("#e2eLink").startswith(WEBAPP + "#pair=" + code + "&apiKey="))
            self.assertRegex(d.text("#e2eCountdown"), r"^Expires in (10:00|[5-9]:[0-5][0-9])$")
            self.assertEqual(len(self.offers(uid)), 1)
            d.screenshot(os.path.join(h.ARTIFACTS, "pair-a-device.png"))
            r = subprocess.run([REMOTE, "pair", "-"], input=code, env=remote_env, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, f"Paired (key {fingerprint})\n")
            h.wait_until("Paired a device.", lambda: d.text("#e2eMsg") == "Paired a device.")
            self.assertFalse(self.shown(d, "e2ePairing"))
            self.assertEqual(self.offers(uid), {})
            self.assertNotIn(code, " ".join(d.log_messages()))

        with self.subTest("Cancel withdraws the offer"):
            d.click_button("Pair a device")
            h.wait_until("a new code", lambda: CODE_RE.match(d.text("#e2eCode")))
            self.assertEqual(len(self.offers(uid)), 1)
            d.click_button("Cancel")
            h.wait_until("the offer removed", lambda: self.offers(uid) == {})
            self.assertEqual(d.text("#e2eMsg"), "Pairing cancelled.")

        with self.subTest("Join with a code shown by `farwick pair` on another computer"):
            # This computer forgets its key; the phone's folder becomes a computer that offers it.
            r = subprocess.run([h.BINARY, "encryption", "off", "--yes"], env=here.env(self.desk, auth=self.auth,
                               DISPLAY=None), capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(phone_home, ".config", "farwick", "config.json"), "w") as f:
                json.dump({"working_dir": phone_home, "claude_path": "", "firebase_api_key": h.API_KEY,
                           "firebase_db_url": self.db.url}, f)
            session = os.path.join(phone_home, ".config", "farwick", "session.json")
            with open(session, "w") as f:
                json.dump({"email": email, "uid": uid, "refresh_token": account["refreshToken"]}, f)
            os.chmod(session, 0o600)
            offer_env = {**remote_env, "FARWICK_PAIRING_POLL_MS": "200"}
            offer_env.pop("DISPLAY", None)
            offering = subprocess.Popen([h.BINARY, "pair"], env=offer_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
            self.addCleanup(offering.kill)
            code = None
            for line in offering.stdout:
                if line.startswith("Pairing code: "):
                    code = line[len("Pairing code: "):].strip()
                    break
            self.assertTrue(code and CODE_RE.match(code), code)
            h.wait_until("Join with a code", lambda: self.shown(d, "e2eJoinBtn"), deadline=max(h.DEADLINE, 60))
            d.click_button("Join with a code")
            d.type_into("#e2eJoinCode", code.lower().replace("-", " "))
            d.click_button("Join")
            h.wait_until("Paired (key …)", lambda: d.text("#e2eMsg") == f"Paired (key {fingerprint})")
            out, err = offering.communicate(timeout=120)
            self.assertEqual(offering.returncode, 0, err)
            self.assertIn("Paired a device.", out)
            h.wait_until("the state on again", lambda: d.text("#e2eState") == f"On — key {fingerprint}")
            self.assertEqual(self.offers(uid), {})
            self.assertNotIn(code, " ".join(d.log_messages()))

        with self.subTest("Done brings the account and settings back"):
            d.click_button("Done")
            self.assertFalse(self.shown(d, "encryptionSection"))
            self.assertTrue(self.shown(d, "settingsSection"))


if __name__ == "__main__":
    unittest.main()
