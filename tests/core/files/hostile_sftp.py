#!/usr/bin/env python3
# An SFTP server whose folder listing holds names no server should send; every
# file it names holds the text "evil", and REALPATH is refused.
import struct
import sys

NAMES = [b"../x", b"a/../../y", b"/abs", b"..", b".", b"", b"sub/z", b"good.txt", b"back\\slash"]
inp = sys.stdin.buffer
out = sys.stdout.buffer


def read(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def s(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, text=b""):
    send(101, struct.pack(">II", rid, code) + s(text) + s(b""))


FILE_ATTRS = struct.pack(">IQI", 1 | 4, 4, 0o100644)
DIR_ATTRS = struct.pack(">IQI", 1 | 4, 0, 0o40755)
listed = set()
while True:
    length, kind = struct.unpack(">IB", read(5))
    body = read(length - 1)
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    rid = struct.unpack(">I", body[:4])[0]
    rest = body[4:]
    if kind == 11:  # OPENDIR
        send(102, struct.pack(">I", rid) + s(b"D"))
    elif kind == 12:  # READDIR
        if b"D" in listed:
            status(rid, 1, b"EOF")
        else:
            listed.add(b"D")
            entries = b"".join(s(n) + s(n) + FILE_ATTRS for n in NAMES)
            send(104, struct.pack(">II", rid, len(NAMES)) + entries)
    elif kind in (17, 7):  # STAT, LSTAT
        path = rest[4:4 + struct.unpack(">I", rest[:4])[0]]
        send(105, struct.pack(">I", rid) + (DIR_ATTRS if path in (b"/d", b"/d/") else FILE_ATTRS))
    elif kind == 3:  # OPEN
        send(102, struct.pack(">I", rid) + s(b"F"))
    elif kind == 8:  # FSTAT
        send(105, struct.pack(">I", rid) + FILE_ATTRS)
    elif kind == 5:  # READ
        offset = struct.unpack(">Q", rest[5:13])[0]
        if offset == 0:
            send(103, struct.pack(">I", rid) + s(b"evil"))
        else:
            status(rid, 1, b"EOF")
    elif kind == 4:  # CLOSE
        status(rid, 0)
    else:
        status(rid, 8, b"unsupported")
