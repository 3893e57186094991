"""What the desktop tests stand on: a private X server, session bus, tray host, the local stand-ins
for the hosted services, WebKitWebDriver driving the real program, and a clean-up that leaves no
process behind.

Standard library only. Every server listens on 127.0.0.1; every process started here is put in a
session of its own and that whole session is killed (and checked gone) at the end.
"""
import base64
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.environ.get("FARWICK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("FARWICK_BINARY", os.path.join(SOURCE_DIR, "build-shell", "farwick"))
ARTIFACTS = os.path.join(SOURCE_DIR, "test-artifacts")
API_KEY = "fake-api-key"
PROJECT = "demo-farwick"

# Generous: the machine may be busy building; nothing here measures speed.
DEADLINE = float(os.environ.get("FARWICK_TEST_DEADLINE", "60"))


class TestFailure(AssertionError):
    pass


def wait_until(what, condition, deadline=DEADLINE, interval=0.1):
    """Polls `condition` until it returns something truthy; returns that, or fails naming `what`."""
    end = time.monotonic() + deadline
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - the condition may fail while things start
            last_error = e
        if time.monotonic() > end:
            raise TestFailure(f"timed out after {deadline:.0f} s waiting for {what}" +
                              (f" (last error: {last_error!r})" if last_error else ""))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


# ---- processes --------------------------------------------------------------------------------

def _session_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[3])  # state, ppid, pgrp, session


def _pids_in_sessions(sids):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and _session_of(int(name)) in sids:
            found.append(int(name))
    return found


class Processes:
    """Starts processes in sessions of their own; stop_all() ends every process of those sessions."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.started = []  # (name, Popen)

    def start(self, name, argv, env=None, cwd=None, pass_fds=(), stdout=None):
        log = open(os.path.join(self.log_dir, f"{name}.log"), "ab")
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else log, stderr=log,
                             pass_fds=pass_fds, start_new_session=True)
        log.close()
        self.started.append((name, p))
        return p

    def log_of(self, name):
        try:
            with open(os.path.join(self.log_dir, f"{name}.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, p, grace=10.0):
        """SIGTERM to the process's session, then SIGKILL to whatever is left of it."""
        sid = p.pid
        for pid in _pids_in_sessions({sid}):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + grace
        while time.monotonic() < end:
            p.poll()
            if p.returncode is not None and not _pids_in_sessions({sid}):
                break
            time.sleep(0.05)
        for pid in _pids_in_sessions({sid}):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            p.wait(timeout=grace)

    def stop_all(self):
        for _, p in reversed(self.started):
            self.stop(p)
        sids = {p.pid for _, p in self.started}
        # Killed processes vanish once reaped; a leftover after that is a real leak.
        leftovers = wait_until_gone(sids)
        self.started.clear()
        if leftovers:
            raise TestFailure(f"processes left running: {leftovers}")


def wait_until_gone(sids, deadline=15.0):
    end = time.monotonic() + deadline
    while True:
        left = [p for p in _pids_in_sessions(sids) if _state_of(p) != "Z"]
        if not left or time.monotonic() > end:
            return [(p, _cmdline_of(p)) for p in left]
        time.sleep(0.05)


def _state_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
        return text[text.rindex(")") + 2]
    except OSError:
        return "Z"


def _cmdline_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


# ---- the desk: X server, session bus, tray host ------------------------------------------------

SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desk:
    """A private Xvfb, a private session bus with no activatable services, and a scratch folder."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"farwick-{name}-")
        self.procs = Processes(self.dir)
        self.display = None
        self.bus_address = None
        try:
            self._start_x()
            self._start_bus()
        except BaseException:
            self.close()
            raise

    def _start_x(self):
        r, w = os.pipe()
        try:
            self.procs.start("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,))
        finally:
            os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise TestFailure("Xvfb did not report a display: " + self.procs.log_of("xvfb"))
        self.display = ":" + number

    def _start_bus(self):
        bus_dir = os.path.join(self.dir, "bus")
        os.makedirs(bus_dir)
        config = os.path.join(self.dir, "session-bus.conf")
        with open(config, "w") as f:
            f.write(SESSION_BUS_CONFIG.format(dir=bus_dir))
        r, w = os.pipe()
        try:
            self.procs.start("dbus", ["dbus-daemon", "--nofork", f"--config-file={config}",
                                      f"--print-address={w}"], pass_fds=(w,))
        finally:
            os.close(w)
        with os.fdopen(r) as f:
            self.bus_address = f.readline().strip()
        if not self.bus_address:
            raise TestFailure("dbus-daemon did not report an address: " + self.procs.log_of("dbus"))

    def env(self, **extra):
        """An environment for anything on this desk (GUI programs, X and D-Bus tools)."""
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "FIREBASE_AUTH_EMULATOR_HOST", "GTK_THEME",
                            "WEBKIT_INSPECTOR_SERVER", "SESSION_MANAGER")}
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "XDG_RUNTIME_DIR": runtime,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "GSETTINGS_BACKEND": "memory",
            "LANG": "C.UTF-8",
        })
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def start_tray(self):
        """trayer, an XEmbed system tray, docked top right."""
        self.procs.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                    "--width", "100", "--height", "32", "--SetDockType", "true",
                                    "--transparent", "false"], env=self.env())
        wait_until("the tray host's window", lambda: self.find_windows(name_re=r"^panel$"))

    def run(self, argv, check=True, **kw):
        r = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=60, **kw)
        if check and r.returncode != 0:
            raise TestFailure(f"{argv} failed ({r.returncode}): {r.stderr.strip()}")
        return r

    def find_windows(self, name_re=None, min_size=None, mapped_only=True):
        """Windows from `xwininfo -root -tree`: [(id, name, (x, y, w, h))]."""
        out = self.run(["xwininfo", "-root", "-tree"]).stdout
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)',
                         line)
            if not m:
                continue
            wid, name = m.group(1), m.group(2) or ""
            w, h, ax, ay = int(m.group(3)), int(m.group(4)), int(m.group(7)), int(m.group(8))
            if name_re and not re.search(name_re, name):
                continue
            if min_size and (w < min_size[0] or h < min_size[1]):
                continue
            if mapped_only and not X11.viewable(self.display, int(wid, 16)):
                continue
            found.append((wid, name, (ax, ay, w, h)))
        return found

    def close(self):
        try:
            self.procs.stop_all()
            self.check_sanitizer_reports()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def check_sanitizer_reports(self):
        """A sanitizer build reports to stderr, which every process here writes to a log."""
        for name in sorted(os.listdir(self.dir)):
            if not name.endswith(".log"):
                continue
            text = self.procs.log_of(name[:-4])
            markers = ["ERROR: AddressSanitizer", "runtime error:"]
            # The SNI watcher is a test tool: GLib's own lazily kept allocations show up as leaks
            # when it is killed, so only the program's leaks are judged.
            if not name.startswith("sni-watcher"):
                markers.append("ERROR: LeakSanitizer")
            for marker in markers:
                at = text.find(marker)
                if at >= 0:
                    raise TestFailure(f"{name}: sanitizer report:\n{text[max(0, at - 200):at + 3000]}")


# ---- raw X11 through libX11 (ctypes): map state and the window manager's close request ---------

class DeskCase(unittest.TestCase):
    """A test class on a desk of its own, with the services `services` names started on it
    ("db": the database stand-in, "auth": the Authentication emulator)."""

    desk_name = "desk"
    services = ("db", "auth")

    @classmethod
    def setUpClass(cls):
        cls.desk = Desk(cls.desk_name)
        try:
            if "db" in cls.services:
                cls.db = DbStandin(cls.desk)
            if "auth" in cls.services:
                cls.auth = AuthEmulator(cls.desk)
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


class X11:
    _lib = None

    @classmethod
    def lib(cls):
        if cls._lib is None:
            lib = ctypes.CDLL("libX11.so.6")
            lib.XOpenDisplay.restype = ctypes.c_void_p
            lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
            lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
            lib.XInternAtom.restype = ctypes.c_ulong
            lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                       ctypes.POINTER(_XEvent)]
            lib.XFlush.argtypes = [ctypes.c_void_p]
            lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                 ctypes.POINTER(_XWindowAttributes)]
            lib.XSetErrorHandler.restype = ctypes.c_void_p
            lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
            cls._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
            lib.XSetErrorHandler(ctypes.cast(cls._ignore, ctypes.c_void_p))
            cls._lib = lib
        return cls._lib

    @classmethod
    @contextlib.contextmanager
    def connection(cls, display):
        lib = cls.lib()
        d = lib.XOpenDisplay(display.encode())
        if not d:
            raise TestFailure(f"cannot open X display {display}")
        try:
            yield d
        finally:
            lib.XCloseDisplay(d)

    @classmethod
    def viewable(cls, display, window):
        with cls.connection(display) as d:
            attrs = _XWindowAttributes()
            if not cls.lib().XGetWindowAttributes(d, window, ctypes.byref(attrs)):
                return False
            return attrs.map_state == 2  # IsViewable

    @classmethod
    def request_close(cls, display, window):
        """What a window manager sends when the close button is pressed: WM_DELETE_WINDOW."""
        if window is None:
            raise TestFailure("there is no window to close")
        lib = cls.lib()
        with cls.connection(display) as d:
            ev = _XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = window
            ev.xclient.message_type = lib.XInternAtom(d, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = lib.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
            ev.xclient.data[1] = 0  # CurrentTime
            lib.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
            lib.XSync(d, 0)


# ---- local stand-ins for the hosted services ---------------------------------------------------

class AuthEmulator:
    """The Firebase Authentication emulator from tools/node_modules, on a free loopback port."""

    def __init__(self, desk):
        firebase = os.path.join(SOURCE_DIR, "tools", "node_modules", ".bin", "firebase")
        if not os.path.exists(firebase):
            raise TestFailure(f"{firebase} is missing: run `npm ci --prefix {SOURCE_DIR}/tools` first")
        self.dir = os.path.join(desk.dir, "auth-emulator")
        home = os.path.join(self.dir, "home")
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(os.path.join(home, ".config", "configstore"))
        os.makedirs(tmp)
        # A fresh "message of the day" keeps the CLI from asking the network for one.
        with open(os.path.join(home, ".config", "configstore", "firebase-tools.json"), "w") as f:
            json.dump({"motd": {"fetched": int(time.time() * 1000)}, "usage": False}, f)
        self.port = free_port()
        with open(os.path.join(self.dir, "firebase.json"), "w") as f:
            json.dump({"emulators": {
                "auth": {"host": "127.0.0.1", "port": self.port},
                "hub": {"host": "127.0.0.1", "port": free_port()},
                "logging": {"host": "127.0.0.1", "port": free_port()},
                "ui": {"enabled": False},
            }}, f)
        env = {k: v for k, v in os.environ.items()
               if k not in ("FIREBASE_AUTH_EMULATOR_HOST", "FIREBASE_DATABASE_EMULATOR_HOST",
                            "FIREBASE_EMULATOR_HUB", "GCLOUD_PROJECT", "GOOGLE_APPLICATION_CREDENTIALS",
                            "FIREBASE_TOKEN", "DISPLAY")}
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"), "TMPDIR": tmp,
                    "NO_UPDATE_NOTIFIER": "1", "VSCODE_WEBHOOK_PORT": str(free_port())})
        self.proc = desk.procs.start("auth-emulator", [firebase, "emulators:start", "--only", "auth",
                                                       "--project", PROJECT], env=env, cwd=self.dir)
        self.desk = desk

        def up():
            if self.proc.poll() is not None:
                raise TestFailure("the Authentication emulator exited: " + desk.procs.log_of("auth-emulator"))
            return http("GET", self.url + "/", timeout=2)[0] == 200
        wait_until("the Authentication emulator", up, deadline=max(DEADLINE, 180), interval=0.25)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def sign_up(self, email, password):
        status, body = http("POST", f"{self.url}/identitytoolkit.googleapis.com/v1/accounts:signUp?key={API_KEY}",
                            {"email": email, "password": password, "returnSecureToken": True})
        if status != 200:
            raise TestFailure(f"creating {email} in the emulator failed: {status} {body}")
        return json.loads(body)

    def clear_accounts(self):
        status, body = http("DELETE", f"{self.url}/emulator/v1/projects/{PROJECT}/accounts")
        if status != 200:
            raise TestFailure(f"clearing the emulator's accounts failed: {status} {body}")


class DbStandin:
    """tools/db-standin: the realtime database stand-in, on a free loopback port."""

    def __init__(self, desk):
        server = os.path.join(SOURCE_DIR, "tools", "db-standin", "server.js")
        if not os.path.exists(server):
            raise TestFailure(f"{server} is missing")
        r, w = os.pipe()
        self.proc = desk.procs.start("db-standin", ["node", server, "--port", "0", "--host", "127.0.0.1"],
                                     stdout=w)
        os.close(w)
        with os.fdopen(r) as f:
            line = f.readline()
        m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        if not m:
            raise TestFailure("the database stand-in did not start: " + line + desk.procs.log_of("db-standin"))
        self.url = m.group(1)


# ---- the program's own folders -----------------------------------------------------------------

class Profile:
    """A HOME for the program: settings in ~/.config/farwick, optionally a stand-in claude CLI."""

    def __init__(self, desk, db_url, working_dir=None, claude_path="", with_claude=True, name="home"):
        self.home = os.path.join(desk.dir, name)
        self.config_dir = os.path.join(self.home, ".config", "farwick")
        os.makedirs(self.config_dir)
        self.claude = os.path.join(self.home, ".local", "bin", "claude")
        if with_claude:
            os.makedirs(os.path.dirname(self.claude))
            with open(self.claude, "w") as f:
                f.write("#!/bin/sh\necho 'stand-in claude'\n")
            os.chmod(self.claude, os.stat(self.claude).st_mode | stat.S_IXUSR)
        self.working_dir = working_dir or os.path.join(self.home, "projects")
        os.makedirs(self.working_dir, exist_ok=True)
        self.write_config({"working_dir": self.working_dir, "claude_path": claude_path,
                           "firebase_api_key": API_KEY, "firebase_db_url": db_url})

    def write_config(self, config):
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def read_config(self):
        with open(os.path.join(self.config_dir, "config.json")) as f:
            return json.load(f)

    def write_session(self, email, uid, refresh_token):
        path = os.path.join(self.config_dir, "session.json")
        with open(path, "w") as f:
            json.dump({"email": email, "uid": uid, "refresh_token": refresh_token}, f)
        os.chmod(path, 0o600)

    def env(self, desk, auth=None, **extra):
        return desk.env(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        FIREBASE_AUTH_EMULATOR_HOST=auth.host if auth else None,
                        PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", **extra)


def claude_found_elsewhere():
    """detect_claude also looks in system folders; a CLI installed there changes what it finds."""
    return any(os.path.exists(p) for p in ("/usr/local/bin/claude", "/opt/homebrew/bin/claude"))


# ---- images ----------------------------------------------------------------------------------

def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGB or RGBA, non-interlaced PNG."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise TestFailure(f"{path} is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise TestFailure(f"{path}: only 8-bit RGB(A) without interlacing is read here")
    raw = zlib.decompress(idat)
    bpp = 4 if colour == 6 else 3
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line) if bpp == 4 else
                    b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, stride, 3)))
        prev = line
    return width, height, rows


# ---- StatusNotifierItem: a watcher of our own, and D-Bus calls through gdbus ---------------------

class SniWatcher:
    """tests/desktop/sni_watcher.cpp on the desk's session bus; collects its stdout lines."""

    def __init__(self, desk):
        binary = os.environ.get("FARWICK_SNI_WATCHER",
                                os.path.join(os.path.dirname(BINARY), "tests", "desktop", "farwick_sni_watcher"))
        if not os.path.exists(binary):
            raise TestFailure(f"{binary} is missing (built with the tests)")
        self.lines = []
        r, w = os.pipe()
        self.proc = desk.procs.start("sni-watcher", [binary], env=desk.env(), stdout=w)
        os.close(w)
        self._out = os.fdopen(r)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_until("the watcher to own its name", lambda: "ready" in self.lines)

    def _read(self):
        with self._out:
            for line in self._out:
                self.lines.append(line.strip())

    def registered(self):
        """[(service, sender)] in order of registration."""
        return [tuple(l.split()[1:3]) for l in self.lines if l.startswith("registered ")]


def gdbus_call(desk, dest, path, method, *args):
    r = desk.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", *args],
                 check=False)
    if r.returncode != 0:
        raise TestFailure(f"gdbus {method} on {dest}{path}: {r.stderr.strip()}")
    return r.stdout.strip()


def dbus_property(desk, dest, path, interface, name):
    return gdbus_call(desk, dest, path, "org.freedesktop.DBus.Properties.Get", interface, name)


def menu_layout(desk, dest):
    """The exported tray menu as [(id, label or "-" for a separator, enabled)]."""
    out = gdbus_call(desk, dest, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
    rows = []
    for m in re.finditer(r"<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>", out):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        enabled = re.search(r"'enabled': <(true|false)>", props)
        is_separator = "'type': <'separator'>" in props
        rows.append((int(m.group(1)), "-" if is_separator else (label.group(1) if label else None),
                     None if is_separator else (enabled.group(1) == "true" if enabled else True)))
    return rows


# ---- WebDriver ---------------------------------------------------------------------------------

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(TestFailure):
    pass


class Driver:
    """WebKitWebDriver starting the real program with --automation, and a W3C session on it."""

    def __init__(self, desk, env, args=(), binary=None, target=None):
        """`target`: the inspector address ("host:port") of a program already running with
        --automation and WEBKIT_INSPECTOR_SERVER set; the session attaches to it instead."""
        self.desk = desk
        self.port = free_port()
        argv = ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"]
        if target:
            argv.append(f"--target={target}")
        self.proc = desk.procs.start("webdriver", argv, env=env)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until("WebKitWebDriver", lambda: http("GET", self.base + "/status", timeout=2)[0] == 200)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary or BINARY, "args": ["--automation", *args]}}}}
        if target:
            caps = {"capabilities": {"alwaysMatch": {}}}
        status, body = http("POST", self.base + "/session", caps, timeout=max(DEADLINE, 120))
        if status != 200:
            raise WebDriverError(f"no WebDriver session ({status}): {body}\n" + desk.procs.log_of("webdriver"))
        value = json.loads(body)["value"]
        self.session = value["sessionId"]
        self.capabilities = value["capabilities"]
        self.url = f"{self.base}/session/{self.session}"

    def call(self, method, path, body=None):
        status, text = http(method, self.url + path, body, timeout=max(DEADLINE, 60))
        value = json.loads(text)["value"] if text else None
        if status != 200:
            raise WebDriverError(f"{method} {path}: {status} {value}")
        return value

    def quit(self):
        with contextlib.suppress(Exception):
            http("DELETE", self.url, timeout=10)

    # -- page access --
    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """`script` ends by calling arguments[arguments.length - 1](result)."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls window.__FARWICK__.invoke from the page: ("ok", value) or ("error", text)."""
        return tuple(self.js_async(
            "const done = arguments[arguments.length - 1];"
            "window.__FARWICK__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', e]));", cmd, args))

    def element(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        self.call("POST", f"/element/{self.element(css)}/click", {})

    def click_button(self, text):
        """Clicks the one visible button whose text is `text`."""
        eid = self.js(
            "const b = [...document.querySelectorAll('button')].filter(b => b.textContent.trim() === arguments[0]"
            " && b.offsetParent !== null); if (b.length !== 1) throw new Error(b.length + ' buttons: ' + arguments[0]);"
            " return b[0];", text)[ELEMENT]
        self.call("POST", f"/element/{eid}/click", {})

    def hover(self, css):
        """Moves the pointer onto the middle of the element."""
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": {ELEMENT: self.element(css)},
                         "x": 0, "y": 0}]}]})

    def type_into(self, css, text):
        eid = self.element(css)
        self.call("POST", f"/element/{eid}/clear", {})
        if text:
            self.call("POST", f"/element/{eid}/value", {"text": text})

    def text(self, css):
        return self.js("return document.querySelector(arguments[0]).textContent;", css)

    def value(self, css):
        return self.js("return document.querySelector(arguments[0]).value;", css)

    def log_lines(self):
        """The log entries' texts without their time stamps, and their kinds."""
        entries = self.js("return [...document.querySelectorAll('#logContainer > div')]"
                          ".map(e => [e.textContent, e.className]);")
        out = []
        for text, cls in entries:
            m = re.match(r"^\[[^\]]+\] (.*)$", text, re.S)
            kind = "success" if "success" in cls.split() else "error" if "error" in cls.split() else ""
            out.append((m.group(1) if m else text, kind, bool(m)))
        return out

    def log_messages(self):
        return [m for m, _, _ in self.log_lines()]

    def wait_for_log(self, message, kind=None):
        def seen():
            for m, k, stamped in self.log_lines():
                if m == message and (kind is None or k == kind):
                    return True
            return False
        wait_until(f"log entry {message!r}", seen)

    def wait_loaded(self):
        """Waits for the page's load sequence to have run to its end."""
        wait_until("the page's load sequence", lambda: self.js("return document.documentElement.dataset.loaded") == "true")

    def screenshot(self, path):
        data = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return data


def program_window(desk):
    """The control window's X id, whether mapped or not."""
    found = desk.find_windows(name_re=r"^Farwick$", mapped_only=False)
    # GTK gives the toplevel its title; the tray icon's plug has a different name.
    big = [w for w in found if w[2][2] >= 200 and w[2][3] >= 200]
    return int(big[0][0], 16) if big else None


def window_shown(desk):
    w = program_window(desk)
    return w is not None and X11.viewable(desk.display, w)
