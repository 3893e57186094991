#!/usr/bin/env python3
"""The tray icon in an XEmbed tray (trayer under Xvfb) and the window it controls: the program
starts hidden without WebKit's processes, the page comes with the first showing, clicks on the
icon, the menu, closing the window (hides it, keeps the page), and Quit (ends the process with
status 0)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class TrayDesk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = h.Desk("tray")
        try:
            cls.desk.start_tray()
            cls.db = h.DbStandin(cls.desk)
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    # -- helpers --

    def tray_icon(self):
        """Centre of the program's icon docked in the tray (trayer sits at the top right)."""
        def docked():
            panel = self.desk.find_windows(name_re=r"^panel$")
            if not panel:
                return None
            px, py, pw, ph = panel[0][2]
            for _, _, (x, y, w, hh) in self.desk.find_windows(name_re=r"^Farwick$"):
                if px <= x < px + pw and py <= y < py + ph and w <= 64:
                    return (x + w // 2, y + hh // 2)
            return None
        return h.wait_until("the icon docked in the tray", docked)

    def click_icon(self, button):
        x, y = self.tray_icon()
        self.desk.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)])

    def menu_windows(self):
        """Mapped popup windows of the program (the tray menu), not the icon or the control window."""
        return [w for w in self.desk.find_windows(name_re=r"^Farwick$")
                if w[2][2] > 64 and w[2][3] > 40 and not (w[2][2] == 576 and w[2][3] == 480)]

    def open_menu(self):
        self.click_icon(3)
        return h.wait_until("the tray menu", self.menu_windows)

    def choose(self, entry):
        """Opens the menu and picks an entry with the keyboard: Settings is the first one that
        can be chosen (the status line is disabled, the separator skipped), Quit the second."""
        self.open_menu()
        keys = {"Settings": ["Down", "Return"], "Quit": ["Down", "Down", "Return"]}[entry]
        self.desk.run(["xdotool", "key", *keys])

    def wait_shown(self, shown):
        h.wait_until("the window to be " + ("shown" if shown else "hidden"),
                     lambda: h.window_shown(self.desk) == shown)

    def close_window(self):
        h.X11.request_close(self.desk.display, h.program_window(self.desk))
        self.wait_shown(False)

    @staticmethod
    def web_processes(pid):
        """WebKit's helper processes (web, network) among the descendants of `pid`."""
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        text = f.read()
                except OSError:
                    continue
                parents[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
        found, frontier = [], [pid]
        while frontier:
            kids = [p for p, parent in parents.items() if parent in frontier]
            found += kids
            frontier = kids
        return [p for p in found if "WebKit" in h._cmdline_of(p)]

    # -- cases --

    def test_icon_clicks_menu_close_and_quit(self):
        profile = h.Profile(self.desk, self.db.url, name="home-clicks")
        program = self.desk.procs.start("farwick-clicks", [h.BINARY], env=profile.env(self.desk))
        self.addCleanup(self.desk.procs.stop, program)
        self.tray_icon()

        with self.subTest("starts hidden, with start-up's settings in place"):
            h.wait_until("the CLI path filled in at start",
                         lambda: profile.read_config()["claude_path"] == profile.claude)
            self.assertFalse(h.window_shown(self.desk))
            self.assertEqual(self.web_processes(program.pid), [], "no web view before the window is shown")

        with self.subTest("middle click does nothing, secondary click opens the menu"):
            self.click_icon(2)
            self.open_menu()  # handled after the middle click
            self.assertFalse(h.window_shown(self.desk))
            self.desk.run(["xdotool", "key", "Escape"])
            h.wait_until("the menu to close", lambda: not self.menu_windows())
            self.assertFalse(h.window_shown(self.desk))

        with self.subTest("left click shows the window"):
            self.click_icon(1)
            self.wait_shown(True)
            self.assertEqual(self.menu_windows(), [], "a left click opens no menu")
            h.wait_until("the page's web process", lambda: [p for p in self.web_processes(program.pid)
                                                            if "WebKitWebProcess" in h._cmdline_of(p)])

        with self.subTest("closing hides the window and the program stays"):
            self.close_window()
            self.assertIsNone(program.poll())

        with self.subTest("Settings shows the window"):
            self.choose("Settings")
            self.wait_shown(True)
            self.close_window()

        with self.subTest("Quit ends the program with status 0"):
            self.choose("Quit")
            h.wait_until("the program to end", lambda: program.poll() is not None)
            self.assertEqual(program.returncode, 0)
            h.wait_until("the icon to leave the tray", lambda: not self.desk.find_windows(name_re=r"^Farwick$"))

    def test_page_keeps_its_state_while_hidden(self):
        profile = h.Profile(self.desk, self.db.url, name="home-state")
        d = h.Driver(self.desk, profile.env(self.desk))
        self.addCleanup(d.quit)
        d.wait_loaded()
        self.wait_shown(True)  # automation shows the window
        d.type_into("#email", "kept@example.com")
        d.click_button("Start")
        d.wait_for_log("Daemon started", "success")
        d.js("window.__sameDocument = 'yes'")
        log_before = d.log_lines()

        self.close_window()
        h.wait_until("the page to know it is hidden", lambda: d.js("return document.visibilityState") == "hidden")

        self.choose("Settings")
        self.wait_shown(True)
        h.wait_until("the page to know it is shown", lambda: d.js("return document.visibilityState") == "visible")
        self.assertEqual(d.js("return window.__sameDocument"), "yes", "the same page, not a reload")
        self.assertEqual(d.value("#email"), "kept@example.com")
        self.assertEqual(d.log_lines()[:len(log_before)], log_before)
        self.assertEqual(d.js("return ['startBtn', 'stopBtn'].map(i => document.getElementById(i).disabled)"),
                         [True, False])

        self.close_window()
        self.click_icon(1)
        self.wait_shown(True)
        self.assertEqual(d.js("return window.__sameDocument"), "yes")


if __name__ == "__main__":
    unittest.main(verbosity=2)
