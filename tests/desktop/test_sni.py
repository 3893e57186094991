#!/usr/bin/env python3
"""The tray icon as a StatusNotifierItem: with a watcher of our own on a private session bus
(tests/desktop/sni_watcher.cpp) the program registers an item, exports its menu over dbusmenu,
answers Activate / ContextMenu, and keeps its XEmbed icon out of an XEmbed tray; when the watcher
goes away it falls back to the XEmbed icon."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

SNI = "org.kde.StatusNotifierItem"


class StatusNotifierItem(unittest.TestCase):
    def setUp(self):
        self.desk = h.Desk("sni")
        self.addCleanup(self.desk.close)
        self.watcher = h.SniWatcher(self.desk)
        self.desk.start_tray()  # an XEmbed tray as well: the icon must show in one place only
        db = h.DbStandin(self.desk)
        self.profile = h.Profile(self.desk, db.url)
        self.program = self.desk.procs.start("farwick", [h.BINARY], env=self.profile.env(self.desk))
        h.wait_until("the item to register", self.watcher.registered)
        self.service, self.sender = self.watcher.registered()[0]

    def prop(self, name):
        return h.dbus_property(self.desk, self.service, "/StatusNotifierItem", SNI, name)

    def call(self, method, *args):
        return h.gdbus_call(self.desk, self.service, "/StatusNotifierItem", f"{SNI}.{method}", *args)

    def menu_event(self, item_id, event="clicked"):
        return h.gdbus_call(self.desk, self.service, "/MenuBar", "com.canonical.dbusmenu.Event",
                            str(item_id), event, "<''>", "0")

    def docked_icons(self):
        panel = self.desk.find_windows(name_re=r"^panel$")[0][2]
        return [w for w in self.desk.find_windows(name_re=r"^Farwick$")
                if panel[0] <= w[2][0] < panel[0] + panel[2] and w[2][1] < panel[1] + panel[3] and w[2][2] <= 64]

    def popup_menus(self):
        return [w for w in self.desk.find_windows(name_re=r"^Farwick$")
                if w[2][2] > 64 and w[2][3] > 40 and (w[2][2], w[2][3]) != (576, 480)]

    def settle(self):
        """A round trip: every call made before it has been handled when it returns."""
        h.menu_layout(self.desk, self.service)

    def test_registration_and_properties(self):
        self.assertEqual(self.service, self.sender, "registered under the program's own bus name")
        cases = [
            ("Category", "(<'ApplicationStatus'>,)"),
            ("Id", "(<'farwick'>,)"),
            ("Title", "(<'Farwick'>,)"),
            ("Status", "(<'Active'>,)"),
            ("ItemIsMenu", "(<false>,)"),
            ("Menu", "(<objectpath '/MenuBar'>,)"),
        ]
        for name, expected in cases:
            with self.subTest(property=name):
                self.assertEqual(self.prop(name), expected)
        self.assertRegex(self.prop("ToolTip"), r"'Farwick'")

    def test_icon_pixmap_is_the_tray_glyph_as_argb(self):
        out = self.prop("IconPixmap")
        m = re.match(r"\(<\[\((\d+), (\d+), \[(.*)\]\)\]>,\)$", out, re.S)
        self.assertIsNotNone(m, out[:200])
        width, height = int(m.group(1)), int(m.group(2))
        data = bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", m.group(3)))
        self.assertEqual((width, height), (32, 32))
        pw, ph, rows = h.read_png(os.path.join(h.SOURCE_DIR, "icons", "tray.png"))
        expected = bytearray()
        for row in rows:
            for x in range(pw):
                r, g, b, a = row[4 * x:4 * x + 4]
                expected += bytes((a, r, g, b))
        self.assertEqual(data, bytes(expected), "ARGB32 in network byte order, pixel for pixel")
        alphas = data[0::4]
        self.assertTrue(any(a == 0 for a in alphas) and any(a == 255 for a in alphas), "a glyph on transparent")
        self.assertEqual({c for i, c in enumerate(data) if i % 4}, {0}, "a black glyph")

    def test_menu_activate_context_menu_and_quit(self):
        with self.subTest("menu export"):
            self.assertEqual(h.menu_layout(self.desk, self.service), [
                (1, "Status: Disconnected", False), (2, "-", None), (3, "Settings", True), (4, "Quit", True)])

        with self.subTest("hosted: no XEmbed icon in the XEmbed tray"):
            self.settle()
            self.assertEqual(self.docked_icons(), [])
            self.assertFalse(h.window_shown(self.desk))

        with self.subTest("middle click and scroll do nothing"):
            self.call("SecondaryActivate", "10", "10")
            self.call("Scroll", "1", "vertical")
            self.settle()
            self.assertFalse(h.window_shown(self.desk))
            self.assertEqual(self.popup_menus(), [])

        with self.subTest("Activate shows the window"):
            self.call("Activate", "10", "10")
            h.wait_until("the window", lambda: h.window_shown(self.desk))
            h.X11.request_close(self.desk.display, h.program_window(self.desk))
            h.wait_until("the window to hide", lambda: not h.window_shown(self.desk))

        with self.subTest("ContextMenu pops the menu up where asked"):
            self.call("ContextMenu", "300", "200")
            h.wait_until("the menu", self.popup_menus)
            # The menu may be mapped a moment before it is moved into place: wait for the place.
            seen = []

            def placed():
                x, y, _, _ = self.popup_menus()[0][2]
                seen.append((x, y))
                return abs(x - 300) <= 8 and abs(y - 200) <= 8
            try:
                h.wait_until("the menu at 300,200", placed, deadline=10)
            except h.TestFailure:
                self.fail(f"menu at {seen[-1] if seen else 'nowhere'}")
            self.desk.run(["xdotool", "key", "Escape"])
            h.wait_until("the menu to close", lambda: not self.popup_menus())

        with self.subTest("disabled and separator entries do nothing; Settings shows the window"):
            self.menu_event(1)
            self.menu_event(2)
            self.settle()
            self.assertFalse(h.window_shown(self.desk))
            self.menu_event(3)
            h.wait_until("the window", lambda: h.window_shown(self.desk))

        with self.subTest("Quit ends the program with status 0"):
            try:
                self.menu_event(4)
            except h.TestFailure:
                pass  # the program may be gone before the answer leaves
            h.wait_until("the program to end", lambda: self.program.poll() is not None)
            self.assertEqual(self.program.returncode, 0)

    def test_falls_back_to_the_xembed_icon_when_the_watcher_goes(self):
        self.settle()
        self.assertEqual(self.docked_icons(), [])
        self.desk.procs.stop(self.watcher.proc)
        icon = h.wait_until("the XEmbed icon", self.docked_icons)
        x, y, w, hh = icon[0][2]
        self.desk.run(["xdotool", "mousemove", str(x + w // 2), str(y + hh // 2), "click", "1"])
        h.wait_until("the window", lambda: h.window_shown(self.desk))


if __name__ == "__main__":
    unittest.main(verbosity=2)
