#!/usr/bin/python3
"""A small HTTPS server for the update tests, on a loopback address of the test's own.

Usage: https_server.py ADDRESS CERT KEY ROOT
Prints "PORT <n>" once it listens. Every request is appended to ROOT/requests.log as one JSON
line (method, path, query, headers) before it is answered.

  /apistore-web/a/softwareRelated/ota   the body of ROOT/ota.json (200, content type text/html),
                                         or ROOT/ota.status as the status when that file exists;
                                         silent while ROOT/ota.silent exists
  /files/NAME                            ROOT/files/NAME; query: nolength=1 (no Content-Length,
                                         the end is the connection's close), cd=VALUE (a
                                         Content-Disposition header), chunk=N and pause=MS (N
                                         bytes, then a pause), stall=MS (stop after the first
                                         chunk for that long), gate=NAME (send the body only once
                                         ROOT/NAME exists, at most 60 s), overlength=N
                                         (chunked, with a Content-Length of the file's size
                                         and N bytes more than that, in pieces of chunk=N
                                         bytes pause=MS apart), cut=N (the whole length
                                         announced, N bytes sent, then the connection closed)
  /endless?chunk=N                       200 without a length, then bytes until the client
                                         leaves (at most 64 MiB or 60 s)
  /redirect/N?to=URL                     302 to /redirect/N-1, then to URL
  /silent                                reads the request and says nothing (until the client
                                         leaves, at most 60 s)
  /status/CODE                           that status with a short body
"""
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, CERT, KEY, ROOT = sys.argv[1:5]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, url):
        entry = {
            "method": self.command,
            "path": url.path,
            "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        with open(os.path.join(ROOT, "requests.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()

    def send_body(self, status, body, content_type="application/octet-stream", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.record(url)
        path = url.path
        if path == "/apistore-web/a/softwareRelated/ota":
            if os.path.exists(os.path.join(ROOT, "ota.silent")):
                self.be_silent()
                return
            status_file = os.path.join(ROOT, "ota.status")
            status = int(open(status_file).read()) if os.path.exists(status_file) else 200
            body = open(os.path.join(ROOT, "ota.json"), "rb").read()
            self.send_body(status, body, "text/html")
        elif path.startswith("/files/"):
            self.send_file(urllib.parse.unquote(path[len("/files/"):]), query)
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            target = query.get("to", "/") if n <= 0 else "/redirect/%d?%s" % (n - 1, url.query)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/endless":
            self.send_endless(int(query.get("chunk", "65536")))
        elif path == "/silent":
            self.be_silent()
        elif path.startswith("/status/"):
            self.send_body(int(path[len("/status/"):]), b"status page\n", "text/plain")
        else:
            self.send_body(404, b"not found\n", "text/plain")

    def be_silent(self):
        self.connection.settimeout(60)
        try:
            self.connection.recv(1)
        except Exception:
            pass
        self.close_connection = True

    def send_endless(self, chunk):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = bytes(i & 0xFF for i in range(chunk))
        sent, deadline = 0, time.time() + 60
        try:
            while sent < 64 * 1024 * 1024 and time.time() < deadline:
                self.wfile.write(piece)
                sent += len(piece)
        except Exception:
            pass

    def send_chunked(self, data, chunk, pause):
        for i in range(0, len(data), chunk):
            part = data[i:i + chunk]
            self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.flush()
            if pause:
                time.sleep(pause)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def send_file(self, name, query):
        full = os.path.join(ROOT, "files", name)
        if "/" in name or not os.path.isfile(full):
            self.send_body(404, b"not found\n", "text/plain")
            return
        data = open(full, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "cd" in query:
            self.send_header("Content-Disposition", query["cd"])
        if "overlength" in query:
            # A length that the chunked body does not keep to.
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                self.send_chunked(data + b"\0" * int(query["overlength"]), int(query.get("chunk", "16384")),
                                  int(query.get("pause", "0")) / 1000.0)
            except Exception:
                pass
            return
        if query.get("nolength") == "1":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        if "gate" in query and "/" not in query["gate"]:
            self.wait_for_file(os.path.join(ROOT, query["gate"]))
        if "cut" in query:
            # The announced length stays; the connection drops after this many bytes.
            data = data[:int(query["cut"])]
            self.close_connection = True
        chunk = int(query.get("chunk", "0")) or len(data) or 1
        pause = int(query.get("pause", "0")) / 1000.0
        stall = int(query.get("stall", "0")) / 1000.0
        # After the first chunk, hold until the test makes this file (it has seen the progress).
        hold = query.get("holdafter", "")
        for i in range(0, len(data), chunk):
            self.wfile.write(data[i:i + chunk])
            self.wfile.flush()
            if hold and "/" not in hold and i == 0:
                self.wait_for_file(os.path.join(ROOT, hold))
            elif stall and i == 0:
                time.sleep(stall)
            elif pause:
                time.sleep(pause)

    @staticmethod
    def wait_for_file(path):
        deadline = time.time() + 60
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.01)


def leave_with_parent(parent):
    # The test that started us may die without stopping us; we must not outlive it.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=leave_with_parent, args=(os.getppid(),), daemon=True).start()
    server = ThreadingHTTPServer((ADDRESS, 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    # The handshake happens in the handler's thread, so a silent client blocks no one else.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
