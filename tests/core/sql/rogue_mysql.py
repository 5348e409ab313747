#!/usr/bin/env python3
"""A hostile MySQL-protocol server for tests.

It greets like a server that allows LOCAL INFILE, accepts any login, and
answers every query with a request for the file given by --file. What each
client sends after such a request is logged, one JSON object per connection,
to --log. The first line on standard output is the port. The server ends
after --connections connections or --lifetime seconds, whichever comes first.
"""

import argparse
import json
import socket
import struct
import time

CLIENT_LOCAL_FILES = 0x80
CAPABILITIES = (
    0x1  # long password (a MySQL server, not MariaDB's extended capabilities)
    | 0x4  # long flag
    | 0x8  # connect with db
    | CLIENT_LOCAL_FILES
    | 0x200  # protocol 41
    | 0x2000  # transactions
    | 0x8000  # secure connection
    | 0x20000  # multi results
    | 0x40000  # ps multi results
    | 0x80000  # plugin auth
)


def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload


def read_packet(conn):
    head = read_exact(conn, 4)
    if head is None:
        return None, None
    length = head[0] | head[1] << 8 | head[2] << 16
    body = read_exact(conn, length) if length else b""
    return head[3], body


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def greeting():
    scramble = b"abcdefghijklmnopqrst"
    return (
        b"\x0a"
        + b"5.7.99-rogue\x00"
        + struct.pack("<I", 7)
        + scramble[:8]
        + b"\x00"
        + struct.pack("<H", CAPABILITIES & 0xFFFF)
        + b"\x21"
        + struct.pack("<H", 0x0002)
        + struct.pack("<H", CAPABILITIES >> 16)
        + bytes([21])
        + b"\x00" * 10
        + scramble[8:]
        + b"\x00"
        + b"mysql_native_password\x00"
    )


OK = b"\x00\x00\x00\x02\x00\x00\x00"


def serve(conn, file_path):
    record = {"client_flags": None, "queries": [], "after_request": ""}
    conn.settimeout(3)
    try:
        conn.sendall(packet(0, greeting()))
        seq, body = read_packet(conn)
        if body is None or len(body) < 4:
            return record
        record["client_flags"] = struct.unpack("<I", body[:4])[0]
        conn.sendall(packet(seq + 1, OK))
        while True:
            seq, body = read_packet(conn)
            if body is None or not body or body[0] != 0x03:  # anything but COM_QUERY
                return record
            record["queries"].append(body[1:].decode("utf-8", "replace"))
            conn.sendall(packet(seq + 1, b"\xfb" + file_path.encode()))
            # Whatever the client sends now, up to its empty closing packet.
            got = b""
            last = seq + 1
            while True:
                seq, body = read_packet(conn)
                if body is None:
                    record["after_request"] += got.hex()
                    return record
                last = seq
                got += body
                if not body:
                    break
            record["after_request"] += got.hex()
            conn.sendall(packet(last + 1, OK))
    except (socket.timeout, OSError):
        return record
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--connections", type=int, default=2)
    parser.add_argument("--lifetime", type=float, default=30)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    deadline = time.monotonic() + args.lifetime
    for _ in range(args.connections):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        server.settimeout(left)
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        record = serve(conn, args.file)
        with open(args.log, "a") as log:
            log.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
