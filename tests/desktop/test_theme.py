#!/usr/bin/env python3
"""The control page's look in the real program under both system appearances (GTK_THEME
Adwaita:dark and Adwaita): palette, surfaces, type and layout as computed by WebKit, and the
pointer/focus states. Screenshots of both go to test-artifacts/ for people to look at."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PALETTES = {
    "dark": {"bg": "#2d2d2d", "surface": "#333333", "text": "#f0f0f0", "text-dim": "#999999",
             "green": "#3ecf8e", "yellow": "#f5c542", "red": "#ef5350", "shadow-dark": "#252525",
             "shadow-light": "#3a3a3a"},
    "light": {"bg": "#e0e0e0", "surface": "#e8e8e8", "text": "#1a1a1a", "text-dim": "#666666",
              "green": "#2ea86e", "yellow": "#d4a830", "red": "#d43f3f", "shadow-dark": "#c8c8c8",
              "shadow-light": "#f5f5f5"},
}
THEMES = {"dark": "Adwaita:dark", "light": "Adwaita"}


def rgb(hex_colour):
    v = hex_colour.lstrip("#")
    return "rgb({}, {}, {})".format(int(v[0:2], 16), int(v[2:4], 16), int(v[4:6], 16))


def raised(p, size):
    return f"{rgb(p['shadow-dark'])} {size}px {size}px {2 * size}px 0px, " \
           f"{rgb(p['shadow-light'])} -{size}px -{size}px {2 * size}px 0px"


def sunken(p):
    return f"{rgb(p['shadow-dark'])} 2px 2px 4px 0px inset, {rgb(p['shadow-light'])} -2px -2px 4px 0px inset"


STYLE_SCRIPT = """
const [css, props, state] = arguments;
const el = document.querySelector(css);
if (state === 'focus') el.focus();
const s = getComputedStyle(el);
const out = {};
for (const p of props) out[p] = s.getPropertyValue(p);
if (state === 'focus') el.blur();
return out;
"""


class Appearance(unittest.TestCase):
    def check_theme(self, name):
        p = PALETTES[name]
        desk = h.Desk("theme-" + name)
        self.addCleanup(desk.close)
        db = h.DbStandin(desk)
        profile = h.Profile(desk, db.url)
        d = h.Driver(desk, profile.env(desk, GTK_THEME=THEMES[name]))
        self.addCleanup(d.quit)
        d.wait_loaded()
        h.wait_until("the working directory path", lambda: d.value("#workingDir") == profile.working_dir)

        self.assertEqual(d.js("return matchMedia('(prefers-color-scheme: dark)').matches"), name == "dark")
        for var, value in p.items():
            with self.subTest(theme=name, variable=var):
                got = d.js("return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim()",
                           "--" + var).lower()
                self.assertEqual(rgb(got) if len(got) == 7 else rgb("#" + "".join(c * 2 for c in got[1:])),
                                 rgb(value))

        font = "-apple-system, BlinkMacSystemFont, \"SF Pro Display\", system-ui, sans-serif"
        mono = "\"SF Mono\", Menlo, monospace"
        checks = [
            # (selector, state, {property: expected})
            ("body", None, {"background-color": rgb(p["bg"]), "color": rgb(p["text"]), "font-size": "13px",
                            "font-family": font, "display": "flex", "flex-direction": "column",
                            "padding-top": "16px", "padding-right": "16px", "padding-bottom": "8px",
                            "padding-left": "16px", "-webkit-font-smoothing": "antialiased"}),
            ("h1", None, {"font-size": "16px", "font-weight": "600"}),
            (".header", None, {"margin-bottom": "20px", "display": "flex"}),
            (".header-controls", None, {"column-gap": "8px", "display": "flex"}),
            (".status-badge", None, {"background-color": rgb(p["bg"]), "box-shadow": sunken(p),
                                     "border-top-left-radius": "20px", "font-size": "11px", "font-weight": "500",
                                     "padding-top": "5px", "padding-left": "14px"}),
            ("#statusDot", None, {"width": "6px", "height": "6px", "border-top-left-radius": "50%",
                                  "background-color": rgb(p["red"]), "box-shadow": "none"}),
            (".top-row", None, {"display": "grid", "column-gap": "16px", "margin-bottom": "16px"}),
            ("#settingsSection", None, {"background-color": rgb(p["surface"]), "box-shadow": raised(p, 4),
                                        "border-top-left-radius": "12px", "padding-top": "14px"}),
            (".log-panel", None, {"background-color": rgb(p["surface"]), "box-shadow": raised(p, 4)}),
            (".section-title", None, {"font-size": "11px", "font-weight": "600", "color": rgb(p["text-dim"]),
                                      "text-transform": "uppercase", "letter-spacing": "0.8px"}),
            ("label", None, {"font-size": "11px", "font-weight": "500", "color": rgb(p["text-dim"])}),
            ("#claudePath", None, {"background-color": rgb(p["bg"]), "box-shadow": sunken(p),
                                   "border-top-left-radius": "8px", "color": rgb(p["text-dim"]),
                                   "font-family": mono, "font-size": "10px", "padding-top": "5px",
                                   "padding-right": "10px", "padding-bottom": "7px", "padding-left": "10px"}),
            ("#claudePath", "focus", {"box-shadow": sunken(p) + ", rgba(212, 118, 78, 0.3) 0px 0px 0px 2px",
                                      "outline-style": "none", "background-color": rgb(p["bg"])}),
            ("#logContainer", None, {"background-color": rgb(p["bg"]), "box-shadow": sunken(p),
                                     "font-family": mono, "font-size": "10px", "line-height": "15px",
                                     "color": rgb(p["text-dim"]), "overflow-y": "auto"}),
            ("#startBtn", None, {"background-color": rgb(p["surface"]), "box-shadow": raised(p, 3),
                                 "border-top-left-radius": "8px", "font-size": "11px", "padding-top": "4px",
                                 "padding-left": "10px", "color": rgb(p["text-dim"]), "cursor": "pointer"}),
            ("#stopBtn", None, {"opacity": "0.6", "cursor": "default", "font-size": "11px"}),
            (".btn-quit", None, {"font-size": "11px", "padding-top": "3px", "padding-left": "10px"}),
            ("#settingsSection button", None, {"font-size": "10px", "font-weight": "500",
                                               "padding-top": "3px", "padding-left": "10px"}),
        ]
        # No window manager hands out focus here; give the window the keyboard as one would.
        desk.run(["xdotool", "windowfocus", hex(h.program_window(desk))])
        h.wait_until("the page to have the focus", lambda: d.js("return document.hasFocus()"))
        for css, state, expected in checks:
            with self.subTest(theme=name, element=css, state=state):
                self.assertEqual(d.js(STYLE_SCRIPT, css, list(expected), state), expected)

        with self.subTest(theme=name, what="layout"):
            columns = d.js("return getComputedStyle(document.querySelector('.top-row')).gridTemplateColumns")
            self.assertTrue(columns.startswith("190px "), columns)
            # The log panel takes the rest of the window, down to the body's 8px bottom padding.
            self.assertEqual(d.js("return Math.round(document.querySelector('.log-panel')"
                                  ".getBoundingClientRect().bottom)"), 480 - 8)

        pointer_cases = [
            # (selector, {property: expected under the pointer})
            (".top-row > :not(#setupSection):not(#phoneSection) button", {"background-color": rgb(p["bg"]), "box-shadow": sunken(p),
                                 "color": rgb(p["text"])}),
            ("#startBtn", {"color": rgb(p["green"]), "box-shadow": sunken(p)}),
            (".btn-quit", {"color": rgb(p["red"]), "box-shadow": sunken(p)}),
            ("#stopBtn", {"box-shadow": raised(p, 3), "background-color": rgb(p["surface"])}),
        ]
        for css, expected in pointer_cases:
            with self.subTest(theme=name, hover=css):
                d.hover(css)
                h.wait_until(f"{css} under the pointer",
                             lambda: d.js("return document.querySelector(arguments[0]).matches(':hover')", css))
                self.assertEqual(d.js(STYLE_SCRIPT, css, list(expected), None), expected)
        d.hover("h1")

        colour_cases = [
            # (script that sets the state, selector, {property: expected})
            ("document.getElementById('statusDot').className = 'dot connected'", "#statusDot",
             {"background-color": rgb(p["green"]), "box-shadow": "rgba(62, 207, 142, 0.5) 0px 0px 8px 0px"}),
            ("document.getElementById('statusDot').className = 'dot authenticated'", "#statusDot",
             {"background-color": rgb(p["yellow"]), "box-shadow": "rgba(245, 197, 66, 0.4) 0px 0px 8px 0px"}),
            ("document.getElementById('statusDot').className = 'dot disconnected'", "#statusDot",
             {"background-color": rgb(p["red"]), "box-shadow": "none"}),
            ("log('a success', 'success')", "#logContainer > div:last-child", {"color": rgb(p["green"])}),
            ("log('an error', 'error')", "#logContainer > div:last-child", {"color": rgb(p["red"])}),
            ("log('plain')", "#logContainer > div:last-child", {"color": rgb(p["text-dim"])}),
        ]
        for setup, css, expected in colour_cases:
            with self.subTest(theme=name, state=setup):
                # Set and read in one go: the badge's own refresh cannot come in between.
                got = d.js(setup + ";" + STYLE_SCRIPT, css, list(expected), None)
                self.assertEqual(got, expected)

        d.js("updateStatus()")
        h.wait_until("the badge's own word back", lambda: d.js(
            "return document.getElementById('statusDot').className") == "dot disconnected")
        path = os.path.join(h.ARTIFACTS, f"control-window-{name}.png")
        png = d.screenshot(path)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height, rows = h.read_png(path)
        self.assertEqual((width, height), (576, 480))
        # Near the top left corner: the page background.
        self.assertEqual("rgb({}, {}, {})".format(*rows[2][8:11]), rgb(p["bg"]))

    def test_dark(self):
        self.check_theme("dark")

    def test_light(self):
        self.check_theme("light")


if __name__ == "__main__":
    unittest.main(verbosity=2)
