#!/usr/bin/env python3
"""Quit from the control page while a prompt's CLI runs: the page shows what the run is doing, the
CLI and everything it started end with the program, and the claimed prompt is answered as stopped
and marked done."""
import os
import json
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

STOPPED_ANSWER = "Farwick was stopped while this prompt ran; send it again to run it anew."


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


class QuitDuringRun(unittest.TestCase):
    def test_quit_button_ends_the_running_cli(self):
        desk = h.Desk("quit-run")
        self.addCleanup(desk.close)
        auth = h.AuthEmulator(desk)
        db = h.DbStandin(desk)
        profile = h.Profile(desk, db.url, with_claude=False)
        # A CLI that starts a helper of its own and waits ten minutes.
        pid_file = os.path.join(desk.dir, "cli-pid")
        slow = os.path.join(desk.dir, "slow-claude")
        with open(slow, "w") as f:
            # One step of work on the output stream first, for the page's progress line.
            step = json.dumps({"type": "assistant", "message": {"content": [
                {"type": "tool_use", "name": "Bash", "input": {"command": "npm test"}}]}})
            f.write(f"#!/bin/sh\necho '{step}'\nsleep 600 &\necho $$ > '{pid_file}'\nwait\necho finished\n")
        os.chmod(slow, 0o755)
        config = profile.read_config()
        config["claude_path"] = slow
        profile.write_config(config)
        account = auth.sign_up("quitter@example.com", "quit-pw-42")
        uid, token = account["localId"], account["idToken"]
        profile.write_session("quitter@example.com", uid, account["refreshToken"])

        # WebKitWebDriver starts the program; a wrapper in between reports how it ended.
        status_file = os.path.join(desk.dir, "exit-status")
        wrapper = os.path.join(desk.dir, "farwick-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{h.BINARY}" "$@"\necho $? > "{status_file}.part"\n'
                    f'mv "{status_file}.part" "{status_file}"\n')
        os.chmod(wrapper, 0o755)
        d = h.Driver(desk, profile.env(desk, auth=auth), args=["--autostart"], binary=wrapper)
        self.addCleanup(d.quit)
        d.wait_loaded()

        message = f"{db.url}/sessions/{uid}/c/messages/m1"
        status, body = h.http("PUT", f"{message}.json?auth={token}",
                              {"role": "user", "status": "pending", "text": "take your time", "timestamp": 1})
        self.assertEqual(status, 200, body)
        h.wait_until("the CLI to run", lambda: os.path.exists(pid_file) and open(pid_file).read().strip())
        with open(pid_file) as f:
            pgid = os.getpgid(int(f.read().strip()))
        h.wait_until("the step under the status badge",
                     lambda: d.js("const p = document.getElementById('progressLine');"
                                  "return !p.hidden && p.textContent") == "Running: npm test")

        try:
            d.click_button("Quit")
        except h.WebDriverError:
            pass  # the program may end before the click is answered
        h.wait_until("the program to end", lambda: os.path.exists(status_file))
        with open(status_file) as f:
            self.assertEqual(f.read().strip(), "0")
        h.wait_until("the CLI's process group to end", lambda: group_gone(pgid))

        status, body = h.http("GET", f"{db.url}/sessions/{uid}/c/messages.json?auth={token}")
        self.assertEqual(status, 200, body)
        messages = json.loads(body)
        self.assertEqual(messages["m1"]["status"], "done")
        answers = [m for m in messages.values() if m.get("role") == "assistant"]
        self.assertEqual([(a["status"], a["text"]) for a in answers], [("error", STOPPED_ANSWER)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
