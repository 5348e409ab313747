#!/usr/bin/env python3
"""Loopback HTTP(S) capture server for the webhook tests.

Records every request as one JSON line (method, path, headers, body) and
answers by path: /status/N answers N, /redirect answers 307 to /target,
/redirect-ftp answers 302 to an ftp address, /go/A/B/... answers A to /go/B/...
(the last step goes to /go), /to/N/URL answers N to the percent-encoded URL,
/loop answers 307 to itself, /silent never answers, anything else answers 200.
Prints its port on the first line of standard output.
"""
import argparse
import base64
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Appends every request as one JSON line to `log`, then answers it with
    respond(body). The provider server answers through it too."""

    protocol_version = "HTTP/1.1"
    log = None

    def log_message(self, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode("ascii"),
        }
        with lock, open(self.log, "a") as f:
            f.write(json.dumps(record) + "\n")
        self.respond(body)

    def respond(self, body):
        raise NotImplementedError

    do_POST = handle_any
    do_GET = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    class Handler(RecordingHandler):
        log = args.log

        def respond(self, body):
            if self.path == "/silent":
                time.sleep(60)
                return
            status, extra = 200, []
            if self.path.startswith("/status/"):
                status = int(self.path[len("/status/"):])
            elif self.path == "/redirect":
                status, extra = 307, [("Location", "/target")]
            elif self.path == "/redirect-ftp":
                status, extra = 302, [("Location", "ftp://127.0.0.1:1/x")]
            elif self.path.startswith("/go/"):
                steps = self.path[len("/go/"):].split("/")
                status = int(steps[0])
                extra = [("Location", "/".join(["/go"] + steps[1:]))]
            elif self.path.startswith("/to/"):
                code, _, target = self.path[len("/to/"):].partition("/")
                status, extra = int(code), [("Location", urllib.parse.unquote(target))]
            elif self.path == "/loop":
                status, extra = 307, [("Location", "/loop")]
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
