#!/usr/bin/env python3
"""The control page's tool-approval choice and project list in the real program (WebKitWebDriver
under Xvfb): what they write to relay.json and what they keep there, the heartbeat publishing a
changed choice, and "Add folder…" answered in the desktop's own folder chooser (the GTK dialog,
driven with xdotool)."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

CHOOSER_TITLE = r"^Add a project folder$"


class ApprovalsAndProjects(h.DeskCase):
    desk_name = "approvals-projects"

    # -- helpers --

    def start(self, profile, args=(), **env):
        d = h.Driver(self.desk, profile.env(self.desk, auth=self.auth, **env), args=args)
        self.addCleanup(self.desk.procs.stop, d.proc)
        self.addCleanup(d.quit)
        d.wait_loaded()
        for section in ("approvalsSection", "projectsSection"):
            h.wait_until(f"{section} loaded",
                         lambda: d.js("return document.getElementById(arguments[0]).dataset.loaded", section) == "true")
        return d

    def relay_file(self, profile):
        return os.path.join(profile.config_dir, "relay.json")

    def read_relay(self, profile):
        with open(self.relay_file(profile)) as f:
            return json.load(f)

    def write_relay(self, profile, content):
        with open(self.relay_file(profile), "w") as f:
            json.dump(content, f)

    def mode_shown(self, d):
        return d.js("return [...document.querySelectorAll('input[name=permissions]')]"
                    ".filter(r => r.checked).map(r => r.value)")

    def projects_shown(self, d):
        return d.js("return [...document.querySelectorAll('#projectList li')].map(li => [li.dataset.id,"
                    " li.querySelector('.project-name').textContent, li.querySelector('.project-path').textContent])")

    def message(self, d, element_id):
        return d.text("#" + element_id)

    def farwick_projects(self, profile, *args):
        """`farwick projects …` in a terminal beside the running program."""
        r = subprocess.run([h.BINARY, "projects", *args], env=profile.env(self.desk), capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def chooser(self):
        return self.desk.find_windows(name_re=CHOOSER_TITLE, min_size=(200, 200))

    def answer_chooser(self, path):
        """Answers the open GTK folder chooser as a person would: the location typed, then Enter;
        with no path, Escape."""
        wid = h.wait_until("the folder chooser", self.chooser)[0][0]
        self.desk.run(["xdotool", "windowfocus", "--sync", wid])
        if path is None:
            self.desk.run(["xdotool", "key", "--clearmodifiers", "Escape"])
        else:
            self.desk.run(["xdotool", "key", "--clearmodifiers", "ctrl+l"])
            self.desk.run(["xdotool", "type", "--delay", "15", path])
            self.desk.run(["xdotool", "key", "--clearmodifiers", "Return"])
        h.wait_until("the folder chooser to close", lambda: not self.chooser())

    def add_folder(self, d, path):
        before = len(d.log_lines())
        d.click("#addFolderBtn")
        self.answer_chooser(path)
        h.wait_until("Add folder… to be ready again", lambda: not d.js("return document.getElementById('addFolderBtn').disabled"))
        return before

    # -- cases --

    def test_choosing_ask_writes_permissions_and_keeps_the_rest(self):
        profile = h.Profile(self.desk, self.db.url, name="home-mode")
        repo = os.path.join(profile.home, "repo")
        os.makedirs(repo)
        others = {"forcePolling": True, "approvalTimeout": 90,
                  "projects": [{"id": "k3", "name": "repo", "path": repo}], "fromANewerVersion": [1, 2]}
        self.write_relay(profile, {"context": False, **others})
        d = self.start(profile)
        self.assertEqual(self.mode_shown(d), ["skip"])
        self.assertFalse(d.js("return document.getElementById('keepContext').checked"))

        for mode, line in (("ask", "Tool uses wait for your approval from the next prompt on"),
                           ("skip", "Tool uses run without asking from the next prompt on"),
                           ("accept-edits", "At most file edits run without asking from the next prompt on"),
                           ("ask", "Tool uses wait for your approval from the next prompt on")):
            with self.subTest(mode=mode):
                before = len(d.log_lines())
                d.click({"ask": "#permissionsAsk", "accept-edits": "#permissionsAcceptEdits"}.get(mode, "#permissionsSkip"))
                h.wait_until(line, lambda: line in d.log_messages()[before:])
                written = self.read_relay(profile)
                self.assertEqual(written.get("permissions", "skip"), mode)
                if mode == "ask":
                    self.assertEqual(written["permissions"], "ask")
                self.assertFalse(written["context"])
                for key, value in others.items():
                    self.assertEqual(written[key], value, key)
                self.assertEqual(os.stat(self.relay_file(profile)).st_mode & 0o777, 0o600)
                self.assertEqual(self.message(d, "permissionsMsg"), "")

        with self.subTest("a choice that cannot be saved shows the command's text and goes back"):
            os.remove(self.relay_file(profile))
            os.makedirs(os.path.join(self.relay_file(profile), "inside"))  # a folder where the file goes
            before = len(d.log_lines())
            d.click("#permissionsSkip")
            expected = f"Could not save {self.relay_file(profile)}: Is a directory"
            h.wait_until("the error", lambda: self.message(d, "permissionsMsg") == expected)
            self.assertEqual(self.mode_shown(d), ["ask"])
            self.assertEqual(d.js("return getComputedStyle(document.getElementById('permissionsMsg')).color"),
                             self.rgb(d.js("return getComputedStyle(document.documentElement)"
                                           ".getPropertyValue('--red').trim()")))
            self.assertEqual(d.log_messages()[before:], [])

    def test_the_heartbeat_publishes_a_changed_choice(self):
        email = "mode@example.com"
        account = self.auth.sign_up(email, "correct-horse-42")
        uid = account["localId"]
        profile = h.Profile(self.desk, self.db.url, name="home-heartbeat")
        profile.write_session(email, uid, account["refreshToken"])
        d = self.start(profile, args=["--autostart"], FARWICK_HEARTBEAT_INTERVAL_MS="1000")

        def published():
            status, body = h.http("GET", f"{self.db.url}/_standin/data")
            tree = json.loads(body) if status == 200 else None
            computers = ((tree or {}).get("sessions") or {}).get(uid, {}).get("_computers")
            if not isinstance(computers, dict) or len(computers) != 1:
                return None
            return next(iter(computers.values())).get("permissions")

        h.wait_until("the computer published as skip", lambda: published() == "skip")
        d.click("#permissionsAsk")
        h.wait_until("the computer published as ask", lambda: published() == "ask")
        d.click("#permissionsSkip")
        h.wait_until("the computer published as skip again", lambda: published() == "skip")

    def test_the_list_shows_added_projects_and_remove_removes_one(self):
        profile = h.Profile(self.desk, self.db.url, name="home-list")
        folders = {name: os.path.join(profile.home, "src", name) for name in ("alpha", "beta", "gamma")}
        for path in folders.values():
            os.makedirs(path)
        self.write_relay(profile, {"permissions": "ask", "forcePolling": True})
        self.farwick_projects(profile, "add", folders["alpha"])
        self.farwick_projects(profile, "add", folders["beta"], "--name", "Beta <b>bold</b>")
        d = self.start(profile)
        self.assertEqual(self.mode_shown(d), ["ask"], "the saved choice is shown at load")
        ids = {p["name"]: p["id"] for p in self.read_relay(profile)["projects"]}
        self.assertEqual(self.projects_shown(d), [[ids["alpha"], "alpha", folders["alpha"]],
                                                  [ids["Beta <b>bold</b>"], "Beta <b>bold</b>", folders["beta"]]])
        self.assertEqual(d.js("return document.querySelectorAll('#projectList b').length"), 0, "names are text")
        self.assertTrue(d.js("return document.getElementById('projectsEmpty').hidden"))

        with self.subTest("one added in a terminal meanwhile appears"):
            self.farwick_projects(profile, "add", folders["gamma"])
            h.wait_until("gamma in the list", lambda: [p[1] for p in self.projects_shown(d)] ==
                         ["alpha", "Beta <b>bold</b>", "gamma"])
            ids = {p["name"]: p["id"] for p in self.read_relay(profile)["projects"]}

        with self.subTest("Remove removes that one only"):
            before = len(d.log_lines())
            d.click(f"#projectList li[data-id='{ids['Beta <b>bold</b>']}'] button")
            h.wait_until("the list without Beta", lambda: [p[1] for p in self.projects_shown(d)] == ["alpha", "gamma"])
            self.assertEqual([p["name"] for p in self.read_relay(profile)["projects"]], ["alpha", "gamma"])
            self.assertEqual(d.log_messages()[before:], ["Project removed: Beta <b>bold</b>"])
            written = self.read_relay(profile)
            self.assertEqual((written["permissions"], written["forcePolling"]), ("ask", True))

        with self.subTest("removing one that is already gone shows the command's text"):
            # The page's button is held first: the list refreshes by itself and would drop it.
            d.js("window.staleRemove = document.querySelector(`#projectList li[data-id='${arguments[0]}'] button`)",
                 ids["gamma"])
            self.farwick_projects(profile, "remove", "gamma")
            d.js("window.staleRemove.click()")
            h.wait_until("the error", lambda: self.message(d, "projectsMsg").startswith("There is no project 'gamma'."))
            h.wait_until("the list without gamma", lambda: [p[1] for p in self.projects_shown(d)] == ["alpha"])

        with self.subTest("an empty list says where prompts run"):
            d.click(f"#projectList li[data-id='{ids['alpha']}'] button")
            h.wait_until("the empty list", lambda: self.projects_shown(d) == [])
            self.assertFalse(d.js("return document.getElementById('projectsEmpty').hidden"))
            self.assertEqual(self.message(d, "projectsMsg"), "", "a success clears the last error")

    def test_add_folder_through_the_desktops_folder_chooser(self):
        profile = h.Profile(self.desk, self.db.url, name="home-chooser")
        repo = os.path.join(profile.home, "code", "repo-a")
        same_name = os.path.join(profile.home, "forks", "repo-a")
        for path in (repo, same_name):
            os.makedirs(path)
        self.write_relay(profile, {"context": False})
        d = self.start(profile)
        self.assertEqual(self.projects_shown(d), [])

        with self.subTest("a folder chosen is added and listed"):
            before = self.add_folder(d, repo)
            h.wait_until("repo-a in the list", lambda: [p[1:] for p in self.projects_shown(d)] == [["repo-a", repo]])
            h.wait_until("the log line", lambda: f"Project added: repo-a ({repo})" in d.log_messages()[before:])
            written = self.read_relay(profile)
            self.assertEqual([(p["name"], p["path"]) for p in written["projects"]], [("repo-a", repo)])
            self.assertFalse(written["context"], "relay.json's other fields are kept")

        with self.subTest("cancelled: nothing is added and nothing is said"):
            before = self.add_folder(d, None)
            self.assertEqual(len(self.projects_shown(d)), 1)
            self.assertEqual(self.message(d, "projectsMsg"), "")
            self.assertEqual(d.log_messages()[before:], [])

        cases = [
            # (what, folder chosen, the command's text)
            ("a folder that is a project already", repo, f"{repo} is project 'repo-a' already."),
            ("another folder of the same name", same_name,
             "There is a project named 'repo-a' already; choose another name with --name."),
        ]
        for what, path, expected in cases:
            with self.subTest(what):
                self.add_folder(d, path)
                h.wait_until("the error", lambda: self.message(d, "projectsMsg") == expected)
                self.assertEqual(len(self.projects_shown(d)), 1)
                self.assertEqual(len(self.read_relay(profile)["projects"]), 1)

    @staticmethod
    def rgb(hex_colour):
        v = hex_colour.lstrip("#")
        return "rgb({}, {}, {})".format(int(v[0:2], 16), int(v[2:4], 16), int(v[4:6], 16))


if __name__ == "__main__":
    unittest.main(verbosity=2)
