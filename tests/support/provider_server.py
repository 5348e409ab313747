#!/usr/bin/env python3
"""Loopback HTTP/1.1 server that plays a model provider for the AI tests.

Records every request as one JSON line (method, path, headers, body) and
answers from a script per path. A script is a list of answers, one per
request; the last one stays for every later request. Scripts arrive on
standard input, one JSON line each: {"path": ..., "answers": [...]}, and each
is acknowledged with "ok" on standard output. An answer holds "status",
"headers" (name, value pairs), "body" (text), "filler" (that many bytes of
"a" as the body), "delay" (seconds before answering) and "hang" (never
answer). Prints its port on the first line of standard output.
"""
import argparse
import base64
import http.server
import json
import sys
import threading
import time

lock = threading.Lock()
scripts = {}


def read_scripts():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        order = json.loads(line)
        with lock:
            scripts[order["path"]] = list(order["answers"])
        print("ok", flush=True)


def next_answer(path):
    with lock:
        queue = scripts.get(path)
        if not queue:
            return {"status": 404, "body": '{"error":"no script for this path"}'}
        return queue.pop(0) if len(queue) > 1 else queue[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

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
            with lock, open(args.log, "a") as f:
                f.write(json.dumps(record) + "\n")
            answer = next_answer(self.path)
            if answer.get("hang"):
                time.sleep(120)
                self.close_connection = True
                return
            time.sleep(float(answer.get("delay", 0)))
            if "filler" in answer:
                data = b"a" * int(answer["filler"])
            else:
                data = answer.get("body", "").encode("utf-8")
            self.send_response(int(answer.get("status", 200)))
            for k, v in answer.get("headers", []):
                self.send_header(k, v)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        do_POST = handle_any
        do_GET = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=read_scripts, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
