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

Like the real Messages API, a request to /v1/messages whose history holds
tool_use or tool_result blocks but that declares no tools is refused with a
400, whatever the script says.
"""
import argparse
import http.server
import json
import sys
import threading
import time

# The neighbour in the script's own folder (first on the path) records the
# requests; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
from capture_server import RecordingHandler  # noqa: E402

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


TOOLLESS_ANSWER = {
    "status": 400,
    "body": json.dumps({
        "type": "error",
        "error": {
            "type": "invalid_request_error",
            "message": "Requests which include `tool_use` or `tool_result` blocks must define tools.",
        },
    }),
}


def refused_as_provider(path, body):
    """The provider's own refusal of a request, or None."""
    if path != "/v1/messages":
        return None
    try:
        request = json.loads(body or b"{}")
    except ValueError:
        return None
    if not isinstance(request, dict) or request.get("tools"):
        return None
    for message in request.get("messages") or []:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list):
            for block in content:
                if isinstance(block, dict) and block.get("type") in ("tool_use", "tool_result"):
                    return TOOLLESS_ANSWER
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(RecordingHandler):
        log = args.log

        def respond(self, body):
            answer = refused_as_provider(self.path, body) or next_answer(self.path)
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

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=read_scripts, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
