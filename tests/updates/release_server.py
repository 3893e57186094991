#!/usr/bin/env python3
"""Release host stand-in for the updater tests, on 127.0.0.1 only.

Usage: release_server.py ROOT PORT_FILE REQUEST_LOG
  GET /status/NNN  answers status NNN with an empty body
  GET /hangup      closes the connection without any answer
  GET /slow/MS/anything  waits MS milliseconds, then answers as for /anything
  GET /anything    the file ROOT/anything, or 404
Writes the chosen port to PORT_FILE once listening, and one line per request to REQUEST_LOG:
path, Accept header and User-Agent header, tab-separated.
"""
import http.server
import os
import sys
import time
import urllib.parse

ROOT, PORT_FILE, REQUEST_LOG = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(REQUEST_LOG, "a") as log:
            log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Accept", ""),
                                        self.headers.get("User-Agent", "")))
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/slow/"):
            ms, _, rest = path[len("/slow/"):].partition("/")
            time.sleep(int(ms) / 1000)
            path = "/" + rest
        if path == "/hangup":
            self.close_connection = True
            return
        if path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]))
            return
        local = os.path.join(ROOT, urllib.parse.unquote(path).lstrip("/"))
        if ".." in path or not os.path.isfile(local):
            self.answer(404, b"not found")
            return
        with open(local, "rb") as f:
            self.answer(200, f.read())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
